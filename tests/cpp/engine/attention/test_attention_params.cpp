/*
 * Tests for AttentionParams and the free Softmax function, each building its own parameter block
 * and checking its fields directly. Allocate is checked for array sizes, prefix-sum offsets per
 * token, arrays that exist only from tier 2, uniform starting head weights, and a full reset when
 * called again. Initialize is checked after Allocate against a hand-built run state: ridge Newton
 * leaf values computed over all rows, and seeded draws replayed in a fixed order. Interpolate and
 * copy/assignment are checked value by value through ExpectSameValues.
 */
#include "engine/attention/attention_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "core/token_plan.h"
#include "engine/attention/attention_buffers.h"

namespace ferrowick {
namespace {

// Equal logits give equal weights, a single entry always gets exactly 1, and a length of 0 writes
// nothing.
TEST(Softmax, SmallCasesAndLargeInputs) {
  float out2[2] = {-1.0f, -1.0f};
  const float zeros[2] = {0.0f, 0.0f};
  Softmax(zeros, out2, 2);
  EXPECT_FLOAT_EQ(out2[0], 0.5f);
  EXPECT_FLOAT_EQ(out2[1], 0.5f);

  float one = 0.0f;
  const float big = 123.0f;
  Softmax(&big, &one, 1);
  EXPECT_EQ(one, 1.0f);

  float untouched = 7.0f;
  Softmax(&big, &untouched, 0);
  EXPECT_EQ(untouched, 7.0f);

  // Max-shifting keeps large logits finite; the maximum is found past the first entry.
  const float large[3] = {1000.0f, 1001.0f, 999.0f};
  float out3[3];
  Softmax(large, out3, 3);
  // Shifting by the maximum 1001 turns the logits into -1, 0 and -2, so s = 1 + e^-1 + e^-2 ≈
  // 1.503 and the middle weight is about 0.665.
  const double e0 = std::exp(-1.0), e2 = std::exp(-2.0), s = 1.0 + e0 + e2;
  EXPECT_NEAR(out3[0], e0 / s, 1e-6);
  EXPECT_NEAR(out3[1], 1.0 / s, 1e-6);
  EXPECT_NEAR(out3[2], e2 / s, 1e-6);
}

// One case of Allocate arguments; the mode string selects which query width the test expects.
struct Shapes {
  int T, H, K, d, G, tier;
  const char* mode;
};

TEST(AttentionParamsAllocate, SizesOffsetsAndStartingWeights) {
  const std::vector<int> leaves = {3, 5, 2};
  // Covers both modes and tiers 0 to 3; the last case has H = 3, and the tier-3 case has H = 1 so
  // its single head weight must come out as exactly 1.
  const Shapes cases[] = {
      {3, 2, 1, 4, 6, 1, "qk_leaf"},
      {3, 4, 3, 2, 5, 2, "qk_leaf"},
      {3, 1, 2, 4, 3, 3, "score_tree"},
      {3, 3, 1, 8, 2, 0, "qk_leaf"},
  };
  for (const Shapes& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " tier " + std::to_string(c.tier) + " H " + std::to_string(c.H));
    AttentionParams p;
    p.Allocate(c.T, c.H, c.K, c.d, c.mode, c.G, leaves, c.tier);
    // Example: in the score_tree case T = 3 and d = 4, so the expected width is 3, not 4.
    const int E = std::string(c.mode) == "qk_leaf" ? c.d : c.T;
    EXPECT_EQ(p.query_width, E);
    ASSERT_EQ(p.key_offsets.size(), 4u);
    ASSERT_EQ(p.value_offsets.size(), 4u);
    // Offsets are prefix sums with one trailing total. For case one (d 4, H 2, K 1, leaves 3 5 2),
    // the key offsets are 0, 24, 64, 80 and the value offsets are 0, 3, 8, 10.
    uint64_t ko = 0, vo = 0;
    for (int t = 0; t < c.T; ++t) {
      EXPECT_EQ(p.key_offsets[t], ko);
      EXPECT_EQ(p.value_offsets[t], vo);
      ko += static_cast<uint64_t>(c.d) * leaves[t] * c.H;
      vo += static_cast<uint64_t>(c.K) * leaves[t];
    }
    EXPECT_EQ(p.key_offsets[3], ko);
    EXPECT_EQ(p.value_offsets[3], vo);
    EXPECT_EQ(p.leaf_values.size(), vo);
    EXPECT_EQ(p.gate_queries.size(), static_cast<size_t>(c.G * c.H * E));
    EXPECT_EQ(p.token_keys.size(), ko);
    // Pair queries and keys take the token-key layout only from tier 2 on; pair_bias is H by T by
    // T, and T is 3 in every case.
    if (c.tier >= 2) {
      EXPECT_EQ(p.pair_queries.size(), ko);
      EXPECT_EQ(p.pair_keys.size(), ko);
      ASSERT_EQ(p.pair_bias.size(), static_cast<size_t>(c.H));
      EXPECT_EQ(p.pair_bias[0].size(), 3u);
      EXPECT_EQ(p.pair_bias[0][2].size(), 3u);
    } else {
      EXPECT_TRUE(p.pair_queries.empty());
      EXPECT_TRUE(p.pair_keys.empty());
      EXPECT_TRUE(p.pair_bias.empty());
    }
    ASSERT_EQ(p.token_bias.size(), static_cast<size_t>(c.H));
    EXPECT_EQ(p.token_bias[0].size(), 3u);
    ASSERT_EQ(p.head_weights.size(), static_cast<size_t>(c.H));
    ASSERT_EQ(p.pair_head_weights.size(), static_cast<size_t>(c.H));
    for (int h = 0; h < c.H; ++h) {
      // Zero logits give the softmax 1/H for every head, for the pair heads as well.
      EXPECT_EQ(p.head_weights[h], 1.0f / static_cast<float>(c.H));
      EXPECT_EQ(p.pair_head_weights[h], 1.0f / static_cast<float>(c.H));
      EXPECT_EQ(p.head_logits[h], 0.0f);
      EXPECT_EQ(p.pair_head_logits[h], 0.0f);
    }
    if (c.H == 1) {
      EXPECT_EQ(p.head_weights[0], 1.0f);
    }
  }
}

// Reallocating with the same shapes must zero values written after the first call, and it must
// bring back uniform head weights even though head logit 3 had changed them.
TEST(AttentionParamsAllocate, OverwritesEveryValueOfThePreviousIteration) {
  AttentionParams p;
  // Tier 2, so the pair keys and pair bias exist and can be dirtied.
  p.Allocate(2, 2, 1, 2, "qk_leaf", 3, {4, 4}, 2);
  for (float& x : p.leaf_values) x = 1.0f;
  for (float& x : p.gate_queries) x = 1.0f;
  for (float& x : p.pair_keys) x = 1.0f;
  p.token_bias[1][1] = 2.0f;
  p.pair_bias[1][0][1] = 2.0f;
  p.head_logits[0] = 3.0f;
  p.UpdateHeadWeights();
  p.Allocate(2, 2, 1, 2, "qk_leaf", 3, {4, 4}, 2);
  for (float x : p.leaf_values) EXPECT_EQ(x, 0.0f);
  for (float x : p.gate_queries) EXPECT_EQ(x, 0.0f);
  for (float x : p.pair_keys) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(p.token_bias[1][1], 0.0f);
  EXPECT_EQ(p.pair_bias[1][0][1], 0.0f);
  EXPECT_EQ(p.head_logits[0], 0.0f);
  EXPECT_EQ(p.head_weights[0], 0.5f);
}

// A small run state: config, plan, buffers with leaf assignments, gradients and hessians.
struct InitFixture {
  Config cfg;
  TokenPlan plan;
  AttentionBuffers buffers;
  std::vector<double> grad, hess;
  // leaf_index is tree-major: tree t's row i sits at t*n + i, where trees 0..T-1 are the tokens
  // and tree T is the gate.
  int n = 7, T = 2, H = 2, K = 2, G = 3;
  std::vector<int> leaves = {3, 2};

  InitFixture() {
    cfg.lambda_v = 0.5;
    cfg.seed = 42;
    // Buffers are sized before the leaf indices are written into them.
    InitAttentionBuffers(buffers, n, T, H, K, 1);
    // Token 0: rows land in leaves 0 and 1 only, so leaf 2 gets no row.
    const int16_t tok0[] = {0, 1, 0, 1, 1, 0, 0};
    const int16_t tok1[] = {1, 1, 0, 0, 1, 1, 1};
    const int16_t gate[] = {0, 1, 2, 0, 1, 2, 0};
    for (int i = 0; i < n; ++i) {
      buffers.leaf_index[0 * n + i] = tok0[i];
      buffers.leaf_index[1 * n + i] = tok1[i];
      buffers.leaf_index[2 * n + i] = gate[i];
    }
    // grad and hess are row-major n by K; every hess entry is positive.
    for (int i = 0; i < n * K; ++i) {
      grad.push_back(0.3 * i - 1.1);
      hess.push_back(0.2 + 0.05 * i);
    }
  }
};

// Expected value per leaf and output is -sum(g) / (lambda_v + sum(h)) over that leaf's rows.
// Example: token 0, leaf 0, k 0 takes rows 0, 2, 5 and 6, so g sums to 3.4 and h to 2.1, giving
// -3.4 / 2.6 ≈ -1.308.
TEST(AttentionParamsInitialize, RidgeNewtonLeafValuesOverAllRows) {
  InitFixture f;
  AttentionContext ctx(f.cfg, f.n, f.plan);
  AttentionParams p;
  // Tier 1, so no pair arrays are drawn.
  p.Allocate(f.T, f.H, f.K, 4, "score_tree", f.G, f.leaves, 1);
  p.Initialize(ctx, f.grad, f.hess, f.buffers);
  for (int t = 0; t < f.T; ++t) {
    for (int l = 0; l < f.leaves[t]; ++l) {
      for (int k = 0; k < f.K; ++k) {
        double gs = 0.0, hs = 0.0;
        int rows = 0;
        for (int i = 0; i < f.n; ++i) {
          if (f.buffers.leaf_index[t * f.n + i] != l) continue;
          ++rows;
          gs += f.grad[i * f.K + k];
          hs += f.hess[i * f.K + k];
        }
        const float expect = rows ? static_cast<float>(-gs / (f.cfg.lambda_v + hs)) : 0.0f;
        // Exact equality, so the code must compute in double and round to float once, as the
        // expectation does.
        EXPECT_EQ(p.leaf_values[p.value_offsets[t] + l * f.K + k], expect) << t << " " << l << " " << k;
      }
    }
  }
  // A leaf no row reaches keeps 0.
  EXPECT_EQ(p.leaf_values[p.value_offsets[0] + 2 * f.K + 0], 0.0f);
  // Direct scores start at zero and keys are never drawn in score mode.
  for (float x : p.gate_queries) EXPECT_EQ(x, 0.0f);
  for (float x : p.token_keys) EXPECT_EQ(x, 0.0f);
  for (float w : p.head_weights) EXPECT_EQ(w, 0.5f);
}

// The draws follow the loop order below: gate queries by (g, h, c), then token keys by (t, l, h,
// c).
TEST(AttentionParamsInitialize, SeededQueriesAndKeysInDrawOrder) {
  InitFixture f;
  AttentionContext ctx(f.cfg, f.n, f.plan);
  const int d = 3;
  AttentionParams p;
  p.Allocate(f.T, f.H, f.K, d, "qk_leaf", f.G, f.leaves, 2);
  p.Initialize(ctx, f.grad, f.hess, f.buffers);

  // The seed is cfg.seed 42 plus the constant written here.
  Xorshift128Plus rng = SeedStream(42ULL + 0x9E3779B97F4A7C17ULL);
  // Maps each uniform draw into the ±0.01 band that the range checks below expect.
  auto draw = [&] { return static_cast<float>((rng.NextUniform() - 0.5) * 0.02); };
  for (int g = 0; g < f.G; ++g)
    for (int h = 0; h < f.H; ++h)
      for (int c = 0; c < d; ++c) EXPECT_EQ(p.gate_queries[(g * f.H + h) * d + c], draw());
  for (int t = 0; t < f.T; ++t)
    for (int l = 0; l < f.leaves[t]; ++l)
      for (int h = 0; h < f.H; ++h)
        for (int c = 0; c < d; ++c) EXPECT_EQ(p.token_keys[p.key_offsets[t] + d * (l * f.H + h) + c], draw());
  for (float x : p.gate_queries) {
    EXPECT_GE(x, -0.01f);
    EXPECT_LT(x, 0.01f);
  }
  // The pair queries, then the pair keys, continue the same stream in the keys' layout order.
  ASSERT_EQ(p.pair_queries.size(), p.token_keys.size());
  for (float x : p.pair_queries) EXPECT_EQ(x, draw());
  for (float x : p.pair_keys) EXPECT_EQ(x, draw());
  for (auto& row : p.token_bias)
    for (float x : row) EXPECT_EQ(x, 0.0f);
  for (auto& rows : p.pair_bias)
    for (auto& row : rows)
      for (float x : row) EXPECT_EQ(x, 0.0f);

  // The stream has no iteration term: a second iteration with the same shapes starts identically.
  AttentionParams again;
  again.Allocate(f.T, f.H, f.K, d, "qk_leaf", f.G, f.leaves, 2);
  again.Initialize(ctx, f.grad, f.hess, f.buffers);
  ASSERT_EQ(again.token_keys.size(), p.token_keys.size());
  EXPECT_EQ(0, std::memcmp(again.gate_queries.data(), p.gate_queries.data(), p.gate_queries.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(again.token_keys.data(), p.token_keys.data(), p.token_keys.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(again.pair_keys.data(), p.pair_keys.data(), p.pair_keys.size() * sizeof(float)));
}

// In score mode nothing is drawn for the gate or the keys, so the pair queries take the stream's
// first values.
TEST(AttentionParamsInitialize, ScoreModeDrawsOnlyPairValuesFromTheStreamStart) {
  InitFixture f;
  AttentionContext ctx(f.cfg, f.n, f.plan);
  const int d = 2;
  AttentionParams p;
  p.Allocate(f.T, f.H, f.K, d, "score_tree", f.G, f.leaves, 2);
  p.Initialize(ctx, f.grad, f.hess, f.buffers);
  Xorshift128Plus rng = SeedStream(42ULL + 0x9E3779B97F4A7C17ULL);
  auto draw = [&] { return static_cast<float>((rng.NextUniform() - 0.5) * 0.02); };
  for (float x : p.gate_queries) EXPECT_EQ(x, 0.0f);
  for (float x : p.token_keys) EXPECT_EQ(x, 0.0f);
  ASSERT_FALSE(p.pair_queries.empty());
  for (float x : p.pair_queries) EXPECT_EQ(x, draw());
  for (float x : p.pair_keys) EXPECT_EQ(x, draw());
}

// Tier 2 with 3 heads. The counter i carries on across arrays, so neighbouring arrays get shifted
// copies of the 11-step pattern instead of identical ones.
AttentionParams FilledBlock(float base) {
  AttentionParams p;
  p.Allocate(2, 3, 1, 2, "qk_leaf", 2, {2, 3}, 2);
  int i = 0;
  auto fill = [&](std::vector<float>& v) {
    for (float& x : v) x = base + 0.37f * static_cast<float>(i++ % 11) - 1.0f;
  };
  fill(p.leaf_values);
  fill(p.gate_queries);
  fill(p.token_keys);
  fill(p.pair_queries);
  fill(p.pair_keys);
  for (auto& row : p.token_bias) fill(row);
  for (auto& h : p.pair_bias)
    for (auto& row : h) fill(row);
  fill(p.head_logits);
  fill(p.pair_head_logits);
  // The weights are derived from the filled logits, so both blocks have consistent head weights.
  p.UpdateHeadWeights();
  p.UpdatePairHeadWeights();
  return p;
}

// Covers every value array but leaves out shape data such as offsets.
void ExpectSameValues(const AttentionParams& a, const AttentionParams& b) {
  EXPECT_EQ(a.leaf_values, b.leaf_values);
  EXPECT_EQ(a.gate_queries, b.gate_queries);
  EXPECT_EQ(a.token_keys, b.token_keys);
  EXPECT_EQ(a.pair_queries, b.pair_queries);
  EXPECT_EQ(a.pair_keys, b.pair_keys);
  EXPECT_EQ(a.token_bias, b.token_bias);
  EXPECT_EQ(a.pair_bias, b.pair_bias);
  EXPECT_EQ(a.head_logits, b.head_logits);
  EXPECT_EQ(a.pair_head_logits, b.pair_head_logits);
  EXPECT_EQ(a.head_weights, b.head_weights);
  EXPECT_EQ(a.pair_head_weights, b.pair_head_weights);
}

// At t = 0.25 each value is from*0.75 + to*0.25, computed in double and rounded to float; head
// weights must be the softmax of the blended logits, not a blend of the two weight sets.
TEST(AttentionParamsInterpolate, EndpointsMidpointAndWeightsFromBlendedLogits) {
  const AttentionParams from = FilledBlock(0.0f);
  const AttentionParams to = FilledBlock(2.5f);
  AttentionParams cur = from;

  cur.Interpolate(from, to, 1.0);
  ExpectSameValues(cur, to);
  cur.Interpolate(from, to, 0.0);
  ExpectSameValues(cur, from);

  cur.Interpolate(from, to, 0.25);
  for (size_t i = 0; i < cur.pair_keys.size(); ++i) {
    EXPECT_EQ(cur.pair_keys[i], static_cast<float>(static_cast<double>(from.pair_keys[i]) * 0.75 +
                                                    static_cast<double>(to.pair_keys[i]) * 0.25));
  }
  EXPECT_EQ(cur.pair_bias[2][1][0], static_cast<float>(static_cast<double>(from.pair_bias[2][1][0]) * 0.75 +
                                                       static_cast<double>(to.pair_bias[2][1][0]) * 0.25));
  std::vector<float> w(3);
  Softmax(cur.head_logits.data(), w.data(), 3);
  EXPECT_EQ(cur.head_weights, w);
  Softmax(cur.pair_head_logits.data(), w.data(), 3);
  EXPECT_EQ(cur.pair_head_weights, w);
  // Shape data is left as it was.
  EXPECT_EQ(cur.key_offsets, from.key_offsets);
  EXPECT_EQ(cur.leaves_per_token, from.leaves_per_token);
}

// Changing one copy must not touch the other, so nested pair_bias rows are deep copies.
TEST(AttentionParamsCopy, CopiesAreIndependentAndSelfAssignmentKeepsValues) {
  AttentionParams a = FilledBlock(1.0f);
  AttentionParams b(a);
  ExpectSameValues(a, b);
  b.pair_bias[0][0][0] += 1.0f;
  b.leaf_values[0] += 1.0f;
  EXPECT_NE(a.pair_bias[0][0][0], b.pair_bias[0][0][0]);
  EXPECT_NE(a.leaf_values[0], b.leaf_values[0]);
  const AttentionParams keep = a;
  AttentionParams& alias = a;
  // Self-assignment through a reference must leave every value as it was.
  a = alias;
  ExpectSameValues(a, keep);
  b = a;
  ExpectSameValues(a, b);
}

}  // namespace
}  // namespace ferrowick
