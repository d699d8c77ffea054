#include "engine/trees/tree_grower.h"

#include "engine/trees/best_first_growth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <immintrin.h>
#include <omp.h>

#include "engine/attention/vector_isa.h"

namespace ferrowick {

using grower_detail::kMaxGroup;

namespace {

// The first num_features columns of a BinColumns block or of a vector of columns.
template <class Bins>
std::vector<const uint8_t*> ColumnsOf(const Bins& bins, int32_t num_features) {
  std::vector<const uint8_t*> columns(static_cast<size_t>(num_features > 0 ? num_features : 0));
  for (size_t f = 0; f < columns.size(); ++f) columns[f] = bins[f].data();
  return columns;
}

}  // namespace

GrowerContext::GrowerContext(const Config* config_in, const BinColumns& feature_bins,
                             int32_t num_data_in, int32_t num_features_in)
    : GrowerContext(config_in, ColumnsOf(feature_bins, num_features_in), num_data_in, num_features_in) {}

GrowerContext::GrowerContext(const Config* config_in,
                             const std::vector<std::vector<uint8_t>>* feature_bins,
                             int32_t num_data_in, int32_t num_features_in)
    : GrowerContext(config_in, ColumnsOf(*feature_bins, num_features_in), num_data_in, num_features_in) {}

GrowerContext::GrowerContext(const Config* config_in, std::vector<const uint8_t*> columns_in,
                             int32_t num_data_in, int32_t num_features_in)
    : config(config_in),
      columns(std::move(columns_in)),
      num_data(num_data_in),
      num_features(num_features_in),
      num_bins(columns.size(), 2),
      bin_counts(num_bins.size() * 256, 0) {
  const bool parallel = static_cast<int64_t>(num_data) * num_features >= (int64_t{1} << 16);
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (int32_t f = 0; f < num_features; ++f) {
    const uint8_t* col = columns[static_cast<size_t>(f)];
    // Four tallies over interleaved rows, so runs of one bin do not wait on each other.
    uint32_t tally[4][256] = {};
    int32_t r = 0;
    for (; r + 4 <= num_data; r += 4) {
      ++tally[0][col[r]];
      ++tally[1][col[r + 1]];
      ++tally[2][col[r + 2]];
      ++tally[3][col[r + 3]];
    }
    for (; r < num_data; ++r) ++tally[0][col[r]];
    int64_t* counts = bin_counts.data() + static_cast<size_t>(f) * 256;
    int32_t top = 0;
    for (int32_t b = 0; b < 256; ++b) {
      counts[b] = int64_t{tally[0][b]} + tally[1][b] + tally[2][b] + tally[3][b];
      if (counts[b] > 0) top = b;
    }
    num_bins[static_cast<size_t>(f)] = std::max(2, top + 1);
  }
}

namespace {

// Several features per pass: each row's gradient and hessian are loaded once for the whole
// group, and the group's independent cell updates overlap. Every cell still receives its rows in
// row-list order, so the sums are those of one feature at a time. Over all rows the counts are
// the columns' own bin counts, added afterwards, so the kernel leaves them alone. The rows' own
// sums run beside the cells, in row order, and are stored when `sums` is given.
template <int W>
void AddRowsGroupDense(const uint8_t* const* cols, size_t n, const double* g, const double* h,
                       HistogramBin* const* blocks, double* sums) {
  double sg = 0.0;
  double sh = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double gv = g[i];
    const double hv = h[i];
    sg += gv;
    sh += hv;
    for (int j = 0; j < W; ++j) {
      HistogramBin& cell = blocks[j][cols[j][i]];
      cell.sum_grad += gv;
      cell.sum_hess += hv;
    }
  }
  if (sums != nullptr) {
    sums[0] = sg;
    sums[1] = sh;
  }
}

template <int W>
void AddRowsGroupOrdered(const uint8_t* const* cols, const int32_t* rows, size_t n,
                         const double* gh, HistogramBin* const* blocks, double* sums) {
  constexpr size_t kAhead = 32;
  const size_t head = n > kAhead ? n - kAhead : 0;
  double sg = 0.0;
  double sh = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = rows[i];
    const double gv = gh[2 * i];
    const double hv = gh[2 * i + 1];
    sg += gv;
    sh += hv;
    if (i < head) {
      const int32_t ra = rows[i + kAhead];
      for (int j = 0; j < W; ++j) __builtin_prefetch(cols[j] + ra);
    }
    for (int j = 0; j < W; ++j) {
      HistogramBin& cell = blocks[j][cols[j][r]];
      cell.sum_grad += gv;
      cell.sum_hess += hv;
      cell.count += 1;
    }
  }
  if (sums != nullptr) {
    sums[0] = sg;
    sums[1] = sh;
  }
}

// A task's private copy of its blocks while it adds rows on AVX2: each cell is (gradient,
// hessian, count, unused) in one 32-byte line slot, so a row enters a cell with one 256-bit add
// where the blocks' cells take a 128-bit add and a separate count increment. The cells start
// from the blocks' values and receive the same adds in the same order, and a count is exact as
// a double up to 2^53, so copying them back gives the blocks the same bits.
struct alignas(32) WideCell {
  double v[4];
};

// Copying the blocks in and out costs about as much as that many rows.
inline bool WorthWideCells(size_t n, int w, const int32_t* cells) {
  size_t total = 0;
  for (int j = 0; j < w; ++j) total += static_cast<size_t>(cells[j]);
  return n >= total;
}

// Listed rows (gh their pairs, in list order) with each cell (gradient, hessian, count, unused)
// in one 32-byte slot. cells[j]: the cells of block j.
template <int W>
__attribute__((target("avx2"))) void AddRowsGroupWide(const uint8_t* const* cols,
                                                      const int32_t* rows, size_t n,
                                                      const double* gh, HistogramBin* const* blocks,
                                                      const int32_t* cells, double* sums) {
  WideCell wide[W][256];
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) {
      const HistogramBin& c = blocks[j][b];
      _mm256_store_pd(wide[j][b].v,
                      _mm256_set_pd(0.0, static_cast<double>(c.count), c.sum_hess, c.sum_grad));
    }
  }
  const __m128d one = _mm_set_pd(0.0, 1.0);
  __m128d sum = _mm_setzero_pd();
  constexpr size_t kAhead = 32;
  const size_t head = n > kAhead ? n - kAhead : 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = rows[i];
    const __m128d pair = _mm_loadu_pd(gh + 2 * i);
    sum = _mm_add_pd(sum, pair);
    if (i < head) {
      const int32_t ra = rows[i + kAhead];
      for (int j = 0; j < W; ++j) __builtin_prefetch(cols[j] + ra);
    }
    const __m256d add = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair), one, 1);
    for (int j = 0; j < W; ++j) {
      double* cell = wide[j][cols[j][r]].v;
      _mm256_store_pd(cell, _mm256_add_pd(_mm256_load_pd(cell), add));
    }
  }
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) {
      HistogramBin& c = blocks[j][b];
      c.sum_grad = wide[j][b].v[0];
      c.sum_hess = wide[j][b].v[1];
      c.count = static_cast<int64_t>(wide[j][b].v[2]);
    }
  }
  if (sums != nullptr) _mm_storeu_pd(sums, sum);
}

// Every row of the root pass (0 .. n - 1, g and h indexed by row) with cells of (gradient,
// hessian) alone: the counts come from the columns' bin counts, so a cell takes half the space
// of a WideCell and the group's cells stay in the first-level cache. Same adds, same order.
template <int W>
__attribute__((target("avx2"))) void AddAllRowsPairs(const uint8_t* const* cols, size_t n,
                                                     const double* g, const double* h,
                                                     const int64_t* const* counts,
                                                     HistogramBin* const* blocks,
                                                     const int32_t* cells, double* sums) {
  alignas(16) double pairs[W][256][2];
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) {
      _mm_store_pd(pairs[j][b], _mm_set_pd(blocks[j][b].sum_hess, blocks[j][b].sum_grad));
    }
  }
  __m128d sum = _mm_setzero_pd();
  for (size_t i = 0; i < n; ++i) {
    const __m128d pair = _mm_set_pd(h[i], g[i]);
    sum = _mm_add_pd(sum, pair);
    for (int j = 0; j < W; ++j) {
      double* cell = pairs[j][cols[j][i]];
      _mm_store_pd(cell, _mm_add_pd(_mm_load_pd(cell), pair));
    }
  }
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) {
      HistogramBin& c = blocks[j][b];
      c.sum_grad = pairs[j][b][0];
      c.sum_hess = pairs[j][b][1];
      c.count += counts[j][b];
    }
  }
  if (sums != nullptr) _mm_storeu_pd(sums, sum);
}

// With one hessian value c in every row and the cells starting at zero, a cell's hessian sum
// over k rows is the same k additions of c whatever the rows: unit_sums[k], formed once the same
// way. The kernels then add gradients alone, in row order, and the cells get the same bits.
// Every row of the root pass: cells of one gradient sum each, the counts from the bin counts.
template <int W>
__attribute__((target("avx2"))) void AddAllRowsGradients(const uint8_t* const* cols, size_t n,
                                                         const double* g,
                                                         const int64_t* const* counts,
                                                         const double* unit_sums,
                                                         HistogramBin* const* blocks,
                                                         const int32_t* cells, double* sums) {
  double grads[W][256];
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) grads[j][b] = blocks[j][b].sum_grad;
  }
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double gv = g[i];
    sum += gv;
    for (int j = 0; j < W; ++j) grads[j][cols[j][i]] += gv;
  }
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) {
      HistogramBin& c = blocks[j][b];
      c.sum_grad = grads[j][b];
      c.count += counts[j][b];
      c.sum_hess = unit_sums[c.count];
    }
  }
  if (sums != nullptr) {
    sums[0] = sum;
    sums[1] = unit_sums[n];
  }
}

// Listed rows (gh their pairs) with cells of (gradient sum, count), the hessian sums from the
// counts as above.
template <int W>
__attribute__((target("avx2"))) void AddListedRowsGradients(const uint8_t* const* cols,
                                                            const int32_t* rows, size_t n,
                                                            const double* gh,
                                                            const double* unit_sums,
                                                            HistogramBin* const* blocks,
                                                            const int32_t* cells, double* sums) {
  alignas(16) double cell_of[W][256][2];
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) {
      _mm_store_pd(cell_of[j][b], _mm_set_pd(static_cast<double>(blocks[j][b].count),
                                             blocks[j][b].sum_grad));
    }
  }
  constexpr size_t kAhead = 32;
  const size_t head = n > kAhead ? n - kAhead : 0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = rows[i];
    const double gv = gh[2 * i];
    sum += gv;
    if (i < head) {
      const int32_t ra = rows[i + kAhead];
      for (int j = 0; j < W; ++j) __builtin_prefetch(cols[j] + ra);
    }
    const __m128d add = _mm_set_pd(1.0, gv);
    for (int j = 0; j < W; ++j) {
      double* cell = cell_of[j][cols[j][r]];
      _mm_store_pd(cell, _mm_add_pd(_mm_load_pd(cell), add));
    }
  }
  for (int j = 0; j < W; ++j) {
    for (int32_t b = 0; b < cells[j]; ++b) {
      HistogramBin& c = blocks[j][b];
      c.sum_grad = cell_of[j][b][0];
      c.count = static_cast<int64_t>(cell_of[j][b][1]);
      c.sum_hess = unit_sums[c.count];
    }
  }
  if (sums != nullptr) {
    sums[0] = sum;
    sums[1] = unit_sums[n];
  }
}

// Adds rows into the blocks of w features (1 <= w <= kMaxGroup). rows == nullptr: the rows are
// 0..n-1 and g, h are indexed by row, and feature features[j]'s counts come from bin_counts;
// otherwise gh holds the pairs. With `sums` given, it receives the rows' gradient and hessian
// sums in row order. unit_sums, when given, says that every hessian is one value and that the
// blocks start at zero (see AddAllRowsGradients).
void AddRowsGroup(const uint8_t* const* cols, const int32_t* features, HistogramBin* const* blocks,
                  int w, const int32_t* rows, size_t n, const double* g, const double* h,
                  const double* gh, const int64_t* bin_counts, const int32_t* num_bins,
                  const double* unit_sums, double* sums) {
  int32_t cells[kMaxGroup];
  const int64_t* counts[kMaxGroup];
  for (int j = 0; j < w; ++j) {
    cells[j] = num_bins[features[j]];
    counts[j] = bin_counts + static_cast<size_t>(features[j]) * 256;
  }
  const bool avx2 = ActiveVectorIsa() == VectorIsa::kAvx2 && WorthWideCells(n, w, cells);
  if (avx2 && unit_sums != nullptr && rows == nullptr) {
    switch (w) {
      case 4: AddAllRowsGradients<4>(cols, n, g, counts, unit_sums, blocks, cells, sums); break;
      case 3: AddAllRowsGradients<3>(cols, n, g, counts, unit_sums, blocks, cells, sums); break;
      case 2: AddAllRowsGradients<2>(cols, n, g, counts, unit_sums, blocks, cells, sums); break;
      default: AddAllRowsGradients<1>(cols, n, g, counts, unit_sums, blocks, cells, sums); break;
    }
  } else if (avx2 && unit_sums != nullptr) {
    switch (w) {
      case 4: AddListedRowsGradients<4>(cols, rows, n, gh, unit_sums, blocks, cells, sums); break;
      case 3: AddListedRowsGradients<3>(cols, rows, n, gh, unit_sums, blocks, cells, sums); break;
      case 2: AddListedRowsGradients<2>(cols, rows, n, gh, unit_sums, blocks, cells, sums); break;
      default: AddListedRowsGradients<1>(cols, rows, n, gh, unit_sums, blocks, cells, sums); break;
    }
  } else if (avx2 && rows == nullptr) {
    switch (w) {
      case 4: AddAllRowsPairs<4>(cols, n, g, h, counts, blocks, cells, sums); break;
      case 3: AddAllRowsPairs<3>(cols, n, g, h, counts, blocks, cells, sums); break;
      case 2: AddAllRowsPairs<2>(cols, n, g, h, counts, blocks, cells, sums); break;
      default: AddAllRowsPairs<1>(cols, n, g, h, counts, blocks, cells, sums); break;
    }
  } else if (avx2) {
    switch (w) {
      case 4: AddRowsGroupWide<4>(cols, rows, n, gh, blocks, cells, sums); break;
      case 3: AddRowsGroupWide<3>(cols, rows, n, gh, blocks, cells, sums); break;
      case 2: AddRowsGroupWide<2>(cols, rows, n, gh, blocks, cells, sums); break;
      default: AddRowsGroupWide<1>(cols, rows, n, gh, blocks, cells, sums); break;
    }
  } else if (rows == nullptr) {
    switch (w) {
      case 4: AddRowsGroupDense<4>(cols, n, g, h, blocks, sums); break;
      case 3: AddRowsGroupDense<3>(cols, n, g, h, blocks, sums); break;
      case 2: AddRowsGroupDense<2>(cols, n, g, h, blocks, sums); break;
      default: AddRowsGroupDense<1>(cols, n, g, h, blocks, sums); break;
    }
    // Only bins present have rows, and the block holds a cell for each of them.
    for (int j = 0; j < w; ++j) {
      for (int32_t b = 0; b < cells[j]; ++b) blocks[j][b].count += counts[j][b];
    }
  } else {
    switch (w) {
      case 4: AddRowsGroupOrdered<4>(cols, rows, n, gh, blocks, sums); break;
      case 3: AddRowsGroupOrdered<3>(cols, rows, n, gh, blocks, sums); break;
      case 2: AddRowsGroupOrdered<2>(cols, rows, n, gh, blocks, sums); break;
      default: AddRowsGroupOrdered<1>(cols, rows, n, gh, blocks, sums); break;
    }
  }
}

// Histogram storage whose cells are brought to zero by the threads that fill them, block by
// block, instead of by the training thread before the pass.
class HistogramStore {
 public:
  HistogramStore() = default;
  explicit HistogramStore(size_t cells)
      : cells_(static_cast<HistogramBin*>(::operator new(cells * sizeof(HistogramBin)))) {}
  HistogramStore(HistogramStore&& other) noexcept : cells_(other.cells_) { other.cells_ = nullptr; }
  HistogramStore& operator=(HistogramStore&& other) noexcept {
    if (this != &other) {
      ::operator delete(cells_);
      cells_ = other.cells_;
      other.cells_ = nullptr;
    }
    return *this;
  }
  HistogramStore(const HistogramStore&) = delete;
  HistogramStore& operator=(const HistogramStore&) = delete;
  ~HistogramStore() { ::operator delete(cells_); }
  HistogramBin* data() const { return cells_; }

 private:
  HistogramBin* cells_ = nullptr;  // HistogramBin is trivially destructible
};

// One (gradient, hessian) per row; a histogram is one array of HistogramBin cells.
struct SingleOutputLayout {
  static constexpr int kOutputs = 1;
  struct Sums {
    double grad = 0.0;
    double hess = 0.0;
  };
  using Block = HistogramBin*;
  using Store = HistogramStore;

  const double* g;
  const double* h;
  const int64_t* bin_counts;  // GrowerContext::bin_counts
  const int32_t* num_bins;    // GrowerContext::num_bins
  // When every hessian is one value: the sums of k of them, k = 0 .. rows (see AddRowsGroup).
  // Only for passes whose blocks start at zero, as the grower's do.
  const double* unit_sums = nullptr;

  int32_t Outputs() const { return 1; }
  Store NewStore(size_t cells) const { return HistogramStore(cells); }
  Block Base(const Store& store) const { return store.data(); }
  Block Offset(Block b, int64_t cells) const { return b + cells; }
  const double* CellGrad(Block b, int32_t t) const { return &b[t].sum_grad; }
  const double* CellHess(Block b, int32_t t) const { return &b[t].sum_hess; }
  int64_t CellCount(Block b, int32_t t) const { return b[t].count; }
  const double* Grad(const Sums& s) const { return &s.grad; }
  const double* Hess(const Sums& s) const { return &s.hess; }

  // Starts the cells as zeroed HistogramBins.
  void Zero(Block b, int64_t cells) const {
    for (int64_t c = 0; c < cells; ++c) new (b + c) HistogramBin();
  }
  void Fill(const uint8_t* const* cols, const int32_t* features, const Block* blocks, int w,
            const int32_t* rows, size_t n, const double* gathered, Sums* sums) const {
    double formed[2] = {0.0, 0.0};
    AddRowsGroup(cols, features, blocks, w, rows, n, g, h, gathered, bin_counts, num_bins,
                 unit_sums, sums != nullptr ? formed : nullptr);
    if (sums != nullptr) *sums = Sums{formed[0], formed[1]};
  }
  void Subtract(Block large, Block small, int64_t cells) const {
    for (int64_t c = 0; c < cells; ++c) {
      large[c].sum_grad -= small[c].sum_grad;
      large[c].sum_hess -= small[c].sum_hess;
      large[c].count -= small[c].count;
    }
  }
  // Sums in row-list order: over the gathered pairs when given, else over the rows' own entries
  // (rows == nullptr: rows 0 .. n - 1).
  Sums Sum(const int32_t* rows, size_t n, const double* gathered) const {
    Sums s;
    if (gathered != nullptr) {
      for (size_t i = 0; i < n; ++i) {
        s.grad += gathered[2 * i];
        s.hess += gathered[2 * i + 1];
      }
    } else if (rows == nullptr) {
      for (size_t i = 0; i < n; ++i) {
        s.grad += g[i];
        s.hess += h[i];
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        s.grad += g[rows[i]];
        s.hess += h[rows[i]];
      }
    }
    return s;
  }
  Sums Minus(const Sums& a, const Sums& b) const { return Sums{a.grad - b.grad, a.hess - b.hess}; }
  double Score(const Sums& s, const Config& cfg) const {
    return grower_detail::LeafScore(s.grad, s.hess, cfg.lambda_l1, cfg.lambda_v);
  }
};

}  // namespace

SplitCandidate ScanFeatureSplit(const GrowerContext& context, int32_t leaf, int32_t feature,
                                const HistogramBin* block, int32_t n, double sum_grad,
                                double sum_hess, int64_t count, double parent_score,
                                double hess_floor) {
  const SingleOutputLayout layout{nullptr, nullptr, nullptr, nullptr};
  return grower_detail::ScanSplit(layout, *context.config, leaf, feature,
                                  const_cast<HistogramBin*>(block), n, &sum_grad, &sum_hess,
                                  count, parent_score, hess_floor);
}

SplitCandidate FindRootSplit(const GrowerContext& context, const std::vector<int32_t>& rows,
                             double sum_grad, double sum_hess, const std::vector<int32_t>& features,
                             const std::vector<int64_t>& block_offsets,
                             const std::vector<double>& gradients,
                             const std::vector<double>& hessians,
                             std::vector<HistogramBin>& histogram, const double* unit_sums) {
  const SingleOutputLayout layout{gradients.data(), hessians.data(), context.bin_counts.data(),
                                  context.num_bins.data(), unit_sums};
  SingleOutputLayout::Sums sums{sum_grad, sum_hess};
  return grower_detail::RootPass(context, layout, rows.data(), rows.size(), false, sums, features,
                                 block_offsets, histogram.data(), false);
}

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
                          const double* smaller_pairs, const double* unit_sums) {
  std::vector<double> gathered;
  if (smaller_pairs == nullptr) {
    gathered = grower_detail::GatherBlocks(smaller_rows.data(), smaller_rows.size(),
                                           gradients.data(), hessians.data(), 1);
    smaller_pairs = gathered.data();
  }
  const SingleOutputLayout layout{gradients.data(), hessians.data(), context.bin_counts.data(),
                                  context.num_bins.data(), unit_sums};
  const grower_detail::ChildLayout children{left_is_smaller, left_leaf,   right_leaf,
                                            left_count,      right_count, search_left,
                                            search_right};
  SingleOutputLayout::Sums left{left_grad, left_hess};
  SingleOutputLayout::Sums right{right_grad, right_hess};
  return grower_detail::ChildPass(context, layout, smaller_rows.data(), smaller_rows.size(),
                                  children, false, SingleOutputLayout::Sums{}, left, right,
                                  features, block_offsets, parent_histogram.data(),
                                  new_histogram.data(), false, smaller_pairs);
}

namespace {

// Whether all n values have the same bits as v[0].
bool AllSameBits(const double* v, size_t n) {
  if (n == 0) return false;
  uint64_t first;
  std::memcpy(&first, v, sizeof first);
  // Most varying hessians differ within the first few rows.
  const size_t head = std::min<size_t>(n, 64);
  for (size_t i = 1; i < head; ++i) {
    uint64_t x;
    std::memcpy(&x, v + i, sizeof x);
    if (x != first) return false;
  }
  const int64_t count = static_cast<int64_t>(n);
  bool same = true;
#pragma omp parallel for schedule(static) reduction(&& : same) if (count >= (1 << 16))
  for (int64_t i = static_cast<int64_t>(head); i < count; ++i) {
    uint64_t x;
    std::memcpy(&x, v + i, sizeof x);
    same = same && x == first;
  }
  return same;
}

}  // namespace

const double* GrowerContext::UnitSums(const std::vector<double>& hessians) const {
  const size_t n = static_cast<size_t>(num_data > 0 ? num_data : 0);
  if (hessians.size() != n || n > kMaxUnitSumRows || !AllSameBits(hessians.data(), n)) {
    return nullptr;
  }
  uint64_t bits;
  std::memcpy(&bits, hessians.data(), sizeof bits);
  if (unit_sums.size() != n + 1 || bits != unit_bits) {
    // The same additions, in the same order, as a cell or a leaf of k rows makes.
    unit_sums.resize(n + 1);
    unit_sums[0] = 0.0;
    for (size_t k = 1; k <= n; ++k) unit_sums[k] = unit_sums[k - 1] + hessians[0];
    unit_bits = bits;
  }
  return unit_sums.data();
}

Tree GrowTree(const GrowerContext& context, const std::vector<double>& gradients,
              const std::vector<double>& hessians, const std::vector<int32_t>& features,
              int32_t max_leaves, const std::vector<bool>& bag, int16_t* leaf_of_row,
              RowScratch* scratch, TaskBoard* board, int board_slot) {
  SingleOutputLayout layout{gradients.data(), hessians.data(), context.bin_counts.data(),
                            context.num_bins.data()};
  // The table lives in the context: only a call that has the context to itself (it uses the
  // context's row memory and grows no tree beside others) may form it.
  if (board == nullptr && scratch == nullptr) layout.unit_sums = context.UnitSums(hessians);
  return grower_detail::GrowBestFirst(context, layout, features, max_leaves, bag, leaf_of_row,
                                      scratch ? *scratch : context.row_scratch, board, board_slot);
}

}  // namespace ferrowick
