#include "engine/predict/attention_block.h"

// GCC 12's AVX-512 intrinsics pass an "undefined" vector for lanes that their full mask never
// reads, which its -Wmaybe-uninitialized and -Wuninitialized take for a real read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <vector>

#include "core/vector_exp.h"
#include "engine/attention/vector_isa.h"
#include "engine/model/model.h"
#include "engine/predict/prediction_tables.h"

namespace ferrowick {

namespace {

constexpr int kLanes = kAttentionBlockRows;

// What the record's rows share, gathered once per call.
struct BlockArgs {
  const IterationRecord* record;
  const IterationLut* lut;
  const float* pairs;  // null: the record has no pair mixing
  // Pair score (h, p, q, l_p, l_q) at pairs[h * head_step + (p * T + q) * pair_step +
  // (l_p * max_leaves + l_q) * cell_step].
  size_t head_step;
  size_t pair_step;
  int32_t cell_step;
  // When > 0, the scale the caller's table was filled with: the pair scores may instead be formed
  // from the record's pair queries and keys, exactly as the table's fill forms them.
  float pair_scale;
  double eta;
  double learning_rate;
  const int32_t* leaves;  // token p's leaf of row j at leaves[p * leaf_stride + j]
  size_t leaf_stride;
  const int32_t* gates;
  int m;
  double* scores;
  size_t score_stride;
};

// Per-thread lanes of the block; they only grow, so a thread's scratch settles after first use.
struct BlockLanes {
  std::vector<float> floats;
  std::vector<int32_t> ints;
};

template <typename V>
void GrowTo(V& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// The block's float lanes: token scores then pair scores (one exp run), values, mixed values,
// combined weights.
struct BlockFloats {
  float* scores;
  float* pair_scores;
  float* v;
  float* mixed;
  float* combined;
};

inline BlockFloats LayOutFloats(BlockLanes& lanes, size_t HT, size_t pair_rows, size_t TK, size_t T) {
  GrowTo(lanes.floats, (HT + pair_rows + 2 * TK + T) * kLanes);
  BlockFloats f;
  f.scores = lanes.floats.data();
  f.pair_scores = f.scores + HT * kLanes;
  f.v = f.pair_scores + pair_rows * kLanes;
  f.mixed = f.v + TK * kLanes;
  f.combined = f.mixed + TK * kLanes;
  return f;
}

// Subtracts from each of `rows` rows of n lane groups its lane-wise maximum, found as the row
// softmax finds it (first value, then every larger one).
inline __attribute__((always_inline)) void ShiftRows(float* x, int32_t rows, int32_t n) {
  for (int32_t r = 0; r < rows; ++r) {
    float* row = x + static_cast<size_t>(r) * n * kLanes;
    float mx[kLanes];
    for (int j = 0; j < kLanes; ++j) mx[j] = row[j];
    for (int32_t i = 1; i < n; ++i) {
      const float* xi = row + static_cast<size_t>(i) * kLanes;
      for (int j = 0; j < kLanes; ++j) mx[j] = xi[j] > mx[j] ? xi[j] : mx[j];
    }
    for (int32_t i = 0; i < n; ++i) {
      float* xi = row + static_cast<size_t>(i) * kLanes;
      for (int j = 0; j < kLanes; ++j) xi[j] = xi[j] - mx[j];
    }
  }
}

// Scales each row of exponentials by 1 / (its float sum in order + 1e-15f), lane by lane.
inline __attribute__((always_inline)) void NormaliseRows(float* x, int32_t rows, int32_t n) {
  for (int32_t r = 0; r < rows; ++r) {
    float* row = x + static_cast<size_t>(r) * n * kLanes;
    float s[kLanes];
    for (int j = 0; j < kLanes; ++j) s[j] = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
      const float* xi = row + static_cast<size_t>(i) * kLanes;
      for (int j = 0; j < kLanes; ++j) s[j] += xi[j];
    }
    float inv[kLanes];
    for (int j = 0; j < kLanes; ++j) inv[j] = 1.0f / (s[j] + 1e-15f);
    for (int32_t i = 0; i < n; ++i) {
      float* xi = row + static_cast<size_t>(i) * kLanes;
      for (int j = 0; j < kLanes; ++j) xi[j] = xi[j] * inv[j];
    }
  }
}

// The block body, compiled once per vector level (see vector_isa.h).
inline __attribute__((always_inline)) void EvaluateBlock(const BlockArgs& a, BlockLanes& lanes) {
  const IterationRecord& record = *a.record;
  const IterationLut& lut = *a.lut;
  const int32_t T = record.num_tokens;
  const int32_t H = record.num_heads;
  const int32_t K = record.num_outputs;
  const int32_t G = record.gate_leaves;
  const size_t maxL = static_cast<size_t>(lut.max_leaves);
  const bool mixing = a.pairs != nullptr;
  const size_t TK = static_cast<size_t>(T) * K;
  const size_t HT = static_cast<size_t>(H) * T;
  const size_t pair_rows = mixing ? HT * T : 0;

  const auto [scores, pair_scores, v, mixed, combined] = LayOutFloats(lanes, HT, pair_rows, TK, T);
  // Ints: leaf of token p in lane j, then the token-table index of (gate, leaf) per token.
  GrowTo(lanes.ints, static_cast<size_t>(2) * T * kLanes);
  int32_t* leaf = lanes.ints.data();
  int32_t* token_index = leaf + static_cast<size_t>(T) * kLanes;

  // Lanes past the block's rows repeat its first row, so every read stays where a row's would.
  int32_t gate[kLanes];
  for (int j = 0; j < kLanes; ++j) gate[j] = a.gates[j < a.m ? j : 0];
  for (int32_t p = 0; p < T; ++p) {
    for (int j = 0; j < kLanes; ++j) {
      const int32_t l = a.leaves[static_cast<size_t>(p) * a.leaf_stride + static_cast<size_t>(j < a.m ? j : 0)];
      leaf[p * kLanes + j] = l;
      token_index[p * kLanes + j] = static_cast<int32_t>(static_cast<size_t>(gate[j]) * maxL + l);
    }
  }

  uint64_t value_offset = 0;
  for (int32_t p = 0; p < T; ++p) {
    const float* values = &record.leaf_values[value_offset];
    for (int32_t k = 0; k < K; ++k) {
      float* vk = v + (static_cast<size_t>(p) * K + k) * kLanes;
      for (int j = 0; j < kLanes; ++j) {
        vk[j] = values[static_cast<uint64_t>(leaf[p * kLanes + j]) * K + k];
      }
    }
    value_offset += static_cast<uint64_t>(K) * record.leaves_per_token[p];
  }

  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < T; ++p) {
      const float* table = &lut.scores[(static_cast<size_t>(h) * T + p) * G * maxL];
      float* z = scores + (static_cast<size_t>(h) * T + p) * kLanes;
      const int32_t* index = token_index + p * kLanes;
      for (int j = 0; j < kLanes; ++j) z[j] = table[index[j]];
    }
  }
  ShiftRows(scores, H, T);

  if (mixing) {
    const bool has_masks = !record.token_masks.empty();
    for (int32_t p = 0; p < T; ++p) {
      const uint32_t mask = has_masks ? record.token_masks[p] : 0xFFFFFFFFu;
      for (int32_t q = 0; q < T; ++q) {
        const bool open = ((mask >> q) & 1u) != 0;
        int32_t index[kLanes];
        for (int j = 0; j < kLanes; ++j) {
          index[j] = static_cast<int32_t>(static_cast<size_t>(leaf[p * kLanes + j]) * maxL +
                                          leaf[q * kLanes + j]) * a.cell_step;
        }
        for (int32_t h = 0; h < H; ++h) {
          float* z = pair_scores + ((static_cast<size_t>(h) * T + p) * T + q) * kLanes;
          if (!open) {
            for (int j = 0; j < kLanes; ++j) z[j] = -1e30f;
            continue;
          }
          const float* table = a.pairs + h * a.head_step + (static_cast<size_t>(p) * T + q) * a.pair_step;
          for (int j = 0; j < kLanes; ++j) z[j] = table[index[j]];
        }
      }
    }
    ShiftRows(pair_scores, static_cast<int32_t>(HT), T);
  }
  ExpfArray(scores, scores, static_cast<int64_t>((HT + pair_rows) * kLanes));
  NormaliseRows(scores, H, T);

  for (int32_t p = 0; p < T; ++p) {
    float* c = combined + static_cast<size_t>(p) * kLanes;
    for (int j = 0; j < kLanes; ++j) c[j] = 0.0f;
    for (int32_t h = 0; h < H; ++h) {
      const float w = record.head_weights[h];
      const float* alpha = scores + (static_cast<size_t>(h) * T + p) * kLanes;
      for (int j = 0; j < kLanes; ++j) c[j] += alpha[j] * w;
    }
  }

  const float* token_out = v;
  if (mixing) {
    NormaliseRows(pair_scores, static_cast<int32_t>(HT), T);
    const float keep = static_cast<float>(1.0 - a.eta);
    for (size_t e = 0; e < TK * kLanes; ++e) mixed[e] = keep * v[e];
    for (int32_t h = 0; h < H; ++h) {
      const float head_eta =
          static_cast<float>(static_cast<double>(record.pair_head_weights[h]) * a.eta);
      for (int32_t p = 0; p < T; ++p) {
        const float* A = pair_scores + (static_cast<size_t>(h) * T + p) * T * kLanes;
        float c[16 * kLanes];  // T <= 16 key tokens
        for (int32_t q = 0; q < T; ++q) {
          for (int j = 0; j < kLanes; ++j) c[q * kLanes + j] = head_eta * A[q * kLanes + j];
        }
        for (int32_t k = 0; k < K; ++k) {
          float* mp = mixed + (static_cast<size_t>(p) * K + k) * kLanes;
          float acc[kLanes];
          for (int j = 0; j < kLanes; ++j) acc[j] = mp[j];
          for (int32_t q = 0; q < T; ++q) {
            const float* vq = v + (static_cast<size_t>(q) * K + k) * kLanes;
            for (int j = 0; j < kLanes; ++j) acc[j] = c[q * kLanes + j] * vq[j] + acc[j];
          }
          for (int j = 0; j < kLanes; ++j) mp[j] = acc[j];
        }
      }
    }
    token_out = mixed;
  }

  for (int32_t k = 0; k < K; ++k) {
    double sum[kLanes];
    for (int j = 0; j < kLanes; ++j) sum[j] = 0.0;
    for (int32_t p = 0; p < T; ++p) {
      const float* out = token_out + (static_cast<size_t>(p) * K + k) * kLanes;
      const float* c = combined + static_cast<size_t>(p) * kLanes;
      for (int j = 0; j < kLanes; ++j) {
        sum[j] += static_cast<double>(out[j]) * static_cast<double>(c[j]);
      }
    }
    for (int j = 0; j < a.m; ++j) {
      double* s = a.scores + static_cast<size_t>(j) * a.score_stride + k;
      *s = sum[j] * a.learning_rate + *s;
    }
  }
}

void EvaluateBlockBaseline(const BlockArgs& a, BlockLanes& lanes) { EvaluateBlock(a, lanes); }

// Widest query-key vectors whose pair scores the AVX2 block forms from the queries and keys.
constexpr int32_t kMaxKeyWidth = 4;

// AVX2 forms of StoreShiftedRow and NormalisedRow below, for eight lanes: a row of n lane vectors
// less its lane-wise maximum (max(x, m) is x > m ? x : m, the row softmax's comparison), and a row
// of exponentials scaled by 1 / (their sum in order + 1e-15f).
__attribute__((target("avx2"))) inline void StoreShiftedRow8(const __m256* z, int32_t n, float* out) {
  __m256 mx = z[0];
  for (int32_t i = 1; i < n; ++i) mx = _mm256_max_ps(z[i], mx);
  for (int32_t i = 0; i < n; ++i) _mm256_storeu_ps(out + i * 8, _mm256_sub_ps(z[i], mx));
}

__attribute__((target("avx2"))) inline void NormalisedRow8(const float* e, int32_t n, __m256* a) {
  __m256 s = _mm256_setzero_ps();
  for (int32_t i = 0; i < n; ++i) {
    a[i] = _mm256_loadu_ps(e + i * 8);
    s = _mm256_add_ps(s, a[i]);
  }
  const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(s, _mm256_set1_ps(1e-15f)));
  for (int32_t i = 0; i < n; ++i) a[i] = _mm256_mul_ps(a[i], inv);
}

// out[e * 8 + j] = base[at[j] + e] for e < width <= 8: the eight lanes' rows of floats, loaded
// whole (the floats past width masked off, so nothing past them is read) and transposed.
__attribute__((target("avx2"))) inline void TransposeRows8(const float* base, const int32_t* at, __m256i part,
                                                           size_t width, float* out) {
  __m256 r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm256_maskload_ps(base + at[j], part);
  __m256 t[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
    t[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
  }
  __m256 u[8];
  for (int j = 0; j < 8; j += 4) {
    u[j] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // u[0..3] hold elements 0-3 (low halves) and 4-7 (high halves) of rows 0-3, u[4..7] of rows 4-7.
  for (size_t e = 0; e < width; ++e) {
    const int i = static_cast<int>(e & 3);
    const __m256 v = e < 4 ? _mm256_permute2f128_ps(u[i], u[i + 4], 0x20) : _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    _mm256_storeu_ps(out + e * 8, v);
  }
}

// EvaluateBlock for the eight rows j0 .. j0 + 7 of the block, in one AVX2 vector, with the table
// reads as gathers (or the pair scores formed from the keys, for small query-key widths); each
// lane does the same operations in the same order. Lanes at or past the
// block's m rows repeat its first row and are not stored. A softmax row stays in registers from
// its gathers to its shifted scores, and again from its exponentials to its use. kTokens and
// kHeads as for EvaluateBlockAvx512, kDim likewise the query-key width.
template <int kTokens, int kHeads, int kDim>
__attribute__((target("avx2"))) void EvaluateEightAvx2(const BlockArgs& a, int j0, BlockLanes& lanes) {
  constexpr int kW = 8;
  const IterationRecord& record = *a.record;
  const IterationLut& lut = *a.lut;
  const int32_t T = kTokens > 0 ? kTokens : record.num_tokens;
  const int32_t H = kHeads > 0 ? kHeads : record.num_heads;
  const int32_t K = record.num_outputs;
  const int32_t G = record.gate_leaves;
  const int32_t maxL = lut.max_leaves;
  const bool mixing = a.pairs != nullptr;
  const size_t TK = static_cast<size_t>(T) * K;
  const size_t HT = static_cast<size_t>(H) * T;
  const size_t pair_rows = mixing ? HT * T : 0;
  // Pair scores from the queries and keys when the query-key width is small: d products per score
  // cost less than a gather from a table too large for the core's caches.
  const int32_t d = kDim > 0 ? kDim : record.d_attn;
  const bool from_keys = mixing && a.pair_scale > 0.0f && d <= kMaxKeyWidth;
  const size_t hd = static_cast<size_t>(H) * d;
  const size_t key_lanes = from_keys ? 2 * static_cast<size_t>(T) * hd : 0;
  GrowTo(lanes.floats, (HT + pair_rows + 2 * TK + T + key_lanes) * kW);
  float* const scores = lanes.floats.data();
  float* const pair_scores = scores + HT * kW;
  float* const v = pair_scores + pair_rows * kW;
  float* const mixed = v + TK * kW;
  float* const combined = mixed + TK * kW;
  // Token t's pair query (head h, component c) at queries[(t * hd + h * d + c) * kW], keys alike.
  float* const queries = combined + static_cast<size_t>(T) * kW;
  float* const keys = queries + static_cast<size_t>(T) * hd * kW;

  const int count = a.m - j0 < kW ? a.m - j0 : kW;
  const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  // Masked loads: nothing past the block's rows is read.
  __m256i leaf[16];  // T <= 16
  for (int32_t p = 0; p < T; ++p) {
    const int32_t* lp = a.leaves + static_cast<size_t>(p) * a.leaf_stride;
    leaf[p] = _mm256_blendv_epi8(_mm256_set1_epi32(lp[0]), _mm256_maskload_epi32(lp + j0, live), live);
  }
  const __m256i gate = _mm256_blendv_epi8(_mm256_set1_epi32(a.gates[0]), _mm256_maskload_epi32(a.gates + j0, live), live);
  const __m256i gate_row = _mm256_mullo_epi32(gate, _mm256_set1_epi32(maxL));

  __m256 row[16];  // one softmax row, T <= 16 entries
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < T; ++p) {
      const float* table = &lut.scores[(static_cast<size_t>(h) * T + p) * G * maxL];
      row[p] = _mm256_i32gather_ps(table, _mm256_add_epi32(gate_row, leaf[p]), 4);
    }
    StoreShiftedRow8(row, T, scores + static_cast<size_t>(h) * T * kW);
  }

  if (from_keys) {
    const bool has_masks = !record.token_masks.empty();
    // A leaf's queries of all heads lie side by side: eight lanes' rows of them, loaded whole and
    // transposed, give the lanes' vectors of each (head, component).
    uint64_t key_offset = 0;
    for (int32_t t = 0; t < T; ++t) {
      int32_t at[kW];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                          _mm256_mullo_epi32(leaf[t], _mm256_set1_epi32(static_cast<int>(hd))));
      for (size_t e0 = 0; e0 < hd; e0 += kW) {
        const size_t width = hd - e0 < kW ? hd - e0 : kW;
        const __m256i part = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(width)),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        TransposeRows8(&record.pair_queries[key_offset + e0], at, part, width, queries + (t * hd + e0) * kW);
        TransposeRows8(&record.pair_keys[key_offset + e0], at, part, width, keys + (t * hd + e0) * kW);
      }
      key_offset += static_cast<uint64_t>(hd) * record.leaves_per_token[t];
    }
    const __m256 scale = _mm256_set1_ps(a.pair_scale);
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t p = 0; p < T; ++p) {
        const uint32_t mask = has_masks ? record.token_masks[p] : 0xFFFFFFFFu;
        __m256 query[kMaxKeyWidth];
        for (int32_t c = 0; c < d; ++c) query[c] = _mm256_loadu_ps(queries + (p * hd + h * d + c) * kW);
        const float* bias = &record.pair_bias[(static_cast<size_t>(h) * T + p) * T];
        for (int32_t q = 0; q < T; ++q) {
          if (((mask >> q) & 1u) == 0) {
            row[q] = _mm256_set1_ps(-1e30f);
            continue;
          }
          const float* key = keys + (q * hd + h * d) * kW;
          __m256 dot = _mm256_setzero_ps();
          for (int32_t c = 0; c < d; ++c) {
            dot = _mm256_add_ps(dot, _mm256_mul_ps(query[c], _mm256_loadu_ps(key + c * kW)));
          }
          row[q] = _mm256_add_ps(_mm256_mul_ps(scale, dot), _mm256_set1_ps(bias[q]));
        }
        StoreShiftedRow8(row, T, pair_scores + (static_cast<size_t>(h) * T + p) * T * kW);
      }
    }
  } else if (mixing) {
    const bool has_masks = !record.token_masks.empty();
    // Two heads side by side in the table: one 64-bit gather fetches both heads of four lanes.
    const bool head_pairs = H == 2 && a.head_step == 1 && a.cell_step == 2;
    __m256 second[16];  // head 1's row when head_pairs
    for (int32_t h = 0; h < H; ++h) {
      if (head_pairs && h == 1) break;
      for (int32_t p = 0; p < T; ++p) {
        const uint32_t mask = has_masks ? record.token_masks[p] : 0xFFFFFFFFu;
        const __m256i cell_row = _mm256_mullo_epi32(leaf[p], _mm256_set1_epi32(maxL));
        for (int32_t q = 0; q < T; ++q) {
          const float* table = a.pairs + h * a.head_step + (static_cast<size_t>(p) * T + q) * a.pair_step;
          const __m256i cell = _mm256_add_epi32(cell_row, leaf[q]);
          if (((mask >> q) & 1u) == 0) {
            row[q] = second[q] = _mm256_set1_ps(-1e30f);
          } else if (head_pairs) {
            const long long* cells = reinterpret_cast<const long long*>(table);
            const __m256 lo = _mm256_castsi256_ps(_mm256_i32gather_epi64(cells, _mm256_castsi256_si128(cell), 8));
            const __m256 hi = _mm256_castsi256_ps(_mm256_i32gather_epi64(cells, _mm256_extracti128_si256(cell, 1), 8));
            // (a0 b0 a1 b1 | a2 b2 a3 b3), (a4 b4 ...) -> lanes (0 1 4 5 | 2 3 6 7), then in order.
            const __m256 even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
            const __m256 odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
            row[q] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
            second[q] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8));
          } else {
            row[q] = _mm256_i32gather_ps(table, _mm256_mullo_epi32(cell, _mm256_set1_epi32(a.cell_step)), 4);
          }
        }
        StoreShiftedRow8(row, T, pair_scores + (static_cast<size_t>(h) * T + p) * T * kW);
        if (head_pairs) StoreShiftedRow8(second, T, pair_scores + (static_cast<size_t>(T) + p) * T * kW);
      }
    }
  }
  ExpfArray(scores, scores, static_cast<int64_t>((HT + pair_rows) * kW));

  // Each token's weight sums its heads' terms onto 0.
  for (int32_t h = 0; h < H; ++h) {
    NormalisedRow8(scores + static_cast<size_t>(h) * T * kW, T, row);
    const __m256 w = _mm256_set1_ps(record.head_weights[h]);
    for (int32_t p = 0; p < T; ++p) {
      float* c = combined + static_cast<size_t>(p) * kW;
      const __m256 before = h == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(c);
      _mm256_storeu_ps(c, _mm256_add_ps(before, _mm256_mul_ps(row[p], w)));
    }
  }

  uint64_t value_offset = 0;
  for (int32_t p = 0; p < T; ++p) {
    const float* values = &record.leaf_values[value_offset];
    const __m256i at = _mm256_mullo_epi32(leaf[p], _mm256_set1_epi32(K));
    for (int32_t k = 0; k < K; ++k) {
      _mm256_storeu_ps(v + (static_cast<size_t>(p) * K + k) * kW,
                       _mm256_i32gather_ps(values, _mm256_add_epi32(at, _mm256_set1_epi32(k)), 4));
    }
    value_offset += static_cast<uint64_t>(K) * record.leaves_per_token[p];
  }

  const float* token_out = v;
  if (mixing) {
    const __m256 keep = _mm256_set1_ps(static_cast<float>(1.0 - a.eta));
    for (size_t e = 0; e < TK; ++e) {
      _mm256_storeu_ps(mixed + e * kW, _mm256_mul_ps(keep, _mm256_loadu_ps(v + e * kW)));
    }
    for (int32_t h = 0; h < H; ++h) {
      const __m256 head_eta = _mm256_set1_ps(
          static_cast<float>(static_cast<double>(record.pair_head_weights[h]) * a.eta));
      for (int32_t p = 0; p < T; ++p) {
        NormalisedRow8(pair_scores + (static_cast<size_t>(h) * T + p) * T * kW, T, row);
        for (int32_t q = 0; q < T; ++q) row[q] = _mm256_mul_ps(head_eta, row[q]);
        for (int32_t k = 0; k < K; ++k) {
          float* mp = mixed + (static_cast<size_t>(p) * K + k) * kW;
          __m256 acc = _mm256_loadu_ps(mp);
          for (int32_t q = 0; q < T; ++q) {
            const __m256 vq = _mm256_loadu_ps(v + (static_cast<size_t>(q) * K + k) * kW);
            acc = _mm256_add_ps(_mm256_mul_ps(row[q], vq), acc);
          }
          _mm256_storeu_ps(mp, acc);
        }
      }
    }
    token_out = mixed;
  }

  for (int32_t k = 0; k < K; ++k) {
    __m256d lo = _mm256_setzero_pd();
    __m256d hi = _mm256_setzero_pd();
    for (int32_t p = 0; p < T; ++p) {
      const __m256 out = _mm256_loadu_ps(token_out + (static_cast<size_t>(p) * K + k) * kW);
      const __m256 c = _mm256_loadu_ps(combined + static_cast<size_t>(p) * kW);
      lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(out)),
                                           _mm256_cvtps_pd(_mm256_castps256_ps128(c))));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(out, 1)),
                                           _mm256_cvtps_pd(_mm256_extractf128_ps(c, 1))));
    }
    double sum[kW];
    _mm256_storeu_pd(sum, lo);
    _mm256_storeu_pd(sum + 4, hi);
    for (int j = 0; j < count; ++j) {
      double* s = a.scores + static_cast<size_t>(j0 + j) * a.score_stride + k;
      *s = sum[j] * a.learning_rate + *s;
    }
  }
}

// The block's rows as one or two vectors of eight.
template <int kTokens, int kHeads, int kDim>
__attribute__((target("avx2"))) void EvaluateBlockAvx2(const BlockArgs& a, BlockLanes& lanes) {
  for (int j0 = 0; j0 < a.m; j0 += 8) EvaluateEightAvx2<kTokens, kHeads, kDim>(a, j0, lanes);
}


// Lanes 8 to 15 of a vector.
__attribute__((target("avx512f"))) inline __m256 Upper8(__m512 x) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
}

// Stores a row of n lane vectors less their lane-wise maximum, found as ShiftRows finds it:
// max(x, m) is x > m ? x : m, the row softmax's comparison.
__attribute__((target("avx512f"))) inline void StoreShiftedRow(const __m512* z, int32_t n, float* out) {
  __m512 mx = z[0];
  for (int32_t i = 1; i < n; ++i) mx = _mm512_max_ps(z[i], mx);
  for (int32_t i = 0; i < n; ++i) _mm512_storeu_ps(out + i * kLanes, _mm512_sub_ps(z[i], mx));
}

// A row of n lane vectors of exponentials scaled as NormaliseRows scales them, into a.
__attribute__((target("avx512f"))) inline void NormalisedRow(const float* e, int32_t n, __m512* a) {
  __m512 s = _mm512_setzero_ps();
  for (int32_t i = 0; i < n; ++i) {
    a[i] = _mm512_loadu_ps(e + i * kLanes);
    s = _mm512_add_ps(s, a[i]);
  }
  const __m512 inv = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(s, _mm512_set1_ps(1e-15f)));
  for (int32_t i = 0; i < n; ++i) a[i] = _mm512_mul_ps(a[i], inv);
}

// EvaluateBlock with the block's 16 lanes in one AVX-512 vector and the table reads as vector
// gathers; each lane does the same operations in the same order. A softmax row stays in
// registers from its gathers to its shifted scores, and again from its exponentials to its use.
// kTokens and kHeads, when not 0, are the record's token and head counts, fixed at compile time
// so that the loops over them unroll and the rows stay in registers.
template <int kTokens, int kHeads>
__attribute__((target("avx512f"))) void EvaluateBlockAvx512(const BlockArgs& a, BlockLanes& lanes) {
  static_assert(kLanes == 16, "one AVX-512 vector of floats per lane group");
  const IterationRecord& record = *a.record;
  const IterationLut& lut = *a.lut;
  const int32_t T = kTokens > 0 ? kTokens : record.num_tokens;
  const int32_t H = kHeads > 0 ? kHeads : record.num_heads;
  const int32_t K = record.num_outputs;
  const int32_t G = record.gate_leaves;
  const int32_t maxL = lut.max_leaves;
  const bool mixing = a.pairs != nullptr;
  const size_t TK = static_cast<size_t>(T) * K;
  const size_t HT = static_cast<size_t>(H) * T;
  const size_t pair_rows = mixing ? HT * T : 0;

  const auto [scores, pair_scores, v, mixed, combined] = LayOutFloats(lanes, HT, pair_rows, TK, T);

  // Lanes past the block's rows repeat its first row, so every read stays where a row's would.
  __m512i leaf[16];  // T <= 16
  const __mmask16 rows = static_cast<__mmask16>((1u << a.m) - 1u);
  const __m512i gate_row = _mm512_mullo_epi32(_mm512_mask_loadu_epi32(_mm512_set1_epi32(a.gates[0]), rows, a.gates),
                                              _mm512_set1_epi32(maxL));
  for (int32_t p = 0; p < T; ++p) {
    const int32_t* lp = a.leaves + static_cast<size_t>(p) * a.leaf_stride;
    leaf[p] = _mm512_mask_loadu_epi32(_mm512_set1_epi32(lp[0]), rows, lp);
  }

  __m512 row[16];  // one softmax row, T <= 16 entries
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < T; ++p) {
      const float* table = &lut.scores[(static_cast<size_t>(h) * T + p) * G * maxL];
      row[p] = _mm512_i32gather_ps(_mm512_add_epi32(gate_row, leaf[p]), table, 4);
    }
    StoreShiftedRow(row, T, scores + static_cast<size_t>(h) * T * kLanes);
  }

  if (mixing) {
    const bool has_masks = !record.token_masks.empty();
    // Two heads side by side in the table: one 64-bit gather fetches both heads of eight lanes.
    const bool head_pairs = H == 2 && a.head_step == 1 && a.cell_step == 2;
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    __m512 second[16];  // head 1's row when head_pairs
    for (int32_t h = 0; h < H; ++h) {
      if (head_pairs && h == 1) break;
      for (int32_t p = 0; p < T; ++p) {
        const uint32_t mask = has_masks ? record.token_masks[p] : 0xFFFFFFFFu;
        const __m512i cell_row = _mm512_mullo_epi32(leaf[p], _mm512_set1_epi32(maxL));
        for (int32_t q = 0; q < T; ++q) {
          const float* table = a.pairs + h * a.head_step + (static_cast<size_t>(p) * T + q) * a.pair_step;
          const __m512i cell = _mm512_add_epi32(cell_row, leaf[q]);
          if (((mask >> q) & 1u) == 0) {
            row[q] = second[q] = _mm512_set1_ps(-1e30f);
          } else if (head_pairs) {
            const __m512 lo = _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_castsi512_si256(cell), table, 8));
            const __m512 hi =
                _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_extracti64x4_epi64(cell, 1), table, 8));
            row[q] = _mm512_permutex2var_ps(lo, even, hi);
            second[q] = _mm512_permutex2var_ps(lo, odd, hi);
          } else {
            row[q] = _mm512_i32gather_ps(_mm512_mullo_epi32(cell, _mm512_set1_epi32(a.cell_step)), table, 4);
          }
        }
        StoreShiftedRow(row, T, pair_scores + (static_cast<size_t>(h) * T + p) * T * kLanes);
        if (head_pairs) StoreShiftedRow(second, T, pair_scores + (static_cast<size_t>(T) + p) * T * kLanes);
      }
    }
  }
  ExpfArray(scores, scores, static_cast<int64_t>((HT + pair_rows) * kLanes));

  for (int32_t p = 0; p < T; ++p) _mm512_storeu_ps(combined + static_cast<size_t>(p) * kLanes, _mm512_setzero_ps());
  for (int32_t h = 0; h < H; ++h) {
    NormalisedRow(scores + static_cast<size_t>(h) * T * kLanes, T, row);
    const __m512 w = _mm512_set1_ps(record.head_weights[h]);
    for (int32_t p = 0; p < T; ++p) {
      float* c = combined + static_cast<size_t>(p) * kLanes;
      _mm512_storeu_ps(c, _mm512_add_ps(_mm512_loadu_ps(c), _mm512_mul_ps(row[p], w)));
    }
  }

  uint64_t value_offset = 0;
  for (int32_t p = 0; p < T; ++p) {
    const float* values = &record.leaf_values[value_offset];
    const __m512i at = _mm512_mullo_epi32(leaf[p], _mm512_set1_epi32(K));
    for (int32_t k = 0; k < K; ++k) {
      _mm512_storeu_ps(v + (static_cast<size_t>(p) * K + k) * kLanes,
                       _mm512_i32gather_ps(_mm512_add_epi32(at, _mm512_set1_epi32(k)), values, 4));
    }
    value_offset += static_cast<uint64_t>(K) * record.leaves_per_token[p];
  }

  const float* token_out = v;
  if (mixing) {
    const __m512 keep = _mm512_set1_ps(static_cast<float>(1.0 - a.eta));
    for (size_t e = 0; e < TK; ++e) {
      _mm512_storeu_ps(mixed + e * kLanes, _mm512_mul_ps(keep, _mm512_loadu_ps(v + e * kLanes)));
    }
    for (int32_t h = 0; h < H; ++h) {
      const __m512 head_eta = _mm512_set1_ps(
          static_cast<float>(static_cast<double>(record.pair_head_weights[h]) * a.eta));
      for (int32_t p = 0; p < T; ++p) {
        NormalisedRow(pair_scores + (static_cast<size_t>(h) * T + p) * T * kLanes, T, row);
        for (int32_t q = 0; q < T; ++q) row[q] = _mm512_mul_ps(head_eta, row[q]);
        for (int32_t k = 0; k < K; ++k) {
          float* mp = mixed + (static_cast<size_t>(p) * K + k) * kLanes;
          __m512 acc = _mm512_loadu_ps(mp);
          for (int32_t q = 0; q < T; ++q) {
            const __m512 vq = _mm512_loadu_ps(v + (static_cast<size_t>(q) * K + k) * kLanes);
            acc = _mm512_add_ps(_mm512_mul_ps(row[q], vq), acc);
          }
          _mm512_storeu_ps(mp, acc);
        }
      }
    }
    token_out = mixed;
  }

  for (int32_t k = 0; k < K; ++k) {
    __m512d lo = _mm512_setzero_pd();
    __m512d hi = _mm512_setzero_pd();
    for (int32_t p = 0; p < T; ++p) {
      const __m512 out = _mm512_loadu_ps(token_out + (static_cast<size_t>(p) * K + k) * kLanes);
      const __m512 c = _mm512_loadu_ps(combined + static_cast<size_t>(p) * kLanes);
      lo = _mm512_add_pd(lo, _mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(out)),
                                           _mm512_cvtps_pd(_mm512_castps512_ps256(c))));
      hi = _mm512_add_pd(hi, _mm512_mul_pd(_mm512_cvtps_pd(Upper8(out)), _mm512_cvtps_pd(Upper8(c))));
    }
    double sum[kLanes];
    _mm512_storeu_pd(sum, lo);
    _mm512_storeu_pd(sum + 8, hi);
    for (int j = 0; j < a.m; ++j) {
      double* s = a.scores + static_cast<size_t>(j) * a.score_stride + k;
      *s = sum[j] * a.learning_rate + *s;
    }
  }
}

// The pair scores the row path would read, or null when it would compute them itself.
const float* PairScores(const IterationLut& lut, const float* pair_table) {
  if (pair_table != nullptr) return pair_table;
  return lut.pair_scores.empty() ? nullptr : lut.pair_scores.data();
}

}  // namespace

bool BlockUsesAvx512() { return ActiveVectorIsa() == VectorIsa::kAvx2 && ExpVectorLevel() == 2; }

bool AttentionBlockFormsPairScores(const IterationRecord& record) {
  return ActiveVectorIsa() == VectorIsa::kAvx2 && !BlockUsesAvx512() && record.d_attn <= kMaxKeyWidth;
}

bool AttentionBlockApplies(const IterationRecord& record, const IterationLut& lut,
                           bool has_pair_table, const RowContextCache& cache) {
  const int32_t T = record.num_tokens;
  const int32_t H = record.num_heads;
  if (T < 1 || T > 16 || H < 1 || H > 4 || lut.scores.empty()) return false;
  const bool has_pairs = record.tier >= 2 && !record.pair_queries.empty();
  if (has_pairs && !has_pair_table && lut.pair_scores.empty()) return false;
  // A step that is not a number is not 0: such a record blends its row context.
  const bool row_context = record.tier > 2 && record.row_context_step != 0.0f && cache.num_rows > 0;
  return !row_context;
}

void AddAttentionBlock(const IterationRecord& record, const IterationLut& lut,
                       const float* pair_table, bool heads_inner, float pair_scale, double eta_attn,
                       double learning_rate, const int32_t* leaves, size_t leaf_stride,
                       const int32_t* gates, int m, double* scores, size_t score_stride) {
  if (m <= 0) return;
  static thread_local BlockLanes lanes;
  const bool has_pairs = record.tier >= 2 && !record.pair_queries.empty();
  const size_t T = static_cast<size_t>(record.num_tokens);
  const size_t H = static_cast<size_t>(record.num_heads);
  const size_t cells = static_cast<size_t>(lut.max_leaves) * static_cast<size_t>(lut.max_leaves);
  const bool inner = heads_inner && pair_table != nullptr;
  const BlockArgs args{&record, &lut, has_pairs ? PairScores(lut, pair_table) : nullptr,
                       inner ? 1 : T * T * cells, inner ? cells * H : cells,
                       inner ? static_cast<int32_t>(H) : 1, pair_table != nullptr ? pair_scale : 0.0f,
                       eta_attn, learning_rate, leaves,
                       leaf_stride, gates, m, scores, score_stride};
  if (BlockUsesAvx512()) {
    // The common shape of eight tokens and two heads has its own unrolled copy.
    if (T == 8 && H == 2) {
      EvaluateBlockAvx512<8, 2>(args, lanes);
    } else {
      EvaluateBlockAvx512<0, 0>(args, lanes);
    }
  } else if (ActiveVectorIsa() == VectorIsa::kAvx2) {
    // As for AVX-512, with the default query-key width as well.
    if (T == 8 && H == 2 && record.d_attn == 4) {
      EvaluateBlockAvx2<8, 2, 4>(args, lanes);
    } else {
      EvaluateBlockAvx2<0, 0, 0>(args, lanes);
    }
  } else {
    EvaluateBlockBaseline(args, lanes);
  }
}

}  // namespace ferrowick
