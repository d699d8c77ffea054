#include "engine/attention/refit_state.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <omp.h>

#include "core/config.h"
#include "core/random.h"
#include "engine/attention/attention_forward.h"

namespace ferrowick {

namespace {

// Rows per counting chunk, at least; the chunks never change the buckets (a stable counting
// sort has one result), they only bound the per-chunk counters to 64 x leaves.
constexpr size_t kBucketChunk = 16384;
constexpr size_t kMaxBucketChunks = 64;

}  // namespace

namespace {

// Rows per counting chunk of a bucket sort and how many chunks there are for n rows.
size_t BucketChunk(size_t n) {
  return std::max(kBucketChunk, (n + kMaxBucketChunks - 1) / kMaxBucketChunks);
}

// Counting pass of a stable bucket sort: offsets (L + 1 prefix entries) and, per chunk of
// BucketChunk(n) rows, the first position of each leaf that chunk writes, at counts[c * L + l].
std::vector<int32_t> BucketWritePositions(const int16_t* leaf, size_t n, size_t L, bool parallel,
                                          std::vector<int32_t>& offsets) {
  offsets.assign(L + 1, 0);
  const size_t chunk = BucketChunk(n);
  const size_t chunks = (n + chunk - 1) / chunk;
  std::vector<int32_t> counts(chunks * L, 0);
#pragma omp parallel for schedule(static) if (parallel)
  for (size_t c = 0; c < chunks; ++c) {
    int32_t* cnt = counts.data() + c * L;
    const size_t end = std::min(n, (c + 1) * chunk);
    for (size_t i = c * chunk; i < end; ++i) {
      const int l = leaf[i];
      if (l >= 0 && static_cast<size_t>(l) < L) cnt[l] += 1;
    }
  }
  for (size_t l = 0; l < L; ++l) {
    int32_t total = 0;
    for (size_t c = 0; c < chunks; ++c) total += counts[c * L + l];
    offsets[l + 1] = offsets[l] + total;
  }
  for (size_t l = 0; l < L; ++l) {
    int32_t at = offsets[l];
    for (size_t c = 0; c < chunks; ++c) {
      const int32_t here = counts[c * L + l];
      counts[c * L + l] = at;
      at += here;
    }
  }
  return counts;
}

// Scatter pass of a stable bucket sort of rows 0 .. n-1 by leaf: fills offsets and calls
// put(position, leaf, row) for every row with a leaf in [0, L), each leaf's rows in ascending
// order.
template <class Put>
void ScatterByLeaf(const int16_t* leaf, size_t n, size_t L, std::vector<int32_t>& offsets,
                   Put&& put) {
  const bool parallel = n >= 4 * kBucketChunk;
  std::vector<int32_t> counts = BucketWritePositions(leaf, n, L, parallel, offsets);
  const size_t chunk = BucketChunk(n);
  const size_t chunks = (n + chunk - 1) / chunk;
#pragma omp parallel for schedule(static) if (parallel)
  for (size_t c = 0; c < chunks; ++c) {
    int32_t* pos = counts.data() + c * L;
    const size_t end = std::min(n, (c + 1) * chunk);
    for (size_t i = c * chunk; i < end; ++i) {
      const int l = leaf[i];
      if (l >= 0 && static_cast<size_t>(l) < L) put(pos[l]++, l, i);
    }
  }
}

}  // namespace

void BucketRowsByLeaf(const int16_t* leaf, size_t n, int num_leaves, std::vector<int32_t>& offsets,
                      std::vector<int32_t>& rows) {
  // n entries: rows with no valid leaf leave zeros at the end.
  rows.assign(n, 0);
  int32_t* out = rows.data();
  ScatterByLeaf(leaf, n, static_cast<size_t>(num_leaves > 0 ? num_leaves : 0), offsets,
                [out](int32_t at, int, size_t i) { out[at] = static_cast<int32_t>(i); });
}

void BucketPairsByLeaf(const int16_t* leaf, size_t n, int num_leaves, const double* grad,
                       const double* hess, std::vector<int32_t>& offsets, double* pairs,
                       std::vector<int32_t>& first_rows) {
  const size_t L = static_cast<size_t>(num_leaves > 0 ? num_leaves : 0);
  first_rows.assign(L, -1);
  int32_t* first = first_rows.data();
  ScatterByLeaf(leaf, n, L, offsets, [&](int32_t at, int l, size_t i) {
    if (at == offsets[static_cast<size_t>(l)]) first[l] = static_cast<int32_t>(i);
    pairs[2 * static_cast<size_t>(at)] = grad[i];
    pairs[2 * static_cast<size_t>(at) + 1] = hess[i];
  });
}

void SumPairsByBucket(const std::vector<int32_t>& offsets, const double* pairs, double* grad_sums,
                      double* hess_sums) {
  const int L = static_cast<int>(offsets.size()) - 1;
  const double* gh = pairs;
#pragma omp parallel for schedule(dynamic, 1) if (offsets[L] >= 16384)
  for (int l = 0; l < L; ++l) {
    double g = 0.0;
    double h = 0.0;
    for (int32_t i = offsets[l]; i < offsets[l + 1]; ++i) {
      g += gh[2 * static_cast<size_t>(i)];
      h += gh[2 * static_cast<size_t>(i) + 1];
    }
    grad_sums[l] = g;
    hess_sums[l] = h;
  }
}

void SumByBucket(const std::vector<int32_t>& offsets, const std::vector<int32_t>& rows, int K,
                 const double* grad, const double* hess, double* grad_sums, double* hess_sums) {
  const int L = static_cast<int>(offsets.size()) - 1;
  const size_t Ks = static_cast<size_t>(K);
  const int32_t* ids = rows.data();
  // Each leaf is summed by one thread in ascending row order; leaves are independent. The sums
  // run in locals and are stored once, so threads never write to each other's cache lines while
  // summing.
  constexpr size_t kLocal = 64;
#pragma omp parallel for schedule(dynamic, 1) if (rows.size() * Ks >= 16384)
  for (int l = 0; l < L; ++l) {
    double local[2 * kLocal];
    std::vector<double> heap;
    double* G = local;
    if (Ks > kLocal) {
      heap.resize(2 * Ks);
      G = heap.data();
    }
    double* H = G + Ks;
    for (size_t k = 0; k < Ks; ++k) {
      G[k] = 0.0;
      H[k] = 0.0;
    }
    const int32_t begin = offsets[l];
    const int32_t end = offsets[l + 1];
    if (Ks == 1) {
      double g = 0.0;
      double h = 0.0;
      for (int32_t i = begin; i < end; ++i) {
        const size_t r = static_cast<size_t>(ids[i]);
        g += grad[r];
        h += hess[r];
      }
      G[0] = g;
      H[0] = h;
    } else {
      for (int32_t i = begin; i < end; ++i) {
        const size_t r = static_cast<size_t>(ids[i]);
        for (size_t k = 0; k < Ks; ++k) {
          G[k] += grad[r * Ks + k];
          H[k] += hess[r * Ks + k];
        }
      }
    }
    std::copy(G, G + Ks, grad_sums + static_cast<size_t>(l) * Ks);
    std::copy(H, H + Ks, hess_sums + static_cast<size_t>(l) * Ks);
  }
}

void SumTokenLeaves(const LeafBuckets& buckets, int K, const double* grad, const double* hess,
                    TokenLeafSums& sums) {
  const size_t T = static_cast<size_t>(buckets.num_tokens);
  sums.grad.resize(T);
  sums.hess.resize(T);
  for (size_t p = 0; p < T; ++p) {
    const size_t cells = (buckets.offsets[p].size() - 1) * static_cast<size_t>(K);
    sums.grad[p].assign(cells, 0.0);
    sums.hess[p].assign(cells, 0.0);
    SumByBucket(buckets.offsets[p], buckets.rows[p], K, grad, hess, sums.grad[p].data(),
                sums.hess[p].data());
  }
}

void BuildLeafBuckets(LeafBuckets& buckets, const AttentionBuffers& buffers, int num_tokens,
                      int gate_leaves, const std::vector<int32_t>& leaves_per_token, int num_rows) {
  const int T = num_tokens;
  const size_t n = num_rows > 0 ? static_cast<size_t>(num_rows) : 0;
  const size_t stride = static_cast<size_t>(buffers.num_rows);
  buckets.num_tokens = T;
  buckets.leaves.assign(static_cast<size_t>(T) + 1, 0);
  for (int p = 0; p < T; ++p) buckets.leaves[p] = leaves_per_token[p];
  buckets.leaves[T] = gate_leaves;
  buckets.offsets.resize(static_cast<size_t>(T) + 1);
  buckets.rows.resize(static_cast<size_t>(T) + 1);
  for (int b = 0; b <= T; ++b) {
    BucketRowsByLeaf(buffers.leaf_index.data() + static_cast<size_t>(b) * stride, n,
                     buckets.leaves[b], buckets.offsets[b], buckets.rows[b]);
  }
}

void RowMajorLeaves(const AttentionBuffers& buffers, int num_tokens, std::vector<int16_t>& out) {
  const size_t n = static_cast<size_t>(buffers.num_rows);
  const size_t Ts = static_cast<size_t>(num_tokens);
  out.resize(n * Ts);
  const int16_t* src = buffers.leaf_index.data();
  int16_t* dst = out.data();
#pragma omp parallel for schedule(static) if (n * Ts >= (size_t{1} << 18))
  for (size_t r = 0; r < n; ++r) {
    for (size_t p = 0; p < Ts; ++p) dst[r * Ts + p] = src[p * n + r];
  }
}

RefitState::RefitState(const Config& config_in, const std::vector<double>& grad_in,
                       const std::vector<double>& hess_in, AttentionBuffers& buffers_in,
                       AttentionParams& params_in, const AttentionContext& context_in,
                       ScoreLut& score_lut_in, PairLut& pair_lut_in)
    : config(&config_in),
      grad(&grad_in),
      hess(&hess_in),
      buffers(&buffers_in),
      params(&params_in),
      context(&context_in),
      score_lut(&score_lut_in),
      pair_lut(&pair_lut_in),
      num_rows(buffers_in.num_rows) {}

void RefitState::BucketRows() {
  BuildLeafBuckets(buckets, *buffers, params->num_tokens, params->gate_leaves,
                   params->leaves_per_token, num_rows);
  row_leaves.clear();  // the pair refit forms them anew from these leaves
}

namespace {

double SumOfSquares(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) {
    const double y = static_cast<double>(x);
    s += y * y;
  }
  return s;
}

// A leaf's entropy term, from one of its rows' attention and log-attention (every row of a leaf
// carries the same ones with leaf-ordered pairs).
inline double LeafEntropyTerm(float att, double lambda_ent, float log_att) {
  double ent = 0.0;
  ent += static_cast<double>(att) * lambda_ent * static_cast<double>(log_att);
  return ent;
}

// The row terms of rows [begin, end) in row order, each from its leaf's delta and entropy term;
// kWrite also stores every row's delta and, where tw is given, its token weight from its leaf's.
template <bool kWrite>
inline double LeafSliceTerm(size_t begin, size_t end, const int16_t* leaf, const double* grad,
                            const double* hess, const double* leaf_delta,
                            const double* leaf_entropy, bool entropy, const float* leaf_weight,
                            double* delta, float* tw) {
  double slice = 0.0;
  for (size_t r = begin; r < end; ++r) {
    const size_t l = static_cast<size_t>(leaf[r]);
    const double d = leaf_delta[l];
    if constexpr (kWrite) {
      delta[r] = d;
      if (tw) tw[r] = leaf_weight[l];
    }
    double row = 0.0;
    row += 0.5 * hess[r] * (d * d) + d * grad[r];
    if (entropy) row += leaf_entropy[l];
    slice += row;
  }
  return slice;
}

}  // namespace

double RefitObjective(const RefitState& state) {
  const Config& config = *state.config;
  const AttentionBuffers& buf = *state.buffers;
  const size_t n = state.num_rows > 0 ? static_cast<size_t>(state.num_rows) : 0;
  const size_t K = static_cast<size_t>(buf.num_outputs);
  const size_t HT = static_cast<size_t>(buf.num_heads) * static_cast<size_t>(buf.num_tokens);
  const double lambda_ent = config.lambda_ent;
  const bool entropy = lambda_ent > 0.0;
  const double* grad = state.grad->data();
  const double* hess = state.hess->data();
  const double* delta = buf.delta.data();
  const float* att = buf.attention.data();
  const float* log_att = buf.log_attention.data();

  // Data and entropy terms: 64 fixed row slices whose sums are added in slice order.
  double partial[kSumChunks];
  const unsigned __int128 cost =
      static_cast<unsigned __int128>(entropy ? HT + 1 : 1) * n * K;
  const bool parallel = cost > 32767u;
  // With leaf-ordered pairs every row carries its token leaf's delta and attention (see
  // LeafBuckets), so a row's terms need only its leaf's values besides its own g and h.
  const LeafBuckets& buckets = state.buckets;
  const bool by_leaf = buckets.token_pairs != nullptr && K == 1 && HT == 1 &&
                       buckets.offsets[0].back() == static_cast<int32_t>(n);
  std::vector<double> leaf_delta;
  std::vector<double> leaf_entropy;
  if (by_leaf) {
    const size_t L = buckets.first_rows.size();
    leaf_delta.assign(L, 0.0);
    leaf_entropy.assign(L, 0.0);
    for (size_t l = 0; l < L; ++l) {
      const int32_t r = buckets.first_rows[l];
      if (r < 0) continue;
      leaf_delta[l] = delta[r];
      const size_t at = RowWeightAt(buf, static_cast<size_t>(r), HT);
      leaf_entropy[l] = LeafEntropyTerm(att[at], lambda_ent, log_att[at]);
    }
  }
  const int16_t* leaf = buf.leaf_index.data();
#pragma omp parallel for schedule(static) if (parallel)
  for (int s = 0; s < kSumChunks; ++s) {
    const size_t begin = ChunkBegin(n, s);
    const size_t end = ChunkBegin(n, s + 1);
    if (by_leaf) {
      partial[s] = LeafSliceTerm<false>(begin, end, leaf, grad, hess, leaf_delta.data(),
                                        leaf_entropy.data(), entropy, nullptr, nullptr, nullptr);
      continue;
    }
    double slice = 0.0;
    for (size_t r = begin; r < end; ++r) {
      const size_t at = RowWeightAt(buf, r, HT);
      slice += RefitRowTerm(K, HT, lambda_ent, delta + r * K, grad + r * K, hess + r * K,
                            att + at, log_att + at);
    }
    partial[s] = slice;
  }
  double rows_term = 0.0;
  for (int s = 0; s < kSumChunks; ++s) rows_term += partial[s];
  const double q = AddRefitRidges(state, rows_term);
  state.last_objective = q;
  state.has_last_objective = true;
  return q;
}

bool SingleTokenForwardObjective(const RefitState& state, bool value_weights, double* q) {
  const Config& config = *state.config;
  AttentionBuffers& buf = *state.buffers;
  const AttentionParams& P = *state.params;
  const ScoreLut& lut = *state.score_lut;
  const LeafBuckets& buckets = state.buckets;
  const size_t n = state.num_rows > 0 ? static_cast<size_t>(state.num_rows) : 0;
  if (buckets.token_pairs == nullptr || state.output_grad_needed || config.tier != 0 ||
      P.num_tokens != 1 || P.num_heads != 1 || P.num_outputs != 1 || P.gate_leaves != 1 ||
      buf.num_outputs != 1 || buf.num_tokens != 1 || buf.num_heads != 1 ||
      !buf.score_grad.empty() || !buf.token_outputs.empty() ||
      buckets.offsets.empty() || buckets.offsets[0].back() != static_cast<int32_t>(n) ||
      static_cast<size_t>(buf.num_rows) != n) {
    return false;
  }
  const size_t L = buckets.first_rows.size();
  const float head_weight = P.head_weights[0];
  const float* values = P.leaf_values.data() + P.value_offsets[0];
  const double lambda_ent = config.lambda_ent;
  const bool entropy = lambda_ent > 0.0;
  std::vector<double> leaf_delta(L, 0.0);
  std::vector<double> leaf_entropy(L, 0.0);
  std::vector<float> leaf_weight(L, 0.0f);
  for (size_t l = 0; l < L; ++l) {
    const int32_t r0 = buckets.first_rows[l];
    if (r0 < 0) continue;
    // The one-token row body with gate leaf 0.
    float at = 0.0f;
    float la = 0.0f;
    SoleTokenAttention(lut.scores[l], &at, &la);
    const float a = 0.0f + at * head_weight;
    double d = 0.0;
    d += static_cast<double>(values[l] * a);
    // Shared row weights take row 0's, which are its leaf's.
    const size_t r = static_cast<size_t>(r0);
    if (!buf.shared_row_weights || r == 0) {
      buf.log_attention[r] = la;
      buf.attention[r] = at;
      if (value_weights) buf.value_weights[r] = a;
    }
    leaf_weight[l] = a;
    leaf_delta[l] = d;
    leaf_entropy[l] = LeafEntropyTerm(at, lambda_ent, la);
  }
  const double* grad = state.grad->data();
  const double* hess = state.hess->data();
  const int16_t* leaf = buf.leaf_index.data();
  double* delta = buf.delta.data();
  float* tw = buf.shared_row_weights ? nullptr : buf.token_weights.data();
  if (buf.shared_row_weights && n > 0) {
    buf.token_weights[0] = leaf_weight[static_cast<size_t>(buf.leaf_index[0])];
  }
  double partial[kSumChunks];
#pragma omp parallel for schedule(static) if (n > 32767u)
  for (int s = 0; s < kSumChunks; ++s) {
    const size_t begin = ChunkBegin(n, s);
    const size_t end = ChunkBegin(n, s + 1);
    partial[s] = LeafSliceTerm<true>(begin, end, leaf, grad, hess, leaf_delta.data(),
                                     leaf_entropy.data(), entropy, leaf_weight.data(), delta, tw);
  }
  double rows_term = 0.0;
  for (int s = 0; s < kSumChunks; ++s) rows_term += partial[s];
  *q = AddRefitRidges(state, rows_term);
  state.last_objective = *q;
  state.has_last_objective = true;
  return true;
}

double AddRefitRidges(const RefitState& state, double rows_term) {
  const Config& config = *state.config;
  const AttentionParams& params = *state.params;
  double q = rows_term;
  q += 0.5 * config.lambda_v * SumOfSquares(params.leaf_values);
  if (params.attention_mode == "score_tree") {
    q += 0.5 * config.lambda_z * SumOfSquares(params.gate_queries);
  } else {
    q += 0.5 * config.lambda_q * SumOfSquares(params.gate_queries) +
         0.5 * config.lambda_k * SumOfSquares(params.token_keys);
  }
  if (config.tier >= 2) {
    q += 0.5 * config.lambda_q * SumOfSquares(params.pair_queries) +
         0.5 * config.lambda_k * SumOfSquares(params.pair_keys);
  }
  return q;
}

void RefitLeafValues(RefitState& state) {
  const Config& config = *state.config;
  AttentionBuffers& buf = *state.buffers;
  AttentionParams& params = *state.params;
  const int T = params.num_tokens;
  const int K = params.num_outputs;
  const size_t Ts = static_cast<size_t>(T);
  const size_t Ks = static_cast<size_t>(K);
  const double lambda_v = config.lambda_v;
  const double eps = config.eps_damping;
  const double* grad = state.grad->data();
  const double* hess = state.hess->data();
  const float* value_weights = buf.value_weights.data();
  // Shared row weights: every row reads the one value.
  const size_t vs = buf.shared_row_weights ? 0 : Ts;
  double* delta = buf.delta.data();
  double* output_grad = buf.output_grad.data();

  const size_t n = static_cast<size_t>(state.num_rows);
  const size_t stride = static_cast<size_t>(buf.num_rows);
  std::vector<double> steps;
  std::vector<double> sums;
  // With one output and a team, each token's leaf sums add terms that the previous token's row
  // update (the first token's: a pass of their own) left by row: the same products, added leaf by
  // leaf in ascending row order from the buckets, but the leaves side by side instead of one pass
  // over every row on the calling thread.
  const bool by_leaf = Ks == 1 && n >= 16384 && omp_get_max_threads() > 1 &&
                       state.buckets.token_pairs == nullptr;
  double* terms = nullptr;
  if (by_leaf) {
    state.leaf_terms.resize(2 * n);
    terms = state.leaf_terms.data();
#pragma omp parallel for schedule(static)
    for (size_t r = 0; r < n; ++r) {
      const double c = static_cast<double>(value_weights[r * vs]);
      terms[2 * r] = c * output_grad[r];
      terms[2 * r + 1] = c * c * hess[r];
    }
  }
  for (int p = 0; p < T; ++p) {
    const int lp = params.leaves_per_token[p];
    const size_t L = static_cast<size_t>(lp > 0 ? lp : 0);
    const std::vector<int32_t>& off = state.buckets.offsets[p];
    const int32_t* rows = state.buckets.rows[p].data();
    float* values = params.leaf_values.data() + params.value_offsets[p];
    const int16_t* leaf = buf.leaf_index.data() + static_cast<size_t>(p) * stride;
    steps.assign(L * Ks, 0.0);
    // The Newton step of leaf l from its gradient and curvature sums (K each).
    auto step_leaf = [&](int l, const double* gsum, const double* hsum) {
      float* v = values + static_cast<size_t>(l) * Ks;
      double* step = steps.data() + static_cast<size_t>(l) * Ks;
      for (size_t k = 0; k < Ks; ++k) {
        const double G = lambda_v * static_cast<double>(v[k]) + gsum[k];
        const double Hc = lambda_v + hsum[k];
        const double denom = eps > Hc ? eps : Hc;
        const float st = static_cast<float>(-G / denom);
        v[k] += st;
        step[k] = static_cast<double>(st);
      }
    };
    if (Ks == 1) {
      // One pass over the rows in order adds each row to its leaf's sums, so every leaf still
      // adds its rows in ascending order; cheaper than gathering each leaf's rows.
      sums.assign(2 * L, 0.0);
      double* gs = sums.data();
      double* hs = gs + L;
      const double* pairs = state.buckets.token_pairs;
      if (p == 0 && pairs != nullptr) {
        // Every row of a leaf has the leaf's value weight and delta, so its residual is
        // delta h + g from its own pair: each leaf streams its stretch of the leaf-ordered pairs,
        // rows in ascending order, and the leaves run in parallel.
        const double* gh = pairs;
        const int32_t* first = state.buckets.first_rows.data();
#pragma omp parallel for schedule(dynamic, 1) if (off[lp] >= 16384)
        for (int l = 0; l < lp; ++l) {
          if (off[l + 1] == off[l]) continue;
          const size_t r0 = static_cast<size_t>(first[l]);
          const double c = static_cast<double>(value_weights[r0 * vs]);
          const double d = delta[r0];
          double g = 0.0;
          double h = 0.0;
          for (int32_t i = off[l]; i < off[l + 1]; ++i) {
            const double hv = gh[2 * static_cast<size_t>(i) + 1];
            const double og = d * hv + gh[2 * static_cast<size_t>(i)];
            g += c * og;
            h += c * c * hv;
          }
          gs[l] = g;
          hs[l] = h;
        }
      } else if (by_leaf) {
#pragma omp parallel for schedule(dynamic, 1)
        for (int l = 0; l < lp; ++l) {
          double g = 0.0;
          double h = 0.0;
          for (int32_t i = off[l]; i < off[l + 1]; ++i) {
            const size_t r = static_cast<size_t>(rows[i]);
            g += terms[2 * r];
            h += terms[2 * r + 1];
          }
          gs[l] = g;
          hs[l] = h;
        }
      } else {
        for (size_t r = 0; r < n; ++r) {
          const int l = leaf[r];
          if (l < 0 || l >= lp) continue;
          const double c = static_cast<double>(value_weights[r * vs + p]);
          gs[l] += c * output_grad[r];
          hs[l] += c * c * hess[r];
        }
      }
      for (int l = 0; l < lp; ++l) {
        if (off[l + 1] != off[l]) step_leaf(l, gs + l, hs + l);
      }
    } else {
      // Leaf sums: one thread per leaf, rows in ascending order, sums in locals.
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<size_t>(off[lp]) * Ks >= 16384)
      for (int l = 0; l < lp; ++l) {
        const int32_t begin = off[l];
        const int32_t end = off[l + 1];
        if (begin == end) continue;
        constexpr size_t kLocalOutputs = 64;
        double local[2 * kLocalOutputs];
        std::vector<double> heap;
        double* gsum = local;
        if (Ks > kLocalOutputs) {
          heap.assign(2 * Ks, 0.0);
          gsum = heap.data();
        }
        double* hsum = gsum + Ks;
        for (size_t k = 0; k < Ks; ++k) {
          gsum[k] = 0.0;
          hsum[k] = 0.0;
        }
        for (int32_t i = begin; i < end; ++i) {
          const size_t r = static_cast<size_t>(rows[i]);
          const double c = static_cast<double>(value_weights[r * vs + p]);
          for (size_t k = 0; k < Ks; ++k) {
            gsum[k] += c * output_grad[r * Ks + k];
            hsum[k] += c * c * hess[r * Ks + k];
          }
        }
        step_leaf(l, gsum, hsum);
      }
    }
    // Row update in row order, so that each thread writes its own stretch of delta and
    // output_grad. The row output is linear in the leaf value with coefficient c, so this stays
    // exact.
    const double* step_of = steps.data();
    if (Ks == 1 && p == 0 && state.buckets.token_pairs != nullptr) {
      // Every row of a leaf holds the leaf's delta and value weight, so all of them get the same
      // new delta, formed once per leaf before any row is written.
      std::vector<double> new_delta(L, 0.0);
      for (size_t l = 0; l < L; ++l) {
        const int32_t r0 = state.buckets.first_rows[l];
        if (r0 < 0) continue;
        const double c = static_cast<double>(value_weights[static_cast<size_t>(r0) * vs]);
        new_delta[l] = delta[r0] + step_of[l] * c;
      }
      if (!state.output_grad_needed) {
#pragma omp parallel for schedule(static) if (n >= 16384)
        for (size_t r = 0; r < n; ++r) {
          const int l = leaf[r];
          if (l >= 0 && l < lp) delta[r] = new_delta[static_cast<size_t>(l)];
        }
        continue;
      }
#pragma omp parallel for schedule(static) if (n >= 16384)
      for (size_t r = 0; r < n; ++r) {
        const int l = leaf[r];
        if (l < 0 || l >= lp) continue;
        const double d = new_delta[static_cast<size_t>(l)];
        delta[r] = d;
        output_grad[r] = d * hess[r] + grad[r];
      }
      continue;
    }
    if (by_leaf) {
      // The update, then the next token's terms from the residual it leaves.
      const bool next = p + 1 < T;
#pragma omp parallel for schedule(static)
      for (size_t r = 0; r < n; ++r) {
        const int l = leaf[r];
        if (l >= 0 && l < lp) {
          const double c = static_cast<double>(value_weights[r * vs + p]);
          delta[r] += step_of[l] * c;
          output_grad[r] = delta[r] * hess[r] + grad[r];
        }
        if (!next) continue;
        const double c = static_cast<double>(value_weights[r * vs + p + 1]);
        terms[2 * r] = c * output_grad[r];
        terms[2 * r + 1] = c * c * hess[r];
      }
      continue;
    }
#pragma omp parallel for schedule(static) if (n * Ks >= 16384)
    for (size_t r = 0; r < n; ++r) {
      const int l = leaf[r];
      if (l < 0 || l >= lp) continue;
      const double c = static_cast<double>(value_weights[r * vs + p]);
      const double* step = step_of + static_cast<size_t>(l) * Ks;
      for (size_t k = 0; k < Ks; ++k) {
        const size_t j = r * Ks + k;
        delta[j] += step[k] * c;
        output_grad[j] = delta[j] * hess[j] + grad[j];
      }
    }
  }
}

}  // namespace ferrowick
