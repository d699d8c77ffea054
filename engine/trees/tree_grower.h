#pragma once
// Leaf-wise, best-first histogram tree grower for one gradient and one hessian per row.
// The result is the tree structure only; leaf values are fitted later by the attention refits.
// The growth loop itself is shared with the multi-output grower (best_first_growth.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bin_columns.h"
#include "core/config.h"
#include "engine/trees/row_scratch.h"
#include "engine/trees/task_board.h"
#include "engine/trees/tree.h"

namespace ferrowick {

// Read-only context shared by every grower call of one training run. The Config and the bin
// columns it points to must outlive it.
struct GrowerContext {
  const Config* config = nullptr;
  std::vector<const uint8_t*> columns;  // feature f's bins at columns[f][row]; 0 = missing
  int32_t num_data = 0;
  int32_t num_features = 0;
  // Per feature: largest bin present + 1, at least 2, at most 256.
  std::vector<int32_t> num_bins;
  // Rows in each bin of each column, feature f's at f * 256: the counts of a histogram over all
  // rows, which stay the same from tree to tree.
  std::vector<int64_t> bin_counts;
  // The growers' per-tree row memory, reused from tree to tree, so one context serves one grower
  // call at a time unless each call brings its own; between calls its owner may lend it out (it
  // holds nothing a later tree reads).
  mutable RowScratch row_scratch;

  // When every one of the num_data hessians has the same value: the sums of k of them in a row,
  // k = 0 .. num_data, kept while the value stays (null otherwise, or past kMaxUnitSumRows rows,
  // where the table would cost more memory than it saves time). Not for concurrent callers.
  const double* UnitSums(const std::vector<double>& hessians) const;
  static constexpr size_t kMaxUnitSumRows = size_t{1} << 22;
  mutable std::vector<double> unit_sums;
  mutable uint64_t unit_bits = 0;

  GrowerContext(const Config* config, const BinColumns& feature_bins, int32_t num_data,
                int32_t num_features);
  // Columns held one vector each.
  GrowerContext(const Config* config, const std::vector<std::vector<uint8_t>>* feature_bins,
                int32_t num_data, int32_t num_features);

 private:
  GrowerContext(const Config* config, std::vector<const uint8_t*> columns, int32_t num_data,
                int32_t num_features);
};

struct HistogramBin {
  double sum_grad = 0.0;
  double sum_hess = 0.0;
  int64_t count = 0;
};

struct SplitCandidate {
  double gain = -1e18;  // -1e18 together with feature -1: no split
  int32_t leaf = 0;
  int32_t feature = -1;
  int32_t threshold_bin = 0;  // bins 1..threshold_bin go left
  int32_t default_left = 0;   // 1: the missing bin goes left
  uint8_t is_categorical = 0;
  uint64_t cat_mask = 0;
};

// A candidate that offers no split, for the given leaf.
inline SplitCandidate NoSplit(int32_t leaf) {
  SplitCandidate c;
  c.leaf = leaf;
  return c;
}

// bag empty: every row takes part; otherwise row r takes part iff bag[r]. leaf_of_row, when
// given, receives for every participating row r the leaf that Tree::FindLeaf gives it (it holds
// num_data entries; rows outside the bag are left untouched). The tree's row memory is
// `scratch` when given, else the context's own; trees grown at the same time on one context
// each need their own scratch. With `board` given (trees grown side by side), the histogram
// passes are posted to its slot `board_slot`, for any idle thread to share. A call with neither
// takes the context's table of hessian sums when every hessian has one value (UnitSums).
Tree GrowTree(const GrowerContext& context, const std::vector<double>& gradients,
              const std::vector<double>& hessians, const std::vector<int32_t>& features,
              int32_t max_leaves, const std::vector<bool>& bag, int16_t* leaf_of_row = nullptr,
              RowScratch* scratch = nullptr, TaskBoard* board = nullptr, int board_slot = 0);

// Fills the zeroed root histogram from `rows` and returns the best split of leaf 0. unit_sums,
// when given, is context.UnitSums(hessians): the passes then add the gradients alone.
SplitCandidate FindRootSplit(const GrowerContext& context, const std::vector<int32_t>& rows,
                             double sum_grad, double sum_hess, const std::vector<int32_t>& features,
                             const std::vector<int64_t>& block_offsets,
                             const std::vector<double>& gradients,
                             const std::vector<double>& hessians,
                             std::vector<HistogramBin>& histogram,
                             const double* unit_sums = nullptr);

struct ChildSplits {
  SplitCandidate left;
  SplitCandidate right;
};

// Builds the smaller child's histogram into the zeroed `new_histogram`, turns
// `parent_histogram` into the larger child's histogram in place, and returns the best split of
// each searched child (a none candidate for a child that is not searched). smaller_pairs, when
// given, holds (gradient, hessian) of smaller_rows[i] at 2i and 2i + 1; otherwise it is gathered
// here. unit_sums as for FindRootSplit.
ChildSplits SplitChildren(const GrowerContext& context, const std::vector<int32_t>& smaller_rows,
                          bool left_is_smaller, int32_t left_leaf, int32_t right_leaf,
                          double left_grad, double left_hess, double right_grad, double right_hess,
                          int64_t left_count, int64_t right_count, bool search_left,
                          bool search_right, const std::vector<int32_t>& features,
                          const std::vector<int64_t>& block_offsets,
                          const std::vector<double>& gradients,
                          const std::vector<double>& hessians,
                          std::vector<HistogramBin>& parent_histogram,
                          std::vector<HistogramBin>& new_histogram,
                          const double* smaller_pairs = nullptr,
                          const double* unit_sums = nullptr);

// Best threshold of one feature's block of n cells for a leaf with sums (G, H), N rows and score P.
SplitCandidate ScanFeatureSplit(const GrowerContext& context, int32_t leaf, int32_t feature,
                                const HistogramBin* block, int32_t n, double sum_grad,
                                double sum_hess, int64_t count, double parent_score,
                                double hess_floor);

}  // namespace ferrowick
