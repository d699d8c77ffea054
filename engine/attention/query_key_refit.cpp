#include "engine/attention/query_key_refit.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/config.h"
#include "core/errors.h"
#include "core/random.h"
#include "core/vector_exp.h"
#include "engine/attention/attention_forward.h"
#include "engine/attention/vector_isa.h"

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

// The contribution of one (partner u, curvature c, gradient s) to the normal equations A (d x d,
// row-major) and b; D > 0 fixes the width at compile time so the short loops unroll. The whole
// square of A is accumulated, which lets it vectorise; the Cholesky factorisation and the
// diagonal fallback read only the lower triangle and the diagonal.
template <int D>
inline __attribute__((always_inline)) void AddToSystem(float* A, float* b, const float* u, float c,
                                                      float s, int d_in, double scale) {
  const int d = D > 0 ? D : d_in;
  const float cd = c / static_cast<float>(d);
  float cu[D > 0 ? D : kMaxNewtonWidth];
  for (int i = 0; i < d; ++i) cu[i] = cd * u[i];
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < d; ++j) A[i * d + j] += cu[i] * u[j];
  }
  for (int i = 0; i < d; ++i) b[i] += static_cast<float>(static_cast<double>(s * u[i]) * scale);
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

void NewtonSystem::Add(const float* u, float c, float s) { AddToSystem<0>(A, b, u, c, s, d, scale); }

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

void CheckWidth(int d) {
  if (d < 1 || d > kMaxNewtonWidth) {
    throw TrainError("d_attn must be in [1, 32] for the attention refit");
  }
}

// Per row slice (64, fixed), the double sums over its rows, in row order, of the `width`
// derivative cells of every row (row-major n x width).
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

// Tokens per row at most: the token masks are 32-bit words (the configuration allows 16).
constexpr int kMaxTokens = 32;

// The row-major token leaves, formed on the first call of the iteration: the leaves are fixed
// until its refit state is made anew.
const std::vector<int16_t>& RowLeaves(RefitState& state) {
  const AttentionBuffers& buf = *state.buffers;
  const size_t cells = static_cast<size_t>(buf.num_rows) * static_cast<size_t>(buf.num_tokens);
  if (state.row_leaves.size() != cells) RowMajorLeaves(buf, buf.num_tokens, state.row_leaves);
  return state.row_leaves;
}

// Raw leaf values of every row, row-major (n x T x K), from the row-major leaves (n x T): the
// pair-query pass reads a row's values once per head and query token, and with several outputs
// a gather per row would cost more than the copy.
std::vector<float> RowMajorLeafValues(const AttentionParams& params,
                                      const std::vector<int16_t>& leaves, size_t n) {
  const size_t Ts = static_cast<size_t>(params.num_tokens);
  const size_t Ks = static_cast<size_t>(params.num_outputs);
  std::vector<float> out(n * Ts * Ks);
  const float* lv = params.leaf_values.data();
  const uint64_t* off = params.value_offsets.data();
#pragma omp parallel for schedule(static) if (n * Ts * Ks >= (size_t{1} << 18))
  for (size_t r = 0; r < n; ++r) {
    for (size_t m = 0; m < Ts; ++m) {
      const float* src = lv + off[m] + static_cast<size_t>(leaves[r * Ts + m]) * Ks;
      std::copy(src, src + Ks, out.data() + (r * Ts + m) * Ks);
    }
  }
  return out;
}

// The vector refits stream the rows in ascending order and add each row's contributions to the
// normal equations of its own leaf, so every system sees its rows in ascending order and, within
// a row, its partners in token order, whichever task runs it. A "rows" type says, for one family
// of vectors, where a row's own leaf, its partner vectors and its score derivatives are:
//   OwnLeaves(o)        the leaf column of own tree o (n entries)
//   Offsets(o)          the bucket offsets of own tree o (L_o + 1 entries)
//   Own(o, l, h)        the vector being refitted
//   partners, count     the partner vectors (d floats each) and how many there are; vector
//                       q x H + h belongs to head h
//   Partners()          contributions per row
//   Partner(r, j)       q of partner vector j of row r (the vector of the task's head)
//   Cells(r, h, o, g, c)  the curvature and gradient of each contribution of row r
//   kEveryRow           Cells must see every row once, in order (it has outputs of its own)

// g and c := the count (1 .. N) floats at grad and curv, each copy of a size fixed at compile time.
template <int N>
inline __attribute__((always_inline)) void CopyFixedCells(int count, const float* grad,
                                                          const float* curv, float* g, float* c) {
  if constexpr (N > 1) {
    if (count < N) {
      CopyFixedCells<N - 1>(count, grad, curv, g, c);
      return;
    }
  }
  std::memcpy(g, grad, N * sizeof(float));
  std::memcpy(c, curv, N * sizeof(float));
}

// Gate queries: every row of gate leaf g adds one contribution per token, with the token's key
// at the row's leaf.
struct GateQueryRows {
  static constexpr bool kEveryRow = false;
  static constexpr bool kBlocks = false;
  const int16_t* gate_leaf;
  const int16_t* leaves;        // row-major n x T
  const size_t* first_leaf;     // T: global number of each token's first leaf
  const std::vector<int32_t>* offsets;
  const float* partners;  // token keys
  size_t count;
  float* queries;
  const float* grad;  // score derivatives, n x H x T
  const float* curv;
  size_t E;
  int T, H;

  const int16_t* OwnLeaves(int) const { return gate_leaf; }
  const std::vector<int32_t>& Offsets(int) const { return *offsets; }
  float* Own(int, int g, int h) const { return queries + (static_cast<size_t>(g) * H + h) * E; }
  int Partners() const { return T; }
  size_t Partner(size_t r, int j) const {
    return first_leaf[j] + static_cast<size_t>(leaves[r * T + j]);
  }
  // A task's rows lie scattered over the score derivatives, so their cells are fetched ahead.
  inline __attribute__((always_inline)) void PrefetchCells(size_t r, int h) const {
    const size_t at = (r * H + h) * T;
    __builtin_prefetch(grad + at);
    __builtin_prefetch(curv + at);
  }
  inline __attribute__((always_inline)) void Cells(size_t r, int h, int, float* g,
                                                   float* c) const {
    const size_t at = (r * H + h) * T;
    // A copy of T floats, with T known only here, is a library call per row, which costs more
    // than the row's own work; up to 16 tokens the copy has a fixed size.
    if (T <= 16) {
      CopyFixedCells<16>(T, grad + at, curv + at, g, c);
      return;
    }
    for (int j = 0; j < T; ++j) {
      g[j] = grad[at + j];
      c[j] = curv[at + j];
    }
  }
};

// Token keys: every row of token p's leaf adds one contribution, with the query of its gate leaf.
struct TokenKeyRows {
  static constexpr bool kEveryRow = false;
  static constexpr bool kBlocks = false;
  const int16_t* leaf_index;  // (T + 1) x n, gate last
  const LeafBuckets* buckets;
  const float* partners;  // gate queries, d floats apart in query/key mode
  size_t count;
  const uint64_t* key_off;
  float* keys;
  const float* grad;  // score derivatives by token, [h][p][row]
  const float* curv;
  size_t n;
  int T, H, d;

  const int16_t* OwnLeaves(int p) const { return leaf_index + static_cast<size_t>(p) * n; }
  const std::vector<int32_t>& Offsets(int p) const { return buckets->offsets[p]; }
  float* Own(int p, int l, int h) const {
    return keys + key_off[p] + static_cast<size_t>(d) * (static_cast<size_t>(l) * H + h);
  }
  int Partners() const { return 1; }
  size_t Partner(size_t r, int) const {
    return static_cast<size_t>(leaf_index[static_cast<size_t>(T) * n + r]);
  }
  void Cells(size_t r, int h, int p, float* g, float* c) const {
    const size_t at = (static_cast<size_t>(h) * T + p) * n + r;
    g[0] = grad[at];
    c[0] = curv[at];
  }
};

// Pair queries and pair keys: the own token o's vector at the row's leaf meets the other kind's
// vector of every token j at its leaf.
// Vectors of at most 32 bytes: the compiler keeps those in registers at every level.
typedef float Floats4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef double Doubles4 __attribute__((vector_size(32)));

// Eight doubles as two vectors of four.
struct Doubles8 {
  Doubles4 lo, hi;
};

inline __attribute__((always_inline)) Doubles8 Splat8(double x) {
  return Doubles8{Doubles4{x, x, x, x}, Doubles4{x, x, x, x}};
}

inline __attribute__((always_inline)) Doubles8 Widen8(const Floats8& x) {
  const Floats4 lo = __builtin_shufflevector(x, x, 0, 1, 2, 3);
  const Floats4 hi = __builtin_shufflevector(x, x, 4, 5, 6, 7);
  return Doubles8{__builtin_convertvector(lo, Doubles4), __builtin_convertvector(hi, Doubles4)};
}

// x += the eight narrowed doubles.
inline __attribute__((always_inline)) void AddNarrowed8(Floats8& x, const Doubles4& lo,
                                                       const Doubles4& hi) {
  const Floats4 l = __builtin_convertvector(lo, Floats4);
  const Floats4 h = __builtin_convertvector(hi, Floats4);
  x += __builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Eight floats at a stride, widened.
inline __attribute__((always_inline)) Doubles8 WidenGather8(const float* p, size_t stride) {
  return Doubles8{Doubles4{p[0], p[stride], p[2 * stride], p[3 * stride]},
                  Doubles4{p[4 * stride], p[5 * stride], p[6 * stride], p[7 * stride]}};
}

inline __attribute__((always_inline)) Doubles8 Gather8(const double* p, size_t stride) {
  return Doubles8{Doubles4{p[0], p[stride], p[2 * stride], p[3 * stride]},
                  Doubles4{p[4 * stride], p[5 * stride], p[6 * stride], p[7 * stride]}};
}

// Blocks of eight rows (T 8, K 1): the cells of a block are formed and read with the rows as the
// vector lanes, so that each stored line of derivatives is one vector, and transposed to the
// tokens as lanes for the systems and the bias sums. Every lane does what the row form does.
typedef double Doubles8v __attribute__((vector_size(64)));

constexpr int kBlockRows = 8;

// Conversions of whole vectors (no helper functions: a 64-byte vector may not be returned from a
// function compiled for the baseline).
#define FW_WIDEN(x) __builtin_convertvector((x), Doubles8v)
#define FW_NARROW(x) __builtin_convertvector((x), Floats8)

struct PairRows {
  static constexpr bool kBlocks = false;
  const int16_t* leaf_index;
  const int16_t* leaves;        // row-major n x T
  const size_t* first_leaf;     // T: global number of each token's first leaf
  const LeafBuckets* buckets;
  const float* partners;
  size_t count;
  float* own;
  size_t n;
  int T, H, d;

  const int16_t* OwnLeaves(int o) const { return leaf_index + static_cast<size_t>(o) * n; }
  const std::vector<int32_t>& Offsets(int o) const { return buckets->offsets[o]; }
  float* Own(int o, int l, int h) const {
    return own + static_cast<size_t>(d) * ((first_leaf[o] + static_cast<size_t>(l)) * H + h);
  }
  int Partners() const { return T; }
  size_t Partner(size_t r, int j) const {
    return first_leaf[j] + static_cast<size_t>(leaves[r * T + j]);
  }
};

// One pair-score derivative, cell (row, head, query token p, key token m), from the row's terms
// for p (its K means of the pair-weighted leaf values, its scale and, with the diversity term,
// D = sum over m of a_m Y_m): e_k = ((double)v_m,k - mean_k) x ((double)a_m x scale), the
// gradient the float sum over k of (float)(e_k og_k) (plus the diversity part), the curvature eps
// plus the float sum of (float)(e_k h_k e_k).
struct PairCellInputs {
  const double* og;    // K
  const double* hess;  // K
  int K;
  bool diversity;
  double inv_n;
  float eps;
};

inline __attribute__((always_inline)) void PairCell(const PairCellInputs& in, float a,
                                                    const float* v, const double* mean,
                                                    double scale, double Y, double D, float& g,
                                                    float& c) {
  const double coef = static_cast<double>(a) * scale;
  float gs = 0.0f;
  float cs = 0.0f;
  for (int k = 0; k < in.K; ++k) {
    const double e = (static_cast<double>(v[k]) - mean[k]) * coef;
    gs += static_cast<float>(e * in.og[k]);
    cs += static_cast<float>(e * in.hess[k] * e);
  }
  if (in.diversity) gs += static_cast<float>(static_cast<double>(a) * in.inv_n * (Y - D));
  g = gs;
  c = in.eps + cs;
}

// Eight PairCell at once, lane j with weight a_j, the widened leaf values value(k) and means
// mean(k) of output k, scale_j, Y_j and D_j: the same operations per lane.
template <typename Value, typename Mean>
inline __attribute__((always_inline)) void PairCells8(const PairCellInputs& in, const Floats8& a,
                                                     Value value, Mean mean,
                                                     const Doubles8& scale, const Doubles8& Y,
                                                     const Doubles8& D, float* g, float* c) {
  const Doubles8 ad = Widen8(a);
  const Doubles4 coef_lo = ad.lo * scale.lo;
  const Doubles4 coef_hi = ad.hi * scale.hi;
  Floats8 gs = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  Floats8 cs = gs;
  for (int k = 0; k < in.K; ++k) {
    const Doubles8 v = value(k);
    const Doubles8 mk = mean(k);
    const Doubles4 e_lo = (v.lo - mk.lo) * coef_lo;
    const Doubles4 e_hi = (v.hi - mk.hi) * coef_hi;
    const double ogk = in.og[k];
    const double hk = in.hess[k];
    AddNarrowed8(gs, e_lo * ogk, e_hi * ogk);
    AddNarrowed8(cs, e_lo * hk * e_lo, e_hi * hk * e_hi);
  }
  if (in.diversity) {
    AddNarrowed8(gs, ad.lo * in.inv_n * (Y.lo - D.lo), ad.hi * in.inv_n * (Y.hi - D.hi));
  }
  const Floats8 eps = {in.eps, in.eps, in.eps, in.eps, in.eps, in.eps, in.eps, in.eps};
  cs = eps + cs;
  std::memcpy(g, &gs, sizeof(gs));
  std::memcpy(c, &cs, sizeof(cs));
}

// Adds the eight lanes to acc in lane order.
inline __attribute__((always_inline)) double AddInOrder8(double acc, const Doubles8& x) {
  acc += x.lo[0];
  acc += x.lo[1];
  acc += x.lo[2];
  acc += x.lo[3];
  acc += x.hi[0];
  acc += x.hi[1];
  acc += x.hi[2];
  acc += x.hi[3];
  return acc;
}

// The row's terms and cells for eight tokens and one output, with whole-vector products: the mean
// is the in-order sum of the widened float products a_m v_m, D the in-order sum of the double
// products a_m Y_m, as the general path forms them.
inline __attribute__((always_inline)) void FormPairScoreDerivatives8(const PairScoreTerms& t,
                                                                    size_t r, int h, int p,
                                                                    const float* pa,
                                                                    const Floats8& v8, size_t hp,
                                                                    double* mean_out, float* grad,
                                                                    float* curv) {
  const AttentionBuffers& B = *t.buffers;
  Floats8 a;
  std::memcpy(&a, pa, sizeof(a));
  const double mean = AddInOrder8(0.0, Widen8(a * v8));
  *mean_out = mean;
  const double scale = static_cast<double>(B.token_weights[r * 8 + static_cast<size_t>(p)]) *
                       t.eta * static_cast<double>(t.pair_head_weights[h]);
  const PairCellInputs in{&B.output_grad[r], t.hess + r, 1, !t.div_grad.empty(), t.inv_n, t.eps};
  Doubles8 Y = Splat8(0.0);
  double D = 0.0;
  if (in.diversity) {
    std::memcpy(&Y.lo, &t.div_grad[hp], sizeof(Y.lo));
    std::memcpy(&Y.hi, &t.div_grad[hp + 4], sizeof(Y.hi));
    const Doubles8 ad = Widen8(a);
    D = AddInOrder8(0.0, Doubles8{ad.lo * Y.lo, ad.hi * Y.hi});
  }
  PairCells8(
      in, a, [&](int) { return Widen8(v8); }, [&](int) { return Splat8(mean); }, Splat8(scale), Y,
      Splat8(D), grad, curv);
}

// PairScoreDerivatives, kept inline for the pair-query pass: the row's terms for p, then its
// cells, those of eight key tokens side by side.
inline __attribute__((always_inline)) void FormPairScoreDerivatives(const PairScoreTerms& t,
                                                                   size_t r, int h, int p,
                                                                   const float* v, double* mean,
                                                                   float* grad, float* curv) {
  const AttentionBuffers& B = *t.buffers;
  const int T = B.num_tokens;
  const int K = B.num_outputs;
  const size_t Ts = static_cast<size_t>(T);
  const size_t Ks = static_cast<size_t>(K);
  const size_t hp = (static_cast<size_t>(h) * Ts + static_cast<size_t>(p)) * Ts;
  const float* pa = &B.pair_attention[r * static_cast<size_t>(B.num_heads) * Ts * Ts + hp];
  if (T == 8 && K == 1) {
    Floats8 v8;
    std::memcpy(&v8, v, sizeof(v8));
    FormPairScoreDerivatives8(t, r, h, p, pa, v8, hp, mean, grad, curv);
    return;
  }
  for (int k = 0; k < K; ++k) {
    double acc = 0.0;
    for (int m = 0; m < T; ++m) acc += static_cast<double>(pa[m] * v[static_cast<size_t>(m) * Ks + k]);
    mean[k] = acc;
  }
  const double scale = static_cast<double>(B.token_weights[r * Ts + static_cast<size_t>(p)]) * t.eta *
                       static_cast<double>(t.pair_head_weights[h]);
  const PairCellInputs in{&B.output_grad[r * Ks], t.hess + r * Ks, K, !t.div_grad.empty(), t.inv_n,
                          t.eps};
  const double* Y = in.diversity ? &t.div_grad[hp] : nullptr;
  double D = 0.0;
  if (Y != nullptr) {
    for (int m = 0; m < T; ++m) D += static_cast<double>(pa[m]) * Y[m];
  }
  if (T == 8) {
    Floats8 a;
    std::memcpy(&a, pa, sizeof(a));
    PairCells8(
        in, a, [&](int k) { return WidenGather8(v + k, Ks); },
        [&](int k) { return Splat8(mean[k]); }, Splat8(scale),
        Y != nullptr ? Gather8(Y, 1) : Splat8(0.0), Splat8(D), grad, curv);
    return;
  }
  for (int m = 0; m < T; ++m) {
    PairCell(in, pa[m], v + static_cast<size_t>(m) * Ks, mean, scale, Y != nullptr ? Y[m] : 0.0, D,
             grad[m], curv[m]);
  }
}

// What the pair-query pass keeps per (head, query token): the 64 row slices' sums of each key
// token's pair-score gradient and curvature (for the pair biases), and scratch.
struct PairQueryTask {
  std::vector<double> grad_sums;  // 64 x T
  std::vector<double> curv_sums;  // 64 x T
  std::vector<double> mean;       // K
  int slice = 0;
  size_t slice_end = 0;
  std::vector<float*> streams;  // 2T: each key token's gradient stream at row 0, then curvature

  // Moves slice and slice_end on to the slice (of n rows) that holds row r.
  void SeekSlice(size_t r, size_t n) {
    while (r >= slice_end) {
      ++slice;
      slice_end = ChunkBegin(n, slice + 1);
    }
  }
};

template <typename QueryRows>
inline __attribute__((always_inline)) void PairQueryCells8(const QueryRows& q, size_t r0, int h,
                                                          int p, float (*g)[8], float (*c)[8]);

// Pair queries, own token p: the derivatives of each row are formed here (the pass meets every
// row once per head and query token), stored by key token for the pair-key pass and summed by
// row slice for the pair biases.
struct PairQueryRows : PairRows {
  static constexpr bool kEveryRow = true;
  static constexpr bool kBlocks = true;
  const PairScoreTerms* terms;
  // Each row's raw leaf values: with one output gathered from the leaf values by the row's leaves
  // (the pass reads those anyway), with several from a row-major copy (n x T x K).
  const float* leaf_values;
  const uint64_t* value_off;
  const float* row_values;
  PairQueryTask* tasks;  // H x T
  int K;

  // With one output: the raw leaf value of token m at the row's leaf lv[m].
  inline __attribute__((always_inline)) float LeafValue(const int16_t* lv, int m) const {
    return leaf_values[value_off[m] + static_cast<size_t>(lv[m])];
  }

  inline __attribute__((always_inline)) void Cells(size_t r, int h, int p, float* g,
                                                   float* c) const {
    PairQueryTask& task = tasks[static_cast<size_t>(h) * T + p];
    const int16_t* lv = leaves + r * T;
    // Each row's pair attention lies a block apart; fetch far enough ahead that the loads of the
    // rows in between hide the memory latency.
    constexpr size_t kAhead = 48;
    if (r + kAhead < n) {
      // Both ends: the row's T weights may straddle two lines.
      const float* ahead = &terms->buffers->pair_attention[((r + kAhead) * H + h) * T * T + p * T];
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + T - 1);
    }
    if (K == 1 && T == 8) {
      // Gathered straight into a vector: a vector load of eight scalar stores would wait for them.
      const Floats8 v8 = {LeafValue(lv, 0), LeafValue(lv, 1), LeafValue(lv, 2), LeafValue(lv, 3),
                          LeafValue(lv, 4), LeafValue(lv, 5), LeafValue(lv, 6), LeafValue(lv, 7)};
      const size_t hp = (static_cast<size_t>(h) * T + static_cast<size_t>(p)) * T;
      const float* pa = terms->buffers->pair_attention.data() + r * H * T * T + hp;
      FormPairScoreDerivatives8(*terms, r, h, p, pa, v8, hp, task.mean.data(), g, c);
    } else if (K == 1) {
      // Only several outputs have the row-major copy; with one, row_values is null.
      float gathered[kMaxTokens];
      for (int m = 0; m < T; ++m) gathered[m] = LeafValue(lv, m);
      FormPairScoreDerivatives(*terms, r, h, p, gathered, task.mean.data(), g, c);
    } else {
      FormPairScoreDerivatives(*terms, r, h, p,
                               row_values + r * static_cast<size_t>(T) * static_cast<size_t>(K),
                               task.mean.data(), g, c);
    }
    task.SeekSlice(r, n);
    double* gs = task.grad_sums.data() + static_cast<size_t>(task.slice) * T;
    double* cs = task.curv_sums.data() + static_cast<size_t>(task.slice) * T;
    float* const* grad_stream = task.streams.data();
    float* const* curv_stream = grad_stream + T;
    for (int m = 0; m < T; ++m) {
      grad_stream[m][r] = g[m];
      curv_stream[m][r] = c[m];
    }
    for (int m = 0; m < T; ++m) {
      gs[m] += static_cast<double>(g[m]);
      cs[m] += static_cast<double>(c[m]);
    }
  }

  bool BlocksApply() const { return T == 8 && K == 1; }
  inline __attribute__((always_inline)) void Cells8(size_t r0, int h, int p, float (*g)[8],
                                                    float (*c)[8]) const {
    PairQueryCells8(*this, r0, h, p, g, c);
  }
};

// What the cells of rows r0 .. r0 + 7 share across query tokens (T 8, K 1): the leaf values of
// every key token (v[m], rows as lanes), the output gradient and curvature.
struct PairBlockShared {
  Floats8 v[8];
  Doubles8v og, hk;
};

template <typename QueryRows>
inline __attribute__((always_inline)) void LoadPairBlockShared(const QueryRows& q, size_t r0,
                                                              PairBlockShared& s) {
  const size_t n = q.n;
  for (int m = 0; m < 8; ++m) {
    const int16_t* leaf = q.leaf_index + static_cast<size_t>(m) * n + r0;
    const float* lv = q.leaf_values + q.value_off[m];
    s.v[m] = Floats8{lv[leaf[0]], lv[leaf[1]], lv[leaf[2]], lv[leaf[3]],
                     lv[leaf[4]], lv[leaf[5]], lv[leaf[6]], lv[leaf[7]]};
  }
  std::memcpy(&s.og, q.terms->buffers->output_grad.data() + r0, sizeof(s.og));
  std::memcpy(&s.hk, q.terms->hess + r0, sizeof(s.hk));
}

// Row i's pair attention of head h and query token p (the eight key tokens' weights) into
// rows_a[i], with the rows kAhead further on fetched.
// kFetch false: the caller fetches ahead itself.
template <typename QueryRows, bool kFetch = true>
inline __attribute__((always_inline)) void LoadPairAttention8(const QueryRows& q, size_t r0, int h,
                                                             int p, Floats8* rows_a) {
  const size_t block = static_cast<size_t>(q.H) * 64;  // floats per row of pair attention
  const size_t hp = (static_cast<size_t>(h) * 8 + static_cast<size_t>(p)) * 8;
  const float* pa = q.terms->buffers->pair_attention.data() + r0 * block + hp;
  constexpr size_t kAhead = 48;
  for (int i = 0; i < 8; ++i) {
    if (kFetch && r0 + kAhead + 8 <= q.n) {
      // Both ends: the eight floats may straddle two lines.
      const float* ahead = pa + (kAhead + static_cast<size_t>(i)) * block;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 7);
    }
    std::memcpy(&rows_a[i], pa + static_cast<size_t>(i) * block, sizeof(Floats8));
  }
}

// The cells of query token p for rows r0 .. r0 + 7, from the rows' pair attention rows_a and the
// shared inputs: g and c get them row by row ([row][key token]); the stores and the bias sums as
// Cells makes them. With `held`, the cells' stores are left to the caller: held[m] and
// held[8 + m] get key token m's gradients and curvatures (rows as lanes), and g and c are not
// written. With given_scale the caller has formed each row's (double)token weight x eta x head
// weight (and fetches the token weights ahead itself).
template <typename QueryRows>
inline __attribute__((always_inline)) void PairQueryCellsOf8(const QueryRows& q, size_t r0, int h,
                                                            int p, const Floats8* rows_a,
                                                            const PairBlockShared& s,
                                                            float (*g)[8], float (*c)[8],
                                                            Floats8* held = nullptr,
                                                            const Doubles8v* given_scale =
                                                                nullptr) {
  PairQueryTask& task = q.tasks[static_cast<size_t>(h) * 8 + p];
  const PairScoreTerms& t = *q.terms;
  const AttentionBuffers& B = *t.buffers;
  const size_t n = q.n;
  const size_t hp = (static_cast<size_t>(h) * 8 + static_cast<size_t>(p)) * 8;
  constexpr size_t kAhead = 48;
  Floats8 a[8];
  const float* tw = B.token_weights.data() + r0 * 8 + static_cast<size_t>(p);
  if (given_scale == nullptr && r0 + kAhead + 8 <= n) {
    // The rows' token weights lie 32 bytes apart: four lines a block.
    for (int i = 0; i < 8; i += 2) __builtin_prefetch(tw + (kAhead + static_cast<size_t>(i)) * 8);
  }
  TransposeLanes8(rows_a, a);  // a[m]: key token m's weight in each row
  const Floats8* v = s.v;
  Doubles8v mean = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (int m = 0; m < 8; ++m) mean += FW_WIDEN(a[m] * v[m]);
  const double phw = static_cast<double>(t.pair_head_weights[h]);
  Doubles8v scale;
  if (given_scale != nullptr) {
    scale = *given_scale;
  } else {
    for (int i = 0; i < 8; ++i) scale[i] = static_cast<double>(tw[i * 8]) * t.eta * phw;
  }
  const Doubles8v og = s.og;
  const Doubles8v hk = s.hk;
  const bool diversity = !t.div_grad.empty();
  const double* Y = diversity ? t.div_grad.data() + hp : nullptr;
  Doubles8v D = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (diversity) {
    for (int m = 0; m < 8; ++m) D += FW_WIDEN(a[m]) * Y[m];
  }
  const Floats8 zero = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const float e = t.eps;
  const Floats8 eps = {e, e, e, e, e, e, e, e};
  Floats8 gm[8], cm[8];
  float* const* grad_stream = task.streams.data();
  float* const* curv_stream = grad_stream + 8;
  if (held == nullptr && (r0 & 15) == 0 && r0 + kAhead + 16 <= n) {
    // The lines these streams will take, fetched for writing ahead of the stores.
    for (int m = 0; m < 8; ++m) {
      __builtin_prefetch(grad_stream[m] + r0 + kAhead, 1);
      __builtin_prefetch(curv_stream[m] + r0 + kAhead, 1);
    }
  }
  for (int m = 0; m < 8; ++m) {
    const Doubles8v ad = FW_WIDEN(a[m]);
    const Doubles8v coef = ad * scale;
    const Doubles8v em = (FW_WIDEN(v[m]) - mean) * coef;
    Floats8 gs = zero + FW_NARROW(em * og);
    Floats8 cs = zero + FW_NARROW(em * hk * em);
    if (diversity) gs += FW_NARROW(ad * t.inv_n * (Y[m] - D));
    cs = eps + cs;
    if (held == nullptr) {
      std::memcpy(grad_stream[m] + r0, &gs, sizeof(gs));
      std::memcpy(curv_stream[m] + r0, &cs, sizeof(cs));
    } else {
      held[m] = gs;
      held[8 + m] = cs;
    }
    gm[m] = gs;
    cm[m] = cs;
  }
  Floats8 gr[8], cr[8];
  TransposeLanes8(gm, gr);
  TransposeLanes8(cm, cr);
  // The bias sums of each row's slice, in row order.
  task.SeekSlice(r0, n);
  double* gs_at = task.grad_sums.data() + static_cast<size_t>(task.slice) * 8;
  double* cs_at = task.curv_sums.data() + static_cast<size_t>(task.slice) * 8;
  Doubles8v gsum, csum;
  std::memcpy(&gsum, gs_at, sizeof(gsum));
  std::memcpy(&csum, cs_at, sizeof(csum));
  for (int i = 0; i < 8; ++i) {
    const size_t r = r0 + static_cast<size_t>(i);
    if (r >= task.slice_end) {
      std::memcpy(gs_at, &gsum, sizeof(gsum));
      std::memcpy(cs_at, &csum, sizeof(csum));
      task.SeekSlice(r, n);
      gs_at = task.grad_sums.data() + static_cast<size_t>(task.slice) * 8;
      cs_at = task.curv_sums.data() + static_cast<size_t>(task.slice) * 8;
      std::memcpy(&gsum, gs_at, sizeof(gsum));
      std::memcpy(&csum, cs_at, sizeof(csum));
    }
    gsum += FW_WIDEN(gr[i]);
    csum += FW_WIDEN(cr[i]);
    if (held == nullptr) {
      std::memcpy(g[i], &gr[i], sizeof(Floats8));
      std::memcpy(c[i], &cr[i], sizeof(Floats8));
    }
  }
  std::memcpy(gs_at, &gsum, sizeof(gsum));
  std::memcpy(cs_at, &csum, sizeof(csum));
}

// The block form of the pair-query pass's cells for rows r0 .. r0 + 7 (T 8, K 1).
template <typename QueryRows>
inline __attribute__((always_inline)) void PairQueryCells8(const QueryRows& q, size_t r0, int h,
                                                          int p, float (*g)[8], float (*c)[8]) {
  Floats8 rows_a[8];
  LoadPairAttention8(q, r0, h, p, rows_a);
  PairBlockShared s;
  LoadPairBlockShared(q, r0, s);
  PairQueryCellsOf8(q, r0, h, p, rows_a, s, g, c);
}

// Pair keys, own token m: every query token p's derivatives, as the pair-query pass stored them.
struct PairKeyRows : PairRows {
  static constexpr bool kEveryRow = false;
  static constexpr bool kBlocks = true;
  const float* key_grad;  // [h][m][p][row]
  const float* key_curv;

  bool BlocksApply() const { return T == 8; }
  // Rows r0 .. r0 + 7 (T 8): each query token's stored line, transposed to [row][query token].
  inline __attribute__((always_inline)) void Cells8(size_t r0, int h, int m, float (*g)[8],
                                                    float (*c)[8]) const {
    const size_t at = (static_cast<size_t>(h) * 8 + static_cast<size_t>(m)) * 8 * n + r0;
    constexpr size_t kAhead = 64;
    if ((r0 & 15) == 0 && r0 + kAhead + 16 <= n) {
      for (int p = 0; p < 8; ++p) {
        __builtin_prefetch(key_grad + at + static_cast<size_t>(p) * n + kAhead);
        __builtin_prefetch(key_curv + at + static_cast<size_t>(p) * n + kAhead);
      }
    }
    Floats8 gp[8], cp[8], gr[8], cr[8];
    for (int p = 0; p < 8; ++p) {
      std::memcpy(&gp[p], key_grad + at + static_cast<size_t>(p) * n, sizeof(Floats8));
      std::memcpy(&cp[p], key_curv + at + static_cast<size_t>(p) * n, sizeof(Floats8));
    }
    TransposeLanes8(gp, gr);
    TransposeLanes8(cp, cr);
    for (int i = 0; i < 8; ++i) {
      std::memcpy(g[i], &gr[i], sizeof(Floats8));
      std::memcpy(c[i], &cr[i], sizeof(Floats8));
    }
  }

  void Cells(size_t r, int h, int m, float* g, float* c) const {
    const size_t at = (static_cast<size_t>(h) * T + m) * T * n + r;
    for (int p = 0; p < T; ++p) {
      g[p] = key_grad[at + static_cast<size_t>(p) * n];
      c[p] = key_curv[at + static_cast<size_t>(p) * n];
    }
  }
};

// Global leaf number of each token's first leaf: token p, leaf l, head h owns d-vector
// (first_leaf[p] + l) x H + h of the token keys and of the pair queries and keys.
std::vector<size_t> FirstLeaves(const AttentionParams& params) {
  std::vector<size_t> first(static_cast<size_t>(params.num_tokens));
  size_t total = 0;
  for (int p = 0; p < params.num_tokens; ++p) {
    first[static_cast<size_t>(p)] = total;
    total += static_cast<size_t>(params.leaves_per_token[p]);
  }
  return first;
}


// One task: head h, own tree o, own leaves [leaf_begin, leaf_end); a group task (pair queries
// and keys only, trees > 1) covers every leaf of own trees o .. o + trees - 1.
struct VectorTask {
  int h, own, leaf_begin, leaf_end;
  int trees = 1;
};

// A task keeps the normal equations of each of its leaves' vectors in one block, A (d x d) then b
// (d) per leaf. A row loads its leaf's system, adds its contributions and stores it back.

// Any width: the scalar contribution on a local copy of the system. kWide selects the vector
// forms below for the widths that have one (they compile well only with AVX2 or wider).
template <int D, bool kWide>
struct RowSystem {

  int d;
  double scale;
  float A[(D > 0 ? D : kMaxNewtonWidth) * (D > 0 ? D : kMaxNewtonWidth)] = {};
  float b[D > 0 ? D : kMaxNewtonWidth] = {};

  inline __attribute__((always_inline)) void Load(const float* src) {
    const int n = d * d + d;
    for (int i = 0; i < d * d; ++i) A[i] = src[i];
    for (int i = d * d; i < n; ++i) b[i - d * d] = src[i];
  }
  inline __attribute__((always_inline)) void Store(float* dst) const {
    for (int i = 0; i < d * d; ++i) dst[i] = A[i];
    for (int i = 0; i < d; ++i) dst[d * d + i] = b[i];
  }
  inline __attribute__((always_inline)) void Add(const float* u, float c, float s) {
    AddToSystem<D>(A, b, u, c, s, d, scale);
  }
};


// b_i += (float)((double)(s x u_i) x scale) for four components at once (written lane by lane,
// which the compiler turns into one widening and one narrowing).
inline __attribute__((always_inline)) void AddToRightSide(Floats4& b, const Floats4& u, float s,
                                                         double scale) {
  const Floats4 su = u * s;
  Doubles4 w = {static_cast<double>(su[0]), static_cast<double>(su[1]), static_cast<double>(su[2]),
                static_cast<double>(su[3])};
  w *= scale;
  const Floats4 x = {static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2]),
                     static_cast<float>(w[3])};
  b += x;
}

// Width 4: A is two vectors of 8 floats (rows 0-1 and 2-3): lane 4i + j of A01 (rows 0-1) and
// of A23 (rows 2-3) takes (c/4 u_i) u_j as AddToSystem forms it, from u laid across (u_j) and down
// (u_i) by shuffles.
template <>
struct RowSystem<4, true> {

  int d;
  double scale;
  Floats8 A01, A23;
  Floats4 b;

  inline __attribute__((always_inline)) void Load(const float* src) {
    LoadLanes(A01, src);
    LoadLanes(A23, src + 8);
    LoadLanes(b, src + 16);
  }
  inline __attribute__((always_inline)) void Store(float* dst) const {
    StoreLanes(dst, A01);
    StoreLanes(dst + 8, A23);
    StoreLanes(dst + 16, b);
  }
  inline __attribute__((always_inline)) void Add(const float* t, float c, float s) {
    const float cd = c * 0.25f;  // c / 4 exactly
    Floats4 u;
    LoadLanes(u, t);
    const Floats8 across = __builtin_shufflevector(u, u, 0, 1, 2, 3, 0, 1, 2, 3);
    const Floats8 down01 = __builtin_shufflevector(across, across, 0, 0, 0, 0, 1, 1, 1, 1);
    const Floats8 down23 = __builtin_shufflevector(across, across, 2, 2, 2, 2, 3, 3, 3, 3);
    A01 += (down01 * cd) * across;
    A23 += (down23 * cd) * across;
    AddToRightSide(b, u, s, scale);
  }
};

// Width 8: A is eight vectors of 8 floats, one per row i, each taking (c/8 u_i) u.
template <>
struct RowSystem<8, true> {

  int d;
  double scale;
  Floats8 A[8];
  Floats4 b0, b1;

  inline __attribute__((always_inline)) void Load(const float* src) {
    for (int i = 0; i < 8; ++i) LoadLanes(A[i], src + 8 * i);
    LoadLanes(b0, src + 64);
    LoadLanes(b1, src + 68);
  }
  inline __attribute__((always_inline)) void Store(float* dst) const {
    for (int i = 0; i < 8; ++i) StoreLanes(dst + 8 * i, A[i]);
    StoreLanes(dst + 64, b0);
    StoreLanes(dst + 68, b1);
  }
  template <int I>
  inline __attribute__((always_inline)) void AddRow(const Floats8& u, float cd) {
    const Floats8 down = __builtin_shufflevector(u, u, I, I, I, I, I, I, I, I);
    A[I] += (down * cd) * u;
  }
  inline __attribute__((always_inline)) void Add(const float* t, float c, float s) {
    const float cd = c * 0.125f;  // c / 8 exactly
    Floats8 u;
    LoadLanes(u, t);
    AddRow<0>(u, cd);
    AddRow<1>(u, cd);
    AddRow<2>(u, cd);
    AddRow<3>(u, cd);
    AddRow<4>(u, cd);
    AddRow<5>(u, cd);
    AddRow<6>(u, cd);
    AddRow<7>(u, cd);
    Floats4 u0, u1;
    LoadLanes(u0, t);
    LoadLanes(u1, t + 4);
    AddToRightSide(b0, u0, s, scale);
    AddToRightSide(b1, u1, s, scale);
  }
};

// Rows types whose cells are worth fetching ahead have PrefetchCells(r, h).
template <typename Rows, typename = void>
struct PrefetchesCells : std::false_type {};
template <typename Rows>
struct PrefetchesCells<Rows, std::void_t<decltype(&Rows::PrefetchCells)>> : std::true_type {};

// How many of a task's own rows ahead their cells are fetched.
constexpr int kCellsAhead = 16;

// Moves the cursor past the next row whose own leaf lies in [lb, le) and prefetches its cells.
template <typename Rows>
inline __attribute__((always_inline)) void PrefetchNextOwnRow(const Rows& rows,
                                                              const int16_t* own_leaf, size_t n,
                                                              int lb, int le, int h,
                                                              size_t& ahead) {
  for (; ahead < n; ++ahead) {
    const int l = own_leaf[ahead];
    if (l >= lb && l < le) {
      rows.PrefetchCells(ahead++, h);
      return;
    }
  }
}

// Streams rows 0 .. n-1 into the systems of the task's leaves.
template <int D, bool kWide, typename Rows>
inline __attribute__((always_inline)) void StreamTask(const Rows& rows, const VectorTask& task,
                                                     size_t n, const float* table, int d,
                                                     double scale, float* block) {
  using System = RowSystem<D, kWide>;
  const size_t stride = static_cast<size_t>(d) * d + d;
  const int16_t* own_leaf = rows.OwnLeaves(task.own);
  const int J = rows.Partners();
  const int lb = task.leaf_begin;
  const int le = task.leaf_end;
  const int h = task.h;
  // The table holds the partner vectors head by head.
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = table + static_cast<size_t>(h) * per_head * static_cast<size_t>(d);
  System sys;
  sys.d = d;
  sys.scale = scale;
  float g[kMaxTokens];
  float c[kMaxTokens];
  // With PrefetchCells, a second cursor runs kCellsAhead of the task's own rows ahead and
  // prefetches their cells.
  constexpr bool kAhead = PrefetchesCells<Rows>::value && !Rows::kEveryRow;
  size_t ahead = 0;
  if constexpr (kAhead) {
    for (int i = 0; i < kCellsAhead; ++i) PrefetchNextOwnRow(rows, own_leaf, n, lb, le, h, ahead);
  }
  for (size_t r = 0; r < n; ++r) {
    const int l = own_leaf[r];
    const bool mine = l >= lb && l < le;
    if (!mine && !Rows::kEveryRow) continue;
    if constexpr (kAhead) PrefetchNextOwnRow(rows, own_leaf, n, lb, le, h, ahead);
    rows.Cells(r, h, task.own, g, c);
    if (!mine) continue;
    float* dst = block + static_cast<size_t>(l - lb) * stride;
    sys.Load(dst);
    for (int j = 0; j < J; ++j) {
      sys.Add(head_table + rows.Partner(r, j) * static_cast<size_t>(d), c[j], g[j]);
    }
    sys.Store(dst);
  }
}

// The same source for the baseline and the AVX2 level (see vector_isa.h).
template <int D, typename Rows>
void StreamTaskBaseline(const Rows& rows, const VectorTask& task, size_t n, const float* table,
                        int d, double scale, float* block) {
  StreamTask<D, false>(rows, task, n, table, d, scale, block);
}

template <int D, typename Rows>
__attribute__((target("avx2"))) void StreamTaskAvx2(const Rows& rows, const VectorTask& task,
                                                    size_t n, const float* table, int d,
                                                    double scale, float* block) {
  StreamTask<D, true>(rows, task, n, table, d, scale, block);
}

// Width 4 packed in one vector of 16 floats: lanes 0-9 the lower triangle of A by rows ((0,0),
// (1,0), (1,1), (2,0) ... (3,3)), lanes 10-13 b, lanes 14-15 unused. The factorisation and the
// diagonal fallback read nothing else, so the upper triangle is never formed. Each partner
// vector u is laid out once per call as P (lane: u_i of its row i, b's lanes too) and G (lane: u_j
// of its column j, 0.5 in b's lanes), so one contribution is S += (P x Q) x G with Q = c/4 in A's
// lanes and s in b's: A_ij += (c/4 u_i) u_j as AddToSystem forms it, and b_i += (s u_i) x 0.5,
// which is b's (float)((double)(s u_i) x scale) exactly, scale being the power of two 0.5 (the
// product in double is exact and both round the same exact value once to float).
constexpr int kPackedLanes = 16;
constexpr int kPackedRow[kPackedLanes] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 0, 1, 2, 3, -1, -1};
constexpr int kPackedColumn[kPackedLanes] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1};
constexpr int kPackedDiagonal[4] = {0, 2, 5, 9};
constexpr int kPackedRightSide = 10;

// P then G of every partner vector, head by head as the plain table; lane k holds what packed
// lane lane_of[k] holds (null: lane k), and the unused lanes take 0.
void PackPartners(const float* table, size_t count, float* packed,
                  const int* lane_of = nullptr) {
  for (size_t v = 0; v < count; ++v) {
    const float* u = table + v * 4;
    float* P = packed + v * 2 * kPackedLanes;
    float* G = P + kPackedLanes;
    for (int k = 0; k < kPackedLanes; ++k) {
      const int at = lane_of != nullptr ? lane_of[k] : k;
      P[k] = kPackedRow[at] >= 0 ? u[kPackedRow[at]] : 0.0f;
      G[k] = kPackedColumn[at] >= 0 ? u[kPackedColumn[at]] : (kPackedRow[at] >= 0 ? 0.5f : 0.0f);
    }
  }
}

// A (4 x 4 row-major; the upper triangle mirrors the lower) and b of a packed system.
void UnpackSystem(const float* S, float* A, float* b) {
  for (int k = 0; k < kPackedRightSide; ++k) {
    const int i = kPackedRow[k], j = kPackedColumn[k];
    A[i * 4 + j] = S[k];
    A[j * 4 + i] = S[k];
  }
  for (int i = 0; i < 4; ++i) b[i] = S[kPackedRightSide + i];
}

// `count` zeroed floats in v from a line's start: a packed system or partner vector is one
// line, so none of their loads and stores is split across two.
inline float* ZeroedLines(std::vector<float>& v, size_t count) {
  constexpr size_t kLineFloats = 64 / sizeof(float);
  v.assign(count + kLineFloats - 1, 0.0f);
  const uintptr_t at = reinterpret_cast<uintptr_t>(v.data());
  return v.data() + ((64 - at % 64) % 64) / sizeof(float);
}

typedef float Floats16 __attribute__((vector_size(64)));
typedef int Ints16 __attribute__((vector_size(64)));

// The mask of b's lanes (10-15) for AddPackedRows, read from memory the compiler cannot see
// into, so that it stays one bit-select instead of being folded into shuffles.
inline __attribute__((always_inline)) void LoadRightMask(Ints16& right) {
  alignas(64) int32_t right_lanes[kPackedLanes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1};
  __asm__ volatile("" : : "r"(right_lanes) : "memory");
  std::memcpy(&right, right_lanes, sizeof(right));
}

// One row's contributions to the packed systems S of N own vectors that share the row's
// partners (N 2: two pair-query tokens), partners in token order. Q takes its lanes' bits from
// c/4 or s: a select by the mask `right`, which the caller hides from the compiler so that it
// stays one bit-select of two broadcasts instead of a chain of shuffles. kJ > 0 fixes the
// partner count at compile time. Each partner vector is loaded once for all N systems, and each
// system adds the same products in the same order as it would alone.
template <int kJ, int N, typename Rows>
inline __attribute__((always_inline)) void AddPackedRows(const Rows& rows, size_t r, int J_in,
                                                        const float* head_table,
                                                        const float* const* gr,
                                                        const float* const* cr,
                                                        const Ints16& right, float* const* dst) {
  const int J = kJ > 0 ? kJ : J_in;
  Floats16 S[N];
  for (int k = 0; k < N; ++k) std::memcpy(&S[k], dst[k], sizeof(S[k]));
  for (int j = 0; j < J; ++j) {
    const float* u = head_table + rows.Partner(r, j) * 2 * kPackedLanes;
    Floats16 P, G;
    std::memcpy(&P, u, sizeof(P));
    std::memcpy(&G, u + kPackedLanes, sizeof(G));
    for (int k = 0; k < N; ++k) {
      const float a = cr[k][j] * 0.25f;  // c / 4 exactly
      const float b = gr[k][j];
      const Floats16 qa = {a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a};
      const Floats16 qb = {b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b};
      // Casts between vector types of one size keep the bits.
      const Ints16 q = ((Ints16)qa & ~right) | ((Ints16)qb & right);
      S[k] += (P * (Floats16)q) * G;
    }
  }
  for (int k = 0; k < N; ++k) std::memcpy(dst[k], &S[k], sizeof(S[k]));
}

// Whether any of the kBlockRows rows from r0 lies in a leaf of [lb, le).
inline __attribute__((always_inline)) bool BlockHasOwnRow(const int16_t* own_leaf, size_t r0,
                                                          int lb, int le) {
  bool any = false;
  for (int i = 0; i < kBlockRows; ++i) {
    const int l = own_leaf[r0 + static_cast<size_t>(i)];
    any = any || (l >= lb && l < le);
  }
  return any;
}

// One row's contributions to its leaf's packed system.
template <int kJ, typename Rows>
inline __attribute__((always_inline)) void AddPackedRow(const Rows& rows, size_t r, int J_in,
                                                       const float* head_table, const float* gr,
                                                       const float* cr, const Ints16& right,
                                                       float* dst) {
  AddPackedRows<kJ, 1>(rows, r, J_in, head_table, &gr, &cr, right, &dst);
}

// StreamTask for packed width-4 systems (block: 16 floats per leaf, table: P and G per vector).
template <typename Rows>
inline __attribute__((always_inline)) void StreamTaskPacked(const Rows& rows,
                                                           const VectorTask& task, size_t n,
                                                           const float* table, float* block) {
  const int16_t* own_leaf = rows.OwnLeaves(task.own);
  const int J = rows.Partners();
  const int lb = task.leaf_begin;
  const int le = task.leaf_end;
  const int h = task.h;
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = table + static_cast<size_t>(h) * per_head * 2 * kPackedLanes;
  float g[kMaxTokens];
  float c[kMaxTokens];
  Ints16 right;
  LoadRightMask(right);
  auto add_row = [&](size_t r, int l, const float* gr, const float* cr) {
    AddPackedRow<0>(rows, r, J, head_table, gr, cr, right,
                    block + static_cast<size_t>(l - lb) * kPackedLanes);
  };
  size_t r0 = 0;
  if constexpr (Rows::kBlocks) {
    if (rows.BlocksApply()) {
      float gb[kBlockRows][8];
      float cb[kBlockRows][8];
      for (; r0 + kBlockRows <= n; r0 += kBlockRows) {
        if (!Rows::kEveryRow && !BlockHasOwnRow(own_leaf, r0, lb, le)) continue;
        rows.Cells8(r0, h, task.own, gb, cb);
        for (int i = 0; i < kBlockRows; ++i) {
          const size_t r = r0 + static_cast<size_t>(i);
          const int l = own_leaf[r];
          if (l >= lb && l < le) {
            AddPackedRow<8>(rows, r, 8, head_table, gb[i], cb[i], right,
                            block + static_cast<size_t>(l - lb) * kPackedLanes);
          }
        }
      }
    }
  }
  for (size_t r = r0; r < n; ++r) {
    const int l = own_leaf[r];
    const bool mine = l >= lb && l < le;
    if (!mine && !Rows::kEveryRow) continue;
    rows.Cells(r, h, task.own, g, c);
    if (!mine) continue;
    add_row(r, l, g, c);
  }
}

template <typename Rows>
__attribute__((target("avx2"))) void StreamTaskPackedAvx2(const Rows& rows, const VectorTask& task,
                                                          size_t n, const float* table,
                                                          float* block) {
  StreamTaskPacked(rows, task, n, table, block);
}

// With AVX-512 a packed system is one register and one contribution three instructions.
template <typename Rows>
__attribute__((target("avx2,avx512f"))) void StreamTaskPackedAvx512(const Rows& rows,
                                                                   const VectorTask& task,
                                                                   size_t n, const float* table,
                                                                   float* block) {
  StreamTaskPacked(rows, task, n, table, block);
}

// AVX2 forms of the packed width-4 contributions. A system is two vectors of eight: lanes 0-7
// all take c/4, lanes 8-15 c/4 then s, so the low half needs no select and the high half one
// blend with a constant mask; c/4 is formed for a row's eight partners at once. Each lane adds
// (P x q) x G as AddPackedRows does, P and G laid out from the plain partner vector in registers:
// a table of P and G takes 128 bytes a vector (31 KB a head at 31 leaves a token, about the size
// of the first-level cache), and its loads were the costliest instructions of these loops.

// The partner vectors of a family head by head: plain (4 floats each) and packed (P then G).
struct PartnerTables {
  const float* plain;
  const float* packed;
};

// The eight partner vectors of row r (T 8), as offsets in floats into the plain table of the
// task's head: (first leaf of token j + the row's leaf of token j) x 4; with kShift 5, into the
// packed table (x 32).
template <int kShift = 2>
inline __attribute__((always_inline, target("avx2"))) void PartnerOffsetsAvx2(
    const int16_t* row_leaves, const __m256i& first, int32_t* at) {
  const __m256i leaf =
      _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row_leaves)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                      _mm256_slli_epi32(_mm256_add_epi32(first, leaf), kShift));
}

// The first leaf of each of eight tokens, for PartnerOffsetsAvx2.
inline __attribute__((always_inline, target("avx2"))) __m256i FirstLeavesAvx2(const size_t* first) {
  alignas(32) int32_t f[8];
  for (int j = 0; j < 8; ++j) f[j] = static_cast<int32_t>(first[j]);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(f));
}

// The two halves of N packed systems, loaded into registers and stored back.
template <int N>
inline __attribute__((always_inline, target("avx2"))) void LoadSystemsAvx2(float* const* dst,
                                                                          __m256* lo, __m256* hi) {
  for (int k = 0; k < N; ++k) {
    lo[k] = _mm256_loadu_ps(dst[k]);
    hi[k] = _mm256_loadu_ps(dst[k] + 8);
  }
}
template <int N>
inline __attribute__((always_inline, target("avx2"))) void StoreSystemsAvx2(const __m256* lo,
                                                                           const __m256* hi,
                                                                           float* const* dst) {
  for (int k = 0; k < N; ++k) {
    _mm256_storeu_ps(dst[k], lo[k]);
    _mm256_storeu_ps(dst[k] + 8, hi[k]);
  }
}

// One partner's P and G (both halves) added to N systems: system k takes c/4 at cq[k] + jc and
// the gradient at s[k] + js.
template <int N>
inline __attribute__((always_inline, target("avx2"))) void AddPartnerAvx2(
    __m256 p_lo, __m256 p_hi, __m256 g_lo, __m256 g_hi, const float* const* cq, size_t jc,
    const float* const* s, size_t js, __m256* lo, __m256* hi) {
  for (int k = 0; k < N; ++k) {
    const __m256 a = _mm256_broadcast_ss(cq[k] + jc);
    const __m256 q = _mm256_blend_ps(a, _mm256_broadcast_ss(s[k] + js), 0xFC);
    lo[k] = _mm256_add_ps(lo[k], _mm256_mul_ps(_mm256_mul_ps(p_lo, a), g_lo));
    hi[k] = _mm256_add_ps(hi[k], _mm256_mul_ps(_mm256_mul_ps(p_hi, q), g_hi));
  }
}

// One row's contributions to N packed systems that share its eight partners, partners in token
// order: system k takes with partner j the c/4 at cq[k] + j x c_stride and the gradient at
// s[k] + j x s_stride. head_plain: the plain partner vectors of the task's head.
template <int N>
inline __attribute__((always_inline, target("avx2"))) void AddPackedRowsStridedAvx2(
    const float* head_plain, const int32_t* at, const float* const* cq, size_t c_stride,
    const float* const* s, size_t s_stride, float* const* dst) {
  __m256 lo[N], hi[N];
  LoadSystemsAvx2<N>(dst, lo, hi);
  // P and G of each half by lane, as indices into u (both 128-bit halves hold all of u); G's
  // lanes of b take 0.5 by a blend. Lanes 14 and 15 are never read.
  const __m256i row_lo = _mm256_setr_epi32(kPackedRow[0], kPackedRow[1], kPackedRow[2],
                                           kPackedRow[3], kPackedRow[4], kPackedRow[5],
                                           kPackedRow[6], kPackedRow[7]);
  const __m256i row_hi = _mm256_setr_epi32(kPackedRow[8], kPackedRow[9], kPackedRow[10],
                                           kPackedRow[11], kPackedRow[12], kPackedRow[13], 0, 0);
  const __m256i column_lo = _mm256_setr_epi32(kPackedColumn[0], kPackedColumn[1], kPackedColumn[2],
                                              kPackedColumn[3], kPackedColumn[4], kPackedColumn[5],
                                              kPackedColumn[6], kPackedColumn[7]);
  const __m256i column_hi = _mm256_setr_epi32(kPackedColumn[8], kPackedColumn[9], 0, 0, 0, 0, 0, 0);
  const __m256 half = _mm256_setr_ps(0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f);
  // Not unrolled: unrolled, the compiler hoists every partner's loads, which do not fit the
  // registers, and copies them to the stack and back.
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) {
    const __m256 u = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(head_plain + at[j]));
    const __m256 p_lo = _mm256_permutevar_ps(u, row_lo);
    const __m256 p_hi = _mm256_permutevar_ps(u, row_hi);
    const __m256 g_lo = _mm256_permutevar_ps(u, column_lo);
    const __m256 g_hi = _mm256_blend_ps(_mm256_permutevar_ps(u, column_hi), half, 0xFC);
    AddPartnerAvx2<N>(p_lo, p_hi, g_lo, g_hi, cq, static_cast<size_t>(j) * c_stride, s,
                      static_cast<size_t>(j) * s_stride, lo, hi);
  }
  StoreSystemsAvx2<N>(lo, hi, dst);
}

// AddPackedRowsStridedAvx2 for the pair-query pass (c/4 and s side by side), with P and G of each
// partner loaded from the packed table (partner j at at[j x at_stride]: offsets into the task's
// head of it, as PartnerOffsetsAvx2<5> makes them) instead of laid out by permutes. The pass's
// cells keep the shuffle and conversion ports busy, so there four loads a partner cost less than
// five shuffles, the more so with every thread running; the key pass keeps the permutes.
template <int N>
inline __attribute__((always_inline, target("avx2"))) void AddPackedRowsTableAvx2(
    const float* head_table, const int32_t* at, size_t at_stride, const float* const* cq,
    const float* const* s, float* const* dst) {
  __m256 lo[N], hi[N];
  LoadSystemsAvx2<N>(dst, lo, hi);
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) {
    const float* u = head_table + at[static_cast<size_t>(j) * at_stride];
    const __m256 p_lo = _mm256_loadu_ps(u);
    const __m256 p_hi = _mm256_loadu_ps(u + 8);
    const __m256 g_lo = _mm256_loadu_ps(u + kPackedLanes);
    const __m256 g_hi = _mm256_loadu_ps(u + kPackedLanes + 8);
    AddPartnerAvx2<N>(p_lo, p_hi, g_lo, g_hi, cq, static_cast<size_t>(j), s, static_cast<size_t>(j),
                      lo, hi);
  }
  StoreSystemsAvx2<N>(lo, hi, dst);
}

// The same with each system's eight curvatures c[k] and gradients s[k] side by side.
template <int N>
inline __attribute__((always_inline, target("avx2"))) void AddPackedRowsAvx2(
    const float* head_plain, const int32_t* at, const float* const* c, const float* const* s,
    float* const* dst) {
  alignas(32) float cq[N][8];
  const float* cqp[N];
  const __m256 quarter = _mm256_set1_ps(0.25f);
  for (int k = 0; k < N; ++k) {
    _mm256_store_ps(cq[k], _mm256_mul_ps(_mm256_loadu_ps(c[k]), quarter));  // c / 4 exactly
    cqp[k] = cq[k];
  }
  AddPackedRowsStridedAvx2<N>(head_plain, at, cqp, 1, s, 1, dst);
}

// The pair-key task's rows from r0 on (T 8), one at a time in the row form: the tail after the
// blocks of eight.
template <int kJ>
inline __attribute__((always_inline)) void AddPairKeyRowsFrom(const PairKeyRows& rows,
                                                              const VectorTask& task, size_t r0,
                                                              size_t n, const float* head_table,
                                                              float* block) {
  const int16_t* own_leaf = rows.OwnLeaves(task.own);
  Ints16 right;
  LoadRightMask(right);
  float g[kMaxTokens];
  float c[kMaxTokens];
  for (size_t r = r0; r < n; ++r) {
    const int l = own_leaf[r];
    if (l < task.leaf_begin || l >= task.leaf_end) continue;
    rows.Cells(r, task.h, task.own, g, c);
    AddPackedRow<kJ>(rows, r, 8, head_table, g, c, right,
                     block + static_cast<size_t>(l - task.leaf_begin) * kPackedLanes);
  }
}

// StreamTaskPacked for the pair keys with AVX2 (T 8): blocks of eight rows through
// AddPackedRowsAvx2, the tail in the row form.
__attribute__((target("avx2"))) void StreamPairKeysAvx2(const PairKeyRows& rows,
                                                        const VectorTask& task, size_t n,
                                                        const PartnerTables& tables, float* block) {
  const int16_t* own_leaf = rows.OwnLeaves(task.own);
  const int lb = task.leaf_begin;
  const int le = task.leaf_end;
  const int h = task.h;
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = tables.packed + static_cast<size_t>(h) * per_head * 2 * kPackedLanes;
  const float* head_plain = tables.plain + static_cast<size_t>(h) * per_head * 4;
  const __m256i first = FirstLeavesAvx2(rows.first_leaf);
  float gb[kBlockRows][8];
  float cb[kBlockRows][8];
  alignas(32) int32_t at[8];
  size_t r0 = 0;
  for (; r0 + kBlockRows <= n; r0 += kBlockRows) {
    if (!BlockHasOwnRow(own_leaf, r0, lb, le)) continue;
    rows.Cells8(r0, h, task.own, gb, cb);
    for (int i = 0; i < kBlockRows; ++i) {
      const size_t r = r0 + static_cast<size_t>(i);
      const int l = own_leaf[r];
      if (l < lb || l >= le) continue;
      PartnerOffsetsAvx2(rows.leaves + r * 8, first, at);
      const float* c = cb[i];
      const float* g = gb[i];
      float* dst = block + static_cast<size_t>(l - lb) * kPackedLanes;
      AddPackedRowsAvx2<1>(head_plain, at, &c, &g, &dst);
    }
  }
  AddPairKeyRowsFrom<0>(rows, task, r0, n, head_table, block);
}

// AddPackedRowsStridedAvx2 with AVX-512: a packed system is one register, P and G of each
// partner come from the packed table (at: offsets in floats into the task head's part of it),
// and the two broadcasts of q are loads, selected by a mask register. Each lane adds
// (P x q) x G, as AddPackedRows does.
template <int N>
inline __attribute__((always_inline, target("avx2,avx512f"))) void AddPackedRowsStridedAvx512(
    const float* head_table, const int32_t* at, const float* const* cq, size_t c_stride,
    const float* const* s, size_t s_stride, float* const* dst) {
  __m512 S[N];
  for (int k = 0; k < N; ++k) S[k] = _mm512_loadu_ps(dst[k]);
  const __mmask16 right = 0xFC00;  // b's lanes (10-15) take s
  for (int j = 0; j < 8; ++j) {
    const float* u = head_table + at[j];
    const __m512 P = _mm512_loadu_ps(u);
    const __m512 G = _mm512_loadu_ps(u + kPackedLanes);
    const size_t jc = static_cast<size_t>(j) * c_stride;
    const size_t js = static_cast<size_t>(j) * s_stride;
    for (int k = 0; k < N; ++k) {
      const __m512 q =
          _mm512_mask_blend_ps(right, _mm512_set1_ps(cq[k][jc]), _mm512_set1_ps(s[k][js]));
      S[k] = _mm512_add_ps(S[k], _mm512_mul_ps(_mm512_mul_ps(P, q), G));
    }
  }
  for (int k = 0; k < N; ++k) _mm512_storeu_ps(dst[k], S[k]);
}

// The pair-key pass with AVX-512 (T 8): blocks of eight rows, each contribution broadcasting
// its gradient where the query pass stored it and its c/4 from a block copy in the same layout,
// so no transpose is needed; the tail in the row form.
__attribute__((target("avx2,avx512f"))) void StreamPairKeysAvx512(const PairKeyRows& rows,
                                                                  const VectorTask& task,
                                                                  size_t n, const float* table,
                                                                  float* block) {
  const int16_t* own_leaf = rows.OwnLeaves(task.own);
  const int lb = task.leaf_begin;
  const int le = task.leaf_end;
  const int h = task.h;
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = table + static_cast<size_t>(h) * per_head * 2 * kPackedLanes;
  const __m256i first = FirstLeavesAvx2(rows.first_leaf);
  const size_t grad_at = (static_cast<size_t>(h) * 8 + static_cast<size_t>(task.own)) * 8 * n;
  alignas(32) float cq[8][kBlockRows];
  alignas(32) int32_t at[8];
  const __m256 quarter = _mm256_set1_ps(0.25f);
  constexpr size_t kAhead = 64;
  size_t r0 = 0;
  for (; r0 + kBlockRows <= n; r0 += kBlockRows) {
    if (!BlockHasOwnRow(own_leaf, r0, lb, le)) continue;
    if ((r0 & 15) == 0 && r0 + kAhead + 16 <= n) {
      for (int p = 0; p < 8; ++p) {
        const size_t ahead = grad_at + static_cast<size_t>(p) * n + r0 + kAhead;
        _mm_prefetch(reinterpret_cast<const char*>(rows.key_grad + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(rows.key_curv + ahead), _MM_HINT_T0);
      }
    }
    for (int p = 0; p < 8; ++p) {
      const size_t at_p = grad_at + static_cast<size_t>(p) * n + r0;
      _mm256_store_ps(cq[p], _mm256_mul_ps(_mm256_loadu_ps(rows.key_curv + at_p),
                                           quarter));  // c / 4 exactly
    }
    for (int i = 0; i < kBlockRows; ++i) {
      const size_t r = r0 + static_cast<size_t>(i);
      const int l = own_leaf[r];
      if (l < lb || l >= le) continue;
      PartnerOffsetsAvx2<5>(rows.leaves + r * 8, first, at);
      const float* g = rows.key_grad + grad_at + r;
      const float* c = &cq[0][i];
      float* dst = block + static_cast<size_t>(l - lb) * kPackedLanes;
      AddPackedRowsStridedAvx512<1>(head_table, at, &c, kBlockRows, &g, n, &dst);
    }
  }
  AddPairKeyRowsFrom<8>(rows, task, r0, n, head_table, block);
}

// The pair-key pass with AVX2 keeps its systems in a layout of its own while it streams the
// blocks: lanes 0-7 as in the packed layout, lanes 8-15 as A_32, b_0, A_33, b_1, -, b_2, -, b_3,
// so that A's lanes of the second half alternate with b's. A contribution's q for that half is
// then one broadcast of the pair (c/4, s) that the block keeps side by side instead of two
// broadcasts and a blend, and P and G are four loads from a table in that layout instead of a
// load, four permutes and a blend: the pass is held by its vector operations, not by the table's
// loads. Each lane still adds (P x q) x G, and a system's lanes go back to the packed layout,
// moved unchanged, before the rows of the tail and the solve.
constexpr int kKeyLanes[8] = {8, 10, 9, 11, 14, 12, 15, 13};  // packed lane of each of lanes 8-15

// P and G of every partner vector in that layout (P lo, P hi, G lo, G hi: 32 floats each), so
// that a contribution loads them where it would lay them out from the plain vector.
void PackKeyPartners(const float* plain, size_t count, float* packed) {
  int lane_of[kPackedLanes];
  for (int k = 0; k < kPackedLanes; ++k) lane_of[k] = k < 8 ? k : kKeyLanes[k - 8];
  PackPartners(plain, count, packed, lane_of);
}

// Moves lanes 8-15 of each of `count` systems from the packed layout to the key pass's
// (to_key) or back.
inline __attribute__((always_inline, target("avx2"))) void SwapKeyLanesAvx2(float* systems,
                                                                          int count,
                                                                          bool to_key) {
  const __m256i to = _mm256_setr_epi32(kKeyLanes[0] - 8, kKeyLanes[1] - 8, kKeyLanes[2] - 8,
                                       kKeyLanes[3] - 8, kKeyLanes[4] - 8, kKeyLanes[5] - 8,
                                       kKeyLanes[6] - 8, kKeyLanes[7] - 8);
  alignas(32) int32_t back_lanes[8];
  for (int i = 0; i < 8; ++i) back_lanes[kKeyLanes[i] - 8] = i;
  const __m256i back = _mm256_load_si256(reinterpret_cast<const __m256i*>(back_lanes));
  for (int l = 0; l < count; ++l) {
    float* hi = systems + static_cast<size_t>(l) * kPackedLanes + 8;
    _mm256_storeu_ps(hi, _mm256_permutevar8x32_ps(_mm256_loadu_ps(hi), to_key ? to : back));
  }
}

// One row's contributions to N systems in the key pass's layout that share its eight partners,
// partners in token order: system k takes with partner j the pair (c/4, s) at cs[k] + 16 j.
// key_table: the partners' P and G in that layout, at: their offsets in floats.
template <int N>
inline __attribute__((always_inline, target("avx2"))) void AddKeyRowsAvx2(
    const float* key_table, const int32_t* at, const float* const* cs, float* const* dst) {
  __m256 lo[N], hi[N];
  LoadSystemsAvx2<N>(dst, lo, hi);
  // Not unrolled, for the reason AddPackedRowsStridedAvx2 gives.
#pragma GCC unroll 1
  for (int j = 0; j < 8; ++j) {
    const float* u = key_table + at[j];
    const __m256 p_lo = _mm256_load_ps(u);
    const __m256 p_hi = _mm256_load_ps(u + 8);
    const __m256 g_lo = _mm256_load_ps(u + 16);
    const __m256 g_hi = _mm256_load_ps(u + 24);
    for (int k = 0; k < N; ++k) {
      const float* c = cs[k] + 16 * j;
      const __m256 a = _mm256_broadcast_ss(c);
      // (c/4, s) in every pair of lanes: c/4 for A's lanes, s for b's.
      const __m256 q = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(c)));
      lo[k] = _mm256_add_ps(lo[k], _mm256_mul_ps(_mm256_mul_ps(p_lo, a), g_lo));
      hi[k] = _mm256_add_ps(hi[k], _mm256_mul_ps(_mm256_mul_ps(p_hi, q), g_hi));
    }
  }
  StoreSystemsAvx2<N>(lo, hi, dst);
}

// The pair-key pass for key tokens m .. m + N - 1 of head h together (T 8, packed width 4; N 2
// or 4), every leaf of each: they share each row's partner queries, loaded once for all the
// systems, whose chains of additions are independent of each other. A row adds to a token's
// system only when its leaf of that token is one of the tree's. blocks[k] holds token m + k's.
template <int N>
__attribute__((target("avx2"))) void StreamPairKeyGroupAvx2(const PairKeyRows& rows, int h, int m,
                                                            size_t n, const PartnerTables& tables,
                                                            float* const* blocks) {
  const int16_t* leaf[N];
  int L[N];
  size_t grad_at[N];
  for (int k = 0; k < N; ++k) {
    leaf[k] = rows.OwnLeaves(m + k);
    L[k] = static_cast<int>(rows.Offsets(m + k).size()) - 1;
    grad_at[k] = (static_cast<size_t>(h) * 8 + static_cast<size_t>(m + k)) * 8 * n;
  }
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = tables.packed + static_cast<size_t>(h) * per_head * 2 * kPackedLanes;
  std::vector<float> key_storage;
  float* const key_table = ZeroedLines(key_storage, per_head * 2 * kPackedLanes);
  PackKeyPartners(tables.plain + static_cast<size_t>(h) * per_head * 4, per_head, key_table);
  for (int k = 0; k < N; ++k) SwapKeyLanesAvx2(blocks[k], L[k], true);
  const __m256i first = FirstLeavesAvx2(rows.first_leaf);
  // A block's cells as pairs (c/4, s), for each token and query token p two vectors: rows 0, 1,
  // 4, 5 in the first and 2, 3, 6, 7 in the second (as the unpacking of the rows' c/4 and s
  // leaves them), so that row i's pair with query token p lies at pairs[k][p] + kPairAt[i].
  static constexpr int kPairAt[kBlockRows] = {0, 2, 8, 10, 4, 6, 12, 14};
  alignas(32) float pairs[N][8][2 * kBlockRows];
  alignas(32) int32_t at[8];
  const __m256 quarter = _mm256_set1_ps(0.25f);
  // The 16 N streams of cells (each token's gradients and curvatures by query token) are fetched
  // a chunk of kChunk rows ahead, stream after stream, each block fetching its share of the next
  // chunk's lines: fetched in step, as the blocks read them, that many streams at once cost the
  // memory much of its bandwidth (a read of 32 streams a thread in step measured 18-21 GB/s on 4
  // threads, in chunks of 256 rows stream after stream 26-34 GB/s).
  constexpr size_t kChunk = 256;
  constexpr size_t kChunkLines = kChunk / 16;  // of each stream
  constexpr int kStreams = 16 * N;
  static_assert(kStreams * kChunkLines * kBlockRows % kChunk == 0, "whole lines a block");
  constexpr int kPerBlock = static_cast<int>(kStreams * kChunkLines * kBlockRows / kChunk);
  const float* stream[kStreams];
  for (int k = 0; k < N; ++k) {
    for (int p = 0; p < 8; ++p) {
      stream[16 * k + p] = rows.key_grad + grad_at[k] + static_cast<size_t>(p) * n;
      stream[16 * k + 8 + p] = rows.key_curv + grad_at[k] + static_cast<size_t>(p) * n;
    }
  }
  auto fetch_lines = [&](size_t chunk_at, int first, int count) {
    for (int t = first; t < first + count; ++t) {
      const float* line = stream[t / kChunkLines] + chunk_at + (t % kChunkLines) * 16;
      _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    }
  };
  if (kChunk <= n) fetch_lines(0, 0, kStreams * static_cast<int>(kChunkLines));
  size_t r0 = 0;
  for (; r0 + kBlockRows <= n; r0 += kBlockRows) {
    const size_t next = r0 - r0 % kChunk + kChunk;
    if (next + kChunk <= n) {
      fetch_lines(next, static_cast<int>(r0 % kChunk / kBlockRows) * kPerBlock, kPerBlock);
    }
    for (int k = 0; k < N; ++k) {
      for (int p = 0; p < 8; ++p) {
        const size_t at_p = grad_at[k] + static_cast<size_t>(p) * n + r0;
        const __m256 c = _mm256_mul_ps(_mm256_loadu_ps(rows.key_curv + at_p), quarter);  // c / 4
        const __m256 g = _mm256_loadu_ps(rows.key_grad + at_p);
        _mm256_store_ps(pairs[k][p], _mm256_unpacklo_ps(c, g));
        _mm256_store_ps(pairs[k][p] + kBlockRows, _mm256_unpackhi_ps(c, g));
      }
    }
    for (int i = 0; i < kBlockRows; ++i) {
      const size_t r = r0 + static_cast<size_t>(i);
      const float* cs[N];
      float* dst[N];
      bool all = true;
      for (int k = 0; k < N; ++k) {
        const int l = leaf[k][r];
        const bool mine = static_cast<unsigned>(l) < static_cast<unsigned>(L[k]);
        all = all && mine;
        cs[k] = &pairs[k][0][kPairAt[i]];
        dst[k] = blocks[k] + static_cast<size_t>(mine ? l : 0) * kPackedLanes;
      }
      PartnerOffsetsAvx2<5>(rows.leaves + r * 8, first, at);
      if (all) {
        AddKeyRowsAvx2<N>(key_table, at, cs, dst);
        continue;
      }
      // A system adds alone what it adds beside the others.
      for (int k = 0; k < N; ++k) {
        if (static_cast<unsigned>(leaf[k][r]) < static_cast<unsigned>(L[k])) {
          AddKeyRowsAvx2<1>(key_table, at, &cs[k], &dst[k]);
        }
      }
    }
  }
  for (int k = 0; k < N; ++k) SwapKeyLanesAvx2(blocks[k], L[k], false);
  Ints16 right;
  LoadRightMask(right);
  float g[kMaxTokens], c[kMaxTokens];
  for (size_t r = r0; r < n; ++r) {
    for (int k = 0; k < N; ++k) {
      const int l = leaf[k][r];
      if (l < 0 || l >= L[k]) continue;
      rows.Cells(r, h, m + k, g, c);
      AddPackedRow<8>(rows, r, 8, head_table, g, c, right,
                      blocks[k] + static_cast<size_t>(l) * kPackedLanes);
    }
  }
}

// StreamTaskPacked with AVX2 for the gate queries and token keys, whose rows add to one system
// each: the sixteen lanes are worked as two halves of eight, which stay in registers (GCC moves a
// sixteen-lane vector through the stack piece by piece at this level). Each lane takes the same
// products and sums in the same order: lanes 0-9 (A) scale by c/4, lanes 10-15 by s.
template <typename Rows>
__attribute__((target("avx2"))) void StreamOwnRowsPackedAvx2(const Rows& rows,
                                                             const VectorTask& task, size_t n,
                                                             const float* table, float* block) {
  typedef float F8 __attribute__((vector_size(8 * sizeof(float))));
  const int16_t* own_leaf = rows.OwnLeaves(task.own);
  const int J = rows.Partners();
  const int lb = task.leaf_begin;
  const int le = task.leaf_end;
  const int h = task.h;
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = table + static_cast<size_t>(h) * per_head * 2 * kPackedLanes;
  float g[kMaxTokens];
  float c[kMaxTokens];
  for (size_t r = 0; r < n; ++r) {
    const int l = own_leaf[r];
    if (l < lb || l >= le) continue;
    rows.Cells(r, h, task.own, g, c);
    float* dst = block + static_cast<size_t>(l - lb) * kPackedLanes;
    F8 lo, hi;
    std::memcpy(&lo, dst, sizeof(lo));
    std::memcpy(&hi, dst + 8, sizeof(hi));
    for (int j = 0; j < J; ++j) {
      const float* u = head_table + rows.Partner(r, j) * 2 * kPackedLanes;
      F8 p_lo, p_hi, g_lo, g_hi;
      std::memcpy(&p_lo, u, sizeof(p_lo));
      std::memcpy(&p_hi, u + 8, sizeof(p_hi));
      std::memcpy(&g_lo, u + kPackedLanes, sizeof(g_lo));
      std::memcpy(&g_hi, u + kPackedLanes + 8, sizeof(g_hi));
      const float a = c[j] * 0.25f;  // c / 4 exactly
      const float b = g[j];
      const F8 q_lo = {a, a, a, a, a, a, a, a};
      const F8 q_hi = {a, a, b, b, b, b, b, b};
      lo += (p_lo * q_lo) * g_lo;
      hi += (p_hi * q_hi) * g_hi;
    }
    std::memcpy(dst, &lo, sizeof(lo));
    std::memcpy(dst + 8, &hi, sizeof(hi));
  }
}

// RefitVectors' AVX2 calls for these two families take the form above.
void StreamTaskPackedAvx2(const GateQueryRows& rows, const VectorTask& task, size_t n,
                          const float* table, float* block) {
  static_assert(!GateQueryRows::kEveryRow && !GateQueryRows::kBlocks, "own rows only");
  StreamOwnRowsPackedAvx2(rows, task, n, table, block);
}

void StreamTaskPackedAvx2(const TokenKeyRows& rows, const VectorTask& task, size_t n,
                          const float* table, float* block) {
  static_assert(!TokenKeyRows::kEveryRow && !TokenKeyRows::kBlocks, "own rows only");
  StreamOwnRowsPackedAvx2(rows, task, n, table, block);
}

// Row r of a task of N query tokens p .. p + N - 1 in the row form: each token's cells and
// contributions.
template <int N>
inline __attribute__((always_inline)) void AddGroupRow(const PairQueryRows& rows, size_t r, int h,
                                                       int p, const float* head_table,
                                                       const Ints16& right,
                                                       const int16_t* const* leaf,
                                                       float* const* blocks) {
  float g[kMaxTokens], c[kMaxTokens];
  for (int k = 0; k < N; ++k) {
    rows.Cells(r, h, p + k, g, c);
    AddPackedRow<8>(rows, r, 8, head_table, g, c, right,
                    blocks[k] + static_cast<size_t>(leaf[k][r]) * kPackedLanes);
  }
}

// Every key token's raw leaf values in a table of 32 (T 8), for picking a block's by permute:
// false, leaving the tables partly filled, when some token has more leaves than that.
inline bool CopyLeafValueTables(const PairQueryRows& rows, float (*values)[32]) {
  for (int m = 0; m < 8; ++m) {
    const uint64_t L = rows.value_off[m + 1] - rows.value_off[m];
    if (L > 32) return false;
    const float* lv = rows.leaf_values + rows.value_off[m];
    std::copy(lv, lv + L, values[m]);
  }
  return true;
}

// The pair-query pass for query tokens p .. p + N - 1 of head h together (T 8, K 1, packed
// width 4; N 2 or 4): they share every row's leaf values, output derivatives and partner keys,
// and their pair attention lies side by side, so the pass reads each once. blocks[k] holds the
// packed systems of every leaf of token p + k. AVX-512 only: the blocks' contributions take
// AddPackedRowsStridedAvx512, the tail the row form.
template <int N>
inline __attribute__((always_inline, target("avx2,avx512f"))) void StreamPairQueryTwins(
    const PairQueryRows& rows, int h, int p, size_t n, const float* table,
    float* const* blocks) {
  const int16_t* leaf[N];
  for (int k = 0; k < N; ++k) leaf[k] = rows.OwnLeaves(p + k);
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = table + static_cast<size_t>(h) * per_head * 2 * kPackedLanes;
  Ints16 right;
  LoadRightMask(right);
  float g_rows[kBlockRows][8], c_rows[kBlockRows][8];  // not written: the cells are held
  const __m256i first = FirstLeavesAvx2(rows.first_leaf);
  const __m256 quarter = _mm256_set1_ps(0.25f);
  alignas(32) float cq[N][8][kBlockRows];
  alignas(32) int32_t at[8];
  // The cells go around the cache in whole lines of sixteen rows, as with AVX2 (see
  // StreamPairQueryGroupAvx2), when all the tokens' streams share one offset within a line.
  float* const* streams[N];
  for (int k = 0; k < N; ++k) {
    streams[k] = rows.tasks[static_cast<size_t>(h) * 8 + static_cast<size_t>(p + k)].streams.data();
  }
  const uintptr_t phase = reinterpret_cast<uintptr_t>(streams[0][0]) & 63;
  bool stream = n % 16 == 0 && n >= 1024 && phase % sizeof(float) == 0;
  for (int k = 0; k < N && stream; ++k) {
    for (int m = 0; m < 16 && stream; ++m) {
      stream = (reinterpret_cast<uintptr_t>(streams[k][m]) & 63) == phase;
    }
  }
  size_t r0 = 0;
  if (stream) {
    for (; r0 < (64 - phase) % 64 / sizeof(float); ++r0) {
      AddGroupRow<N>(rows, r0, h, p, head_table, right, leaf, blocks);
    }
  }
  const size_t lead_end = r0;
  constexpr size_t kAhead = 48;
  constexpr size_t kAttentionAhead = 48;
  const size_t block = static_cast<size_t>(rows.H) * 64;  // floats per row of pair attention
  const float* pair_attention = rows.terms->buffers->pair_attention.data() +
                                (static_cast<size_t>(h) * 8 + static_cast<size_t>(p)) * 8;
  const float* token_weights = rows.terms->buffers->token_weights.data();
  const double eta = rows.terms->eta;
  const double phw = static_cast<double>(rows.terms->pair_head_weights[h]);
  // With at most 32 leaves a key token, its raw leaf values fit two registers, so a block's are
  // one permute from them instead of eight scalar loads.
  alignas(64) float values[8][32] = {};
  const bool lookup = CopyLeafValueTables(rows, values);
  // Each token's cells of a line's two blocks side by side (gradients of key token m at
  // line[k][m], curvatures at line[k][8 + m]; the first block's rows in lanes 0-7), so that a line
  // goes around the cache in one store; the contributions broadcast the gradients from here.
  alignas(64) float line[N][16][16];
  for (; r0 + kBlockRows <= n; r0 += kBlockRows) {
    Floats8 rows_a[N][8];
    for (int k = 0; k < N; ++k) {
      LoadPairAttention8<PairQueryRows, false>(rows, r0, h, p + k, rows_a[k]);
    }
    PairBlockShared shared;
    if (lookup) {
      // Each key token's leaf values picked from its table by the rows' leaves (moves only).
      for (int m = 0; m < 8; ++m) {
        typedef int Ints8 __attribute__((vector_size(32)));
        const Ints8 l = (Ints8)_mm256_cvtepi16_epi32(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(rows.leaf_index + static_cast<size_t>(m) * n + r0)));
        const Ints8 none = {};
        const Ints16 at16 =
            __builtin_shufflevector(l, none, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const Floats16 v = (Floats16)_mm512_permutex2var_ps(
            _mm512_load_ps(values[m]), (__m512i)at16, _mm512_load_ps(values[m] + 16));
        shared.v[m] = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
      }
      std::memcpy(&shared.og, rows.terms->buffers->output_grad.data() + r0, sizeof(shared.og));
      std::memcpy(&shared.hk, rows.terms->hess + r0, sizeof(shared.hk));
    } else {
      LoadPairBlockShared(rows, r0, shared);
    }
    // Every token's scale from one transpose of the block's token weights (tw[p]: token p's
    // weight in each row), each lane as (double)w x eta x the head weight.
    Floats8 tw_rows[8], tw[8];
    for (int i = 0; i < 8; ++i) {
      std::memcpy(&tw_rows[i], token_weights + (r0 + static_cast<size_t>(i)) * 8, sizeof(Floats8));
    }
    TransposeLanes8(tw_rows, tw);
    if (r0 + kAttentionAhead + 8 <= n) {
      // The tokens' pair attention lies together in each row: one fetch per line it spans
      // (both ends and, for four tokens, the middle), and the token weights' four lines.
      for (int i = 0; i < 8; ++i) {
        const size_t ahead = r0 + kAttentionAhead + static_cast<size_t>(i);
        const float* next = pair_attention + ahead * block;
        __builtin_prefetch(next);
        if (N == 4) __builtin_prefetch(next + 16);
        __builtin_prefetch(next + N * 8 - 1);
      }
      for (int i = 0; i < 8; i += 2) {
        __builtin_prefetch(token_weights + (r0 + kAttentionAhead + static_cast<size_t>(i)) * 8);
      }
    }
    const size_t half = stream ? ((r0 - lead_end) & 8) : 0;
    for (int k = 0; k < N; ++k) {
      const Doubles8v scale = FW_WIDEN(tw[p + k]) * eta * phw;
      Floats8 cells[16];
      PairQueryCellsOf8(rows, r0, h, p + k, rows_a[k], shared, g_rows, c_rows, cells, &scale);
      if (!stream) {
        if ((r0 & 15) == 0 && r0 + kAhead + 16 <= n) {
          // The lines these streams will take, fetched for writing ahead of the stores.
          for (int m = 0; m < 16; ++m) __builtin_prefetch(streams[k][m] + r0 + kAhead, 1);
        }
        for (int m = 0; m < 16; ++m) std::memcpy(streams[k][m] + r0, &cells[m], sizeof(Floats8));
      }
      for (int m = 0; m < 16; ++m) StoreLanes(line[k][m] + half, cells[m]);
      for (int m = 0; m < 8; ++m) {
        _mm256_store_ps(cq[k][m], _mm256_mul_ps((__m256)cells[8 + m], quarter));  // c / 4
      }
    }
    // The contributions broadcast each cell from the block's vectors (key token m's gradients
    // at line[k][m], c/4 at cq[k][m], rows as lanes), so the rows need no transpose.
    for (int i = 0; i < kBlockRows; ++i) {
      const size_t r = r0 + static_cast<size_t>(i);
      PartnerOffsetsAvx2<5>(rows.leaves + r * 8, first, at);
      const float* g[N];
      const float* c[N];
      float* dst[N];
      for (int k = 0; k < N; ++k) {
        g[k] = &line[k][0][half + static_cast<size_t>(i)];
        c[k] = &cq[k][0][i];
        dst[k] = blocks[k] + static_cast<size_t>(leaf[k][r]) * kPackedLanes;
      }
      AddPackedRowsStridedAvx512<N>(head_table, at, c, 8, g, 16, dst);
    }
    if (half != 0) {
      for (int k = 0; k < N; ++k) {
        for (int m = 0; m < 16; ++m) {
          _mm512_stream_ps(streams[k][m] + r0 - kBlockRows, _mm512_load_ps(line[k][m]));
        }
      }
    }
  }
  if (stream) {
    // A line's first block still waiting: stored as it is.
    if (((r0 - lead_end) & 8) != 0) {
      for (int k = 0; k < N; ++k) {
        for (int m = 0; m < 16; ++m) {
          std::memcpy(streams[k][m] + r0 - kBlockRows, line[k][m], sizeof(Floats8));
        }
      }
    }
    // The key pass's threads read these lines after the pass ends.
    _mm_sfence();
  }
  for (size_t r = r0; r < n; ++r) AddGroupRow<N>(rows, r, h, p, head_table, right, leaf, blocks);
}

// The pair-query pass's block of eight rows with AVX2 intrinsics (T 8, K 1): the same
// operations as PairQueryCellsOf8, lane for lane, with the rows' eight doubles as two vectors of
// four. What the rows share across query tokens: the leaf values of every key token (floats and
// widened, rows as lanes), the output gradient and the curvature.
struct PairBlockAvx2 {
  __m256 v[8];
  __m256d wv[8][2];
  __m256d og[2], hk[2];
  // Each key token's partner vectors, as offsets into the packed table of the task's head (see
  // PartnerOffsetsAvx2<5>), rows as lanes: the rows' own leaves by token give them, so the
  // row-major copy of the leaves is not read.
  alignas(32) int32_t at[8][8];
};

inline __attribute__((always_inline, target("avx2"))) __m256d WidenLo(__m256 x) {
  return _mm256_cvtps_pd(_mm256_castps256_ps128(x));
}
inline __attribute__((always_inline, target("avx2"))) __m256d WidenHi(__m256 x) {
  return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
}
inline __attribute__((always_inline, target("avx2"))) __m256 Narrow(__m256d lo, __m256d hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

// values: with at most 32 leaves a key token, each token's raw leaf values (zero-padded to 32),
// from which a block's are picked by permutes instead of a gather; else null.
inline __attribute__((always_inline, target("avx2"))) void LoadPairBlockAvx2(
    const PairQueryRows& q, size_t r0, const float (*values)[32], const __m256i& first,
    PairBlockAvx2& s) {
  const size_t n = q.n;
  // The rows' leaves, output gradients and curvatures, fetched ahead as the pair attention is:
  // the hardware does not follow this many streams at once.
  constexpr size_t kAhead = 64;
  if (r0 + kAhead + kBlockRows <= n) {
    const size_t r = r0 + kAhead;
    _mm_prefetch(reinterpret_cast<const char*>(q.terms->buffers->output_grad.data() + r),
                 _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q.terms->hess + r), _MM_HINT_T0);
    if ((r0 & 31) < kBlockRows) {
      // 32 rows of a token's leaves to a line (the blocks may start off a multiple of 8).
      for (int m = 0; m < 8; ++m) {
        _mm_prefetch(reinterpret_cast<const char*>(q.leaf_index + static_cast<size_t>(m) * n + r),
                     _MM_HINT_T0);
      }
    }
  }
  for (int m = 0; m < 8; ++m) {
    const __m256i leaf = _mm256_cvtepi16_epi32(_mm_loadu_si128(
        reinterpret_cast<const __m128i*>(q.leaf_index + static_cast<size_t>(m) * n + r0)));
    const __m256i first_m = _mm256_permutevar8x32_epi32(first, _mm256_set1_epi32(m));
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.at[m]),
                       _mm256_slli_epi32(_mm256_add_epi32(first_m, leaf), 5));
    if (values != nullptr) {
      // Four permutes over the 32 entries, then a select by bit 3 of the leaves and one by bit 4
      // (moved to the sign bits): on Zen 3 an eight-lane gather costs more.
      const float* t = values[m];
      const __m256 p0 = _mm256_permutevar8x32_ps(_mm256_load_ps(t), leaf);
      const __m256 p1 = _mm256_permutevar8x32_ps(_mm256_load_ps(t + 8), leaf);
      const __m256 p2 = _mm256_permutevar8x32_ps(_mm256_load_ps(t + 16), leaf);
      const __m256 p3 = _mm256_permutevar8x32_ps(_mm256_load_ps(t + 24), leaf);
      const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(leaf, 28));
      const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(leaf, 27));
      s.v[m] = _mm256_blendv_ps(_mm256_blendv_ps(p0, p1, bit3), _mm256_blendv_ps(p2, p3, bit3),
                                bit4);
    } else {
      s.v[m] = _mm256_i32gather_ps(q.leaf_values + q.value_off[m], leaf, 4);
    }
    s.wv[m][0] = WidenLo(s.v[m]);
    s.wv[m][1] = WidenHi(s.v[m]);
  }
  const double* og = q.terms->buffers->output_grad.data() + r0;
  const double* hk = q.terms->hess + r0;
  s.og[0] = _mm256_loadu_pd(og);
  s.og[1] = _mm256_loadu_pd(og + 4);
  s.hk[0] = _mm256_loadu_pd(hk);
  s.hk[1] = _mm256_loadu_pd(hk + 4);
}

// How the pair-query pass stores a block's cells: as plain stores, or around the cache in whole
// lines of sixteen rows (the key pass reads them long after, from memory either way, and a plain
// store first reads the line it writes). A line's first block is held in `held` until its second
// block writes both halves.
enum class CellStore { kPlain, kHold, kStream };

// The cells of query token p for rows r0 .. r0 + 7: stored by key token for the key pass,
// summed by row slice for the pair biases, and left in g and c row by row ([row][key token]).
// kDiversity: whether the head-diversity term is on (fixed for the pass, so the loops over the
// key tokens have no branch). held: 16 vectors (gradients then curvatures of each key token).
template <bool kDiversity>
inline __attribute__((always_inline, target("avx2"))) void PairQueryBlockAvx2(
    const PairQueryRows& q, size_t r0, int h, int p, const PairBlockAvx2& s, float (*g)[8],
    float (*c)[8], CellStore store, __m256* held) {
  PairQueryTask& task = q.tasks[static_cast<size_t>(h) * 8 + p];
  const PairScoreTerms& t = *q.terms;
  const AttentionBuffers& B = *t.buffers;
  const size_t n = q.n;
  const size_t block = static_cast<size_t>(q.H) * 64;  // floats per row of pair attention
  const size_t hp = (static_cast<size_t>(h) * 8 + static_cast<size_t>(p)) * 8;
  constexpr size_t kAhead = 48;
  const bool ahead = r0 + kAhead + 8 <= n;
  const float* pa = B.pair_attention.data() + r0 * block + hp;
  __m256 rows_a[8];
  for (int i = 0; i < 8; ++i) {
    if (ahead) {
      // Both ends: the eight floats may straddle two lines.
      const float* next = pa + (kAhead + static_cast<size_t>(i)) * block;
      _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next + 7), _MM_HINT_T0);
    }
    rows_a[i] = _mm256_loadu_ps(pa + static_cast<size_t>(i) * block);
  }
  const float* tw = B.token_weights.data() + r0 * 8 + static_cast<size_t>(p);
  if (ahead) {
    // The rows' token weights lie 32 bytes apart: four lines a block.
    for (int i = 0; i < 8; i += 2) {
      _mm_prefetch(reinterpret_cast<const char*>(tw + (kAhead + static_cast<size_t>(i)) * 8),
                   _MM_HINT_T0);
    }
  }
  __m256 a[8];
  TransposeLanes8(rows_a, a);  // a[m]: key token m's weight in each row
  __m256d mean[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (int m = 0; m < 8; ++m) {
    const __m256 av = _mm256_mul_ps(a[m], s.v[m]);
    mean[0] = _mm256_add_pd(mean[0], WidenLo(av));
    mean[1] = _mm256_add_pd(mean[1], WidenHi(av));
  }
  const __m256d eta = _mm256_set1_pd(t.eta);
  const __m256d phw = _mm256_set1_pd(static_cast<double>(t.pair_head_weights[h]));
  const __m256 tw8 = _mm256_setr_ps(tw[0], tw[8], tw[16], tw[24], tw[32], tw[40], tw[48], tw[56]);
  const __m256d scale[2] = {_mm256_mul_pd(_mm256_mul_pd(WidenLo(tw8), eta), phw),
                            _mm256_mul_pd(_mm256_mul_pd(WidenHi(tw8), eta), phw)};
  const double* Y = kDiversity ? t.div_grad.data() + hp : nullptr;
  __m256d D[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  __m256d ad[8][2];
  for (int m = 0; m < 8; ++m) {
    ad[m][0] = WidenLo(a[m]);
    ad[m][1] = WidenHi(a[m]);
  }
  if constexpr (kDiversity) {
    for (int m = 0; m < 8; ++m) {
      const __m256d y = _mm256_set1_pd(Y[m]);
      D[0] = _mm256_add_pd(D[0], _mm256_mul_pd(ad[m][0], y));
      D[1] = _mm256_add_pd(D[1], _mm256_mul_pd(ad[m][1], y));
    }
  }
  const __m256 zero = _mm256_setzero_ps();
  const __m256 eps = _mm256_set1_ps(t.eps);
  const __m256d inv_n = _mm256_set1_pd(t.inv_n);
  float* const* grad_stream = task.streams.data();
  float* const* curv_stream = grad_stream + 8;
  if (store == CellStore::kPlain && (r0 & 15) == 0 && r0 + kAhead + 16 <= n) {
    // The lines these streams will take, fetched for writing ahead of the stores.
    for (int m = 0; m < 8; ++m) {
      __builtin_prefetch(grad_stream[m] + r0 + kAhead, 1);
      __builtin_prefetch(curv_stream[m] + r0 + kAhead, 1);
    }
  }
  __m256 gm[8], cm[8];
  for (int m = 0; m < 8; ++m) {
    __m256d e[2], gd[2], cd[2];
    for (int k = 0; k < 2; ++k) {
      const __m256d coef = _mm256_mul_pd(ad[m][k], scale[k]);
      e[k] = _mm256_mul_pd(_mm256_sub_pd(s.wv[m][k], mean[k]), coef);
      gd[k] = _mm256_mul_pd(e[k], s.og[k]);
      cd[k] = _mm256_mul_pd(_mm256_mul_pd(e[k], s.hk[k]), e[k]);
    }
    __m256 gs = _mm256_add_ps(zero, Narrow(gd[0], gd[1]));
    __m256 cs = _mm256_add_ps(zero, Narrow(cd[0], cd[1]));
    if constexpr (kDiversity) {
      const __m256d y = _mm256_set1_pd(Y[m]);
      __m256d dv[2];
      for (int k = 0; k < 2; ++k) {
        dv[k] = _mm256_mul_pd(_mm256_mul_pd(ad[m][k], inv_n), _mm256_sub_pd(y, D[k]));
      }
      gs = _mm256_add_ps(gs, Narrow(dv[0], dv[1]));
    }
    cs = _mm256_add_ps(eps, cs);
    if (store == CellStore::kPlain) {
      _mm256_storeu_ps(grad_stream[m] + r0, gs);
      _mm256_storeu_ps(curv_stream[m] + r0, cs);
    } else if (store == CellStore::kHold) {
      held[m] = gs;
      held[8 + m] = cs;
    } else {
      _mm256_stream_ps(grad_stream[m] + r0 - 8, held[m]);
      _mm256_stream_ps(grad_stream[m] + r0, gs);
      _mm256_stream_ps(curv_stream[m] + r0 - 8, held[8 + m]);
      _mm256_stream_ps(curv_stream[m] + r0, cs);
    }
    gm[m] = gs;
    cm[m] = cs;
  }
  __m256 gr[8], cr[8];
  TransposeLanes8(gm, gr);
  TransposeLanes8(cm, cr);
  // The bias sums of each row's slice, in row order.
  task.SeekSlice(r0, n);
  double* gs_at = task.grad_sums.data() + static_cast<size_t>(task.slice) * 8;
  double* cs_at = task.curv_sums.data() + static_cast<size_t>(task.slice) * 8;
  __m256d gsum[2] = {_mm256_loadu_pd(gs_at), _mm256_loadu_pd(gs_at + 4)};
  __m256d csum[2] = {_mm256_loadu_pd(cs_at), _mm256_loadu_pd(cs_at + 4)};
  size_t slice_end = task.slice_end;
  for (int i = 0; i < 8; ++i) {
    const size_t r = r0 + static_cast<size_t>(i);
    if (r >= slice_end) {
      _mm256_storeu_pd(gs_at, gsum[0]);
      _mm256_storeu_pd(gs_at + 4, gsum[1]);
      _mm256_storeu_pd(cs_at, csum[0]);
      _mm256_storeu_pd(cs_at + 4, csum[1]);
      task.SeekSlice(r, n);
      slice_end = task.slice_end;
      gs_at = task.grad_sums.data() + static_cast<size_t>(task.slice) * 8;
      cs_at = task.curv_sums.data() + static_cast<size_t>(task.slice) * 8;
      gsum[0] = _mm256_loadu_pd(gs_at);
      gsum[1] = _mm256_loadu_pd(gs_at + 4);
      csum[0] = _mm256_loadu_pd(cs_at);
      csum[1] = _mm256_loadu_pd(cs_at + 4);
    }
    gsum[0] = _mm256_add_pd(gsum[0], WidenLo(gr[i]));
    gsum[1] = _mm256_add_pd(gsum[1], WidenHi(gr[i]));
    csum[0] = _mm256_add_pd(csum[0], WidenLo(cr[i]));
    csum[1] = _mm256_add_pd(csum[1], WidenHi(cr[i]));
    _mm256_storeu_ps(g[i], gr[i]);
    _mm256_storeu_ps(c[i], cr[i]);
  }
  _mm256_storeu_pd(gs_at, gsum[0]);
  _mm256_storeu_pd(gs_at + 4, gsum[1]);
  _mm256_storeu_pd(cs_at, csum[0]);
  _mm256_storeu_pd(cs_at + 4, csum[1]);
}

// StreamPairQueryTwins with AVX2 intrinsics, for N query tokens p .. p + N - 1 together (2 or
// 4): the more tokens share a row's partner keys, the fewer loads each contribution takes.
// blocks[k] holds the packed systems of every leaf of token p + k.
template <int N, bool kDiversity>
__attribute__((target("avx2"))) void StreamPairQueryGroupAvx2(const PairQueryRows& rows, int h,
                                                              int p, size_t n,
                                                              const PartnerTables& tables,
                                                              float* const* blocks) {
  const int16_t* leaf[N];
  const PairQueryTask* task[N];
  for (int k = 0; k < N; ++k) {
    leaf[k] = rows.OwnLeaves(p + k);
    task[k] = &rows.tasks[static_cast<size_t>(h) * 8 + static_cast<size_t>(p + k)];
  }
  const size_t per_head = rows.count / static_cast<size_t>(rows.H);
  const float* head_table = tables.packed + static_cast<size_t>(h) * per_head * 2 * kPackedLanes;
  const __m256i first = FirstLeavesAvx2(rows.first_leaf);
  alignas(32) float g[N][kBlockRows][8], c[N][kBlockRows][8];
  alignas(32) float cq[N][8];
  const __m256 quarter = _mm256_set1_ps(0.25f);
  Ints16 right;
  LoadRightMask(right);
  auto row_form = [&](size_t r) { AddGroupRow<N>(rows, r, h, p, head_table, right, leaf, blocks); };
  // The cells go around the cache when all the tokens' streams share one offset within a line
  // (then the rows up to the first line's start take the row form, so that the blocks fall on
  // half lines) and there are lines enough to matter.
  const uintptr_t phase = reinterpret_cast<uintptr_t>(task[0]->streams[0]) & 63;
  bool stream = n % 16 == 0 && n >= 1024 && phase % sizeof(float) == 0;
  for (int k = 0; k < N && stream; ++k) {
    for (int s = 0; s < 16 && stream; ++s) {
      stream = (reinterpret_cast<uintptr_t>(task[k]->streams[static_cast<size_t>(s)]) & 63) == phase;
    }
  }
  size_t r0 = 0;
  if (stream) {
    for (; r0 < (64 - phase) % 64 / sizeof(float); ++r0) row_form(r0);
  }
  const size_t lead_end = r0;
  __m256 held[N][16];
  // With at most 32 leaves a key token, its raw leaf values fit four registers' worth.
  alignas(32) float values[8][32] = {};
  const bool lookup = CopyLeafValueTables(rows, values);
  for (; r0 + kBlockRows <= n; r0 += kBlockRows) {
    PairBlockAvx2 shared;
    LoadPairBlockAvx2(rows, r0, lookup ? values : nullptr, first, shared);
    const CellStore store = !stream                        ? CellStore::kPlain
                            : ((r0 - lead_end) & 8) == 0 ? CellStore::kHold
                                                      : CellStore::kStream;
    for (int k = 0; k < N; ++k) {
      PairQueryBlockAvx2<kDiversity>(rows, r0, h, p + k, shared, g[k], c[k], store, held[k]);
    }
    for (int i = 0; i < kBlockRows; ++i) {
      const size_t r = r0 + static_cast<size_t>(i);
      const float* gi[N];
      const float* ci[N];
      float* dst[N];
      for (int k = 0; k < N; ++k) {
        _mm256_store_ps(cq[k], _mm256_mul_ps(_mm256_load_ps(c[k][i]), quarter));  // c / 4 exactly
        gi[k] = g[k][i];
        ci[k] = cq[k];
        dst[k] = blocks[k] + static_cast<size_t>(leaf[k][r]) * kPackedLanes;
      }
      AddPackedRowsTableAvx2<N>(head_table, &shared.at[0][i], 8, ci, gi, dst);
    }
  }
  if (stream) {
    // A line's first block still held: stored as it is.
    if (((r0 - lead_end) & 8) != 0) {
      const size_t at0 = r0 - kBlockRows;
      for (int k = 0; k < N; ++k) {
        for (int s = 0; s < 16; ++s) {
          _mm256_storeu_ps(task[k]->streams[static_cast<size_t>(s)] + at0, held[k][s]);
        }
      }
    }
    // The key pass's threads read these lines after the pass ends.
    _mm_sfence();
  }
  for (size_t r = r0; r < n; ++r) row_form(r);
}

template <int N>
__attribute__((target("avx2,avx512f"))) void StreamPairQueryTwinsAvx512(
    const PairQueryRows& rows, int h, int p, size_t n, const float* table, float* const* blocks) {
  StreamPairQueryTwins<N>(rows, h, p, n, table, blocks);
}

// Tasks of every head and own tree, each own tree's leaves cut into runs of about equal row
// counts so that there are enough tasks for the threads, but into two runs at most: every task
// walks all the rows, and one whose leaves hold fewer than half of them reads their derivatives
// scattered, which costs more than the threads it frees (the gate queries, one tree per head:
// 17 ms on 4 threads in eight runs, 5-8 ms in four, 8.5 ms on one thread). Which task a leaf
// lands in never changes its system.
// With `group` > 1 (pair queries, or pair keys with AVX2; T 8) a task takes own trees o ..
// o + group - 1 whole.
template <typename Rows>
std::vector<VectorTask> MakeTasks(const Rows& rows, int H, int num_own, bool parallel,
                                  int group) {
  const int threads = parallel ? omp_get_max_threads() : 1;
  // A family that must see every row keeps one task per head and own tree.
  const int trees = H * num_own;
  constexpr int kMaxRuns = 2;
  const int per_tree =
      Rows::kEveryRow ? 1 : std::min(kMaxRuns, std::max(1, (2 * threads + trees - 1) / trees));
  std::vector<VectorTask> tasks;
  for (int h = 0; h < H; ++h) {
    if (group > 1) {
      for (int o = 0; o < num_own; o += group) {
        const int L = static_cast<int>(rows.Offsets(o).size()) - 1;
        tasks.push_back(VectorTask{h, o, 0, L, group});
      }
      continue;
    }
    for (int o = 0; o < num_own; ++o) {
      const std::vector<int32_t>& off = rows.Offsets(o);
      const int L = static_cast<int>(off.size()) - 1;
      const int cuts = std::min(per_tree, std::max(1, L));
      const int64_t total = off[L];
      int begin = 0;
      for (int c = 1; c <= cuts && begin < L; ++c) {
        int end = L;
        if (c < cuts) {
          const int64_t target = total * c / cuts;
          end = begin + 1;
          while (end < L && off[end] < target) ++end;
        }
        tasks.push_back(VectorTask{h, o, begin, end});
        begin = end;
      }
    }
  }
  return tasks;
}

// What solving a task's systems needs to know of their layout and step.
struct SolveShape {
  int d;
  double scale;
  size_t stride;        // floats of a plain system: A (d x d) then b (d)
  size_t block_stride;  // floats per leaf in the task's block
  bool packed;
  double lambda, eps;
};

// The Newton step of each leaf in [leaf_begin, leaf_end) of own tree o that has rows, head h,
// from its system in blk (the first of them at blk).
template <typename Rows>
void SolveLeaves(const Rows& rows, const SolveShape& s, int o, int h, int leaf_begin,
                 int leaf_end, const float* blk) {
  const std::vector<int32_t>& offsets = rows.Offsets(o);
  const size_t d = static_cast<size_t>(s.d);
  for (int k = 0; k < leaf_end - leaf_begin; ++k) {
    const int l = leaf_begin + k;
    if (offsets[l + 1] == offsets[l]) continue;  // a leaf without rows keeps its vector
    NewtonSystem sys;
    sys.d = s.d;
    sys.scale = s.scale;
    const float* src = blk + static_cast<size_t>(k) * s.block_stride;
    if (s.packed) {
      UnpackSystem(src, sys.A, sys.b);
    } else {
      std::copy(src, src + s.stride - d, sys.A);
      std::copy(src + s.stride - d, src + s.stride, sys.b);
    }
    sys.Apply(rows.Own(o, l, h), s.lambda, s.eps);
  }
}

// Group tasks: the pair queries, and the pair keys with AVX2; `trees` own trees at once (2, or
// 4), blocks[k] holding the systems of own tree o + k.
template <typename Rows>
void StreamGroupTask(const Rows&, bool, int, int, int, size_t, const PartnerTables&, float* const*) {}

void StreamGroupTask(const PairKeyRows& rows, bool, int trees, int h, int m, size_t n,
                     const PartnerTables& tables, float* const* blocks) {
  if (trees == 4) {
    StreamPairKeyGroupAvx2<4>(rows, h, m, n, tables, blocks);
  } else {
    StreamPairKeyGroupAvx2<2>(rows, h, m, n, tables, blocks);
  }
}

template <int N>
void StreamPairQueryGroup(const PairQueryRows& rows, int h, int p, size_t n,
                          const PartnerTables& tables, float* const* blocks) {
  if (rows.terms->div_grad.empty()) {
    StreamPairQueryGroupAvx2<N, false>(rows, h, p, n, tables, blocks);
  } else {
    StreamPairQueryGroupAvx2<N, true>(rows, h, p, n, tables, blocks);
  }
}

void StreamGroupTask(const PairQueryRows& rows, bool avx512, int trees, int h, int p, size_t n,
                     const PartnerTables& tables, float* const* blocks) {
  if (avx512 && trees == 4) {
    StreamPairQueryTwinsAvx512<4>(rows, h, p, n, tables.packed, blocks);
  } else if (avx512) {
    StreamPairQueryTwinsAvx512<2>(rows, h, p, n, tables.packed, blocks);
  } else if (trees == 4) {
    StreamPairQueryGroup<4>(rows, h, p, n, tables, blocks);
  } else {
    StreamPairQueryGroup<2>(rows, h, p, n, tables, blocks);
  }
}

// The most own trees a group task takes.
constexpr int kMaxGroupTrees = 4;

// A task's systems, its own trees' one after another, every leaf starting as A = lambda I, b = 0
// (packed when `packed`, else A (d x d) then b per leaf). leaves[k] and blocks[k]: own tree k's
// leaf count and first system; returns the leaves of all its trees.
template <typename Rows>
int StartTaskSystems(const Rows& rows, const VectorTask& task, size_t block_stride, bool packed,
                     int d, float diag, std::vector<float>& block, int* leaves, float** blocks) {
  int total = 0;
  for (int k = 0; k < task.trees; ++k) {
    leaves[k] = task.trees == 1 ? task.leaf_end - task.leaf_begin
                                : static_cast<int>(rows.Offsets(task.own + k).size()) - 1;
    total += leaves[k];
  }
  float* const base = ZeroedLines(block, static_cast<size_t>(total) * block_stride);
  for (int k = 0; k < total; ++k) {
    float* A = base + static_cast<size_t>(k) * block_stride;
    if (packed) {
      for (int i = 0; i < 4; ++i) A[kPackedDiagonal[i]] = diag;
    } else {
      for (int i = 0; i < d; ++i) A[i * d + i] = diag;
    }
  }
  float* at = base;
  for (int k = 0; k < task.trees; ++k) {
    blocks[k] = at;
    at += static_cast<size_t>(leaves[k]) * block_stride;
  }
  return total;
}

// Whether none of a task's own leaves has a row.
template <typename Rows>
bool TaskWithoutRows(const Rows& rows, const VectorTask& task) {
  if (task.trees == 1) {
    const std::vector<int32_t>& off = rows.Offsets(task.own);
    return off[task.leaf_end] == off[task.leaf_begin];
  }
  for (int k = 0; k < task.trees; ++k) {
    if (rows.Offsets(task.own + k).back() != 0) return false;
  }
  return true;
}

// Streams a group task's rows into its systems and solves them.
template <typename Rows>
void RunGroupTask(const Rows& rows, const VectorTask& task, const SolveShape& shape, bool avx512,
                  size_t n, const PartnerTables& tables, std::vector<float>& block) {
  int leaves[kMaxGroupTrees];
  float* blocks[kMaxGroupTrees];
  StartTaskSystems(rows, task, kPackedLanes, true, shape.d, static_cast<float>(shape.lambda),
                   block, leaves, blocks);
  StreamGroupTask(rows, avx512, task.trees, task.h, task.own, n, tables, blocks);
  for (int k = 0; k < task.trees; ++k) {
    SolveLeaves(rows, shape, task.own + k, task.h, 0, leaves[k], blocks[k]);
  }
}

// One Newton step for every vector of the family that has rows: the tasks accumulate their
// leaves' systems over one pass of the rows and solve them.
template <typename Rows>
void RefitVectors(const RefitState& state, const Rows& rows, int num_own, double lambda) {
  const AttentionParams& params = *state.params;
  const int H = params.num_heads;
  const int d = params.d_attn;
  const size_t n = static_cast<size_t>(state.num_rows);
  const double eps = state.config->eps_damping;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  const bool parallel = n * static_cast<size_t>(H) * static_cast<size_t>(d) >= 32768;
  const VectorIsa isa = ActiveVectorIsa();
  const bool wide = isa != VectorIsa::kBaseline;
  // The pair queries of two query tokens share a pass (T 8, one output, packed width-4
  // systems) while the halved task count still gives every thread one; with AVX2 so do the pair
  // keys of two key tokens (settled below, once the vector level is known). With AVX-512 four
  // query tokens share a pass where that still gives every thread a task.
  bool twins = false;
  bool quads = false;
  if constexpr (std::is_same_v<Rows, PairQueryRows> || std::is_same_v<Rows, PairKeyRows>) {
    const int threads = parallel ? omp_get_max_threads() : 1;
    twins = wide && d == 4 && rows.BlocksApply() && (H * num_own) / 2 >= threads;
    quads = twins && std::is_same_v<Rows, PairQueryRows> && num_own % 4 == 0 &&
            (H * num_own) / 4 >= threads;
  }
  const size_t stride = static_cast<size_t>(d) * d + d;
  const float diag = static_cast<float>(lambda);

  // AVX-512 where the exp kernels use it, as the forward pass decides.
  const bool avx512 = wide && ExpVectorLevel() == 2;
  WithWidth(d, [&](auto width) {
    constexpr int D = decltype(width)::value;
    constexpr bool kPacked = D == 4;
    if constexpr (std::is_same_v<Rows, PairKeyRows>) twins = twins && !avx512;
    const int group = quads && avx512 ? 4 : twins ? 2 : 1;
    const std::vector<VectorTask> tasks = MakeTasks(rows, H, num_own, parallel, group);
    const int num_tasks = static_cast<int>(tasks.size());
    // The partner vectors head by head, so that a task's lie together.
    const size_t per_head = rows.count / static_cast<size_t>(H);
    const size_t ds = static_cast<size_t>(d);
    std::vector<float> table(rows.count * ds);
    for (size_t v = 0; v < rows.count; ++v) {
      const size_t at = (v % static_cast<size_t>(H)) * per_head + v / static_cast<size_t>(H);
      std::copy(rows.partners + v * ds, rows.partners + (v + 1) * ds, table.data() + at * ds);
    }
    const bool packed = kPacked && wide;
    std::vector<float> packed_storage;
    float* packed_table = nullptr;
    if (packed) {
      packed_table = ZeroedLines(packed_storage, rows.count * 2 * kPackedLanes);
      PackPartners(table.data(), rows.count, packed_table);
    }
    const size_t block_stride = packed ? static_cast<size_t>(kPackedLanes) : stride;
    const SolveShape shape{d, scale, stride, block_stride, packed, lambda, eps};
    const PartnerTables tables{table.data(), packed_table};
#pragma omp parallel if (parallel)
    {
      std::vector<float> block;
#pragma omp for schedule(dynamic, 1)
      for (int t = 0; t < num_tasks; ++t) {
        const VectorTask& task = tasks[static_cast<size_t>(t)];
        if (!Rows::kEveryRow && TaskWithoutRows(rows, task)) continue;
        if (task.trees > 1) {
          RunGroupTask(rows, task, shape, avx512, n, tables, block);
          continue;
        }
        int leaves;
        float* systems;
        StartTaskSystems(rows, task, block_stride, packed, d, diag, block, &leaves, &systems);
        if (packed && avx512) {
          if constexpr (std::is_same_v<Rows, PairKeyRows>) {
            if (rows.BlocksApply()) {
              StreamPairKeysAvx512(rows, task, n, packed_table, systems);
            } else {
              StreamTaskPackedAvx512(rows, task, n, packed_table, systems);
            }
          } else {
            StreamTaskPackedAvx512(rows, task, n, packed_table, systems);
          }
        } else if (packed) {
          if constexpr (std::is_same_v<Rows, PairKeyRows>) {
            if (rows.BlocksApply()) {
              StreamPairKeysAvx2(rows, task, n, tables, systems);
            } else {
              StreamTaskPackedAvx2(rows, task, n, packed_table, systems);
            }
          } else {
            StreamTaskPackedAvx2(rows, task, n, packed_table, systems);
          }
        } else if (wide) {
          StreamTaskAvx2<D>(rows, task, n, table.data(), d, scale, systems);
        } else {
          StreamTaskBaseline<D>(rows, task, n, table.data(), d, scale, systems);
        }
        SolveLeaves(rows, shape, task.own, task.h, task.leaf_begin, task.leaf_end, systems);
      }
    }
  });
}

// The pair queries and then the pair keys where both passes take group tasks with AVX2 (T 8, one
// output, width 4, a task for every thread), in one parallel region: a head's key tasks start as
// soon as that head's query tasks are done, since their partners are that head's queries and
// their cells that head's, so a thread that is done with its query task waits only for its
// head's others. A task takes four own trees where that still leaves a task for every thread,
// else two (as RefitVectors' twins). Each system sees what it sees in the two passes apart.
// Returns false, doing nothing, where this form does not apply.
bool RefitPairGroupPasses(const RefitState& state, const PairQueryRows& queries,
                          const PairKeyRows& keys, double lambda_q, double lambda_k) {
  const AttentionParams& params = *state.params;
  const int H = params.num_heads;
  const int T = params.num_tokens;
  const int d = params.d_attn;
  const size_t n = static_cast<size_t>(state.num_rows);
  const bool parallel = n * static_cast<size_t>(H) * static_cast<size_t>(d) >= 32768;
  const bool avx2 = ActiveVectorIsa() != VectorIsa::kBaseline && ExpVectorLevel() != 2;
  const int threads = omp_get_max_threads();
  if (!parallel || !avx2 || d != 4 || T != 8 || !queries.BlocksApply() || (H * T) / 2 < threads) {
    return false;
  }
  const int trees = (H * T) / 4 >= threads ? 4 : 2;
  const double eps = state.config->eps_damping;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  const size_t stride = static_cast<size_t>(d) * d + d;
  const SolveShape shape_q{d, scale, stride, kPackedLanes, true, lambda_q, eps};
  const SolveShape shape_k{d, scale, stride, kPackedLanes, true, lambda_k, eps};
  // Every task: head h, own trees o .. o + trees - 1, queries first.
  std::vector<VectorTask> tasks;
  for (int pass = 0; pass < 2; ++pass) {
    for (int h = 0; h < H; ++h) {
      for (int o = 0; o < T; o += trees) tasks.push_back(VectorTask{h, o, 0, 0, trees});
    }
  }
  const int num_query = H * T / trees;
  const int num_tasks = static_cast<int>(tasks.size());
  // The partner vectors head by head, packed: the keys now, the queries of each head once they
  // are solved.
  const size_t count = queries.count;
  const size_t per_head = count / static_cast<size_t>(H);
  auto pack_head = [&](const float* partners, int h, float* plain, float* packed) {
    for (size_t i = 0; i < per_head; ++i) {
      const size_t v = i * static_cast<size_t>(H) + static_cast<size_t>(h);
      std::copy(partners + v * 4, partners + v * 4 + 4, plain + (h * per_head + i) * 4);
    }
    PackPartners(plain + h * per_head * 4, per_head, packed + h * per_head * 2 * kPackedLanes);
  };
  std::vector<float> key_plain(count * 4), query_plain(count * 4);
  // Line-aligned, so that no partner's P or G straddles two lines.
  std::vector<float> key_packed_storage, query_packed_storage;
  float* const key_packed = ZeroedLines(key_packed_storage, count * 2 * kPackedLanes);
  float* const query_packed = ZeroedLines(query_packed_storage, count * 2 * kPackedLanes);
  for (int h = 0; h < H; ++h) pack_head(queries.partners, h, key_plain.data(), key_packed);
  const PartnerTables for_queries{key_plain.data(), key_packed};
  const PartnerTables for_keys{query_plain.data(), query_packed};
  std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[static_cast<size_t>(H)]);
  std::unique_ptr<std::atomic<int>[]> ready(new std::atomic<int>[static_cast<size_t>(H)]);
  for (int h = 0; h < H; ++h) {
    done[h].store(0, std::memory_order_relaxed);
    ready[h].store(0, std::memory_order_relaxed);
  }
  // Tasks are claimed in order, so a thread that waits for a head's queries waits for tasks that
  // other threads already run.
  std::atomic<int> next{0};
#pragma omp parallel
  {
    std::vector<float> block;
    for (;;) {
      const int t = next.fetch_add(1, std::memory_order_relaxed);
      if (t >= num_tasks) break;
      const VectorTask& task = tasks[static_cast<size_t>(t)];
      const int h = task.h;
      if (t < num_query) {
        RunGroupTask(queries, task, shape_q, false, n, for_queries, block);
        // The head's last query task packs its queries for the key tasks.
        if (done[h].fetch_add(1, std::memory_order_acq_rel) + 1 == T / trees) {
          pack_head(keys.partners, h, query_plain.data(), query_packed);
          ready[h].store(1, std::memory_order_release);
        }
        continue;
      }
      // Spins a while, then gives the processor up between looks, so that a waiting thread does
      // not hold up the query tasks it waits for where threads outnumber processors.
      for (int spins = 0; ready[h].load(std::memory_order_acquire) == 0; ++spins) {
        if (spins < 4096) {
          _mm_pause();
        } else {
          std::this_thread::yield();
        }
      }
      // A group of key trees without rows keeps its vectors.
      if (TaskWithoutRows(keys, task)) continue;
      RunGroupTask(keys, task, shape_k, false, n, for_keys, block);
    }
  }
  return true;
}

// Gate queries first, then the token keys with the updated queries; both from the score
// derivatives of the last forward pass.
void RefitGateQueriesAndTokenKeys(RefitState& state) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const std::vector<int16_t>& leaves = RowLeaves(state);
  const int16_t* leaf_index = buf.leaf_index.data();
  const float* grad = buf.score_grad.data();
  const float* curv = buf.score_curv.data();

  const int d = params.d_attn;
  const std::vector<size_t> first_leaf = FirstLeaves(params);
  const GateQueryRows queries{leaf_index + static_cast<size_t>(T) * n,
                              leaves.data(),
                              first_leaf.data(),
                              &state.buckets.offsets[static_cast<size_t>(T)],
                              params.token_keys.data(),
                              params.token_keys.size() / static_cast<size_t>(d),
                              params.gate_queries.data(),
                              grad,
                              curv,
                              static_cast<size_t>(params.query_width),
                              T,
                              params.num_heads};
  RefitVectors(state, queries, 1, config.lambda_q);

  // In query/key mode the gate queries are d floats apart. With one (head, token) cell the
  // by-token layout is the row layout.
  const bool by_token = !buf.score_grad_by_token.empty();
  const TokenKeyRows keys{leaf_index,
                          &state.buckets,
                          params.gate_queries.data(),
                          params.gate_queries.size() / static_cast<size_t>(d),
                          params.key_offsets.data(),
                          params.token_keys.data(),
                          by_token ? buf.score_grad_by_token.data() : grad,
                          by_token ? buf.score_curv_by_token.data() : curv,
                          n,
                          T,
                          params.num_heads,
                          d};
  RefitVectors(state, keys, T, config.lambda_k);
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

// Pair-bias steps from the row-slice sums of the pair-query pass: cell (h, p, m) adds its 64 slices
// in slice order.
void StepPairBias(RefitState& state, const std::vector<PairQueryTask>& tasks) {
  const Config& config = *state.config;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const size_t Ts = static_cast<size_t>(T);
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < T; ++p) {
      const PairQueryTask& task = tasks[static_cast<size_t>(h) * Ts + p];
      for (int m = 0; m < T; ++m) {
        const double step = BiasStep(task.grad_sums, task.curv_sums, Ts, static_cast<size_t>(m),
                                     config.eps_damping, config.attn_step_clip);
        params.pair_bias[h][p][m] += static_cast<float>(step);
      }
    }
  }
}

// The pair queries first, then the pair keys with the updated queries, then (with `bias`) the
// pair biases; all from the pair-score derivatives of the buffers as the last forward pass left
// them, which the pair-query pass forms.
void RefitPairVectorsAndBias(RefitState& state, bool bias) {
  const Config& config = *state.config;
  AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int H = params.num_heads;
  const int K = params.num_outputs;
  const int d = params.d_attn;
  const size_t n = static_cast<size_t>(buf.num_rows);
  const std::vector<int16_t>& leaves = RowLeaves(state);
  const std::vector<size_t> first_leaf = FirstLeaves(params);
  const size_t count = params.pair_keys.size() / static_cast<size_t>(d);
  const PairScoreTerms terms = MakePairScoreTerms(config, params, buf, *state.hess);
  std::vector<PairQueryTask> tasks(static_cast<size_t>(H) * T);
  for (PairQueryTask& t : tasks) {
    t.grad_sums.assign(static_cast<size_t>(kSumChunks) * T, 0.0);
    t.curv_sums.assign(static_cast<size_t>(kSumChunks) * T, 0.0);
    t.mean.assign(static_cast<size_t>(K), 0.0);
    t.slice = -1;
    t.slice_end = 0;
  }
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < T; ++p) {
      std::vector<float*>& streams = tasks[static_cast<size_t>(h) * T + p].streams;
      streams.resize(2 * static_cast<size_t>(T));
      for (int m = 0; m < T; ++m) {
        const size_t at = PairKeyCell(buf, 0, h, p, m);
        streams[static_cast<size_t>(m)] = buf.pair_score_grad.data() + at;
        streams[static_cast<size_t>(T + m)] = buf.pair_score_curv.data() + at;
      }
    }
  }

  PairQueryRows queries;
  static_cast<PairRows&>(queries) =
      PairRows{buf.leaf_index.data(), leaves.data(), first_leaf.data(), &state.buckets,
               params.pair_keys.data(), count, params.pair_queries.data(), n, T, H, d};
  queries.terms = &terms;
  const std::vector<float> row_values =
      K == 1 ? std::vector<float>() : RowMajorLeafValues(params, leaves, n);
  queries.leaf_values = params.leaf_values.data();
  queries.value_off = params.value_offsets.data();
  queries.row_values = row_values.data();
  queries.tasks = tasks.data();
  queries.K = K;

  PairKeyRows keys;
  static_cast<PairRows&>(keys) =
      PairRows{buf.leaf_index.data(), leaves.data(), first_leaf.data(), &state.buckets,
               params.pair_queries.data(), count, params.pair_keys.data(), n, T, H, d};
  keys.key_grad = buf.pair_score_grad.data();
  keys.key_curv = buf.pair_score_curv.data();
  if (!RefitPairGroupPasses(state, queries, keys, config.lambda_q, config.lambda_k)) {
    RefitVectors(state, queries, T, config.lambda_q);
    RefitVectors(state, keys, T, config.lambda_k);
  }

  if (bias) StepPairBias(state, tasks);
}

}  // namespace

void PairScoreDerivatives(const PairScoreTerms& t, size_t r, int h, int p, const float* v,
                          double* mean, float* grad, float* curv) {
  FormPairScoreDerivatives(t, r, h, p, v, mean, grad, curv);
}

void RefitQueryKey(RefitState& state) {
  const Config& config = *state.config;
  AttentionParams& params = *state.params;
  if (params.attention_mode == "score_tree") {
    RefitGateScores(state);
  } else {
    CheckWidth(params.d_attn);
    RefitGateQueriesAndTokenKeys(state);
  }
  RefitTokenBias(state);
  BuildScoreLut(*state.context, params, *state.score_lut);
  AttentionForwardFlags flags;
  flags.token_attention = true;
  flags.pair_derivatives = config.tier >= 2;
  state.context->AttentionForward(params, *state.score_lut, *state.pair_lut, *state.grad,
                                  *state.hess, *state.buffers, false, flags);
}

void RefitPairVectors(RefitState& state) { RefitPairVectorsAndBias(state, false); }

void RefitPairQueryKey(RefitState& state) {
  const Config& config = *state.config;
  if (config.tier < 2) return;
  AttentionParams& params = *state.params;
  CheckWidth(params.d_attn);
  RefitPairVectorsAndBias(state, true);
  BuildPairLut(*state.context, params, *state.pair_lut);
  AttentionForwardFlags flags;
  flags.pair_mixing = true;
  state.context->AttentionForward(params, *state.score_lut, *state.pair_lut, *state.grad,
                                  *state.hess, *state.buffers, false, flags);
}

}  // namespace ferrowick
