#include <gtest/gtest.h>

#include <cstring>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "attention_refit_fixture.h"
#include "core/vector_exp.h"
#include "engine/attention/head_weight_refit.h"
#include "engine/attention/vector_isa.h"

namespace ferrowick {
namespace {

using testing_refit::AllParams;
using testing_refit::Describe;
using testing_refit::Flatten;
using testing_refit::kConsistentFlags;
using testing_refit::PairScoreDerivativeArrays;
using testing_refit::Problem;
using testing_refit::SameBuffers;
using testing_refit::ScopedThreads;
using testing_refit::SameBytes;
using testing_refit::Shape;

constexpr AttentionForwardFlags kTrialFlags{true, true, false, false, false, false};

Shape MakeShape(int n, int T, int H, int K, int tier, const char* mode, uint64_t seed = 1) {
  Shape s;
  s.n = n;
  s.T = T;
  s.H = H;
  s.K = K;
  s.tier = tier;
  s.mode = mode;
  s.seed = seed;
  return s;
}

// Small problems over both modes, tiers 1 and 2, K 1 and 3, T up to 4, H up to 2.
std::vector<Shape> SmallShapes() {
  return {MakeShape(300, 3, 2, 1, 1, "qk_leaf", 1),    MakeShape(300, 4, 2, 3, 1, "score_tree", 2),
          MakeShape(300, 2, 1, 1, 2, "qk_leaf", 3),    MakeShape(300, 4, 2, 1, 2, "qk_leaf", 4),
          MakeShape(250, 3, 2, 3, 2, "qk_leaf", 5),    MakeShape(300, 3, 2, 1, 2, "score_tree", 6),
          MakeShape(200, 4, 2, 3, 2, "score_tree", 7), MakeShape(300, 1, 2, 1, 1, "qk_leaf", 8),
          // Six tokens: the gate-query rows copy their cells in a size other than the usual 4 or 8.
          MakeShape(300, 6, 2, 1, 2, "qk_leaf", 9)};
}

TEST(LeafBuckets, StableCountingSortSkipsInvalidLeaves) {
  AttentionBuffers b;
  InitAttentionBuffers(b, 7, 1, 1, 1, 1);
  // Token tree: leaves 2 0 1 0 -1 2 3 (3 is out of range for 3 leaves); gate: 1 1 0 0 0 1 0.
  const int16_t token[7] = {2, 0, 1, 0, -1, 2, 3};
  const int16_t gate[7] = {1, 1, 0, 0, 0, 1, 0};
  for (int i = 0; i < 7; ++i) {
    b.leaf_index[i] = token[i];
    b.leaf_index[7 + i] = gate[i];
  }
  LeafBuckets lb;
  BuildLeafBuckets(lb, b, 1, 2, {3}, 7);
  EXPECT_EQ(lb.num_tokens, 1);
  EXPECT_EQ(lb.leaves, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(lb.offsets[0], (std::vector<int32_t>{0, 2, 3, 5}));
  EXPECT_EQ(std::vector<int32_t>(lb.rows[0].begin(), lb.rows[0].begin() + 5),
            (std::vector<int32_t>{1, 3, 2, 0, 5}));
  EXPECT_EQ(lb.rows[0].size(), 7u);
  EXPECT_EQ(lb.offsets[1], (std::vector<int32_t>{0, 4, 7}));
  EXPECT_EQ(lb.rows[1], (std::vector<int32_t>{2, 3, 4, 6, 0, 1, 5}));
}

// Large enough for the chunked parallel sort; the buckets and the per-leaf sums must be those of
// the plain row-order definitions on any thread count.
TEST(LeafBuckets, ParallelSortAndLeafSumsMatchRowOrderDefinitions) {
  const size_t n = 200003;
  const int L = 37;
  const int K = 3;
  std::vector<int16_t> leaf(n);
  std::vector<double> g(n * K), h(n * K);
  Xorshift128Plus rng = SeedStream(77);
  for (size_t i = 0; i < n; ++i) {
    // Skewed sizes, plus a few rows outside the leaf range.
    const double u = rng.NextUniform();
    leaf[i] = static_cast<int16_t>(u < 0.01 ? -1 : u < 0.02 ? L : static_cast<int>(u * u * L));
    for (int k = 0; k < K; ++k) {
      g[i * K + k] = rng.NextUniform() - 0.5;
      h[i * K + k] = rng.NextUniform();
    }
  }
  std::vector<std::vector<int32_t>> want(L);
  for (size_t i = 0; i < n; ++i) {
    if (leaf[i] >= 0 && leaf[i] < L) want[leaf[i]].push_back(static_cast<int32_t>(i));
  }
  std::vector<double> want_g(L * K, 0.0), want_h(L * K, 0.0);
  for (int l = 0; l < L; ++l) {
    for (const int32_t r : want[l]) {
      for (int k = 0; k < K; ++k) {
        want_g[l * K + k] += g[r * K + k];
        want_h[l * K + k] += h[r * K + k];
      }
    }
  }
  const int saved = omp_get_max_threads();
  for (const int threads : {1, 8}) {
    omp_set_num_threads(threads);
    std::vector<int32_t> offsets, rows;
    BucketRowsByLeaf(leaf.data(), n, L, offsets, rows);
    ASSERT_EQ(rows.size(), n);
    for (int l = 0; l < L; ++l) {
      ASSERT_EQ(std::vector<int32_t>(rows.begin() + offsets[l], rows.begin() + offsets[l + 1]),
                want[l]);
    }
    for (size_t i = static_cast<size_t>(offsets[L]); i < n; ++i) ASSERT_EQ(rows[i], 0);
    {
      // The same buckets as leaf-ordered pairs of the first output, and their sums.
      std::vector<double> g1(n), h1(n);
      for (size_t i = 0; i < n; ++i) {
        g1[i] = g[i * K];
        h1[i] = h[i * K];
      }
      std::vector<int32_t> pair_offsets, first_rows;
      std::vector<double> pairs(2 * n, -1.0);
      BucketPairsByLeaf(leaf.data(), n, L, g1.data(), h1.data(), pair_offsets, pairs.data(),
                        first_rows);
      ASSERT_EQ(pair_offsets, offsets);
      for (size_t i = 0; i < static_cast<size_t>(offsets[L]); ++i) {
        ASSERT_EQ(pairs[2 * i], g1[static_cast<size_t>(rows[i])]);
        ASSERT_EQ(pairs[2 * i + 1], h1[static_cast<size_t>(rows[i])]);
      }
      std::vector<double> pair_g(L), pair_h(L), row_g(L), row_h(L);
      SumPairsByBucket(offsets, pairs.data(), pair_g.data(), pair_h.data());
      SumByBucket(offsets, rows, 1, g1.data(), h1.data(), row_g.data(), row_h.data());
      for (int l = 0; l < L; ++l) {
        ASSERT_EQ(first_rows[l], want[l].empty() ? -1 : want[l][0]);
        ASSERT_EQ(std::memcmp(&pair_g[l], &row_g[l], sizeof(double)), 0);
        ASSERT_EQ(std::memcmp(&pair_h[l], &row_h[l], sizeof(double)), 0);
      }
    }
    for (const int k_used : {1, K}) {
      // K = 1 reads the first output's column as its own n x 1 layout.
      std::vector<double> g1(n), h1(n);
      for (size_t i = 0; i < n; ++i) {
        g1[i] = g[i * K];
        h1[i] = h[i * K];
      }
      std::vector<double> got_g(L * k_used), got_h(L * k_used);
      SumByBucket(offsets, rows, k_used, k_used == 1 ? g1.data() : g.data(),
                  k_used == 1 ? h1.data() : h.data(), got_g.data(), got_h.data());
      for (int l = 0; l < L; ++l) {
        for (int k = 0; k < k_used; ++k) {
          double wg = 0.0, wh = 0.0;
          if (k_used == 1) {
            for (const int32_t r : want[l]) {
              wg += g1[r];
              wh += h1[r];
            }
          } else {
            wg = want_g[l * K + k];
            wh = want_h[l * K + k];
          }
          ASSERT_EQ(got_g[l * k_used + k], wg) << "leaf " << l << " threads " << threads;
          ASSERT_EQ(got_h[l * k_used + k], wh);
        }
      }
    }
  }
  omp_set_num_threads(saved);
}

TEST(RefitObjective, MatchesDirectSumAndSkipsEntropyWhenOff) {
  for (double lambda_ent : {0.0, 0.05}) {
    Problem pr(MakeShape(120, 3, 2, 3, 2, "qk_leaf"), [&](Config& c) { c.lambda_ent = lambda_ent; });
    const AttentionBuffers& b = pr.buffers;
    double rows = 0.0;
    for (size_t j = 0; j < b.delta.size(); ++j) {
      rows += 0.5 * pr.hess[j] * b.delta[j] * b.delta[j] + b.delta[j] * pr.grad[j];
    }
    for (size_t j = 0; j < b.attention.size(); ++j) {
      rows += lambda_ent * b.attention[j] * b.log_attention[j];
    }
    auto sq = [](const std::vector<float>& v) {
      double s = 0.0;
      for (float x : v) s += static_cast<double>(x) * x;
      return s;
    };
    const Config& c = pr.config;
    const double expected = rows + 0.5 * c.lambda_v * sq(pr.params.leaf_values) +
                            0.5 * c.lambda_q * sq(pr.params.gate_queries) +
                            0.5 * c.lambda_k * sq(pr.params.token_keys) +
                            0.5 * c.lambda_q * sq(pr.params.pair_queries) +
                            0.5 * c.lambda_k * sq(pr.params.pair_keys);
    EXPECT_NEAR(pr.Q(), expected, 1e-9 * std::max(1.0, std::fabs(expected)));
    if (lambda_ent == 0.0) {
      // The log weights are not read at all when the entropy term is off.
      const double before = pr.Q();
      std::fill(pr.buffers.log_attention.begin(), pr.buffers.log_attention.end(), NAN);
      EXPECT_EQ(pr.Q(), before);
    }
  }
}

TEST(RefitObjective, ScoreTreeModePenalisesGateScoresWithLambdaZ) {
  Problem pr(MakeShape(100, 3, 2, 1, 1, "score_tree"), [](Config& c) {
    c.lambda_z = 0.0;
    c.lambda_q = 5.0;
    c.lambda_k = 5.0;
  });
  const double base = pr.Q();
  pr.config.lambda_z = 2.0;
  double sq = 0.0;
  for (float z : pr.params.gate_queries) sq += static_cast<double>(z) * z;
  EXPECT_NEAR(pr.Q() - base, 0.5 * 2.0 * sq, 1e-9 * std::max(1.0, sq));
}

// d Q / d (score table cell) = the sum of score_grad over the rows that read the cell.
TEST(ForwardDerivatives, ScoreGradMatchesFiniteDifferencesOfQ) {
  ScopedThreads one(1);
  for (const Shape& s : SmallShapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s);
    const AttentionBuffers& b = pr.buffers;
    const RowArray score_grad = b.score_grad;
    const size_t n = static_cast<size_t>(s.n);
    const int maxL = pr.score_lut.max_leaves;
    int checked = 0;
    for (int h = 0; h < s.H; ++h) {
      for (int p = 0; p < s.T; ++p) {
        // The cells read by rows 0 and 1.
        for (size_t r0 : {size_t{0}, size_t{1}}) {
          const int g = b.leaf_index[static_cast<size_t>(s.T) * n + r0];
          const int l = b.leaf_index[static_cast<size_t>(p) * n + r0];
          double analytic = 0.0;
          for (size_t r = 0; r < n; ++r) {
            if (b.leaf_index[static_cast<size_t>(s.T) * n + r] == g &&
                b.leaf_index[static_cast<size_t>(p) * n + r] == l) {
              analytic += score_grad[(r * s.H + h) * s.T + p];
            }
          }
          const size_t cell = ((static_cast<size_t>(h) * s.T + p) * s.G + g) * maxL + l;
          const float base = pr.score_lut.scores[cell];
          const float hi = base + 1e-2f;
          const float lo = base - 1e-2f;
          pr.score_lut.scores[cell] = hi;
          pr.Forward(false, kTrialFlags);
          const double qhi = pr.Q();
          pr.score_lut.scores[cell] = lo;
          pr.Forward(false, kTrialFlags);
          const double qlo = pr.Q();
          pr.score_lut.scores[cell] = base;
          const double fd = (qhi - qlo) / (static_cast<double>(hi) - lo);
          EXPECT_NEAR(fd, analytic, 2e-3 + 1e-2 * std::fabs(analytic)) << "h=" << h << " p=" << p;
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 0);
  }
}

// The pair-score derivatives of every cell, however the refit forms them (eight key tokens side
// by side, one output or several, with and without the diversity term), carry the bits of their
// per-cell definition.
TEST(ForwardDerivatives, PairScoreDerivativesMatchTheirCellDefinitionBitForBit) {
  for (const auto& [T, K] : {std::pair{4, 1}, std::pair{8, 1}, std::pair{8, 2}}) {
    for (const double lambda_div : {0.0, 0.01}) {
      const Shape s = MakeShape(120, T, 2, K, 2, "qk_leaf", 40 + T + K);
      SCOPED_TRACE(Describe(s) + " lambda_div=" + std::to_string(lambda_div));
      Problem pr(s, [&](Config& c) { c.lambda_div = lambda_div; });
      const AttentionBuffers& B = pr.buffers;
      const PairScoreTerms t = MakePairScoreTerms(pr.config, pr.params, B, pr.hess);
      ASSERT_EQ(t.div_grad.empty(), lambda_div == 0.0);
      const size_t n = static_cast<size_t>(s.n), Ts = static_cast<size_t>(T), Ks = static_cast<size_t>(K);
      std::vector<float> v(Ts * Ks), g(Ts), c(Ts), want_g(Ts), want_c(Ts);
      std::vector<double> mean(Ks), scratch(Ks);
      for (size_t r = 0; r < n; ++r) {
        for (size_t m = 0; m < Ts; ++m) {
          const size_t l = static_cast<size_t>(B.leaf_index[m * n + r]);
          for (size_t k = 0; k < Ks; ++k)
            v[m * Ks + k] = pr.params.leaf_values[pr.params.value_offsets[m] + l * Ks + k];
        }
        for (int h = 0; h < s.H; ++h) {
          for (size_t p = 0; p < Ts; ++p) {
            const size_t hp = (static_cast<size_t>(h) * Ts + p) * Ts;
            const float* a = &B.pair_attention[r * static_cast<size_t>(s.H) * Ts * Ts + hp];
            for (size_t k = 0; k < Ks; ++k) {
              mean[k] = 0.0;
              for (size_t m = 0; m < Ts; ++m) mean[k] += static_cast<double>(a[m] * v[m * Ks + k]);
            }
            const double scale = static_cast<double>(B.token_weights[r * Ts + p]) * t.eta *
                                 static_cast<double>(t.pair_head_weights[h]);
            double D = 0.0;
            if (!t.div_grad.empty()) {
              for (size_t m = 0; m < Ts; ++m) D += static_cast<double>(a[m]) * t.div_grad[hp + m];
            }
            for (size_t m = 0; m < Ts; ++m) {
              const double coef = static_cast<double>(a[m]) * scale;
              float gs = 0.0f, cs = 0.0f;
              for (size_t k = 0; k < Ks; ++k) {
                const double e = (static_cast<double>(v[m * Ks + k]) - mean[k]) * coef;
                gs += static_cast<float>(e * B.output_grad[r * Ks + k]);
                cs += static_cast<float>(e * pr.hess[r * Ks + k] * e);
              }
              if (!t.div_grad.empty()) {
                gs += static_cast<float>(static_cast<double>(a[m]) * t.inv_n * (t.div_grad[hp + m] - D));
              }
              want_g[m] = gs;
              want_c[m] = t.eps + cs;
            }
            PairScoreDerivatives(t, r, h, static_cast<int>(p), v.data(), scratch.data(), g.data(),
                                 c.data());
            ASSERT_TRUE(SameBytes(g, want_g) && SameBytes(c, want_c) && SameBytes(scratch, mean))
                << "row " << r << " h " << h << " p " << p;
          }
        }
      }
    }
  }
}

// d Q / d (pair table cell) = the sum of pair_score_grad over the rows that read the cell.
TEST(ForwardDerivatives, PairScoreGradMatchesFiniteDifferencesOfQ) {
  ScopedThreads one(1);
  for (const Shape& s : SmallShapes()) {
    if (s.tier < 2) continue;
    SCOPED_TRACE(Describe(s));
    Problem pr(s);
    const AttentionBuffers& b = pr.buffers;
    const std::vector<float> pgrad = PairScoreDerivativeArrays(pr.config, pr.params, b, pr.hess, false);
    const size_t n = static_cast<size_t>(s.n);
    const size_t T = static_cast<size_t>(s.T);
    const int maxL = pr.pair_lut.max_leaves;
    for (int h = 0; h < s.H; ++h) {
      for (size_t p = 0; p < T; ++p) {
        for (size_t m = 0; m < T; ++m) {
          const int lp = b.leaf_index[p * n + 3];
          const int lm = b.leaf_index[m * n + 3];
          double analytic = 0.0;
          for (size_t r = 0; r < n; ++r) {
            if (b.leaf_index[p * n + r] == lp && b.leaf_index[m * n + r] == lm) {
              analytic += pgrad[((r * s.H + h) * T + p) * T + m];
            }
          }
          const size_t cell = (((static_cast<size_t>(h) * T + p) * T + m) * maxL + lp) * maxL + lm;
          const float base = pr.pair_lut.scores[cell];
          const float hi = base + 1e-2f;
          const float lo = base - 1e-2f;
          pr.pair_lut.scores[cell] = hi;
          pr.Forward(false, kTrialFlags);
          const double qhi = pr.Q();
          pr.pair_lut.scores[cell] = lo;
          pr.Forward(false, kTrialFlags);
          const double qlo = pr.Q();
          pr.pair_lut.scores[cell] = base;
          const double fd = (qhi - qlo) / (static_cast<double>(hi) - lo);
          EXPECT_NEAR(fd, analytic, 2e-3 + 1e-2 * std::fabs(analytic))
              << "h=" << h << " p=" << p << " m=" << m;
        }
      }
    }
  }
}

// d delta[r] / d (leaf value of token p at the row's leaf) = value_weights[r][p].
TEST(ForwardDerivatives, ValueWeightsMatchFiniteDifferencesOfDelta) {
  ScopedThreads one(1);
  for (const Shape& s : SmallShapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s);
    const RowArray vw = pr.buffers.value_weights;
    const size_t n = static_cast<size_t>(s.n);
    const size_t K = static_cast<size_t>(s.K);
    for (int p = 0; p < s.T; ++p) {
      const int l = pr.buffers.leaf_index[static_cast<size_t>(p) * n + 5];
      const size_t k = K - 1;
      float& v = pr.params.leaf_values[pr.params.value_offsets[p] + l * K + k];
      const float base = v;
      const float hi = base + 0.25f;
      const float lo = base - 0.25f;
      v = hi;
      pr.Forward(false, kTrialFlags);
      const std::vector<double> dhi = pr.buffers.delta;
      v = lo;
      pr.Forward(false, kTrialFlags);
      const std::vector<double> dlo = pr.buffers.delta;
      v = base;
      for (size_t r = 0; r < n; ++r) {
        const double fd = (dhi[r * K + k] - dlo[r * K + k]) / (static_cast<double>(hi) - lo);
        if (pr.buffers.leaf_index[static_cast<size_t>(p) * n + r] == l) {
          EXPECT_NEAR(fd, vw[r * s.T + p], 1e-5) << "p=" << p << " r=" << r;
        } else {
          EXPECT_EQ(dhi[r * K + k], dlo[r * K + k]) << "p=" << p << " r=" << r;
        }
      }
    }
  }
}

TEST(RefitLeafValues, KeepsDeltaExactAndNeverIncreasesQ) {
  ScopedThreads one(1);
  for (const Shape& s : SmallShapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s);
    const float empty_leaf = pr.params.leaf_values[pr.params.value_offsets[0] +
                                                   (pr.leaves[0] - 1) * s.K];
    const double q0 = pr.Q();
    RefitLeafValues(*pr.refit);
    const double q1 = pr.Q();
    EXPECT_LE(q1, q0 + 1e-12);
    // The leaf no row reaches keeps its value.
    EXPECT_EQ(pr.params.leaf_values[pr.params.value_offsets[0] + (pr.leaves[0] - 1) * s.K],
              empty_leaf);
    const std::vector<double> delta = pr.buffers.delta;
    pr.Forward(false, kConsistentFlags);
    EXPECT_NEAR(pr.Q(), q1, 1e-6 * std::max(1.0, std::fabs(q1)));
    for (size_t j = 0; j < delta.size(); ++j) ASSERT_NEAR(delta[j], pr.buffers.delta[j], 1e-5);
  }
}

TEST(RefitLeafValues, LaterTokensSeeEarlierUpdatesAndTinyCurvatureUsesEps) {
  // Two tokens with identical leaves and weights: a Jacobi update would move both by the same
  // step, the sequential one lets token 1 see token 0's correction.
  Shape s = MakeShape(200, 2, 1, 1, 1, "score_tree");
  Problem pr(s, [](Config& c) { c.lambda_v = 0.0; });
  const size_t n = static_cast<size_t>(s.n);
  for (size_t i = 0; i < n; ++i) pr.buffers.leaf_index[n + i] = pr.buffers.leaf_index[i];
  for (float& z : pr.params.gate_queries) z = 0.0f;
  for (auto& row : pr.params.token_bias) std::fill(row.begin(), row.end(), 0.0f);
  std::fill(pr.params.leaf_values.begin(), pr.params.leaf_values.end(), 0.0f);
  pr.RebuildTables();
  pr.Forward(false, testing_refit::kAllFlags);
  pr.refit->BucketRows();
  RefitLeafValues(*pr.refit);
  // Token 0 fits the residual fully (weight 1/2 each), token 1 then sees a zero gradient.
  for (int l = 0; l < pr.leaves[0] - 1; ++l) {
    EXPECT_NE(pr.params.leaf_values[l], 0.0f);
    EXPECT_NEAR(pr.params.leaf_values[pr.params.value_offsets[1] + l], 0.0f, 1e-5);
  }

  // One token: Q is an exact quadratic in each leaf's values, so a second step finds nothing.
  Problem one(MakeShape(200, 1, 2, 3, 1, "qk_leaf"));
  RefitLeafValues(*one.refit);
  const std::vector<float> first = one.params.leaf_values;
  RefitLeafValues(*one.refit);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(one.params.leaf_values[i], first[i], 1e-5);

  // With hessians of zero and no ridge, the curvature sum is 0 < eps: step = -G / eps.
  Problem z(MakeShape(64, 1, 1, 1, 1, "score_tree"), [](Config& c) {
    c.lambda_v = 0.0;
    c.eps_damping = 0.5;
  });
  std::fill(z.hess.begin(), z.hess.end(), 0.0);
  std::fill(z.params.leaf_values.begin(), z.params.leaf_values.end(), 0.0f);
  z.Forward(false, testing_refit::kAllFlags);
  RefitLeafValues(*z.refit);
  for (int l = 0; l < z.leaves[0] - 1; ++l) {
    double G = 0.0;
    for (size_t i = 0; i < 64; ++i) {
      if (z.buffers.leaf_index[i] == l) G += static_cast<double>(z.buffers.value_weights[i]) * z.grad[i];
    }
    EXPECT_EQ(z.params.leaf_values[l], static_cast<float>(-G / 0.5));
  }
}

TEST(CholeskySolve, SolvesPositiveDefiniteAndRejectsIndefinite) {
  const float A[9] = {4.0f, 2.0f, 0.4f, 2.0f, 5.0f, 1.0f, 0.4f, 1.0f, 3.0f};
  const float x_true[3] = {1.0f, -2.0f, 0.5f};
  float b[3];
  for (int i = 0; i < 3; ++i) b[i] = A[i * 3] * x_true[0] + A[i * 3 + 1] * x_true[1] + A[i * 3 + 2] * x_true[2];
  float x[3];
  ASSERT_TRUE(CholeskySolve(A, b, x, 3));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], x_true[i], 1e-5);

  const float B[4] = {1.0f, 2.0f, 2.0f, 1.0f};
  const float B_copy[4] = {1.0f, 2.0f, 2.0f, 1.0f};
  const float c[2] = {1.0f, 1.0f};
  float y[2];
  EXPECT_FALSE(CholeskySolve(B, c, y, 2));
  EXPECT_EQ(std::memcmp(B, B_copy, sizeof(B)), 0);
  const float Z[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_FALSE(CholeskySolve(Z, c, y, 2));
}

TEST(NewtonSystem, NewtonStepAndDiagonalFallback) {
  // Well-posed: v moves to the minimiser of the quadratic model.
  NewtonSystem sys;
  sys.Reset(2, 0.5);
  const float u1[2] = {1.0f, 0.0f};
  const float u2[2] = {0.0f, 2.0f};
  sys.Add(u1, 4.0f, 1.0f);
  sys.Add(u2, 2.0f, -1.0f);
  float v[2] = {0.2f, 0.1f};
  // A = diag(0.5 + 4/2, 0.5 + 2*4/2), b = (1/sqrt2 + 0.1, -2/sqrt2 + 0.05).
  const double b0 = 1.0 / std::sqrt(2.0) + 0.1;
  const double b1 = -2.0 / std::sqrt(2.0) + 0.05;
  sys.Apply(v, 0.5, 1e-6);
  EXPECT_NEAR(v[0], 0.2 - b0 / 2.5, 1e-6);
  EXPECT_NEAR(v[1], 0.1 - b1 / 4.5, 1e-6);

  // No ridge and no curvature: A = 0 is not positive definite, so each component takes
  // -b_i / eps.
  NewtonSystem flat;
  flat.Reset(3, 0.0);
  const float u[3] = {1.0f, -2.0f, 0.5f};
  flat.Add(u, 0.0f, 1.0f);
  float w[3] = {0.0f, 0.0f, 0.0f};
  flat.Apply(w, 0.0, 0.25);
  const double scale = 1.0 / std::sqrt(3.0);
  for (int i = 0; i < 3; ++i) {
    const float bi = static_cast<float>(static_cast<double>(1.0f * u[i]) * scale);
    EXPECT_EQ(w[i], -bi / 0.25f);
  }
}

// Reference Newton step in double for one vector: A = lambda I + sum c/d u u^T,
// b = sum s u / sqrt(d) + lambda v, v_new = v - A^-1 b.
struct ReferenceStep {
  int d;
  double lambda;
  std::vector<double> A, b;
  ReferenceStep(int d_in, double lambda_in) : d(d_in), lambda(lambda_in), A(d * d, 0.0), b(d, 0.0) {
    for (int i = 0; i < d; ++i) A[i * d + i] = lambda;
  }
  void Add(const float* u, double c, double s) {
    for (int i = 0; i < d; ++i) {
      b[i] += s * u[i] / std::sqrt(static_cast<double>(d));
      for (int j = 0; j < d; ++j) A[i * d + j] += c / d * u[i] * u[j];
    }
  }
  std::vector<double> Solve(const float* v) {
    std::vector<double> M = A, x = b;
    for (int i = 0; i < d; ++i) x[i] += lambda * v[i];
    for (int c = 0; c < d; ++c) {
      for (int r = c + 1; r < d; ++r) {
        const double f = M[r * d + c] / M[c * d + c];
        for (int k = c; k < d; ++k) M[r * d + k] -= f * M[c * d + k];
        x[r] -= f * x[c];
      }
    }
    for (int c = d - 1; c >= 0; --c) {
      for (int k = c + 1; k < d; ++k) x[c] -= M[c * d + k] * x[k];
      x[c] /= M[c * d + c];
    }
    std::vector<double> out(d);
    for (int i = 0; i < d; ++i) out[i] = v[i] - x[i];
    return out;
  }
};

void ExpectVector(const float* got, const std::vector<double>& want, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 2e-4 * (1.0 + std::fabs(want[i]))) << what << " component " << i;
  }
}

// Every query, key, score and bias step equals an independent double-precision evaluation of
// its Newton system over the rows of its leaf.
TEST(RefitSteps, VectorAndBiasStepsMatchReferenceNewtonSystems) {
  ScopedThreads one(1);
  for (const Shape& s : SmallShapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s, [](Config& c) { c.attn_step_clip = 0.05; });
    const Config& c = pr.config;
    const AttentionParams before = pr.params;
    const AttentionBuffers buf = pr.buffers;
    const size_t n = static_cast<size_t>(s.n);
    const int T = s.T, H = s.H, d = s.d, G = s.G;
    const size_t E = static_cast<size_t>(before.query_width);
    auto leaf = [&](int tree, size_t r) { return static_cast<int>(buf.leaf_index[tree * n + r]); };
    auto key_at = [&](const AttentionParams& P, const std::vector<float>& v, int p, int l, int h) {
      return v.data() + P.key_offsets[p] + static_cast<size_t>(d) * (l * H + h);
    };
    RefitQueryKey(*pr.refit);
    const AttentionParams mid = pr.params;
    for (int h = 0; h < H; ++h) {
      for (int g = 0; g < G; ++g) {
        if (s.mode == "score_tree") {
          for (int p = 0; p < T; ++p) {
            double gs = 0.0, cs = 0.0;
            bool any = false;
            for (size_t r = 0; r < n; ++r) {
              if (leaf(T, r) != g) continue;
              any = true;
              gs += buf.score_grad[(r * H + h) * T + p];
              cs += buf.score_curv[(r * H + h) * T + p];
            }
            const size_t idx = (static_cast<size_t>(g) * H + h) * T + p;
            const double z = before.gate_queries[idx];
            const double want = any ? z - (z * c.lambda_z + gs) / (c.lambda_z + cs) : z;
            EXPECT_NEAR(mid.gate_queries[idx], want, 2e-4 * (1.0 + std::fabs(want)));
          }
          continue;
        }
        ReferenceStep ref(d, c.lambda_q);
        for (size_t r = 0; r < n; ++r) {
          if (leaf(T, r) != g) continue;
          for (int p = 0; p < T; ++p) {
            ref.Add(key_at(before, before.token_keys, p, leaf(p, r), h),
                    buf.score_curv[(r * H + h) * T + p], buf.score_grad[(r * H + h) * T + p]);
          }
        }
        const float* q = before.gate_queries.data() + (static_cast<size_t>(g) * H + h) * E;
        ExpectVector(mid.gate_queries.data() + (static_cast<size_t>(g) * H + h) * E,
                     g == G - 1 ? std::vector<double>(q, q + d) : ref.Solve(q), "gate query");
      }
      for (int p = 0; p < T && s.mode == "qk_leaf"; ++p) {
        for (int l = 0; l < pr.leaves[p]; ++l) {
          ReferenceStep ref(d, c.lambda_k);
          bool any = false;
          for (size_t r = 0; r < n; ++r) {
            if (leaf(p, r) != l) continue;
            any = true;
            ref.Add(mid.gate_queries.data() + (static_cast<size_t>(leaf(T, r)) * H + h) * E,
                    buf.score_curv[(r * H + h) * T + p], buf.score_grad[(r * H + h) * T + p]);
          }
          const float* k0 = key_at(before, before.token_keys, p, l, h);
          ExpectVector(key_at(mid, mid.token_keys, p, l, h),
                       any ? ref.Solve(k0) : std::vector<double>(k0, k0 + d), "token key");
        }
      }
      for (int p = 0; p < T; ++p) {
        double gs = 0.0, cs = c.eps_damping;
        for (size_t r = 0; r < n; ++r) {
          gs += buf.score_grad[(r * H + h) * T + p];
          cs += buf.score_curv[(r * H + h) * T + p];
        }
        const double step = std::max(-0.05, std::min(0.05, -gs / cs));
        EXPECT_NEAR(mid.token_bias[h][p], before.token_bias[h][p] + step, 1e-6);
      }
    }
    if (s.tier < 2) continue;

    // The pair refit reads the pair derivatives of the query/key refit's forward pass.
    const std::vector<float> pgrad = PairScoreDerivativeArrays(c, pr.params, pr.buffers, pr.hess, false);
    const std::vector<float> pcurv = PairScoreDerivativeArrays(c, pr.params, pr.buffers, pr.hess, true);
    RefitPairQueryKey(*pr.refit);
    const AttentionParams after = pr.params;
    auto pcell = [&](size_t r, int h, int p, int m) { return ((r * H + h) * T + p) * T + m; };
    for (int h = 0; h < H; ++h) {
      for (int p = 0; p < T; ++p) {
        for (int l = 0; l < pr.leaves[p]; ++l) {
          ReferenceStep rq(d, c.lambda_q);
          ReferenceStep rk(d, c.lambda_k);
          bool any = false;
          for (size_t r = 0; r < n; ++r) {
            if (leaf(p, r) != l) continue;
            any = true;
            for (int m = 0; m < T; ++m) {
              rq.Add(key_at(before, before.pair_keys, m, leaf(m, r), h),
                     pcurv[pcell(r, h, p, m)], pgrad[pcell(r, h, p, m)]);
              // Here p plays the key token and m the query token.
              rk.Add(key_at(after, after.pair_queries, m, leaf(m, r), h),
                     pcurv[pcell(r, h, m, p)], pgrad[pcell(r, h, m, p)]);
            }
          }
          const float* q0 = key_at(before, before.pair_queries, p, l, h);
          const float* k0 = key_at(before, before.pair_keys, p, l, h);
          ExpectVector(key_at(after, after.pair_queries, p, l, h),
                       any ? rq.Solve(q0) : std::vector<double>(q0, q0 + d), "pair query");
          ExpectVector(key_at(after, after.pair_keys, p, l, h),
                       any ? rk.Solve(k0) : std::vector<double>(k0, k0 + d), "pair key");
        }
        for (int m = 0; m < T; ++m) {
          double gs = 0.0, cs = c.eps_damping;
          for (size_t r = 0; r < n; ++r) {
            gs += pgrad[pcell(r, h, p, m)];
            cs += pcurv[pcell(r, h, p, m)];
          }
          const double step = std::max(-0.05, std::min(0.05, -gs / cs));
          EXPECT_NEAR(after.pair_bias[h][p][m], before.pair_bias[h][p][m] + step, 1e-6);
        }
      }
    }
  }
}

// Head-logit steps equal a double-precision evaluation of their gradient and curvature sums.
TEST(RefitSteps, HeadLogitStepsMatchReferenceSums) {
  ScopedThreads one(1);
  for (const Shape& s : SmallShapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s, [](Config& c) { c.attn_step_clip = 0.0; });
    const AttentionParams before = pr.params;
    const AttentionBuffers buf = pr.buffers;
    const size_t n = static_cast<size_t>(s.n);
    const int T = s.T, H = s.H, K = s.K;
    const double eta = pr.config.eta_attn;
    RefitHeadLogits(*pr.refit);
    for (int h = 0; h < H; ++h) {
      double G = 0.0, C = 0.0, G2 = 0.0, C2 = 0.0;
      for (size_t r = 0; r < n; ++r) {
        for (int k = 0; k < K; ++k) {
          const double og = buf.output_grad[r * K + k];
          const double hk = pr.hess[r * K + k];
          double S = 0.0;
          for (int p = 0; p < T; ++p) {
            const double w = (buf.attention[(r * H + h) * T + p] - buf.token_weights[r * T + p]) *
                             before.head_weights[h];
            const double m = buf.token_outputs[(r * T + p) * K + k];
            G += m * og * w;
            C += m * hk * m * w * w;
            if (s.tier < 2) continue;
            // d token_output_p / d pair logit h = eta w2_h (P_hp - sum_j w2_j P_jp).
            auto P = [&](int hh) {
              double acc = 0.0;
              for (int mm = 0; mm < T; ++mm) {
                const int lm = buf.leaf_index[mm * n + r];
                acc += buf.pair_attention[((r * H + hh) * T + p) * T + mm] *
                       before.leaf_values[before.value_offsets[mm] + lm * K + k];
              }
              return acc;
            };
            double mix = 0.0;
            for (int hh = 0; hh < H; ++hh) mix += before.pair_head_weights[hh] * P(hh);
            S += (P(h) - mix) * buf.token_weights[r * T + p];
          }
          const double e = before.pair_head_weights[h] * eta * S;
          G2 += e * og;
          C2 += e * hk * e;
        }
      }
      const double eps = pr.config.eps_damping;
      EXPECT_NEAR(pr.params.head_logits[h], before.head_logits[h] - G / std::max(eps, C),
                  1e-4 * (1.0 + std::fabs(G / std::max(eps, C))));
      if (s.tier >= 2) {
        EXPECT_NEAR(pr.params.pair_head_logits[h], before.pair_head_logits[h] - G2 / std::max(eps, C2),
                    1e-4 * (1.0 + std::fabs(G2 / std::max(eps, C2))));
      }
    }
    std::vector<float> w(H);
    Softmax(pr.params.head_logits.data(), w.data(), H);
    EXPECT_EQ(w, pr.params.head_weights);
  }
}

// The head-logit and pair-head-logit slice sums of the fixed token counts (4, 8, 16) give the
// bytes of the general bodies on every vector level and for 1 and 8 threads, with and without the
// pair sums; other counts take the general bodies. Sizes are above the parallel threshold except
// the smallest.
TEST(RefitSteps, HeadLogitSumFormsMatchTheGeneralBodies) {
  struct Case {
    int n, T, H, K;
  };
  const Case cases[] = {{2100, 8, 2, 1}, {2100, 4, 2, 3}, {900, 16, 1, 1},
                        {1500, 8, 3, 2}, {700, 5, 2, 1},  {40, 8, 2, 1}};
  struct Level {
    VectorIsa isa;
    int exp_cap;
  };
  const Level levels[] = {{VectorIsa::kBaseline, 0}, {VectorIsa::kAvx2, 1}, {VectorIsa::kAvx2, 2}};
  const int saved = omp_get_max_threads();
  for (const Case& c : cases) {
    Problem pr(MakeShape(c.n, c.T, c.H, c.K, 2, "qk_leaf", 30 + c.T), [](Config&) {});
    for (bool pairs : {true, false}) {
      SCOPED_TRACE("n " + std::to_string(c.n) + " T " + std::to_string(c.T) + " H " +
                   std::to_string(c.H) + " K " + std::to_string(c.K) + " pairs " +
                   std::to_string(pairs));
      omp_set_num_threads(1);
      HeadLogitSlices want;
      SumHeadLogitSlicesGeneral(*pr.refit, pairs, want);
      ASSERT_EQ(want.head_grad.size(), 64u * c.H);
      ASSERT_EQ(want.pair_grad.size(), pairs ? 64u * c.H : 0u);
      for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        for (const Level& level : levels) {
          SetVectorIsaCap(level.isa);
          SetExpVectorLevelCap(level.exp_cap);
          SCOPED_TRACE("threads " + std::to_string(threads) + " level " +
                       std::to_string(static_cast<int>(ActiveVectorIsa())) + " exp " +
                       std::to_string(ExpVectorLevel()));
          HeadLogitSlices got;
          SumHeadLogitSlices(*pr.refit, pairs, got);
          EXPECT_TRUE(SameBytes(got.head_grad, want.head_grad));
          EXPECT_TRUE(SameBytes(got.head_curv, want.head_curv));
          EXPECT_TRUE(SameBytes(got.pair_grad, want.pair_grad));
          EXPECT_TRUE(SameBytes(got.pair_curv, want.pair_curv));
        }
        SetVectorIsaCap(VectorIsa::kAvx2);
        SetExpVectorLevelCap(2);
      }
    }
  }
  omp_set_num_threads(saved);
}

// Each refit block followed by the line search never increases Q, and the buffers it leaves
// reflect the parameters it leaves.
TEST(RefitSteps, EveryBlockWithLineSearchNeverIncreasesQ) {
  ScopedThreads one(1);
  enum Block { kLeaf, kQueryKey, kPair, kHead, kFull, kWarmup };
  for (const Shape& base : SmallShapes()) {
    for (double scale : {0.8, 3.0}) {
      for (Block block : {kLeaf, kQueryKey, kPair, kHead, kFull, kWarmup}) {
        Shape s = base;
        s.param_scale = scale;
        s.grad_scale = scale;
        SCOPED_TRACE(Describe(s) + " scale=" + std::to_string(scale) + " block=" + std::to_string(block));
        Problem pr(s, [&](Config& c) {
          if (scale > 1.0) {
            // Weak damping so that some Newton steps overshoot.
            c.lambda_q = 0.0;
            c.lambda_k = 0.0;
            c.lambda_z = 0.0;
            c.attn_step_clip = 0.0;
          }
        });
        for (int step = 0; step < 3; ++step) {
          const double q0 = pr.Q();
          bool accepted = false;
          switch (block) {
            case kLeaf:
              RefitLeafValues(*pr.refit);
              pr.search->Snapshot();
              accepted = LineSearch(*pr.search, q0);
              break;
            case kQueryKey:
              pr.search->Snapshot();
              RefitQueryKey(*pr.refit);
              if (s.tier >= 2) {
                // Refresh the mixed outputs so that Q reflects the parameters.
                pr.Forward(false, {false, true, false, false, false, false});
              }
              accepted = LineSearch(*pr.search, q0);
              break;
            case kPair:
              pr.search->Snapshot();
              RefitPairQueryKey(*pr.refit);
              accepted = LineSearch(*pr.search, q0);
              break;
            case kHead:
              pr.search->Snapshot();
              RefitHeadLogits(*pr.refit);
              accepted = LineSearch(*pr.search, q0);
              break;
            case kFull:
              accepted = pr.RefitStep(false);
              break;
            case kWarmup:
              if (step == 0) pr.Forward(true, testing_refit::kAllFlags);
              accepted = pr.RefitStep(true);
              break;
          }
          // With the default damping every block moves downhill, so its step or a point on it
          // is accepted; undamped steps may overshoot past every trial point.
          if (scale < 1.0) {
            EXPECT_TRUE(accepted) << "step " << step;
          }
          const double q1 = pr.Q();
          ASSERT_TRUE(std::isfinite(q1));
          EXPECT_LE(q1, q0 + 1e-12) << "step " << step;
          if (block != kWarmup) {
            // A full forward pass of the final parameters gives the same objective.
            pr.Forward(false, kConsistentFlags);
            EXPECT_NEAR(pr.Q(), q1, 1e-6 * std::max(1.0, std::fabs(q1))) << "step " << step;
          }
        }
      }
    }
  }
}

TEST(RefitSteps, EmptyLeavesKeepTheirVectorsAndScoreTreeKeepsZeroKeys) {
  ScopedThreads one(1);
  for (const Shape& s : SmallShapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s);
    const AttentionParams before = pr.params;
    const int G = s.G;
    const int H = s.H;
    const int d = s.d;
    const size_t E = static_cast<size_t>(pr.params.query_width);
    RefitQueryKey(*pr.refit);
    RefitPairQueryKey(*pr.refit);
    // Gate leaf G - 1 and token 0's last leaf have no rows.
    for (int h = 0; h < H; ++h) {
      const size_t q = (static_cast<size_t>(G - 1) * H + h) * E;
      for (size_t c = 0; c < E; ++c) EXPECT_EQ(pr.params.gate_queries[q + c], before.gate_queries[q + c]);
      const size_t k = pr.params.key_offsets[0] + static_cast<size_t>(d) * ((pr.leaves[0] - 1) * H + h);
      for (int c = 0; c < d; ++c) {
        EXPECT_EQ(pr.params.token_keys[k + c], before.token_keys[k + c]);
        if (s.tier >= 2) {
          EXPECT_EQ(pr.params.pair_queries[k + c], before.pair_queries[k + c]);
          EXPECT_EQ(pr.params.pair_keys[k + c], before.pair_keys[k + c]);
        }
      }
    }
    if (s.mode == "score_tree") {
      EXPECT_TRUE(SameBytes(pr.params.token_keys, before.token_keys));
    }
    if (s.T > 1) {
      // A single token's softmax weight is 1 whatever its score, so nothing moves then.
      EXPECT_FALSE(SameBytes(pr.params.gate_queries, before.gate_queries));
      EXPECT_NE(Flatten(pr.params.token_bias), Flatten(before.token_bias));
    }
  }
}

TEST(RefitSteps, TierOnePairRefitIsANoOpAndSingleHeadLogitStaysPut) {
  Problem pr(MakeShape(200, 3, 1, 1, 1, "qk_leaf"));
  const AttentionParams before = pr.params;
  const AttentionBuffers buffers = pr.buffers;
  RefitPairQueryKey(*pr.refit);
  EXPECT_TRUE(SameBytes(AllParams(pr.params), AllParams(before)));
  EXPECT_TRUE(SameBuffers(pr.buffers, buffers));
  // H = 1: every alpha equals its token weight, so the logit gradient is zero.
  RefitHeadLogits(*pr.refit);
  EXPECT_EQ(pr.params.head_logits[0], before.head_logits[0]);
  EXPECT_EQ(pr.params.head_weights[0], 1.0f);
  EXPECT_EQ(pr.params.pair_head_logits, before.pair_head_logits);
}

TEST(RefitSteps, PairHeadLogitsNeedPositiveEta) {
  Problem pr(MakeShape(200, 3, 2, 1, 2, "qk_leaf"), [](Config& c) { c.eta_attn = 0.0; });
  const std::vector<float> before = pr.params.pair_head_logits;
  RefitHeadLogits(*pr.refit);
  EXPECT_EQ(pr.params.pair_head_logits, before);
  pr.config.eta_attn = 0.5;
  RefitHeadLogits(*pr.refit);
  EXPECT_NE(pr.params.pair_head_logits, before);
}

// attn_step_clip bounds every bias and logit step; with 0 the steps run free.
TEST(RefitSteps, StepClipBoundsBiasAndLogitSteps) {
  ScopedThreads one(1);
  for (const char* mode : {"qk_leaf", "score_tree"}) {
    for (double clip : {0.0, 0.01}) {
      SCOPED_TRACE(std::string(mode) + " clip=" + std::to_string(clip));
      Shape s = MakeShape(300, 3, 2, 3, 2, mode);
      s.grad_scale = 20.0;
      Problem pr(s, [&](Config& c) {
        c.attn_step_clip = clip;
        c.eps_damping = 1e-3;
      });
      double largest = 0.0;
      auto track = [&](const std::vector<float>& a, const std::vector<float>& b) {
        for (size_t i = 0; i < a.size(); ++i) {
          const double step = std::fabs(static_cast<double>(b[i]) - a[i]);
          largest = std::max(largest, step);
          if (clip > 0.0) {
            EXPECT_LE(step, clip * (1 + 1e-5) + 1e-7) << i;
          }
        }
      };
      for (int step = 0; step < 2; ++step) {
        const AttentionParams p0 = pr.params;
        RefitQueryKey(*pr.refit);
        track(Flatten(p0.token_bias), Flatten(pr.params.token_bias));
        RefitPairQueryKey(*pr.refit);
        track(Flatten(p0.pair_bias), Flatten(pr.params.pair_bias));
        RefitHeadLogits(*pr.refit);
        track(p0.head_logits, pr.params.head_logits);
        track(p0.pair_head_logits, pr.params.pair_head_logits);
      }
      if (clip == 0.0) {
        EXPECT_GT(largest, 0.05);
      } else {
        EXPECT_GT(largest, 0.009);
      }
    }
  }
}

// Bit-identical results for 1 and 8 threads, below and above every parallel threshold, over the
// token and head counts that have forward forms of their own (T 4, 8, 16 with H 1, 2), one token
// (its own forward pass) and counts that only the general forms serve, and over the widths whose
// systems have vector forms (d 4, 8) and one without (d 3). With 8 threads the vector refits cut
// the leaves of each tree into several tasks; with 16 the pair-query pass (T 8, H 2, d 4) gives
// each query token a task of its own instead of one for two. With one output, several tokens and
// enough rows, the leaf values' row updates run in a team too.
TEST(RefitSteps, BitIdenticalAcrossThreadCounts) {
  struct Case {
    int n, T, H, K, d, tier;
    const char* mode;
  };
  const Case cases[] = {{300, 4, 2, 3, 3, 2, "qk_leaf"},     {300, 3, 2, 1, 3, 1, "score_tree"},
                        {10000, 4, 2, 1, 3, 2, "qk_leaf"},   {9000, 4, 2, 3, 3, 2, "score_tree"},
                        {12000, 4, 2, 1, 3, 1, "qk_leaf"},   {6000, 4, 1, 1, 8, 2, "qk_leaf"},
                        {6000, 8, 1, 1, 8, 2, "qk_leaf"},    {6000, 8, 2, 3, 4, 2, "qk_leaf"},
                        {3000, 16, 1, 1, 4, 2, "qk_leaf"},   {3000, 16, 2, 1, 4, 2, "score_tree"},
                        {5000, 5, 3, 2, 4, 2, "qk_leaf"},    {40000, 1, 1, 1, 4, 1, "qk_leaf"},
                        {20000, 1, 2, 1, 4, 2, "qk_leaf"},   {6000, 8, 2, 1, 4, 2, "qk_leaf"},
                        {6005, 8, 2, 1, 4, 2, "qk_leaf"},    {20000, 4, 2, 1, 4, 2, "qk_leaf"}};
  const int saved = omp_get_max_threads();
  uint64_t seed = 11;
  for (const Case& c : cases) {
    Shape base = MakeShape(c.n, c.T, c.H, c.K, c.tier, c.mode, seed++);
    base.d = c.d;
    SCOPED_TRACE(Describe(base) + " d=" + std::to_string(c.d));
    std::vector<float> params[3];
    std::vector<double> q[3];
    std::unique_ptr<Problem> keep[3];
    const int threads[3] = {1, 8, 16};
    for (int t = 0; t < 3; ++t) {
      omp_set_num_threads(threads[t]);
      Shape s = base;
      s.grad_scale = 3.0;
      keep[t] = std::make_unique<Problem>(s, [](Config& cfg) { cfg.lambda_div = 0.01; });
      Problem& pr = *keep[t];
      for (int step = 0; step < 2; ++step) {
        q[t].push_back(pr.Q());
        pr.RefitStep(false);
      }
      q[t].push_back(pr.Q());
      params[t] = AllParams(pr.params);
    }
    for (int t = 1; t < 3; ++t) {
      SCOPED_TRACE("threads " + std::to_string(threads[t]));
      EXPECT_TRUE(SameBytes(q[0], q[t]));
      EXPECT_TRUE(SameBytes(params[0], params[t]));
      EXPECT_TRUE(SameBuffers(keep[0]->buffers, keep[t]->buffers));
    }
  }
  omp_set_num_threads(saved);
}

// Every vector level the CPU has (baseline, AVX2, and AVX-512 where the exp kernels use it) gives
// the same bits, for the widths with their own kernels (4, 8) and for one without (3), and for
// the token count whose pair derivatives have vector forms of their own (8) besides one without
// (4); with one output and 8 tokens the pair refit works in blocks of rows, so a row count that
// is no multiple of the block leaves a tail to the row form, and one of at least 1,024 rows that
// is a multiple of sixteen has the pair-query pass store its cells around the cache. With 32
// leaves a token (the most whose leaf values the pair-query pass picks from registers, half of
// them from the second with AVX-512, a quarter from each of four with AVX2) and with 33 (where
// it loads them one by one, or gathers them). With 6,000 rows (T 8, d 4, K 1) the pair queries
// and keys run as group tasks in one parallel region, whose key pass keeps its systems in a
// layout of its own.
TEST(RefitSteps, BitIdenticalOnEveryVectorLevel) {
  struct Level {
    VectorIsa isa;
    int exp_cap;
  };
  const Level levels[] = {{VectorIsa::kBaseline, 0}, {VectorIsa::kAvx2, 1}, {VectorIsa::kAvx2, 2}};
  struct Case {
    int n, d, T, K, leaves;
  };
  const Case cases[] = {{400, 3, 4, 2, 0},   {400, 4, 4, 2, 0},   {400, 8, 4, 2, 0},
                        {400, 4, 8, 2, 0},   {405, 4, 8, 1, 0},   {405, 8, 8, 1, 0},
                        {2048, 4, 8, 1, 0},  {2048, 4, 8, 1, 32}, {2048, 4, 8, 1, 33},
                        {6000, 4, 8, 1, 0}};
  for (const Case& c : cases) {
    for (const char* mode : {"qk_leaf", "score_tree"}) {
      Shape s = MakeShape(c.n, c.T, 2, c.K, 2, mode, 20 + c.d + c.T + c.K);
      s.d = c.d;
      s.leaves = c.leaves;
      SCOPED_TRACE(Describe(s) + " d=" + std::to_string(c.d) + " leaves=" +
                   std::to_string(c.leaves));
      std::vector<float> params[3];
      std::unique_ptr<Problem> keep[3];
      int ran = 0;
      for (int v = 0; v < 3; ++v) {
        SetVectorIsaCap(levels[v].isa);
        SetExpVectorLevelCap(levels[v].exp_cap);
        if (ActiveVectorIsa() != levels[v].isa || ExpVectorLevel() != levels[v].exp_cap) break;
        keep[v] = std::make_unique<Problem>(s, [](Config& cfg) { cfg.lambda_div = 0.01; });
        for (int step = 0; step < 2; ++step) keep[v]->RefitStep(false);
        params[v] = AllParams(keep[v]->params);
        ran = v + 1;
      }
      SetVectorIsaCap(VectorIsa::kAvx2);
      SetExpVectorLevelCap(2);
      for (int v = 1; v < ran; ++v) {
        EXPECT_TRUE(SameBytes(params[0], params[v])) << "level " << v;
        EXPECT_TRUE(SameBuffers(keep[0]->buffers, keep[v]->buffers)) << "level " << v;
      }
    }
  }
}

}  // namespace
}  // namespace ferrowick
