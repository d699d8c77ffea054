#include "engine/predict/predict.h"

// GCC 12's AVX-512 intrinsics pass an "undefined" vector for lanes that their full mask never
// reads, which its -Wmaybe-uninitialized and -Wuninitialized take for a real read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "engine/attention/attention_params.h"
#include "engine/attention/vector_isa.h"
#include "engine/booster.h"
#include "engine/model/model.h"
#include "engine/predict/attention_block.h"
#include "engine/predict/prediction_tables.h"
#include "icl/icl_engine.h"

namespace ferrowick {

namespace {

// Records never exceed these (validated configurations; the model reader refuses more).
constexpr int32_t kMaxTokens = 16;
constexpr int32_t kMaxHeads = 4;

// Grows v to at least n entries; never shrinks, so a thread's scratch settles after first use.
template <typename V>
void GrowTo(V& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// The score scale of the per-row evaluation, which rounds the double reciprocal.
float RowScoreScale(const IterationRecord& record) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(record.d_attn)));
}

const std::vector<BinMapper>& ChooseMappers(const Booster& booster) {
  static const std::vector<BinMapper> kNone;
  if (!booster.model.bin_mappers.empty()) return booster.model.bin_mappers;
  if (booster.train_data && booster.train_data->bin_mappers) return booster.train_data->GetBinMappers();
  if (!booster.train_data) {
    throw DataError("The booster has no training dataset and its model has no bin mappers; "
                    "load a trained model before predicting.");
  }
  return kNone;
}

void ApplyThreadCount(const Config& config) { ApplyNumThreads(config.num_threads); }

void CheckFeatureCount(const char* what, int32_t F, size_t mapper_count) {
  if (static_cast<size_t>(F) != mapper_count || F < 0) {
    throw DataError(std::string(what) + ": num_features=" + std::to_string(F) +
                    " does not match the " + std::to_string(mapper_count) +
                    " features the model was trained on");
  }
}

// Rough cost of one row through one record, in tree walks: its trees plus its attention scores.
double RowWork(const IterationRecord& record) {
  const double T = record.num_tokens;
  const double H = std::max(1, record.num_heads);
  return T + 1.0 + H * T * (record.tier >= 2 ? T : 1.0);
}

// Below this much work a batch is predicted on the calling thread: waking a sleeping team costs
// about a millisecond, more than a small batch takes on its own.
constexpr double kParallelPredictWork = 100000.0;

// Rows of a block: their bins are held feature-major (feature f of row j at f * kBlock + j), and
// their trees are walked side by side.
constexpr int32_t kBlock = 64;

// A tree laid out for walking blocks of rows: one record per node, children as in Tree.
struct WalkNode {
  int32_t left;
  int32_t right;
  int32_t bin_offset;  // split feature x kBlock
  uint8_t threshold;
  uint8_t missing_left;  // 1 when bin 0 goes left
};

// A numerical node decided on the raw value. For a mapper with strictly increasing bounds u, a
// number x falls in bin min(#{k : u[k] < x}, size - 1) + 1, so bins 1 .. t (1 <= t < size) hold
// exactly the numbers x <= u[t - 1]; t >= size holds every number (bound +inf) and t = 0 none
// (bound NaN, which no comparison passes). A NaN is bin 0, so it follows the missing direction.
struct ValueNode {
  uint32_t feature_missing_left;  // split feature, with bit 31 set when a NaN goes left
  float bound;                    // numbers x <= bound go left
  int32_t left;
  int32_t right;
};

constexpr uint32_t kMissingLeftBit = 0x80000000u;

// The vector walk's layout of a tree walked on values: 8-byte entries, the two children of a node
// side by side (left at `child`, right at child + 1), so that one 64-bit load per row and step
// fetches all a node holds. meta: bits 0-15 the left child's entry, bits 16-28 the split feature,
// bit 29 set when the left child is a leaf, bit 30 when the right one is, bit 31 when a NaN goes
// left. A leaf's entry is never read: the walk stops on the parent's bit.
struct PairEntry {
  float bound;
  uint32_t meta;
};

constexpr int32_t kMaxPairEntries = 1 << 16;
constexpr uint32_t kMaxPairFeature = (1u << 13) - 1;
constexpr uint32_t kLeftLeafBit = 1u << 29;
constexpr uint32_t kRightLeafBit = 1u << 30;
// Trees of at most this many entries (31 leaves take 61) keep them in registers during the
// AVX-512 walk.
constexpr size_t kRegisterEntries = 64;
// Entries that the AVX2 walk picks from two registers instead of gathering them: the nodes of the
// first three levels below the root, at least.
constexpr size_t kHeadEntries = 16;

// The tree's entries, breadth first from the root, and the leaf of each leaf entry; empty when
// the tree has too many nodes or too high a feature for the 16- and 13-bit fields.
void MakePairEntries(const std::vector<ValueNode>& nodes, std::vector<PairEntry>& entries,
                     std::vector<int32_t>& entry_leaf) {
  entries.clear();
  entry_leaf.clear();
  if (2 * nodes.size() + 1 > static_cast<size_t>(kMaxPairEntries)) return;
  std::vector<int32_t> of_entry = {0};  // the node (>= 0) or ~leaf each entry stands for
  for (size_t e = 0; e < of_entry.size(); ++e) {
    const int32_t v = of_entry[e];
    if (v < 0) continue;
    const ValueNode& nd = nodes[static_cast<size_t>(v)];
    if ((nd.feature_missing_left & ~kMissingLeftBit) > kMaxPairFeature ||
        of_entry.size() + 2 > static_cast<size_t>(kMaxPairEntries)) {
      return;
    }
    of_entry.push_back(nd.left);
    of_entry.push_back(nd.right);
  }
  entries.resize(of_entry.size());
  entry_leaf.assign(of_entry.size(), 0);
  uint32_t next_child = 1;
  for (size_t e = 0; e < of_entry.size(); ++e) {
    const int32_t v = of_entry[e];
    if (v < 0) {
      entries[e] = PairEntry{0.0f, 0u};
      entry_leaf[e] = ~v;
      continue;
    }
    const ValueNode& nd = nodes[static_cast<size_t>(v)];
    const uint32_t feature = nd.feature_missing_left & ~kMissingLeftBit;
    entries[e] = PairEntry{nd.bound, next_child | feature << 16 | (nd.left < 0 ? kLeftLeafBit : 0u) |
                                         (nd.right < 0 ? kRightLeafBit : 0u) |
                                         (nd.feature_missing_left & kMissingLeftBit)};
    next_child += 2;
  }
}

// A node of the mask walk: rows that go right at it rule out the leaves of its left subtree, the
// zero bits of mask (leaves 0-31 in mask[0], 32-63 in mask[1]). A row's leaf is the leftmost one
// that no node rules out: at the nodes on its path where it goes right, its leaf lies in the right
// subtree; at any node off its path, its leaf lies in neither subtree; and a leaf left of it parts
// from its path at a node where the path goes right. So every node is tested, each with the
// walk's rule, and no gather is needed.
struct MaskNode {
  int32_t value_offset;  // split feature x kBlock, in the block's feature-major values
  float bound;           // numbers x <= bound go left
  uint32_t mask[2];
  uint32_t missing_left;  // 1 when a NaN goes left
};

constexpr int32_t kMaxMaskLeaves = 64;
constexpr int64_t kMaskFeaturesPerTree = 32;

struct WalkTree {
  const Tree* tree = nullptr;
  std::vector<WalkNode> nodes;
  bool numeric = true;  // no categorical node: the compact rule applies
  // Every node numerical, on a feature whose mapper has strictly increasing bounds: the tree is
  // walked on the rows' raw values (value_nodes), no bin needed.
  bool on_values = false;
  std::vector<ValueNode> value_nodes;
  // The same tree for the vector walk (empty when it does not fit its fields).
  std::vector<PairEntry> pair_entries;
  std::vector<int32_t> entry_leaf;
  // The entries' bounds and metas apart, zero-padded to kRegisterEntries, for trees of at most
  // that many entries; empty otherwise.
  std::vector<float> entry_bounds;
  std::vector<uint32_t> entry_metas;
  // The first kHeadEntries entries' bounds and metas apart (zero past the tree's entries), for
  // the AVX2 walk's steps near the root.
  float head_bounds[kHeadEntries] = {};
  uint32_t head_metas[kHeadEntries] = {};
  // The tree's nodes for the mask walk of a tree walked on values with 2 to 64 leaves (else
  // empty), and the leaf of each bit of the leaf sets, leaves numbered from the left.
  std::vector<MaskNode> mask_nodes;
  std::vector<int32_t> bit_leaf;
};

// The mask walk's nodes of a tree of value nodes: leaves numbered from the left by a walk of the
// tree, each node's mask clearing the bits of its left subtree's leaves. Both stay empty for a
// tree that reaches more than kMaxMaskLeaves leaves.
void MakeMaskNodes(const std::vector<ValueNode>& nodes, std::vector<MaskNode>& out, std::vector<int32_t>& bit_leaf) {
  out.clear();
  bit_leaf.clear();
  bool fits = true;
  // Returns the bits of the subtree at child (a node >= 0, or ~leaf), numbering its leaves from
  // bit_leaf's size on.
  auto walk = [&](auto&& self, int32_t child) -> uint64_t {
    if (child < 0) {
      if (bit_leaf.size() >= static_cast<size_t>(kMaxMaskLeaves)) {
        fits = false;
        return 0;
      }
      const uint64_t bit = uint64_t{1} << bit_leaf.size();
      bit_leaf.push_back(~child);
      return bit;
    }
    const ValueNode& nd = nodes[static_cast<size_t>(child)];
    const uint64_t left = self(self, nd.left);
    const uint64_t right = self(self, nd.right);
    out.push_back(MaskNode{static_cast<int32_t>(nd.feature_missing_left & ~kMissingLeftBit) * kBlock, nd.bound,
                           {static_cast<uint32_t>(~left), static_cast<uint32_t>(~left >> 32)},
                           nd.feature_missing_left >> 31});
    return left | right;
  };
  walk(walk, 0);
  if (!fits) {
    out.clear();
    bit_leaf.clear();
  }
}

WalkTree MakeWalkTree(const Tree& tree, const std::vector<BinMapper>& mappers,
                      const std::vector<uint8_t>& increasing) {
  WalkTree w;
  w.tree = &tree;
  if (tree.num_leaves <= 1) return w;
  const size_t nodes = tree.split_feature.size();
  w.nodes.resize(nodes);
  w.value_nodes.resize(nodes);
  w.on_values = true;
  for (size_t k = 0; k < nodes; ++k) {
    w.numeric = w.numeric && tree.is_categorical[k] == 0;
    w.nodes[k] = WalkNode{tree.left_child[k], tree.right_child[k], tree.split_feature[k] * kBlock,
                          tree.threshold_bin[k], static_cast<uint8_t>(tree.default_left[k] == 1)};
    const int32_t f = tree.split_feature[k];
    const bool by_value = tree.is_categorical[k] == 0 && f >= 0 &&
                          static_cast<size_t>(f) < increasing.size() && increasing[static_cast<size_t>(f)];
    w.on_values = w.on_values && by_value;
    if (!by_value) continue;
    const std::vector<float>& bounds = mappers[static_cast<size_t>(f)].upper_bounds;
    const size_t t = tree.threshold_bin[k];
    const float bound = t == 0 ? std::numeric_limits<float>::quiet_NaN()
                        : t >= bounds.size() ? std::numeric_limits<float>::infinity()
                                             : bounds[t - 1];
    w.value_nodes[k] = ValueNode{static_cast<uint32_t>(f) | (tree.default_left[k] == 1 ? kMissingLeftBit : 0u),
                                 bound, tree.left_child[k], tree.right_child[k]};
  }
  if (!w.on_values) {
    w.value_nodes.clear();
  } else {
    MakePairEntries(w.value_nodes, w.pair_entries, w.entry_leaf);
  }
  if (w.on_values && tree.num_leaves <= kMaxMaskLeaves) MakeMaskNodes(w.value_nodes, w.mask_nodes, w.bit_leaf);
  for (size_t e = 0; e < w.pair_entries.size() && e < kHeadEntries; ++e) {
    w.head_bounds[e] = w.pair_entries[e].bound;
    w.head_metas[e] = w.pair_entries[e].meta;
  }
  if (!w.pair_entries.empty() && w.pair_entries.size() <= kRegisterEntries) {
    w.entry_bounds.assign(kRegisterEntries, 0.0f);
    w.entry_metas.assign(kRegisterEntries, 0u);
    for (size_t e = 0; e < w.pair_entries.size(); ++e) {
      w.entry_bounds[e] = w.pair_entries[e].bound;
      w.entry_metas[e] = w.pair_entries[e].meta;
    }
  }
  return w;
}

// Walks the `count` rows of a block side by side from the root, next(j, node) being the child that
// row j takes at node. The rows still walking are kept in a list that shrinks as rows reach their
// leaves, so the rows' paths overlap and no step is spent on a finished row.
template <typename Next>
void WalkSideBySide(int count, int32_t* leaves, Next&& next) {
  int32_t at[kBlock];
  int32_t active[kBlock];
  for (int j = 0; j < count; ++j) {
    at[j] = 0;
    active[j] = j;
  }
  int walking = count;
  while (walking > 0) {
    int still = 0;
    for (int a = 0; a < walking; ++a) {
      const int32_t j = active[a];
      const int32_t to = next(j, at[j]);
      at[j] = to;
      active[still] = j;
      still += to >= 0 ? 1 : 0;
    }
    walking = still;
  }
  for (int j = 0; j < count; ++j) leaves[j] = ~at[j];
}

// WalkBlock's leaves from the raw values of the rows (row j's F values at rows + j * F), for a
// tree walked on values: the same branch at every node, as the bounds are the bins' edges.
void WalkValues(const WalkTree& w, const float* rows, size_t F, int count, int32_t* leaves) {
  const ValueNode* nodes = w.value_nodes.data();
  WalkSideBySide(count, leaves, [&](int32_t j, int32_t node) {
    const ValueNode& nd = nodes[node];
    const float x = rows[static_cast<size_t>(j) * F + (nd.feature_missing_left & ~kMissingLeftBit)];
    const bool left = (x <= nd.bound) | ((x != x) & ((nd.feature_missing_left >> 31) != 0));
    return Tree::Select(nd.left, nd.right, left);
  });
}

// Tree::FindLeaf for the `count` rows of a block. In a numerical node a row goes left iff its bin
// b is 1 to the threshold, or b is 0 and the missing bin goes left; b - 1 as a byte is 255 for
// b = 0, never below a threshold, so the rule needs no branch.
void WalkBlock(const WalkTree& w, const uint8_t* bins, int count, int32_t* leaves) {
  const Tree& tree = *w.tree;
  if (tree.num_leaves <= 1) {
    for (int j = 0; j < count; ++j) leaves[j] = 0;
    return;
  }
  if (!w.numeric) {
    for (int j = 0; j < count; ++j) {
      leaves[j] = Tree::FindLeafBy(tree, [&](int32_t f) { return bins[f * kBlock + j]; });
    }
    return;
  }
  const WalkNode* nodes = w.nodes.data();
  WalkSideBySide(count, leaves, [&](int32_t j, int32_t node) {
    const WalkNode& nd = nodes[node];
    const uint8_t b = bins[nd.bin_offset + j];
    const bool left = (static_cast<uint8_t>(b - 1) < nd.threshold) | ((b == 0) & (nd.missing_left != 0));
    return Tree::Select(nd.left, nd.right, left);
  });
}

// The entries of eight lanes' current nodes as (bounds, metas), in lane order. Lanes outside
// active load nothing.
__attribute__((target("avx2"))) inline void GatherEntriesAvx2(const long long* entries, __m256i at,
                                                               __m256i active, __m256& bounds,
                                                               __m256i& metas) {
  const __m256i lo_mask = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(active));
  const __m256i hi_mask = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(active, 1));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_mask_i32gather_epi64(zero, entries, _mm256_castsi256_si128(at), lo_mask, 8);
  const __m256i hi = _mm256_mask_i32gather_epi64(zero, entries, _mm256_extracti128_si256(at, 1), hi_mask, 8);
  // (b0 m0 b1 m1 b2 m2 b3 m3), (b4 m4 ...) -> lanes (0 1 4 5 | 2 3 6 7), then back in order.
  const __m256 even = _mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 odd = _mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(3, 1, 3, 1));
  bounds = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
  metas = _mm256_permute4x64_epi64(_mm256_castps_si256(odd), 0xD8);
}

// One step of eight lanes at nodes whose entries are (bound, meta): the lanes in active move to
// the child WalkValues would take; returns those of them that are still at a node.
__attribute__((target("avx2"))) inline __m256i StepPairsAvx2(const float* rows, __m256i row, __m256 bound,
                                                             __m256i meta, __m256i& at, __m256i active) {
  const __m256i child = _mm256_and_si256(meta, _mm256_set1_epi32(0xFFFF));
  const __m256i feature = _mm256_and_si256(_mm256_srli_epi32(meta, 16), _mm256_set1_epi32(kMaxPairFeature));
  const __m256 x = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), rows, _mm256_add_epi32(row, feature),
                                            _mm256_castsi256_ps(active), 4);
  const __m256i le = _mm256_castps_si256(_mm256_cmp_ps(x, bound, _CMP_LE_OQ));
  const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  const __m256i left = _mm256_or_si256(le, _mm256_and_si256(nan, _mm256_srai_epi32(meta, 31)));
  // left is -1 or 0: child + 1 + left is the left or the right child.
  const __m256i next = _mm256_add_epi32(_mm256_add_epi32(child, _mm256_set1_epi32(1)), left);
  at = _mm256_blendv_epi8(at, next, active);
  const __m256i leaf_bit = _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<int>(kRightLeafBit)),
                                              _mm256_set1_epi32(static_cast<int>(kLeftLeafBit)), left);
  const __m256i at_leaf = _mm256_cmpeq_epi32(_mm256_and_si256(meta, leaf_bit), leaf_bit);
  return _mm256_andnot_si256(at_leaf, active);
}

// WalkValues with AVX2 gathers over the tree's pair entries: the block's rows as vectors of eight,
// stepped side by side so that their loads overlap. Lanes beyond count load nothing.
__attribute__((target("avx2"))) void WalkPairsAvx2(const WalkTree& w, const float* rows, size_t F,
                                                    int count, int32_t* leaves) {
  constexpr int kVectors = kBlock / 8;
  static_assert(kBlock % 8 == 0, "whole vectors of eight rows");
  static_assert(sizeof(PairEntry) == 8, "one 64-bit load per entry");
  const long long* entries = reinterpret_cast<const long long*>(w.pair_entries.data());
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i f = _mm256_set1_epi32(static_cast<int>(F));
  __m256i row[kVectors];
  __m256i active[kVectors];
  __m256i at[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    const __m256i j = _mm256_add_epi32(lane, _mm256_set1_epi32(8 * v));
    row[v] = _mm256_mullo_epi32(j, f);
    active[v] = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), j);
    at[v] = _mm256_setzero_si256();
  }
  // Every lane starts at the root (a node: the tree has two leaves or more), the same entry.
  const __m256 root_bound = _mm256_set1_ps(w.pair_entries[0].bound);
  const __m256i root_meta = _mm256_set1_epi32(static_cast<int>(w.pair_entries[0].meta));
  for (int v = 0; v < kVectors; ++v) active[v] = StepPairsAvx2(rows, row[v], root_bound, root_meta, at[v], active[v]);
  // While a vector's lanes are all among the first kHeadEntries entries, permutes of two registers
  // pick their entries; past them, gathers fetch them. Either way a lane reads its own entry.
  static_assert(kHeadEntries == 16, "two registers of eight entries");
  const __m256 head_lo = _mm256_loadu_ps(w.head_bounds);
  const __m256 head_hi = _mm256_loadu_ps(w.head_bounds + 8);
  const __m256i meta_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.head_metas));
  const __m256i meta_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.head_metas + 8));
  const __m256i last_head = _mm256_set1_epi32(static_cast<int>(kHeadEntries) - 1);
  for (;;) {
    __m256i any = active[0];
    for (int v = 1; v < kVectors; ++v) any = _mm256_or_si256(any, active[v]);
    if (_mm256_testz_si256(any, any)) break;
    for (int v = 0; v < kVectors; ++v) {
      if (_mm256_testz_si256(active[v], active[v])) continue;
      __m256 bound;
      __m256i meta;
      const __m256i beyond = _mm256_and_si256(_mm256_cmpgt_epi32(at[v], last_head), active[v]);
      if (_mm256_testz_si256(beyond, beyond)) {
        // Bit 3 of the entry picks the register, bits 0-2 the lane within it.
        const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(at[v], 28));
        bound = _mm256_blendv_ps(_mm256_permutevar8x32_ps(head_lo, at[v]), _mm256_permutevar8x32_ps(head_hi, at[v]), upper);
        meta = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(meta_lo, at[v])),
                                                    _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(meta_hi, at[v])), upper));
      } else {
        GatherEntriesAvx2(entries, at[v], active[v], bound, meta);
      }
      active[v] = StepPairsAvx2(rows, row[v], bound, meta, at[v], active[v]);
    }
  }
  int32_t reached[kBlock];
  for (int v = 0; v < kVectors; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(reached + 8 * v), at[v]);
  for (int j = 0; j < count; ++j) leaves[j] = w.entry_leaf[static_cast<size_t>(reached[j])];
}

// StepPairsAvx2 for sixteen lanes, the lanes in active as a mask.
__attribute__((target("avx512f"))) inline __mmask16 StepPairsAvx512(const float* rows, __m512i row, __m512 bound,
                                                                   __m512i meta, __m512i& at, __mmask16 active) {
  const __m512i child = _mm512_and_si512(meta, _mm512_set1_epi32(0xFFFF));
  const __m512i feature = _mm512_and_si512(_mm512_srli_epi32(meta, 16), _mm512_set1_epi32(kMaxPairFeature));
  const __m512 x = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), active, _mm512_add_epi32(row, feature), rows, 4);
  const __mmask16 nan_left = _mm512_test_epi32_mask(meta, _mm512_set1_epi32(static_cast<int>(kMissingLeftBit)));
  const __mmask16 left = _mm512_cmp_ps_mask(x, bound, _CMP_LE_OQ) | (_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q) & nan_left);
  const __m512i right_child = _mm512_add_epi32(child, _mm512_set1_epi32(1));
  at = _mm512_mask_mov_epi32(at, active, _mm512_mask_blend_epi32(left, right_child, child));
  const __mmask16 left_leaf = _mm512_test_epi32_mask(meta, _mm512_set1_epi32(static_cast<int>(kLeftLeafBit)));
  const __mmask16 right_leaf = _mm512_test_epi32_mask(meta, _mm512_set1_epi32(static_cast<int>(kRightLeafBit)));
  const __mmask16 at_leaf = (left & left_leaf) | (static_cast<__mmask16>(~left) & right_leaf);
  return active & static_cast<__mmask16>(~at_leaf);
}

constexpr int kWalkVectors512 = kBlock / 16;
static_assert(kBlock % 16 == 0, "whole vectors of sixteen rows");

// The AVX-512 walk's steps after the root, each lane's entry gathered from the tree's entries.
__attribute__((target("avx512f"))) void WalkGatheredEntries(const WalkTree& w, const float* rows,
                                                          const __m512i* row, __m512i* at, __mmask16* active) {
  const long long* entries = reinterpret_cast<const long long*>(w.pair_entries.data());
  // An entry pair (bound, meta) per 64-bit element: bounds at the even floats, metas at the odd.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  for (;;) {
    __mmask16 any = active[0];
    for (int v = 1; v < kWalkVectors512; ++v) any = any | active[v];
    if (any == 0) break;
    for (int v = 0; v < kWalkVectors512; ++v) {
      const __m512i lo = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(active[v]),
                                                     _mm512_castsi512_si256(at[v]), entries, 8);
      const __m512i hi = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(active[v] >> 8),
                                                     _mm512_extracti64x4_epi64(at[v], 1), entries, 8);
      const __m512 bound = _mm512_castsi512_ps(_mm512_permutex2var_epi32(lo, even, hi));
      active[v] = StepPairsAvx512(rows, row[v], bound, _mm512_permutex2var_epi32(lo, odd, hi), at[v], active[v]);
    }
  }
}

// WalkGatheredEntries for a tree with entry_bounds: its bounds and metas lie in four registers
// each, and a lane's entry is picked by permutes instead of a memory gather.
// Every lane reads the entry the gather would, so the walk takes the same branches.
__attribute__((target("avx512f"))) void WalkRegisterEntries(const WalkTree& w, const float* rows,
                                                          const __m512i* row, __m512i* at, __mmask16* active) {
  static_assert(kRegisterEntries == 64, "four vectors of sixteen entries");
  __m512 b[4];
  __m512i m[4];
  for (int q = 0; q < 4; ++q) {
    b[q] = _mm512_loadu_ps(w.entry_bounds.data() + 16 * q);
    m[q] = _mm512_loadu_si512(w.entry_metas.data() + 16 * q);
  }
  const __m512i upper_half = _mm512_set1_epi32(32);
  for (;;) {
    __mmask16 any = active[0];
    for (int v = 1; v < kWalkVectors512; ++v) any = any | active[v];
    if (any == 0) break;
    for (int v = 0; v < kWalkVectors512; ++v) {
      // The permutes read bits 0-4 of the entry; bit 5 picks the half.
      const __mmask16 upper = _mm512_test_epi32_mask(at[v], upper_half);
      const __m512 bound = _mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(b[0], at[v], b[1]),
                                                _mm512_permutex2var_ps(b[2], at[v], b[3]));
      const __m512i meta = _mm512_mask_blend_epi32(upper, _mm512_permutex2var_epi32(m[0], at[v], m[1]),
                                                   _mm512_permutex2var_epi32(m[2], at[v], m[3]));
      active[v] = StepPairsAvx512(rows, row[v], bound, meta, at[v], active[v]);
    }
  }
}

// WalkPairsAvx2 with the block's rows as four vectors of sixteen and mask registers for the lanes
// still walking: each lane takes the same branches.
__attribute__((target("avx512f"))) void WalkPairsAvx512(const WalkTree& w, const float* rows, size_t F,
                                                      int count, int32_t* leaves) {
  constexpr int kVectors = kWalkVectors512;
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512i row[kVectors];
  __m512i at[kVectors];
  __mmask16 active[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    const __m512i j = _mm512_add_epi32(lane, _mm512_set1_epi32(16 * v));
    row[v] = _mm512_mullo_epi32(j, _mm512_set1_epi32(static_cast<int>(F)));
    active[v] = _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(count), j);
    at[v] = _mm512_setzero_si512();
  }
  // Every lane starts at the root (a node: the tree has two leaves or more), the same entry.
  const __m512 root_bound = _mm512_set1_ps(w.pair_entries[0].bound);
  const __m512i root_meta = _mm512_set1_epi32(static_cast<int>(w.pair_entries[0].meta));
  for (int v = 0; v < kVectors; ++v) active[v] = StepPairsAvx512(rows, row[v], root_bound, root_meta, at[v], active[v]);
  if (!w.entry_bounds.empty()) {
    WalkRegisterEntries(w, rows, row, at, active);
  } else {
    WalkGatheredEntries(w, rows, row, at, active);
  }
  int32_t reached[kBlock];
  for (int v = 0; v < kVectors; ++v) _mm512_storeu_si512(reached + 16 * v, at[v]);
  for (int j = 0; j < count; ++j) leaves[j] = w.entry_leaf[static_cast<size_t>(reached[j])];
}

// Each row's leaf from its leaf set: the leftmost leaf that no node ruled out.
template <int kWords>
inline __attribute__((always_inline)) void PickMaskLeaves(const uint32_t (*bits)[kBlock], const int32_t* bit_leaf,
                                                          int count, int32_t* leaves) {
  for (int j = 0; j < count; ++j) {
    // A row's own leaf is never ruled out, so some word has a bit set.
    const int k = kWords == 1 || bits[0][j] != 0 ? 0 : 1;
    leaves[j] = bit_leaf[32 * k + __builtin_ctz(bits[k][j])];
  }
}

// The leaves of a block's rows in a tree with mask nodes, from the block's values feature-major
// (feature f of row j at values[f * kBlock + j]): eight rows per vector, every node tested, the
// leaf sets in kWords words of 32 leaves.
template <int kWords>
__attribute__((target("avx2"))) void WalkMasksAvx2(const WalkTree& w, const float* values, int count,
                                                    int32_t* leaves) {
  constexpr int kVectors = kBlock / 8;
  const int vectors = (count + 7) / 8;
  __m256i set[kWords][kVectors];
  for (int k = 0; k < kWords; ++k) {
    for (int v = 0; v < kVectors; ++v) set[k][v] = _mm256_set1_epi32(-1);
  }
  for (const MaskNode& nd : w.mask_nodes) {
    const __m256 bound = _mm256_set1_ps(nd.bound);
    __m256i mask[kWords];
    for (int k = 0; k < kWords; ++k) mask[k] = _mm256_set1_epi32(static_cast<int>(nd.mask[k]));
    const float* x = values + nd.value_offset;
    if (nd.missing_left != 0) {
      for (int v = 0; v < vectors; ++v) {
        const __m256 xv = _mm256_loadu_ps(x + 8 * v);
        const __m256 left = _mm256_or_ps(_mm256_cmp_ps(xv, bound, _CMP_LE_OQ), _mm256_cmp_ps(xv, xv, _CMP_UNORD_Q));
        for (int k = 0; k < kWords; ++k) {
          set[k][v] = _mm256_and_si256(set[k][v], _mm256_or_si256(_mm256_castps_si256(left), mask[k]));
        }
      }
    } else {
      for (int v = 0; v < vectors; ++v) {
        const __m256 left = _mm256_cmp_ps(_mm256_loadu_ps(x + 8 * v), bound, _CMP_LE_OQ);
        for (int k = 0; k < kWords; ++k) {
          set[k][v] = _mm256_and_si256(set[k][v], _mm256_or_si256(_mm256_castps_si256(left), mask[k]));
        }
      }
    }
  }
  alignas(32) uint32_t bits[kWords][kBlock];
  for (int k = 0; k < kWords; ++k) {
    for (int v = 0; v < vectors; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(bits[k] + 8 * v), set[k][v]);
  }
  PickMaskLeaves<kWords>(bits, w.bit_leaf.data(), count, leaves);
}

// WalkMasksAvx2 with sixteen rows per vector: a node's comparison is a mask register, and the
// lanes that go right clear the node's left-subtree bits with one masked AND. Each lane keeps the
// same leaf set.
template <int kWords>
__attribute__((target("avx512f"))) void WalkMasksAvx512(const WalkTree& w, const float* values, int count,
                                                      int32_t* leaves) {
  constexpr int kVectors = kBlock / 16;
  static_assert(kBlock % 16 == 0, "whole vectors of sixteen rows");
  const int vectors = (count + 15) / 16;
  __m512i set[kWords][kVectors];
  for (int k = 0; k < kWords; ++k) {
    for (int v = 0; v < kVectors; ++v) set[k][v] = _mm512_set1_epi32(-1);
  }
  for (const MaskNode& nd : w.mask_nodes) {
    const __m512 bound = _mm512_set1_ps(nd.bound);
    __m512i mask[kWords];
    for (int k = 0; k < kWords; ++k) mask[k] = _mm512_set1_epi32(static_cast<int>(nd.mask[k]));
    const float* x = values + nd.value_offset;
    for (int v = 0; v < vectors; ++v) {
      const __m512 xv = _mm512_loadu_ps(x + 16 * v);
      __mmask16 left = _mm512_cmp_ps_mask(xv, bound, _CMP_LE_OQ);
      if (nd.missing_left != 0) left = static_cast<__mmask16>(left | _mm512_cmp_ps_mask(xv, xv, _CMP_UNORD_Q));
      const __mmask16 right = static_cast<__mmask16>(~left);
      for (int k = 0; k < kWords; ++k) set[k][v] = _mm512_mask_and_epi32(set[k][v], right, set[k][v], mask[k]);
    }
  }
  alignas(64) uint32_t bits[kWords][kBlock];
  for (int k = 0; k < kWords; ++k) {
    for (int v = 0; v < vectors; ++v) _mm512_store_si512(bits[k] + 16 * v, set[k][v]);
  }
  PickMaskLeaves<kWords>(bits, w.bit_leaf.data(), count, leaves);
}

// The block's rows feature-major for the mask walk: values[f * kBlock + j] = X[(i0 + j) * F + f],
// 0 for the rows past m.
void TransposeBlock(const float* X, size_t F, int32_t i0, int m, float* values) {
  for (int j = 0; j < m; ++j) {
    const float* row = X + static_cast<size_t>(i0 + j) * F;
    for (size_t f = 0; f < F; ++f) values[f * kBlock + static_cast<size_t>(j)] = row[f];
  }
  for (size_t f = 0; f < F; ++f) {
    for (int j = m; j < kBlock; ++j) values[f * kBlock + static_cast<size_t>(j)] = 0.0f;
  }
}

// Row offsets (row j of a block at j x F) fit the vector walk's int32 lanes and 13-bit features.
enum class VectorWalk { kNone, kAvx2, kAvx512 };

constexpr size_t kMaxVectorWalkFeatures = static_cast<size_t>(kMaxPairFeature) + 1;

// The leaves of a block's rows in one tree: from the raw values when the tree allows it (row j at
// rows + j * F), else from the block's bins, by the vector walk of vector_walk when it fits.
void WalkRows(const WalkTree& w, const uint8_t* bins, const float* rows, const float* values, size_t F,
              int count, int32_t* leaves, VectorWalk vector_walk) {
  if (w.on_values) {
    if (values != nullptr && vector_walk == VectorWalk::kAvx512 && !w.mask_nodes.empty()) {
      if (w.bit_leaf.size() <= 32) {
        WalkMasksAvx512<1>(w, values, count, leaves);
      } else {
        WalkMasksAvx512<2>(w, values, count, leaves);
      }
      return;
    }
    if (values != nullptr && vector_walk == VectorWalk::kAvx2 && !w.mask_nodes.empty()) {
      if (w.bit_leaf.size() <= 32) {
        WalkMasksAvx2<1>(w, values, count, leaves);
      } else {
        WalkMasksAvx2<2>(w, values, count, leaves);
      }
      return;
    }
    if (vector_walk == VectorWalk::kAvx512 && !w.pair_entries.empty()) {
      WalkPairsAvx512(w, rows, F, count, leaves);
    } else if (vector_walk == VectorWalk::kAvx2 && !w.pair_entries.empty()) {
      WalkPairsAvx2(w, rows, F, count, leaves);
    } else {
      WalkValues(w, rows, F, count, leaves);
    }
  } else {
    WalkBlock(w, bins, count, leaves);
  }
}

// Everything a prediction call derives from the model once, before its row loop.
struct PredictPlan {
  // Per feature: the mapper's bounds allow the fixed-step search.
  std::vector<uint8_t> increasing;
  // Per record: its gate tree, then its token trees.
  std::vector<std::vector<WalkTree>> walks;
  // Per record: learning_rate x the output of every (gate leaf, token leaf) pair of a one-token
  // record, K values each, or empty.
  std::vector<std::vector<double>> pair_outputs;
  // Per record: its pair scores are looked up from a table built per chunk of rows, or, where the
  // table is not read (pair_table_read), formed by the attention block from the keys.
  std::vector<uint8_t> pair_lookup;
  size_t pair_table_floats = 0;  // the largest such table that is read
  // Some tree reads bins: the rows are binned first.
  bool needs_bins = false;
  // The vector walk of trees walked on values.
  VectorWalk vector_walk = VectorWalk::kNone;
  // Some tree takes the mask walk: the rows are laid out feature-major first.
  bool mask_walk = false;
  // Per record: its rows take the attention block (AddAttentionBlock) rather than the row path.
  std::vector<uint8_t> attention_block;
  // Per record: its pair table, read by the attention block only, holds a pair's two heads side
  // by side (FillPairScoresHeadsInner).
  std::vector<uint8_t> pair_heads_inner;
  // Per record: a pair_lookup record whose table is read; the attention block may form the pair
  // scores from the queries and keys instead, and then its table is neither stored nor filled.
  std::vector<uint8_t> pair_table_read;
};

// A record's pair scores come from a table when the table costs less than a quarter of the dot
// products that the rows of one chunk would compute, and fits a bounded scratch.
constexpr int32_t kChunkRows = 1 << 15;
constexpr size_t kMaxPairTableFloats = size_t{4} << 20;

// Records of the chunked path whose pair tables are filled together (tables at consecutive
// offsets, floats in all), with the (record, query position) fill tasks.
struct RecordBatch {
  size_t begin;
  size_t end;
  size_t floats;
  std::vector<std::pair<int32_t, int32_t>> fills;
};

// Largest span of blocks in the chunked path: its bins and scores stay in a core's caches.
constexpr int32_t kSpanBlocks = 128;
// The same when no record of the span reads a pair table: its rows' values stay in a core's
// second-level cache while every record walks them.
constexpr int32_t kKeySpanBlocks = 16;

PredictPlan MakePlan(const Booster& booster, const std::vector<BinMapper>& mappers, int32_t n,
                     bool contributions) {
  const Model& model = booster.model;
  const LutCache& tables = *booster.lut_cache;
  const int32_t K = model.num_outputs;
  const size_t num_records = model.iterations.size();
  PredictPlan plan;
  plan.increasing.resize(mappers.size());
  for (size_t f = 0; f < mappers.size(); ++f) plan.increasing[f] = mappers[f].HasIncreasingBounds();
  plan.walks.resize(num_records);
  plan.pair_outputs.resize(num_records);
  plan.pair_lookup.assign(num_records, 0);
  if (ActiveVectorIsa() == VectorIsa::kAvx2 && mappers.size() <= kMaxVectorWalkFeatures) {
    plan.vector_walk = BlockUsesAvx512() ? VectorWalk::kAvx512 : VectorWalk::kAvx2;
  }
  const int64_t chunk = std::min<int64_t>(n, kChunkRows);
  int64_t mask_trees = 0;
  for (size_t r = 0; r < num_records; ++r) {
    const IterationRecord& record = model.iterations[r];
    std::vector<WalkTree>& walks = plan.walks[r];
    walks.push_back(MakeWalkTree(record.gate_tree, mappers, plan.increasing));
    for (const Tree& t : record.token_trees) walks.push_back(MakeWalkTree(t, mappers, plan.increasing));
    for (const WalkTree& w : walks) plan.needs_bins = plan.needs_bins || (w.tree->num_leaves > 1 && !w.on_values);
    for (const WalkTree& w : walks) mask_trees += plan.vector_walk != VectorWalk::kNone && !w.mask_nodes.empty() ? 1 : 0;

    // A one-token record's output depends on nothing but its (gate leaf, token leaf) pair, so it
    // is evaluated once per pair here and looked up per row. Records with row context, and
    // contribution requests, take the full path.
    if (!contributions && record.num_tokens == 1 && record.token_trees.size() == 1 &&
        !(record.tier > 2 && record.row_context_step != 0.0f)) {
      const int32_t G = std::max(1, record.gate_tree.num_leaves);
      const int32_t L = std::max(1, record.token_trees[0].num_leaves);
      std::vector<double>& table = plan.pair_outputs[r];
      table.resize(static_cast<size_t>(G) * L * K);
      for (int32_t g = 0; g < G; ++g) {
        for (int32_t l = 0; l < L; ++l) {
          const int16_t leaf = static_cast<int16_t>(l);
          EvaluateAttentionRow(booster, record, &leaf, g,
                               &table[(static_cast<size_t>(g) * L + l) * K], nullptr, &tables.luts[r]);
        }
      }
      // Held as learning_rate times the output: the same product the row would round.
      const double lr = booster.config.learning_rate;
      for (double& v : table) v = v * lr;
      continue;
    }
    const IterationLut& lut = tables.luts[r];
    const int32_t T = record.num_tokens;
    if (record.tier < 2 || record.pair_queries.empty() || !lut.pair_scores.empty() || T < 1) continue;
    // Every leaf a tree can reach must lie inside the table.
    bool fits = static_cast<int32_t>(record.token_trees.size()) == T;
    for (int32_t p = 0; fits && p < T; ++p) {
      fits = record.token_trees[p].num_leaves <= record.leaves_per_token[p] &&
             record.leaves_per_token[p] <= lut.max_leaves;
    }
    const size_t maxL = static_cast<size_t>(lut.max_leaves);
    const size_t floats = static_cast<size_t>(record.num_heads) * T * T * maxL * maxL;
    // An attention block that forms the pair scores from the keys needs no table, whatever its size
    // and however few the rows.
    const bool from_keys = !contributions && AttentionBlockFormsPairScores(record) &&
                           AttentionBlockApplies(record, lut, true, tables.row_caches[r]);
    if (!fits || (!from_keys && (floats > kMaxPairTableFloats || chunk < static_cast<int64_t>(4 * maxL * maxL)))) {
      continue;
    }
    plan.pair_lookup[r] = 1;
    if (!from_keys) plan.pair_table_floats = std::max(plan.pair_table_floats, floats);
  }
  // Laying a row out feature-major costs about one gathering walk per kMaskFeaturesPerTree
  // features; each mask walk saves most of one.
  plan.mask_walk = mask_trees > 0 && mask_trees * kMaskFeaturesPerTree >= static_cast<int64_t>(mappers.size());
  plan.attention_block.assign(num_records, 0);
  plan.pair_heads_inner.assign(num_records, 0);
  plan.pair_table_read.assign(num_records, 0);
  for (size_t r = 0; r < num_records; ++r) {
    const IterationRecord& record = model.iterations[r];
    const bool block = !contributions && plan.pair_outputs[r].empty() &&
                       AttentionBlockApplies(record, tables.luts[r], plan.pair_lookup[r] != 0, tables.row_caches[r]);
    plan.attention_block[r] = block;
    plan.pair_heads_inner[r] = block && plan.pair_lookup[r] && record.num_heads == 2;
    plan.pair_table_read[r] = plan.pair_lookup[r] && !(block && AttentionBlockFormsPairScores(record));
  }
  return plan;
}

// Bins the m rows of a block, feature-major; rows beyond m get bin 0, so that walks may read them.
void BinBlock(const std::vector<BinMapper>& mappers, const PredictPlan& plan, const float* X,
              int32_t F, int32_t i0, int m, uint8_t* bins) {
  float values[kBlock];
  for (int32_t f = 0; f < F; ++f) {
    for (int j = 0; j < m; ++j) values[j] = X[static_cast<size_t>(i0 + j) * F + f];
    uint8_t* out = bins + static_cast<size_t>(f) * kBlock;
    if (plan.increasing[static_cast<size_t>(f)]) {
      mappers[f].BinIncreasing(values, out, m);
    } else {
      for (int j = 0; j < m; ++j) out[j] = mappers[f].ValueToBin(values[j]);
    }
    for (int j = m; j < kBlock; ++j) out[j] = 0;
  }
}

// Per-thread buffers of the row loops.
struct BlockScratch {
  std::vector<uint8_t> bins;     // kBlock x F, feature-major (rows binned by this thread)
  std::vector<float> values;     // kBlock x F, feature-major, for the mask walk
  std::vector<int16_t> leaves;   // kBlock x max(widest, 16): each row's token leaves
  // Attention-block records: token p's leaf of row j at p * kBlock + j, as the walks leave them.
  std::vector<int32_t> token_leaves;
  std::vector<float> acc;        // contributions: kBlock x widest
  int32_t walk[kBlock];
  int32_t gates[kBlock];
};

// One record for the m rows of a block (values: the block's rows feature-major when the plan's
// mask walk is on, else null): scores (row j's K values at s + j * Ks) and contribution
// accumulators are updated.
void AddRecord(const Booster& booster, const PredictPlan& plan, size_t r, int m, size_t Ks,
               size_t leaf_stride, size_t widest, const uint8_t* bins, const float* rows,
               const float* values, size_t F, BlockScratch& b, double* s,
               float* acc, const float* pair_table) {
  const Model& model = booster.model;
  const LutCache& tables = *booster.lut_cache;
  const IterationRecord& record = model.iterations[r];
  const std::vector<WalkTree>& walks = plan.walks[r];
  const int32_t K = model.num_outputs;
  const std::vector<double>& table = plan.pair_outputs[r];
  if (!table.empty()) {
    WalkRows(walks[1], bins, rows, values, F, m, b.walk, plan.vector_walk);
    const size_t L = static_cast<size_t>(std::max(1, record.token_trees[0].num_leaves));
    const bool one_gate = walks[0].tree->num_leaves <= 1;
    if (!one_gate) WalkRows(walks[0], bins, rows, values, F, m, b.gates, plan.vector_walk);
    if (one_gate && K == 1) {
      for (int j = 0; j < m; ++j) s[j] = table[static_cast<size_t>(b.walk[j])] + s[j];
      return;
    }
    for (int j = 0; j < m; ++j) {
      const size_t g = one_gate ? 0 : static_cast<size_t>(b.gates[j]);
      const double* d = &table[(g * L + static_cast<size_t>(b.walk[j])) * Ks];
      double* sj = s + static_cast<size_t>(j) * Ks;
      for (int32_t k = 0; k < K; ++k) sj[k] = d[k] + sj[k];
    }
    return;
  }
  WalkRows(walks[0], bins, rows, values, F, m, b.gates, plan.vector_walk);
  static_assert(kBlock % kAttentionBlockRows == 0, "the attention block takes whole parts of a block");
  const float* pairs = plan.pair_lookup[r] ? pair_table : nullptr;
  if (plan.attention_block[r]) {
    for (int32_t p = 0; p < record.num_tokens; ++p) {
      WalkRows(walks[static_cast<size_t>(p) + 1], bins, rows, values, F, m, &b.token_leaves[static_cast<size_t>(p) * kBlock],
               plan.vector_walk);
    }
    // Each row's output depends on its own leaves only, whichever rows share its attention block.
    for (int j0 = 0; j0 < m; j0 += kAttentionBlockRows) {
      AddAttentionBlock(record, tables.luts[r], pairs, plan.pair_heads_inner[r] != 0, RowScoreScale(record),
                        booster.config.eta_attn,
                        booster.config.learning_rate, &b.token_leaves[static_cast<size_t>(j0)], kBlock,
                        b.gates + j0, std::min(kAttentionBlockRows, m - j0), s + static_cast<size_t>(j0) * Ks, Ks);
    }
    return;
  }
  for (int32_t p = 0; p < record.num_tokens; ++p) {
    WalkRows(walks[static_cast<size_t>(p) + 1], bins, rows, values, F, m, b.walk, plan.vector_walk);
    for (int j = 0; j < m; ++j) b.leaves[static_cast<size_t>(j) * leaf_stride + p] = static_cast<int16_t>(b.walk[j]);
  }
  for (int j = 0; j < m; ++j) {
    float* c = acc ? acc + static_cast<size_t>(j) * widest : nullptr;
    AccumulateIteration(booster, record, &b.leaves[static_cast<size_t>(j) * leaf_stride], b.gates[j],
                        s + static_cast<size_t>(j) * Ks, c, &tables.luts[r], &tables.row_caches[r],
                        pairs);
  }
}

// Shared row loop of Predict and PredictContrib. contributions, when given, is n x T.
void PredictRows(const Booster& booster, const std::vector<BinMapper>& mappers, const float* X,
                 int32_t n, int32_t F, double* result, float* contributions, int32_t T) {
  const Model& model = booster.model;
  const LutCache& tables = *booster.lut_cache;
  const int32_t K = model.num_outputs;
  const size_t num_records = model.iterations.size();
  // Accumulators sized for the widest record, so a record with more tokens than the first
  // cannot write past them.
  int32_t widest = 1;
  for (const IterationRecord& record : model.iterations) widest = std::max(widest, record.num_tokens);
  const float record_count = static_cast<float>(num_records);
  if (K < 1 || n < 1) return;
  const PredictPlan plan = MakePlan(booster, mappers, n, contributions != nullptr);
  const bool chunked = std::find(plan.pair_lookup.begin(), plan.pair_lookup.end(), 1) != plan.pair_lookup.end();

  const size_t stride = static_cast<size_t>(std::max(F, 1));
  const size_t Ks = static_cast<size_t>(std::max(K, 1));
  const size_t leaf_stride = static_cast<size_t>(std::max(widest, kMaxTokens));
  const size_t wide = static_cast<size_t>(widest);
  double work = 0.0;
  for (const IterationRecord& record : model.iterations) work += RowWork(record);
  const int32_t blocks = (n + kBlock - 1) / kBlock;
  const bool parallel = blocks > 1 && work * n >= kParallelPredictWork;

  auto start_rows = [&](int32_t i0, int m) {
    for (int j = 0; j < m; ++j) {
      double* out = result + static_cast<size_t>(i0 + j) * K;
      for (int32_t k = 0; k < K; ++k) {
        out[k] = static_cast<size_t>(k) < model.init_scores.size() ? model.init_scores[k] : 0.0;
      }
    }
  };
  auto finish_rows = [&](int32_t i0, int m, const float* acc) {
    if (!contributions || num_records == 0) return;
    for (int j = 0; j < m; ++j) {
      float* row = contributions + static_cast<size_t>(i0 + j) * T;
      const float* a = acc + static_cast<size_t>(j) * wide;
      for (int32_t p = 0; p < T; ++p) row[p] = a[p] / record_count;
    }
  };
  // Scores accumulate in the result rows themselves (K values per row, as s was), records in
  // record order, so every row's sums are those of a row-by-row evaluation.
  // Consecutive records whose pair tables fit the scratch together form a batch: its tables
  // are filled in one parallel loop, then spans of rows run through all of its records.
  std::vector<RecordBatch> batches;
  std::vector<size_t> table_at(num_records, 0);
  size_t table_floats = 0;
  if (chunked) {
    for (size_t r = 0; r < num_records; ++r) {
      const IterationRecord& record = model.iterations[r];
      const size_t maxL = static_cast<size_t>(tables.luts[r].max_leaves);
      const size_t floats = plan.pair_table_read[r]
          ? static_cast<size_t>(record.num_heads) * record.num_tokens * record.num_tokens * maxL * maxL
          : 0;
      if (batches.empty() || batches.back().floats + floats > kMaxPairTableFloats) {
        batches.push_back(RecordBatch{r, r, 0, {}});
      }
      RecordBatch& batch = batches.back();
      table_at[r] = batch.floats;
      batch.floats += floats;
      batch.end = r + 1;
      const int32_t HT = plan.pair_table_read[r] ? record.num_heads * record.num_tokens : 0;
      for (int32_t hp = 0; hp < HT; ++hp) batch.fills.push_back({static_cast<int32_t>(r), hp});
      table_floats = std::max(table_floats, batch.floats);
    }
  }
  // Never empty: a record whose table is not read is still told that it has one.
  std::vector<float> pair_table(std::max<size_t>(table_floats, 1));
  // A span's blocks run record after record; about four spans per thread, at most kSpanBlocks
  // blocks each. How rows are cut into spans changes no row's sums.
  const int32_t threads = parallel ? omp_get_max_threads() : 1;
  // Without tables to read, a span's rows rather than a table must stay in cache from one record
  // to the next.
  const int32_t span_limit = table_floats > 0 ? kSpanBlocks : kKeySpanBlocks;
  const int32_t span_blocks = std::max<int32_t>(1, std::min<int32_t>(span_limit, blocks / (4 * threads)));
  const int32_t spans = (blocks + span_blocks - 1) / span_blocks;
  std::vector<float> row_acc(chunked && contributions ? static_cast<size_t>(n) * wide : 0);
#pragma omp parallel if (parallel)
  {
    BlockScratch b;
    b.bins.resize(plan.needs_bins ? stride * kBlock : 0);
    b.values.resize(plan.mask_walk ? stride * kBlock : 0);
    b.leaves.resize(static_cast<size_t>(kBlock) * leaf_stride);
    b.token_leaves.resize(static_cast<size_t>(kBlock) * kMaxTokens);
    b.acc.resize(contributions ? wide * kBlock : 0);
    if (!chunked) {
      // Each block of rows runs through every record before the next block starts. Blocks are
      // handed out a few at a time: a thread that the machine slows down takes fewer.
#pragma omp for schedule(dynamic, 4)
      for (int32_t blk = 0; blk < blocks; ++blk) {
        const int32_t i0 = blk * kBlock;
        const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
        if (plan.needs_bins) BinBlock(mappers, plan, X, F, i0, m, b.bins.data());
        if (plan.mask_walk) TransposeBlock(X, stride, i0, m, b.values.data());
        start_rows(i0, m);
        if (contributions) std::fill(b.acc.begin(), b.acc.end(), 0.0f);
        double* s = result + static_cast<size_t>(i0) * Ks;
        const float* rows = X + static_cast<size_t>(i0) * stride;
        for (size_t r = 0; r < num_records; ++r) {
          AddRecord(booster, plan, r, m, Ks, leaf_stride, wide, b.bins.data(), rows,
                    plan.mask_walk ? b.values.data() : nullptr, stride, b, s,
                    contributions ? b.acc.data() : nullptr, nullptr);
        }
        finish_rows(i0, m, b.acc.data());
      }
    } else {
      // Per batch: one barrier after its table fills and one after its spans. Within a span each
      // record's table stays in cache while the span's rows read it, and each row's records still
      // add in record order.
      std::vector<uint8_t> span_bins(plan.needs_bins ? static_cast<size_t>(span_blocks) * kBlock * stride : 0);
      std::vector<float> span_values(plan.mask_walk ? static_cast<size_t>(span_blocks) * kBlock * stride : 0);
      for (const RecordBatch& batch : batches) {
        const int32_t fills = static_cast<int32_t>(batch.fills.size());
#pragma omp for schedule(dynamic, 1)
        for (int32_t f = 0; f < fills; ++f) {
          const size_t r = static_cast<size_t>(batch.fills[f].first);
          const int32_t hp = batch.fills[f].second;
          const IterationRecord& record = model.iterations[r];
          const auto fill = plan.pair_heads_inner[r] ? FillPairScoresHeadsInner : FillPairScores;
          fill(record, RowScoreScale(record), tables.luts[r].max_leaves, hp, hp + 1, pair_table.data() + table_at[r]);
        }
        const bool first = batch.begin == 0;
        const bool last = batch.end == num_records;
#pragma omp for schedule(dynamic, 1)
        for (int32_t span = 0; span < spans; ++span) {
          const int32_t b0 = span * span_blocks;
          const int32_t b1 = std::min(blocks, b0 + span_blocks);
          for (int32_t blk = b0; blk < b1; ++blk) {
            const int32_t i0 = blk * kBlock;
            const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
            if (plan.needs_bins) {
              BinBlock(mappers, plan, X, F, i0, m, &span_bins[static_cast<size_t>(blk - b0) * kBlock * stride]);
            }
            if (plan.mask_walk) {
              TransposeBlock(X, stride, i0, m, &span_values[static_cast<size_t>(blk - b0) * kBlock * stride]);
            }
            if (first) start_rows(i0, m);
          }
          for (size_t r = batch.begin; r < batch.end; ++r) {
            for (int32_t blk = b0; blk < b1; ++blk) {
              const int32_t i0 = blk * kBlock;
              const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
              float* acc = contributions ? &row_acc[static_cast<size_t>(i0) * wide] : nullptr;
              const uint8_t* bins =
                  plan.needs_bins ? &span_bins[static_cast<size_t>(blk - b0) * kBlock * stride] : nullptr;
              const float* values =
                  plan.mask_walk ? &span_values[static_cast<size_t>(blk - b0) * kBlock * stride] : nullptr;
              AddRecord(booster, plan, r, m, Ks, leaf_stride, wide, bins, X + static_cast<size_t>(i0) * stride,
                        values, stride, b, result + static_cast<size_t>(i0) * Ks, acc, pair_table.data() + table_at[r]);
            }
          }
          if (last && contributions) {
            for (int32_t blk = b0; blk < b1; ++blk) {
              const int32_t i0 = blk * kBlock;
              const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
              finish_rows(i0, m, &row_acc[static_cast<size_t>(i0) * wide]);
            }
          }
        }
      }
    }
  }
}

}  // namespace

void ApplyNumThreads(int32_t num_threads) {
  if (num_threads <= 0) return;
  const int32_t cap = std::max(64, 4 * omp_get_num_procs());
  omp_set_num_threads(std::min(num_threads, cap));
}

void EvaluateAttentionRow(const Booster& booster, const IterationRecord& record,
                          const int16_t* token_leaves, int gate_leaf, double* out,
                          float* contributions, const IterationLut* lut,
                          const float* pair_table) {
  const int32_t T = record.num_tokens;
  const int32_t H = record.num_heads;
  const int32_t K = record.num_outputs;
  const int32_t d = record.d_attn;
  const int32_t g = gate_leaf;

  // v[p][k] in the first half, mixed values m[p][k] in the second.
  static thread_local std::vector<float> values;
  GrowTo(values, static_cast<size_t>(2) * T * K);
  float* v = values.data();
  float* mixed = v + static_cast<size_t>(T) * K;

  float scores[kMaxHeads * kMaxTokens];
  float alpha[kMaxHeads * kMaxTokens];
  float combined[kMaxTokens];
  uint64_t key_offsets[kMaxTokens];

  uint64_t value_offset = 0;
  uint64_t key_offset = 0;
  for (int32_t p = 0; p < T; ++p) {
    const int32_t L = record.leaves_per_token[p];
    const float* leaf = &record.leaf_values[value_offset + static_cast<uint64_t>(token_leaves[p]) * K];
    for (int32_t k = 0; k < K; ++k) v[static_cast<size_t>(p) * K + k] = leaf[k];
    key_offsets[p] = key_offset;
    value_offset += static_cast<uint64_t>(K) * L;
    key_offset += static_cast<uint64_t>(d) * L * H;
  }

  const float direct_scale = RowScoreScale(record);
  const bool use_table = lut != nullptr && !lut->scores.empty();
  const bool score_tree = record.attention_mode == "score_tree";
  const size_t maxL = lut ? static_cast<size_t>(lut->max_leaves) : 0;
  const int32_t G = record.gate_leaves;

  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < T; ++p) {
      const int32_t l = token_leaves[p];
      if (use_table) {
        scores[h * T + p] = lut->scores[((static_cast<size_t>(h) * T + p) * G + g) * maxL + l];
      } else if (score_tree) {
        scores[h * T + p] = record.gate_queries[(static_cast<size_t>(g) * H + h) * T + p] +
                    record.token_bias[static_cast<size_t>(h) * T + p];
      } else {
        const float* query = &record.gate_queries[(static_cast<size_t>(g) * H + h) * d];
        const float* key = &record.token_keys[key_offsets[p] + static_cast<uint64_t>(d) * (l * H + h)];
        float dot = 0.0f;
        for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
        scores[h * T + p] = direct_scale * dot + record.token_bias[static_cast<size_t>(h) * T + p];
      }
    }
  }
  SoftmaxRows(scores, alpha, H, T);

  for (int32_t p = 0; p < T; ++p) {
    float a = 0.0f;
    for (int32_t h = 0; h < H; ++h) a += alpha[h * T + p] * record.head_weights[h];
    combined[p] = a;
  }
  if (contributions) {
    for (int32_t p = 0; p < T; ++p) contributions[p] += combined[p];
  }

  const float* token_out = v;
  if (record.tier >= 2 && !record.pair_queries.empty()) {
    const double eta = booster.config.eta_attn;
    const float keep = static_cast<float>(1.0 - eta);
    for (size_t e = 0; e < static_cast<size_t>(T) * K; ++e) mixed[e] = keep * v[e];
    const bool has_masks = !record.token_masks.empty();
    // The caller's table, else the record's own pair table, else the stored queries and keys.
    const float* pairs = pair_table != nullptr && lut != nullptr ? pair_table
                         : lut != nullptr && !lut->pair_scores.empty() ? lut->pair_scores.data()
                                                                        : nullptr;
    // Every (head, token) row of pair scores first, so that their exponentials run together.
    float zs[kMaxHeads * kMaxTokens * kMaxTokens];
    float As[kMaxHeads * kMaxTokens * kMaxTokens];
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t p = 0; p < T; ++p) {
        float* z = &zs[(static_cast<size_t>(h) * T + p) * T];
        const uint32_t mask = has_masks ? record.token_masks[p] : 0xFFFFFFFFu;
        const int32_t lp = token_leaves[p];
        const float* query = pairs ? nullptr
            : &record.pair_queries[key_offsets[p] + static_cast<uint64_t>(d) * (lp * H + h)];
        for (int32_t q = 0; q < T; ++q) {
          if (((mask >> q) & 1u) == 0) {
            z[q] = -1e30f;
            continue;
          }
          const int32_t lq = token_leaves[q];
          if (pairs) {
            z[q] = pairs[(((static_cast<size_t>(h) * T + p) * T + q) * maxL + lp) * maxL + lq];
          } else {
            const float* key =
                &record.pair_keys[key_offsets[q] + static_cast<uint64_t>(d) * (lq * H + h)];
            float dot = 0.0f;
            for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
            z[q] = direct_scale * dot + record.pair_bias[(static_cast<size_t>(h) * T + p) * T + q];
          }
        }
      }
    }
    SoftmaxRows(zs, As, H * T, T);
    for (int32_t h = 0; h < H; ++h) {
      const float head_eta = static_cast<float>(static_cast<double>(record.pair_head_weights[h]) * eta);
      for (int32_t p = 0; p < T; ++p) {
        const float* A = &As[(static_cast<size_t>(h) * T + p) * T];
        float c[kMaxTokens];
        for (int32_t q = 0; q < T; ++q) c[q] = head_eta * A[q];
        // Each output's sum runs over q in a register, not through memory.
        float* mp = &mixed[static_cast<size_t>(p) * K];
        for (int32_t k = 0; k < K; ++k) {
          float acc = mp[k];
          for (int32_t q = 0; q < T; ++q) acc = c[q] * v[static_cast<size_t>(q) * K + k] + acc;
          mp[k] = acc;
        }
      }
    }
    token_out = mixed;
  }

  for (int32_t k = 0; k < K; ++k) {
    double sum = 0.0;
    for (int32_t p = 0; p < T; ++p) {
      sum += static_cast<double>(token_out[static_cast<size_t>(p) * K + k]) *
             static_cast<double>(combined[p]);
    }
    out[k] = sum;
  }
}

void AccumulateIteration(const Booster& booster, const IterationRecord& record,
                         const int16_t* token_leaves, int gate_leaf, double* scores,
                         float* contributions, const IterationLut* lut,
                         const RowContextCache* cache, const float* pair_table) {
  const int32_t K = record.num_outputs;
  static thread_local std::vector<double> delta;
  GrowTo(delta, static_cast<size_t>(K));
  EvaluateAttentionRow(booster, record, token_leaves, gate_leaf, delta.data(), contributions, lut,
                       pair_table);

  // A step that is not a number is not 0 and takes this path.
  if (record.tier > 2 && record.row_context_step != 0.0f && cache != nullptr && cache->num_rows > 0) {
    static thread_local std::vector<uint8_t> counts;       // all 0 between uses
    static thread_local std::vector<int32_t> touched;
    static thread_local std::vector<double> acc;
    const int32_t C = cache->num_rows;
    GrowTo(counts, static_cast<size_t>(C));
    GrowTo(acc, static_cast<size_t>(K));
    if (touched.capacity() < static_cast<size_t>(C)) touched.reserve(static_cast<size_t>(C));
    touched.clear();

    const int32_t T = record.num_tokens;
    for (int32_t t = 0; t <= T; ++t) {
      const int32_t l = t < T ? token_leaves[t] : gate_leaf;
      if (l < 0 || cache->leaf_offsets[t] + l >= cache->leaf_offsets[t + 1]) continue;
      const int32_t b = cache->leaf_offsets[t] + l;
      for (int32_t e = cache->csr_offsets[b]; e < cache->csr_offsets[b + 1]; ++e) {
        const int32_t j = cache->csr_members[e];
        if (counts[j]++ == 0) touched.push_back(j);
      }
    }
    int32_t m = 0;
    for (int32_t j : touched) m = std::max(m, static_cast<int32_t>(counts[j]));

    const double w0 = cache->decay[m];
    for (int32_t k = 0; k < K; ++k) acc[k] = w0 * cache->output_sum[k];
    double W = static_cast<double>(C) * w0;
    for (int32_t j : touched) {
      const double dw = cache->decay[m - counts[j]] - w0;
      const double* oj = &cache->outputs[static_cast<size_t>(j) * K];
      for (int32_t k = 0; k < K; ++k) acc[k] = dw * oj[k] + acc[k];
      W = W + dw;
      counts[j] = 0;
    }
    if (W > 1e-300) {
      const double step = static_cast<double>(record.row_context_step);
      const double inv_w = 1.0 / W;
      for (int32_t k = 0; k < K; ++k) delta[k] = (1.0 - step) * delta[k] + inv_w * acc[k] * step;
    }
  }

  const double lr = booster.config.learning_rate;
  for (int32_t k = 0; k < K; ++k) scores[k] = delta[k] * lr + scores[k];
}

std::vector<double> Booster::Predict(const float* X, int32_t n, int32_t F) {
  ApplyThreadCount(config);
  const std::vector<BinMapper>& mappers = ChooseMappers(*this);
  if (icl_engine) {
    std::vector<double> result;
    icl_engine->Predict(result, X, n, F, &mappers);
    return result;
  }
  CheckFeatureCount("Predict", F, mappers.size());
  RefreshLutCache();
  std::vector<double> result(static_cast<size_t>(n) * static_cast<size_t>(model.num_outputs), 0.0);
  PredictRows(*this, mappers, X, n, F, result.data(), nullptr, 0);
  return result;
}

std::vector<double> Booster::PredictContrib(const float* X, int32_t n, int32_t F,
                                            std::vector<float>* contributions) {
  ApplyThreadCount(config);
  if (config.tier == 5) {
    throw ConfigError(
        "predict_contrib is not supported for tier=5; use PredictNeighbors (context_neighbors) "
        "instead");
  }
  const std::vector<BinMapper>& mappers = ChooseMappers(*this);
  CheckFeatureCount("PredictContrib", F, mappers.size());
  RefreshLutCache();
  const int32_t T = model.iterations.empty() ? 0 : model.iterations.front().num_tokens;
  std::vector<double> result(static_cast<size_t>(n) * static_cast<size_t>(model.num_outputs), 0.0);
  float* contrib = nullptr;
  if (contributions) {
    contributions->assign(static_cast<size_t>(n) * static_cast<size_t>(T), 0.0f);
    contrib = contributions->data();
  }
  PredictRows(*this, mappers, X, n, F, result.data(), contrib, T);
  return result;
}

void Booster::PredictNeighbors(const float* X, int32_t n, int32_t F, int32_t k, int32_t* ids,
                               float* weights) {
  // Only the in-context-learning engine of tier 5 keeps training rows to report.
  if (!icl_engine) throw ConfigError("PredictNeighbors is only available for tier=5 models");
  ApplyThreadCount(config);
  const std::vector<BinMapper>& mappers = ChooseMappers(*this);
  icl_engine->PredictNeighbors(X, n, F, &mappers, k, ids, weights);
}

}  // namespace ferrowick
