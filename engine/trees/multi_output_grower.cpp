#include "engine/trees/multi_output_grower.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <omp.h>

namespace ferrowick {

using grower_detail::HessianFloor;
using grower_detail::LeafScore;
using grower_detail::SplitsAfter;

namespace {

// Sum over outputs of the per-output leaf scores, k in order.
double MultiScore(const double* g, const double* h, size_t K, double l1, double lv) {
  double s = 0.0;
  for (size_t k = 0; k < K; ++k) s += LeafScore(g[k], h[k], l1, lv);
  return s;
}

// Tasks of at most four features, handed out dynamically, let fast threads take more of them.
constexpr int kMaxGroup = 4;

// Several features per pass over the rows: a row's K gradients and hessians are read once for the
// group. Each cell still receives its rows in row-list order.
void AddRowsMultiGroup(const uint8_t* const* cols, const int32_t* rows, size_t n, size_t K,
                       const double* g, const double* h, int w, double* const* block_grad,
                       double* const* block_hess, int64_t* const* block_count) {
  for (size_t i = 0; i < n; ++i) {
    const size_t r = rows != nullptr ? static_cast<size_t>(rows[i]) : i;
    const double* gr = g + r * K;
    const double* hr = h + r * K;
    for (int j = 0; j < w; ++j) {
      const size_t c = cols[j][r];
      block_count[j][c] += 1;
      double* cg = block_grad[j] + c * K;
      double* ch = block_hess[j] + c * K;
      for (size_t k = 0; k < K; ++k) {
        cg[k] += gr[k];
        ch[k] += hr[k];
      }
    }
  }
}

// The blocks of one group of list positions: their bin columns and their cells in a histogram.
struct GroupBlocks {
  const uint8_t* cols[kMaxGroup];
  double* grad[kMaxGroup];
  double* hess[kMaxGroup];
  int64_t* count[kMaxGroup];
};

// Lays out the blocks of positions p0 .. p0 + w - 1 and adds the rows into them.
GroupBlocks FillMultiGroup(const GrowerContext& context, const std::vector<int32_t>& features,
                           const std::vector<int64_t>& block_offsets, size_t K,
                           MultiOutputHistogram& histogram, int p0, int w, const int32_t* rows,
                           size_t n, const double* g, const double* h) {
  GroupBlocks b;
  for (int j = 0; j < w; ++j) {
    const size_t p = static_cast<size_t>(p0 + j);
    const size_t off = static_cast<size_t>(block_offsets[p]);
    b.cols[j] = (*context.feature_bins)[static_cast<size_t>(features[p])].data();
    b.grad[j] = histogram.grad.data() + off * K;
    b.hess[j] = histogram.hess.data() + off * K;
    b.count[j] = histogram.count.data() + off;
  }
  AddRowsMultiGroup(b.cols, rows, n, K, g, h, w, b.grad, b.hess, b.count);
  return b;
}

// About one group of features per thread, at most kMaxGroup; the grouping never changes a sum.
int GroupWidth(int positions, bool parallel) {
  if (positions <= 0) return 1;
  const int threads = parallel ? omp_get_max_threads() : 1;
  const int w = (positions + threads - 1) / threads;
  return std::max(1, std::min(kMaxGroup, w));
}

SplitCandidate ReduceSlots(const std::vector<SplitCandidate>& slots, int32_t leaf) {
  SplitCandidate best = NoSplit(leaf);
  for (const SplitCandidate& s : slots) {
    if (s.feature == -1) continue;
    if (s.gain > best.gain) best = s;
  }
  return best;
}

// Sums of the given rows, one running sum per output, rows in order.
void SumRows(const std::vector<int32_t>& rows, size_t K, const std::vector<double>& g,
             const std::vector<double>& h, double* out_g, double* out_h) {
  for (size_t k = 0; k < K; ++k) {
    out_g[k] = 0.0;
    out_h[k] = 0.0;
  }
  for (const int32_t r : rows) {
    const double* gr = g.data() + static_cast<size_t>(r) * K;
    const double* hr = h.data() + static_cast<size_t>(r) * K;
    for (size_t k = 0; k < K; ++k) {
      out_g[k] += gr[k];
      out_h[k] += hr[k];
    }
  }
}

}  // namespace

SplitCandidate ScanFeatureSplitMultiOutput(const GrowerContext& context, int32_t leaf,
                                           int32_t feature, int32_t num_outputs,
                                           const double* block_grad, const double* block_hess,
                                           const int64_t* block_count, int32_t n,
                                           const double* sum_grad, const double* sum_hess,
                                           int64_t count, double parent_score, double hess_floor) {
  const Config& cfg = *context.config;
  const int64_t min_data = cfg.min_data_in_leaf;
  const double l1 = cfg.lambda_l1;
  const double lv = cfg.lambda_v;
  const double min_gain = cfg.min_gain_to_split;
  const size_t K = static_cast<size_t>(num_outputs);
  const double* G0 = block_grad;
  const double* H0 = block_hess;
  const int64_t N0 = block_count[0];
  const int64_t N = count;

  // Running vectors live in per-thread scratch so no scan allocates once warmed up.
  thread_local std::vector<double> work;
  if (work.size() < 4 * K) work.resize(4 * K);
  double* GL = work.data();
  double* HL = GL + K;
  double* GR = HL + K;
  double* HR = GR + K;
  for (size_t k = 0; k < K; ++k) {
    GL[k] = 0.0;
    HL[k] = 0.0;
  }

  SplitCandidate best = NoSplit(leaf);
  int64_t NL = 0;
  for (int32_t t = 1; t <= n - 2; ++t) {
    const double* cg = block_grad + static_cast<size_t>(t) * K;
    const double* ch = block_hess + static_cast<size_t>(t) * K;
    for (size_t k = 0; k < K; ++k) {
      GL[k] += cg[k];
      HL[k] += ch[k];
    }
    NL += block_count[t];
    double hl_sum = 0.0;
    for (size_t k = 0; k < K; ++k) hl_sum += HL[k];
    if (hl_sum < hess_floor) continue;
    double hr_sum = 0.0;
    for (size_t k = 0; k < K; ++k) {
      GR[k] = (sum_grad[k] - GL[k]) - G0[k];
      HR[k] = (sum_hess[k] - HL[k]) - H0[k];
      hr_sum += HR[k];
    }
    const int32_t default_left = hr_sum >= hl_sum ? 1 : 0;
    const int64_t left_rows = default_left ? NL + N0 : NL;
    const int64_t right_rows = default_left ? N - NL - N0 : N - NL;
    if (left_rows < min_data || right_rows < min_data) continue;
    if (default_left) {
      for (size_t k = 0; k < K; ++k) {
        GL[k] = G0[k] + GL[k];
        HL[k] = H0[k] + HL[k];
      }
    } else {
      for (size_t k = 0; k < K; ++k) {
        GR[k] = G0[k] + GR[k];
        HR[k] = H0[k] + HR[k];
      }
    }
    double left_h = 0.0;
    double right_h = 0.0;
    for (size_t k = 0; k < K; ++k) {
      left_h += HL[k];
      right_h += HR[k];
    }
    if (left_h >= hess_floor && right_h >= hess_floor) {
      double pairs = 0.0;
      for (size_t k = 0; k < K; ++k) {
        pairs += LeafScore(GL[k], HL[k], l1, lv) + LeafScore(GR[k], HR[k], l1, lv);
      }
      const double gain = 0.5 * (pairs - parent_score) - min_gain;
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
      for (size_t k = 0; k < K; ++k) {
        HL[k] = HL[k] - H0[k];
        GL[k] = GL[k] - G0[k];
      }
    }
  }
  return best;
}

SplitCandidate FindRootSplitMultiOutput(const GrowerContext& context,
                                        const std::vector<int32_t>& rows, int32_t num_outputs,
                                        const double* sum_grad, const double* sum_hess,
                                        const std::vector<int32_t>& features,
                                        const std::vector<int64_t>& block_offsets,
                                        const std::vector<double>& gradients,
                                        const std::vector<double>& hessians,
                                        MultiOutputHistogram& histogram) {
  const Config& cfg = *context.config;
  const size_t K = static_cast<size_t>(num_outputs);
  const double parent_score = MultiScore(sum_grad, sum_hess, K, cfg.lambda_l1, cfg.lambda_v);
  const double hess_floor = HessianFloor(cfg);
  const int64_t count = static_cast<int64_t>(rows.size());
  const int num_positions = static_cast<int>(features.size());
  const size_t total_cells =
      block_offsets.empty() ? 0 : static_cast<size_t>(block_offsets.back());
  // All rows present means rows is exactly 0..num_data-1.
  const int32_t* row_ids =
      static_cast<int64_t>(rows.size()) == static_cast<int64_t>(context.num_data) ? nullptr
                                                                                   : rows.data();

  std::vector<SplitCandidate> slots(features.size(), NoSplit(0));
  const bool parallel = grower_detail::WorthParallel(rows.size(), features.size(), total_cells);
  const int width = GroupWidth(num_positions, parallel);
  const int num_groups = (num_positions + width - 1) / width;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (int q = 0; q < num_groups; ++q) {
    const int p0 = q * width;
    const int w = std::min(width, num_positions - p0);
    const GroupBlocks b = FillMultiGroup(context, features, block_offsets, K, histogram, p0, w,
                                         row_ids, rows.size(), gradients.data(), hessians.data());
    for (int j = 0; j < w; ++j) {
      const size_t p = static_cast<size_t>(p0 + j);
      const int32_t f = features[p];
      const int32_t n = context.num_bins[static_cast<size_t>(f)];
      slots[p] = ScanFeatureSplitMultiOutput(context, 0, f, num_outputs, b.grad[j], b.hess[j],
                                             b.count[j], n, sum_grad, sum_hess, count,
                                             parent_score, hess_floor);
    }
  }
  return ReduceSlots(slots, 0);
}

ChildSplits SplitChildrenMultiOutput(
    const GrowerContext& context, const std::vector<int32_t>& smaller_rows, int32_t num_outputs,
    bool left_is_smaller, int32_t left_leaf, int32_t right_leaf, const double* left_grad,
    const double* left_hess, const double* right_grad, const double* right_hess,
    int64_t left_count, int64_t right_count, bool search_left, bool search_right,
    const std::vector<int32_t>& features, const std::vector<int64_t>& block_offsets,
    const std::vector<double>& gradients, const std::vector<double>& hessians,
    MultiOutputHistogram& parent_histogram, MultiOutputHistogram& new_histogram) {
  const Config& cfg = *context.config;
  const size_t K = static_cast<size_t>(num_outputs);
  const double score_left = MultiScore(left_grad, left_hess, K, cfg.lambda_l1, cfg.lambda_v);
  const double score_right = MultiScore(right_grad, right_hess, K, cfg.lambda_l1, cfg.lambda_v);
  const double hess_floor = HessianFloor(cfg);
  const int num_positions = static_cast<int>(features.size());
  const size_t total_cells =
      block_offsets.empty() ? 0 : static_cast<size_t>(block_offsets.back());

  std::vector<SplitCandidate> left_slots(features.size(), NoSplit(left_leaf));
  std::vector<SplitCandidate> right_slots(features.size(), NoSplit(right_leaf));
  const bool parallel =
      grower_detail::WorthParallel(smaller_rows.size(), features.size(), total_cells);
  const int width = GroupWidth(num_positions, parallel);
  const int num_groups = (num_positions + width - 1) / width;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (int q = 0; q < num_groups; ++q) {
    const int p0 = q * width;
    const int w = std::min(width, num_positions - p0);
    const GroupBlocks b =
        FillMultiGroup(context, features, block_offsets, K, new_histogram, p0, w,
                       smaller_rows.data(), smaller_rows.size(), gradients.data(), hessians.data());
    for (int p = p0; p < p0 + w; ++p) {
      const int32_t f = features[static_cast<size_t>(p)];
      const int32_t n = context.num_bins[static_cast<size_t>(f)];
      const size_t off = static_cast<size_t>(block_offsets[static_cast<size_t>(p)]);
      double* sg = b.grad[p - p0];
      double* sh = b.hess[p - p0];
      int64_t* sc = b.count[p - p0];
      double* pg = parent_histogram.grad.data() + off * K;
      double* ph = parent_histogram.hess.data() + off * K;
      int64_t* pc = parent_histogram.count.data() + off;
      const size_t values = static_cast<size_t>(n) * K;
      for (size_t i = 0; i < values; ++i) {
        pg[i] -= sg[i];
        ph[i] -= sh[i];
      }
      for (int32_t c = 0; c < n; ++c) pc[c] -= sc[c];

      if (search_left) {
        const double* bg = left_is_smaller ? sg : pg;
        const double* bh = left_is_smaller ? sh : ph;
        const int64_t* bc = left_is_smaller ? sc : pc;
        left_slots[static_cast<size_t>(p)] = ScanFeatureSplitMultiOutput(
            context, left_leaf, f, num_outputs, bg, bh, bc, n, left_grad, left_hess, left_count,
            score_left, hess_floor);
      }
      if (search_right) {
        const double* bg = left_is_smaller ? pg : sg;
        const double* bh = left_is_smaller ? ph : sh;
        const int64_t* bc = left_is_smaller ? pc : sc;
        right_slots[static_cast<size_t>(p)] = ScanFeatureSplitMultiOutput(
            context, right_leaf, f, num_outputs, bg, bh, bc, n, right_grad, right_hess,
            right_count, score_right, hess_floor);
      }
    }
  }
  return ChildSplits{ReduceSlots(left_slots, left_leaf), ReduceSlots(right_slots, right_leaf)};
}

Tree GrowTreeMultiOutput(const GrowerContext& context, const std::vector<double>& gradients,
                         const std::vector<double>& hessians, int32_t num_outputs,
                         const std::vector<int32_t>& features, int32_t max_leaves,
                         const std::vector<bool>& bag) {
  Tree tree;
  if (max_leaves <= 1) return tree;
  const Config& cfg = *context.config;
  const int64_t min_data = cfg.min_data_in_leaf;
  std::vector<int32_t> root_rows = grower_detail::BagRows(context.num_data, bag);
  if (static_cast<int64_t>(root_rows.size()) < 2 * min_data) return tree;

  const size_t K = static_cast<size_t>(num_outputs);
  const std::vector<int64_t> offsets = grower_detail::BlockOffsets(context, features);
  const size_t total_cells = static_cast<size_t>(offsets.back());
  const size_t slots = static_cast<size_t>(max_leaves) + 1;
  std::vector<std::vector<int32_t>> leaf_rows(slots);
  std::vector<double> leaf_grad(slots * K, 0.0);  // [leaf][k]
  std::vector<double> leaf_hess(slots * K, 0.0);
  std::vector<int32_t> leaf_depth(slots, 0);
  std::vector<grower_detail::LeafLink> links(slots);
  std::vector<MultiOutputHistogram> hists(slots);

  SumRows(root_rows, K, gradients, hessians, leaf_grad.data(), leaf_hess.data());
  leaf_rows[0] = std::move(root_rows);
  hists[0].Reset(total_cells, num_outputs);

  std::vector<SplitCandidate> heap;
  heap.reserve(slots * 2);
  const SplitCandidate root =
      FindRootSplitMultiOutput(context, leaf_rows[0], num_outputs, leaf_grad.data(),
                               leaf_hess.data(), features, offsets, gradients, hessians, hists[0]);
  if (root.gain > 0.0) {
    heap.push_back(root);
    std::push_heap(heap.begin(), heap.end(), SplitsAfter);
  }

  std::vector<int32_t> scratch(leaf_rows[0].size());
  std::vector<int32_t> right_rows;
  std::vector<double> small_grad(K), small_hess(K);
  std::vector<double> left_grad(K), left_hess(K), right_grad(K), right_hess(K);
  while (!heap.empty() && tree.num_leaves < max_leaves) {
    std::pop_heap(heap.begin(), heap.end(), SplitsAfter);
    const SplitCandidate c = heap.back();
    heap.pop_back();
    const int32_t m = c.leaf;
    const size_t ms = static_cast<size_t>(m);

    grower_detail::PartitionRows((*context.feature_bins)[static_cast<size_t>(c.feature)],
                                 c.threshold_bin, c.default_left, leaf_rows[ms], right_rows,
                                 scratch.data());
    const int32_t F = grower_detail::AppendNode(tree, c, links);
    const size_t fs = static_cast<size_t>(F);

    const std::vector<int32_t>& left_rows = leaf_rows[ms];
    const int64_t left_count = static_cast<int64_t>(left_rows.size());
    const int64_t right_count = static_cast<int64_t>(right_rows.size());
    const bool left_is_smaller = left_count <= right_count;
    const std::vector<int32_t>& smaller = left_is_smaller ? left_rows : right_rows;
    SumRows(smaller, K, gradients, hessians, small_grad.data(), small_hess.data());
    for (size_t k = 0; k < K; ++k) {
      const double other_g = leaf_grad[ms * K + k] - small_grad[k];
      const double other_h = leaf_hess[ms * K + k] - small_hess[k];
      left_grad[k] = left_is_smaller ? small_grad[k] : other_g;
      left_hess[k] = left_is_smaller ? small_hess[k] : other_h;
      right_grad[k] = left_is_smaller ? other_g : small_grad[k];
      right_hess[k] = left_is_smaller ? other_h : small_hess[k];
    }

    const int32_t depth = leaf_depth[ms] + 1;
    bool search_left = false;
    bool search_right = false;
    if (cfg.max_depth < 0 || depth < cfg.max_depth) {
      search_left = left_count >= 2 * min_data;
      search_right = right_count >= 2 * min_data;
    }

    MultiOutputHistogram parent_hist = std::move(hists[ms]);
    hists[ms] = MultiOutputHistogram();
    MultiOutputHistogram new_hist;
    ChildSplits found{NoSplit(m), NoSplit(F)};
    // A child that is not searched is never split, so its histogram is never needed.
    if (search_left || search_right) {
      new_hist.Reset(total_cells, num_outputs);
      found = SplitChildrenMultiOutput(context, smaller, num_outputs, left_is_smaller, m, F,
                                       left_grad.data(), left_hess.data(), right_grad.data(),
                                       right_hess.data(), left_count, right_count, search_left,
                                       search_right, features, offsets, gradients, hessians,
                                       parent_hist, new_hist);
      if (left_is_smaller) {
        hists[ms] = std::move(new_hist);
        hists[fs] = std::move(parent_hist);
      } else {
        hists[ms] = std::move(parent_hist);
        hists[fs] = std::move(new_hist);
      }
    }

    leaf_rows[fs] = std::move(right_rows);
    right_rows = std::vector<int32_t>();
    for (size_t k = 0; k < K; ++k) {
      leaf_grad[ms * K + k] = left_grad[k];
      leaf_hess[ms * K + k] = left_hess[k];
      leaf_grad[fs * K + k] = right_grad[k];
      leaf_hess[fs * K + k] = right_hess[k];
    }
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
  return tree;
}

}  // namespace ferrowick
