#include "engine/attention/attention_forward.h"

// The inline exp lanes (core/vector_exp_lanes.h) take and return AVX vectors in row bodies that
// are only compiled for AVX-512, always inlined, so no vector crosses a call; GCC 12 still warns
// of the ABI there, and of the "undefined" vectors its AVX-512 intrinsics pass for unread lanes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <omp.h>

#include <algorithm>
#include <stdexcept>
#include <cmath>
#include <cstring>

#include "core/config.h"
#include "core/random.h"
#include "core/vector_exp.h"
#include "core/vector_exp_lanes.h"
#include "core/token_plan.h"
#include "engine/attention/refit_state.h"
#include "engine/attention/vector_isa.h"

namespace ferrowick {

namespace {

constexpr int kSlices = 64;

// Rows of one task of the forward row loop.
constexpr int32_t kForwardChunkRows = 2048;

// Rows whose pair attention a map-accumulating pass adds up at a time, while still in cache.
constexpr size_t kMapBlockRows = 256;

// Head-diversity gradient Y ([h][p][m]) of the cosine similarities between the heads' mean pair
// maps. Heads whose map norm is below 1e-12 neither give nor receive gradient.
std::vector<double> DiversityGradient(const std::vector<double>& maps, int H, int T,
                                      double lambda_div) {
  const size_t TT = static_cast<size_t>(T) * T;
  std::vector<double> Y(static_cast<size_t>(H) * TT, 0.0);
  std::vector<double> norm(static_cast<size_t>(H), 0.0);
  for (int h = 0; h < H; ++h) {
    const double* M = &maps[h * TT];
    double ss = 0.0;
    for (size_t k = 0; k < TT; ++k) ss += M[k] * M[k];
    norm[h] = std::sqrt(ss);
  }
  for (int i = 0; i < H; ++i) {
    if (norm[i] < 1e-12) continue;
    const double* Mi = &maps[i * TT];
    double* Yi = &Y[i * TT];
    for (int j = 0; j < H; ++j) {
      if (j == i || norm[j] < 1e-12) continue;
      const double* Mj = &maps[j * TT];
      double dot = 0.0;
      for (size_t k = 0; k < TT; ++k) dot += Mi[k] * Mj[k];
      const double c = dot / (norm[j] * norm[i]);
      const double nn = norm[i] * norm[j];
      const double ni2 = norm[i] * norm[i];
      const double f = 2.0 * lambda_div * c;
      for (size_t k = 0; k < TT; ++k) Yi[k] += (Mj[k] / nn - c * Mi[k] / ni2) * f;
    }
  }
  return Y;
}

// AttentionForwardRows for one token, one head and uniform attention without pair mixing, with
// the same arithmetic: every buffer it writes ends up with the same contents.
void UniformSingleTokenRows(const AttentionForwardPass& pass) {
  const AttentionParams& P = *pass.params;
  AttentionBuffers& B = *pass.buffers;
  const int32_t n = B.num_rows;
  const size_t K = static_cast<size_t>(P.num_outputs);
  const float w = 1.0f / static_cast<float>(1);
  const float lw = -logf(static_cast<float>(1));
  const float head_weight = P.head_weights[0];
  const float* values = P.leaf_values.data() + P.value_offsets[0];
  const int16_t* leaf = B.leaf_index.data();
  float* att = B.attention.data();
  float* log_att = B.log_attention.data();
  float* tw = B.token_weights.data();
  float* tout = B.token_outputs.empty() ? nullptr : B.token_outputs.data();
  float* vw = pass.flags.value_weights ? B.value_weights.data() : nullptr;
  double* delta = B.delta.data();
  double* og = pass.flags.output_grad ? B.output_grad.data() : nullptr;
  const double* grad = pass.grad;
  const double* hess = pass.hess;
  const bool shared = B.shared_row_weights;
  const float a = 0.0f + w * head_weight;
  if (shared && n > 0) {
    att[0] = w;
    log_att[0] = lw;
    tw[0] = a;
    if (vw) vw[0] = a;
  }
#pragma omp parallel for schedule(static) if (static_cast<int64_t>(n) * static_cast<int64_t>(K) >= 16384)
  for (int32_t r = 0; r < n; ++r) {
    const size_t row = static_cast<size_t>(r);
    if (!shared) {
      att[row] = w;
      log_att[row] = lw;
      tw[row] = a;
      if (vw) vw[row] = a;
    }
    const float* v = values + static_cast<size_t>(leaf[row]) * K;
    for (size_t k = 0; k < K; ++k) {
      const size_t j = row * K + k;
      if (tout) tout[j] = v[k];
      const double d = 0.0 + static_cast<double>(v[k] * a);
      delta[j] = d;
      if (og) og[j] = d * hess[j] + grad[j];
    }
  }
}

// Largest output count of the one-token, one-head row body below.
constexpr size_t kSingleTokenOutputs = 64;

// AttentionForwardRows for one token and one head with attention scores and without pair
// mixing, with the same arithmetic in the same order.
void SingleTokenRows(const AttentionForwardPass& pass) {
  const Config& config = *pass.config;
  const AttentionParams& P = *pass.params;
  AttentionBuffers& B = *pass.buffers;
  const AttentionForwardFlags& flags = pass.flags;
  const int32_t n = B.num_rows;
  const size_t nrows = static_cast<size_t>(n);
  const size_t K = static_cast<size_t>(P.num_outputs);
  const float head_weight = P.head_weights[0];
  const float* values = P.leaf_values.data() + P.value_offsets[0];
  const int16_t* token_leaf = B.leaf_index.data();
  const int16_t* gate_leaf = B.leaf_index.data() + nrows;
  const ScoreLut& lut = *pass.score_lut;
  const size_t maxL = static_cast<size_t>(lut.max_leaves);
  const float* scores = lut.scores.data();
  const double lambda_ent = config.lambda_ent;
  const float eps = static_cast<float>(config.eps_damping);
  float* att = B.attention.data();
  float* log_att = B.log_attention.data();
  float* tw = B.token_weights.data();
  float* tout = B.token_outputs.empty() ? nullptr : B.token_outputs.data();
  float* vw = flags.value_weights ? B.value_weights.data() : nullptr;
  const bool derivatives = flags.score_derivatives && !B.score_grad.empty();
  float* sg = derivatives ? B.score_grad.data() : nullptr;
  float* scv = derivatives ? B.score_curv.data() : nullptr;
  double* delta = B.delta.data();
  double* og = B.output_grad.data();
  const double* grad = pass.grad;
  const double* hess = pass.hess;
  // With shared row weights only row 0 stores them: every other row's are the same.
  const bool shared = B.shared_row_weights;
#pragma omp parallel for schedule(static) if (static_cast<int64_t>(n) * static_cast<int64_t>(K) >= 8192)
  for (int32_t r = 0; r < n; ++r) {
    const size_t row = static_cast<size_t>(r);
    const size_t leaf = static_cast<size_t>(token_leaf[row]);
    const size_t g = static_cast<size_t>(gate_leaf[row]);
    const size_t at = shared ? 0 : row;
    const bool store = !shared || row == 0;
    float a_att, la;
    if (flags.token_attention) {
      SoleTokenAttention(scores[g * maxL + leaf], &a_att, &la);
      if (store) {
        att[at] = a_att;
        log_att[at] = la;
      }
    } else {
      a_att = att[at];
      la = log_att[at];
    }
    const float a = 0.0f + a_att * head_weight;
    if (store) tw[at] = a;
    const float* v = values + leaf * K;
    for (size_t k = 0; k < K; ++k) {
      const size_t j = row * K + k;
      if (tout) tout[j] = v[k];
      double d = 0.0;
      d += static_cast<double>(v[k] * a);
      delta[j] = d;
    }
    if (vw && store) vw[at] = a;
    for (size_t k = 0; k < K; ++k) {
      const size_t j = row * K + k;
      og[j] = delta[j] * hess[j] + grad[j];
    }
    if (sg) {
      double u[kSingleTokenOutputs];
      for (size_t k = 0; k < K; ++k) {
        double acc = 0.0;
        acc += static_cast<double>(a_att * v[k]);
        u[k] = acc;
      }
      double Eh = 0.0;
      if (lambda_ent > 0.0) Eh += static_cast<double>(a_att) * (static_cast<double>(la) + 1.0);
      const double coef = static_cast<double>(a_att * head_weight);
      float gsum = 0.0f;
      float csum = 0.0f;
      for (size_t k = 0; k < K; ++k) {
        const size_t j = row * K + k;
        const double e = (static_cast<double>(v[k]) - u[k]) * coef;
        gsum += static_cast<float>(e * og[j]);
        csum += static_cast<float>(e * hess[j] * e);
      }
      if (lambda_ent > 0.0) {
        gsum += static_cast<float>(static_cast<double>(a_att) * lambda_ent *
                                   (static_cast<double>(la) + 1.0 - Eh));
      }
      sg[row] = gsum;
      scv[row] = eps + csum;
    }
  }
}

}  // namespace

void AttentionRowScratch::Resize(int num_tokens, int num_heads, int num_outputs) {
  const size_t T = static_cast<size_t>(num_tokens);
  const size_t H = static_cast<size_t>(num_heads);
  const size_t K = static_cast<size_t>(num_outputs);
  scores.assign(H * T, 0.0f);
  exps.assign(H * T, 0.0f);
  maxima.assign(H * T, 0.0f);
  sums.assign(H * T, 0.0f);
  values.assign(T * K, 0.0f);
  pair_exps.assign(H * T * T, 0.0f);
  pair_by_key.assign(H * T * T, 0.0f);
  trial_attention.assign(H * T, 0.0f);
  trial_log_attention.assign(H * T, 0.0f);
  trial_token_outputs.assign(T * K, 0.0f);
  trial_output_grad.assign(K, 0.0);
  trial_pair_attention.assign(H * T * T, 0.0f);
  row_token_weights.assign(T, 0.0f);
  head_out.assign(H * K, 0.0);
  token_sums.assign(T, 0.0);
  token_grad.assign(T, 0.0f);
  token_curv.assign(T, 0.0f);
  leaves.assign((T + 1) * kLeafBlockRows, 0);
}

namespace {

// The AVX-512 steps of the row forms take and leave their vectors in memory: the row bodies are
// compiled for every level and only inlined into the AVX-512 forms, and a vector argument to a
// call from a body compiled without AVX changes the ABI (clang rejects it). Inlined, the stores
// and loads pair up one to one.
__attribute__((target("avx2,avx512f"))) inline void WidenAvx512(const float* f, double* d) {
  _mm512_storeu_pd(d, _mm512_cvtps_pd(_mm256_loadu_ps(f)));
}

// exp of eight lanes at x into e; returns the lanes to patch with expf (see Exp8Floats).
__attribute__((target("avx2,avx512f"))) inline unsigned Exp8At(const float* x, float* e) {
  unsigned slow;
  _mm256_storeu_ps(e, exp_lanes::Exp8Floats(_mm256_loadu_ps(x), exp_lanes::LoadTable(), &slow));
  return slow;
}

// exp of the non-positive (or NaN) lanes at a and b into ea and eb; returns the lanes to patch
// (see ExpNonPositivePair).
__attribute__((target("avx2,avx512f"))) inline unsigned ExpNonPositivePairAt(const float* a,
                                                                           const float* b, float* ea,
                                                                           float* eb) {
  __m256 ya, yb;
  unsigned slow;
  exp_lanes::ExpNonPositivePair(_mm256_loadu_ps(a), _mm256_loadu_ps(b), exp_lanes::LoadTable(), &ya,
                                &yb, &slow);
  _mm256_storeu_ps(ea, ya);
  _mm256_storeu_ps(eb, yb);
  return slow;
}

// Float lanes widened to double. kWide (the AVX-512 row forms): eight lanes in one conversion;
// GCC 12 widens the generic eight-lane vector in two halves and joins them.
template <bool kWide, int n>
inline __attribute__((always_inline)) typename Lanes<n>::Double WidenLanes(const typename Lanes<n>::Float& f) {
  if constexpr (kWide && n == 8) {
    typename Lanes<n>::Double d;
    WidenAvx512(reinterpret_cast<const float*>(&f), reinterpret_cast<double*>(&d));
    return d;
  } else {
    return __builtin_convertvector(f, typename Lanes<n>::Double);
  }
}

// The pair scores of one row of eight tokens, z[h][m][p], formed from the queries and keys as
// BuildPairLut forms the table's cells, in lanes over the query token p: the float dot product
// of the d components in order from 0.0f, then scale x dot + bias, a separate multiply and add,
// so that each equals the cell it replaces. A token leaf's queries of all heads lie side by side
// in one padded row: eight rows, one per token, transposed give the lanes of each (head,
// component), and the key token's components are broadcast.
template <int kH, int kD>
inline __attribute__((always_inline)) void PairScoresFromKeys(const PairLut& lut,
                                                             const int32_t* leaves, size_t ls,
                                                             float* z) {
  constexpr int T = 8;
  constexpr size_t W = PairLut::kPairRowWidth;
  static_assert(kH * kD <= static_cast<int>(W), "a leaf's queries fill at most one row");
  using FloatLanes = typename Lanes<T>::Float;
  const size_t maxL = static_cast<size_t>(lut.max_leaves);
  FloatLanes rows[T];
  // Unrolled, the rows go straight to the transpose instead of through the stack.
#pragma GCC unroll 8
  for (int p = 0; p < T; ++p) {
    LoadLanes(rows[p], lut.query_rows.data() + (static_cast<size_t>(p) * maxL + leaves[p * ls]) * W);
  }
  FloatLanes queries[T];  // [h * d + c], lanes over p
  TransposeLanes8(rows, queries);
  const float scale = lut.scale;
  const float* bias = lut.bias_by_key.data();
  for (int m = 0; m < T; ++m) {
    const float* key = lut.key_rows.data() + (static_cast<size_t>(m) * maxL + leaves[m * ls]) * W;
    for (int h = 0; h < kH; ++h) {
      FloatLanes dot = {};
      for (int c = 0; c < kD; ++c) dot += queries[h * kD + c] * key[h * kD + c];
      FloatLanes b;
      LoadLanes(b, bias + (static_cast<size_t>(h) * T + m) * T);
      StoreLanes(z + (static_cast<size_t>(h) * T + m) * T, scale * dot + b);
    }
  }
}

// Step 4 of the row body with the pair scores and weights laid out by key token ([h][m][p], the
// query token innermost), so that each query token's softmax over its keys and its mixture run
// as vector lanes: every value is formed by the same operations, in the same order, as in the
// [h][p][m] form. pair_att receives the weights in its stored [h][p][m] layout; z is H x T x T
// scratch.
template <int kT, int kH, bool kTrial, bool kExpLanes>
inline __attribute__((always_inline)) void MixTokensByKey(const AttentionForwardPass& pass,
                                                         const int32_t* leaves, size_t ls,
                                                         const float* v,
                                                         float* pair_att, float* pa_by_key,
                                                         float* z, float* tout) {
  static_assert(kT > 0 && kH > 0, "the token and head counts are fixed");
  constexpr int T = kT;
  constexpr int H = kH;
  constexpr size_t TT = static_cast<size_t>(T) * T;
  const AttentionParams& P = *pass.params;
  const int K = P.num_outputs;
  const size_t Ks = static_cast<size_t>(K);
  using FloatLanes = typename Lanes<T>::Float;
  using DoubleLanes = typename Lanes<T>::Double;
  if (kTrial || !pass.flags.pair_attention_current) {
    const PairLut& lut = *pass.pair_lut;
    const size_t maxL = static_cast<size_t>(lut.max_leaves);
    // From the queries and keys wherever the table carries their rows (d up to 4): there the
    // products cost less than the table's reads.
    const int d = lut.key_width;
    bool from_keys = false;
    if constexpr (kT == 8 && kH <= 2) {
      from_keys = d >= 1 && d <= 4;
      switch (from_keys ? d : 0) {
        case 0:
          break;
        case 1:
          PairScoresFromKeys<kH, 1>(lut, leaves, ls, z);
          break;
        case 2:
          PairScoresFromKeys<kH, 2>(lut, leaves, ls, z);
          break;
        case 3:
          PairScoresFromKeys<kH, 3>(lut, leaves, ls, z);
          break;
        default:
          PairScoresFromKeys<kH, 4>(lut, leaves, ls, z);
          break;
      }
    }
    if (!from_keys) {
      const size_t LL = maxL * maxL;
      // Pair (p, m) lies at query_at[p] + key_at[m] in every head's table; z is filled as [m][p].
      size_t query_at[T];
      for (int p = 0; p < T; ++p) {
        query_at[p] = static_cast<size_t>(p) * T * LL + static_cast<size_t>(leaves[p * ls]) * maxL;
      }
      const float* tables[H];
      for (int h = 0; h < H; ++h) tables[h] = lut.scores.data() + static_cast<size_t>(h) * TT * LL;
      for (int m = 0; m < T; ++m) {
        const size_t key_at = static_cast<size_t>(m) * LL + static_cast<size_t>(leaves[m * ls]);
        for (int p = 0; p < T; ++p) {
          const size_t at = query_at[p] + key_at;
          for (int h = 0; h < H; ++h) z[static_cast<size_t>(h) * TT + m * T + p] = tables[h][at];
        }
      }
    }
    if (pass.masks) {
      for (int m = 0; m < T; ++m) {
        for (int p = 0; p < T; ++p) {
          if (((pass.masks[p] >> m) & 1u) == 0u) {
            for (int h = 0; h < H; ++h) z[static_cast<size_t>(h) * TT + m * T + p] = -1e30f;
          }
        }
      }
    }
    // Each query token's softmax over its keys runs in its own lane, keys in order.
    // With the exp lanes inline (AVX-512 rows of eight tokens), each vector's exponentials are
    // formed as it is shifted, straight into pa_by_key, and the flagged lanes patched from the
    // shifted arguments kept in z; else they go through ExpfArray in one run, in place.
    [[maybe_unused]] uint64_t slow_of[H] = {};
    float* ex = kExpLanes ? pa_by_key : z;
    for (int h = 0; h < H; ++h) {
      float* zh = z + static_cast<size_t>(h) * TT;
      FloatLanes mx;
      LoadLanes(mx, zh);
      for (int m = 1; m < T; ++m) {
        FloatLanes zm;
        LoadLanes(zm, zh + m * T);
        mx = zm > mx ? zm : mx;
      }
      if constexpr (kExpLanes) {  // two key tokens a step; every argument is at most 0 or NaN
        for (int m = 0; m < T; m += 2) {
          FloatLanes za, zb;
          LoadLanes(za, zh + m * T);
          LoadLanes(zb, zh + (m + 1) * T);
          za = za - mx;
          zb = zb - mx;
          StoreLanes(zh + m * T, za);
          StoreLanes(zh + (m + 1) * T, zb);
          const unsigned slow =
              ExpNonPositivePairAt(zh + m * T, zh + (m + 1) * T, ex + static_cast<size_t>(h) * TT + m * T,
                                   ex + static_cast<size_t>(h) * TT + (m + 1) * T);
          slow_of[h] |= static_cast<uint64_t>(slow) << (m * T);
        }
      } else {
        for (int m = 0; m < T; ++m) {
          FloatLanes zm;
          LoadLanes(zm, zh + m * T);
          zm = zm - mx;
          StoreLanes(zh + m * T, zm);
        }
      }
    }
    if constexpr (kExpLanes) {
      for (int h = 0; h < H; ++h) {
        for (uint64_t bits = slow_of[h]; bits != 0; bits &= bits - 1) {
          const size_t at = static_cast<size_t>(h) * TT + static_cast<size_t>(__builtin_ctzll(bits));
          ex[at] = expf(z[at]);
        }
      }
    } else {
      ExpfArray(z, z, static_cast<int64_t>(H * TT));
    }
    for (int h = 0; h < H; ++h) {
      const float* zh = ex + static_cast<size_t>(h) * TT;
      float* ah = pa_by_key + static_cast<size_t>(h) * TT;
      FloatLanes sum = {};
      for (int m = 0; m < T; ++m) {
        FloatLanes zm;
        LoadLanes(zm, zh + m * T);
        sum += zm;
      }
      const FloatLanes inv = 1.0f / (sum + 1e-15f);
      for (int m = 0; m < T; ++m) {
        FloatLanes zm;
        LoadLanes(zm, zh + m * T);
        zm = zm * inv;
        StoreLanes(ah + m * T, zm);
      }
      if constexpr (!kTrial) {  // a trial pass keeps only the by-key copy
        TransposeSquare<T>(ah, pair_att + static_cast<size_t>(h) * TT);
      }
    }
  } else {
    for (int h = 0; h < H; ++h) {
      TransposeSquare<T>(pair_att + static_cast<size_t>(h) * TT, pa_by_key + static_cast<size_t>(h) * TT);
    }
  }
  // The mixture of all query tokens at once: each lane widens its own float product and adds it
  // to its own double sum, keys in order.
  const double eta = pass.eta;
  for (int k = 0; k < K; ++k) {
    DoubleLanes mix = {};
    for (int h = 0; h < H; ++h) {
      const float w = P.pair_head_weights[h];
      for (int m = 0; m < T; ++m) {
        const float vm = v[static_cast<size_t>(m) * Ks + k];
        FloatLanes pa;
        std::memcpy(&pa, pa_by_key + (static_cast<size_t>(h) * T + m) * T, sizeof(pa));
        const FloatLanes term = w * pa * vm;
        mix += WidenLanes<kExpLanes, T>(term);
      }
    }
    if (K == 1) {  // the tokens' values and outputs lie side by side
      FloatLanes vp;
      LoadLanes(vp, v);
      const DoubleLanes out = WidenLanes<kExpLanes, T>(vp) * (1.0 - eta) + eta * mix;
      const FloatLanes narrow = __builtin_convertvector(out, FloatLanes);
      StoreLanes(tout, narrow);
      continue;
    }
    for (int p = 0; p < T; ++p) {
      tout[static_cast<size_t>(p) * Ks + k] = static_cast<float>(
          static_cast<double>(v[static_cast<size_t>(p) * Ks + k]) * (1.0 - eta) + eta * mix[p]);
    }
  }
}

// Step 1 of the row body with the tokens as vector lanes, each head's scores gathered into one
// vector: the maximum is taken in token order, the sum of the exponentials in token order from
// 0.0f, and every other value is the same single operation per token as in the general form.
// The weights leave in whole-vector stores, which the steps after load as vectors again (a load
// that spans several single stores waits until they retire). ex is H x T scratch.
template <int kT, int kH, bool kExpLanes>
inline __attribute__((always_inline)) void TokenAttentionInLanes(const ScoreLut& lut,
                                                                const int32_t* leaves, size_t ls,
                                                                int g, float* ex, float* args,
                                                                float* att, float* log_att) {
  using FloatLanes = typename Lanes<kT>::Float;
  const size_t G = static_cast<size_t>(lut.gate_leaves);
  const size_t maxL = static_cast<size_t>(lut.max_leaves);
  const float* scores = lut.scores.data();
  FloatLanes shifted[kH];
  [[maybe_unused]] uint32_t slow_of = 0;  // with kExpLanes: bit h x kT + p flags ex[h][p]
  // Score (h, p) of gate leaf g lies in column h x kT + p, columns G x maxL apart: walked by
  // pointer, no product per score.
  const float* column = scores + static_cast<size_t>(g) * maxL;
  const size_t column_step = G * maxL;
  for (int h = 0; h < kH; ++h) {
    FloatLanes sc;
    for (int p = 0; p < kT; ++p) {
      sc[p] = column[leaves[p * ls]];
      column += column_step;
    }
    float m = sc[0];
    for (int p = 1; p < kT; ++p) {
      if (sc[p] > m) m = sc[p];
    }
    shifted[h] = sc - m;
    if constexpr (kExpLanes) {  // as in MixTokensByKey: flagged lanes patched from args
      StoreLanes(args + h * kT, shifted[h]);
      if constexpr (kH != 2) slow_of |= Exp8At(args + h * kT, ex + h * kT) << (h * kT);
    } else {
      StoreLanes(ex + h * kT, shifted[h]);
    }
  }
  if constexpr (kExpLanes && kH == 2) {  // both heads in one step; no shifted score is above 0
    slow_of = ExpNonPositivePairAt(args, args + kT, ex, ex + kT);
  }
  if constexpr (kExpLanes) {
    for (; slow_of != 0; slow_of &= slow_of - 1) {
      const int at = __builtin_ctz(slow_of);
      ex[at] = expf(args[at]);
    }
    // The shifted scores as stored: kept in registers they would be saved around each call.
    for (int h = 0; h < kH; ++h) LoadLanes(shifted[h], args + h * kT);
  } else {
    ExpfArray(ex, ex, static_cast<int64_t>(kH) * kT);
  }
  for (int h = 0; h < kH; ++h) {
    FloatLanes e;
    LoadLanes(e, ex + h * kT);
    float sum = 0.0f;
    for (int p = 0; p < kT; ++p) sum += e[p];
    const float S = sum + 1e-15f;
    const float logS = logf(S);
    const float inv = 1.0f / S;
    StoreLanes(log_att + h * kT, shifted[h] - logS);
    StoreLanes(att + h * kT, e * inv);
  }
}

// Step 6 of the row body with the pair attention, the value tokens j as lanes: each lane's
// double sum runs over query tokens (outer) and heads (inner) in the general form's order, and
// the stored [h][p][j] rows load as they lie.
template <int kT, int kH, bool kWide>
inline __attribute__((always_inline)) void PairValueWeightsInLanes(const float* pair_head_weights,
                                                                  double eta, const float* tw,
                                                                  const float* pair_att,
                                                                  float* vw) {
  using FloatLanes = typename Lanes<kT>::Float;
  using DoubleLanes = typename Lanes<kT>::Double;
  DoubleLanes sum = {};
  for (int p = 0; p < kT; ++p) {
    for (int h = 0; h < kH; ++h) {
      const double c = static_cast<double>(pair_head_weights[h]) * eta * static_cast<double>(tw[p]);
      FloatLanes pa;
      LoadLanes(pa, pair_att + (static_cast<size_t>(h) * kT + p) * kT);
      sum += WidenLanes<kWide, kT>(pa) * c;
    }
  }
  FloatLanes w;
  LoadLanes(w, tw);
  const DoubleLanes out = (1.0 - eta) * WidenLanes<kWide, kT>(w) + sum;
  StoreLanes(vw, __builtin_convertvector(out, FloatLanes));
}

// Step 8 of the row body for one head and one output, the tokens as lanes: the head's mean
// output and entropy are the same double sums in token order, and each token's gradient and
// curvature the same operations as AddGaussNewtonTerms and the entropy term apply to it.
template <int kT, bool kWide>
inline __attribute__((always_inline)) void OneOutputScoreDerivativesInLanes(
    const float* ah, const float* lah, const float* tout, float wh, double og, double hess,
    double lambda_ent, float eps, float* sg, float* scv) {
  using FloatLanes = typename Lanes<kT>::Float;
  using DoubleLanes = typename Lanes<kT>::Double;
  FloatLanes a, la, x;
  LoadLanes(a, ah);
  LoadLanes(la, lah);
  LoadLanes(x, tout);
  const DoubleLanes weighted = WidenLanes<kWide, kT>(a * x);
  double u = 0.0;
  for (int p = 0; p < kT; ++p) u += weighted[p];
  const DoubleLanes ad = WidenLanes<kWide, kT>(a);
  const DoubleLanes lad1 = WidenLanes<kWide, kT>(la) + 1.0;
  const DoubleLanes e = (WidenLanes<kWide, kT>(x) - u) * WidenLanes<kWide, kT>(a * wh);
  FloatLanes g = 0.0f + __builtin_convertvector(e * og, FloatLanes);
  const FloatLanes c = 0.0f + __builtin_convertvector(e * hess * e, FloatLanes);
  if (lambda_ent > 0.0) {
    const DoubleLanes ent = ad * lad1;
    double Eh = 0.0;
    for (int p = 0; p < kT; ++p) Eh += ent[p];
    g += __builtin_convertvector(ad * lambda_ent * (lad1 - Eh), FloatLanes);
  }
  StoreLanes(sg, g);
  StoreLanes(scv, eps + c);
}

// The row body. Each value is computed by the same operations in the same order as the scalar
// statement of every step; loops are laid out so that independent values (tokens, heads, key
// tokens) lie side by side and the softmax exponentials are taken in one run.
// kT and kH, when positive, fix the token and head counts at compile time (the short loops then
// unroll); they must equal the pass's counts. kTrial: a trial pass (see TrialForwardRowsTerm),
// which stores only token_weights and delta and keeps the row's other values in the scratch.
// kExpLanes: the AVX-512 form (run only where the exp kernels use AVX-512), whose rows of eight
// tokens take their softmax exponentials in the row body and widen eight lanes at a time.
template <int kT, int kH, bool kTrial = false, bool kExpLanes = false>
inline __attribute__((always_inline)) void ForwardRow(const AttentionForwardPass& pass, int32_t r,
                                                     const int32_t* leaves, size_t ls,
                                                     AttentionRowScratch& s) {
  const Config& config = *pass.config;
  const AttentionParams& P = *pass.params;
  AttentionBuffers& B = *pass.buffers;
  const AttentionForwardFlags& flags = pass.flags;
  const int T = kT > 0 ? kT : P.num_tokens;
  const int H = kH > 0 ? kH : P.num_heads;
  const int K = P.num_outputs;
  const size_t Ts = static_cast<size_t>(T);
  const size_t Ks = static_cast<size_t>(K);
  const size_t n = static_cast<size_t>(B.num_rows);
  const size_t row = static_cast<size_t>(r);
  const size_t HT = static_cast<size_t>(H) * Ts;
  const size_t HTT = HT * Ts;
  const double eta = pass.eta;

  const int g = leaves[Ts * ls];

  float* att = kTrial ? s.trial_attention.data() : &B.attention[row * HT];
  float* log_att = kTrial ? s.trial_log_attention.data() : &B.log_attention[row * HT];
  // Shared row weights (one token and head, so a trial pass alone runs here with them) take row
  // 0's; the other rows' are the same and go to the scratch.
  float* tw = !B.shared_row_weights ? &B.token_weights[row * Ts]
              : row == 0            ? B.token_weights.data()
                                    : s.row_token_weights.data();
  float* tout = kTrial ? s.trial_token_outputs.data() : &B.token_outputs[row * Ts * Ks];
  double* delta = &B.delta[row * Ks];
  double* og = kTrial ? s.trial_output_grad.data() : &B.output_grad[row * Ks];
  const double* grad = pass.grad + row * Ks;
  const double* hess = pass.hess + row * Ks;
  // The fixed forms mix straight from their by-key copy, so a trial pass gives them none.
  float* pair_att = !pass.pair_active ? nullptr
                    : !kTrial         ? &B.pair_attention[row * HTT]
                    : kT > 0          ? nullptr
                                      : s.trial_pair_attention.data();

  // 1. Token attention: per head, s_p from the table, e_p = expf(s_p - max), S = the sum of e_p
  // in token order plus 1e-15f, log weight s_p - max - logf(S), weight e_p x (1 / S).
  if (!kTrial && pass.uniform) {
    const float w = 1.0f / static_cast<float>(T);
    const float lw = -logf(static_cast<float>(T));
    for (size_t i = 0; i < HT; ++i) {
      att[i] = w;
      log_att[i] = lw;
    }
  } else if constexpr (kT > 0) {
    if (flags.token_attention) {
      TokenAttentionInLanes<kT, kH, kExpLanes && kT == 8>(*pass.score_lut, leaves, ls, g, s.exps.data(),
                                                            s.scores.data(), att, log_att);
    }
  } else if (flags.token_attention) {
    const ScoreLut& lut = *pass.score_lut;
    const size_t G = static_cast<size_t>(lut.gate_leaves);
    const size_t maxL = static_cast<size_t>(lut.max_leaves);
    float* sc = s.scores.data();
    float* ex = s.exps.data();
    float* mx = s.maxima.data();
    float* S = s.sums.data();
    for (int h = 0; h < H; ++h) {
      for (int p = 0; p < T; ++p) {
        sc[h * T + p] = lut.scores[((static_cast<size_t>(h) * Ts + p) * G + g) * maxL + leaves[p * ls]];
      }
      float m = sc[h * T];
      for (int p = 1; p < T; ++p) {
        if (sc[h * T + p] > m) m = sc[h * T + p];
      }
      mx[h] = m;
      for (int p = 0; p < T; ++p) ex[h * T + p] = sc[h * T + p] - m;
    }
    ExpfArray(ex, ex, static_cast<int64_t>(HT));
    for (int h = 0; h < H; ++h) {
      float sum = 0.0f;
      for (int p = 0; p < T; ++p) sum += ex[h * T + p];
      S[h] = sum + 1e-15f;
    }
    for (int h = 0; h < H; ++h) {
      const float logS = logf(S[h]);
      const float inv = 1.0f / S[h];
      for (int p = 0; p < T; ++p) {
        log_att[h * T + p] = sc[h * T + p] - mx[h] - logS;
        att[h * T + p] = ex[h * T + p] * inv;
      }
    }
  }

  // 2. Combined token weights: the float sum over heads, in head order.
  if constexpr (kT > 0) {
    // In lanes: the compiler cannot tell that tw and att never overlap, and kept it scalar.
    typename Lanes<kT>::Float sum = {}, a;
    for (int h = 0; h < kH; ++h) {
      LoadLanes(a, att + h * kT);
      sum += a * P.head_weights[h];
    }
    StoreLanes(tw, sum);
  } else {
    for (int p = 0; p < T; ++p) tw[p] = 0.0f;
    for (int h = 0; h < H; ++h) {
      const float wh = P.head_weights[h];
      for (int p = 0; p < T; ++p) tw[p] += att[h * T + p] * wh;
    }
  }

  // 3. Raw leaf values of the row's leaves.
  float* v = s.values.data();
  if (K == 1) {  // one value a token: no inner loop to set up per token
    for (int p = 0; p < T; ++p) v[p] = P.leaf_values[P.value_offsets[p] + static_cast<size_t>(leaves[p * ls])];
  } else {
    for (int p = 0; p < T; ++p) {
      const float* src = &P.leaf_values[P.value_offsets[p] + static_cast<size_t>(leaves[p * ls]) * Ks];
      for (int k = 0; k < K; ++k) v[static_cast<size_t>(p) * Ks + k] = src[k];
    }
  }

  // 4. Token outputs. The pair softmax of head h and query token p over key tokens m:
  // z_m from the table (-1e30f when masked), e_m = expf(z_m - max), pair weight
  // e_m x (1 / (sum of e_m in key order + 1e-15f)). The mixture of token p, output k, is the
  // double sum over heads (outer) and key tokens (inner) of the float product w_h x pa x v_m.
  float* pa_by_key = s.pair_by_key.data();  // [h][m][p], for the mixture
  if (!pass.pair_active) {
    for (size_t i = 0; i < Ts * Ks; ++i) tout[i] = v[i];
  } else if (flags.pair_mixing) {
    if constexpr (kT > 0) {
      MixTokensByKey<kT, kH, kTrial, kExpLanes && kT == 8>(pass, leaves, ls, v, pair_att, pa_by_key,
                                                           s.pair_exps.data(), tout);
    } else {
      if (kTrial || !flags.pair_attention_current) {
        const PairLut& lut = *pass.pair_lut;
        const size_t maxL = static_cast<size_t>(lut.max_leaves);
        float* z = s.pair_exps.data();  // [h][p][m]
        for (int h = 0; h < H; ++h) {
          for (int p = 0; p < T; ++p) {
            const uint32_t word = pass.masks ? pass.masks[p] : 0xFFFFFFFFu;
            const float* base = &lut.scores[(((static_cast<size_t>(h) * Ts + p) * Ts) * maxL +
                                             static_cast<size_t>(leaves[p * ls])) *
                                            maxL];
            float* zr = z + (static_cast<size_t>(h) * Ts + p) * Ts;
            for (int m = 0; m < T; ++m) {
              zr[m] = ((word >> m) & 1u) ? base[static_cast<size_t>(m) * maxL * maxL + leaves[m * ls]] : -1e30f;
            }
            float mx = zr[0];
            for (int m = 1; m < T; ++m) {
              if (zr[m] > mx) mx = zr[m];
            }
            for (int m = 0; m < T; ++m) zr[m] = zr[m] - mx;
          }
        }
        ExpfArray(z, z, static_cast<int64_t>(HTT));
        float* inv = s.sums.data();
        for (size_t hp = 0; hp < HT; ++hp) inv[hp] = 0.0f;
        for (int m = 0; m < T; ++m) {
          for (size_t hp = 0; hp < HT; ++hp) inv[hp] += z[hp * Ts + m];
        }
        for (size_t hp = 0; hp < HT; ++hp) inv[hp] = 1.0f / (inv[hp] + 1e-15f);
        for (size_t hp = 0; hp < HT; ++hp) {
          for (int m = 0; m < T; ++m) pair_att[hp * Ts + m] = z[hp * Ts + m] * inv[hp];
        }
      }
      for (int h = 0; h < H; ++h) {
        for (int p = 0; p < T; ++p) {
          const float* pa = &pair_att[(static_cast<size_t>(h) * Ts + p) * Ts];
          for (int m = 0; m < T; ++m) pa_by_key[(static_cast<size_t>(h) * Ts + m) * Ts + p] = pa[m];
        }
      }
      double* mix = s.token_sums.data();
      for (int k = 0; k < K; ++k) {
        for (int p = 0; p < T; ++p) mix[p] = 0.0;
        for (int h = 0; h < H; ++h) {
          const float w = P.pair_head_weights[h];
          for (int m = 0; m < T; ++m) {
            const float vm = v[static_cast<size_t>(m) * Ks + k];
            const float* pa = pa_by_key + (static_cast<size_t>(h) * Ts + m) * Ts;
            for (int p = 0; p < T; ++p) mix[p] += static_cast<double>(w * pa[p] * vm);
          }
        }
        for (int p = 0; p < T; ++p) {
          tout[static_cast<size_t>(p) * Ks + k] = static_cast<float>(
              static_cast<double>(v[static_cast<size_t>(p) * Ks + k]) * (1.0 - eta) + eta * mix[p]);
        }
      }
    }
  }

  // 5. Row output.
  bool delta_formed = false;
  if constexpr (kT > 0) {
    if (K == 1) {  // the float products as lanes, widened and added in token order
      typename Lanes<kT>::Float o, w;
      LoadLanes(o, tout);
      LoadLanes(w, tw);
      const typename Lanes<kT>::Double terms = WidenLanes<kExpLanes, kT>(o * w);
      double d = 0.0;
      for (int p = 0; p < kT; ++p) d += terms[p];
      delta[0] = d;
      delta_formed = true;
    }
  }
  for (int k = 0; k < K && !delta_formed; ++k) {
    double d = 0.0;
    for (int p = 0; p < T; ++p) d += static_cast<double>(tout[static_cast<size_t>(p) * Ks + k] * tw[p]);
    delta[k] = d;
  }

  // 6. Value weights: derivative of the row output with respect to each token's leaf value; with
  // the pair attention, the double sum over query tokens p (outer) and heads h (inner) of
  // pa[h][p][j] x (w_h x eta x a_p).
  if (!kTrial && flags.value_weights) {
    float* vw = &B.value_weights[row * Ts];
    if (!pass.pair_active) {
      for (int j = 0; j < T; ++j) vw[j] = tw[j];
    } else if constexpr (kT > 0) {
      PairValueWeightsInLanes<kT, kH, kExpLanes>(P.pair_head_weights.data(), eta, tw, pair_att, vw);
    } else {
      double* sum = s.token_sums.data();
      for (int j = 0; j < T; ++j) sum[j] = 0.0;
      for (int p = 0; p < T; ++p) {
        for (int h = 0; h < H; ++h) {
          const double c = static_cast<double>(P.pair_head_weights[h]) * eta * static_cast<double>(tw[p]);
          const float* pa = &pair_att[(static_cast<size_t>(h) * Ts + p) * Ts];
          for (int j = 0; j < T; ++j) sum[j] += static_cast<double>(pa[j]) * c;
        }
      }
      for (int j = 0; j < T; ++j) {
        vw[j] = static_cast<float>((1.0 - eta) * static_cast<double>(tw[j]) + sum[j]);
      }
    }
  }

  // 7. Residual.
  for (int k = 0; k < K; ++k) og[k] = delta[k] * hess[k] + grad[k];

  const float eps = static_cast<float>(config.eps_damping);

  // 8. Score derivatives.
  if (!kTrial && flags.score_derivatives && !pass.uniform) {
    const double lambda_ent = config.lambda_ent;
    float* sg = &B.score_grad[row * HT];
    float* scv = &B.score_curv[row * HT];
    float* gsum = s.token_grad.data();
    float* csum = s.token_curv.data();
    for (int h = 0; h < H; ++h) {
      const float* ah = att + static_cast<size_t>(h) * Ts;
      const float* lah = log_att + static_cast<size_t>(h) * Ts;
      if constexpr (kT > 0) {
        if (K == 1) {
          OneOutputScoreDerivativesInLanes<kT, kExpLanes>(ah, lah, tout, P.head_weights[h], og[0], hess[0],
                                               lambda_ent, eps, sg + h * T, scv + h * T);
          continue;
        }
      }
      double* u = &s.head_out[static_cast<size_t>(h) * Ks];
      for (int k = 0; k < K; ++k) {
        double acc = 0.0;
        for (int p = 0; p < T; ++p) acc += static_cast<double>(ah[p] * tout[static_cast<size_t>(p) * Ks + k]);
        u[k] = acc;
      }
      double Eh = 0.0;
      if (lambda_ent > 0.0) {
        for (int p = 0; p < T; ++p) Eh += static_cast<double>(ah[p]) * (static_cast<double>(lah[p]) + 1.0);
      }
      const float wh = P.head_weights[h];
      AddGaussNewtonTerms(T, K, tout, u, og, hess, gsum, csum,
                          [&](int p) { return static_cast<double>(ah[p] * wh); });
      if (lambda_ent > 0.0) {
        for (int p = 0; p < T; ++p) {
          gsum[p] += static_cast<float>(static_cast<double>(ah[p]) * lambda_ent *
                                        (static_cast<double>(lah[p]) + 1.0 - Eh));
        }
      }
      for (int p = 0; p < T; ++p) {
        sg[h * T + p] = gsum[p];
        scv[h * T + p] = eps + csum[p];
      }
    }
    if (!B.score_grad_by_token.empty()) {
      for (size_t j = 0; j < HT; ++j) {
        B.score_grad_by_token[j * n + row] = sg[j];
        B.score_curv_by_token[j * n + row] = scv[j];
      }
    }
  }
}

// The row body compiled for each vector level (see vector_isa.h), for the default shapes with
// their counts fixed and for any shape. A trial range returns the sum, in row order from 0.0, of
// its rows' terms of the refit objective; any other returns 0.
using RowRange = double (*)(const AttentionForwardPass&, int32_t, int32_t, AttentionRowScratch&);

// Rows begin to end. The leaves of a block of rows are first copied out of their per-tree
// columns, each column's stretch in one run, so that the row body reads them as plain ints.
template <int kT, int kH, bool kTrial, bool kExpLanes = false>
inline __attribute__((always_inline)) double ForwardRowRange(const AttentionForwardPass& pass,
                                                            int32_t begin, int32_t end,
                                                            AttentionRowScratch& s) {
  const AttentionBuffers& B = *pass.buffers;
  const int T = kT > 0 ? kT : B.num_tokens;
  const size_t n = static_cast<size_t>(B.num_rows);
  const size_t K = static_cast<size_t>(B.num_outputs);
  const size_t HT = static_cast<size_t>(kH > 0 ? kH : B.num_heads) * static_cast<size_t>(T);
  const double lambda_ent = pass.config->lambda_ent;
  double objective = 0.0;
  int32_t* block = s.leaves.data();  // [p][row in block]
  for (int32_t b = begin; b < end; b += kLeafBlockRows) {
    const int32_t count = std::min<int32_t>(kLeafBlockRows, end - b);
    for (int p = 0; p <= T; ++p) {
      const int16_t* src = B.leaf_index.data() + static_cast<size_t>(p) * n + static_cast<size_t>(b);
      int32_t* dst = block + static_cast<size_t>(p) * kLeafBlockRows;
      for (int32_t j = 0; j < count; ++j) dst[j] = src[j];
    }
    for (int32_t j = 0; j < count; ++j) {
      ForwardRow<kT, kH, kTrial, kExpLanes>(pass, b + j, block + j, kLeafBlockRows, s);
      if constexpr (kTrial) {
        const size_t at = static_cast<size_t>(b + j) * K;
        objective += RefitRowTerm(K, HT, lambda_ent, &B.delta[at], pass.grad + at, pass.hess + at,
                                  s.trial_attention.data(), s.trial_log_attention.data());
      }
    }
  }
  return objective;
}

template <int kT, int kH, bool kTrial>
double ForwardRowsBaseline(const AttentionForwardPass& pass, int32_t begin, int32_t end,
                           AttentionRowScratch& s) {
  return ForwardRowRange<kT, kH, kTrial>(pass, begin, end, s);
}

template <int kT, int kH, bool kTrial>
__attribute__((target("avx2"))) double ForwardRowsAvx2(const AttentionForwardPass& pass,
                                                       int32_t begin, int32_t end,
                                                       AttentionRowScratch& s) {
  return ForwardRowRange<kT, kH, kTrial>(pass, begin, end, s);
}

// With AVX-512 the double lanes of eight (the mixture, the row sums, the derivatives) take one
// instruction where AVX2 takes two, and the softmax exponentials of rows of eight tokens are
// formed in the row body (this level runs only where the exp kernels use AVX-512).
template <int kT, int kH, bool kTrial>
__attribute__((target("avx2,avx512f"))) double ForwardRowsAvx512(const AttentionForwardPass& pass,
                                                                 int32_t begin, int32_t end,
                                                                 AttentionRowScratch& s) {
  return ForwardRowRange<kT, kH, kTrial, true>(pass, begin, end, s);
}

// The row forms' level: AVX-512 where the exp kernels use it (the CPU has it and no cap lowers
// either level), as prediction's attention block decides.
enum class RowLevel { kBaseline, kAvx2, kAvx512 };

RowLevel ActiveRowLevel() {
  if (ActiveVectorIsa() != VectorIsa::kAvx2) return RowLevel::kBaseline;
  return ExpVectorLevel() == 2 ? RowLevel::kAvx512 : RowLevel::kAvx2;
}

template <int kT, int kH, bool kTrial>
RowRange RowsFor(RowLevel level) {
  switch (level) {
    case RowLevel::kAvx512:
      return ForwardRowsAvx512<kT, kH, kTrial>;
    case RowLevel::kAvx2:
      return ForwardRowsAvx2<kT, kH, kTrial>;
    default:
      return ForwardRowsBaseline<kT, kH, kTrial>;
  }
}

template <bool kTrial>
RowRange SelectRows(int T, int H, RowLevel isa) {
  if (H == 2) {
    if (T == 8) return RowsFor<8, 2, kTrial>(isa);
    if (T == 4) return RowsFor<4, 2, kTrial>(isa);
    if (T == 16) return RowsFor<16, 2, kTrial>(isa);
  } else if (H == 1) {
    if (T == 8) return RowsFor<8, 1, kTrial>(isa);
    if (T == 4) return RowsFor<4, 1, kTrial>(isa);
    if (T == 16) return RowsFor<16, 1, kTrial>(isa);
  }
  return RowsFor<0, 0, kTrial>(isa);
}

// Adds pair_attention of rows begin to end, in row order, into sum (H x T x T). kHeld: at the
// default width (H 2, T 8) the 128 sums stay in sixteen vectors of eight over the rows (AVX-512
// has the registers for them), each element still added in row order.
template <bool kHeld>
inline __attribute__((always_inline)) void AddPairAttentionRows(const AttentionBuffers& buffers,
                                                               size_t begin, size_t end,
                                                               double* sum) {
  const size_t width = static_cast<size_t>(buffers.num_heads) * buffers.num_tokens * buffers.num_tokens;
  if constexpr (kHeld) {
    constexpr size_t kHeldWidth = 128;
    if (width == kHeldWidth) {
      using FloatLanes = Lanes<8>::Float;
      using DoubleLanes = Lanes<8>::Double;
      DoubleLanes acc[kHeldWidth / 8];
#pragma GCC unroll 16
      for (size_t i = 0; i < kHeldWidth / 8; ++i) std::memcpy(&acc[i], sum + 8 * i, sizeof(acc[i]));
      for (size_t r = begin; r < end; ++r) {
        const float* pa = &buffers.pair_attention[r * kHeldWidth];
#pragma GCC unroll 16
        for (size_t i = 0; i < kHeldWidth / 8; ++i) {
          FloatLanes f;
          LoadLanes(f, pa + 8 * i);
          acc[i] += WidenLanes<kHeld, 8>(f);
        }
      }
#pragma GCC unroll 16
      for (size_t i = 0; i < kHeldWidth / 8; ++i) std::memcpy(sum + 8 * i, &acc[i], sizeof(acc[i]));
      return;
    }
  }
  for (size_t r = begin; r < end; ++r) {
    const float* pa = &buffers.pair_attention[r * width];
    for (size_t e = 0; e < width; ++e) sum[e] += static_cast<double>(pa[e]);
  }
}

void AddPairAttention(const AttentionBuffers& buffers, size_t begin, size_t end, double* sum) {
  AddPairAttentionRows<false>(buffers, begin, end, sum);
}

__attribute__((target("avx2"))) void AddPairAttentionAvx2(const AttentionBuffers& buffers, size_t begin,
                                                          size_t end, double* sum) {
  AddPairAttentionRows<false>(buffers, begin, end, sum);
}

__attribute__((target("avx2,avx512f"))) void AddPairAttentionAvx512(const AttentionBuffers& buffers,
                                                                    size_t begin, size_t end,
                                                                    double* sum) {
  AddPairAttentionRows<true>(buffers, begin, end, sum);
}

using PairAttentionAdder = void (*)(const AttentionBuffers&, size_t, size_t, double*);

PairAttentionAdder PairAttentionAdderFor(RowLevel level) {
  switch (level) {
    case RowLevel::kAvx512:
      return AddPairAttentionAvx512;
    case RowLevel::kAvx2:
      return AddPairAttentionAvx2;
    default:
      return AddPairAttention;
  }
}

// Rows are independent; below this many a team costs more than it saves.
bool ParallelRows(int32_t n, int T, int H) { return static_cast<int64_t>(n) * T * H >= 8192; }

}  // namespace

void AttentionForwardRows(const AttentionForwardPass& pass, int32_t r, AttentionRowScratch& s) {
  const AttentionBuffers& B = *pass.buffers;
  // Past row 0 a shared array holds no cell to store into.
  if (B.shared_row_weights) {
    throw std::logic_error("AttentionForwardRows needs one weight per row: expand the shared row weights first");
  }
  const size_t n = static_cast<size_t>(B.num_rows);
  int32_t* leaves = s.leaves.data();
  for (int p = 0; p <= B.num_tokens; ++p) leaves[p] = B.leaf_index[static_cast<size_t>(p) * n + r];
  ForwardRow<0, 0>(pass, r, leaves, 1, s);
}

void AccumulatePairMaps(const AttentionBuffers& buffers, int slice, double* slice_sum) {
  const size_t n = static_cast<size_t>(buffers.num_rows);
  AddPairAttention(buffers, ChunkBegin(n, slice), ChunkBegin(n, slice + 1), slice_sum);
}

PairScoreTerms MakePairScoreTerms(const Config& config, const AttentionParams& params,
                                  const AttentionBuffers& buffers, const std::vector<double>& hess) {
  PairScoreTerms t;
  t.buffers = &buffers;
  t.pair_head_weights = params.pair_head_weights.data();
  t.hess = hess.data();
  t.eta = config.eta_attn;
  t.inv_n = 1.0 / static_cast<double>(std::max<int32_t>(1, buffers.num_rows));
  t.eps = static_cast<float>(config.eps_damping);
  if (config.lambda_div > 0.0 && params.num_heads > 1 && buffers.pair_maps_valid) {
    t.div_grad = DiversityGradient(buffers.pair_maps, params.num_heads, params.num_tokens,
                                   config.lambda_div);
  }
  return t;
}

AttentionForwardPass MakeAttentionForwardPass(const AttentionContext& ctx,
                                              const AttentionParams& params,
                                              const ScoreLut& score_lut, const PairLut& pair_lut,
                                              const std::vector<double>& grad,
                                              const std::vector<double>& hess,
                                              AttentionBuffers& buffers, bool uniform,
                                              const AttentionForwardFlags& flags) {
  const Config& cfg = *ctx.config;
  AttentionForwardPass pass;
  pass.config = ctx.config;
  pass.params = &params;
  pass.score_lut = &score_lut;
  pass.pair_lut = &pair_lut;
  pass.grad = grad.data();
  pass.hess = hess.data();
  pass.buffers = &buffers;
  pass.flags = flags;
  pass.uniform = uniform;
  pass.eta = cfg.tier >= 2 ? cfg.eta_attn : 0.0;
  pass.pair_active = cfg.tier >= 2 && !uniform;
  const TokenPlan* plan = ctx.token_plan;
  if (pass.pair_active && plan != nullptr &&
      plan->token_masks.size() == static_cast<size_t>(params.num_tokens) && cfg.attn_mask != "full") {
    pass.masks = plan->token_masks.data();
  }
  pass.inv_n = 1.0 / static_cast<double>(std::max<int32_t>(1, buffers.num_rows));
  return pass;
}

void AttentionContext::AttentionForward(const AttentionParams& params, const ScoreLut& score_lut,
                                        const PairLut& pair_lut, const std::vector<double>& grad,
                                        const std::vector<double>& hess, AttentionBuffers& buffers,
                                        bool uniform, const AttentionForwardFlags& flags) const {
  const Config& cfg = *config;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int32_t n = buffers.num_rows;
  const AttentionForwardPass pass =
      MakeAttentionForwardPass(*this, params, score_lut, pair_lut, grad, hess, buffers, uniform, flags);

  const bool parallel_rows = ParallelRows(n, T, H);
  const bool accumulate = pass.pair_active && flags.pair_mixing && flags.accumulate_maps &&
                          cfg.lambda_div > 0.0 && H > 1;
  const size_t width = static_cast<size_t>(H) * T * T;
  std::vector<double> slices(accumulate ? static_cast<size_t>(kSlices) * width : 0, 0.0);
  if (pass.uniform && !pass.pair_active && T == 1 && H == 1) {
    UniformSingleTokenRows(pass);
  } else if (!pass.pair_active && T == 1 && H == 1 &&
             static_cast<size_t>(params.num_outputs) <= kSingleTokenOutputs) {
    SingleTokenRows(pass);
  } else {
    // Only the one-token passes above keep row weights shared.
    ExpandSharedRowWeights(buffers);
    if (buffers.score_grad.empty()) AllocateRefitInputs(buffers);
    const RowLevel level = ActiveRowLevel();
    const RowRange rows = SelectRows<false>(T, H, level);
    const PairAttentionAdder add_pairs = PairAttentionAdderFor(level);
#pragma omp parallel if (parallel_rows)
    {
      AttentionRowScratch scratch;
      scratch.Resize(T, H, params.num_outputs);
      if (accumulate) {
        // Each slice of the map sums is one task, which adds its rows' pair attention in row
        // order while the rows are still in cache.
        const size_t rows_count = static_cast<size_t>(n);
#pragma omp for schedule(dynamic, 1) nowait
        for (int sl = 0; sl < kSlices; ++sl) {
          const size_t end = ChunkBegin(rows_count, sl + 1);
          for (size_t b = ChunkBegin(rows_count, sl); b < end; b += kMapBlockRows) {
            const size_t e = std::min(end, b + kMapBlockRows);
            rows(pass, static_cast<int32_t>(b), static_cast<int32_t>(e), scratch);
            add_pairs(buffers, b, e, &slices[sl * width]);
          }
        }
      } else {
        // Rows are independent, so chunks handed out as threads free up keep a slow or
        // preempted thread from holding the others at the pass's end, and change no bit.
        const int32_t chunks = static_cast<int32_t>((static_cast<int64_t>(n) + kForwardChunkRows - 1) / kForwardChunkRows);
#pragma omp for schedule(dynamic, 1) nowait
        for (int32_t c = 0; c < chunks; ++c) {
          const int64_t begin = static_cast<int64_t>(c) * kForwardChunkRows;
          const int64_t end = std::min<int64_t>(n, begin + kForwardChunkRows);
          rows(pass, static_cast<int32_t>(begin), static_cast<int32_t>(end), scratch);
        }
      }
    }
  }

  if (accumulate) {
    buffers.pair_maps.assign(width, 0.0);
    for (int sl = 0; sl < kSlices; ++sl) {
      const double* src = &slices[sl * width];
      for (size_t e = 0; e < width; ++e) buffers.pair_maps[e] += src[e];
    }
    for (size_t e = 0; e < width; ++e) buffers.pair_maps[e] *= pass.inv_n;
    buffers.pair_maps_valid = true;
  }
}

double TrialForwardRowsTerm(const AttentionContext& ctx, const AttentionParams& params,
                            const ScoreLut& score_lut, const PairLut& pair_lut,
                            const std::vector<double>& grad, const std::vector<double>& hess,
                            AttentionBuffers& buffers) {
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int32_t n = buffers.num_rows;
  const size_t rows_count = n > 0 ? static_cast<size_t>(n) : 0;
  const AttentionForwardFlags flags{true, true, false, false, false, false, false};
  const AttentionForwardPass pass =
      MakeAttentionForwardPass(ctx, params, score_lut, pair_lut, grad, hess, buffers, false, flags);
  const RowRange rows = SelectRows<true>(T, H, ActiveRowLevel());
  // One task per slice of the objective's sum, so that each sums its rows in order as Q does.
  double partial[kSumChunks];
#pragma omp parallel if (ParallelRows(n, T, H))
  {
    AttentionRowScratch scratch;
    scratch.Resize(T, H, params.num_outputs);
#pragma omp for schedule(dynamic, 1) nowait
    for (int sl = 0; sl < kSumChunks; ++sl) {
      partial[sl] = rows(pass, static_cast<int32_t>(ChunkBegin(rows_count, sl)),
                         static_cast<int32_t>(ChunkBegin(rows_count, sl + 1)), scratch);
    }
  }
  double total = 0.0;
  for (int sl = 0; sl < kSumChunks; ++sl) total += partial[sl];
  return total;
}

}  // namespace ferrowick
