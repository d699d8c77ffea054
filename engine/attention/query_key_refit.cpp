#include "engine/attention/query_key_refit.h"

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "core/config.h"
#include "core/errors.h"
#include "core/random.h"
#include "engine/attention/attention_forward.h"

namespace ferrowick {

bool CholeskySolve(const float* A, const float* b, float* x, int n) {
  if (n <= 0) return true;
  const size_t ns = static_cast<size_t>(n);
  float local[kMaxNewtonWidth * kMaxNewtonWidth];
  std::vector<float> heap;
  float* L = local;
  if (n > kMaxNewtonWidth) {
    heap.assign(ns * ns, 0.0f);
    L = heap.data();
  }
  for (size_t i = 0; i < ns; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      float dot = 0.0f;
      for (size_t k = 0; k < j; ++k) dot += L[i * ns + k] * L[j * ns + k];
      const float s = A[i * ns + j] - dot;
      if (i == j) {
        if (s <= 0.0f) return false;
        L[i * ns + i] = sqrtf(s);
      } else {
        L[i * ns + j] = s / L[j * ns + j];
      }
    }
  }
  // Forward substitution into x (used as y), then back substitution in place.
  for (size_t j = 0; j < ns; ++j) {
    float dot = 0.0f;
    for (size_t k = 0; k < j; ++k) dot += L[j * ns + k] * x[k];
    x[j] = (b[j] - dot) / L[j * ns + j];
  }
  for (size_t ii = ns; ii-- > 0;) {
    float dot = 0.0f;
    for (size_t k = ii + 1; k < ns; ++k) dot += L[k * ns + ii] * x[k];
    x[ii] = (x[ii] - dot) / L[ii * ns + ii];
  }
  return true;
}

void NewtonSystem::Reset(int d_in, double lambda) {
  d = d_in;
  scale = 1.0 / std::sqrt(static_cast<double>(d));
  const float diag = static_cast<float>(lambda);
  for (int i = 0; i < d; ++i) {
    b[i] = 0.0f;
    for (int j = 0; j < d; ++j) A[i * d + j] = i == j ? diag : 0.0f;
  }
}

namespace {

// The contribution of one (u, c, s) to the system; D > 0 fixes the width at compile time so the
// short loops unroll. Only the lower triangle and the diagonal are accumulated: the Cholesky
// factorisation and the diagonal fallback read nothing else.
template <int D>
inline void AddContribution(NewtonSystem& sys, const float* u, float c, float s) {
  const int d = D > 0 ? D : sys.d;
  const float cd = c / static_cast<float>(d);
  const double scale = sys.scale;
  for (int i = 0; i < d; ++i) {
    sys.b[i] += static_cast<float>(static_cast<double>(s * u[i]) * scale);
    const float cu = cd * u[i];
    float* row = sys.A + i * d;
    for (int j = 0; j <= i; ++j) row[j] += cu * u[j];
  }
}

// Calls body(std::integral_constant<int, D>) with D = d for the common widths, else D = 0.
template <typename Body>
void WithWidth(int d, Body&& body) {
  switch (d) {
    case 1: body(std::integral_constant<int, 1>()); break;
    case 2: body(std::integral_constant<int, 2>()); break;
    case 3: body(std::integral_constant<int, 3>()); break;
    case 4: body(std::integral_constant<int, 4>()); break;
    case 5: body(std::integral_constant<int, 5>()); break;
    case 6: body(std::integral_constant<int, 6>()); break;
    case 7: body(std::integral_constant<int, 7>()); break;
    case 8: body(std::integral_constant<int, 8>()); break;
    default: body(std::integral_constant<int, 0>()); break;
  }
}

}  // namespace

void NewtonSystem::Add(const float* u, float c, float s) { AddContribution<0>(*this, u, c, s); }

void NewtonSystem::Apply(float* v, double lambda, double eps) {
  for (int i = 0; i < d; ++i) b[i] += static_cast<float>(static_cast<double>(v[i]) * lambda);
  float x[kMaxNewtonWidth];
  if (CholeskySolve(A, b, x, d)) {
    for (int i = 0; i < d; ++i) v[i] += -x[i];
    return;
  }
  const float feps = static_cast<float>(eps);
  for (int i = 0; i < d; ++i) {
    const float a = A[i * d + i];
    const float denom = feps > a ? feps : a;
    v[i] += -b[i] / denom;
  }
}

namespace {

double StepDenominator(double eps, double c) { return eps > c ? eps : c; }

double ClipStep(double step, double clip) {
  if (clip > 0.0) {
    if (step > clip) step = clip;
    if (step < -clip) step = -clip;
  }
  return step;
}

// Global token-leaf numbering: token p owns leaves prefix[p] .. prefix[p + 1] - 1.
std::vector<int32_t> LeafPrefix(const AttentionParams& params) {
  std::vector<int32_t> prefix(static_cast<size_t>(params.num_tokens) + 1, 0);
  for (int p = 0; p < params.num_tokens; ++p) prefix[p + 1] = prefix[p] + params.leaves_per_token[p];
  return prefix;
}

void SplitGlobalLeaf(const std::vector<int32_t>& prefix, int32_t j, int& p, int& l) {
  int q = 0;
  while (prefix[q + 1] <= j) ++q;
  p = q;
  l = j - prefix[q];
}

void CheckWidth(int d) {
  if (d < 1 || d > kMaxNewtonWidth) {
    throw TrainError("d_attn must be in [1, 32] for the attention refit");
  }
}

// One (h, p) bias step per head and token from slice-summed score derivatives; `width` is the
// number of (h, p[, m]) cells per row, contiguous in the row's block.
void SliceSums(const float* grad, const float* curv, size_t n, size_t width, bool parallel,
               std::vector<double>& gsum, std::vector<double>& csum) {
  gsum.assign(static_cast<size_t>(kSumChunks) * width, 0.0);
  csum.assign(static_cast<size_t>(kSumChunks) * width, 0.0);
  double* gs = gsum.data();
  double* cs = csum.data();
#pragma omp parallel for schedule(static) if (parallel)
  for (int s = 0; s < kSumChunks; ++s) {
    double* g = gs + static_cast<size_t>(s) * width;
    double* c = cs + static_cast<size_t>(s) * width;
    const size_t end = ChunkBegin(n, s + 1);
    for (size_t r = ChunkBegin(n, s); r < end; ++r) {
      const float* gr = grad + r * width;
      const float* cr = curv + r * width;
      for (size_t j = 0; j < width; ++j) {
        g[j] += static_cast<double>(gr[j]);
        c[j] += static_cast<double>(cr[j]);
      }
    }
  }
}

// Bias step of cell j: -(sum of slice gradients) / (eps + sum of slice curvatures), clipped.
double BiasStep(const std::vector<double>& gsum, const std::vector<double>& csum, size_t width,
                size_t j, double eps, double clip) {
  double G = 0.0;
  double C = eps;
  for (int s = 0; s < kSumChunks; ++s) {
    G += gsum[static_cast<size_t>(s) * width + j];
    C += csum[static_cast<size_t>(s) * width + j];
  }
  return ClipStep(-G / C, clip);
}

// Token leaves of every row, row-major (n x T): the leaf-wise loops visit sparse rows, and one
// cache line then holds all of a row's leaves.
std::vector<int16_t> RowMajorLeaves(const AttentionBuffers& buf, int T) {
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t Ts = static_cast<size_t>(T);
  std::vector<int16_t> out(n * Ts);
  for (size_t p = 0; p < Ts; ++p) {
    const int16_t* src = buf.leaf_index.data() + p * n;
    for (size_t r = 0; r < n; ++r) out[r * Ts + p] = src[r];
  }
  return out;
}

// Rows of a leaf are sparse, so their derivative blocks are fetched ahead of use.
constexpr int32_t kPrefetchAhead = 8;

inline void PrefetchSpan(const float* base, size_t count, size_t stride) {
  const char* first = reinterpret_cast<const char*>(base);
  const char* last = reinterpret_cast<const char*>(base + (count - 1) * stride);
  for (const char* c = first; c <= last; c += 64) __builtin_prefetch(c);
  __builtin_prefetch(last);
}

void RefitGateQueries(RefitState& state, const int16_t* row_leaves) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int G = params.gate_leaves;
  const int d = params.d_attn;
  const size_t E = static_cast<size_t>(params.query_width);
  const size_t HT = static_cast<size_t>(H) * T;
  const float* score_grad = buf.score_grad.data();
  const float* score_curv = buf.score_curv.data();
  const float* keys = params.token_keys.data();
  const uint64_t* key_off = params.key_offsets.data();
  float* queries = params.gate_queries.data();
  const std::vector<int32_t>& off = state.buckets.offsets[T];
  const int32_t* rows = state.buckets.rows[T].data();
  const double lambda = config.lambda_q;
  const double eps = config.eps_damping;
  const int tasks = H * G;

  // Each task writes only its own query; the keys it reads are fixed during this loop.
  WithWidth(d, [&](auto width) {
    constexpr int D = decltype(width)::value;
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<size_t>(state.num_rows) * static_cast<size_t>(H) * d >= 32768)
    for (int t = 0; t < tasks; ++t) {
      const int h = t / G;
      const int g = t % G;
      const int32_t begin = off[g];
      const int32_t end = off[g + 1];
      if (begin == end) continue;
      NewtonSystem sys;
      sys.Reset(d, lambda);
      for (int32_t i = begin; i < end; ++i) {
        const size_t r = static_cast<size_t>(rows[i]);
        if (i + kPrefetchAhead < end) {
          const size_t ahead = static_cast<size_t>(rows[i + kPrefetchAhead]);
          __builtin_prefetch(row_leaves + ahead * T);
          PrefetchSpan(score_curv + ahead * HT + static_cast<size_t>(h) * T, T, 1);
          PrefetchSpan(score_grad + ahead * HT + static_cast<size_t>(h) * T, T, 1);
        }
        const int16_t* leaves = row_leaves + r * T;
        for (int p = 0; p < T; ++p) {
          const size_t l = static_cast<size_t>(leaves[p]);
          const float* u = keys + key_off[p] + static_cast<size_t>(d) * (l * H + h);
          const size_t cell = r * HT + static_cast<size_t>(h) * T + p;
          AddContribution<D>(sys, u, score_curv[cell], score_grad[cell]);
        }
      }
      sys.Apply(queries + (static_cast<size_t>(g) * H + h) * E, lambda, eps);
    }
  });
}

void RefitTokenKeys(RefitState& state) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int d = params.d_attn;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t E = static_cast<size_t>(params.query_width);
  const size_t HT = static_cast<size_t>(H) * T;
  const float* score_grad = buf.score_grad.data();
  const float* score_curv = buf.score_curv.data();
  const int16_t* gate_leaf = buf.leaf_index.data() + static_cast<size_t>(T) * n;
  const float* queries = params.gate_queries.data();
  float* keys = params.token_keys.data();
  const std::vector<int32_t> prefix = LeafPrefix(params);
  const int total = prefix[T];
  const double lambda = config.lambda_k;
  const double eps = config.eps_damping;
  const int tasks = H * total;

  // The queries read here were finished by the query loop and stay fixed.
  WithWidth(d, [&](auto width) {
    constexpr int D = decltype(width)::value;
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<size_t>(state.num_rows) * static_cast<size_t>(H) * d >= 32768)
    for (int t = 0; t < tasks; ++t) {
      const int h = t / total;
      int p = 0;
      int l = 0;
      SplitGlobalLeaf(prefix, t % total, p, l);
      const std::vector<int32_t>& off = state.buckets.offsets[p];
      const int32_t begin = off[l];
      const int32_t end = off[l + 1];
      if (begin == end) continue;
      const int32_t* rows = state.buckets.rows[p].data();
      NewtonSystem sys;
      sys.Reset(d, lambda);
      for (int32_t i = begin; i < end; ++i) {
        const size_t r = static_cast<size_t>(rows[i]);
        const size_t g = static_cast<size_t>(gate_leaf[r]);
        const float* u = queries + (g * H + h) * E;
        const size_t cell = r * HT + static_cast<size_t>(h) * T + p;
        AddContribution<D>(sys, u, score_curv[cell], score_grad[cell]);
      }
      sys.Apply(keys + params.key_offsets[p] + static_cast<size_t>(d) * (static_cast<size_t>(l) * H + h),
                lambda, eps);
    }
  });
}

void RefitGateScores(RefitState& state) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int G = params.gate_leaves;
  const size_t HT = static_cast<size_t>(H) * T;
  const float* score_grad = buf.score_grad.data();
  const float* score_curv = buf.score_curv.data();
  const std::vector<int32_t>& off = state.buckets.offsets[T];
  const int32_t* rows = state.buckets.rows[T].data();
  const double lambda = config.lambda_z;
  const double eps = config.eps_damping;
  std::vector<double> gsum(HT);
  std::vector<double> csum(HT);
  for (int g = 0; g < G; ++g) {
    const int32_t begin = off[g];
    const int32_t end = off[g + 1];
    if (begin == end) continue;
    // Per (h, p) the rows are still added in ascending order.
    for (size_t j = 0; j < HT; ++j) {
      gsum[j] = 0.0;
      csum[j] = 0.0;
    }
    for (int32_t i = begin; i < end; ++i) {
      const size_t r = static_cast<size_t>(rows[i]);
      const float* gr = score_grad + r * HT;
      const float* cr = score_curv + r * HT;
      for (size_t j = 0; j < HT; ++j) {
        gsum[j] += static_cast<double>(gr[j]);
        csum[j] += static_cast<double>(cr[j]);
      }
    }
    for (int h = 0; h < H; ++h) {
      for (int p = 0; p < T; ++p) {
        const size_t j = static_cast<size_t>(h) * T + p;
        float& z = params.gate_queries[(static_cast<size_t>(g) * H + h) * T + p];
        const double C = lambda + csum[j];
        const double Gs = static_cast<double>(z) * lambda + gsum[j];
        z -= static_cast<float>(Gs / StepDenominator(eps, C));
      }
    }
  }
}

void RefitTokenBias(RefitState& state) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t HT = static_cast<size_t>(H) * T;
  std::vector<double> gsum;
  std::vector<double> csum;
  const bool parallel = static_cast<unsigned __int128>(n) * HT > 65535u;
  SliceSums(buf.score_grad.data(), buf.score_curv.data(), n, HT, parallel, gsum, csum);
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < T; ++p) {
      const size_t j = static_cast<size_t>(h) * T + p;
      const double step = BiasStep(gsum, csum, HT, j, config.eps_damping, config.attn_step_clip);
      params.token_bias[h][p] += static_cast<float>(step);
    }
  }
}

void RefitPairQueries(RefitState& state, const int16_t* row_leaves) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int d = params.d_attn;
  const size_t Ts = static_cast<size_t>(T);
  const size_t HTT = static_cast<size_t>(H) * Ts * Ts;
  const float* pgrad = buf.pair_score_grad.data();
  const float* pcurv = buf.pair_score_curv.data();
  const float* pkeys = params.pair_keys.data();
  const uint64_t* key_off = params.key_offsets.data();
  float* pqueries = params.pair_queries.data();
  const std::vector<int32_t> prefix = LeafPrefix(params);
  const int total = prefix[T];
  const double lambda = config.lambda_q;
  const double eps = config.eps_damping;
  const int tasks = H * total;

  WithWidth(d, [&](auto width) {
    constexpr int D = decltype(width)::value;
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<size_t>(state.num_rows) * static_cast<size_t>(H) * d >= 32768)
    for (int t = 0; t < tasks; ++t) {
      const int h = t / total;
      int p = 0;
      int l = 0;
      SplitGlobalLeaf(prefix, t % total, p, l);
      const std::vector<int32_t>& off = state.buckets.offsets[p];
      const int32_t begin = off[l];
      const int32_t end = off[l + 1];
      if (begin == end) continue;
      const int32_t* rows = state.buckets.rows[p].data();
      NewtonSystem sys;
      sys.Reset(d, lambda);
      for (int32_t i = begin; i < end; ++i) {
        const size_t r = static_cast<size_t>(rows[i]);
        const size_t base = r * HTT + (static_cast<size_t>(h) * Ts + p) * Ts;
        if (i + kPrefetchAhead < end) {
          const size_t ahead = static_cast<size_t>(rows[i + kPrefetchAhead]);
          const size_t abase = ahead * HTT + (static_cast<size_t>(h) * Ts + p) * Ts;
          __builtin_prefetch(row_leaves + ahead * Ts);
          PrefetchSpan(pcurv + abase, Ts, 1);
          PrefetchSpan(pgrad + abase, Ts, 1);
        }
        const int16_t* leaves = row_leaves + r * Ts;
        for (size_t m = 0; m < Ts; ++m) {
          const size_t lm = static_cast<size_t>(leaves[m]);
          const float* u = pkeys + key_off[m] + static_cast<size_t>(d) * (lm * H + h);
          AddContribution<D>(sys, u, pcurv[base + m], pgrad[base + m]);
        }
      }
      sys.Apply(pqueries + key_off[p] + static_cast<size_t>(d) * (static_cast<size_t>(l) * H + h),
                lambda, eps);
    }
  });
}

void RefitPairKeys(RefitState& state, const int16_t* row_leaves) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int d = params.d_attn;
  const size_t Ts = static_cast<size_t>(T);
  const size_t HTT = static_cast<size_t>(H) * Ts * Ts;
  const float* pgrad = buf.pair_score_grad.data();
  const float* pcurv = buf.pair_score_curv.data();
  const float* pqueries = params.pair_queries.data();
  const uint64_t* key_off = params.key_offsets.data();
  float* pkeys = params.pair_keys.data();
  const std::vector<int32_t> prefix = LeafPrefix(params);
  const int total = prefix[T];
  const double lambda = config.lambda_k;
  const double eps = config.eps_damping;
  const int tasks = H * total;

  // The pair queries read here were finished by the query loop and stay fixed.
  WithWidth(d, [&](auto width) {
    constexpr int D = decltype(width)::value;
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<size_t>(state.num_rows) * static_cast<size_t>(H) * d >= 32768)
    for (int t = 0; t < tasks; ++t) {
      const int h = t / total;
      int m = 0;
      int l = 0;
      SplitGlobalLeaf(prefix, t % total, m, l);
      const std::vector<int32_t>& off = state.buckets.offsets[m];
      const int32_t begin = off[l];
      const int32_t end = off[l + 1];
      if (begin == end) continue;
      const int32_t* rows = state.buckets.rows[m].data();
      NewtonSystem sys;
      sys.Reset(d, lambda);
      for (int32_t i = begin; i < end; ++i) {
        const size_t r = static_cast<size_t>(rows[i]);
        const size_t base = r * HTT + static_cast<size_t>(h) * Ts * Ts + static_cast<size_t>(m);
        if (i + kPrefetchAhead < end) {
          const size_t ahead = static_cast<size_t>(rows[i + kPrefetchAhead]);
          const size_t abase = ahead * HTT + static_cast<size_t>(h) * Ts * Ts + static_cast<size_t>(m);
          __builtin_prefetch(row_leaves + ahead * Ts);
          PrefetchSpan(pcurv + abase, Ts, Ts);
          PrefetchSpan(pgrad + abase, Ts, Ts);
        }
        const int16_t* leaves = row_leaves + r * Ts;
        for (size_t p = 0; p < Ts; ++p) {
          const size_t lp = static_cast<size_t>(leaves[p]);
          const float* u = pqueries + key_off[p] + static_cast<size_t>(d) * (lp * H + h);
          AddContribution<D>(sys, u, pcurv[base + p * Ts], pgrad[base + p * Ts]);
        }
      }
      sys.Apply(pkeys + key_off[m] + static_cast<size_t>(d) * (static_cast<size_t>(l) * H + h), lambda,
                eps);
    }
  });
}

void RefitPairBias(RefitState& state) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const size_t Ts = static_cast<size_t>(T);
  const size_t HTT = static_cast<size_t>(H) * Ts * Ts;
  std::vector<double> gsum;
  std::vector<double> csum;
  const bool parallel = static_cast<unsigned __int128>(n) * HTT > 65535u;
  SliceSums(buf.pair_score_grad.data(), buf.pair_score_curv.data(), n, HTT, parallel, gsum, csum);
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < T; ++p) {
      for (int m = 0; m < T; ++m) {
        const size_t j = (static_cast<size_t>(h) * Ts + p) * Ts + m;
        const double step = BiasStep(gsum, csum, HTT, j, config.eps_damping, config.attn_step_clip);
        params.pair_bias[h][p][m] += static_cast<float>(step);
      }
    }
  }
}

}  // namespace

void RefitQueryKey(RefitState& state) {
  const Config& config = *state.config;
  AttentionParams& params = *state.params;
  if (params.attention_mode == "score_tree") {
    RefitGateScores(state);
  } else {
    CheckWidth(params.d_attn);
    const std::vector<int16_t> row_leaves = RowMajorLeaves(*state.buffers, params.num_tokens);
    RefitGateQueries(state, row_leaves.data());
    RefitTokenKeys(state);
  }
  RefitTokenBias(state);
  BuildScoreLut(*state.context, params, *state.score_lut);
  AttentionForwardFlags flags;
  flags.token_attention = true;
  flags.pair_derivatives = config.tier >= 2;
  state.context->AttentionForward(params, *state.score_lut, *state.pair_lut, *state.grad,
                                  *state.hess, *state.buffers, false, flags);
}

void RefitPairQueryKey(RefitState& state) {
  const Config& config = *state.config;
  if (config.tier < 2) return;
  AttentionParams& params = *state.params;
  CheckWidth(params.d_attn);
  const std::vector<int16_t> row_leaves = RowMajorLeaves(*state.buffers, params.num_tokens);
  RefitPairQueries(state, row_leaves.data());
  RefitPairKeys(state, row_leaves.data());
  RefitPairBias(state);
  BuildPairLut(*state.context, params, *state.pair_lut);
  AttentionForwardFlags flags;
  flags.pair_mixing = true;
  state.context->AttentionForward(params, *state.score_lut, *state.pair_lut, *state.grad,
                                  *state.hess, *state.buffers, false, flags);
}

}  // namespace ferrowick
