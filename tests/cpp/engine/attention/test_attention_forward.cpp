/*
 * Tests AttentionForward, which turns the score tables and leaf values into attention, token
 * weights, row outputs, residuals and the derivatives the refits read. Problem builds one random
 * iteration's state. After any parameter change it must call Rebuild, because the pass reads only
 * the tables. The tests cover exact uniform passes, masks, flag-gated stages and pair-map
 * accumulation. They also compare derivatives with central differences of the row objective and
 * check bit-identical results across thread counts, vector levels and the general row body.
 * ExpectSameBuffers compares every buffer byte for byte.
 */
#include "engine/attention/attention_forward.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "core/token_plan.h"
#include "core/vector_exp.h"
#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_params.h"
#include "engine/attention/refit_state.h"
#include "engine/attention/vector_isa.h"
#include "attention_refit_fixture.h"

namespace ferrowick {
namespace {

// All six listed stage flags set. Fields beyond the listed ones keep their defaults.
constexpr AttentionForwardFlags kAll{true, true, true, true, true, true};
constexpr AttentionForwardFlags kNone{false, false, false, false, false, false};

// The defaults give a tier-2, two-head problem with 40 rows and 5 gate leaves, small enough for
// fast finite differences.
struct Shape {
  int n = 40;
  int T = 4;
  int H = 2;
  int K = 2;
  int G = 5;
  int d = 3;
  int tier = 2;
  std::string mode = "qk_leaf";
};

// One iteration's attention state with random leaves, parameters, gradients and hessians.
struct Problem {
  Shape s;
  Config cfg;
  TokenPlan plan;
  AttentionParams P;
  AttentionBuffers B;
  ScoreLut S;
  PairLut L;
  std::vector<double> grad, hess;
  std::vector<int> leaves;

  // The order matters. Buffers are sized before leaf_index is filled, parameters are allocated
  // from the chosen leaf counts, head weights are updated only after their logits are filled, and
  // the tables are rebuilt last so they match the parameters.
  Problem(const Shape& shape, uint64_t seed) : s(shape) {
    cfg.tier = s.tier;
    cfg.num_heads = s.H;
    cfg.d_attn = s.d;
    cfg.attention_mode = s.mode;
    cfg.eta_attn = 0.5;
    cfg.lambda_ent = 0.01;
    cfg.lambda_div = 0.05;
    cfg.eps_damping = 1e-6;
    plan.num_tokens = s.T;
    Xorshift128Plus rng = SeedStream(seed);
    auto uni = [&](double lo, double hi) { return lo + (hi - lo) * rng.NextUniform(); };
    // Leaf counts are 2 + (3p mod 5), which gives 2, 5, 3, 6 for the default 4 tokens.
    for (int p = 0; p < s.T; ++p) leaves.push_back(2 + (p * 3) % 5);
    InitAttentionBuffers(B, s.n, s.T, s.H, s.K, s.tier);
    // Every buffer present, tier 0 too, so that the tests see everything a pass writes.
    if (B.score_grad.empty()) AllocateRefitInputs(B);
    for (int p = 0; p <= s.T; ++p) {
      // Stretch T of leaf_index is the gate row and draws among the G gate leaves; each token's
      // stretch draws among its own leaf count.
      const int count = p < s.T ? leaves[p] : s.G;
      for (int i = 0; i < s.n; ++i) B.leaf_index[p * s.n + i] = static_cast<int16_t>(rng.Next() % count);
    }
    for (int i = 0; i < s.n * s.K; ++i) {
      grad.push_back(uni(-1.0, 1.0));
      // Hessians are drawn from [0.1, 1.1], so every one is positive.
      hess.push_back(uni(0.1, 1.1));
    }
    P.Allocate(s.T, s.H, s.K, s.d, s.mode, s.G, leaves, s.tier);
    auto fill = [&](std::vector<float>& v) {
      for (float& x : v) x = static_cast<float>(uni(-1.0, 1.0));
    };
    fill(P.leaf_values);
    fill(P.gate_queries);
    // Token keys are filled only in qk_leaf mode; in score-tree mode they stay zero.
    if (s.mode == "qk_leaf") fill(P.token_keys);
    fill(P.pair_queries);
    fill(P.pair_keys);
    for (auto& row : P.token_bias) fill(row);
    for (auto& h : P.pair_bias)
      for (auto& row : h) fill(row);
    fill(P.head_logits);
    fill(P.pair_head_logits);
    P.UpdateHeadWeights();
    P.UpdatePairHeadWeights();
    Rebuild();
  }

  AttentionContext Ctx() const { return AttentionContext(cfg, s.n, plan); }
  void Rebuild() {
    BuildScoreLut(Ctx(), P, S);
    // Below tier 2 no pair table is built, and L keeps whatever it held.
    if (s.tier >= 2) BuildPairLut(Ctx(), P, L);
  }
  void Forward(bool uniform, const AttentionForwardFlags& flags) {
    Ctx().AttentionForward(P, S, L, grad, hess, B, uniform, flags);
  }
  int Leaf(int p, int r) const { return B.leaf_index[p * s.n + r]; }
  // A token's values start at value_offsets[p], with K values per leaf.
  float Value(int p, int r, int k) const { return P.leaf_values[P.value_offsets[p] + Leaf(p, r) * s.K + k]; }
  // Per-row head-token index [r][h][p]. HTT appends a key token m for the pair arrays.
  size_t HT(int r, int h, int p) const { return (static_cast<size_t>(r) * s.H + h) * s.T + p; }
  size_t HTT(int r, int h, int p, int m) const { return HT(r, h, p) * s.T + m; }
  std::vector<float> PairDerivatives(bool curvature) const {
    return testing_refit::PairScoreDerivativeArrays(cfg, P, B, hess, curvature);
  }

  // Row r's share of the refit objective, from the buffers as they stand.
  double RowObjective(int r) const {
    double q = 0.0;
    for (int k = 0; k < s.K; ++k) {
      const double d = B.delta[r * s.K + k];
      // The quadratic model 0.5*h*d^2 + g*d of the row's loss change, summed over outputs, plus
      // the entropy term lambda_ent * a * log a for each head and token.
      q += 0.5 * hess[r * s.K + k] * d * d + d * grad[r * s.K + k];
    }
    for (int h = 0; h < s.H; ++h)
      for (int p = 0; p < s.T; ++p)
        q += static_cast<double>(B.attention[HT(r, h, p)]) * cfg.lambda_ent * B.log_attention[HT(r, h, p)];
    return q;
  }
};

// The finite-difference tests run thousands of tiny passes; one thread keeps them fast on a busy
// machine (thread-count independence has its own test).
struct SingleThread {
  // The count is captured at construction and restored in the destructor, so early test exits also
  // restore it.
  int saved = omp_get_max_threads();
  SingleThread() { omp_set_num_threads(1); }
  ~SingleThread() { omp_set_num_threads(saved); }
};

template <typename V>
void ExpectSameBytes(const V& a, const V& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  if (!a.empty()) {
    // memcmp compares bits, so +0 against -0 or rounding differences in the last bit fail the
    // match.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0]))) << what;
  }
}

void ExpectSameBuffers(const AttentionBuffers& a, const AttentionBuffers& b) {
  ExpectSameBytes(a.attention, b.attention, "attention");
  ExpectSameBytes(a.log_attention, b.log_attention, "log_attention");
  ExpectSameBytes(a.token_weights, b.token_weights, "token_weights");
  ExpectSameBytes(a.pair_attention, b.pair_attention, "pair_attention");
  ExpectSameBytes(a.value_weights, b.value_weights, "value_weights");
  ExpectSameBytes(a.token_outputs, b.token_outputs, "token_outputs");
  ExpectSameBytes(a.delta, b.delta, "delta");
  ExpectSameBytes(a.output_grad, b.output_grad, "output_grad");
  ExpectSameBytes(a.score_grad, b.score_grad, "score_grad");
  ExpectSameBytes(a.score_curv, b.score_curv, "score_curv");
  ExpectSameBytes(a.pair_score_grad, b.pair_score_grad, "pair_score_grad");
  ExpectSameBytes(a.pair_score_curv, b.pair_score_curv, "pair_score_curv");
  ExpectSameBytes(a.score_grad_by_token, b.score_grad_by_token, "score_grad_by_token");
  ExpectSameBytes(a.score_curv_by_token, b.score_curv_by_token, "score_curv_by_token");
  ExpectSameBytes(a.pair_maps, b.pair_maps, "pair_maps");
  EXPECT_EQ(a.pair_maps_valid, b.pair_maps_valid);
}

// A uniform pass must set attention to exactly 1/T and log attention to exactly -log T. It must
// leave the derivative arrays, pair attention and maps at their sentinel 7 and mark the maps
// invalid.
TEST(AttentionForward, UniformCallSetsExactWeightsAndLeavesDerivatives) {
  for (int tier : {0, 1, 2}) {
    for (int H : {1, 3}) {
      SCOPED_TRACE("tier " + std::to_string(tier) + " H " + std::to_string(H));
      Shape sh;
      sh.tier = tier;
      sh.H = H;
      sh.T = tier == 0 ? 1 : 3;
      Problem pr(sh, 11);
      auto each_array = [&](auto&& f) {
        f(pr.B.score_grad);
        f(pr.B.score_curv);
        f(pr.B.pair_score_grad);
        f(pr.B.pair_score_curv);
        f(pr.B.pair_attention);
      };
      each_array([](auto& v) {
        for (float& x : v) x = 7.0f;
      });
      for (double& x : pr.B.pair_maps) x = 7.0;
      pr.Forward(true, kAll);
      // Tier 0 uses T=1 here, so only the single-head tier-0 case stays shared.
      EXPECT_EQ(pr.B.shared_row_weights, tier == 0 && H == 1);
      // Expanding gives every case per-row arrays, so the row indexing below works for all of
      // them.
      ExpandSharedRowWeights(pr.B);
      const float w = 1.0f / static_cast<float>(sh.T);
      for (float a : pr.B.attention) ASSERT_EQ(a, w);
      for (float a : pr.B.log_attention) ASSERT_EQ(a, -logf(static_cast<float>(sh.T)));
      each_array([](const auto& v) {
        for (float x : v) ASSERT_EQ(x, 7.0f);
      });
      for (double x : pr.B.pair_maps) ASSERT_EQ(x, 7.0);
      EXPECT_FALSE(pr.B.pair_maps_valid);
      for (int r = 0; r < sh.n; ++r) {
        for (int p = 0; p < sh.T; ++p) {
          float tw = 0.0f;
          // A token's weight is the head-weighted sum of its attention. With uniform attention
          // this is w times each head weight, summed in head order to match bit for bit.
          for (int h = 0; h < H; ++h) tw += w * pr.P.head_weights[h];
          ASSERT_EQ(pr.B.token_weights[r * sh.T + p], tw);
          ASSERT_EQ(pr.B.value_weights[r * sh.T + p], tw);
          for (int k = 0; k < sh.K; ++k) ASSERT_EQ(pr.B.token_outputs[(r * sh.T + p) * sh.K + k], pr.Value(p, r, k));
        }
        for (int k = 0; k < sh.K; ++k) {
          double d = 0.0;
          for (int p = 0; p < sh.T; ++p)
            d += static_cast<double>(pr.B.token_outputs[(r * sh.T + p) * sh.K + k] * pr.B.token_weights[r * sh.T + p]);
          ASSERT_EQ(pr.B.delta[r * sh.K + k], d);
          // output_grad is the derivative of the row quadratic: hess*delta + grad.
          ASSERT_EQ(pr.B.output_grad[r * sh.K + k], d * pr.hess[r * sh.K + k] + pr.grad[r * sh.K + k]);
        }
      }
    }
  }
}

TEST(AttentionForward, ScoreTreeStartIsExactlyUniform) {
  Shape sh;
  sh.mode = "score_tree";
  sh.T = 3;
  Problem pr(sh, 5);
  // Reallocating discards the constructor's random fill. After Initialize and Rebuild, a
  // non-uniform pass must still give exactly 1/3 to each of the 3 tokens, with token keys left at
  // zero.
  pr.P.Allocate(sh.T, sh.H, sh.K, sh.d, sh.mode, sh.G, pr.leaves, sh.tier);
  pr.P.Initialize(pr.Ctx(), pr.grad, pr.hess, pr.B);
  pr.Rebuild();
  pr.Forward(false, kAll);
  for (float a : pr.B.attention) ASSERT_EQ(a, 1.0f / 3.0f);
  for (float k : pr.P.token_keys) ASSERT_EQ(k, 0.0f);
}

TEST(AttentionForward, SingleHeadTokenWeightsEqualAttention) {
  Shape sh;
  sh.H = 1;
  Problem pr(sh, 9);
  // With one head each head weight is exactly 1, so token weights equal attention bit for bit.
  EXPECT_EQ(pr.P.head_weights[0], 1.0f);
  EXPECT_EQ(pr.P.pair_head_weights[0], 1.0f);
  pr.Forward(false, kAll);
  for (int r = 0; r < sh.n; ++r)
    for (int p = 0; p < sh.T; ++p) ASSERT_EQ(pr.B.token_weights[r * sh.T + p], pr.B.attention[pr.HT(r, 0, p)]);
}

TEST(AttentionForward, MapsAccumulateOnlyWithDiversityPenaltyAndSeveralHeads) {
  struct Case {
    double lambda_div;
    int H;
    bool uniform;
    bool accumulates;
  };
  // Maps accumulate only in the last case. The others have no penalty, a single head, or a uniform
  // pass.
  const Case cases[] = {{0.0, 2, false, false}, {0.05, 1, false, false}, {0.05, 2, true, false}, {0.05, 2, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("lambda_div " + std::to_string(c.lambda_div) + " H " + std::to_string(c.H));
    Shape sh;
    sh.H = c.H;
    Problem pr(sh, 21);
    pr.cfg.lambda_div = c.lambda_div;
    pr.Forward(c.uniform, kAll);
    // Two passes, so the check sees the state that a repeated pass leaves.
    pr.Forward(c.uniform, kAll);
    EXPECT_EQ(pr.B.pair_maps_valid, c.accumulates);
    const size_t width = static_cast<size_t>(sh.H) * sh.T * sh.T;
    for (size_t e = 0; e < width; ++e) {
      if (!c.accumulates) {
        ASSERT_EQ(pr.B.pair_maps[e], 0.0);
        continue;
      }
      double mean = 0.0;
      // Each map entry is the mean of that head's and token pair's pair attention over all rows.
      for (int r = 0; r < sh.n; ++r) mean += pr.B.pair_attention[r * width + e];
      mean /= sh.n;
      ASSERT_NEAR(pr.B.pair_maps[e], mean, 1e-12);
    }
  }
}

TEST(AttentionForward, MasksRestrictPairAttention) {
  Shape sh;
  Problem pr(sh, 3);
  const int T = sh.T;
  // Token p may attend itself and its successor; the last token's word allows nothing.
  for (int p = 0; p < T; ++p) pr.plan.token_masks.push_back(p == T - 1 ? 0u : (1u << p) | (1u << ((p + 1) % T)));
  struct Case {
    const char* mask;
    size_t words;
    bool masked;
  };
  // Masks apply only under feature_local with one word per token. "full" ignores them, and 3 words
  // for 4 tokens turn masking off, so every pair weight is then positive.
  const Case cases[] = {{"feature_local", 4, true}, {"full", 4, false}, {"feature_local", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " " + std::to_string(c.words));
    pr.cfg.attn_mask = c.mask;
    // Shrinking to 3 words drops token 3's word; the loop end restores 4 words.
    pr.plan.token_masks.resize(c.words, 0u);
    pr.Forward(false, kAll);
    for (int r = 0; r < sh.n; ++r)
      for (int h = 0; h < sh.H; ++h)
        for (int p = 0; p < T; ++p) {
          float total = 0.0f;
          for (int m = 0; m < T; ++m) {
            const float a = pr.B.pair_attention[pr.HTT(r, h, p, m)];
            total += a;
            if (!c.masked) {
              ASSERT_GT(a, 0.0f);
            } else if (p == T - 1) {
              // A token whose word allows no key falls back to uniform weights, 1/4 here.
              ASSERT_EQ(a, 1.0f / static_cast<float>(T));  // nothing allowed: uniform over all keys
            } else if (m != p && m != (p + 1) % T) {
              ASSERT_EQ(a, 0.0f);
            }
          }
          ASSERT_NEAR(total, 1.0f, 1e-5f);
        }
    pr.plan.token_masks.resize(4, 0u);
    pr.plan.token_masks[3] = 0u;
  }
}

TEST(AttentionForward, FalseFlagsKeepPreviousContents) {
  Shape sh;
  Problem pr(sh, 8);
  pr.Forward(false, kAll);
  // A full copy of every buffer for the byte comparisons below.
  const AttentionBuffers before = pr.B;
  // Move every parameter the tables depend on and the head weights, then recompute only the rest.
  for (auto& row : pr.P.token_bias)
    for (float& x : row) x += 0.5f;
  for (auto& h : pr.P.pair_bias)
    for (auto& row : h) row[0] += 0.5f;
  pr.P.head_logits[0] += 1.0f;
  pr.P.UpdateHeadWeights();
  pr.Rebuild();
  // With no stage flag set, the stored attention, outputs, derivatives and maps must stay byte for
  // byte. Token weights and delta are still recomputed from the new head weights.
  pr.Forward(false, kNone);
  ExpectSameBytes(before.attention, pr.B.attention, "attention");
  ExpectSameBytes(before.pair_attention, pr.B.pair_attention, "pair_attention");
  ExpectSameBytes(before.token_outputs, pr.B.token_outputs, "token_outputs");
  ExpectSameBytes(before.value_weights, pr.B.value_weights, "value_weights");
  ExpectSameBytes(before.score_grad, pr.B.score_grad, "score_grad");
  ExpectSameBytes(before.pair_score_curv, pr.B.pair_score_curv, "pair_score_curv");
  ExpectSameBytes(before.pair_maps, pr.B.pair_maps, "pair_maps");
  // Token weights, delta and the residual always follow the current head weights.
  EXPECT_NE(0, std::memcmp(before.token_weights.data(), pr.B.token_weights.data(),
                           before.token_weights.size() * sizeof(float)));
  for (int r = 0; r < sh.n; ++r)
    for (int k = 0; k < sh.K; ++k) {
      double d = 0.0;
      for (int p = 0; p < sh.T; ++p)
        d += static_cast<double>(pr.B.token_outputs[(r * sh.T + p) * sh.K + k] * pr.B.token_weights[r * sh.T + p]);
      ASSERT_EQ(pr.B.delta[r * sh.K + k], d);
    }
}

TEST(AttentionForward, EtaZeroLeavesOnlyTheDiversityTermOnPairScores) {
  SingleThread one;
  Shape sh;
  sh.H = 3;
  Problem pr(sh, 17);
  // With eta_attn 0 the pair scores should get no objective gradient. Only the diversity penalty,
  // made strong by lambda_div 1, can move them.
  pr.cfg.eta_attn = 0.0;
  pr.cfg.lambda_div = 1.0;
  // No maps accumulated yet, so no diversity term.
  AttentionForwardFlags no_maps = kAll;
  no_maps.accumulate_maps = false;
  pr.Forward(false, no_maps);
  ASSERT_FALSE(pr.B.pair_maps_valid);
  const float eps = static_cast<float>(pr.cfg.eps_damping);
  for (float g : pr.PairDerivatives(false)) ASSERT_EQ(g, 0.0f);
  // Without a gradient source the curvature falls to its floor, eps_damping.
  for (float c : pr.PairDerivatives(true)) ASSERT_EQ(c, eps);
  for (int r = 0; r < sh.n; ++r)
    for (int p = 0; p < sh.T; ++p)
      for (int k = 0; k < sh.K; ++k) ASSERT_EQ(pr.B.token_outputs[(r * sh.T + p) * sh.K + k], pr.Value(p, r, k));
  // Once accumulated, the maps drive the diversity gradient.
  pr.Forward(false, kAll);
  ASSERT_TRUE(pr.B.pair_maps_valid);
  for (float c : pr.PairDerivatives(true)) ASSERT_EQ(c, eps);
  const std::vector<float> grad = pr.PairDerivatives(false);

  // The summed pair-score gradient over the rows that share a pair-table cell is the derivative of
  // lambda_div * sum over head pairs of the squared cosine of their mean maps.
  const int T = sh.T, H = sh.H, maxL = pr.L.max_leaves;
  // Recomputes the maps with a full pass and returns lambda_div times the sum over head pairs i<j
  // of the squared cosine of their maps; 3 heads give 3 pairs.
  auto penalty = [&] {
    pr.Forward(false, kAll);
    const size_t TT = static_cast<size_t>(T) * T;
    std::vector<double> norm(H);
    for (int h = 0; h < H; ++h) {
      double ss = 0.0;
      for (size_t e = 0; e < TT; ++e) ss += pr.B.pair_maps[h * TT + e] * pr.B.pair_maps[h * TT + e];
      norm[h] = std::sqrt(ss);
    }
    double total = 0.0;
    for (int i = 0; i < H; ++i)
      for (int j = i + 1; j < H; ++j) {
        double dot = 0.0;
        for (size_t e = 0; e < TT; ++e) dot += pr.B.pair_maps[i * TT + e] * pr.B.pair_maps[j * TT + e];
        const double c = dot / (norm[i] * norm[j]);
        total += pr.cfg.lambda_div * c * c;
      }
    return total;
  };
  int checked = 0;
  for (int h = 0; h < H; ++h)
    for (int p = 0; p < T; ++p)
      for (int m = 0; m < T; ++m) {
        // The cell is picked by row 0's leaves. Every row with the same two leaves reads that
        // cell, so their per-row gradients sum to its derivative.
        const int lp = pr.Leaf(p, 0), lm = pr.Leaf(m, 0);
        double analytic = 0.0;
        for (int r = 0; r < sh.n; ++r)
          if (pr.Leaf(p, r) == lp && pr.Leaf(m, r) == lm) analytic += grad[pr.HTT(r, h, p, m)];
        float& cell = pr.L.scores[((((h * T + p) * T + m) * maxL) + lp) * maxL + lm];
        const float base = cell;
        const float up = base + 0.01f, down = base - 0.01f;
        cell = up;
        const double qp = penalty();
        cell = down;
        const double qm = penalty();
        cell = base;
        // The step is the actual float difference after rounding, not the nominal 0.02.
        const double fd = (qp - qm) / (static_cast<double>(up) - down);
        EXPECT_NEAR(analytic, fd, 1e-5 + 2e-2 * std::fabs(fd)) << h << " " << p << " " << m;
        // Counting cells with a real slope makes the test fail if every derivative is near zero,
        // where the comparison alone would pass.
        if (std::fabs(fd) > 1e-5) ++checked;
      }
  EXPECT_GT(checked, 0);
}

// Derivatives left by a full pass, against central differences of the row objective and output.
TEST(AttentionForward, DerivativesMatchCentralDifferences) {
  SingleThread one;
  for (int tier : {1, 2}) {
    SCOPED_TRACE("tier " + std::to_string(tier));
    Shape sh;
    sh.tier = tier;
    Problem pr(sh, 31);
    // With no diversity term each row's objective depends only on its own cells, so per-row
    // derivatives can be probed.
    pr.cfg.lambda_div = 0.0;
    pr.Forward(false, kAll);
    const AttentionBuffers base = pr.B;
    const std::vector<float> pair_grad = tier >= 2 ? pr.PairDerivatives(false) : std::vector<float>();
    const std::vector<float> pair_curv = tier >= 2 ? pr.PairDerivatives(true) : std::vector<float>();
    const int T = sh.T, H = sh.H, K = sh.K;
    // The tolerance is 2e-5 absolute plus 2% of the finite difference.
    auto tol = [](double fd) { return 2e-5 + 2e-2 * std::fabs(fd); };

    // Central difference of the row objective and of the row output through one float cell.
    auto probe = [&](float& cell, const AttentionForwardFlags& flags, int r, double* dq, double* ddelta) {
      // The probe perturbs one cell by ±0.01, reruns the pass with the given flags, and divides
      // the change in Q and in each delta entry by the rounded step. It then restores the cell and
      // runs a full pass.
      const float keep = cell;
      const float up = keep + 0.01f, down = keep - 0.01f;
      const double step = static_cast<double>(up) - down;
      cell = up;
      pr.Forward(false, flags);
      const double qp = pr.RowObjective(r);
      std::vector<double> dp(pr.B.delta.begin() + r * K, pr.B.delta.begin() + (r + 1) * K);
      cell = down;
      pr.Forward(false, flags);
      const double qm = pr.RowObjective(r);
      for (int k = 0; k < K; ++k) ddelta[k] = (dp[k] - pr.B.delta[r * K + k]) / step;
      *dq = (qp - qm) / step;
      cell = keep;
      pr.Forward(false, kAll);  // back to the unperturbed state for the next probe
    };

    std::vector<double> dd(K);
    for (int r : {0, 7, 23}) {
      // Stretch T of leaf_index holds the row's gate leaf, which selects the score-table slice.
      const int g = pr.Leaf(T, r);
      for (int h = 0; h < H; ++h)
        for (int p = 0; p < T; ++p) {
          double dq;
          float& cell = pr.S.scores[((h * T + p) * pr.S.gate_leaves + g) * pr.S.max_leaves + pr.Leaf(p, r)];
          probe(cell, AttentionForwardFlags{true, false, false, false, false, false}, r, &dq, dd.data());
          double curv = pr.cfg.eps_damping;
          // Gauss-Newton curvature: eps_damping plus, over outputs, hess times the squared slope
          // of delta with respect to the score.
          for (int k = 0; k < K; ++k) curv += pr.hess[r * K + k] * dd[k] * dd[k];
          EXPECT_NEAR(base.score_grad[pr.HT(r, h, p)], dq, tol(dq)) << r << " " << h << " " << p;
          EXPECT_NEAR(base.score_curv[pr.HT(r, h, p)], curv, tol(curv)) << r << " " << h << " " << p;
          if (H * T > 1) {  // the by-token copy holds the same values
            // The by-token arrays are transposed to [h][p][r], so one head and token's values are
            // contiguous over rows. They are only checked when H*T > 1.
            const size_t j = (static_cast<size_t>(h) * T + p) * static_cast<size_t>(pr.s.n) + r;
            EXPECT_EQ(base.score_grad_by_token[j], base.score_grad[pr.HT(r, h, p)]);
            EXPECT_EQ(base.score_curv_by_token[j], base.score_curv[pr.HT(r, h, p)]);
          }
        }
      if (tier >= 2) {
        const int maxL = pr.L.max_leaves;
        for (int h = 0; h < H; ++h)
          for (int p = 0; p < T; ++p)
            for (int m = 0; m < T; ++m) {
              double dq;
              float& cell = pr.L.scores[((((h * T + p) * T + m) * maxL) + pr.Leaf(p, r)) * maxL + pr.Leaf(m, r)];
              probe(cell, AttentionForwardFlags{false, true, false, false, false, false}, r, &dq, dd.data());
              double curv = pr.cfg.eps_damping;
              for (int k = 0; k < K; ++k) curv += pr.hess[r * K + k] * dd[k] * dd[k];
              EXPECT_NEAR(pair_grad[pr.HTT(r, h, p, m)], dq, tol(dq)) << r << " " << h << " " << p << " " << m;
              EXPECT_NEAR(pair_curv[pr.HTT(r, h, p, m)], curv, tol(curv)) << r << " " << h << " " << p;
            }
      }
      // The row output is linear in each leaf value with coefficient value_weights.
      for (int j = 0; j < T; ++j)
        for (int k = 0; k < K; ++k) {
          double dq;
          float& cell = pr.P.leaf_values[pr.P.value_offsets[j] + pr.Leaf(j, r) * K + k];
          probe(cell, AttentionForwardFlags{false, true, false, false, false, false}, r, &dq, dd.data());
          // The slope of delta_k in a leaf's value must equal that token's value weight; other
          // outputs must not move.
          EXPECT_NEAR(base.value_weights[r * T + j], dd[k], 1e-4) << r << " " << j << " " << k;
          for (int o = 0; o < K; ++o) {
            if (o != k) {
              EXPECT_NEAR(dd[o], 0.0, 1e-9);
            }
          }
        }
    }
  }
}

// Runs a sequence of passes (uniform, then two full passes so the diversity term is active, then
// the partial passes of the refits) and returns the final buffers.
AttentionBuffers RunSequence(const Shape& sh, int threads, bool masks) {
  // Restores the caller's thread count when the function returns, after it is changed below.
  SingleThread restore;
  omp_set_num_threads(threads);
  Problem pr(sh, 99);
  if (masks) {
    pr.cfg.attn_mask = "feature_local";
    // Each token may attend itself, its successor and token 0.
    for (int p = 0; p < sh.T; ++p) pr.plan.token_masks.push_back((1u << p) | (1u << ((p + 1) % sh.T)) | 1u);
  }
  pr.Forward(true, kAll);
  pr.Forward(false, kAll);
  pr.Forward(false, kAll);
  // The last two calls are partial passes with complementary stage flags.
  pr.Forward(false, AttentionForwardFlags{true, false, false, false, true, false});
  pr.Forward(false, AttentionForwardFlags{false, true, true, true, false, false});
  return pr.B;
}

TEST(AttentionForward, BitIdenticalForOneAndEightThreads) {
  struct Case {
    int n, T, H, K, tier;
    bool masks;
  };
  // n x T^2 x H = 65536 is where the map accumulation goes parallel.
  const Case cases[] = {{50, 4, 2, 1, 2, false}, {2047, 4, 2, 1, 2, true}, {2048, 4, 2, 1, 2, false},
                        {1500, 6, 3, 3, 3, true}, {3000, 4, 2, 2, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " tier " + std::to_string(c.tier));
    Shape sh;
    sh.n = c.n;
    sh.T = c.T;
    sh.H = c.H;
    sh.K = c.K;
    sh.tier = c.tier;
    const AttentionBuffers one = RunSequence(sh, 1, c.masks);
    const AttentionBuffers eight = RunSequence(sh, 8, c.masks);
    ExpectSameBuffers(one, eight);
    if (c.tier >= 2) {
      EXPECT_TRUE(one.pair_maps_valid);
    }
  }
}

// The driver runs the row body in forms with the token and head counts fixed, once per vector
// level, over each thread's share of the rows; every form must give the bytes of the general body
// run row by row on one thread. Sizes are above the driver's parallel threshold. The trial pass
// of a last refit step runs the same forms: it must store the general body's token weights and
// delta, nothing else, and return the bits of Q's rows after that full trial pass.
TEST(AttentionForward, EveryRowFormMatchesTheGeneralBody) {
  struct Case {
    int T, H, K, tier;
    bool masks;
    const char* mode = "qk_leaf";
    // Default 2100*4*1 = 8400 rows times tokens times heads, just above 8192.
    int n = 2100;  // n x T x H >= 8192 unless smaller on purpose
    int d = 3;
  };
  // The fixed forms (T 4, 8, 16 with H 1, 2), tier-1 and tier-3 ones, score-tree scores, fewer
  // rows than one leaf block (one thread) and than two blocks per thread, and shapes that only
  // the general form serves. At T 8 the fixed forms compute the pair scores from the queries and
  // keys for d up to 4 (each d its own loop) and read the table above; the general body always
  // reads the table.
  const Case cases[] = {{4, 1, 1, 2, false}, {4, 2, 3, 2, true},  {8, 1, 1, 2, true},
                        {8, 2, 1, 2, false}, {16, 1, 2, 2, false}, {16, 2, 1, 2, true},
                        {8, 2, 2, 1, false}, {5, 3, 2, 2, true},  {3, 1, 1, 2, false},
                        {8, 2, 3, 3, true},  {8, 2, 1, 2, true, "score_tree"},
                        {16, 2, 1, 3, false, "score_tree", 37}, {8, 1, 3, 2, true, "qk_leaf", 1030},
                        {2, 4, 1, 2, true}, {1, 2, 3, 3, false}, {1, 1, 2, 1, false},
                        {8, 2, 1, 2, false, "qk_leaf", 2100, 4}, {8, 2, 2, 3, true, "qk_leaf", 2100, 4},
                        {8, 1, 1, 2, true, "qk_leaf", 2100, 4},  {8, 2, 1, 2, true, "qk_leaf", 2100, 1},
                        {8, 1, 2, 2, false, "qk_leaf", 2100, 2}, {8, 2, 1, 2, false, "qk_leaf", 2100, 5}};
  struct Call {
    bool uniform;
    AttentionForwardFlags flags;
  };
  // A full pass without the maps and one with them (formed for the reference by the slice body
  // from the general body's pair attention), a uniform one, and the head-logit refit's pass,
  // which keeps the stored pair attention.
  const Call calls[] = {{false, {true, true, true, true, true, false}},
                        {false, kAll},
                        {true, {true, true, true, true, true, false}},
                        {false, {false, true, true, true, false, false, true}}};
  // The row forms' levels: baseline, AVX2, and AVX-512 where the exp kernels use it (a level the
  // CPU lacks runs the next lower one again).
  struct Level {
    VectorIsa isa;
    int exp_cap;
  };
  // The third level keeps the AVX2 cap but raises the exp cap to 2.
  const Level levels[] = {{VectorIsa::kBaseline, 0}, {VectorIsa::kAvx2, 1}, {VectorIsa::kAvx2, 2}};
  const auto use = [](const Level& level) {
    SetVectorIsaCap(level.isa);
    SetExpVectorLevelCap(level.exp_cap);
    // The label shows the levels actually active after capping, which can be lower than requested.
    return "level " + std::to_string(static_cast<int>(ActiveVectorIsa())) + " exp " +
           std::to_string(ExpVectorLevel());
  };
  SingleThread restore;
  for (const Case& c : cases) {
    Shape sh;
    sh.n = c.n;
    sh.mode = c.mode;
    sh.T = c.T;
    sh.H = c.H;
    sh.K = c.K;
    sh.tier = c.tier;
    sh.d = c.d;
    // The seed varies with the shape so the cases do not share random data.
    Problem pr(sh, 40 + c.T * 4 + c.H);
    if (c.masks) {
      pr.cfg.attn_mask = "feature_local";
      for (int p = 0; p < c.T; ++p) pr.plan.token_masks.push_back((1u << p) | (1u << ((p + 1) % c.T)) | 1u);
    }
    // A first full pass fills every buffer and makes the maps valid before the reference runs.
    pr.Forward(false, kAll);
    for (size_t ci = 0; ci < sizeof(calls) / sizeof(calls[0]); ++ci) {
      const Call& call = calls[ci];
      SCOPED_TRACE("T " + std::to_string(c.T) + " H " + std::to_string(c.H) + " K " +
                   std::to_string(c.K) + " d " + std::to_string(c.d) + " tier " +
                   std::to_string(c.tier) + " " + c.mode + " n " + std::to_string(c.n) +
                   " call " + std::to_string(ci));
      // Reference and tested runs both start from copies of the same buffers.
      AttentionBuffers want = pr.B;
      testing_refit::RunGeneralRowBody(pr.Ctx(), pr.P, pr.S, pr.L, pr.grad, pr.hess, want,
                                       call.uniform, call.flags);
      // For map-accumulating calls the reference sums 64 slice partials in slice order, then
      // multiplies by 1/n. The driver must reproduce this exact order and scaling to match bit for
      // bit.
      if (call.flags.accumulate_maps && !call.uniform && c.tier >= 2 && c.H > 1) {
        const size_t width = static_cast<size_t>(c.H) * c.T * c.T;
        std::vector<double> slices(64 * width, 0.0);
        for (int sl = 0; sl < 64; ++sl) AccumulatePairMaps(want, sl, &slices[sl * width]);
        want.pair_maps.assign(width, 0.0);
        for (int sl = 0; sl < 64; ++sl) {
          for (size_t e = 0; e < width; ++e) want.pair_maps[e] += slices[sl * width + e];
        }
        for (double& m : want.pair_maps) m *= 1.0 / c.n;
        want.pair_maps_valid = true;
      }
      for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        for (const Level& level : levels) {
          SCOPED_TRACE("threads " + std::to_string(threads) + " " + use(level));
          // Each thread count and level starts from the same buffers as the reference.
          AttentionBuffers got = pr.B;
          pr.Ctx().AttentionForward(pr.P, pr.S, pr.L, pr.grad, pr.hess, got, call.uniform, call.flags);
          ExpectSameBuffers(got, want);
        }
      }
      // Back to the highest level and one thread before the next call and the reference run.
      use(levels[2]);
      omp_set_num_threads(1);
    }
    SCOPED_TRACE("T " + std::to_string(c.T) + " H " + std::to_string(c.H) + " K " +
                 std::to_string(c.K) + " d " + std::to_string(c.d) + " tier " +
                 std::to_string(c.tier) + " " + c.mode + " n " + std::to_string(c.n) + " trial");
    AttentionBuffers full = pr.B;
    // The reference trial is the general body with only the first two flags. The objective of its
    // state gives the bits the trial pass must return.
    testing_refit::RunGeneralRowBody(pr.Ctx(), pr.P, pr.S, pr.L, pr.grad, pr.hess, full, false,
                                     AttentionForwardFlags{true, true, false, false, false, false});
    const AttentionContext ctx = pr.Ctx();
    RefitState full_state(pr.cfg, pr.grad, pr.hess, full, pr.P, ctx, pr.S, pr.L);
    const double q = RefitObjective(full_state);
    AttentionBuffers want = pr.B;
    // The trial pass may change token weights and delta only; every other buffer must keep its
    // bytes.
    want.token_weights = full.token_weights;
    want.delta = full.delta;
    for (int threads : {1, 8}) {
      omp_set_num_threads(threads);
      for (const Level& level : levels) {
        SCOPED_TRACE("threads " + std::to_string(threads) + " " + use(level));
        AttentionBuffers got = pr.B;
        RefitState state(pr.cfg, pr.grad, pr.hess, got, pr.P, ctx, pr.S, pr.L);
        const double rows = TrialForwardRowsTerm(ctx, pr.P, pr.S, pr.L, pr.grad, pr.hess, got);
        // The trial's rows term plus the refit ridges must equal the full state's objective bit
        // for bit, compared with memcmp.
        const double got_q = AddRefitRidges(state, rows);
        EXPECT_EQ(0, std::memcmp(&got_q, &q, sizeof(q))) << got_q << " vs " << q;
        ExpectSameBuffers(got, want);
      }
    }
    use(levels[2]);
    omp_set_num_threads(1);
  }
}

}  // namespace
}  // namespace ferrowick
