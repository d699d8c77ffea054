/*
 * Grows one leaf-wise tree on column-major feature bins from per-row gradients and hessians.
 * GrowTree bags the rows, builds the root histogram and best root split through FindRootSplit, and
 * keeps each leaf's best split in a heap ordered by SplitsAfter. Each popped split partitions the
 * leaf's rows and adds a node through AppendNode. SplitChildren then builds the smaller child's
 * histogram, derives the larger one by subtracting it from the parent's, and scans both children
 * with ScanFeatureSplit. Histogram blocks are laid out per feature by BlockOffsets, and features
 * are handled in groups so each thread streams the rows once per group.
 */
#include "engine/tree_grower.h"

#include <algorithm>
#include <cstddef>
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
  // num_bins of a feature is its largest bin in the data plus one, and at least 2; a column
  // holding bins 0..5, for example, gets 6. Histogram blocks and split scans cover bins 0 ..
  // num_bins - 1.
  for (int32_t f = 0; f < num_features; ++f) {
    const uint8_t* col = (*feature_bins)[static_cast<size_t>(f)].data();
    uint8_t top = 0;
    for (int32_t r = 0; r < num_data; ++r) top = std::max(top, col[r]);
    num_bins[static_cast<size_t>(f)] = std::max(2, static_cast<int32_t>(top) + 1);
  }
}

namespace grower_detail {

// Prefix sums of the listed features' bin counts, so block p of a histogram starts at offsets[p].
// For example, bin counts 3 and 6 give 0, 3, 9, which is 9 cells.
std::vector<int64_t> BlockOffsets(const GrowerContext& context,
                                  const std::vector<int32_t>& features) {
  std::vector<int64_t> offsets(features.size() + 1, 0);
  for (size_t p = 0; p < features.size(); ++p) {
    offsets[p + 1] = offsets[p] + context.num_bins[static_cast<size_t>(features[p])];
  }
  return offsets;
}

// An empty bag means every row; otherwise the result is the rows with bag[r] set, in ascending
// order. The counting pass makes the reserve exact.
std::vector<int32_t> BagRows(int32_t num_data, const std::vector<bool>& bag) {
  std::vector<int32_t> rows;
  if (bag.empty()) {
    rows.resize(static_cast<size_t>(num_data));
    for (int32_t r = 0; r < num_data; ++r) rows[static_cast<size_t>(r)] = r;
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

// Splits rows on one numeric threshold. Rows with bins 1..threshold_bin, and bin-0 rows when
// default_left is 1, stay in rows; the rest go to right. Both sides keep their input order, and
// scratch needs room for rows.size() entries.
void PartitionRows(const std::vector<uint8_t>& column, int32_t threshold_bin, int32_t default_left,
                   std::vector<int32_t>& rows, std::vector<int32_t>& right, int32_t* scratch) {
  const uint8_t* col = column.data();
  const int32_t thr = threshold_bin;
  const bool missing_left = default_left == 1;
  const size_t n = rows.size();
  int32_t* ids = rows.data();
  size_t nl = 0;
  size_t nr = 0;
  // Branch-free stable split: the left rows are compacted in place (nl never passes i).
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = ids[i];
    const int32_t b = col[r];
    const bool go_left = b != 0 ? (b <= thr) : missing_left;
    // Each row is written to both outputs, but only the matching counter advances, so the other
    // write is overwritten later. Since nl <= i, ids[nl] never holds a row not yet read.
    ids[nl] = r;
    scratch[nr] = r;
    nl += go_left ? 1 : 0;
    nr += go_left ? 0 : 1;
  }
  rows.resize(nl);
  right.assign(scratch, scratch + nr);
}

// Turns leaf c.leaf into a numeric split node. The old leaf number stays on the left, and the
// right child becomes the new leaf num_leaves, which is returned. Example: splitting leaf 1 of a
// three-leaf tree with two nodes adds node 2 with children ~1 and ~3.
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
  // If leaf m has a parent node, that node's matching child slot is rewired from ~m to the new
  // node k.
  if (link.parent_node >= 0) {
    if (link.is_left) {
      tree.left_child[static_cast<size_t>(link.parent_node)] = k;
    } else {
      tree.right_child[static_cast<size_t>(link.parent_node)] = k;
    }
  }
  tree.num_leaves += 1;
  // Both leaves now hang from node k: m on its left and new_leaf on its right.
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

// Bins are read at row rows[i], while the gradient pair is read at list position i from the
// gathered gh.
template <int W>
void AddRowsGroupOrdered(const uint8_t* const* cols, const int32_t* rows, size_t n,
                         const double* gh, HistogramBin* const* blocks) {
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = rows[i];
    const double gv = gh[2 * i];
    const double hv = gh[2 * i + 1];
    for (int j = 0; j < W; ++j) {
      HistogramBin& cell = blocks[j][cols[j][r]];
      cell.sum_grad += gv;
      cell.sum_hess += hv;
      cell.count += 1;
    }
  }
}

// The largest number of features per group; it sizes the fixed column and block arrays of each
// task.
constexpr int kMaxGroup = 8;

// Adds rows into the blocks of w features (w <= kMaxGroup), in chunks of at most four.
// rows == nullptr: the rows are 0..n-1 and g, h are indexed by row; otherwise gh holds the pairs.
void AddRowsGroup(const uint8_t* const* cols, HistogramBin* const* blocks, int w,
                  const int32_t* rows, size_t n, const double* g, const double* h,
                  const double* gh) {
  int j = 0;
  while (j < w) {
    // Chunks hold at most four features per kernel call; w = 7, for example, runs a chunk of 4 and
    // then one of 3.
    const int step = std::min(4, w - j);
    const uint8_t* const* c = cols + j;
    HistogramBin* const* b = blocks + j;
    if (rows == nullptr) {
      switch (step) {
        case 4: AddRowsGroupDense<4>(c, n, g, h, b); break;
        case 3: AddRowsGroupDense<3>(c, n, g, h, b); break;
        case 2: AddRowsGroupDense<2>(c, n, g, h, b); break;
        default: AddRowsGroupDense<1>(c, n, g, h, b); break;
      }
    } else {
      switch (step) {
        case 4: AddRowsGroupOrdered<4>(c, rows, n, gh, b); break;
        case 3: AddRowsGroupOrdered<3>(c, rows, n, gh, b); break;
        case 2: AddRowsGroupOrdered<2>(c, rows, n, gh, b); break;
        default: AddRowsGroupOrdered<1>(c, rows, n, gh, b); break;
      }
    }
    j += step;
  }
}

// Features per task: about one group per thread, so each thread streams the rows once per group;
// the grouping never changes a sum.
// Bin columns and histogram blocks of the w features at list positions p0 .. p0 + w - 1.
void GroupColumns(const GrowerContext& context, const std::vector<int32_t>& features,
                  const std::vector<int64_t>& block_offsets, HistogramBin* histogram, int p0,
                  int w, const uint8_t** cols, HistogramBin** blocks) {
  for (int j = 0; j < w; ++j) {
    const size_t p = static_cast<size_t>(p0 + j);
    cols[j] = (*context.feature_bins)[static_cast<size_t>(features[p])].data();
    blocks[j] = histogram + block_offsets[p];
  }
}

// Spreads the positions evenly over the threads, capped at kMaxGroup. For example, 20 features on
// 4 threads give width 5 and 100 features give 8; without parallelism the width is min(positions,
// 8).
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

// Interleaves the gradient and hessian of each listed row in list order, so gh[2i] and gh[2i + 1]
// belong to rows[i].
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

// Best slot in list order; equal gains stay with the earlier position.
SplitCandidate ReduceSlots(const std::vector<SplitCandidate>& slots, int32_t leaf) {
  // Slots of features without a split carry feature -1 and are skipped. The first strictly greater
  // gain wins, so the result does not depend on which thread filled which slot.
  SplitCandidate best = NoSplit(leaf);
  for (const SplitCandidate& s : slots) {
    if (s.feature == -1) continue;
    if (s.gain > best.gain) best = s;
  }
  return best;
}

}  // namespace

// Tries each numeric threshold t = 1 .. n - 2 on one feature's histogram; t = n - 1 would leave no
// non-missing bin on the right. Bin 0 holds the missing rows: it is never a threshold, but is
// placed on one side for each t. Example: n = 4 tries t = 1 (bin 1 left, bins 2-3 right) and t = 2
// (bins 1-2 left, bin 3 right).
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
    // HR is the non-missing right hessian. The missing rows join the left side when its
    // non-missing hessian is no larger than the right's; HL = 2 and HR = 5, for example, send them
    // left.
    double HR = (H - HL) - H0;
    const int32_t default_left = HR >= HL ? 1 : 0;
    const int64_t left_rows = default_left ? NL + N0 : NL;
    const int64_t right_rows = default_left ? N - NL - N0 : N - NL;
    // These counts include the missing rows on their chosen side, and each side needs
    // min_data_in_leaf rows.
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
      // The gain is half the children's leaf scores minus the parent's, less min_gain_to_split.
      // Only a strictly greater gain replaces the best, so on a tie the lower threshold stays.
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
      // Takes the missing sums back out, so GL and HL are the non-missing left sums again for the
      // next threshold.
      HL = HL - H0;
      GL = GL - G0;
    }
  }
  return best;
}

SplitCandidate FindRootSplit(const GrowerContext& context, const std::vector<int32_t>& rows,
                             double sum_grad, double sum_hess, const std::vector<int32_t>& features,
                             const std::vector<int64_t>& block_offsets,
                             const std::vector<double>& gradients,
                             const std::vector<double>& hessians,
                             std::vector<HistogramBin>& histogram) {
  // Builds the root histogram of rows into histogram, which must arrive zeroed with total_cells
  // cells, and returns the best split over all listed features for leaf 0.
  const Config& cfg = *context.config;
  const double parent_score = LeafScore(sum_grad, sum_hess, cfg.lambda_l1, cfg.lambda_v);
  const double hess_floor = HessianFloor(cfg);
  const int64_t count = static_cast<int64_t>(rows.size());
  const int num_positions = static_cast<int>(features.size());
  const size_t total_cells =
      block_offsets.empty() ? 0 : static_cast<size_t>(block_offsets.back());
  const bool all_rows = IsAllRows(rows, context.num_data);
  std::vector<double> gh;
  // When rows is the whole data set, the kernels read gradients by row; otherwise the pairs are
  // gathered once in list order.
  if (!all_rows) gh = GatherPairs(rows, gradients.data(), hessians.data());

  std::vector<SplitCandidate> slots(features.size(), NoSplit(0));
  const bool parallel = grower_detail::WorthParallel(rows.size(), features.size(), total_cells);
  const int width = GroupWidth(num_positions, parallel);
  // Ceiling division: 20 positions at width 8, for example, make 3 groups of 8, 8 and 4.
  const int num_groups = (num_positions + width - 1) / width;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (int q = 0; q < num_groups; ++q) {
    const int p0 = q * width;
    const int w = std::min(width, num_positions - p0);
    const uint8_t* cols[kMaxGroup];
    HistogramBin* blocks[kMaxGroup];
    // Each group writes only its own histogram blocks and slots, so the parallel loop needs no
    // synchronization.
    GroupColumns(context, features, block_offsets, histogram.data(), p0, w, cols, blocks);
    AddRowsGroup(cols, blocks, w, all_rows ? nullptr : rows.data(), rows.size(),
                 gradients.data(), hessians.data(), gh.data());
    for (int j = 0; j < w; ++j) {
      const size_t p = static_cast<size_t>(p0 + j);
      const int32_t f = features[p];
      slots[p] = ScanFeatureSplit(context, 0, f, blocks[j],
                                  context.num_bins[static_cast<size_t>(f)], sum_grad, sum_hess,
                                  count, parent_score, hess_floor);
    }
  }
  return ReduceSlots(slots, 0);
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
  // Builds the smaller child's histogram into new_histogram, which must arrive zeroed, turns
  // parent_histogram into the larger child's histogram by subtracting it cell by cell, then scans
  // each requested child. On return parent_histogram belongs to the larger child.
  const Config& cfg = *context.config;
  const double score_left = LeafScore(left_grad, left_hess, cfg.lambda_l1, cfg.lambda_v);
  const double score_right = LeafScore(right_grad, right_hess, cfg.lambda_l1, cfg.lambda_v);
  const double hess_floor = HessianFloor(cfg);
  const int num_positions = static_cast<int>(features.size());
  const size_t total_cells =
      block_offsets.empty() ? 0 : static_cast<size_t>(block_offsets.back());
  std::vector<double> gathered;
  // When smaller_pairs is given it must hold the smaller rows' pairs in list order; otherwise they
  // are gathered here.
  if (smaller_pairs == nullptr) {
    gathered = GatherPairs(smaller_rows, gradients.data(), hessians.data());
    smaller_pairs = gathered.data();
  }
  const double* gh = smaller_pairs;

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
    const uint8_t* cols[kMaxGroup];
    HistogramBin* small_blocks[kMaxGroup];
    GroupColumns(context, features, block_offsets, new_histogram.data(), p0, w, cols,
                 small_blocks);
    AddRowsGroup(cols, small_blocks, w, smaller_rows.data(), smaller_rows.size(), nullptr,
                 nullptr, gh);
    for (int j = 0; j < w; ++j) {
      const size_t p = static_cast<size_t>(p0 + j);
      const int32_t f = features[p];
      const int32_t n = context.num_bins[static_cast<size_t>(f)];
      HistogramBin* small_block = small_blocks[j];
      HistogramBin* large_block = parent_histogram.data() + block_offsets[p];
      // Subtracting over the whole block gives the larger child's histogram at num_bins steps per
      // feature instead of a pass over its rows.
      for (int32_t c = 0; c < n; ++c) {
        large_block[c].sum_grad -= small_block[c].sum_grad;
        large_block[c].sum_hess -= small_block[c].sum_hess;
        large_block[c].count -= small_block[c].count;
      }
      const HistogramBin* left_block = left_is_smaller ? small_block : large_block;
      const HistogramBin* right_block = left_is_smaller ? large_block : small_block;
      if (search_left) {
        left_slots[p] = ScanFeatureSplit(context, left_leaf, f, left_block, n, left_grad,
                                         left_hess, left_count, score_left, hess_floor);
      }
      if (search_right) {
        right_slots[p] = ScanFeatureSplit(context, right_leaf, f, right_block, n, right_grad,
                                          right_hess, right_count, score_right, hess_floor);
      }
    }
  }
  return ChildSplits{ReduceSlots(left_slots, left_leaf), ReduceSlots(right_slots, right_leaf)};
}

namespace {

void MarkRows(const std::vector<int32_t>& rows, int16_t leaf, int16_t* leaf_of_row) {
  for (const int32_t r : rows) leaf_of_row[r] = leaf;
}

// With every gradient zero each candidate's gain is exactly -min_gain_to_split, whatever the
// hessians, so no split can have a positive gain.
bool NoSplitCanGain(const Config& cfg, const std::vector<int32_t>& rows,
                    const std::vector<double>& gradients) {
  // A negative min_gain_to_split makes -min_gain positive, so a split could gain and the shortcut
  // does not apply.
  if (cfg.min_gain_to_split < 0.0) return false;
  for (const int32_t r : rows) {
    if (gradients[static_cast<size_t>(r)] != 0.0) return false;
  }
  return true;
}

}  // namespace

Tree GrowTree(const GrowerContext& context, const std::vector<double>& gradients,
              const std::vector<double>& hessians, const std::vector<int32_t>& features,
              int32_t max_leaves, const std::vector<bool>& bag, int16_t* leaf_of_row) {
  Tree tree;
  const Config& cfg = *context.config;
  const int64_t min_data = cfg.min_data_in_leaf;
  std::vector<int32_t> root_rows = grower_detail::BagRows(context.num_data, bag);
  // Returns a one-leaf tree, with every bagged row marked as leaf 0, when max_leaves is at most 1,
  // fewer than 2 * min_data_in_leaf rows are bagged, or no split can gain.
  if (max_leaves <= 1 || static_cast<int64_t>(root_rows.size()) < 2 * min_data ||
      NoSplitCanGain(cfg, root_rows, gradients)) {
    if (leaf_of_row) MarkRows(root_rows, 0, leaf_of_row);
    return tree;
  }

  const std::vector<int64_t> offsets = grower_detail::BlockOffsets(context, features);
  const size_t total_cells = static_cast<size_t>(offsets.back());
  // The per-leaf arrays are indexed by leaf number, and AppendNode numbers the leaves
  // consecutively from 0.
  const size_t slots = static_cast<size_t>(max_leaves) + 1;
  std::vector<std::vector<int32_t>> leaf_rows(slots);
  std::vector<double> leaf_grad(slots, 0.0);
  std::vector<double> leaf_hess(slots, 0.0);
  std::vector<int32_t> leaf_depth(slots, 0);
  std::vector<grower_detail::LeafLink> links(slots);
  std::vector<std::vector<HistogramBin>> hists(slots);

  double G = 0.0;
  double H = 0.0;
  for (const int32_t r : root_rows) {
    G += gradients[static_cast<size_t>(r)];
    H += hessians[static_cast<size_t>(r)];
  }
  leaf_rows[0] = std::move(root_rows);
  leaf_grad[0] = G;
  leaf_hess[0] = H;
  hists[0].assign(total_cells, HistogramBin{});

  std::vector<SplitCandidate> heap;
  heap.reserve(slots * 2);
  const SplitCandidate root = FindRootSplit(context, leaf_rows[0], G, H, features, offsets,
                                            gradients, hessians, hists[0]);
  // Only splits of positive gain enter the heap; if the root has none, the tree keeps one leaf.
  if (root.gain > 0.0) {
    heap.push_back(root);
    std::push_heap(heap.begin(), heap.end(), SplitsAfter);
  }

  // scratch receives the right rows of any partition, which never outnumber the root's rows.
  std::vector<int32_t> scratch(leaf_rows[0].size());
  // The smaller child never holds more than half of the root's rows.
  std::vector<double> pairs(leaf_rows[0].size() / 2 * 2 + 2);
  std::vector<int32_t> right_rows;
  // Each pass makes one split, so the loop ends at max_leaves leaves or when no leaf has a gaining
  // split left.
  while (!heap.empty() && tree.num_leaves < max_leaves) {
    std::pop_heap(heap.begin(), heap.end(), SplitsAfter);
    const SplitCandidate c = heap.back();
    heap.pop_back();
    const int32_t m = c.leaf;
    const size_t ms = static_cast<size_t>(m);

    // After the partition, leaf m keeps the left rows in leaf_rows[m] and right_rows holds the
    // rest; AppendNode gives the right side the new leaf number F.
    grower_detail::PartitionRows((*context.feature_bins)[static_cast<size_t>(c.feature)],
                                 c.threshold_bin, c.default_left, leaf_rows[ms], right_rows,
                                 scratch.data());
    const int32_t F = grower_detail::AppendNode(tree, c, links);
    const size_t fs = static_cast<size_t>(F);

    const std::vector<int32_t>& left_rows = leaf_rows[ms];
    const int64_t left_count = static_cast<int64_t>(left_rows.size());
    const int64_t right_count = static_cast<int64_t>(right_rows.size());
    // On equal counts the left child is treated as the smaller.
    const bool left_is_smaller = left_count <= right_count;
    const std::vector<int32_t>& smaller = left_is_smaller ? left_rows : right_rows;
    // One pass sums the smaller child and lays out its (gradient, hessian) pairs in row-list
    // order for the histogram kernels.
    double gs = 0.0;
    double hs = 0.0;
    for (size_t i = 0; i < smaller.size(); ++i) {
      const size_t r = static_cast<size_t>(smaller[i]);
      const double gv = gradients[r];
      const double hv = hessians[r];
      pairs[2 * i] = gv;
      pairs[2 * i + 1] = hv;
      gs += gv;
      hs += hv;
    }
    // The larger child's sums are the parent's minus the smaller's, so its rows need no pass.
    const double gl_other = leaf_grad[ms] - gs;
    const double hl_other = leaf_hess[ms] - hs;
    const double left_grad = left_is_smaller ? gs : gl_other;
    const double left_hess = left_is_smaller ? hs : hl_other;
    const double right_grad = left_is_smaller ? gl_other : gs;
    const double right_hess = left_is_smaller ? hl_other : hs;

    const int32_t depth = leaf_depth[ms] + 1;
    bool search_left = false;
    bool search_right = false;
    // A max_depth below 0 means no depth limit. Children at depth d are searched only while d <
    // max_depth, and only if they hold 2 * min_data_in_leaf rows, the least any split of them
    // needs. With max_depth 3, for example, children at depth 3 are not searched.
    if (cfg.max_depth < 0 || depth < cfg.max_depth) {
      search_left = left_count >= 2 * min_data;
      search_right = right_count >= 2 * min_data;
    }

    // The parent's histogram is moved out and slot m emptied. When neither child is searched, both
    // children are left without a histogram.
    std::vector<HistogramBin> parent_hist = std::move(hists[ms]);
    hists[ms] = std::vector<HistogramBin>();
    std::vector<HistogramBin> new_hist;
    ChildSplits found{NoSplit(m), NoSplit(F)};
    // A child that is not searched is never split, so its histogram is never needed.
    if (search_left || search_right) {
      new_hist.assign(total_cells, HistogramBin{});
      found = SplitChildren(context, smaller, left_is_smaller, m, F, left_grad, left_hess,
                            right_grad, right_hess, left_count, right_count, search_left,
                            search_right, features, offsets, gradients, hessians, parent_hist,
                            new_hist, pairs.data());
      // Leaf m, the left child, takes whichever histogram belongs to the left rows, and leaf F
      // takes the other.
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
    leaf_grad[ms] = left_grad;
    leaf_hess[ms] = left_hess;
    leaf_grad[fs] = right_grad;
    leaf_hess[fs] = right_hess;
    leaf_depth[ms] = depth;
    leaf_depth[fs] = depth;

    // The feature >= 0 test keeps NoSplit placeholders out of the heap.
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
    // Marks rows in parallel only from 16384 rows of data.
    const bool parallel = static_cast<size_t>(context.num_data) * 4 >= (size_t{1} << 16);
    // Leaves own disjoint rows.
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int32_t l = 0; l < L; ++l) {
      MarkRows(leaf_rows[static_cast<size_t>(l)], static_cast<int16_t>(l), leaf_of_row);
    }
  }
  return tree;
}

}  // namespace ferrowick
