/*
 * Tests the token-plan builder and the helpers it relies on: Pearson correlation of bin columns,
 * average-linkage clustering of a distance matrix, random feature subsets, and BuildTokenPlan
 * itself. The test helpers make seeded random byte columns and copy them into a BinColumns block.
 * They then call BuildTokenPlan with no categorical features and, unless a test supplies rates, a
 * missing rate of 0 for every feature. ExpectWellFormed checks the shape every plan must have,
 * whatever the inputs. The plan tests fix the token order: group tokens (kind 0), then an optional
 * missing token (kind 2), then the all-features token and random subsets (kind 1), each with a bit
 * mask of the tokens it attends.
 */
#include "core/token_plan.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace ferrowick {
namespace {

using Columns = std::vector<std::vector<uint8_t>>;

// Each of the features columns holds rows bytes drawn uniformly from 0..255, so a given seed
// yields the same data on every run.
Columns RandomColumns(int32_t features, int32_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, 255);
  Columns c(static_cast<size_t>(features), std::vector<uint8_t>(static_cast<size_t>(rows)));
  for (auto& col : c)
    for (auto& b : col) b = static_cast<uint8_t>(u(rng));
  return c;
}

// BinColumns is filled column by column through MutableColumn; with no features the row count is
// taken as 0 instead of indexing an empty vector.
BinColumns Block(const Columns& bins) {
  BinColumns block(bins.size(), bins.empty() ? 0 : bins[0].size());
  for (size_t f = 0; f < bins.size(); ++f) std::copy(bins[f].begin(), bins[f].end(), block.MutableColumn(f));
  return block;
}

// The categorical bit set has one 32-bit word per 32 features, rounded up and all zero (5 features
// give 1 word), and n is taken from the first column.
TokenPlan Plan(const Columns& bins, const Config& config, std::vector<double> missing = {}) {
  const int32_t F = static_cast<int32_t>(bins.size());
  const int32_t n = F > 0 ? static_cast<int32_t>(bins[0].size()) : 0;
  if (missing.empty()) missing.assign(static_cast<size_t>(F), 0.0);
  std::vector<uint32_t> cat((static_cast<size_t>(F) + 31) / 32, 0u);
  return BuildTokenPlan(Block(bins), n, F, config, cat, missing);
}

// Reports whether the two feature lists have any id in common; a nested scan is enough for the
// short lists in these tests.
bool Shares(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  for (int32_t x : a)
    for (int32_t y : b)
      if (x == y) return true;
  return false;
}

// The ASSERTs on the three sizes end the helper early, so the loop below never reads past the
// per-token arrays; each token must be nonempty, with ids in [0, F) and strictly increasing, which
// also rules out duplicates.
void ExpectWellFormed(const TokenPlan& p, int32_t F) {
  ASSERT_EQ(p.token_features.size(), static_cast<size_t>(p.num_tokens));
  ASSERT_EQ(p.token_kinds.size(), static_cast<size_t>(p.num_tokens));
  ASSERT_EQ(p.token_masks.size(), static_cast<size_t>(p.num_tokens));
  for (const auto& t : p.token_features) {
    EXPECT_FALSE(t.empty());
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_GE(t[i], 0);
      EXPECT_LT(t[i], F);
      if (i > 0) {
        EXPECT_LT(t[i - 1], t[i]);
      }
    }
  }
}

// Perfectly linear columns give exactly 1 or -1, and a constant column on either side, or fewer
// than two rows, gives 0 rather than a division by zero.
TEST(BinCorrelation, KnownValues) {
  const std::vector<uint8_t> a = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> up = {2, 4, 6, 8, 10};
  const std::vector<uint8_t> down = {50, 40, 30, 20, 10};
  const std::vector<uint8_t> flat = {7, 7, 7, 7, 7};
  EXPECT_DOUBLE_EQ(BinCorrelation(a.data(), up.data(), 5), 1.0);
  EXPECT_DOUBLE_EQ(BinCorrelation(a.data(), down.data(), 5), -1.0);
  EXPECT_EQ(BinCorrelation(a.data(), flat.data(), 5), 0.0);
  EXPECT_EQ(BinCorrelation(flat.data(), a.data(), 5), 0.0);
  EXPECT_EQ(BinCorrelation(flat.data(), flat.data(), 5), 0.0);
  EXPECT_EQ(BinCorrelation(a.data(), up.data(), 1), 0.0);
  EXPECT_EQ(BinCorrelation(a.data(), up.data(), 0), 0.0);
  const std::vector<uint8_t> b = {1, 3, 2, 5, 4};
  // Pearson of (1..5) with (1,3,2,5,4) is 0.8.
  EXPECT_NEAR(BinCorrelation(a.data(), b.data(), 5), 0.8, 1e-15);
}

// The expected value comes from plain double sums over the first 100000 rows only, and EXPECT_EQ
// demands that exact value rather than a close one.
TEST(BinCorrelation, MatchesDoubleSumsAndUsesOnlyFirst100000Rows) {
  const int32_t n = 150000;
  Columns c = RandomColumns(2, n, 11);
  // Beyond row 100000 the second column copies the first; that must not count.
  for (int32_t i = 100000; i < n; ++i) c[1][static_cast<size_t>(i)] = c[0][static_cast<size_t>(i)];
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const int32_t m = 100000;
  for (int32_t i = 0; i < m; ++i) {
    const double x = c[0][static_cast<size_t>(i)], y = c[1][static_cast<size_t>(i)];
    sa += x; sb += y; saa += x * x; sbb += y * y; sab += x * y;
  }
  // Centred sums of squares, saa - sa * sa / m, and likewise for b and the cross term.
  const double ca = saa - sa * sa / m, cb = sbb - sb * sb / m;
  const double expected = (sab - sa * sb / m) / std::sqrt(ca * cb);
  EXPECT_EQ(BinCorrelation(c[0].data(), c[1].data(), n), expected);
  EXPECT_EQ(BinCorrelation(c[0].data(), c[1].data(), n), BinCorrelation(c[0].data(), c[1].data(), m));
  // Independent random columns correlate close to 0, so counting the copied 50000-row tail would
  // lift the value clearly above this bound.
  EXPECT_LT(std::fabs(expected), 0.05);
}

TEST(ClusterFeatures, AverageLinkageAndTieOrder) {
  // Builds a symmetric n by n row-major matrix with a zero diagonal and fill elsewhere, then
  // writes each listed pair into both of its cells.
  auto matrix = [](int n, std::vector<std::tuple<int, int, double>> entries, double fill) {
    std::vector<double> D(static_cast<size_t>(n * n), fill);
    for (int i = 0; i < n; ++i) D[static_cast<size_t>(i * n + i)] = 0.0;
    for (auto& e : entries) {
      D[static_cast<size_t>(std::get<0>(e) * n + std::get<1>(e))] = std::get<2>(e);
      D[static_cast<size_t>(std::get<1>(e) * n + std::get<0>(e))] = std::get<2>(e);
    }
    return D;
  };
  // After {0, 1} merge, average linkage puts 3 with them (0.525) ahead of 2-3 (0.55); single
  // linkage would take 2 (0.2), complete linkage would pair 2 with 3.
  {
    // Trace: 0-1 merges at 0.1; then {0,1}-2 = (0.2 + 1.0) / 2 = 0.6, {0,1}-3 = 0.525 and 2-3 =
    // 0.55, so 3 joins, leaving {0,1,3} and {2}.
    auto D = matrix(4, {{0, 1, 0.1}, {0, 2, 0.2}, {1, 2, 1.0}, {0, 3, 0.4}, {1, 3, 0.65}, {2, 3, 0.55}}, 0);
    EXPECT_EQ(ClusterFeatures(D, 4, 2), (std::vector<int32_t>{0, 0, 1, 0}));
  }
  // Equal distances: the first pair in scan order merges, and merged distances stay tied.
  {
    auto D = matrix(4, {}, 0.5);
    // With all distances at 0.5, stopping at 3 clusters allows one merge, 0 with 1; at 2 clusters
    // the merged distance is still 0.5, so scan order next brings 2 into the cluster with 0 and 1.
    EXPECT_EQ(ClusterFeatures(D, 4, 3), (std::vector<int32_t>{0, 0, 1, 2}));
    D = matrix(4, {}, 0.5);
    EXPECT_EQ(ClusterFeatures(D, 4, 2), (std::vector<int32_t>{0, 0, 0, 1}));
  }
  // Clusters are numbered by their smallest member.
  {
    // Merges 1-4 at 0.1, then 0-3 at 0.2; the clusters {0,3}, {1,4} and {2} get labels 0, 1, 2
    // from their smallest members.
    auto D = matrix(5, {{1, 4, 0.1}, {0, 3, 0.2}}, 0.9);
    EXPECT_EQ(ClusterFeatures(D, 5, 3), (std::vector<int32_t>{0, 1, 2, 0, 1}));
  }
  // Sizes weight the merged distances: {0,1,2} to 3 is (2 x 0.3 + 1 x 0.9) / 3 = 0.5 < 0.6.
  {
    // First 0-1 merges at 0.05, then 2 joins at (0.1 + 0.1) / 2 = 0.1, before the weighted step
    // below.
    auto D = matrix(5, {{0, 1, 0.05}, {0, 2, 0.1}, {1, 2, 0.1}, {0, 3, 0.3}, {1, 3, 0.3}, {2, 3, 0.9},
                        {3, 4, 0.6}, {0, 4, 0.95}, {1, 4, 0.95}, {2, 4, 0.95}}, 1.0);
    EXPECT_EQ(ClusterFeatures(D, 5, 2), (std::vector<int32_t>{0, 0, 0, 0, 1}));
  }
  {
    // Asking for as many clusters as features leaves each feature alone, and asking for one merges
    // everything.
    auto D = matrix(3, {}, 0.5);
    EXPECT_EQ(ClusterFeatures(D, 3, 3), (std::vector<int32_t>{0, 1, 2}));
    D = matrix(3, {}, 0.5);
    EXPECT_EQ(ClusterFeatures(D, 3, 1), (std::vector<int32_t>{0, 0, 0}));
  }
}

TEST(RandomFeatureSubset, ShuffleThenFirstKSorted) {
  // Both streams start from the same seed; s2 replays the shuffle by hand so the expected subset
  // is derived independently of RandomFeatureSubset.
  Xorshift128Plus s1 = SeedStream(42), s2 = SeedStream(42);
  std::vector<int32_t> ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  FisherYatesShuffle(ids.data(), ids.size(), s2);
  std::vector<int32_t> want(ids.begin(), ids.begin() + 4);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(RandomFeatureSubset(s1, 10, 4), want);
  // The stream advanced by exactly one shuffle.
  EXPECT_EQ(s1.s0, s2.s0);
  EXPECT_EQ(s1.s1, s2.s1);

  Xorshift128Plus s3 = SeedStream(1);
  // Asking for more features than exist returns all of them, sorted.
  EXPECT_EQ(RandomFeatureSubset(s3, 5, 9), (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

// Tier 0 overrides the budget of 8, the feature-local mask and the nonzero missing rate: one
// kind-0 token with mask 1, attending only itself.
TEST(BuildTokenPlan, TierZeroIsOneTokenOfAllFeatures) {
  Config c;
  c.tier = 0;
  c.num_tokens = 8;
  c.attn_mask = "feature_local";
  const TokenPlan p = Plan(RandomColumns(5, 50, 1), c, {0.5, 0, 0, 0, 0});
  EXPECT_EQ(p.num_tokens, 1);
  EXPECT_EQ(p.token_features, (std::vector<std::vector<int32_t>>{{0, 1, 2, 3, 4}}));
  EXPECT_EQ(p.token_kinds, (std::vector<int32_t>{0}));
  EXPECT_EQ(p.token_masks, (std::vector<uint32_t>{1u}));
}

TEST(BuildTokenPlan, ThreeFeaturesEightTokens) {
  Config c;  // tier 2, 8 tokens, fraction 0.7
  c.seed = 5;
  // With 3 features, each becomes its own group token, followed by the all-features token and four
  // random subsets.
  const TokenPlan p = Plan(RandomColumns(3, 200, 2), c);
  ExpectWellFormed(p, 3);
  ASSERT_EQ(p.num_tokens, 8);
  EXPECT_EQ(p.token_kinds, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(p.token_features[0], (std::vector<int32_t>{0}));
  EXPECT_EQ(p.token_features[1], (std::vector<int32_t>{1}));
  EXPECT_EQ(p.token_features[2], (std::vector<int32_t>{2}));
  EXPECT_EQ(p.token_features[3], (std::vector<int32_t>{0, 1, 2}));
  // Subsets of 3 x 0.7 -> 2 features, drawn from one stream seeded from `seed`.
  Xorshift128Plus s = SeedStream(5ULL * 0x9E3779B97F4A7C15ULL + 0x9E3779B97F4A7C40ULL);
  for (int j = 4; j < 8; ++j) EXPECT_EQ(p.token_features[static_cast<size_t>(j)], RandomFeatureSubset(s, 3, 2));
  // With 8 tokens, 0xFF sets every bit, so under the default mask each token attends all others.
  EXPECT_EQ(p.token_masks, std::vector<uint32_t>(8, 0xFFu));
}

TEST(BuildTokenPlan, CorrelatedFeaturesShareAGroup) {
  // Features 0, 2, 4 move together, 1 and 3 together; two groups with t = 2.
  const int32_t n = 500;
  Columns base = RandomColumns(2, n, 9);
  // Feature f takes half of base column f % 2 plus noise 0..3, so the values stay at or below 130;
  // even features follow one base column and odd features the other.
  Columns bins(5, std::vector<uint8_t>(n));
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> noise(0, 3);
  for (int32_t r = 0; r < n; ++r) {
    for (int f = 0; f < 5; ++f) {
      const int v = base[static_cast<size_t>(f % 2)][static_cast<size_t>(r)] / 2 + noise(rng);
      bins[static_cast<size_t>(f)][static_cast<size_t>(r)] = static_cast<uint8_t>(v);
    }
  }
  Config c;
  c.num_tokens = 4;
  const TokenPlan p = Plan(bins, c);
  ExpectWellFormed(p, 5);
  ASSERT_EQ(p.num_tokens, 4);
  EXPECT_EQ(p.token_features[0], (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(p.token_features[1], (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(p.token_kinds, (std::vector<int32_t>{0, 0, 1, 1}));
}

// Enough features and rows for the correlations to be formed by a team: the plan is the same
// for any thread count.
TEST(BuildTokenPlan, SameForAnyThreadCount) {
  // Feature f scales base column f % 6 by (f % 5 + 1) / 6, adds noise up to 60 and clamps to 255,
  // giving six families of correlated features.
  const int32_t n = 30000, F = 40;
  const Columns base = RandomColumns(6, n, 21);
  Columns bins(F, std::vector<uint8_t>(n));
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> noise(0, 60);
  for (int32_t f = 0; f < F; ++f) {
    for (int32_t r = 0; r < n; ++r) {
      const int v = base[static_cast<size_t>(f % 6)][static_cast<size_t>(r)] * (f % 5 + 1) / 6 + noise(rng);
      bins[static_cast<size_t>(f)][static_cast<size_t>(r)] = static_cast<uint8_t>(std::min(v, 255));
    }
  }
  Config c;
  c.num_tokens = 8;
  // The global OpenMP thread count is saved and restored so the tests that follow run unchanged.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const TokenPlan one = Plan(bins, c);
  omp_set_num_threads(8);
  const TokenPlan eight = Plan(bins, c);
  omp_set_num_threads(saved);
  ExpectWellFormed(one, F);
  // Whole vectors are compared, so grouping, token order and masks must all match, not just the
  // sizes.
  EXPECT_EQ(one.token_features, eight.token_features);
  EXPECT_EQ(one.token_kinds, eight.token_kinds);
  EXPECT_EQ(one.token_masks, eight.token_masks);
}

TEST(BuildTokenPlan, SmallBudgetsGiveOneGroup) {
  // Budgets of 2 or less, including 0, negatives and the most negative int32, still give one group
  // holding every feature; only a budget of exactly 2 keeps a second token.
  for (int32_t tokens : {1, 2, 0, -5, std::numeric_limits<int32_t>::min()}) {
    Config c;
    c.num_tokens = tokens;
    const TokenPlan p = Plan(RandomColumns(4, 30, 3), c);
    ExpectWellFormed(p, 4);
    EXPECT_EQ(p.token_features[0], (std::vector<int32_t>{0, 1, 2, 3})) << tokens;
    EXPECT_EQ(p.token_kinds[0], 0);
    EXPECT_EQ(p.num_tokens, tokens == 2 ? 2 : 1) << tokens;
  }
}

TEST(BuildTokenPlan, ManyFeaturesRoundRobinWithoutCorrelations) {
  // Every column is constant, so every correlation is 0, and the 8 group tokens (half the budget
  // of 16) take features round robin: feature f goes to group f % 8, 75 features each.
  Columns bins(600, std::vector<uint8_t>(10, 1));
  Config c;
  c.num_tokens = 16;
  const TokenPlan p = Plan(bins, c);
  ExpectWellFormed(p, 600);
  ASSERT_EQ(p.num_tokens, 16);
  for (int32_t j = 0; j < 8; ++j) {
    std::vector<int32_t> want;
    for (int32_t f = j; f < 600; f += 8) want.push_back(f);
    EXPECT_EQ(p.token_features[static_cast<size_t>(j)], want);
    EXPECT_EQ(p.token_kinds[static_cast<size_t>(j)], 0);
  }
  EXPECT_EQ(p.token_features[8].size(), 600u);
  // Each random subset holds 600 x 0.7 = 420 features.
  for (int32_t j = 9; j < 16; ++j) EXPECT_EQ(p.token_features[static_cast<size_t>(j)].size(), 420u);
  // With 16 tokens, 0xFFFF means every token attends every token.
  EXPECT_EQ(p.token_masks, std::vector<uint32_t>(16, 0xFFFFu));
}

TEST(BuildTokenPlan, MissingTokenStrictThresholdAndSwitch) {
  Config c;
  c.num_tokens = 6;
  Columns bins = RandomColumns(3, 100, 8);
  {
    // A feature enters the missing token only when its rate is strictly above 0.05: feature 0 at
    // exactly 0.05 stays out, 0.051 and 0.5 get in, and the missing token takes slot 3 after the
    // three groups.
    const TokenPlan p = Plan(bins, c, {0.05, 0.051, 0.5});
    ExpectWellFormed(p, 3);
    ASSERT_EQ(p.num_tokens, 6);
    EXPECT_EQ(p.token_kinds, (std::vector<int32_t>{0, 0, 0, 2, 1, 1}));
    EXPECT_EQ(p.token_features[3], (std::vector<int32_t>{1, 2}));
  }
  // Only the exact lowercase "off" disables the missing token; "auto", "on", other capitalisations
  // and the empty string all keep it.
  for (const char* value : {"auto", "on", "Off", "OFF", ""}) {
    c.missing_token = value;
    EXPECT_EQ(Plan(bins, c, {0.0, 0.2, 0.0}).token_kinds[3], 2) << value;
  }
  c.missing_token = "off";
  EXPECT_EQ(Plan(bins, c, {0.0, 0.2, 0.0}).token_kinds, (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
  // The missing token only takes a free slot: with a budget of 2 it follows the single group,
  // with a budget of 1 there is none left.
  c.missing_token = "auto";
  c.num_tokens = 2;
  const TokenPlan full = Plan(bins, c, {0.9, 0.9, 0.9});
  EXPECT_EQ(full.token_kinds, (std::vector<int32_t>{0, 2}));
  c.num_tokens = 1;
  EXPECT_EQ(Plan(bins, c, {0.9, 0.9, 0.9}).token_kinds, (std::vector<int32_t>{0}));
}

TEST(BuildTokenPlan, CategoricalFeaturesGetTheirOwnToken) {
  Config c;
  c.num_tokens = 5;
  Columns bins = RandomColumns(4, 50, 6);
  // Bits 1 and 3 mark features 1 and 3 as categorical; they share one token placed after the
  // single-feature groups of 0 and 2.
  std::vector<uint32_t> cat = {0b1010u};
  const TokenPlan p = BuildTokenPlan(Block(bins), 50, 4, c, cat, {0, 0, 0, 0});
  ExpectWellFormed(p, 4);
  ASSERT_EQ(p.num_tokens, 5);
  EXPECT_EQ(p.token_features[0], (std::vector<int32_t>{0}));
  EXPECT_EQ(p.token_features[1], (std::vector<int32_t>{2}));
  EXPECT_EQ(p.token_features[2], (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(p.token_kinds, (std::vector<int32_t>{0, 0, 0, 1, 1}));
}

TEST(BuildTokenPlan, MasksFullOrFeatureLocal) {
  Columns bins = RandomColumns(3, 100, 12);
  Config c;
  c.num_tokens = 4;
  // Tier 1 ignores a feature_local request, and tiers 2 and 3 under "full" both give masks of 0xF,
  // every one of the 4 tokens.
  for (auto setup : std::vector<std::pair<int, const char*>>{{1, "feature_local"}, {2, "full"}, {3, "full"}}) {
    c.tier = setup.first;
    c.attn_mask = setup.second;
    EXPECT_EQ(Plan(bins, c).token_masks, std::vector<uint32_t>(4, 0xFu));
  }
  // Feature-local: a token attends itself and every token it shares a feature with; every token
  // attends the missing token, which attends all.
  c.tier = 2;
  c.attn_mask = "feature_local";
  c.num_tokens = 8;
  c.token_feature_fraction = 0.34;  // subsets of one feature
  // The first pass has no missing token; in the second, feature 1's rate of 0.3 adds one.
  for (std::vector<double> missing : {std::vector<double>{0, 0, 0}, std::vector<double>{0, 0.3, 0}}) {
    const TokenPlan p = Plan(bins, c, missing);
    ExpectWellFormed(p, 3);
    int32_t m = -1;
    for (int32_t j = 0; j < p.num_tokens; ++j)
      if (p.token_kinds[static_cast<size_t>(j)] == 2) m = j;
    // At most 8 tokens here, so shifting 1u by num_tokens stays within 32 bits.
    const uint32_t all = (1u << p.num_tokens) - 1u;
    for (int32_t j = 0; j < p.num_tokens; ++j) {
      uint32_t want = 0;
      for (int32_t k = 0; k < p.num_tokens; ++k)
        if (k == j || Shares(p.token_features[static_cast<size_t>(j)], p.token_features[static_cast<size_t>(k)]))
          want |= 1u << k;
      // Every token attends the missing token, and the missing token's own mask is all ones.
      if (m >= 0) want |= 1u << m;
      if (j == m) want = all;
      EXPECT_EQ(p.token_masks[static_cast<size_t>(j)], want) << "token " << j;
    }
  }
}

TEST(BuildTokenPlan, FeatureLocalMasksOnKnownTokens) {
  // Budget 4 over features {0,1} correlated and {2} alone, then the all-features token and one
  // single-feature subset: tokens [0,1], [2], [0,1,2], [x].
  const int32_t n = 300;
  Columns bins = RandomColumns(3, n, 21);
  // The copy makes features 0 and 1 perfectly correlated, so they form one group and feature 2
  // stands alone.
  bins[1] = bins[0];
  Config c;
  c.num_tokens = 4;
  c.attn_mask = "feature_local";
  // 3 x 0.1 is under one feature, yet each subset still keeps exactly one.
  c.token_feature_fraction = 0.1;
  const TokenPlan p = Plan(bins, c);
  ASSERT_EQ(p.num_tokens, 4);
  EXPECT_EQ(p.token_features[0], (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(p.token_features[1], (std::vector<int32_t>{2}));
  ASSERT_EQ(p.token_features[3].size(), 1u);
  // The lone subset feature lies either in token 0's {0,1} or in token 1's {2}; bit k of a mask is
  // token k, so token 0 gets bit 3 only when it shares that feature.
  const bool x_in_first = p.token_features[3][0] < 2;
  EXPECT_EQ(p.token_masks[0], x_in_first ? 0b1101u : 0b0101u);
  EXPECT_EQ(p.token_masks[1], x_in_first ? 0b0110u : 0b1110u);
  // Token 2 holds every feature, so it shares with all four tokens.
  EXPECT_EQ(p.token_masks[2], 0b1111u);
}

TEST(BuildTokenPlan, OversizedPlansAndFractions) {
  Columns bins = RandomColumns(3, 40, 13);
  Config c;
  c.num_tokens = 40;
  c.attn_mask = "feature_local";
  // The 40 tokens exceed the 32 bits of a mask; the plan still has 40 tokens and every mask comes
  // out all ones, feature_local notwithstanding.
  const TokenPlan p = Plan(bins, c, {0, 0.4, 0});
  ExpectWellFormed(p, 3);
  EXPECT_EQ(p.num_tokens, 40);
  EXPECT_EQ(p.token_masks, std::vector<uint32_t>(40, 0xFFFFFFFFu));

  c.num_tokens = 32;
  const TokenPlan q = Plan(bins, c);
  EXPECT_EQ(q.num_tokens, 32);
  // At exactly 32 tokens, each mask keeps at least the token's own bit.
  for (uint32_t mask : q.token_masks) EXPECT_NE(mask, 0u);

  c.num_tokens = 8;
  c.attn_mask = "full";
  // Fractions above 1, infinity included, give subsets of all three features.
  for (double fraction : {5.0, std::numeric_limits<double>::infinity()}) {
    c.token_feature_fraction = fraction;
    const TokenPlan r = Plan(bins, c);
    for (int j = 4; j < 8; ++j) EXPECT_EQ(r.token_features[static_cast<size_t>(j)], (std::vector<int32_t>{0, 1, 2}));
  }
  // Fractions of 0, negative values, NaN, and 0.5 (3 x 0.5 = 1.5) all give subsets of exactly one
  // feature.
  for (double fraction : {0.0, -3.0, 0.5, std::nan("")}) {
    c.token_feature_fraction = fraction;
    const TokenPlan r = Plan(bins, c);
    for (int j = 4; j < 8; ++j) EXPECT_EQ(r.token_features[static_cast<size_t>(j)].size(), 1u) << fraction;
  }
}

}  // namespace
}  // namespace ferrowick
