#pragma once
// Leaf-wise, best-first histogram tree grower for one gradient and one hessian per row.
// The result is the tree structure only; leaf values are fitted later by the attention refits.
#include <cstdint>
#include <vector>

#include "core/config.h"
#include "engine/trees/tree.h"

namespace ferrowick {

// Read-only context shared by every grower call of one training run. The Config and the bin
// columns it points to must outlive it.
struct GrowerContext {
  const Config* config = nullptr;
  const std::vector<std::vector<uint8_t>>* feature_bins = nullptr;  // [feature][row]; 0 = missing
  int32_t num_data = 0;
  int32_t num_features = 0;
  // Per feature: largest bin present + 1, at least 2, at most 256.
  std::vector<int32_t> num_bins;

  GrowerContext(const Config* config, const std::vector<std::vector<uint8_t>>* feature_bins,
                int32_t num_data, int32_t num_features);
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
// num_data entries; rows outside the bag are left untouched).
Tree GrowTree(const GrowerContext& context, const std::vector<double>& gradients,
              const std::vector<double>& hessians, const std::vector<int32_t>& features,
              int32_t max_leaves, const std::vector<bool>& bag, int16_t* leaf_of_row = nullptr);

// Fills the zeroed root histogram from `rows` and returns the best split of leaf 0.
SplitCandidate FindRootSplit(const GrowerContext& context, const std::vector<int32_t>& rows,
                             double sum_grad, double sum_hess, const std::vector<int32_t>& features,
                             const std::vector<int64_t>& block_offsets,
                             const std::vector<double>& gradients,
                             const std::vector<double>& hessians,
                             std::vector<HistogramBin>& histogram);

struct ChildSplits {
  SplitCandidate left;
  SplitCandidate right;
};

// Builds the smaller child's histogram into the zeroed `new_histogram`, turns
// `parent_histogram` into the larger child's histogram in place, and returns the best split of
// each searched child (a none candidate for a child that is not searched). smaller_pairs, when
// given, holds (gradient, hessian) of smaller_rows[i] at 2i and 2i + 1; otherwise it is gathered
// here.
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
                          const double* smaller_pairs = nullptr);

// Best threshold of one feature's block of n cells for a leaf with sums (G, H), N rows and score P.
SplitCandidate ScanFeatureSplit(const GrowerContext& context, int32_t leaf, int32_t feature,
                                const HistogramBin* block, int32_t n, double sum_grad,
                                double sum_hess, int64_t count, double parent_score,
                                double hess_floor);

// Helpers shared with the multi-output grower.
namespace grower_detail {

// Soft-thresholded squared gradient over the regularised hessian; 0 when the denominator is not
// positive.
inline double LeafScore(double g, double h, double lambda_l1, double lambda_v) {
  double s = g;
  if (lambda_l1 > 0.0) {
    if (g > lambda_l1) {
      s = g - lambda_l1;
    } else if (g < -lambda_l1) {
      s = g + lambda_l1;
    } else {
      s = 0.0;
    }
  }
  const double denom = h + lambda_v;
  if (denom > 0.0) return (s * s) / denom;
  return 0.0;
}

inline double HessianFloor(const Config& config) {
  return config.min_sum_hessian_in_leaf > config.h_min ? config.min_sum_hessian_in_leaf
                                                       : config.h_min;
}

// Heap order: true when `a` is split after `b` (b has the larger gain, or on equal gains the
// smaller feature index, then the smaller threshold bin).
inline bool SplitsAfter(const SplitCandidate& a, const SplitCandidate& b) {
  if (a.gain != b.gain) return a.gain < b.gain;
  if (a.feature != b.feature) return a.feature > b.feature;
  return a.threshold_bin > b.threshold_bin;
}

// Forking threads for a small leaf costs more than the leaf's histogram and scans; the result is
// the same either way.
inline bool WorthParallel(size_t rows, size_t positions, size_t cells) {
  return rows * positions + cells * 4 >= (size_t{1} << 16);
}

// Start of each list position's block, plus the total cell count as the last entry.
std::vector<int64_t> BlockOffsets(const GrowerContext& context,
                                  const std::vector<int32_t>& features);

// Participating row ids in ascending order.
std::vector<int32_t> BagRows(int32_t num_data, const std::vector<bool>& bag);

// Rearranges ids[0 .. n) into the rows that go left at the split followed by those that go
// right, both in their old order, and returns the left count. `scratch` holds at least n
// entries. When smaller_pairs is given, the (gradient, hessian) of the i-th row of the smaller
// side (the left one on ties) are written to entries 2i and 2i + 1.
size_t PartitionSegment(const uint8_t* column, int32_t threshold_bin, int32_t default_left,
                        int32_t* ids, size_t n, int32_t* scratch, const double* gradients,
                        const double* hessians, double* smaller_pairs);

// Moves the rows of `rows` that go right at the split into `right` (rows keeps the left ones);
// both keep their order. `scratch` holds at least rows.size() entries.
void PartitionRows(const std::vector<uint8_t>& column, int32_t threshold_bin, int32_t default_left,
                   std::vector<int32_t>& rows, std::vector<int32_t>& right, int32_t* scratch);

// Applies a split to the growing tree: appends node k, links it into the parent, returns the new
// leaf id (the right child).
struct LeafLink {
  int32_t parent_node = -1;
  bool is_left = false;
};
int32_t AppendNode(Tree& tree, const SplitCandidate& c, std::vector<LeafLink>& links);

}  // namespace grower_detail

}  // namespace ferrowick
