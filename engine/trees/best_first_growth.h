#pragma once
// The leaf-wise, best-first growth loop shared by the single-output and the multi-output grower:
// the row partition, the split bookkeeping, the root and child histogram passes and the
// threshold scan, written once over an output layout. A layout says how a row's gradients and
// hessians are read, how a histogram block is stored, filled and subtracted, and how leaf sums
// are formed; everything else (heap order, numbering, depth rule, task rules) lives here.
//
// A layout L provides:
//   kOutputs                   outputs per row when fixed at compile time, 0 when given at run
//                              time by Outputs()
//   Sums                       a leaf's gradient and hessian sums; Grad(s), Hess(s) give their
//                              Outputs() values
//   Block                      a histogram position: Offset(b, cells) moves it by whole cells;
//                              CellGrad / CellHess (Outputs() values) and CellCount read cell t
//   Store                      owns one histogram, cells left uninitialised: NewStore(cells),
//                              Base(store)
//   g, h                       the per-row gradients and hessians, row r's at r * Outputs()
//   Zero(b, cells), Subtract(large, small, cells),
//   Fill(cols, features, blocks, w, rows, n, gathered, sums):
//                              histogram work on the blocks of one task; with sums given, the
//                              same pass also forms Sum(rows, n, gathered) into *sums
//   Sum(rows, n, gathered), Minus(a, b), Score(s, cfg): leaf sums and their score
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <omp.h>

#include "core/config.h"
#include "engine/trees/tree.h"
#include "engine/trees/task_board.h"
#include "engine/trees/tree_grower.h"

namespace ferrowick {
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

// Row ids that are not zeroed before they are written: at millions of rows zeroing would cost
// one thread a pass over every tree's rows.
struct RowIds {
  int32_t* ids = nullptr;
  size_t count = 0;
};

// Rows that take part in the tree: all of them, or those of the bag.
size_t BagCount(int32_t num_data, const std::vector<bool>& bag);

// The BagCount participating row ids in ascending order, written to ids.
RowIds BagRows(int32_t num_data, const std::vector<bool>& bag, int32_t* ids);

// Rearranges ids[0 .. n) into the rows that go left at the split followed by those that go
// right, both in their old order, and returns the left count. `scratch` holds at least n
// entries. When smaller_blocks is given, the i-th row of the smaller side (the left one on ties)
// has its `outputs` gradients written to entries 2 * outputs * i onwards, followed by its
// `outputs` hessians.
size_t PartitionSegment(const uint8_t* column, int32_t threshold_bin, int32_t default_left,
                        int32_t* ids, size_t n, int32_t* scratch, const double* gradients,
                        const double* hessians, int32_t outputs, double* smaller_blocks);

// PartitionSegment in its two steps, for a caller that runs them inside its own parallel
// region: every thread of the team calls Classify (which ends at a barrier), then Place, which
// returns the left count to every thread without waiting; the rows and gathered values are in
// place once the team passes its next barrier. Called outside any region, both steps run on the
// calling thread; inside a team that does not run them together, they need a region of their own.
class RowPartition {
 public:
  RowPartition(const uint8_t* column, int32_t threshold_bin, int32_t default_left, int32_t* ids,
               size_t n, int32_t* scratch, const double* gradients, const double* hessians,
               int32_t outputs, double* smaller_blocks);
  // Whether the rows are many enough for a team of threads.
  bool Parallel() const;
  // Every row's hessian is *one_hessian (one output): the gathered values take it as it is.
  void SetOneHessian(const double* one_hessian);
  void Classify();
  size_t Place();

 private:
  const uint8_t* column_;
  int32_t threshold_;
  bool missing_left_;
  int32_t* ids_;
  size_t n_;
  int32_t* scratch_;
  const double* gradients_;
  const double* hessians_;
  int32_t outputs_;
  double* smaller_blocks_;
  const double* one_hessian_ = nullptr;
  size_t chunk_;  // rows per chunk
  size_t chunks_;
  std::vector<size_t> left_count_;
};

// Applies a split to the growing tree: appends node k, links it into the parent, returns the new
// leaf id (the right child).
struct LeafLink {
  int32_t parent_node = -1;
  bool is_left = false;
};
int32_t AppendNode(Tree& tree, const SplitCandidate& c, std::vector<LeafLink>& links);

// Features per task. Four cell updates per row keep the kernels' loads and adds overlapping;
// more features per pass run slower. Tasks of at most four also let the dynamic schedule
// balance threads that run at different speeds.
constexpr int kMaxGroup = 4;

// Threads that a pass's tasks run on. in_team: the tasks run on the current team.
int PassThreads(bool parallel, bool in_team);

// Best slot in list order; equal gains stay with the earlier position.
SplitCandidate ReduceSlots(const std::vector<SplitCandidate>& slots, int32_t leaf);

// (gradients, hessians) of the listed rows in list order, `outputs` of each per row.
std::vector<double> GatherBlocks(const int32_t* rows, size_t n, const double* gradients,
                                 const double* hessians, int32_t outputs);

// Leaf ids of the rows of every leaf; leaves own disjoint stretches of `arena`, each holding its
// rows in ascending order.
void MarkLeaves(const int32_t* arena, const std::vector<size_t>& leaf_begin,
                const std::vector<size_t>& leaf_count, int32_t num_leaves, size_t num_data,
                int16_t* leaf_of_row);

// Every row of a one-leaf tree goes to leaf 0.
void MarkAllRows(const int32_t* rows, size_t count, int16_t* leaf_of_row);

// With every gradient zero each candidate's gain is exactly -min_gain_to_split, whatever the
// hessians, so no split can have a positive gain.
bool NoSplitCanGain(const Config& cfg, const int32_t* rows, size_t count, const double* gradients,
                    int32_t outputs);

// Sum over the outputs, in output order.
inline double SumOver(const double* v, size_t outputs) {
  double s = v[0];
  for (size_t k = 1; k < outputs; ++k) s += v[k];
  return s;
}

// Best threshold of one feature's block of n cells for a leaf with sums (G, H), N rows and score
// P. Every hessian test uses the sum over the outputs; the gain adds the per-output gains.
template <class L>
SplitCandidate ScanSplit(const L& layout, const Config& cfg, int32_t leaf, int32_t feature,
                         typename L::Block block, int32_t n, const double* G, const double* H,
                         int64_t N, double parent_score, double hess_floor) {
  constexpr size_t kFixed = static_cast<size_t>(L::kOutputs);
  const size_t K = kFixed > 0 ? kFixed : static_cast<size_t>(layout.Outputs());
  const int64_t min_data = cfg.min_data_in_leaf;
  const double l1 = cfg.lambda_l1;
  const double lv = cfg.lambda_v;
  const double min_gain = cfg.min_gain_to_split;
  const double* G0 = layout.CellGrad(block, 0);
  const double* H0 = layout.CellHess(block, 0);
  const int64_t N0 = layout.CellCount(block, 0);

  // Running vectors: on the stack for a fixed output count, else in per-thread scratch so no
  // scan allocates once warmed up.
  double fixed[4 * (kFixed > 0 ? kFixed : 1)];
  double* work = fixed;
  if constexpr (kFixed == 0) {
    thread_local std::vector<double> grown;
    if (grown.size() < 4 * K) grown.resize(4 * K);
    work = grown.data();
  }
  double* GL = work;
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
    const double* cg = layout.CellGrad(block, t);
    const double* ch = layout.CellHess(block, t);
    for (size_t k = 0; k < K; ++k) {
      GL[k] += cg[k];
      HL[k] += ch[k];
    }
    NL += layout.CellCount(block, t);
    // The floor looks at the non-missing left hessian alone, before the missing bin is placed.
    const double hl_sum = SumOver(HL, K);
    if (hl_sum < hess_floor) continue;
    for (size_t k = 0; k < K; ++k) HR[k] = (H[k] - HL[k]) - H0[k];
    // The missing bin joins the side whose non-missing hessian is smaller; ties go left.
    const int32_t default_left = SumOver(HR, K) >= hl_sum ? 1 : 0;
    const int64_t left_rows = default_left ? NL + N0 : NL;
    const int64_t right_rows = default_left ? N - NL - N0 : N - NL;
    if (left_rows < min_data || right_rows < min_data) continue;
    for (size_t k = 0; k < K; ++k) GR[k] = (G[k] - GL[k]) - G0[k];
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
    if (SumOver(HL, K) >= hess_floor && SumOver(HR, K) >= hess_floor) {
      double pairs = LeafScore(GL[0], HL[0], l1, lv) + LeafScore(GR[0], HR[0], l1, lv);
      for (size_t k = 1; k < K; ++k) {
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

// Bin columns and histogram blocks of the w positions p0 .. p0 + w - 1.
template <class L>
void GroupBlocks(const GrowerContext& context, const L& layout,
                 const std::vector<int32_t>& features, const std::vector<int64_t>& offsets,
                 typename L::Block histogram, int p0, int w, const uint8_t** cols,
                 typename L::Block* blocks) {
  for (int j = 0; j < w; ++j) {
    const size_t p = static_cast<size_t>(p0 + j);
    cols[j] = context.columns[static_cast<size_t>(features[p])];
    blocks[j] = layout.Offset(histogram, offsets[p]);
  }
}

// One task of a histogram pass: the blocks of positions p0 .. p0 + w - 1 (zeroed first when
// zero_cells) receive the rows. rows == nullptr: the rows are 0 .. n - 1, read from the layout's
// own arrays; otherwise `gathered` holds each listed row's gradients and hessians in list order.
// With `sums` given, the rows' sums are formed in the same pass, in row-list order.
template <class L>
void FillGroup(const GrowerContext& context, const L& layout,
               const std::vector<int32_t>& features, const std::vector<int64_t>& offsets,
               typename L::Block histogram, bool zero_cells, int p0, int w, const int32_t* rows,
               size_t n, const double* gathered, typename L::Block* blocks,
               typename L::Sums* sums) {
  const uint8_t* cols[kMaxGroup];
  GroupBlocks(context, layout, features, offsets, histogram, p0, w, cols, blocks);
  if (zero_cells) {
    layout.Zero(blocks[0], offsets[static_cast<size_t>(p0 + w)] - offsets[static_cast<size_t>(p0)]);
  }
  layout.Fill(cols, features.data() + p0, blocks, w, rows, n, gathered, sums);
}

// How one histogram pass is cut into tasks: groups of at most kMaxGroup positions, as many as
// whole rounds of the threads need, with widths as even as can be (the wider groups first), so
// that no round leaves threads idle while others fill a whole group: at 50 features and 8
// threads, 16 groups of 3 or 4 instead of 13 of 4 whose second round keeps only 5 threads busy.
// Each task fills its group's blocks and scans them at once; when the pass forms the leaf sums,
// every task forms them itself within its own pass over the rows (the same sums, in the same
// order), so no task waits for another and the pass ends at the loop's one barrier. The grouping
// never changes a sum.
struct PassPlan {
  PassPlan(size_t rows, size_t positions, size_t cells, bool in_team = false)
      : num_positions(static_cast<int>(positions)),
        parallel(in_team || WorthParallel(rows, positions, cells)) {
    if (num_positions == 0) return;
    const int threads = PassThreads(parallel, in_team);
    const int rounds = (num_positions + threads * kMaxGroup - 1) / (threads * kMaxGroup);
    num_groups = std::min(num_positions, rounds * threads);
    base = num_positions / num_groups;
    wider = num_positions % num_groups;
  }
  int First(int q) const { return q * base + std::min(q, wider); }
  int Width(int q) const { return base + (q < wider ? 1 : 0); }
  int num_positions;
  bool parallel;
  int num_groups = 0;
  int base = 0;   // positions of the narrower groups
  int wider = 0;  // groups of base + 1 positions, the first ones
};

// The root pass. With compute_sums the leaf sums are formed in row order within the histogram
// tasks and stored in `sums`; otherwise `sums` holds them.
template <class L>
SplitCandidate RootPass(const GrowerContext& context, const L& layout, const int32_t* rows,
                        size_t num_rows, bool compute_sums, typename L::Sums& sums,
                        const std::vector<int32_t>& features, const std::vector<int64_t>& offsets,
                        typename L::Block histogram, bool zero_cells, TaskBoard* board = nullptr,
                        int board_slot = 0) {
  const Config& cfg = *context.config;
  const double hess_floor = HessianFloor(cfg);
  const int64_t count = static_cast<int64_t>(num_rows);
  const size_t total_cells = offsets.empty() ? 0 : static_cast<size_t>(offsets.back());
  // All rows present means rows is exactly 0 .. num_data - 1: the kernels stream the layout's
  // arrays. Otherwise each row's values are gathered once for all tasks.
  const bool all_rows = count == static_cast<int64_t>(context.num_data);
  std::vector<double> gathered;
  if (!all_rows) gathered = GatherBlocks(rows, num_rows, layout.g, layout.h, layout.Outputs());
  const int32_t* row_ids = all_rows ? nullptr : rows;
  const double* gathered_data = all_rows ? nullptr : gathered.data();

  std::vector<SplitCandidate> slots(features.size(), NoSplit(0));
  const PassPlan plan(num_rows, features.size(), total_cells * layout.Outputs());
  if (compute_sums && plan.num_groups == 0) sums = layout.Sum(row_ids, num_rows, gathered_data);
  auto task = [&](int q) {
    const int p0 = plan.First(q);
    const int w = plan.Width(q);
    typename L::Block blocks[kMaxGroup];
    typename L::Sums own;
    FillGroup(context, layout, features, offsets, histogram, zero_cells, p0, w, row_ids, num_rows,
              gathered_data, blocks, compute_sums ? &own : nullptr);
    const typename L::Sums& leaf = compute_sums ? own : sums;
    const double parent_score = layout.Score(leaf, cfg);
    for (int j = 0; j < w; ++j) {
      const size_t p = static_cast<size_t>(p0 + j);
      const int32_t f = features[p];
      slots[p] = ScanSplit(layout, cfg, 0, f, blocks[j], context.num_bins[static_cast<size_t>(f)],
                           layout.Grad(leaf), layout.Hess(leaf), count, parent_score, hess_floor);
    }
    if (compute_sums && q == 0) sums = std::move(own);
  };
  if (board != nullptr && plan.parallel) {
    board->Run(board_slot, plan.num_groups, task);
  } else {
#pragma omp parallel for schedule(dynamic, 1) if (plan.parallel)
    for (int q = 0; q < plan.num_groups; ++q) task(q);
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

// The child pass. With compute_sums the smaller child's sums are formed within the histogram
// tasks, in row-list order over `gathered`, and the larger child's are parent minus smaller;
// otherwise `left` and `right` hold the children's sums on entry. A run is set up before any
// thread works on it (its slots are shared); Prepare names the rows, and Task(q) for every q
// below NumTasks() then runs on any threads, in any order; Finish gives the result.
template <class L>
class ChildPassRun {
 public:
  using Sums = typename L::Sums;
  using Block = typename L::Block;

  ChildPassRun(const GrowerContext& context, const L& layout,
               const std::vector<int32_t>& features, const std::vector<int64_t>& offsets,
               bool compute_sums, const Sums& parent, Sums& left, Sums& right,
               int32_t left_leaf, int32_t right_leaf)
      : context_(context),
        layout_(layout),
        features_(features),
        offsets_(offsets),
        compute_sums_(compute_sums),
        parent_(parent),
        left_(left),
        right_(right),
        left_slots_(features.size(), NoSplit(left_leaf)),
        right_slots_(features.size(), NoSplit(right_leaf)) {}

  // Inside a team (in_team) every pass is cut for the team, however small.
  void Prepare(const int32_t* smaller_rows, size_t num_smaller, const ChildLayout& children,
               Block parent_histogram, Block new_histogram, bool zero_new_cells,
               const double* gathered, bool in_team) {
    smaller_rows_ = smaller_rows;
    num_smaller_ = num_smaller;
    children_ = children;
    parent_histogram_ = parent_histogram;
    new_histogram_ = new_histogram;
    zero_new_cells_ = zero_new_cells;
    gathered_ = gathered;
    const size_t total_cells = offsets_.empty() ? 0 : static_cast<size_t>(offsets_.back());
    plan_ = PassPlan(num_smaller, features_.size(), total_cells * layout_.Outputs(), in_team);
    if (compute_sums_ && plan_.num_groups == 0) {
      SplitSums(layout_.Sum(smaller_rows, num_smaller, gathered), left_, right_);
    }
  }
  bool Parallel() const { return plan_.parallel; }
  // No tasks before Prepare: the unprepared plan has no positions.
  int NumTasks() const { return plan_.num_groups; }

  void Task(int q) {
    const Config& cfg = *context_.config;
    const double hess_floor = HessianFloor(cfg);
    const bool left_is_smaller = children_.left_is_smaller;
    const Block left_hist = left_is_smaller ? new_histogram_ : parent_histogram_;
    const Block right_hist = left_is_smaller ? parent_histogram_ : new_histogram_;
    const int p0 = plan_.First(q);
    const int w = plan_.Width(q);
    Block small_blocks[kMaxGroup];
    Sums small;
    FillGroup(context_, layout_, features_, offsets_, new_histogram_, zero_new_cells_, p0, w,
              smaller_rows_, num_smaller_, gathered_, small_blocks,
              compute_sums_ ? &small : nullptr);
    for (int j = 0; j < w; ++j) {
      const size_t p = static_cast<size_t>(p0 + j);
      layout_.Subtract(layout_.Offset(parent_histogram_, offsets_[p]), small_blocks[j],
                       offsets_[p + 1] - offsets_[p]);
    }
    Sums own_left;
    Sums own_right;
    if (compute_sums_) SplitSums(std::move(small), own_left, own_right);
    const Sums& l = compute_sums_ ? own_left : left_;
    const Sums& r = compute_sums_ ? own_right : right_;
    const double score_left = layout_.Score(l, cfg);
    const double score_right = layout_.Score(r, cfg);
    for (int j = 0; j < w; ++j) {
      const size_t p = static_cast<size_t>(p0 + j);
      const int32_t f = features_[p];
      const int32_t n = context_.num_bins[static_cast<size_t>(f)];
      if (children_.search_left) {
        left_slots_[p] = ScanSplit(layout_, cfg, children_.left_leaf, f,
                                   layout_.Offset(left_hist, offsets_[p]), n, layout_.Grad(l),
                                   layout_.Hess(l), children_.left_count, score_left, hess_floor);
      }
      if (children_.search_right) {
        right_slots_[p] = ScanSplit(layout_, cfg, children_.right_leaf, f,
                                    layout_.Offset(right_hist, offsets_[p]), n, layout_.Grad(r),
                                    layout_.Hess(r), children_.right_count, score_right,
                                    hess_floor);
      }
    }
    if (compute_sums_ && q == 0) {
      left_ = std::move(own_left);
      right_ = std::move(own_right);
    }
  }

  ChildSplits Finish() const {
    return ChildSplits{ReduceSlots(left_slots_, children_.left_leaf),
                       ReduceSlots(right_slots_, children_.right_leaf)};
  }

 private:
  // The smaller child's sums, and the larger's as parent minus smaller.
  void SplitSums(Sums small, Sums& l, Sums& r) const {
    Sums other = layout_.Minus(parent_, small);
    l = children_.left_is_smaller ? small : other;
    r = children_.left_is_smaller ? std::move(other) : std::move(small);
  }

  const GrowerContext& context_;
  const L& layout_;
  const std::vector<int32_t>& features_;
  const std::vector<int64_t>& offsets_;
  bool compute_sums_;
  const Sums& parent_;
  Sums& left_;
  Sums& right_;
  std::vector<SplitCandidate> left_slots_;
  std::vector<SplitCandidate> right_slots_;
  const int32_t* smaller_rows_ = nullptr;
  size_t num_smaller_ = 0;
  ChildLayout children_;
  Block parent_histogram_{};
  Block new_histogram_{};
  bool zero_new_cells_ = false;
  const double* gathered_ = nullptr;
  PassPlan plan_{0, 0, 0};
};

template <class L>
ChildSplits ChildPass(const GrowerContext& context, const L& layout, const int32_t* smaller_rows,
                      size_t num_smaller, const ChildLayout& children, bool compute_sums,
                      const typename L::Sums& parent, typename L::Sums& left,
                      typename L::Sums& right, const std::vector<int32_t>& features,
                      const std::vector<int64_t>& offsets, typename L::Block parent_histogram,
                      typename L::Block new_histogram, bool zero_new_cells,
                      const double* gathered) {
  ChildPassRun<L> run(context, layout, features, offsets, compute_sums, parent, left, right,
                      children.left_leaf, children.right_leaf);
  run.Prepare(smaller_rows, num_smaller, children, parent_histogram, new_histogram,
              zero_new_cells, gathered, false);
#pragma omp parallel for schedule(dynamic, 1) if (run.Parallel())
  for (int q = 0; q < run.NumTasks(); ++q) run.Task(q);
  return run.Finish();
}

inline void PushCandidate(std::vector<SplitCandidate>& heap, const SplitCandidate& c) {
  if (c.gain > 0.0 && c.feature >= 0) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), SplitsAfter);
  }
}

// Grows one tree leaf by leaf, always splitting the open leaf whose best split gains most.
// leaf_of_row, when given, receives every participating row's leaf. The tree's row memory comes
// from `row_scratch`.
template <class L>
Tree GrowBestFirst(const GrowerContext& context, const L& layout,
                   const std::vector<int32_t>& features, int32_t max_leaves,
                   const std::vector<bool>& bag, int16_t* leaf_of_row, RowScratch& row_scratch,
                   TaskBoard* board = nullptr, int board_slot = 0) {
  using Sums = typename L::Sums;
  using Store = typename L::Store;
  Tree tree;
  const Config& cfg = *context.config;
  const int64_t min_data = cfg.min_data_in_leaf;
  const int32_t K = layout.Outputs();
  // Every leaf owns one stretch of the row arena; a split leaves its left rows at the front of
  // the stretch and its right rows behind them.
  // The run's row scratch holds the arena, the partition scratch (as many ids) and the smaller
  // child's gathered values, which never hold more than half of the root's rows. All three are
  // written before they are read.
  const size_t num_rows = BagCount(context.num_data, bag);
  const size_t id_bytes = (num_rows * sizeof(int32_t) + sizeof(double) - 1) / sizeof(double) *
                          sizeof(double);
  const size_t gathered_count = (num_rows / 2 + 1) * 2 * static_cast<size_t>(K);
  unsigned char* row_memory = static_cast<unsigned char*>(
      row_scratch.Reserve(2 * id_bytes + gathered_count * sizeof(double)));
  RowIds arena = BagRows(context.num_data, bag, reinterpret_cast<int32_t*>(row_memory));
  if (max_leaves <= 1 || static_cast<int64_t>(num_rows) < 2 * min_data ||
      NoSplitCanGain(cfg, arena.ids, num_rows, layout.g, K)) {
    if (leaf_of_row) MarkAllRows(arena.ids, num_rows, leaf_of_row);
    return tree;
  }

  const std::vector<int64_t> offsets = BlockOffsets(context, features);
  const size_t total_cells = static_cast<size_t>(offsets.back());
  const size_t slots = static_cast<size_t>(max_leaves) + 1;
  std::vector<size_t> leaf_begin(slots, 0);
  std::vector<size_t> leaf_count(slots, 0);
  std::vector<Sums> leaf_sums(slots);
  std::vector<int32_t> leaf_depth(slots, 0);
  std::vector<LeafLink> links(slots);
  std::vector<Store> hists(slots);

  leaf_count[0] = num_rows;
  hists[0] = layout.NewStore(total_cells);

  std::vector<SplitCandidate> heap;
  heap.reserve(slots * 2);
  PushCandidate(heap, RootPass(context, layout, arena.ids, num_rows, true, leaf_sums[0],
                               features, offsets, layout.Base(hists[0]), true, board,
                               board_slot));

  int32_t* const scratch = reinterpret_cast<int32_t*>(row_memory + id_bytes);
  double* const gathered = reinterpret_cast<double*>(row_memory + 2 * id_bytes);
  while (!heap.empty() && tree.num_leaves < max_leaves) {
    std::pop_heap(heap.begin(), heap.end(), SplitsAfter);
    const SplitCandidate c = heap.back();
    heap.pop_back();
    const int32_t m = c.leaf;
    const size_t ms = static_cast<size_t>(m);
    const int32_t depth = leaf_depth[ms] + 1;
    const bool depth_allows = cfg.max_depth < 0 || depth < cfg.max_depth;

    // The partition also lays out the smaller child's gradients and hessians in row-list order
    // for the histogram kernels, unless no child can be searched.
    int32_t* ids = arena.ids + leaf_begin[ms];
    const size_t n = leaf_count[ms];
    RowPartition partition(context.columns[static_cast<size_t>(c.feature)],
                           c.threshold_bin, c.default_left, ids, n, scratch, layout.g, layout.h,
                           K, depth_allows ? gathered : nullptr);
    if constexpr (L::kOutputs == 1) {
      if (layout.unit_sums != nullptr) partition.SetOneHessian(layout.h);
    }
    // The split's new leaf, the right child, takes the next leaf number (AppendNode below).
    const int32_t F = tree.num_leaves;
    const size_t fs = static_cast<size_t>(F);
    Sums left;
    Sums right;
    Store parent_hist = std::move(hists[ms]);
    // A child that is not searched is never split, so its histogram is never needed.
    Store new_hist;
    ChildLayout children;
    ChildPassRun<L> run(context, layout, features, offsets, true, leaf_sums[ms], left, right, m, F);
    size_t nl = 0;
    auto prepare = [&](size_t left_rows, bool in_team) {
      nl = left_rows;
      children.left_leaf = m;
      children.right_leaf = F;
      children.left_count = static_cast<int64_t>(nl);
      children.right_count = static_cast<int64_t>(n - nl);
      children.left_is_smaller = children.left_count <= children.right_count;
      if (depth_allows) {
        children.search_left = children.left_count >= 2 * min_data;
        children.search_right = children.right_count >= 2 * min_data;
      }
      if (!children.search_left && !children.search_right) return;
      if (!in_team) new_hist = layout.NewStore(total_cells);
      run.Prepare(children.left_is_smaller ? ids : ids + nl,
                  children.left_is_smaller ? nl : n - nl, children, layout.Base(parent_hist),
                  layout.Base(new_hist), true, gathered, in_team);
    };
    if (partition.Parallel() && board == nullptr) {
      // One team runs the partition and the child pass, whose tasks start at a barrier instead
      // of waking a new team. Its histogram is taken beforehand, as no thread may throw inside.
      if (depth_allows) new_hist = layout.NewStore(total_cells);
#pragma omp parallel
      {
        partition.Classify();
        const size_t total = partition.Place();
#pragma omp master
        prepare(total, true);
#pragma omp barrier
#pragma omp for schedule(dynamic, 1) nowait
        for (int q = 0; q < run.NumTasks(); ++q) run.Task(q);
      }
    } else {
      // A one-thread region of its own: the partition's loops bind to the innermost team, which
      // is another tree's too when trees grow side by side.
      size_t left_rows = 0;
#pragma omp parallel num_threads(1)
      {
        partition.Classify();
        left_rows = partition.Place();
      }
      prepare(left_rows, false);
      if (board != nullptr && run.Parallel()) {
        auto task = [&run](int q) { run.Task(q); };
        board->Run(board_slot, run.NumTasks(), task);
      } else {
#pragma omp parallel for schedule(dynamic, 1) if (run.Parallel())
        for (int q = 0; q < run.NumTasks(); ++q) run.Task(q);
      }
    }
    AppendNode(tree, c, links);

    ChildSplits found{NoSplit(m), NoSplit(F)};
    if (children.search_left || children.search_right) {
      found = run.Finish();
      hists[ms] = std::move(children.left_is_smaller ? new_hist : parent_hist);
      hists[fs] = std::move(children.left_is_smaller ? parent_hist : new_hist);
    } else {
      const int32_t* smaller = children.left_is_smaller ? ids : ids + nl;
      const size_t num_smaller = children.left_is_smaller ? nl : n - nl;
      Sums small = layout.Sum(smaller, num_smaller, nullptr);
      Sums other = layout.Minus(leaf_sums[ms], small);
      left = children.left_is_smaller ? small : other;
      right = children.left_is_smaller ? std::move(other) : std::move(small);
    }

    leaf_begin[fs] = leaf_begin[ms] + nl;
    leaf_count[fs] = n - nl;
    leaf_count[ms] = nl;
    leaf_sums[ms] = std::move(left);
    leaf_sums[fs] = std::move(right);
    leaf_depth[ms] = depth;
    leaf_depth[fs] = depth;

    PushCandidate(heap, found.left);
    PushCandidate(heap, found.right);
  }
  if (leaf_of_row) {
    MarkLeaves(arena.ids, leaf_begin, leaf_count, tree.num_leaves,
               static_cast<size_t>(context.num_data), leaf_of_row);
  }
  return tree;
}

}  // namespace grower_detail
}  // namespace ferrowick
