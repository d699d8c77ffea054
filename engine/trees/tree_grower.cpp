#include "engine/trees/tree_grower.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include <omp.h>

namespace ferrowick {

using grower_detail::HessianFloor;
using grower_detail::LeafScore;
using grower_detail::SplitsAfter;

GrowerContext::GrowerContext(const Config* config_in,
                             const std::vector<std::vector<uint8_t>>* feature_bins_in,
                             int32_t num_data_in, int32_t num_features_in)
    : config(config_in),
      feature_bins(feature_bins_in),
      num_data(num_data_in),
      num_features(num_features_in),
      num_bins(static_cast<size_t>(num_features_in > 0 ? num_features_in : 0), 2) {
  for (int32_t f = 0; f < num_features; ++f) {
    const uint8_t* col = (*feature_bins)[static_cast<size_t>(f)].data();
    uint8_t top = 0;
    for (int32_t r = 0; r < num_data; ++r) top = std::max(top, col[r]);
    num_bins[static_cast<size_t>(f)] = std::max(2, static_cast<int32_t>(top) + 1);
  }
}

namespace grower_detail {

std::vector<int64_t> BlockOffsets(const GrowerContext& context,
                                  const std::vector<int32_t>& features) {
  std::vector<int64_t> offsets(features.size() + 1, 0);
  for (size_t p = 0; p < features.size(); ++p) {
    offsets[p + 1] = offsets[p] + context.num_bins[static_cast<size_t>(features[p])];
  }
  return offsets;
}

std::vector<int32_t> BagRows(int32_t num_data, const std::vector<bool>& bag) {
  std::vector<int32_t> rows;
  if (bag.empty()) {
    rows.resize(static_cast<size_t>(num_data > 0 ? num_data : 0));
    int32_t* ids = rows.data();
#pragma omp parallel for schedule(static) if (num_data >= (1 << 16))
    for (int32_t r = 0; r < num_data; ++r) ids[r] = r;
    return rows;
  }
  size_t taken = 0;
  for (int32_t r = 0; r < num_data; ++r) taken += bag[static_cast<size_t>(r)] ? 1 : 0;
  rows.reserve(taken);
  for (int32_t r = 0; r < num_data; ++r) {
    if (bag[static_cast<size_t>(r)]) rows.push_back(r);
  }
  return rows;
}

namespace {

// Rows per partition chunk: the chunking is fixed, so the result never depends on the threads.
constexpr size_t kPartitionChunk = 4096;

inline bool GoesLeft(const uint8_t* col, int32_t r, int32_t thr, bool missing_left) {
  const int32_t b = col[r];
  return b != 0 ? (b <= thr) : missing_left;
}

}  // namespace

size_t PartitionSegment(const uint8_t* col, int32_t threshold_bin, int32_t default_left,
                        int32_t* ids, size_t n, int32_t* scratch, const double* gradients,
                        const double* hessians, double* smaller_pairs) {
  const int32_t thr = threshold_bin;
  const bool missing_left = default_left == 1;
  const size_t chunks = (n + kPartitionChunk - 1) / kPartitionChunk;
  std::vector<size_t> left_before(chunks + 1, 0);
  const bool parallel = n >= 8 * kPartitionChunk;
  size_t nl = 0;
  // Each chunk splits its rows branch-free into its own stretch of scratch (left rows, then
  // right rows) and records its left count; the chunks' sides are then copied back in chunk
  // order.
#pragma omp parallel if (parallel)
  {
#pragma omp for schedule(static)
    for (size_t c = 0; c < chunks; ++c) {
      const size_t begin = c * kPartitionChunk;
      const size_t len = std::min(n, begin + kPartitionChunk) - begin;
      int32_t local_right[kPartitionChunk];
      int32_t* local_left = scratch + begin;
      size_t l = 0;
      size_t r = 0;
      for (size_t i = 0; i < len; ++i) {
        const int32_t row = ids[begin + i];
        const bool go_left = GoesLeft(col, row, thr, missing_left);
        local_left[l] = row;
        local_right[r] = row;
        l += go_left ? 1 : 0;
        r += go_left ? 0 : 1;
      }
      std::copy(local_right, local_right + r, local_left + l);
      left_before[c + 1] = l;
    }
#pragma omp single
    {
      for (size_t c = 0; c < chunks; ++c) left_before[c + 1] += left_before[c];
      nl = left_before[chunks];
    }
#pragma omp for schedule(static)
    for (size_t c = 0; c < chunks; ++c) {
      const size_t begin = c * kPartitionChunk;
      const size_t len = std::min(n, begin + kPartitionChunk) - begin;
      const size_t l = left_before[c + 1] - left_before[c];
      const int32_t* local = scratch + begin;
      std::copy(local, local + l, ids + left_before[c]);
      std::copy(local + l, local + len, ids + nl + (begin - left_before[c]));
    }
    if (smaller_pairs != nullptr) {
      const bool left_is_smaller = nl <= n - nl;
      const int32_t* small = left_is_smaller ? ids : ids + nl;
      const int64_t ns = static_cast<int64_t>(left_is_smaller ? nl : n - nl);
#pragma omp for schedule(static)
      for (int64_t i = 0; i < ns; ++i) {
        const int32_t row = small[i];
        smaller_pairs[2 * i] = gradients[row];
        smaller_pairs[2 * i + 1] = hessians[row];
      }
    }
  }
  return nl;
}

void PartitionRows(const std::vector<uint8_t>& column, int32_t threshold_bin, int32_t default_left,
                   std::vector<int32_t>& rows, std::vector<int32_t>& right, int32_t* scratch) {
  const size_t nl = PartitionSegment(column.data(), threshold_bin, default_left, rows.data(),
                                     rows.size(), scratch, nullptr, nullptr, nullptr);
  right.assign(rows.begin() + static_cast<std::ptrdiff_t>(nl), rows.end());
  rows.resize(nl);
}

int32_t AppendNode(Tree& tree, const SplitCandidate& c, std::vector<LeafLink>& links) {
  const int32_t k = static_cast<int32_t>(tree.split_feature.size());
  const int32_t m = c.leaf;
  const int32_t new_leaf = tree.num_leaves;
  tree.split_feature.push_back(c.feature);
  tree.threshold_bin.push_back(static_cast<uint8_t>(c.threshold_bin));
  tree.default_left.push_back(static_cast<uint8_t>(c.default_left));
  tree.is_categorical.push_back(0);
  tree.cat_mask.push_back(0);
  tree.left_child.push_back(~m);
  tree.right_child.push_back(~new_leaf);
  const LeafLink link = links[static_cast<size_t>(m)];
  if (link.parent_node >= 0) {
    if (link.is_left) {
      tree.left_child[static_cast<size_t>(link.parent_node)] = k;
    } else {
      tree.right_child[static_cast<size_t>(link.parent_node)] = k;
    }
  }
  tree.num_leaves += 1;
  links[static_cast<size_t>(m)] = LeafLink{k, true};
  links[static_cast<size_t>(new_leaf)] = LeafLink{k, false};
  return new_leaf;
}

}  // namespace grower_detail

namespace {

// Several features per pass: each row's gradient and hessian are loaded once for the whole
// group, and the group's independent cell updates overlap. Every cell still receives its rows in
// row-list order, so the sums are those of one feature at a time.
template <int W>
void AddRowsGroupDense(const uint8_t* const* cols, size_t n, const double* g, const double* h,
                       HistogramBin* const* blocks) {
  for (size_t i = 0; i < n; ++i) {
    const double gv = g[i];
    const double hv = h[i];
    for (int j = 0; j < W; ++j) {
      HistogramBin& cell = blocks[j][cols[j][i]];
      cell.sum_grad += gv;
      cell.sum_hess += hv;
      cell.count += 1;
    }
  }
}

template <int W>
void AddRowsGroupOrdered(const uint8_t* const* cols, const int32_t* rows, size_t n,
                         const double* gh, HistogramBin* const* blocks) {
  constexpr size_t kAhead = 32;
  const size_t head = n > kAhead ? n - kAhead : 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = rows[i];
    const double gv = gh[2 * i];
    const double hv = gh[2 * i + 1];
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
}

// Features per task. Four cell updates per row keep the kernel's loads and adds overlapping;
// more features per pass run slower. Tasks of at most four also let the dynamic schedule
// balance threads that run at different speeds.
constexpr int kMaxGroup = 4;

// Adds rows into the blocks of w features (1 <= w <= kMaxGroup). rows == nullptr: the rows are
// 0..n-1 and g, h are indexed by row; otherwise gh holds the pairs.
void AddRowsGroup(const uint8_t* const* cols, HistogramBin* const* blocks, int w,
                  const int32_t* rows, size_t n, const double* g, const double* h,
                  const double* gh) {
  if (rows == nullptr) {
    switch (w) {
      case 4: AddRowsGroupDense<4>(cols, n, g, h, blocks); break;
      case 3: AddRowsGroupDense<3>(cols, n, g, h, blocks); break;
      case 2: AddRowsGroupDense<2>(cols, n, g, h, blocks); break;
      default: AddRowsGroupDense<1>(cols, n, g, h, blocks); break;
    }
  } else {
    switch (w) {
      case 4: AddRowsGroupOrdered<4>(cols, rows, n, gh, blocks); break;
      case 3: AddRowsGroupOrdered<3>(cols, rows, n, gh, blocks); break;
      case 2: AddRowsGroupOrdered<2>(cols, rows, n, gh, blocks); break;
      default: AddRowsGroupOrdered<1>(cols, rows, n, gh, blocks); break;
    }
  }
}

// Features per task: up to kMaxGroup, fewer when there are not enough positions to give every
// thread a task; the grouping never changes a sum.
int GroupWidth(int positions, bool parallel) {
  if (positions <= 0) return 1;
  const int threads = parallel ? omp_get_max_threads() : 1;
  int w = (positions + threads - 1) / threads;
  return std::max(1, std::min(kMaxGroup, w));
}

// True when rows is exactly 0..num_data-1 (ascending distinct ids in range, all of them).
bool IsAllRows(const std::vector<int32_t>& rows, int32_t num_data) {
  return static_cast<int64_t>(rows.size()) == static_cast<int64_t>(num_data);
}

std::vector<double> GatherPairs(const std::vector<int32_t>& rows, const double* g,
                                const double* h) {
  std::vector<double> gh(rows.size() * 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int32_t r = rows[i];
    gh[2 * i] = g[r];
    gh[2 * i + 1] = h[r];
  }
  return gh;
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

// Starts the cells [begin, end) of a histogram as zeroed HistogramBins.
void ZeroCells(HistogramBin* histogram, int64_t begin, int64_t end) {
  for (int64_t c = begin; c < end; ++c) new (histogram + c) HistogramBin();
}

// One task of a histogram pass: the blocks of the w features at list positions p0 .. p0 + w - 1
// (zeroed first when zero_cells) receive the rows, as AddRowsGroup takes them. The blocks are
// returned in `blocks`.
void FillGroup(const GrowerContext& context, const std::vector<int32_t>& features,
               const std::vector<int64_t>& block_offsets, HistogramBin* histogram,
               bool zero_cells, int p0, int w, const int32_t* rows, size_t n, const double* g,
               const double* h, const double* gh, HistogramBin** blocks) {
  if (zero_cells) ZeroCells(histogram, block_offsets[p0], block_offsets[p0 + w]);
  const uint8_t* cols[kMaxGroup];
  for (int j = 0; j < w; ++j) {
    const size_t p = static_cast<size_t>(p0 + j);
    cols[j] = (*context.feature_bins)[static_cast<size_t>(features[p])].data();
    blocks[j] = histogram + block_offsets[p];
  }
  AddRowsGroup(cols, blocks, w, rows, n, g, h, gh);
}

// Best slot in list order; equal gains stay with the earlier position.
SplitCandidate ReduceSlots(const std::vector<SplitCandidate>& slots, int32_t leaf) {
  SplitCandidate best = NoSplit(leaf);
  for (const SplitCandidate& s : slots) {
    if (s.feature == -1) continue;
    if (s.gain > best.gain) best = s;
  }
  return best;
}

}  // namespace

SplitCandidate ScanFeatureSplit(const GrowerContext& context, int32_t leaf, int32_t feature,
                                const HistogramBin* block, int32_t n, double sum_grad,
                                double sum_hess, int64_t count, double parent_score,
                                double hess_floor) {
  const Config& cfg = *context.config;
  const int64_t min_data = cfg.min_data_in_leaf;
  const double l1 = cfg.lambda_l1;
  const double lv = cfg.lambda_v;
  const double min_gain = cfg.min_gain_to_split;
  const double G = sum_grad;
  const double H = sum_hess;
  const int64_t N = count;
  const double G0 = block[0].sum_grad;
  const double H0 = block[0].sum_hess;
  const int64_t N0 = block[0].count;

  SplitCandidate best = NoSplit(leaf);
  double GL = 0.0;
  double HL = 0.0;
  int64_t NL = 0;
  for (int32_t t = 1; t <= n - 2; ++t) {
    GL += block[t].sum_grad;
    HL += block[t].sum_hess;
    NL += block[t].count;
    // The floor looks at the non-missing left hessian before the missing bin is placed.
    if (HL < hess_floor) continue;
    double HR = (H - HL) - H0;
    const int32_t default_left = HR >= HL ? 1 : 0;
    const int64_t left_rows = default_left ? NL + N0 : NL;
    const int64_t right_rows = default_left ? N - NL - N0 : N - NL;
    if (left_rows < min_data || right_rows < min_data) continue;
    double GR = (G - GL) - G0;
    if (default_left) {
      GL = G0 + GL;
      HL = H0 + HL;
    } else {
      GR = G0 + GR;
      HR = H0 + HR;
    }
    if (HL >= hess_floor && HR >= hess_floor) {
      const double gain =
          0.5 * (LeafScore(GL, HL, l1, lv) + LeafScore(GR, HR, l1, lv) - parent_score) - min_gain;
      if (gain > best.gain) {
        best.gain = gain;
        best.feature = feature;
        best.threshold_bin = t;
        best.default_left = default_left;
        best.is_categorical = 0;
        best.cat_mask = 0;
      }
    }
    // The running sums keep the rounding of this add and subtract.
    if (default_left) {
      HL = HL - H0;
      GL = GL - G0;
    }
  }
  return best;
}

namespace {

// Gradient and hessian sums of a leaf, or of the two children of a split.
struct LeafSums {
  double grad = 0.0;
  double hess = 0.0;
};

// Sums in row-list order: over the pairs when given, else over the rows' own entries.
LeafSums SumInOrder(const int32_t* rows, size_t n, const double* pairs, const double* g,
                    const double* h) {
  LeafSums s;
  if (pairs != nullptr) {
    for (size_t i = 0; i < n; ++i) {
      s.grad += pairs[2 * i];
      s.hess += pairs[2 * i + 1];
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

// The root pass. With compute_sums the leaf sums are formed by one task of the histogram loop
// (in row order, as a separate pass) and stored in `sums`; otherwise `sums` holds them.
SplitCandidate RootSplit(const GrowerContext& context, const std::vector<int32_t>& rows,
                         bool compute_sums, LeafSums& sums, const std::vector<int32_t>& features,
                         const std::vector<int64_t>& block_offsets,
                         const std::vector<double>& gradients, const std::vector<double>& hessians,
                         HistogramBin* histogram, bool zero_cells) {
  const Config& cfg = *context.config;
  const double hess_floor = HessianFloor(cfg);
  const int64_t count = static_cast<int64_t>(rows.size());
  const int num_positions = static_cast<int>(features.size());
  const size_t total_cells =
      block_offsets.empty() ? 0 : static_cast<size_t>(block_offsets.back());
  const bool all_rows = IsAllRows(rows, context.num_data);
  std::vector<double> gh;
  if (!all_rows) gh = GatherPairs(rows, gradients.data(), hessians.data());
  const int32_t* row_ids = all_rows ? nullptr : rows.data();

  std::vector<SplitCandidate> slots(features.size(), NoSplit(0));
  const bool parallel = grower_detail::WorthParallel(rows.size(), features.size(), total_cells);
  const int width = GroupWidth(num_positions, parallel);
  const int num_groups = (num_positions + width - 1) / width;
  const int first_group = compute_sums ? 1 : 0;
#pragma omp parallel if (parallel)
  {
#pragma omp for schedule(dynamic, 1)
    for (int q = 0; q < num_groups + first_group; ++q) {
      if (q < first_group) {
        sums = SumInOrder(row_ids, rows.size(), all_rows ? nullptr : gh.data(),
                          gradients.data(), hessians.data());
        continue;
      }
      const int p0 = (q - first_group) * width;
      const int w = std::min(width, num_positions - p0);
      HistogramBin* blocks[kMaxGroup];
      FillGroup(context, features, block_offsets, histogram, zero_cells, p0, w, row_ids,
                rows.size(), gradients.data(), hessians.data(), gh.data(), blocks);
    }
    const double sum_grad = sums.grad;
    const double sum_hess = sums.hess;
    const double parent_score = LeafScore(sum_grad, sum_hess, cfg.lambda_l1, cfg.lambda_v);
#pragma omp for schedule(dynamic, 1)
    for (int p = 0; p < num_positions; ++p) {
      const int32_t f = features[static_cast<size_t>(p)];
      slots[static_cast<size_t>(p)] = ScanFeatureSplit(
          context, 0, f, histogram + block_offsets[static_cast<size_t>(p)],
          context.num_bins[static_cast<size_t>(f)], sum_grad, sum_hess, count, parent_score,
          hess_floor);
    }
  }
  return ReduceSlots(slots, 0);
}

struct ChildLayout {
  bool left_is_smaller = true;
  int32_t left_leaf = 0;
  int32_t right_leaf = 0;
  int64_t left_count = 0;
  int64_t right_count = 0;
  bool search_left = false;
  bool search_right = false;
};

// The child pass. With compute_sums the smaller child's sums are formed by one task of the
// histogram loop, in row-list order over smaller_pairs, and the larger child's are parent minus
// smaller; otherwise `left` and `right` hold the children's sums on entry.
ChildSplits ChildrenSplit(const GrowerContext& context, const int32_t* smaller_rows,
                          size_t num_smaller, const ChildLayout& layout, bool compute_sums,
                          const LeafSums& parent, LeafSums& left, LeafSums& right,
                          const std::vector<int32_t>& features,
                          const std::vector<int64_t>& block_offsets,
                          HistogramBin* parent_histogram, HistogramBin* new_histogram,
                          bool zero_new_cells, const double* smaller_pairs) {
  const Config& cfg = *context.config;
  const double hess_floor = HessianFloor(cfg);
  const int num_positions = static_cast<int>(features.size());
  const size_t total_cells =
      block_offsets.empty() ? 0 : static_cast<size_t>(block_offsets.back());
  const double* gh = smaller_pairs;
  const bool left_is_smaller = layout.left_is_smaller;

  std::vector<SplitCandidate> left_slots(features.size(), NoSplit(layout.left_leaf));
  std::vector<SplitCandidate> right_slots(features.size(), NoSplit(layout.right_leaf));
  const bool parallel =
      grower_detail::WorthParallel(num_smaller, features.size(), total_cells);
  const int width = GroupWidth(num_positions, parallel);
  const int num_groups = (num_positions + width - 1) / width;
  const int first_group = compute_sums ? 1 : 0;
#pragma omp parallel if (parallel)
  {
#pragma omp for schedule(dynamic, 1)
    for (int q = 0; q < num_groups + first_group; ++q) {
      if (q < first_group) {
        const LeafSums small =
            SumInOrder(smaller_rows, num_smaller, gh, nullptr, nullptr);
        const LeafSums other{parent.grad - small.grad, parent.hess - small.hess};
        left = left_is_smaller ? small : other;
        right = left_is_smaller ? other : small;
        continue;
      }
      const int p0 = (q - first_group) * width;
      const int w = std::min(width, num_positions - p0);
      HistogramBin* small_blocks[kMaxGroup];
      FillGroup(context, features, block_offsets, new_histogram, zero_new_cells, p0, w,
                smaller_rows, num_smaller, nullptr, nullptr, gh, small_blocks);
      for (int j = 0; j < w; ++j) {
        const size_t p = static_cast<size_t>(p0 + j);
        const int32_t n = context.num_bins[static_cast<size_t>(features[p])];
        const HistogramBin* small_block = small_blocks[j];
        HistogramBin* large_block = parent_histogram + block_offsets[p];
        for (int32_t c = 0; c < n; ++c) {
          large_block[c].sum_grad -= small_block[c].sum_grad;
          large_block[c].sum_hess -= small_block[c].sum_hess;
          large_block[c].count -= small_block[c].count;
        }
      }
    }
    const LeafSums ls = left;
    const LeafSums rs = right;
    const double score_left = LeafScore(ls.grad, ls.hess, cfg.lambda_l1, cfg.lambda_v);
    const double score_right = LeafScore(rs.grad, rs.hess, cfg.lambda_l1, cfg.lambda_v);
    const HistogramBin* left_hist = left_is_smaller ? new_histogram : parent_histogram;
    const HistogramBin* right_hist = left_is_smaller ? parent_histogram : new_histogram;
#pragma omp for schedule(dynamic, 1)
    for (int pi = 0; pi < num_positions; ++pi) {
      const size_t p = static_cast<size_t>(pi);
      const int32_t f = features[p];
      const int32_t n = context.num_bins[static_cast<size_t>(f)];
      if (layout.search_left) {
        left_slots[p] = ScanFeatureSplit(context, layout.left_leaf, f,
                                         left_hist + block_offsets[p], n, ls.grad,
                                         ls.hess, layout.left_count, score_left, hess_floor);
      }
      if (layout.search_right) {
        right_slots[p] = ScanFeatureSplit(context, layout.right_leaf, f,
                                          right_hist + block_offsets[p], n, rs.grad,
                                          rs.hess, layout.right_count, score_right, hess_floor);
      }
    }
  }
  return ChildSplits{ReduceSlots(left_slots, layout.left_leaf),
                     ReduceSlots(right_slots, layout.right_leaf)};
}

}  // namespace

SplitCandidate FindRootSplit(const GrowerContext& context, const std::vector<int32_t>& rows,
                             double sum_grad, double sum_hess, const std::vector<int32_t>& features,
                             const std::vector<int64_t>& block_offsets,
                             const std::vector<double>& gradients,
                             const std::vector<double>& hessians,
                             std::vector<HistogramBin>& histogram) {
  LeafSums sums{sum_grad, sum_hess};
  return RootSplit(context, rows, false, sums, features, block_offsets, gradients, hessians,
                   histogram.data(), false);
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
                          const double* smaller_pairs) {
  std::vector<double> gathered;
  if (smaller_pairs == nullptr) {
    gathered = GatherPairs(smaller_rows, gradients.data(), hessians.data());
    smaller_pairs = gathered.data();
  }
  const ChildLayout layout{left_is_smaller, left_leaf,   right_leaf,  left_count,
                           right_count,     search_left, search_right};
  LeafSums left{left_grad, left_hess};
  LeafSums right{right_grad, right_hess};
  return ChildrenSplit(context, smaller_rows.data(), smaller_rows.size(), layout, false,
                       LeafSums{}, left, right, features, block_offsets,
                       parent_histogram.data(), new_histogram.data(), false, smaller_pairs);
}

namespace {

void MarkRows(const int32_t* rows, size_t n, int16_t leaf, int16_t* leaf_of_row) {
  for (size_t i = 0; i < n; ++i) leaf_of_row[rows[i]] = leaf;
}

// Every row of a one-leaf tree goes to leaf 0.
void MarkAllRows(const std::vector<int32_t>& rows, int16_t* leaf_of_row) {
  const int64_t n = static_cast<int64_t>(rows.size());
  const int32_t* ids = rows.data();
#pragma omp parallel for schedule(static) if (n >= (1 << 16))
  for (int64_t i = 0; i < n; ++i) leaf_of_row[ids[i]] = 0;
}

// With every gradient zero each candidate's gain is exactly -min_gain_to_split, whatever the
// hessians, so no split can have a positive gain.
bool NoSplitCanGain(const Config& cfg, const std::vector<int32_t>& rows,
                    const std::vector<double>& gradients) {
  if (cfg.min_gain_to_split < 0.0) return false;
  const int64_t n = static_cast<int64_t>(rows.size());
  const int32_t* ids = rows.data();
  const double* g = gradients.data();
  // Most calls meet a non-zero gradient among the first rows.
  const int64_t head = std::min<int64_t>(n, 64);
  for (int64_t i = 0; i < head; ++i) {
    if (g[ids[i]] != 0.0) return false;
  }
  bool all_zero = true;
#pragma omp parallel for schedule(static) reduction(&& : all_zero) if (n >= (1 << 16))
  for (int64_t i = head; i < n; ++i) {
    all_zero = all_zero && g[ids[i]] == 0.0;
  }
  return all_zero;
}

}  // namespace

Tree GrowTree(const GrowerContext& context, const std::vector<double>& gradients,
              const std::vector<double>& hessians, const std::vector<int32_t>& features,
              int32_t max_leaves, const std::vector<bool>& bag, int16_t* leaf_of_row) {
  Tree tree;
  const Config& cfg = *context.config;
  const int64_t min_data = cfg.min_data_in_leaf;
  std::vector<int32_t> root_rows = grower_detail::BagRows(context.num_data, bag);
  if (max_leaves <= 1 || static_cast<int64_t>(root_rows.size()) < 2 * min_data ||
      NoSplitCanGain(cfg, root_rows, gradients)) {
    if (leaf_of_row) MarkAllRows(root_rows, leaf_of_row);
    return tree;
  }

  const std::vector<int64_t> offsets = grower_detail::BlockOffsets(context, features);
  const size_t total_cells = static_cast<size_t>(offsets.back());
  const size_t slots = static_cast<size_t>(max_leaves) + 1;
  // Every leaf owns one stretch of the row arena; a split leaves its left rows at the front of
  // the stretch and its right rows behind them.
  std::vector<int32_t> arena = std::move(root_rows);
  std::vector<size_t> leaf_begin(slots, 0);
  std::vector<size_t> leaf_count(slots, 0);
  std::vector<double> leaf_grad(slots, 0.0);
  std::vector<double> leaf_hess(slots, 0.0);
  std::vector<int32_t> leaf_depth(slots, 0);
  std::vector<grower_detail::LeafLink> links(slots);
  std::vector<HistogramStore> hists(slots);

  leaf_count[0] = arena.size();
  hists[0] = HistogramStore(total_cells);

  std::vector<SplitCandidate> heap;
  heap.reserve(slots * 2);
  LeafSums root_sums;
  const SplitCandidate root = RootSplit(context, arena, true, root_sums, features, offsets,
                                        gradients, hessians, hists[0].data(), true);
  leaf_grad[0] = root_sums.grad;
  leaf_hess[0] = root_sums.hess;
  if (root.gain > 0.0) {
    heap.push_back(root);
    std::push_heap(heap.begin(), heap.end(), SplitsAfter);
  }

  std::vector<int32_t> scratch(arena.size());
  // The smaller child never holds more than half of the root's rows.
  std::vector<double> pairs(arena.size() / 2 * 2 + 2);
  while (!heap.empty() && tree.num_leaves < max_leaves) {
    std::pop_heap(heap.begin(), heap.end(), SplitsAfter);
    const SplitCandidate c = heap.back();
    heap.pop_back();
    const int32_t m = c.leaf;
    const size_t ms = static_cast<size_t>(m);
    const int32_t depth = leaf_depth[ms] + 1;
    const bool depth_allows = cfg.max_depth < 0 || depth < cfg.max_depth;

    // The partition also lays out the smaller child's (gradient, hessian) pairs in row-list
    // order for the histogram kernels, unless no child can be searched.
    int32_t* ids = arena.data() + leaf_begin[ms];
    const size_t n = leaf_count[ms];
    const size_t nl = grower_detail::PartitionSegment(
        (*context.feature_bins)[static_cast<size_t>(c.feature)].data(), c.threshold_bin,
        c.default_left, ids, n, scratch.data(), gradients.data(), hessians.data(),
        depth_allows ? pairs.data() : nullptr);
    const int32_t F = grower_detail::AppendNode(tree, c, links);
    const size_t fs = static_cast<size_t>(F);

    ChildLayout layout;
    layout.left_leaf = m;
    layout.right_leaf = F;
    layout.left_count = static_cast<int64_t>(nl);
    layout.right_count = static_cast<int64_t>(n - nl);
    layout.left_is_smaller = layout.left_count <= layout.right_count;
    if (depth_allows) {
      layout.search_left = layout.left_count >= 2 * min_data;
      layout.search_right = layout.right_count >= 2 * min_data;
    }
    const int32_t* smaller = layout.left_is_smaller ? ids : ids + nl;
    const size_t num_smaller = layout.left_is_smaller ? nl : n - nl;
    const LeafSums parent{leaf_grad[ms], leaf_hess[ms]};
    LeafSums left;
    LeafSums right;

    HistogramStore parent_hist = std::move(hists[ms]);
    HistogramStore new_hist;
    ChildSplits found{NoSplit(m), NoSplit(F)};
    // A child that is not searched is never split, so its histogram is never needed.
    if (layout.search_left || layout.search_right) {
      new_hist = HistogramStore(total_cells);
      found = ChildrenSplit(context, smaller, num_smaller, layout, true, parent, left, right,
                            features, offsets, parent_hist.data(), new_hist.data(), true,
                            pairs.data());
      if (layout.left_is_smaller) {
        hists[ms] = std::move(new_hist);
        hists[fs] = std::move(parent_hist);
      } else {
        hists[ms] = std::move(parent_hist);
        hists[fs] = std::move(new_hist);
      }
    } else {
      const LeafSums small =
          SumInOrder(smaller, num_smaller, nullptr, gradients.data(), hessians.data());
      const LeafSums other{parent.grad - small.grad, parent.hess - small.hess};
      left = layout.left_is_smaller ? small : other;
      right = layout.left_is_smaller ? other : small;
    }

    leaf_begin[fs] = leaf_begin[ms] + nl;
    leaf_count[fs] = n - nl;
    leaf_count[ms] = nl;
    leaf_grad[ms] = left.grad;
    leaf_hess[ms] = left.hess;
    leaf_grad[fs] = right.grad;
    leaf_hess[fs] = right.hess;
    leaf_depth[ms] = depth;
    leaf_depth[fs] = depth;

    if (found.left.gain > 0.0 && found.left.feature >= 0) {
      heap.push_back(found.left);
      std::push_heap(heap.begin(), heap.end(), SplitsAfter);
    }
    if (found.right.gain > 0.0 && found.right.feature >= 0) {
      heap.push_back(found.right);
      std::push_heap(heap.begin(), heap.end(), SplitsAfter);
    }
  }
  if (leaf_of_row) {
    const int32_t L = tree.num_leaves;
    const bool parallel = static_cast<size_t>(context.num_data) * 4 >= (size_t{1} << 16);
    // Leaves own disjoint rows.
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int32_t l = 0; l < L; ++l) {
      const size_t ls = static_cast<size_t>(l);
      MarkRows(arena.data() + leaf_begin[ls], leaf_count[ls], static_cast<int16_t>(l),
               leaf_of_row);
    }
  }
  return tree;
}

}  // namespace ferrowick
