/*
 * Tests GrowTreeMultiOutput, which grows one tree shared by K outputs from per-row gradient and
 * hessian vectors laid out as [row][k]. RandomProblem and FromRows build the bin columns and
 * gradients, and GrowMulti grows a tree over every feature through a GrowerContext. The checks
 * cover several things: with K=1 the result must match GrowTree, early exits read no bin, the
 * hessian floor and the missing direction use sums over outputs, and opposite gradients do not
 * cancel. Budgets and depth must bound the tree, and the thread count must change neither the tree
 * nor any row's leaf.
 */
#include "engine/trees/multi_output_grower.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "engine/trees/tree.h"
#include "tree_fixture.h"
#include "engine/trees/tree_grower.h"

using namespace ferrowick;

namespace {

using Columns = std::vector<std::vector<uint8_t>>;

struct Problem {
  Columns bins;
  int32_t K = 1;
  // Entry row*K+k, so each row's K values are adjacent; hess uses the same layout.
  std::vector<double> grad;  // [row][k]
  std::vector<double> hess;
  Config cfg;
  // The row count comes from the first column, so bins must hold at least one column.
  int32_t rows() const { return static_cast<int32_t>(bins[0].size()); }
};

Tree GrowMulti(const Problem& p, int32_t max_leaves, const std::vector<bool>& bag = {}) {
  std::vector<int32_t> features;
  for (int32_t f = 0; f < static_cast<int32_t>(p.bins.size()); ++f) features.push_back(f);
  GrowerContext ctx(&p.cfg, &p.bins, p.rows(), static_cast<int32_t>(p.bins.size()));
  return GrowTreeMultiOutput(ctx, p.grad, p.hess, p.K, features, max_leaves, bag);
}

Problem RandomProblem(int32_t n, int32_t features, int32_t K, uint64_t seed) {
  Problem p;
  p.K = K;
  Xorshift128Plus rng = SeedStream(seed);
  p.bins.assign(static_cast<size_t>(features), std::vector<uint8_t>(static_cast<size_t>(n)));
  for (int32_t f = 0; f < features; ++f) {
    // nb is 3 + (f*29 % 180), e.g. 32 for f=1 and 61 for f=2, so the bin ranges differ per
    // feature. Bin 0 (missing) appears with probability 0.1, and the other bins are uniform in
    // 1..nb.
    const uint64_t nb = 3 + static_cast<uint64_t>(f) * 29 % 180;
    for (auto& b : p.bins[static_cast<size_t>(f)]) {
      b = rng.NextUniform() < 0.1 ? 0 : static_cast<uint8_t>(1 + rng.Next() % nb);
    }
  }
  for (int32_t r = 0; r < n; ++r) {
    const size_t i = static_cast<size_t>(r);
    for (int32_t k = 0; k < K; ++k) {
      // Output k follows feature k % features being above bin 2, plus feature 1's bin mod 3, so at
      // least 2 features are needed.
      const double s = (p.bins[static_cast<size_t>(k % features)][i] > 2 ? 1.0 : -1.0) +
                       0.5 * (p.bins[1][i] % 3);
      p.grad.push_back(s + rng.NextUniform() - 0.5);
      p.hess.push_back(0.2 + rng.NextUniform());
    }
  }
  p.cfg.min_data_in_leaf = 5;
  return p;
}

// One feature, bins 1 | 2 (and 0 for missing); per row the K gradients and hessians.
struct Row {
  uint8_t bin;
  std::vector<double> g;
  std::vector<double> h;
};
// min_data_in_leaf 1 lets a handful of hand-built rows split; each Row's g and h must carry K
// entries.
Problem FromRows(const std::vector<Row>& rows, int32_t K) {
  Problem p;
  p.K = K;
  p.cfg.min_data_in_leaf = 1;
  p.bins.assign(1, {});
  for (const Row& r : rows) {
    p.bins[0].push_back(r.bin);
    p.grad.insert(p.grad.end(), r.g.begin(), r.g.end());
    p.hess.insert(p.hess.end(), r.h.begin(), r.h.end());
  }
  return p;
}
std::vector<Row> Repeat(int count, const Row& r) { return std::vector<Row>(count, r); }
std::vector<Row> Concat(std::vector<std::vector<Row>> parts) {
  std::vector<Row> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

// With K=1 the multi-output grower must reproduce GrowTree exactly under L1, a depth limit, a
// minimum gain and a bag, with an unsorted feature list.
TEST(GrowTreeMultiOutput, OneOutputGivesTheSameTreeAsGrowTree) {
  struct Case {
    double lambda_l1;
    int32_t max_depth;
    double min_gain;
    bool bag;
  };
  for (const Case c : {Case{0.0, -1, 0.0, false}, Case{0.4, -1, 0.0, true},
                       Case{0.0, 4, 0.5, true}, Case{1.0, -1, 0.0, false}}) {
    Problem p = RandomProblem(6000, 9, 1, 11);
    p.cfg.lambda_l1 = c.lambda_l1;
    p.cfg.max_depth = c.max_depth;
    p.cfg.min_gain_to_split = c.min_gain;
    std::vector<bool> bag;
    if (c.bag) {
      Xorshift128Plus rng = SeedStream(5);
      for (int32_t r = 0; r < p.rows(); ++r) bag.push_back(rng.NextUniform() < 0.6);
    }
    const std::vector<int32_t> features = {4, 0, 8, 2, 1, 6, 3};
    GrowerContext ctx(&p.cfg, &p.bins, p.rows(), 9);
    const Tree single = GrowTree(ctx, p.grad, p.hess, features, 31, bag);
    const Tree multi = GrowTreeMultiOutput(ctx, p.grad, p.hess, 1, features, 31, bag);
    ASSERT_GT(single.num_leaves, 5);
    ExpectSameTree(single, multi);
  }
}

TEST(GrowTreeMultiOutput, EarlyReturnsReadNoBin) {
  Problem p = RandomProblem(100, 2, 3, 1);
  p.cfg.min_data_in_leaf = 20;
  GrowerContext ctx(&p.cfg, &p.bins, 100, 2);
  // min_data_in_leaf is 20, so both a one-leaf budget and a 39-row bag (under 2*20) must return a
  // single leaf without touching a column.
  ctx.columns.assign(ctx.columns.size(), nullptr);  // any bin read would crash
  std::vector<bool> bag(100, false);
  for (int i = 0; i < 39; ++i) bag[static_cast<size_t>(i)] = true;
  EXPECT_EQ(GrowTreeMultiOutput(ctx, p.grad, p.hess, 3, {0, 1}, 1, {}).num_leaves, 1);
  EXPECT_EQ(GrowTreeMultiOutput(ctx, p.grad, p.hess, 3, {0, 1}, 31, bag).num_leaves, 1);
}

TEST(GrowTreeMultiOutput, HessianFloorLooksAtTheSumOverOutputs) {
  // Left (bin 1): output 0 hessian 0.01 per row, far below the floor of 1; output 1 lifts the sum.
  auto make = [](double h1) {
    Problem p = FromRows(Concat({Repeat(10, Row{1, {1.0, 1.0}, {0.01, h1}}),
                                 Repeat(10, Row{2, {-1.0, -1.0}, {1.0, 1.0}})}),
                         2);
    p.cfg.min_sum_hessian_in_leaf = 1.0;
    return p;
  };
  // The left side's summed hessians are 10*0.01 for output 0 plus 10*h1 for output 1.
  EXPECT_EQ(GrowMulti(make(0.2), 2).num_leaves, 2);   // 0.1 + 2.0 >= 1
  EXPECT_EQ(GrowMulti(make(0.05), 2).num_leaves, 1);  // 0.1 + 0.5 < 1
}

TEST(GrowTreeMultiOutput, MissingDirectionComparesSummedHessians) {
  // Non-missing left hessians (3, 1), right (1, 3): equal sums, so missing goes left although
  // output 0 alone would send it right.
  auto rows = [](double right_h0) {
    // Per output, the left hessian sums are 4*0.75 = 3 and 4*0.25 = 1, and the right sums are
    // 4*right_h0 and 4*0.75 = 3; the three bin-0 rows are the missing ones.
    return Concat({Repeat(4, Row{1, {1.0, 0.5}, {0.75, 0.25}}),
                   Repeat(3, Row{0, {0.2, 0.2}, {1.0, 1.0}}),
                   Repeat(4, Row{2, {-1.0, -0.5}, {right_h0, 0.75}})});
  };
  const Tree equal = GrowMulti(FromRows(rows(0.25), 2), 2);
  ASSERT_EQ(equal.num_leaves, 2);
  EXPECT_EQ(equal.default_left[0], 1);
  // The right side sums to 0.5 + 3 = 3.5 < 4, so missing follows the smaller side to the right.
  const Tree smaller_right = GrowMulti(FromRows(rows(0.125), 2), 2);
  ASSERT_EQ(smaller_right.num_leaves, 2);
  EXPECT_EQ(smaller_right.default_left[0], 0);
}

TEST(GrowTreeMultiOutput, OppositeGradientsDoNotCancel) {
  // The summed gradient is 0 on both sides, but each output on its own prefers the split.
  Problem p = FromRows(Concat({Repeat(10, Row{1, {2.0, -2.0}, {1.0, 1.0}}),
                               Repeat(10, Row{2, {-2.0, 2.0}, {1.0, 1.0}})}),
                       2);
  const Tree t = GrowMulti(p, 2);
  ASSERT_EQ(t.num_leaves, 2);
  // Bin 1 is the only threshold separating the two groups.
  EXPECT_EQ(t.threshold_bin[0], 1);
}

TEST(GrowTreeMultiOutput, DepthBudgetAndStructure) {
  Problem p = RandomProblem(4000, 6, 3, 7);
  const Tree t = GrowMulti(p, 31);
  ASSERT_EQ(t.num_leaves, 31);
  // A tree with 31 leaves has exactly 30 internal nodes, and each of them must be numerical.
  ASSERT_EQ(t.split_feature.size(), 30u);
  for (size_t k = 0; k < 30; ++k) {
    EXPECT_EQ(t.is_categorical[k], 0);
    EXPECT_EQ(t.cat_mask[k], 0u);
  }
  EXPECT_EQ(GrowMulti(p, 5).num_leaves, 5);
  p.cfg.max_depth = 2;
  // max_depth 2 caps the tree at 2^2 = 4 leaves, well under the 31 budget.
  EXPECT_EQ(GrowMulti(p, 31).num_leaves, 4);
}

TEST(GrowTreeMultiOutput, SameTreeForAnyThreadCountAndLeavesOfTheRows) {
  // Large enough that the row partition and the sums run in parallel too.
  Problem p = RandomProblem(100000, 16, 3, 8);
  std::vector<bool> bag;
  Xorshift128Plus rng = SeedStream(3);
  for (int32_t r = 0; r < p.rows(); ++r) bag.push_back(rng.NextUniform() < 0.8);
  std::vector<int32_t> features;
  for (int32_t f = 0; f < 16; ++f) features.push_back(f);
  GrowerContext ctx(&p.cfg, &p.bins, p.rows(), 16);
  // The saved thread count is restored after both runs so later tests are unaffected.
  const int saved = omp_get_max_threads();
  for (const bool bagged : {true, false}) {
    const std::vector<bool> use_bag = bagged ? bag : std::vector<bool>();
    // Prefilled with -7 so that any write to a row outside the bag shows up; every in-bag row must
    // match the leaf FindLeafBy routes it to.
    std::vector<int16_t> leaf_one(static_cast<size_t>(p.rows()), -7);
    std::vector<int16_t> leaf_many(static_cast<size_t>(p.rows()), -7);
    omp_set_num_threads(1);
    const Tree one =
        GrowTreeMultiOutput(ctx, p.grad, p.hess, 3, features, 31, use_bag, leaf_one.data());
    omp_set_num_threads(8);
    const Tree many =
        GrowTreeMultiOutput(ctx, p.grad, p.hess, 3, features, 31, use_bag, leaf_many.data());
    ASSERT_EQ(one.num_leaves, 31);
    ExpectSameTree(one, many);
    EXPECT_EQ(leaf_one, leaf_many);
    for (int32_t r = 0; r < p.rows(); ++r) {
      const size_t i = static_cast<size_t>(r);
      if (bagged && !bag[i]) {
        ASSERT_EQ(leaf_one[i], -7) << "row outside the bag was written";
        continue;
      }
      ASSERT_EQ(leaf_one[i], Tree::FindLeafBy(one, [&](int32_t f) { return p.bins[f][i]; }));
    }
  }
  omp_set_num_threads(saved);
}
