#include "engine/attention/head_weight_refit.h"

#include <cstddef>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "core/vector_exp.h"
#include "engine/attention/attention_forward.h"
#include "engine/attention/vector_isa.h"

namespace ferrowick {

namespace {

// -G / max(eps, C), clipped to +-clip when clip > 0.
float LogitStep(double G, double C, double eps, double clip) {
  double step = -G / (eps > C ? eps : C);
  if (clip > 0.0) {
    if (step > clip) step = clip;
    if (step < -clip) step = -clip;
  }
  return static_cast<float>(step);
}

// Slice sums of the head-logit gradient and curvature: per head, the sum over rows, tokens and
// outputs of m * og * w and m * h * m * w * w with w = (alpha - a_p) * w1_h.
void HeadLogitSums(const RefitState& state, std::vector<double>& gsum, std::vector<double>& csum) {
  const AttentionBuffers& buf = *state.buffers;
  const AttentionParams& params = *state.params;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t T = static_cast<size_t>(params.num_tokens);
  const size_t H = static_cast<size_t>(params.num_heads);
  const size_t K = static_cast<size_t>(params.num_outputs);
  const float* att = buf.attention.data();
  const float* tw = buf.token_weights.data();
  const float* outs = buf.token_outputs.data();
  const double* og = buf.output_grad.data();
  const double* hess = state.hess->data();
  const float* w1 = params.head_weights.data();
  gsum.assign(static_cast<size_t>(kSumChunks) * H, 0.0);
  csum.assign(static_cast<size_t>(kSumChunks) * H, 0.0);
  double* gs = gsum.data();
  double* cs = csum.data();
  const bool parallel = static_cast<unsigned __int128>(n) * K * H * T > 65535u;
#pragma omp parallel for schedule(static) if (parallel)
  for (int s = 0; s < kSumChunks; ++s) {
    double* G = gs + static_cast<size_t>(s) * H;
    double* C = cs + static_cast<size_t>(s) * H;
    const size_t end = ChunkBegin(n, s + 1);
    for (size_t r = ChunkBegin(n, s); r < end; ++r) {
      const float* a = tw + r * T;
      const float* m = outs + r * T * K;
      const double* ogr = og + r * K;
      const double* hr = hess + r * K;
      for (size_t h = 0; h < H; ++h) {
        const float* alpha = att + (r * H + h) * T;
        for (size_t p = 0; p < T; ++p) {
          const double w = static_cast<double>((alpha[p] - a[p]) * w1[h]);
          for (size_t k = 0; k < K; ++k) {
            const double mk = static_cast<double>(m[p * K + k]);
            G[h] += mk * ogr[k] * w;
            C[h] += mk * hr[k] * mk * w * w;
          }
        }
      }
    }
  }
}

// Slice sums of the pair-head-logit gradient and curvature.
void PairHeadLogitSums(const RefitState& state, std::vector<double>& gsum,
                       std::vector<double>& csum) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  const AttentionParams& params = *state.params;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t T = static_cast<size_t>(params.num_tokens);
  const size_t H = static_cast<size_t>(params.num_heads);
  const size_t K = static_cast<size_t>(params.num_outputs);
  const float* pair_att = buf.pair_attention.data();
  const float* tw = buf.token_weights.data();
  const double* og = buf.output_grad.data();
  const double* hess = state.hess->data();
  const int16_t* leaf_index = buf.leaf_index.data();
  const float* leaf_values = params.leaf_values.data();
  const uint64_t* value_off = params.value_offsets.data();
  const float* w2 = params.pair_head_weights.data();
  const double eta = config.eta_attn;
  gsum.assign(static_cast<size_t>(kSumChunks) * H, 0.0);
  csum.assign(static_cast<size_t>(kSumChunks) * H, 0.0);
  double* gs = gsum.data();
  double* cs = csum.data();
  const bool parallel = static_cast<unsigned __int128>(K) * n * H * T * T > 65535u;
#pragma omp parallel for schedule(static) if (parallel)
  for (int s = 0; s < kSumChunks; ++s) {
    double* G = gs + static_cast<size_t>(s) * H;
    double* C = cs + static_cast<size_t>(s) * H;
    // Per-slice scratch: raw values v[p][k], head means P[h][p][k], mixtures mix[p][k].
    std::vector<double> v(T * K);
    std::vector<double> P(H * T * K);
    std::vector<double> mix(T * K);
    const size_t end = ChunkBegin(n, s + 1);
    for (size_t r = ChunkBegin(n, s); r < end; ++r) {
      for (size_t p = 0; p < T; ++p) {
        const size_t l = static_cast<size_t>(leaf_index[p * n + r]);
        const float* src = leaf_values + value_off[p] + l * K;
        for (size_t k = 0; k < K; ++k) v[p * K + k] = static_cast<double>(src[k]);
      }
      for (size_t h = 0; h < H; ++h) {
        for (size_t p = 0; p < T; ++p) {
          const float* pa = pair_att + ((r * H + h) * T + p) * T;
          double* out = P.data() + (h * T + p) * K;
          for (size_t k = 0; k < K; ++k) {
            double acc = 0.0;
            for (size_t m = 0; m < T; ++m) acc += static_cast<double>(pa[m]) * v[m * K + k];
            out[k] = acc;
          }
        }
      }
      for (size_t p = 0; p < T; ++p) {
        for (size_t k = 0; k < K; ++k) {
          double acc = 0.0;
          for (size_t h = 0; h < H; ++h) acc += static_cast<double>(w2[h]) * P[(h * T + p) * K + k];
          mix[p * K + k] = acc;
        }
      }
      const float* a = tw + r * T;
      const double* ogr = og + r * K;
      const double* hr = hess + r * K;
      for (size_t h = 0; h < H; ++h) {
        for (size_t k = 0; k < K; ++k) {
          double S = 0.0;
          for (size_t p = 0; p < T; ++p) {
            S += (P[(h * T + p) * K + k] - mix[p * K + k]) * static_cast<double>(a[p]);
          }
          const double e = static_cast<double>(w2[h]) * eta * S;
          G[h] += e * ogr[k];
          C[h] += e * hr[k] * e;
        }
      }
    }
  }
}

// The head-logit sums (and with kPairs the pair-head-logit sums) of rows begin to end for kT
// tokens, each term formed as the general bodies form it, in one pass over the rows. Head logits:
// with one output, w and the tokens' terms are formed with the tokens as vector lanes and then
// added one by one in token order. Pair head logits: the query tokens p side by side as vector
// lanes: P_hp from the row's pair weights laid out by key token, each lane adding its keys in
// order; the mixture likewise; S then adds the tokens' terms one by one in token order. Each
// sum (H of each) receives the rows' terms in row order.
template <int kT, bool kPairs, int kW>
inline __attribute__((always_inline)) void HeadLogitRows(const RefitState& state, size_t begin,
                                                         size_t end, double* Gh, double* Ch,
                                                         double* Gp, double* Cp) {
  // The lanes are worked in runs of kW: below AVX-512 runs of four, since vectors of at most 32
  // bytes stay in registers there, where GCC moves wider ones through the stack piece by piece.
  using FloatRun = typename Lanes<kW>::Float;
  using DoubleRun = typename Lanes<kW>::Double;
  static_assert(kT % kW == 0, "the token count is a multiple of the run");
  constexpr int Q = kT / kW;
  constexpr size_t T = kT;
  constexpr size_t TT = T * T;
  const AttentionBuffers& buf = *state.buffers;
  const AttentionParams& params = *state.params;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t H = static_cast<size_t>(params.num_heads);
  const size_t K = static_cast<size_t>(params.num_outputs);
  const float* att = buf.attention.data();
  const float* outs = buf.token_outputs.data();
  const float* pair_att = buf.pair_attention.data();
  const float* tw = buf.token_weights.data();
  const double* og = buf.output_grad.data();
  const double* hess = state.hess->data();
  const int16_t* leaf_index = buf.leaf_index.data();
  const float* leaf_values = params.leaf_values.data();
  const uint64_t* value_off = params.value_offsets.data();
  const float* w1 = params.head_weights.data();
  const double eta = state.config->eta_attn;
  double w2[kMaxNumHeads];
  for (size_t h = 0; h < H; ++h) w2[h] = static_cast<double>(params.pair_head_weights[h]);
  const float* values[kT];  // each token's raw leaf values at the row's leaf
  float by_key[kMaxNumHeads * TT];  // [h][m][p]
  DoubleRun P[kMaxNumHeads][Q];
  for (size_t r = begin; r < end; ++r) {
    FloatRun a_float[Q];
    for (int q = 0; q < Q; ++q) LoadLanes(a_float[q], tw + r * T + kW * q);
    const double* ogr = og + r * K;
    const double* hr = hess + r * K;

    const float* m_row = outs + r * T * K;
    for (size_t h = 0; h < H; ++h) {
      FloatRun w_float[Q];
      for (int q = 0; q < Q; ++q) {
        FloatRun alpha;
        LoadLanes(alpha, att + (r * H + h) * T + kW * q);
        w_float[q] = (alpha - a_float[q]) * w1[h];
      }
      if (K == 1) {
        double G = Gh[h];
        double C = Ch[h];
        for (int q = 0; q < Q; ++q) {
          const DoubleRun w = __builtin_convertvector(w_float[q], DoubleRun);
          FloatRun m_float;
          LoadLanes(m_float, m_row + kW * q);
          const DoubleRun m = __builtin_convertvector(m_float, DoubleRun);
          const DoubleRun g_terms = m * ogr[0] * w;
          const DoubleRun c_terms = m * hr[0] * m * w * w;
          for (int i = 0; i < kW; ++i) {
            G += g_terms[i];
            C += c_terms[i];
          }
        }
        Gh[h] = G;
        Ch[h] = C;
      } else {
        for (size_t p = 0; p < T; ++p) {
          const double w = static_cast<double>(w_float[p / kW][p % kW]);
          for (size_t k = 0; k < K; ++k) {
            const double mk = static_cast<double>(m_row[p * K + k]);
            Gh[h] += mk * ogr[k] * w;
            Ch[h] += mk * hr[k] * mk * w * w;
          }
        }
      }
    }

    if constexpr (kPairs) {
      for (size_t p = 0; p < T; ++p) {
        values[p] = leaf_values + value_off[p] + static_cast<size_t>(leaf_index[p * n + r]) * K;
      }
      for (size_t h = 0; h < H; ++h) {
        TransposeSquare<kT>(pair_att + (r * H + h) * TT, by_key + h * TT);
      }
      DoubleRun a[Q];
      for (int q = 0; q < Q; ++q) a[q] = __builtin_convertvector(a_float[q], DoubleRun);
      for (size_t k = 0; k < K; ++k) {
        DoubleRun mix[Q] = {};
        for (size_t h = 0; h < H; ++h) {
          DoubleRun acc[Q] = {};
          for (size_t m = 0; m < T; ++m) {
            const double vm = static_cast<double>(values[m][k]);
            for (int q = 0; q < Q; ++q) {
              FloatRun pa;
              LoadLanes(pa, by_key + (h * T + m) * T + kW * q);
              acc[q] += __builtin_convertvector(pa, DoubleRun) * vm;
            }
          }
          for (int q = 0; q < Q; ++q) {
            P[h][q] = acc[q];
            mix[q] += w2[h] * acc[q];
          }
        }
        for (size_t h = 0; h < H; ++h) {
          double S = 0.0;
          for (int q = 0; q < Q; ++q) {
            const DoubleRun terms = (P[h][q] - mix[q]) * a[q];
            for (int i = 0; i < kW; ++i) S += terms[i];
          }
          const double e = w2[h] * eta * S;
          Gp[h] += e * ogr[k];
          Cp[h] += e * hr[k] * e;
        }
      }
    }
  }
}

using HeadLogitRange = void (*)(const RefitState&, size_t, size_t, double*, double*, double*,
                                double*);

template <int kT, bool kPairs>
void HeadLogitRowsBaseline(const RefitState& state, size_t begin, size_t end, double* Gh,
                           double* Ch, double* Gp, double* Cp) {
  HeadLogitRows<kT, kPairs, 4>(state, begin, end, Gh, Ch, Gp, Cp);
}

template <int kT, bool kPairs>
__attribute__((target("avx2"))) void HeadLogitRowsAvx2(const RefitState& state, size_t begin,
                                                       size_t end, double* Gh, double* Ch,
                                                       double* Gp, double* Cp) {
  HeadLogitRows<kT, kPairs, 4>(state, begin, end, Gh, Ch, Gp, Cp);
}

template <int kT, bool kPairs>
__attribute__((target("avx2,avx512f"))) void HeadLogitRowsAvx512(const RefitState& state,
                                                                 size_t begin, size_t end,
                                                                 double* Gh, double* Ch,
                                                                 double* Gp, double* Cp) {
  HeadLogitRows<kT, kPairs, (kT < 8 ? kT : 8)>(state, begin, end, Gh, Ch, Gp, Cp);
}

// The level of the forward pass's row forms: AVX-512 where the exp kernels use it.
template <int kT, bool kPairs>
HeadLogitRange HeadLogitRowsFor() {
  if (ActiveVectorIsa() != VectorIsa::kAvx2) return HeadLogitRowsBaseline<kT, kPairs>;
  return ExpVectorLevel() == 2 ? HeadLogitRowsAvx512<kT, kPairs> : HeadLogitRowsAvx2<kT, kPairs>;
}

template <bool kPairs>
HeadLogitRange SelectHeadLogitRows(int T) {
  if (T == 8) return HeadLogitRowsFor<8, kPairs>();
  if (T == 4) return HeadLogitRowsFor<4, kPairs>();
  if (T == 16) return HeadLogitRowsFor<16, kPairs>();
  return nullptr;
}

}  // namespace

void SumHeadLogitSlicesGeneral(const RefitState& state, bool pairs, HeadLogitSlices& out) {
  HeadLogitSums(state, out.head_grad, out.head_curv);
  if (pairs) {
    PairHeadLogitSums(state, out.pair_grad, out.pair_curv);
  } else {
    out.pair_grad.clear();
    out.pair_curv.clear();
  }
}

void SumHeadLogitSlices(const RefitState& state, bool pairs, HeadLogitSlices& out) {
  const AttentionBuffers& buf = *state.buffers;
  const AttentionParams& params = *state.params;
  const HeadLogitRange rows = pairs ? SelectHeadLogitRows<true>(params.num_tokens)
                                    : SelectHeadLogitRows<false>(params.num_tokens);
  if (rows == nullptr) {
    SumHeadLogitSlicesGeneral(state, pairs, out);
    return;
  }
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t T = static_cast<size_t>(params.num_tokens);
  const size_t H = static_cast<size_t>(params.num_heads);
  const size_t K = static_cast<size_t>(params.num_outputs);
  const size_t width = static_cast<size_t>(kSumChunks) * H;
  out.head_grad.assign(width, 0.0);
  out.head_curv.assign(width, 0.0);
  out.pair_grad.assign(pairs ? width : 0, 0.0);
  out.pair_curv.assign(pairs ? width : 0, 0.0);
  double* gh = out.head_grad.data();
  double* ch = out.head_curv.data();
  double* gp = pairs ? out.pair_grad.data() : nullptr;
  double* cp = pairs ? out.pair_curv.data() : nullptr;
  // Every slice keeps its own sums, so the thread count changes no bit.
  const bool parallel = static_cast<unsigned __int128>(n) * K * H * T * (pairs ? T : 1) > 65535u;
#pragma omp parallel for schedule(static) if (parallel)
  for (int s = 0; s < kSumChunks; ++s) {
    const size_t at = static_cast<size_t>(s) * H;
    rows(state, ChunkBegin(n, s), ChunkBegin(n, s + 1), gh + at, ch + at, pairs ? gp + at : nullptr,
         pairs ? cp + at : nullptr);
  }
}

void RefitHeadLogits(RefitState& state) {
  const Config& config = *state.config;
  AttentionParams& params = *state.params;
  const int H = params.num_heads;
  const double eps = config.eps_damping;
  const double clip = config.attn_step_clip;
  // Both families of sums read only the buffers and the weights, which no step below changes
  // before the weights are updated, so one pass over the rows forms them all.
  const bool has_pairs = config.tier >= 2 && !params.pair_queries.empty();
  const bool pair_steps = has_pairs && config.eta_attn > 0.0;
  HeadLogitSlices sums;
  SumHeadLogitSlices(state, pair_steps, sums);
  for (int h = 0; h < H; ++h) {
    double G = 0.0;
    double C = 0.0;
    for (int s = 0; s < kSumChunks; ++s) {
      G += sums.head_grad[static_cast<size_t>(s) * H + h];
      C += sums.head_curv[static_cast<size_t>(s) * H + h];
    }
    params.head_logits[h] += LogitStep(G, C, eps, clip);
  }

  if (pair_steps) {
    for (int h = 0; h < H; ++h) {
      double G = 0.0;
      double C = 0.0;
      for (int s = 0; s < kSumChunks; ++s) {
        G += sums.pair_grad[static_cast<size_t>(s) * H + h];
        C += sums.pair_curv[static_cast<size_t>(s) * H + h];
      }
      params.pair_head_logits[h] += LogitStep(G, C, eps, clip);
    }
  }

  params.UpdateHeadWeights();
  params.UpdatePairHeadWeights();

  // The pair table has not changed since the pair refit's pass, so its pair attention stands;
  // only the mixing follows the new pair head weights.
  AttentionForwardFlags flags;
  flags.pair_mixing = has_pairs;
  flags.pair_attention_current = has_pairs;
  flags.value_weights = state.derivatives_needed;
  flags.score_derivatives = state.derivatives_needed;
  state.context->AttentionForward(params, *state.score_lut, *state.pair_lut, *state.grad,
                                  *state.hess, *state.buffers, false, flags);
}

}  // namespace ferrowick
