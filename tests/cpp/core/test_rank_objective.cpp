/*
 * Checks LambdaRankObjective: gradients for hand-worked queries, the cut-off on positions, NDCG
 * with tied scores, which group boundaries the metric uses, pair sampling and thread-count
 * independence. MakeSet turns query sizes into cumulative boundaries from 0, or leaves them empty
 * so that all rows form one query. Make builds the objective and calls Init on the dataset before
 * any use. Gradients fills buffers preset to -9, so any row the objective leaves unwritten stands
 * out.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/random.h"
#include "core/rank_objective.h"

namespace ferrowick {
namespace {

Dataset MakeSet(const std::vector<float>& labels, const std::vector<int32_t>& sizes = {}) {
  Dataset d;
  d.num_data = static_cast<int32_t>(labels.size());
  d.labels = labels;
  if (!sizes.empty()) {
    d.group_boundaries.push_back(0);
    // Sizes 3 and 2 become boundaries 0, 3, 5.
    for (int32_t s : sizes) d.group_boundaries.push_back(d.group_boundaries.back() + s);
  }
  return d;
}

LambdaRankObjective Make(const Dataset& d, int32_t truncation = 10, int32_t max_pairs = 0,
                         double h_min = 1e-6, uint64_t seed = 0, double sigma = 1.0) {
  // Init must see the dataset before GetGradients or EvalMetric; the constructor takes sigma
  // first, then the cut-off, the pair limit, the hessian floor and the seed.
  LambdaRankObjective o(sigma, truncation, max_pairs, h_min, seed);
  o.Init(d);
  return o;
}

struct GH {
  std::vector<double> g, h;
};

GH Gradients(const LambdaRankObjective& o, const Dataset& d, const std::vector<double>& s,
             const float* w = nullptr) {
  GH r{std::vector<double>(s.size(), -9.0), std::vector<double>(s.size(), -9.0)};
  o.GetGradients(s.data(), d.num_data, d.labels.data(), w, r.g.data(), r.h.data());
  return r;
}

TEST(LambdaRank, WorkedExampleThreeRows) {
  const Dataset d = MakeSet({2, 1, 0}, {3});
  const LambdaRankObjective o = Make(d);
  EXPECT_EQ(o.InitScores(d), std::vector<double>(3, 0.0));
  // A three-row query under cut-off 10 gives five entries, and entry k is 1 / log2(k + 2).
  ASSERT_EQ(o.discount.size(), 5u);  // T + 2 entries
  EXPECT_EQ(o.discount[0], 1.0);
  EXPECT_EQ(o.discount[1], 1.0 / std::log2(3.0));
  const GH r = Gradients(o, d, {0, 0, 0});
  EXPECT_NEAR(r.g[0], -0.30820, 5e-6);
  EXPECT_NEAR(r.g[1], 0.08362, 5e-6);
  EXPECT_NEAR(r.g[2], 0.22459, 5e-6);
  EXPECT_NEAR(r.h[0], 0.15410, 5e-6);
  EXPECT_NEAR(r.h[1], 0.05984, 5e-6);
  EXPECT_NEAR(r.h[2], 0.11229, 5e-6);
  // Each pair adds equal and opposite amounts to its two rows, so a query's gradients sum to zero.
  EXPECT_NEAR(r.g[0] + r.g[1] + r.g[2], 0.0, 1e-15);

  // Without groups the whole set is one query: the same numbers.
  const Dataset flat = MakeSet({2, 1, 0});
  const GH f = Gradients(Make(flat), flat, {0, 0, 0});
  // With no boundaries all three rows form one query, so the results match the grouped run
  // exactly.
  EXPECT_EQ(f.g, r.g);
  EXPECT_EQ(f.h, r.h);

  // Weights scale each row's share of every pair.
  const float w[3] = {2, 1, 0.5f};
  const GH rw = Gradients(o, d, {0, 0, 0}, w);
  // Row 0's weight 2 doubles its gradient and row 2's weight 0.5 halves its hessian.
  EXPECT_NEAR(rw.g[0], 2 * r.g[0], 1e-15);
  EXPECT_NEAR(rw.h[2], 0.5 * r.h[2], 1e-15);
}

TEST(LambdaRank, QueriesWithoutGainGetNothing) {
  // Query 0: one row; query 1: labels all 0; query 2: a real query.
  const Dataset d = MakeSet({3, 0, 0, 0, 1, 0}, {1, 3, 2});
  const GH r = Gradients(Make(d, 10, 0, 0.5), d, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  // Rows of queries with no gain keep a hessian of 0, not the floor 0.5; the floor applies only to
  // rows of a query that is scored.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.g[i], 0.0) << i;
    EXPECT_EQ(r.h[i], 0.0) << i;
  }
  EXPECT_LT(r.g[4], 0.0);
  EXPECT_GT(r.g[5], 0.0);
  EXPECT_EQ(r.h[4], 0.5);  // floored
  EXPECT_EQ(r.h[5], 0.5);
}

TEST(LambdaRank, TruncationZeroOrNegativeDisablesEverything) {
  const Dataset d = MakeSet({2, 1, 0, 1, 3}, {3, 2});
  const std::vector<double> s = {0.3, 0.2, 0.1, 1.0, -1.0};
  for (int32_t t : {0, -1, -2, -3, INT_MIN}) {
    SCOPED_TRACE(t);
    const LambdaRankObjective o = Make(d, t);
    const GH r = Gradients(o, d, s);
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(r.g[i], 0.0);
      EXPECT_EQ(r.h[i], 0.0);
    }
    EXPECT_EQ(o.GroupNdcg(s.data(), d.labels.data(), 0, 3), 0.0);
    // With every NDCG at 0 the metric, 1 minus the mean NDCG, comes out as 1.
    EXPECT_EQ(o.EvalMetric(s.data(), 5, d.labels.data(), nullptr), 1.0);
  }
  // A huge cut-off behaves as an unbounded one.
  const LambdaRankObjective big = Make(d, INT_MAX);
  const LambdaRankObjective ten = Make(d, 10);
  // Queries here hold at most three rows, so cut-off 10 already covers every position and INT_MAX
  // must give the same numbers.
  EXPECT_EQ(Gradients(big, d, s).g, Gradients(ten, d, s).g);
  EXPECT_EQ(big.EvalMetric(s.data(), 5, d.labels.data(), nullptr),
            ten.EvalMetric(s.data(), 5, d.labels.data(), nullptr));
}

TEST(LambdaRank, TruncationLimitsPositions) {
  // T = 1: only the top position counts. Labels 1, 2 scored in label order ascending.
  const Dataset d = MakeSet({1, 2}, {2});
  const LambdaRankObjective o = Make(d, 1);
  const std::vector<double> s = {1.0, 0.0};
  const GH r = Gradients(o, d, s);
  // Pair (1, 0): gains 3 and 1, D(pos 1 = 0) = 1, D(pos 0 = 1) = 0 -> dNDCG = 2 / 3.
  const double rho = 1.0 / (1.0 + std::exp(0.0 - 1.0));
  EXPECT_DOUBLE_EQ(r.g[1], -(2.0 / 3.0) * rho);
  EXPECT_DOUBLE_EQ(r.g[0], (2.0 / 3.0) * rho);
  // Row 0 (gain 1) ranks first and only that position counts, so DCG 1 over ideal 3 gives 1/3.
  EXPECT_DOUBLE_EQ(o.GroupNdcg(s.data(), d.labels.data(), 0, 2), 1.0 / 3.0);
}

TEST(LambdaRank, NdcgOrdersTiesByLowerRowFirst) {
  const Dataset d = MakeSet({0, 1}, {2});
  const LambdaRankObjective o = Make(d);
  const std::vector<double> tie = {0.5, 0.5};
  // Row 0 (gain 0) takes position 0, row 1 (gain 1) position 1.
  EXPECT_DOUBLE_EQ(o.GroupNdcg(tie.data(), d.labels.data(), 0, 2), 1.0 / std::log2(3.0));
  const std::vector<double> good = {0.0, 1.0};
  EXPECT_EQ(o.GroupNdcg(good.data(), d.labels.data(), 0, 2), 1.0);
  EXPECT_EQ(o.GroupNdcg(good.data(), d.labels.data(), 1, 1), 0.0);  // empty range
  // The metric is 1 minus the single query's NDCG.
  EXPECT_DOUBLE_EQ(o.EvalMetric(tie.data(), 2, d.labels.data(), nullptr),
                   1.0 - 1.0 / std::log2(3.0));
}

TEST(LambdaRank, MetricBoundaries) {
  const Dataset train = MakeSet({0, 1, 2, 1, 0}, {2, 3});
  const LambdaRankObjective o = Make(train);
  const std::vector<double> s = {1.0, 0.0, 0.0, 1.0, 2.0};
  const double q0 = o.GroupNdcg(s.data(), train.labels.data(), 0, 2);
  const double q1 = o.GroupNdcg(s.data(), train.labels.data(), 2, 5);
  const double expected = 1.0 - (q0 + q1) / 2.0;
  // The metric is 1 minus the mean of the per-query NDCGs, with each query weighted equally.
  EXPECT_EQ(o.EvalMetric(s.data(), 5, train.labels.data(), &train.group_boundaries), expected);

  // A validation set without groups falls back on the training boundaries.
  const std::vector<int32_t> none;
  EXPECT_EQ(o.EvalMetric(s.data(), 5, train.labels.data(), &none), expected);
  EXPECT_EQ(o.EvalMetric(s.data(), 5, train.labels.data(), nullptr), expected);
  try {
    // The training boundaries end at 5, so a four-row evaluation that falls back on them is
    // refused.
    o.EvalMetric(s.data(), 4, train.labels.data(), &none);
    FAIL();
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "EvalMetric: group boundaries do not match the evaluated dataset size");
  }
  // Given boundaries win over the training ones.
  const std::vector<int32_t> own = {0, 4};
  EXPECT_EQ(o.EvalMetric(s.data(), 4, train.labels.data(), &own),
            1.0 - o.GroupNdcg(s.data(), train.labels.data(), 0, 4));
  // No groups anywhere: all rows form one query.
  const Dataset flat = MakeSet({0, 1, 2, 1, 0});
  const LambdaRankObjective f = Make(flat);
  EXPECT_EQ(f.EvalMetric(s.data(), 5, flat.labels.data(), nullptr),
            1.0 - f.GroupNdcg(s.data(), flat.labels.data(), 0, 5));
  // A validation query longer than any training query still reads its own discounts.
  const Dataset longer = MakeSet({0, 0, 0, 0, 0, 0, 0, 1});
  const LambdaRankObjective tiny = Make(MakeSet({1, 0}));
  const std::vector<double> ls = {8, 7, 6, 5, 4, 3, 2, 1};
  // Scores fall from 8 to 1, so the one relevant row sits at position 7, with discount 1 / log2(9)
  // and an ideal of 1. That is further down than any position of the two-row training query.
  EXPECT_DOUBLE_EQ(tiny.GroupNdcg(ls.data(), longer.labels.data(), 0, 8), 1.0 / std::log2(9.0));
}

TEST(LambdaRank, PairSamplingIsStableAndBounded) {
  const Dataset d = MakeSet({3, 0, 2, 1, 0, 2, 1, 1, 0}, {4, 5});
  const std::vector<double> s1 = {0.1, 0.4, -0.2, 0.3, 0.0, 0.5, 0.2, -0.1, 0.6};
  const std::vector<double> s2 = {0.9, -0.4, 0.2, 0.1, 0.7, -0.5, 0.3, 0.2, 0.1};
  // Pair limit 1 keeps one pair per query. s2 reorders the scores yet must touch the same rows, so
  // the choice depends on the seed and labels.
  const LambdaRankObjective o = Make(d, 10, 1, 0.0, 42);
  auto touched = [&](const GH& r) {
    std::vector<int> rows;
    for (int i = 0; i < 9; ++i)
      if (r.g[i] != 0.0) rows.push_back(i);
    return rows;
  };
  const GH a = Gradients(o, d, s1);
  const GH b = Gradients(o, d, s2);
  const std::vector<int> ta = touched(a);
  ASSERT_EQ(ta.size(), 4u);  // one pair per query
  EXPECT_TRUE(ta[0] < 4 && ta[1] < 4 && ta[2] >= 4 && ta[3] >= 4);
  // The two rows of a pair get equal and opposite gradients.
  EXPECT_EQ(a.g[ta[0]], -a.g[ta[1]]);
  EXPECT_EQ(touched(b), ta);  // the same pairs in every iteration

  // A reservoir at least as large as the pair count keeps every pair in enumeration order.
  const GH all = Gradients(Make(d, 10, 0, 0.0), d, s1);
  const GH big = Gradients(Make(d, 10, 100, 0.0, 5), d, s1);
  EXPECT_EQ(all.g, big.g);
  EXPECT_EQ(all.h, big.h);

  // Replacement draws use u x count: with seed fixed the choice is reproducible.
  const GH again = Gradients(Make(d, 10, 1, 0.0, 42), d, s1);
  // Rebuilding with seed 42 must reproduce the same pair and the same gradients.
  EXPECT_EQ(again.g, a.g);
}

TEST(LambdaRank, SameBitsForOneAndEightThreads) {
  const int saved = omp_get_max_threads();
  // Queries of 32 rows: 511 / 512 queries straddle the metric threshold (cost 64 per query),
  // 16352 / 16384 rows straddle the zeroing threshold.
  for (int32_t queries : {511, 512}) {
    for (int32_t pairs : {0, 7}) {
      SCOPED_TRACE(std::to_string(queries) + " queries, pairs " + std::to_string(pairs));
      const int32_t n = queries * 32;
      Xorshift128Plus rng = SeedStream(static_cast<uint64_t>(queries));
      std::vector<float> labels(static_cast<size_t>(n)), w(static_cast<size_t>(n));
      std::vector<double> s(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        labels[i] = static_cast<float>(static_cast<int>(rng.NextUniform() * 4.0));
        s[i] = static_cast<double>(static_cast<int>(rng.NextUniform() * 8.0));  // many ties
        w[i] = static_cast<float>(0.5 + rng.NextUniform());
      }
      // Every query holds 32 rows; pair limits 0 and 7 run unsampled and sampled.
      Dataset d = MakeSet(labels, std::vector<int32_t>(static_cast<size_t>(queries), 32));
      const LambdaRankObjective o = Make(d, 10, pairs, 1e-6, 3);
      auto run = [&](int threads) {
        omp_set_num_threads(threads);
        GH r = Gradients(o, d, s, w.data());
        const double m = o.EvalMetric(s.data(), n, labels.data(), &d.group_boundaries);
        return std::make_pair(r, m);
      };
      const auto a = run(1);
      const auto b = run(8);
      ASSERT_EQ(std::memcmp(a.first.g.data(), b.first.g.data(), n * sizeof(double)), 0);
      ASSERT_EQ(std::memcmp(a.first.h.data(), b.first.h.data(), n * sizeof(double)), 0);
      ASSERT_EQ(std::memcmp(&a.second, &b.second, sizeof(double)), 0);
    }
  }
  // One large query past 16384 rows (zeroing in parallel, gradients on the calling thread).
  {
    const int32_t n = 16384;
    std::vector<float> labels(n, 0.0f);
    labels[5] = 2.0f;
    labels[77] = 1.0f;
    std::vector<double> s(n);
    for (int32_t i = 0; i < n; ++i) s[i] = static_cast<double>(i % 13);
    Dataset d = MakeSet(labels);
    // A single 16384-row query with only two non-zero labels, sampled at 50 pairs with seed 9.
    const LambdaRankObjective o = Make(d, 10, 50, 1e-6, 9);
    omp_set_num_threads(1);
    const GH a = Gradients(o, d, s);
    omp_set_num_threads(8);
    const GH b = Gradients(o, d, s);
    ASSERT_EQ(std::memcmp(a.g.data(), b.g.data(), n * sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(a.h.data(), b.h.data(), n * sizeof(double)), 0);
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace ferrowick
