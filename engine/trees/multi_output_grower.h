#pragma once
// Tree grower for K gradients and K hessians per row: one tree serves all outputs. It runs the
// growth loop of GrowTree (best_first_growth.h) over K-vectors: hessian tests use the sum over
// the K outputs and the gain is the sum of the per-output gains.
#include <cstdint>
#include <vector>

#include "engine/trees/tree.h"
#include "engine/trees/tree_grower.h"

namespace ferrowick {

// Cell-major histogram over the same blocks as HistogramBin arrays: the K sums of cell c are at
// c * K .. c * K + K - 1.
struct MultiOutputHistogram {
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<int64_t> count;

  void Reset(size_t cells, int32_t num_outputs) {
    const size_t k = static_cast<size_t>(num_outputs);
    grad.assign(cells * k, 0.0);
    hess.assign(cells * k, 0.0);
    count.assign(cells, 0);
  }
};

// gradients and hessians hold num_data x K values, row-major (row r, output k at r * K + k).
// leaf_of_row as for GrowTree.
Tree GrowTreeMultiOutput(const GrowerContext& context, const std::vector<double>& gradients,
                         const std::vector<double>& hessians, int32_t num_outputs,
                         const std::vector<int32_t>& features, int32_t max_leaves,
                         const std::vector<bool>& bag, int16_t* leaf_of_row = nullptr);

// sum_grad and sum_hess are the K leaf sums.
SplitCandidate FindRootSplitMultiOutput(const GrowerContext& context,
                                        const std::vector<int32_t>& rows, int32_t num_outputs,
                                        const double* sum_grad, const double* sum_hess,
                                        const std::vector<int32_t>& features,
                                        const std::vector<int64_t>& block_offsets,
                                        const std::vector<double>& gradients,
                                        const std::vector<double>& hessians,
                                        MultiOutputHistogram& histogram);

ChildSplits SplitChildrenMultiOutput(
    const GrowerContext& context, const std::vector<int32_t>& smaller_rows, int32_t num_outputs,
    bool left_is_smaller, int32_t left_leaf, int32_t right_leaf, const double* left_grad,
    const double* left_hess, const double* right_grad, const double* right_hess,
    int64_t left_count, int64_t right_count, bool search_left, bool search_right,
    const std::vector<int32_t>& features, const std::vector<int64_t>& block_offsets,
    const std::vector<double>& gradients, const std::vector<double>& hessians,
    MultiOutputHistogram& parent_histogram, MultiOutputHistogram& new_histogram);

// Block of one feature: block_grad / block_hess hold n x K sums, block_count n counts.
SplitCandidate ScanFeatureSplitMultiOutput(const GrowerContext& context, int32_t leaf,
                                           int32_t feature, int32_t num_outputs,
                                           const double* block_grad, const double* block_hess,
                                           const int64_t* block_count, int32_t n,
                                           const double* sum_grad, const double* sum_hess,
                                           int64_t count, double parent_score, double hess_floor);

}  // namespace ferrowick
