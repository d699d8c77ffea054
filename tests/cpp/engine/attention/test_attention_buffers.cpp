/*
 * Checks how attention buffers are sized and cleared by tier, and how the score and pair lookup
 * tables are built from the attention parameters. InitAttentionBuffers sizes every array from the
 * row, token, head and output counts and the tier. The shape with one token and one head at tier 0
 * keeps a single shared set of row weights until ExpandSharedRowWeights copies it to each row.
 * BuildScoreLut and BuildPairLut are checked cell by cell against dot products of query and key
 * parameters, scaled by 1/sqrt(d) and offset by the bias. Cells past a token's own leaf count are
 * zero padding.
 */
#include "engine/attention/attention_buffers.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/token_plan.h"
#include "engine/attention/attention_params.h"

namespace ferrowick {
namespace {

// Each tier is sized from n=5, T=3, H=2, K=4. pair_maps_valid is set true first, so the tier-2
// check shows that init clears it. leaf_index holds T+1 stretches of n entries, here 4*5=20.
TEST(InitAttentionBuffers, ShapesByTier) {
  for (int tier : {0, 1, 2}) {
    SCOPED_TRACE(tier);
    AttentionBuffers b;
    b.pair_maps_valid = true;
    const int n = 5, T = 3, H = 2, K = 4;
    InitAttentionBuffers(b, n, T, H, K, tier);
    EXPECT_EQ(b.num_rows, n);
    EXPECT_EQ(b.num_tokens, T);
    EXPECT_EQ(b.num_heads, H);
    EXPECT_EQ(b.num_outputs, K);
    EXPECT_EQ(b.tier, tier);
    EXPECT_EQ(b.leaf_index.size(), static_cast<size_t>((T + 1) * n));
    EXPECT_FALSE(b.shared_row_weights);
    EXPECT_EQ(b.attention.size(), static_cast<size_t>(n * H * T));
    EXPECT_EQ(b.log_attention.size(), static_cast<size_t>(n * H * T));
    EXPECT_EQ(b.token_weights.size(), static_cast<size_t>(n * T));
    EXPECT_EQ(b.value_weights.size(), static_cast<size_t>(n * T));
    EXPECT_EQ(b.delta.size(), static_cast<size_t>(n * K));
    EXPECT_EQ(b.output_grad.size(), static_cast<size_t>(n * K));
    // Only the refits, which tier 0 never runs, read these.
    const size_t refit = tier > 0 ? 1u : 0u;
    EXPECT_EQ(b.token_outputs.size(), refit * n * T * K);
    EXPECT_EQ(b.score_grad.size(), refit * n * H * T);
    EXPECT_EQ(b.score_curv.size(), refit * n * H * T);
    EXPECT_EQ(b.score_grad_by_token.size(), refit * n * H * T);
    // Pair arrays exist only from tier 2 and hold one T x T block per row and head, here
    // 5*2*3*3=90. pair_maps has no row dimension, so it holds 2*3*3=18.
    const size_t pair = tier >= 2 ? static_cast<size_t>(n * H * T * T) : 0u;
    EXPECT_EQ(b.pair_attention.size(), pair);
    EXPECT_EQ(b.pair_score_grad.size(), pair);
    EXPECT_EQ(b.pair_score_curv.size(), pair);
    EXPECT_EQ(b.pair_maps.size(), tier >= 2 ? static_cast<size_t>(H * T * T) : 0u);
    if (tier >= 2) {
      EXPECT_FALSE(b.pair_maps_valid);
    }
  }
}

// Tier 0's one token and head keep one set of row weights for every row, and expanding them
// gives each row that set; any other shape stores a set per row from the start.
TEST(InitAttentionBuffers, TierZeroSharesRowWeightsUntilExpanded) {
  struct Case {
    int tier, T, H;
    bool shared;
  } cases[] = {{0, 1, 1, true}, {1, 1, 1, false}, {0, 3, 1, false}, {0, 1, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tier) + " " + std::to_string(c.T) + " " + std::to_string(c.H));
    const int n = 6;
    AttentionBuffers b;
    InitAttentionBuffers(b, n, c.T, c.H, 2, c.tier);
    EXPECT_EQ(b.shared_row_weights, c.shared);
    const size_t rows = c.shared ? 1 : n;
    ASSERT_EQ(b.attention.size(), rows * c.H * c.T);
    ASSERT_EQ(b.log_attention.size(), rows * c.H * c.T);
    ASSERT_EQ(b.token_weights.size(), rows * c.T);
    ASSERT_EQ(b.value_weights.size(), rows * c.T);
    // RowWeightAt gives a row's offset into the row-weight arrays. Shared storage answers 0 for
    // every row; otherwise row 4 with T=3 starts at 12.
    EXPECT_EQ(RowWeightAt(b, 4, c.T), c.shared ? 0u : 4u * c.T);
    if (!c.shared) continue;
    b.attention[0] = 1.0f;
    // Negative zero is used so the signbit check below can show each row got this exact value; an
    // equality test would also accept +0.
    b.log_attention[0] = -0.0f;
    b.token_weights[0] = 0.75f;
    b.value_weights[0] = 0.5f;
    ExpandSharedRowWeights(b);
    EXPECT_FALSE(b.shared_row_weights);
    ASSERT_EQ(b.attention.size(), static_cast<size_t>(n));
    ASSERT_EQ(b.log_attention.size(), static_cast<size_t>(n));
    ASSERT_EQ(b.token_weights.size(), static_cast<size_t>(n));
    ASSERT_EQ(b.value_weights.size(), static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      EXPECT_EQ(b.attention[r], 1.0f);
      EXPECT_TRUE(std::signbit(b.log_attention[r]));
      EXPECT_EQ(b.token_weights[r], 0.75f);
      EXPECT_EQ(b.value_weights[r], 0.5f);
    }
    // After expansion there is one entry per row at T=1, so row 4 sits at offset 4.
    EXPECT_EQ(RowWeightAt(b, 4, 1), 4u);
  }
}

// The pair arrays are zeroed in stretches by several threads and left unset by resizing: each
// comes back all zeros, fresh or reusing memory that earlier rows dirtied, whether it is large
// enough to be zeroed in parallel (8 MB and more) or not.
TEST(InitAttentionBuffers, PairArraysStartAtZero) {
  const int T = 8, H = 2;
  // With T=8 and H=2, 5 rows give 640 floats per pair array. 40000 rows give 5,120,000 floats,
  // about 20 MB, which is above the parallel-zeroing size.
  for (int n : {5, 40000}) {
    SCOPED_TRACE(n);
    AttentionBuffers b;
    // Fresh, then reusing the memory that the round before dirtied, at the same and a smaller
    // size.
    for (int rows : {n, n, n - 1}) {
      InitAttentionBuffers(b, rows, T, H, 1, 2);
      for (const PairArray* v : {&b.pair_attention, &b.pair_score_grad, &b.pair_score_curv}) {
        ASSERT_EQ(v->size(), static_cast<size_t>(rows) * H * T * T);
        for (float x : *v) ASSERT_EQ(x, 0.0f);
      }
      // Each array is dirtied with 3.0 so that the next round, which reuses this memory, must zero
      // it again.
      for (PairArray* v : {&b.pair_attention, &b.pair_score_grad, &b.pair_score_curv}) {
        for (float& x : *v) x = 3.0f;
      }
    }
  }
}

// Deterministic non-trivial values for every parameter array.
void Fill(AttentionParams& p) {
  int i = 0;
  // Yields 0.05*((37i) mod 41) - 1, which stays in [-1, 1] and, since 37 and 41 share no factor,
  // repeats only every 41 draws. For example, i=1 gives 0.85.
  auto next = [&] { return 0.05f * static_cast<float>((i++ * 37) % 41) - 1.0f; };
  for (float& x : p.gate_queries) x = next();
  for (float& x : p.token_keys) x = next();
  for (float& x : p.pair_queries) x = next();
  for (float& x : p.pair_keys) x = next();
  for (auto& row : p.token_bias)
    for (float& x : row) x = next();
  for (auto& h : p.pair_bias)
    for (auto& row : h)
      for (float& x : row) x = next();
}

// A context with zero rows, 3 tokens, 2 heads, 4 gate leaves and d=3. Tokens have 2, 4 and 3
// leaves, so the padded leaf width is 4.
struct LutFixture {
  Config cfg;
  TokenPlan plan;
  AttentionContext ctx{cfg, 0, plan};
  int T = 3, H = 2, G = 4, d = 3;
  std::vector<int> leaves = {2, 4, 3};
};

TEST(BuildScoreLut, QueryKeyCellsAndLayout) {
  LutFixture f;
  AttentionParams p;
  // Arguments follow the order T, H, K, d, mode, G, per-token leaves, tier: one output, tier 1.
  p.Allocate(f.T, f.H, 1, f.d, "qk_leaf", f.G, f.leaves, 1);
  Fill(p);
  ScoreLut lut;
  BuildScoreLut(f.ctx, p, lut);
  EXPECT_EQ(lut.num_heads, f.H);
  EXPECT_EQ(lut.num_tokens, f.T);
  EXPECT_EQ(lut.gate_leaves, f.G);
  EXPECT_EQ(lut.max_leaves, 4);
  EXPECT_EQ(lut.leaves_per_token, std::vector<int32_t>(f.leaves.begin(), f.leaves.end()));
  // Layout is [head][token][gate leaf][leaf padded to 4]: 2*3*4*4=96 cells.
  ASSERT_EQ(lut.scores.size(), static_cast<size_t>(f.H * f.T * f.G * 4));
  const float scale = static_cast<float>(1.0 / std::sqrt(3.0));
  for (int h = 0; h < f.H; ++h)
    for (int t = 0; t < f.T; ++t)
      for (int g = 0; g < f.G; ++g)
        for (int l = 0; l < 4; ++l) {
          const float cell = lut.scores[((h * f.T + t) * f.G + g) * 4 + l];
          // Token 0 has 2 leaves, so its cells at l=2 and l=3 must be padding zeros.
          if (l >= f.leaves[t]) {
            EXPECT_EQ(cell, 0.0f);
            continue;
          }
          float dot = 0.0f;
          for (int c = 0; c < f.d; ++c)
            dot += p.gate_queries[(g * f.H + h) * f.d + c] * p.token_keys[p.key_offsets[t] + f.d * (l * f.H + h) + c];
          // Exact equality means the table must use the same float operations as this reference.
          EXPECT_EQ(cell, scale * dot + p.token_bias[h][t]);
        }
}

TEST(BuildScoreLut, ScoreTreeCellsAreDirectScoresPlusBias) {
  LutFixture f;
  AttentionParams p;
  p.Allocate(f.T, f.H, 1, f.d, "score_tree", f.G, f.leaves, 1);
  ScoreLut lut;
  BuildScoreLut(f.ctx, p, lut);
  // Parameters start at zero after Allocate, so the first build must yield an all-zero table.
  for (float x : lut.scores) EXPECT_EQ(x, 0.0f);  // zero parameters give an all-zero table
  Fill(p);
  BuildScoreLut(f.ctx, p, lut);
  for (int h = 0; h < f.H; ++h)
    for (int t = 0; t < f.T; ++t)
      for (int g = 0; g < f.G; ++g)
        for (int l = 0; l < 4; ++l) {
          // In score-tree mode the cell is one direct parameter per gate leaf, head and token,
          // read at (g*H+h)*T+t, plus bias. It is the same for every real leaf of the token.
          const float expect = l < f.leaves[t] ? p.gate_queries[(g * f.H + h) * f.T + t] + p.token_bias[h][t] : 0.0f;
          EXPECT_EQ(lut.scores[((h * f.T + t) * f.G + g) * 4 + l], expect);
        }
}

// The small table is built on the calling thread; the default tier-2 shape's (8 tokens, 2 heads,
// d 4, up to 31 leaves) is large enough to be built by a team, whose blocks must land in place.
TEST(BuildPairLut, CellsUseQueriesAndKeysInEveryMode) {
  struct Shape {
    int T, H, d;
    std::vector<int> leaves;
  };
  // The second shape gives 2*8*8*31*31 = 123,008 cells.
  const Shape shapes[] = {{3, 2, 3, {2, 4, 3}}, {8, 2, 4, {31, 12, 31, 30, 7, 31, 2, 31}}};
  // The OpenMP thread count is process-wide, so it is saved here and restored at the end for later
  // tests.
  const int saved = omp_get_max_threads();
  for (const Shape& sh : shapes) {
    for (const int threads : {1, 8}) {
      omp_set_num_threads(threads);
      for (const char* mode : {"qk_leaf", "score_tree"}) {
        SCOPED_TRACE(std::string(mode) + " T " + std::to_string(sh.T) + " threads " + std::to_string(threads));
        LutFixture f;
        AttentionParams p;
        // Tier 2 is passed because pair parameters are only used from that tier.
        p.Allocate(sh.T, sh.H, 1, sh.d, mode, f.G, sh.leaves, 2);
        PairLut lut;
        BuildPairLut(f.ctx, p, lut);
        // Before Fill the parameters are zero, so the table must be all zeros in both modes.
        for (float x : lut.scores) ASSERT_EQ(x, 0.0f);
        Fill(p);
        BuildPairLut(f.ctx, p, lut);
        const int L = *std::max_element(sh.leaves.begin(), sh.leaves.end());
        EXPECT_EQ(lut.max_leaves, L);
        // Layout is [head][query token][key token][query leaf][key leaf], with both leaf axes
        // padded to the largest leaf count L.
        ASSERT_EQ(lut.scores.size(), static_cast<size_t>(sh.H * sh.T * sh.T * L * L));
        const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(sh.d)));
        for (int h = 0; h < sh.H; ++h)
          for (int t = 0; t < sh.T; ++t)
            for (int m = 0; m < sh.T; ++m)
              for (int a = 0; a < L; ++a)
                for (int b = 0; b < L; ++b) {
                  const float cell = lut.scores[(((h * sh.T + t) * sh.T + m) * L + a) * L + b];
                  // A cell is padding when either leaf index is past its own token's count.
                  if (a >= sh.leaves[t] || b >= sh.leaves[m]) {
                    ASSERT_EQ(cell, 0.0f);
                    continue;
                  }
                  float dot = 0.0f;
                  for (int c = 0; c < sh.d; ++c)
                    dot += p.pair_queries[p.key_offsets[t] + sh.d * (a * sh.H + h) + c] *
                           p.pair_keys[p.key_offsets[m] + sh.d * (b * sh.H + h) + c];
                  ASSERT_EQ(cell, scale * dot + p.pair_bias[h][t][m]);
                }
      }
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace ferrowick
