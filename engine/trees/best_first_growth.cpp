#include "engine/trees/best_first_growth.h"

#include <algorithm>
#include <cstddef>

#include <omp.h>

namespace ferrowick {
namespace grower_detail {

std::vector<int64_t> BlockOffsets(const GrowerContext& context,
                                  const std::vector<int32_t>& features) {
  std::vector<int64_t> offsets(features.size() + 1, 0);
  for (size_t p = 0; p < features.size(); ++p) {
    offsets[p + 1] = offsets[p] + context.num_bins[static_cast<size_t>(features[p])];
  }
  return offsets;
}

size_t BagCount(int32_t num_data, const std::vector<bool>& bag) {
  const size_t n = static_cast<size_t>(num_data > 0 ? num_data : 0);
  if (bag.empty()) return n;
  size_t count = 0;
  for (size_t r = 0; r < n; ++r) count += bag[r] ? 1 : 0;
  return count;
}

RowIds BagRows(int32_t num_data, const std::vector<bool>& bag, int32_t* ids) {
  RowIds rows;
  rows.ids = ids;
  if (bag.empty()) {
    rows.count = static_cast<size_t>(num_data > 0 ? num_data : 0);
#pragma omp parallel for schedule(static) if (num_data >= (1 << 16))
    for (int32_t r = 0; r < num_data; ++r) ids[r] = r;
    return rows;
  }
  for (int32_t r = 0; r < num_data; ++r) {
    if (bag[static_cast<size_t>(r)]) ids[rows.count++] = r;
  }
  return rows;
}

namespace {

// Rows per partition chunk at most. Each side keeps its rows' order whatever the chunks, so the
// chunking never changes a result.
constexpr size_t kPartitionChunk = 4096;
// A segment is cut into about 64 chunks, of 1024 rows at least, so that a team of eight gets
// several apiece even for the smallest segments it takes: four at 32,768 rows, eight from
// 65,536.
constexpr size_t kPartitionChunks = 64;
constexpr size_t kMinPartitionChunk = 1024;

size_t ChunkRows(size_t n) {
  const size_t rows = (n / kPartitionChunks + 63) / 64 * 64;
  return std::max(kMinPartitionChunk, std::min(kPartitionChunk, rows));
}
// How far ahead in a row list a row's bin byte, gradient pair or leaf entry is requested.
constexpr size_t kPartitionAhead = 64;
constexpr size_t kGatherAhead = 32;

inline bool GoesLeft(const uint8_t* col, int32_t r, int32_t thr, bool missing_left) {
  const int32_t b = col[r];
  return b != 0 ? (b <= thr) : missing_left;
}

// Row i's gradients and hessians, `outputs` of each, at out + 2 * outputs * i. one_hessian, when
// given, is every row's hessian (one output), which then need not be fetched row by row.
void GatherRows(const int32_t* rows, size_t n, const double* g, const double* h, size_t outputs,
                double* out, const double* one_hessian = nullptr) {
  if (outputs == 1 && one_hessian != nullptr) {
    const double c = *one_hessian;
    const size_t head = n > kGatherAhead ? n - kGatherAhead : 0;
    size_t i = 0;
    for (; i < head; ++i) {
      __builtin_prefetch(g + rows[i + kGatherAhead]);
      out[2 * i] = g[rows[i]];
      out[2 * i + 1] = c;
    }
    for (; i < n; ++i) {
      out[2 * i] = g[rows[i]];
      out[2 * i + 1] = c;
    }
    return;
  }
  if (outputs == 1) {
    // A deep leaf's rows lie far apart: each value is a cache miss unless asked for ahead.
    const size_t head = n > kGatherAhead ? n - kGatherAhead : 0;
    size_t i = 0;
    for (; i < head; ++i) {
      const int32_t ahead = rows[i + kGatherAhead];
      __builtin_prefetch(g + ahead);
      __builtin_prefetch(h + ahead);
      const int32_t row = rows[i];
      out[2 * i] = g[row];
      out[2 * i + 1] = h[row];
    }
    for (; i < n; ++i) {
      const int32_t row = rows[i];
      out[2 * i] = g[row];
      out[2 * i + 1] = h[row];
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t row = static_cast<size_t>(rows[i]);
    double* dst = out + i * 2 * outputs;
    std::copy(g + row * outputs, g + (row + 1) * outputs, dst);
    std::copy(h + row * outputs, h + (row + 1) * outputs, dst + outputs);
  }
}

}  // namespace

RowPartition::RowPartition(const uint8_t* column, int32_t threshold_bin, int32_t default_left,
                           int32_t* ids, size_t n, int32_t* scratch, const double* gradients,
                           const double* hessians, int32_t outputs, double* smaller_blocks)
    : column_(column),
      threshold_(threshold_bin),
      missing_left_(default_left == 1),
      ids_(ids),
      n_(n),
      scratch_(scratch),
      gradients_(gradients),
      hessians_(hessians),
      outputs_(outputs),
      smaller_blocks_(smaller_blocks),
      chunk_(ChunkRows(n)),
      chunks_((n + chunk_ - 1) / chunk_),
      left_count_(chunks_, 0) {}

void RowPartition::SetOneHessian(const double* one_hessian) { one_hessian_ = one_hessian; }

bool RowPartition::Parallel() const { return n_ >= 8 * kPartitionChunk; }

void RowPartition::Classify() {
  // Each chunk splits its rows branch-free into its own stretch of scratch (left rows, then
  // right rows) and records its left count; the chunks' sides are then copied back in chunk
  // order. Both loops hand out the chunks alike (static), so a chunk's stretch is read back by
  // the thread that wrote it, from its own cache.
#pragma omp for schedule(static)
  for (size_t c = 0; c < chunks_; ++c) {
    const size_t begin = c * chunk_;
    const size_t len = std::min(n_, begin + chunk_) - begin;
    int32_t local_right[kPartitionChunk];
    int32_t* local_left = scratch_ + begin;
    size_t l = 0;
    size_t r = 0;
    for (size_t i = 0; i < len; ++i) {
      if (begin + i + kPartitionAhead < n_) {
        __builtin_prefetch(column_ + ids_[begin + i + kPartitionAhead]);
      }
      const int32_t row = ids_[begin + i];
      const bool go_left = GoesLeft(column_, row, threshold_, missing_left_);
      local_left[l] = row;
      local_right[r] = row;
      l += go_left ? 1 : 0;
      r += go_left ? 0 : 1;
    }
    std::copy(local_right, local_right + r, local_left + l);
    left_count_[c] = l;
  }
}

size_t RowPartition::Place() {
  // Every thread forms the chunks' places from the counts itself, which costs less than
  // waiting for one thread to do it.
  thread_local std::vector<size_t> left_before;
  left_before.resize(chunks_ + 1);
  left_before[0] = 0;
  for (size_t c = 0; c < chunks_; ++c) left_before[c + 1] = left_before[c] + left_count_[c];
  const size_t total = left_before[chunks_];
  // Each chunk copies its two sides into place and, for the smaller side, gathers their rows'
  // values at the rows' positions within that side.
  const bool left_is_smaller = total <= n_ - total;
  const size_t block = 2 * static_cast<size_t>(outputs_);
#pragma omp for schedule(static) nowait
  for (size_t c = 0; c < chunks_; ++c) {
    const size_t begin = c * chunk_;
    const size_t len = std::min(n_, begin + chunk_) - begin;
    const size_t l = left_count_[c];
    const int32_t* local = scratch_ + begin;
    const size_t left_at = left_before[c];
    const size_t right_at = begin - left_at;
    std::copy(local, local + l, ids_ + left_at);
    std::copy(local + l, local + len, ids_ + total + right_at);
    if (smaller_blocks_ == nullptr) continue;
    if (left_is_smaller) {
      GatherRows(local, l, gradients_, hessians_, static_cast<size_t>(outputs_),
                 smaller_blocks_ + left_at * block, one_hessian_);
    } else {
      GatherRows(local + l, len - l, gradients_, hessians_, static_cast<size_t>(outputs_),
                 smaller_blocks_ + right_at * block, one_hessian_);
    }
  }
  return total;
}

size_t PartitionSegment(const uint8_t* col, int32_t threshold_bin, int32_t default_left,
                        int32_t* ids, size_t n, int32_t* scratch, const double* gradients,
                        const double* hessians, int32_t outputs, double* smaller_blocks) {
  RowPartition partition(col, threshold_bin, default_left, ids, n, scratch, gradients, hessians,
                         outputs, smaller_blocks);
  size_t nl = 0;
#pragma omp parallel if (partition.Parallel())
  {
    partition.Classify();
    const size_t total = partition.Place();
#pragma omp master
    nl = total;
  }
  return nl;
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

int PassThreads(bool parallel, bool in_team) {
  // Inside a region that already holds every active level (trees grown side by side), a new
  // region runs on its calling thread alone.
  if (!parallel) return 1;
  if (in_team) return omp_get_num_threads();
  return omp_get_active_level() < omp_get_max_active_levels() ? omp_get_max_threads() : 1;
}

SplitCandidate ReduceSlots(const std::vector<SplitCandidate>& slots, int32_t leaf) {
  SplitCandidate best = NoSplit(leaf);
  for (const SplitCandidate& s : slots) {
    if (s.feature == -1) continue;
    if (s.gain > best.gain) best = s;
  }
  return best;
}

std::vector<double> GatherBlocks(const int32_t* rows, size_t n, const double* gradients,
                                 const double* hessians, int32_t outputs) {
  std::vector<double> out(n * 2 * static_cast<size_t>(outputs));
  GatherRows(rows, n, gradients, hessians, static_cast<size_t>(outputs), out.data());
  return out;
}

void MarkLeaves(const int32_t* arena, const std::vector<size_t>& leaf_begin,
                const std::vector<size_t>& leaf_count, int32_t num_leaves, size_t num_data,
                int16_t* leaf_of_row) {
  // Each task writes one stretch of leaf_of_row, whole cache lines of it, so no two threads
  // write into one line (a thread per leaf writes rows all over the array, and the lines go back
  // and forth between the cores); every leaf's rows are ascending, so a binary search finds
  // those of the stretch.
  constexpr size_t kLine = 64 / sizeof(int16_t);
  const bool parallel = num_data * 4 >= (size_t{1} << 16);
  const size_t tasks = parallel ? 64 : 1;
  const auto bound = [&](size_t t) {
    return t >= tasks ? num_data : (num_data * t / tasks) / kLine * kLine;
  };
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (size_t t = 0; t < tasks; ++t) {
    const int32_t lo = static_cast<int32_t>(bound(t));
    const int32_t hi = static_cast<int32_t>(bound(t + 1));
    for (int32_t l = 0; l < num_leaves; ++l) {
      const int32_t* rows = arena + leaf_begin[static_cast<size_t>(l)];
      const int32_t* end = rows + leaf_count[static_cast<size_t>(l)];
      const int16_t leaf = static_cast<int16_t>(l);
      for (const int32_t* r = std::lower_bound(rows, end, lo); r != end && *r < hi; ++r) {
        leaf_of_row[*r] = leaf;
      }
    }
  }
}

void MarkAllRows(const int32_t* ids, size_t count, int16_t* leaf_of_row) {
  const int64_t n = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static) if (n >= (1 << 16))
  for (int64_t i = 0; i < n; ++i) leaf_of_row[ids[i]] = 0;
}

bool NoSplitCanGain(const Config& cfg, const int32_t* ids, size_t count, const double* gradients,
                    int32_t outputs) {
  if (cfg.min_gain_to_split < 0.0) return false;
  const size_t K = static_cast<size_t>(outputs);
  const int64_t n = static_cast<int64_t>(count);
  auto row_zero = [&](int64_t i) {
    const double* g = gradients + static_cast<size_t>(ids[i]) * K;
    for (size_t k = 0; k < K; ++k) {
      if (g[k] != 0.0) return false;
    }
    return true;
  };
  // Most calls meet a non-zero gradient among the first rows.
  const int64_t head = std::min<int64_t>(n, 64);
  for (int64_t i = 0; i < head; ++i) {
    if (!row_zero(i)) return false;
  }
  bool all_zero = true;
#pragma omp parallel for schedule(static) reduction(&& : all_zero) if (n >= (1 << 16))
  for (int64_t i = head; i < n; ++i) {
    all_zero = all_zero && row_zero(i);
  }
  return all_zero;
}

}  // namespace grower_detail
}  // namespace ferrowick
