/*
 * Builds the whole refit problem inside one Problem object and supplies exact comparisons for the
 * tests that use it. The constructor fills the Config from a Shape and applies the caller's tweak,
 * then draws leaf indices, gradients, hessians and parameters from one seeded stream. It rebuilds
 * the lookup tables and runs a forward pass with every flag set. Only after that does it build the
 * RefitState, bucket its rows, and build the LineSearchState from those members. RefitStep runs
 * one refit as a boosting iteration would, while PairScoreDerivativeArrays and RunGeneralRowBody
 * compute reference results. SameBytes, AllParams and SameBuffers let tests demand bit-for-bit
 * agreement.
 */
#pragma once
// A small random attention-refit problem shared by the refit and line-search tests: random leaf
// assignment (with one empty token leaf and one empty gate leaf), random gradients, positive
// hessians and random attention parameters, after a full forward pass.
#include <omp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "core/token_plan.h"
#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_forward.h"
#include "engine/attention/attention_params.h"
#include "engine/attention/head_weight_refit.h"
#include "engine/attention/line_search.h"
#include "engine/attention/query_key_refit.h"
#include "engine/attention/refit_state.h"

namespace ferrowick {
namespace testing_refit {

// The arithmetic checks run on one thread; thread-count independence has tests of its own.
class ScopedThreads {
 public:
  // Records the current OpenMP thread count, sets n, and the destructor restores it; copying is
  // deleted so the restore runs only once.
  explicit ScopedThreads(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ScopedThreads() { omp_set_num_threads(saved_); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

 private:
  int saved_;
};

// The pair-score derivatives (curvatures when `curvature`) of every row as the buffers stand,
// [row][h][p][m].
inline std::vector<float> PairScoreDerivativeArrays(const Config& config, const AttentionParams& P,
                                                    const AttentionBuffers& B,
                                                    const std::vector<double>& hess, bool curvature) {
  // The terms are built once from the buffers as they stand, so the derivatives reflect the last
  // forward pass.
  const PairScoreTerms terms = MakePairScoreTerms(config, P, B, hess);
  const size_t n = static_cast<size_t>(B.num_rows), T = static_cast<size_t>(P.num_tokens);
  const size_t H = static_cast<size_t>(P.num_heads), K = static_cast<size_t>(P.num_outputs);
  // v holds this row's leaf values for every token, T x K; g and c receive one head and source
  // token's values across all T targets.
  std::vector<float> out(n * H * T * T), v(T * K), g(T), c(T);
  std::vector<double> mean(K);
  for (size_t r = 0; r < n; ++r) {
    for (size_t p = 0; p < T; ++p) {
      // leaf_index is token-major: token p's leaf for row r sits at p * n + r.
      const size_t l = static_cast<size_t>(B.leaf_index[p * n + r]);
      // Token p's values start at value_offsets[p], with K consecutive values per leaf.
      for (size_t k = 0; k < K; ++k) v[p * K + k] = P.leaf_values[P.value_offsets[p] + l * K + k];
    }
    for (size_t h = 0; h < H; ++h)
      for (size_t p = 0; p < T; ++p) {
        PairScoreDerivatives(terms, r, static_cast<int>(h), static_cast<int>(p), v.data(), mean.data(),
                             g.data(), c.data());
        // Flat index ((r * H + h) * T + p) * T + m; with T = 3 and H = 2, row 1, head 0, p 2, m 1
        // lands at ((2 + 0) * 3 + 2) * 3 + 1 = 25.
        for (size_t m = 0; m < T; ++m) out[((r * H + h) * T + p) * T + m] = curvature ? c[m] : g[m];
      }
  }
  return out;
}

// The general row body over every row on the calling thread, with the pass the driver would run:
// the reference for the driver's specialised row forms.
inline void RunGeneralRowBody(const AttentionContext& ctx, const AttentionParams& params,
                              const ScoreLut& score_lut, const PairLut& pair_lut,
                              const std::vector<double>& grad, const std::vector<double>& hess,
                              AttentionBuffers& buffers, bool uniform,
                              const AttentionForwardFlags& flags) {
  // The general body stores every row's weights.
  ExpandSharedRowWeights(buffers);
  // Refit inputs are allocated only when score_grad is empty, so buffers that are already sized
  // are reused.
  if (buffers.score_grad.empty()) AllocateRefitInputs(buffers);
  const AttentionForwardPass pass =
      MakeAttentionForwardPass(ctx, params, score_lut, pair_lut, grad, hess, buffers, uniform, flags);
  // One scratch, sized for T tokens, H heads and K outputs, serves every row in turn on this
  // thread.
  AttentionRowScratch scratch;
  scratch.Resize(params.num_tokens, params.num_heads, params.num_outputs);
  for (int32_t r = 0; r < buffers.num_rows; ++r) AttentionForwardRows(pass, r, scratch);
}

// Six flags, all set; kConsistentFlags differs only in the last one.
constexpr AttentionForwardFlags kAllFlags{true, true, true, true, true, true};
constexpr AttentionForwardFlags kConsistentFlags{true, true, true, true, true, false};

// Default sizes: n rows, T tokens, H heads, K outputs per row, G gate leaves and d for the
// attention width, all fed into Config, buffers and parameters below.
struct Shape {
  int n = 300;
  int T = 3;
  int H = 2;
  int K = 1;
  int G = 4;
  int d = 3;
  int tier = 2;
  int leaves = 0;  // leaves of every token tree; 0: 3 to 5, by token
  std::string mode = "qk_leaf";
  double param_scale = 0.8;  // spread of the random queries, keys and scores
  double grad_scale = 1.0;
  uint64_t seed = 1;
};

// Labels a shape in failure messages; G, d, leaves and seed are left out.
inline std::string Describe(const Shape& s) {
  return "n=" + std::to_string(s.n) + " T=" + std::to_string(s.T) + " H=" + std::to_string(s.H) +
         " K=" + std::to_string(s.K) + " tier=" + std::to_string(s.tier) + " mode=" + s.mode;
}

struct Problem {
  Shape s;
  Config config;
  TokenPlan plan;
  AttentionBuffers buffers;
  AttentionParams params;
  AttentionContext context;
  ScoreLut score_lut;
  PairLut pair_lut;
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<int> leaves;
  std::unique_ptr<RefitState> refit;
  std::unique_ptr<LineSearchState> search;

  // `tweak` may adjust the Config before anything is built.
  template <typename Tweak>
  Problem(const Shape& shape, Tweak tweak) : s(shape) {
    // The Config is filled from the shape before tweak runs, so a tweak can override any of these
    // fields.
    config.tier = s.tier;
    config.num_tokens = s.T;
    config.num_heads = s.H;
    config.d_attn = s.d;
    config.attention_mode = s.mode;
    config.eta_attn = 0.5;
    config.lambda_ent = 0.01;
    config.lambda_div = 0.0;
    tweak(config);
    // Only the plan's token count is set; its feature lists stay empty.
    plan.num_tokens = s.T;
    // Each shape seed gives its own stream, and every random value below comes from it in a fixed
    // order, so a shape always yields the same problem.
    Xorshift128Plus rng = SeedStream(s.seed * 0x100000001B3ULL + 7);
    auto uni = [&](double lo, double hi) { return lo + (hi - lo) * rng.NextUniform(); };

    for (int p = 0; p < s.T; ++p) {
      // With leaves at 0, token p gets 3 + (p + seed) % 3 leaves: seed 1 gives 4, 5 and 3 for
      // tokens 0, 1 and 2.
      leaves.push_back(s.leaves > 0 ? s.leaves : 3 + (p + static_cast<int>(s.seed)) % 3);
    }
    InitAttentionBuffers(buffers, s.n, s.T, s.H, s.K, s.tier);
    if (buffers.score_grad.empty()) AllocateRefitInputs(buffers);
    const size_t n = static_cast<size_t>(s.n);
    // p runs through T inclusive: slot T of leaf_index is the gate, with G leaves.
    for (int p = 0; p <= s.T; ++p) {
      // Token 0's last leaf and the gate's last leaf receive no rows.
      const int count = p == s.T ? s.G : leaves[p];
      // Drawing from count - 1 leaves for token 0 and for the gate leaves their last leaf without
      // rows; G = 4 gives gate leaves 0 to 2 only.
      const int used = (p == 0 || p == s.T) ? count - 1 : count;
      for (size_t i = 0; i < n; ++i) {
        buffers.leaf_index[static_cast<size_t>(p) * n + i] =
            static_cast<int16_t>(rng.Next() % static_cast<uint64_t>(used));
      }
    }
    grad.resize(n * s.K);
    hess.resize(n * s.K);
    for (size_t i = 0; i < grad.size(); ++i) {
      grad[i] = uni(-1.0, 1.0) * s.grad_scale;
      // Hessians are drawn from [0.2, 1.5), so they are always positive.
      hess[i] = uni(0.2, 1.5);
    }

    // The parameters are allocated first, and Initialize then reads the context built from config
    // and plan together with the gradients and buffers.
    params.Allocate(s.T, s.H, s.K, s.d, s.mode, s.G, leaves, s.tier);
    context = AttentionContext(config, s.n, plan);
    params.Initialize(context, grad, hess, buffers);
    const double a = s.param_scale;
    // Initialized leaf values are perturbed, not replaced; the queries, keys and biases are
    // overwritten, token keys only in qk_leaf mode.
    for (float& v : params.leaf_values) v += static_cast<float>(uni(-0.5, 0.5));
    for (float& v : params.gate_queries) v = static_cast<float>(uni(-a, a));
    if (s.mode == "qk_leaf") {
      for (float& v : params.token_keys) v = static_cast<float>(uni(-a, a));
    }
    for (float& v : params.pair_queries) v = static_cast<float>(uni(-a, a));
    for (float& v : params.pair_keys) v = static_cast<float>(uni(-a, a));
    for (auto& row : params.token_bias)
      for (float& v : row) v = static_cast<float>(uni(-0.3, 0.3));
    for (auto& hp : params.pair_bias)
      for (auto& row : hp)
        for (float& v : row) v = static_cast<float>(uni(-0.3, 0.3));
    for (float& v : params.head_logits) v = static_cast<float>(uni(-0.5, 0.5));
    for (float& v : params.pair_head_logits) v = static_cast<float>(uni(-0.5, 0.5));
    // The logits were just overwritten, so both sets of head weights are recomputed from them.
    params.UpdateHeadWeights();
    params.UpdatePairHeadWeights();

    // Tables and the forward pass must reflect the random parameters before the refit and
    // line-search states are built.
    RebuildTables();
    Forward(false, kAllFlags);
    refit = std::make_unique<RefitState>(config, grad, hess, buffers, params, context, score_lut,
                                         pair_lut);
    // Rows are bucketed before the line-search state is constructed from the refit state.
    refit->BucketRows();
    search = std::make_unique<LineSearchState>(config, *refit, params, buffers, context, score_lut,
                                               pair_lut, grad, hess);
  }

  explicit Problem(const Shape& shape) : Problem(shape, [](Config&) {}) {}
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;

  void RebuildTables() {
    BuildScoreLut(context, params, score_lut);
    if (config.tier >= 2) BuildPairLut(context, params, pair_lut);
  }

  void Forward(bool uniform, const AttentionForwardFlags& flags) {
    context.AttentionForward(params, score_lut, pair_lut, grad, hess, buffers, uniform, flags);
  }

  double Q() const { return RefitObjective(*refit); }

  // One refit step as the boosting iteration runs it; returns the line search's verdict.
  bool RefitStep(bool uniform) {
    // q0 is taken before anything is refit, so the line search measures the step against the
    // objective before it.
    const double q0 = Q();
    RefitLeafValues(*refit);
    // The snapshot falls after the leaf-value refit and before the query-key and head-logit
    // refits; with uniform, only leaf values change before the line search.
    search->Snapshot();
    if (!uniform) {
      RefitQueryKey(*refit);
      // Pair queries and keys are refit only above tier 1, matching the pair table built only from
      // tier 2.
      if (config.tier > 1) RefitPairQueryKey(*refit);
      RefitHeadLogits(*refit);
    }
    return LineSearch(*search, q0);
  }
};

template <typename T, typename A>
bool SameBytes(const std::vector<T, A>& a, const std::vector<T, A>& b) {
  // Compares raw bytes, so -0.0 and 0.0 differ while NaNs with equal bits match; empty vectors are
  // equal without calling memcmp.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Rows are appended in order, so equal results need equal shapes as well as equal values.
inline std::vector<float> Flatten(const std::vector<std::vector<float>>& v) {
  std::vector<float> out;
  for (const auto& row : v) out.insert(out.end(), row.begin(), row.end());
  return out;
}

inline std::vector<float> Flatten(const std::vector<std::vector<std::vector<float>>>& v) {
  std::vector<float> out;
  for (const auto& m : v)
    for (const auto& row : m) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Every learned array of a parameter block, concatenated.
inline std::vector<float> AllParams(const AttentionParams& p) {
  // Nine flat arrays in fixed order, then token and pair biases, so two blocks match only when
  // every array matches position by position.
  std::vector<float> out;
  for (const std::vector<float>* v :
       {&p.leaf_values, &p.gate_queries, &p.token_keys, &p.pair_queries, &p.pair_keys,
        &p.head_logits, &p.pair_head_logits, &p.head_weights, &p.pair_head_weights}) {
    out.insert(out.end(), v->begin(), v->end());
  }
  const std::vector<float> tb = Flatten(p.token_bias);
  const std::vector<float> pb = Flatten(p.pair_bias);
  out.insert(out.end(), tb.begin(), tb.end());
  out.insert(out.end(), pb.begin(), pb.end());
  return out;
}

// Whether two buffer sets agree bit for bit in everything a refit reads.
inline bool SameBuffers(const AttentionBuffers& a, const AttentionBuffers& b) {
  // leaf_index is not among the compared arrays.
  return SameBytes(a.attention, b.attention) && SameBytes(a.log_attention, b.log_attention) &&
         SameBytes(a.token_weights, b.token_weights) && SameBytes(a.pair_attention, b.pair_attention) &&
         SameBytes(a.value_weights, b.value_weights) && SameBytes(a.token_outputs, b.token_outputs) &&
         SameBytes(a.delta, b.delta) && SameBytes(a.output_grad, b.output_grad) &&
         SameBytes(a.score_grad, b.score_grad) && SameBytes(a.score_curv, b.score_curv) &&
         SameBytes(a.pair_score_grad, b.pair_score_grad) &&
         SameBytes(a.pair_score_curv, b.pair_score_curv) &&
         SameBytes(a.score_grad_by_token, b.score_grad_by_token) &&
         SameBytes(a.score_curv_by_token, b.score_curv_by_token);
}

}  // namespace testing_refit
}  // namespace ferrowick
