/*
 * Adapts the shared best-first grower to rows that carry K gradients and K hessians by supplying a
 * layout that the grower_detail routines (ScanSplit, RootPass, ChildPass, GrowBestFirst) call for
 * every histogram and sum operation. MultiOutputLayout keeps cells cell-major, with K gradient
 * sums and K hessian sums per cell plus one count, and it zeroes, fills, subtracts, sums and
 * scores over K-vectors. The public entry points wrap caller arrays or MultiOutputHistogram
 * vectors as MultiBlocks and forward to those routines. Child passes gather the smaller child's
 * rows first, K gradients then K hessians per row, so that filling reads them in list order.
 */
#include "engine/trees/multi_output_grower.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "engine/trees/best_first_growth.h"

namespace ferrowick {

using grower_detail::kMaxGroup;

namespace {

// A histogram position: the K gradient sums and K hessian sums of cell c at c * K onwards, its
// count at c.
struct MultiBlock {
  double* grad = nullptr;
  double* hess = nullptr;
  int64_t* count = nullptr;
};

// Several features per pass over the rows: a row's K gradients and hessians are read once for the
// group. Each cell still receives its rows in row-list order. Row i's values are at
// gsrc + i * stride and hsrc + i * stride; rows == nullptr means the rows are 0 .. n - 1. When
// sum_g and sum_h are given (zeroed on entry), the rows' own per-output sums run beside the
// cells, in row-list order.
template <int KC>
void AddRowsMulti(const uint8_t* const* cols, const int32_t* rows, size_t n, size_t k_runtime,
                  const double* gsrc, const double* hsrc, size_t stride, int w,
                  const MultiBlock* blocks, double* sum_g, double* sum_h) {
  // KC fixes K at compile time for 2, 3 and 4 so the inner loops have constant trip counts; KC ==
  // 0 takes the run-time k_runtime.
  const size_t K = KC > 0 ? static_cast<size_t>(KC) : k_runtime;
  for (size_t i = 0; i < n; ++i) {
    // r picks the bin in each column, but the gradient and hessian row is read at list position i,
    // because with a row list gsrc points at gathered values in list order. For example, with rows
    // = {7, 2}, K = 2 and stride 4, entry i = 1 reads bins at row 2, gradients at 4..5 and
    // hessians at 6..7.
    const size_t r = rows != nullptr ? static_cast<size_t>(rows[i]) : i;
    const double* gr = gsrc + i * stride;
    const double* hr = hsrc + i * stride;
    // sum_h is only read when sum_g is given; Fill sets both or neither.
    if (sum_g != nullptr) {
      for (size_t k = 0; k < K; ++k) {
        sum_g[k] += gr[k];
        sum_h[k] += hr[k];
      }
    }
    for (int j = 0; j < w; ++j) {
      const size_t c = cols[j][r];
      blocks[j].count[c] += 1;
      // Cell c's K sums start at c * K, so with K = 3 and c = 5 they sit at offsets 15..17, while
      // its count sits at c.
      double* cg = blocks[j].grad + c * K;
      double* ch = blocks[j].hess + c * K;
      for (size_t k = 0; k < K; ++k) {
        cg[k] += gr[k];
        ch[k] += hr[k];
      }
    }
  }
}

// Histogram cells of a multi-output leaf, left uninitialised: the tasks that fill a block zero it.
class MultiOutputStore {
 public:
  MultiOutputStore() = default;
  // The arrays are left uninitialised: cells * K doubles for each of gradients and hessians, and
  // cells counts.
  MultiOutputStore(size_t cells, size_t K)
      : grad_(new double[cells * K]), hess_(new double[cells * K]), count_(new int64_t[cells]) {}
  MultiBlock Base() const { return MultiBlock{grad_.get(), hess_.get(), count_.get()}; }

 private:
  // unique_ptr<T[]> releases with delete[], matching the new[] allocations above.
  std::unique_ptr<double[]> grad_;
  std::unique_ptr<double[]> hess_;
  std::unique_ptr<int64_t[]> count_;
};

// K gradients and K hessians per row, row-major; cell-major histograms.
struct MultiOutputLayout {
  static constexpr int kOutputs = 0;
  struct Sums {
    std::vector<double> grad;
    std::vector<double> hess;
  };
  using Block = MultiBlock;
  using Store = MultiOutputStore;

  // Row-major num_data x K arrays; null when the layout only addresses cells, as in
  // ScanFeatureSplitMultiOutput.
  const double* g;
  const double* h;
  size_t K;

  int32_t Outputs() const { return static_cast<int32_t>(K); }
  Store NewStore(size_t cells) const { return MultiOutputStore(cells, K); }
  Block Base(const Store& store) const { return store.Base(); }
  // Advances past whole cells: the gradient and hessian pointers move by cells * K and the count
  // pointer by cells. With cells = 10 and K = 3 that is +30 and +10.
  Block Offset(Block b, int64_t cells) const {
    const size_t c = static_cast<size_t>(cells);
    return Block{b.grad + c * K, b.hess + c * K, b.count + c};
  }
  const double* CellGrad(Block b, int32_t t) const { return b.grad + static_cast<size_t>(t) * K; }
  const double* CellHess(Block b, int32_t t) const { return b.hess + static_cast<size_t>(t) * K; }
  int64_t CellCount(Block b, int32_t t) const { return b.count[t]; }
  const double* Grad(const Sums& s) const { return s.grad.data(); }
  const double* Hess(const Sums& s) const { return s.hess.data(); }

  // Fill only adds, so a block must be zeroed here before its first fill.
  void Zero(Block b, int64_t cells) const {
    const size_t c = static_cast<size_t>(cells);
    std::fill(b.grad, b.grad + c * K, 0.0);
    std::fill(b.hess, b.hess + c * K, 0.0);
    std::fill(b.count, b.count + c, int64_t{0});
  }
  void Fill(const uint8_t* const* cols, const int32_t* /*features*/, const Block* blocks, int w,
            const int32_t* rows, size_t n, const double* gathered, Sums* sums) const {
    // Gathered rows hold their K gradients, then their K hessians.
    const double* gsrc = rows != nullptr ? gathered : g;
    // With a row list the values are gathered in list order, each row taking 2K doubles
    // (gradients, then hessians). Without one, rows 0 .. n - 1 read g and h directly with stride
    // K. For K = 3, gathered entry i has its gradients at 6i..6i+2 and its hessians at 6i+3..6i+5.
    const double* hsrc = rows != nullptr ? gathered + K : h;
    const size_t stride = rows != nullptr ? 2 * K : K;
    double* sum_g = nullptr;
    double* sum_h = nullptr;
    if (sums != nullptr) {
      // AddRowsMulti only adds into sum_g and sum_h, so they are reset to K zeros first.
      sums->grad.assign(K, 0.0);
      sums->hess.assign(K, 0.0);
      sum_g = sums->grad.data();
      sum_h = sums->hess.data();
    }
    switch (K) {
      case 2: AddRowsMulti<2>(cols, rows, n, K, gsrc, hsrc, stride, w, blocks, sum_g, sum_h); break;
      case 3: AddRowsMulti<3>(cols, rows, n, K, gsrc, hsrc, stride, w, blocks, sum_g, sum_h); break;
      case 4: AddRowsMulti<4>(cols, rows, n, K, gsrc, hsrc, stride, w, blocks, sum_g, sum_h); break;
      default: AddRowsMulti<0>(cols, rows, n, K, gsrc, hsrc, stride, w, blocks, sum_g, sum_h); break;
    }
  }
  void Subtract(Block large, Block small, int64_t cells) const {
    // Subtracts small from large cell by cell and output by output; both blocks must span `cells`
    // cells of the same K.
    const size_t values = static_cast<size_t>(cells) * K;
    for (size_t i = 0; i < values; ++i) {
      large.grad[i] -= small.grad[i];
      large.hess[i] -= small.hess[i];
    }
    for (int64_t c = 0; c < cells; ++c) large.count[c] -= small.count[c];
  }
  // Sums in row-list order, one running sum per output: over the gathered rows when given, else
  // over the rows' own entries (rows == nullptr: rows 0 .. n - 1).
  Sums Sum(const int32_t* rows, size_t n, const double* gathered) const {
    Sums s{std::vector<double>(K, 0.0), std::vector<double>(K, 0.0)};
    for (size_t i = 0; i < n; ++i) {
      const double* gr;
      const double* hr;
      // Gathered values take precedence over rows; entry i's K gradients start at i * 2K, with its
      // hessians K further on.
      if (gathered != nullptr) {
        gr = gathered + i * 2 * K;
        hr = gr + K;
      } else {
        const size_t r = rows != nullptr ? static_cast<size_t>(rows[i]) : i;
        gr = g + r * K;
        hr = h + r * K;
      }
      for (size_t k = 0; k < K; ++k) {
        s.grad[k] += gr[k];
        s.hess[k] += hr[k];
      }
    }
    return s;
  }
  Sums Minus(const Sums& a, const Sums& b) const {
    // Both operands must hold K entries each.
    Sums s{std::vector<double>(K), std::vector<double>(K)};
    for (size_t k = 0; k < K; ++k) {
      s.grad[k] = a.grad[k] - b.grad[k];
      s.hess[k] = a.hess[k] - b.hess[k];
    }
    return s;
  }
  // Sum over outputs of the per-output leaf scores, k in order.
  double Score(const Sums& s, const Config& cfg) const {
    // Reads entry 0 before the loop, so K must be at least 1 and s must hold K entries; an empty
    // Sums{} must not be scored.
    double score = grower_detail::LeafScore(s.grad[0], s.hess[0], cfg.lambda_l1, cfg.lambda_v);
    for (size_t k = 1; k < K; ++k) {
      score += grower_detail::LeafScore(s.grad[k], s.hess[k], cfg.lambda_l1, cfg.lambda_v);
    }
    return score;
  }
};

MultiOutputLayout::Sums SumsOf(const double* grad, const double* hess, size_t K) {
  // Copies K values from each caller array into the layout's own vectors.
  return MultiOutputLayout::Sums{std::vector<double>(grad, grad + K),
                                 std::vector<double>(hess, hess + K)};
}

MultiBlock BlockOf(MultiOutputHistogram& histogram) {
  // The histogram must already be sized, for instance by Reset. Resizing its vectors afterwards
  // would leave these pointers dangling.
  return MultiBlock{histogram.grad.data(), histogram.hess.data(), histogram.count.data()};
}

}  // namespace

SplitCandidate ScanFeatureSplitMultiOutput(const GrowerContext& context, int32_t leaf,
                                           int32_t feature, int32_t num_outputs,
                                           const double* block_grad, const double* block_hess,
                                           const int64_t* block_count, int32_t n,
                                           const double* sum_grad, const double* sum_hess,
                                           int64_t count, double parent_score, double hess_floor) {
  // Only K is given; the row arrays stay null.
  const MultiOutputLayout layout{nullptr, nullptr, static_cast<size_t>(num_outputs)};
  // The scan only reads the block.
  const MultiBlock block{const_cast<double*>(block_grad), const_cast<double*>(block_hess),
                         const_cast<int64_t*>(block_count)};
  // The K-entry sum arrays are passed as pointers, the form the layout's Grad and Hess return.
  return grower_detail::ScanSplit(layout, *context.config, leaf, feature, block, n, sum_grad,
                                  sum_hess, count, parent_score, hess_floor);
}

SplitCandidate FindRootSplitMultiOutput(const GrowerContext& context,
                                        const std::vector<int32_t>& rows, int32_t num_outputs,
                                        const double* sum_grad, const double* sum_hess,
                                        const std::vector<int32_t>& features,
                                        const std::vector<int64_t>& block_offsets,
                                        const std::vector<double>& gradients,
                                        const std::vector<double>& hessians,
                                        MultiOutputHistogram& histogram) {
  const size_t K = static_cast<size_t>(num_outputs);
  const MultiOutputLayout layout{gradients.data(), hessians.data(), K};
  // The caller's K root sums are copied into a Sums that RootPass takes alongside the row list.
  MultiOutputLayout::Sums sums = SumsOf(sum_grad, sum_hess, K);
  return grower_detail::RootPass(context, layout, rows.data(), rows.size(), false, sums, features,
                                 block_offsets, BlockOf(histogram), false);
}

ChildSplits SplitChildrenMultiOutput(
    const GrowerContext& context, const std::vector<int32_t>& smaller_rows, int32_t num_outputs,
    bool left_is_smaller, int32_t left_leaf, int32_t right_leaf, const double* left_grad,
    const double* left_hess, const double* right_grad, const double* right_hess,
    int64_t left_count, int64_t right_count, bool search_left, bool search_right,
    const std::vector<int32_t>& features, const std::vector<int64_t>& block_offsets,
    const std::vector<double>& gradients, const std::vector<double>& hessians,
    MultiOutputHistogram& parent_histogram, MultiOutputHistogram& new_histogram) {
  const size_t K = static_cast<size_t>(num_outputs);
  const MultiOutputLayout layout{gradients.data(), hessians.data(), K};
  // The smaller child's rows are gathered once into list-ordered blocks of 2K doubles, the form
  // Fill reads when given a row list. The local vector outlives the ChildPass call that uses it.
  const std::vector<double> gathered =
      grower_detail::GatherBlocks(smaller_rows.data(), smaller_rows.size(), gradients.data(),
                                  hessians.data(), num_outputs);
  const grower_detail::ChildLayout children{left_is_smaller, left_leaf,   right_leaf,
                                            left_count,      right_count, search_left,
                                            search_right};
  // Both children's sums are copied from the caller's K-entry arrays.
  MultiOutputLayout::Sums left = SumsOf(left_grad, left_hess, K);
  MultiOutputLayout::Sums right = SumsOf(right_grad, right_hess, K);
  return grower_detail::ChildPass(context, layout, smaller_rows.data(), smaller_rows.size(),
                                  children, false, MultiOutputLayout::Sums{}, left, right,
                                  features, block_offsets, BlockOf(parent_histogram),
                                  BlockOf(new_histogram), false, gathered.data());
}

Tree GrowTreeMultiOutput(const GrowerContext& context, const std::vector<double>& gradients,
                         const std::vector<double>& hessians, int32_t num_outputs,
                         const std::vector<int32_t>& features, int32_t max_leaves,
                         const std::vector<bool>& bag, int16_t* leaf_of_row) {
  const MultiOutputLayout layout{gradients.data(), hessians.data(),
                                 static_cast<size_t>(num_outputs)};
  // Grows with the context's own row_scratch; RowScratch::Reserve can drop earlier contents, so
  // trees sharing one context would share that memory.
  return grower_detail::GrowBestFirst(context, layout, features, max_leaves, bag, leaf_of_row,
                                      context.row_scratch);
}

}  // namespace ferrowick
