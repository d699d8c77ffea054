#include "engine/trees/tree_grower.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "engine/attention/vector_isa.h"
#include "engine/trees/best_first_growth.h"
#include "engine/trees/task_board.h"
#include "engine/trees/tree.h"
#include "tree_fixture.h"

using namespace ferrowick;

namespace {

using Columns = std::vector<std::vector<uint8_t>>;

struct Problem {
  Columns bins;
  std::vector<double> grad;
  std::vector<double> hess;
  Config cfg;
};

std::vector<int32_t> AllFeatures(const Problem& p) {
  std::vector<int32_t> f;
  for (int32_t i = 0; i < static_cast<int32_t>(p.bins.size()); ++i) f.push_back(i);
  return f;
}

Tree Grow(const Problem& p, int32_t max_leaves, std::vector<int32_t> features = {},
          const std::vector<bool>& bag = {}) {
  if (features.empty()) features = AllFeatures(p);
  GrowerContext ctx(&p.cfg, &p.bins, static_cast<int32_t>(p.grad.size()),
                    static_cast<int32_t>(p.bins.size()));
  return GrowTree(ctx, p.grad, p.hess, features, max_leaves, bag);
}

// Random bins (with missing values) and gradients driven by a few features.
Problem RandomProblem(int32_t n, int32_t features, uint64_t seed) {
  Problem p;
  Xorshift128Plus rng = SeedStream(seed);
  p.bins.assign(static_cast<size_t>(features), std::vector<uint8_t>(static_cast<size_t>(n)));
  for (int32_t f = 0; f < features; ++f) {
    const uint64_t nb = 3 + static_cast<uint64_t>(f) * 17 % 200;
    for (auto& b : p.bins[static_cast<size_t>(f)]) {
      b = rng.NextUniform() < 0.1 ? 0 : static_cast<uint8_t>(1 + rng.Next() % nb);
    }
  }
  for (int32_t r = 0; r < n; ++r) {
    const size_t i = static_cast<size_t>(r);
    const double s = (p.bins[0][i] > 2 ? 1.0 : -1.0) + 0.7 * (p.bins[1][i] % 3) -
                     0.4 * (p.bins[2][i] == 0 ? 1.0 : 0.0);
    p.grad.push_back(s + rng.NextUniform() - 0.5);
    p.hess.push_back(0.2 + rng.NextUniform());
  }
  p.cfg.min_data_in_leaf = 5;
  return p;
}

bool IsOneLeaf(const Tree& t) { return t.num_leaves == 1 && t.split_feature.empty(); }

// Rows per leaf when every row is routed through the tree.
std::vector<int64_t> LeafCounts(const Problem& p, const Tree& t) {
  std::vector<int64_t> counts(static_cast<size_t>(t.num_leaves), 0);
  std::vector<uint8_t> row(p.bins.size());
  for (size_t r = 0; r < p.grad.size(); ++r) {
    for (size_t f = 0; f < p.bins.size(); ++f) row[f] = p.bins[f][r];
    counts[static_cast<size_t>(Tree::FindLeaf(t, row.data()))] += 1;
  }
  return counts;
}

}  // namespace

TEST(GrowerContext, NumBinsAndBinCountsOfTheColumns) {
  Config cfg;
  Columns bins = {{0, 0, 0}, {1, 1, 0}, {0, 3, 1}, {255, 0, 2}};
  GrowerContext ctx(&cfg, &bins, 3, 4);
  EXPECT_EQ(ctx.num_bins, (std::vector<int32_t>{2, 2, 4, 256}));
  // The bin counts of each column; every bin without a row counts 0.
  const std::vector<std::pair<size_t, int64_t>> present = {
      {0, 3}, {256 + 0, 1}, {256 + 1, 2}, {512 + 0, 1}, {512 + 1, 1}, {512 + 3, 1},
      {768 + 0, 1}, {768 + 2, 1}, {768 + 255, 1}};
  std::vector<int64_t> want(4 * 256, 0);
  for (const auto& [at, count] : present) want[at] = count;
  EXPECT_EQ(ctx.bin_counts, want);
}

TEST(GrowTree, EarlyReturnsReadNoBin) {
  Problem p = RandomProblem(200, 3, 1);
  p.cfg.min_data_in_leaf = 20;
  GrowerContext ctx(&p.cfg, &p.bins, 200, 3);
  ctx.columns.assign(ctx.columns.size(), nullptr);  // any bin read would crash
  const std::vector<int32_t> features = {0, 1, 2};
  std::vector<bool> bag39(200, false);
  for (int i = 0; i < 39; ++i) bag39[static_cast<size_t>(i * 5)] = true;
  EXPECT_TRUE(IsOneLeaf(GrowTree(ctx, p.grad, p.hess, features, 1, {})));
  EXPECT_TRUE(IsOneLeaf(GrowTree(ctx, p.grad, p.hess, features, 0, {})));
  EXPECT_TRUE(IsOneLeaf(GrowTree(ctx, p.grad, p.hess, features, 31, bag39)));

  // 40 rows (2 x min_data_in_leaf) are enough to split.
  std::vector<bool> bag40 = bag39;
  bag40[1] = true;
  EXPECT_GT(Grow(p, 31, features, bag40).num_leaves, 1);
}

TEST(GrowTree, NoSplitCases) {
  const Problem base = RandomProblem(400, 3, 2);
  ASSERT_GT(Grow(base, 31).num_leaves, 1);
  {
    Problem p = base;
    p.cfg.lambda_l1 = 1e9;  // every score 0
    EXPECT_TRUE(IsOneLeaf(Grow(p, 31)));
  }
  {
    Problem p = base;
    p.cfg.min_gain_to_split = 1e9;
    EXPECT_TRUE(IsOneLeaf(Grow(p, 31)));
  }
  {
    Problem p = base;
    for (auto& col : p.bins) {
      for (auto& b : col) b = b == 0 ? 0 : 1;  // num_bins 2: no threshold
    }
    EXPECT_TRUE(IsOneLeaf(Grow(p, 31)));
  }
  {
    GrowerContext ctx(&base.cfg, &base.bins, 400, 3);
    EXPECT_TRUE(IsOneLeaf(GrowTree(ctx, base.grad, base.hess, {}, 31, {})));
  }
}

TEST(GrowTree, DepthAndBudgetLimitGrowth) {
  Problem p = RandomProblem(3000, 5, 3);
  const Tree free_tree = Grow(p, 31);
  ASSERT_EQ(free_tree.num_leaves, 31);
  EXPECT_EQ(Grow(p, 7).num_leaves, 7);

  struct Case {
    int32_t max_depth;
    int32_t max_leaves;
  };
  for (const Case c : {Case{1, 31}, Case{2, 31}, Case{3, 31}}) {
    p.cfg.max_depth = c.max_depth;
    const Tree t = Grow(p, c.max_leaves);
    EXPECT_EQ(t.num_leaves, 1 << c.max_depth) << "max_depth " << c.max_depth;
  }
}

TEST(GrowTree, LeavesRespectMinDataAndStructureIsConsistent) {
  Problem p = RandomProblem(2000, 6, 4);
  p.cfg.min_data_in_leaf = 37;
  const Tree t = Grow(p, 31);
  ASSERT_GT(t.num_leaves, 10);
  ASSERT_EQ(t.split_feature.size(), static_cast<size_t>(t.num_leaves - 1));
  for (size_t k = 0; k < t.split_feature.size(); ++k) {
    EXPECT_EQ(t.is_categorical[k], 0);
    EXPECT_EQ(t.cat_mask[k], 0u);
  }
  // Every leaf is reached by at least min_data_in_leaf rows, and each leaf id exactly once.
  std::vector<int> seen(static_cast<size_t>(t.num_leaves), 0);
  for (size_t k = 0; k < t.left_child.size(); ++k) {
    for (const int32_t child : {t.left_child[k], t.right_child[k]}) {
      if (child < 0) seen[static_cast<size_t>(~child)] += 1;
    }
  }
  for (const int s : seen) EXPECT_EQ(s, 1);
  for (const int64_t c : LeafCounts(p, t)) EXPECT_GE(c, 37);
}

TEST(GrowTree, BagSelectsTheRowsThatCount) {
  // Rows 0..99 carry a signal on feature 0 only, rows 100..199 on feature 1 only.
  Problem p;
  p.cfg.min_data_in_leaf = 5;
  p.bins.assign(2, std::vector<uint8_t>(200, 1));
  for (int r = 0; r < 200; ++r) {
    const bool hi = (r % 2) == 0;
    p.bins[r < 100 ? 0 : 1][static_cast<size_t>(r)] = hi ? 2 : 1;
    p.grad.push_back(hi ? 1.0 : -1.0);
    p.hess.push_back(1.0);
  }
  for (auto& b : p.bins[0]) b = b == 0 ? 1 : b;
  p.bins[0][199] = 3;  // both features offer the thresholds 1 and 2
  p.bins[1][0] = 3;
  std::vector<bool> first(200, false), second(200, false);
  for (int r = 0; r < 200; ++r) (r < 100 ? first : second)[static_cast<size_t>(r)] = true;
  EXPECT_EQ(Grow(p, 2, {}, first).split_feature, std::vector<int32_t>{0});
  EXPECT_EQ(Grow(p, 2, {}, second).split_feature, std::vector<int32_t>{1});
}

TEST(GrowTree, EqualGainAtOneLeafGoesToEarlierListPosition) {
  Problem p = RandomProblem(500, 3, 5);
  p.bins[2] = p.bins[0];  // features 0 and 2 are identical
  EXPECT_EQ(Grow(p, 2, {0, 1, 2}).split_feature[0], 0);
  EXPECT_EQ(Grow(p, 2, {2, 1, 0}).split_feature[0], 2);
}

// Root splits on feature 0 into two halves whose best splits have bit-identical gains (the right
// half mirrors the left with negated gradients). The left child's candidate is pushed first.
Problem MirroredHalves(int32_t left_feature, uint8_t left_lo, int32_t right_feature,
                       uint8_t right_lo) {
  Problem p;
  p.cfg.min_data_in_leaf = 5;
  p.bins.assign(3, std::vector<uint8_t>(80, 1));
  for (int r = 0; r < 80; ++r) {
    const size_t i = static_cast<size_t>(r);
    const bool left = r < 40;
    const bool first_quarter = (r % 40) < 20;
    p.bins[0][i] = left ? 1 : 2;
    const int32_t f = left ? left_feature : right_feature;
    const uint8_t lo = left ? left_lo : right_lo;
    p.bins[static_cast<size_t>(f)][i] = first_quarter ? lo : static_cast<uint8_t>(lo + 1);
    const double g = first_quarter ? 3.0 : 1.0;
    p.grad.push_back(left ? g : -g);
    p.hess.push_back(1.0);
  }
  return p;
}

TEST(GrowTree, EqualGainsBetweenLeavesPreferSmallerFeatureThenSmallerThreshold) {
  struct Case {
    int32_t left_feature;
    uint8_t left_lo;
    int32_t right_feature;
    uint8_t right_lo;
    int32_t want_feature;
    int32_t want_threshold;
  };
  // Left child: feature 2, or feature 1 at threshold 2; right child: feature 1 at threshold 1.
  for (const Case c : {Case{2, 1, 1, 1, 1, 1}, Case{1, 2, 1, 1, 1, 1}}) {
    Problem p = MirroredHalves(c.left_feature, c.left_lo, c.right_feature, c.right_lo);
    const Tree two = Grow(p, 2);
    ASSERT_EQ(two.split_feature, std::vector<int32_t>{0});
    const Tree t = Grow(p, 3);
    ASSERT_EQ(t.num_leaves, 3);
    EXPECT_EQ(t.split_feature[1], c.want_feature);
    EXPECT_EQ(t.threshold_bin[1], c.want_threshold);
    // The right child (leaf 1) was split: node 1 hangs right of the root, leaves 1 and 2 below.
    EXPECT_EQ(t.left_child[0], ~0);
    EXPECT_EQ(t.right_child[0], 1);
    EXPECT_EQ(t.left_child[1], ~1);
    EXPECT_EQ(t.right_child[1], ~2);
    // With both splits the tree is complete and symmetric.
    const Tree four = Grow(p, 4);
    EXPECT_EQ(four.num_leaves, 4);
    EXPECT_EQ(four.left_child[0], 2);
  }
}

TEST(GrowTree, EqualGainsWithinFeatureKeepLowerThreshold) {
  // Bin 2 rows have zero gradient and hessian, so thresholds 1 and 2 have identical gains.
  Problem p;
  p.cfg.min_data_in_leaf = 1;
  p.bins = {std::vector<uint8_t>{1, 1, 1, 2, 2, 3, 3, 3}};
  p.grad = {2, 2, 2, 0, 0, -2, -2, -2};
  p.hess = {1, 1, 1, 0, 0, 1, 1, 1};
  const Tree t = Grow(p, 2);
  ASSERT_EQ(t.num_leaves, 2);
  EXPECT_EQ(t.threshold_bin[0], 1);
}

TEST(GrowTree, HessianFloorUsesNonMissingLeftHessian) {
  // One threshold (bins 1 | 2); missing rows would join the left and lift it above the floor.
  auto make = [](double bin1_hess) {
    Problem p;
    p.cfg.min_data_in_leaf = 1;
    p.cfg.min_sum_hessian_in_leaf = 1.0;
    p.bins.assign(1, {});
    for (int r = 0; r < 40; ++r) {
      const uint8_t b = r < 10 ? 0 : (r < 20 ? 1 : 2);
      p.bins[0].push_back(b);
      p.grad.push_back(b == 2 ? -5.0 : 5.0);
      p.hess.push_back(b == 0 ? 0.1 : (b == 1 ? bin1_hess : 1.0));
    }
    return p;
  };
  EXPECT_TRUE(IsOneLeaf(Grow(make(0.05), 2)));  // non-missing left hessian 0.5 < 1
  const Tree t = Grow(make(0.125), 2);          // 1.25 >= 1
  ASSERT_EQ(t.num_leaves, 2);
  EXPECT_EQ(t.default_left[0], 1);
  // h_min acts as the floor when it is the larger one.
  Problem hp = make(0.125);
  hp.cfg.min_sum_hessian_in_leaf = 0.0;
  hp.cfg.h_min = 2.0;
  EXPECT_TRUE(IsOneLeaf(Grow(hp, 2)));
}

TEST(GrowTree, DefaultLeftFollowsSmallerNonMissingHessian) {
  struct Case {
    int left_rows;   // rows in bin 1
    int right_rows;  // rows in bin 2
    int missing;     // rows in bin 0
    uint8_t want;
  };
  for (const Case c : {Case{10, 30, 0, 1}, Case{30, 10, 0, 0}, Case{20, 20, 0, 1},
                       Case{10, 30, 6, 1}, Case{30, 10, 6, 0}}) {
    Problem p;
    p.cfg.min_data_in_leaf = 1;
    p.bins.assign(1, {});
    auto add = [&](uint8_t b, int count, double g) {
      for (int i = 0; i < count; ++i) {
        p.bins[0].push_back(b);
        p.grad.push_back(g);
        p.hess.push_back(1.0);
      }
    };
    add(1, c.left_rows, 1.0);
    add(0, c.missing, 0.0);
    add(2, c.right_rows, -1.0);
    const Tree t = Grow(p, 2);
    ASSERT_EQ(t.num_leaves, 2);
    EXPECT_EQ(t.default_left[0], c.want) << c.left_rows << " " << c.right_rows << " "
                                         << c.missing;
    const std::vector<int64_t> counts = LeafCounts(p, t);
    EXPECT_EQ(counts[0], c.left_rows + (c.want ? c.missing : 0));
  }
}

TEST(GrowTree, SameTreeForAnyThreadCount) {
  // Large enough that the row partition and the sums run in parallel too.
  Problem p = RandomProblem(100000, 24, 6);
  p.cfg.lambda_l1 = 0.3;
  std::vector<bool> bag(100000);
  Xorshift128Plus rng = SeedStream(99);
  for (size_t i = 0; i < bag.size(); ++i) bag[i] = rng.NextUniform() < 0.7;
  std::vector<int32_t> features = {5, 3, 0, 7, 1, 23, 2, 11, 9, 4, 6, 8};
  const int saved = omp_get_max_threads();
  // The leaf of every row, as the grower reports it on each thread count.
  std::vector<int16_t> leaf_one(p.grad.size(), -1), leaf_many(p.grad.size(), -1);
  auto grow_all = [&](std::vector<int16_t>& leaf_of_row) {
    GrowerContext ctx(&p.cfg, &p.bins, static_cast<int32_t>(p.grad.size()),
                      static_cast<int32_t>(p.bins.size()));
    return GrowTree(ctx, p.grad, p.hess, AllFeatures(p), 31, {}, leaf_of_row.data());
  };
  omp_set_num_threads(1);
  const Tree one = Grow(p, 31, features, bag);
  const Tree one_all = grow_all(leaf_one);
  omp_set_num_threads(8);
  const Tree many = Grow(p, 31, features, bag);
  const Tree many_all = grow_all(leaf_many);
  omp_set_num_threads(saved);
  ASSERT_EQ(one.num_leaves, 31);
  ExpectSameTree(one, many);
  ExpectSameTree(one_all, many_all);
  EXPECT_EQ(leaf_one, leaf_many);
  std::vector<uint8_t> row(p.bins.size());
  for (size_t r = 0; r < p.grad.size(); ++r) {
    for (size_t f = 0; f < p.bins.size(); ++f) row[f] = p.bins[f][r];
    ASSERT_EQ(leaf_one[r], Tree::FindLeaf(one_all, row.data())) << "row " << r;
  }
  // One context for the run: every tree finds the row memory as earlier trees of other sizes
  // (bagged, all rows, lent out in between) left it.
  GrowerContext ctx(&p.cfg, &p.bins, static_cast<int32_t>(p.grad.size()),
                    static_cast<int32_t>(p.bins.size()));
  const std::vector<int32_t> all_features = AllFeatures(p);
  for (const bool bagged : {true, false, true}) {
    if (!bagged) {
      unsigned char* lent = static_cast<unsigned char*>(ctx.row_scratch.Reserve(100000 * 16));
      std::fill(lent, lent + 100000 * 16, static_cast<unsigned char>(0xA5));
    }
    const Tree again = GrowTree(ctx, p.grad, p.hess, bagged ? features : all_features, 31,
                                bagged ? bag : std::vector<bool>{});
    ExpectSameTree(bagged ? one : one_all, again);
  }
}

// Trees grown side by side, each by its own thread, with their histogram passes shared through
// one board by the threads that have no tree of their own: every tree and every row's leaf are
// those of the tree grown alone on one thread.
TEST(GrowTree, TreesSideBySideShareTheirPassesAndKeepTheirBits) {
  Problem p = RandomProblem(60000, 24, 8);
  const std::vector<std::vector<int32_t>> lists = {
      {5, 3, 0, 7, 1, 23, 2, 11, 9, 4, 6, 8, 12, 13}, {0, 1, 2}, {2, 14, 15, 16, 17, 1}, {19, 0}};
  const size_t trees = lists.size();
  const size_t n = p.grad.size();
  GrowerContext ctx(&p.cfg, &p.bins, static_cast<int32_t>(n), static_cast<int32_t>(p.bins.size()));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  std::vector<Tree> alone(trees);
  std::vector<std::vector<int16_t>> alone_leaves(trees, std::vector<int16_t>(n, -1));
  for (size_t k = 0; k < trees; ++k) {
    alone[k] = GrowTree(ctx, p.grad, p.hess, lists[k], 31, {}, alone_leaves[k].data());
  }
  omp_set_num_threads(saved);
  std::vector<Tree> shared(trees);
  std::vector<std::vector<int16_t>> shared_leaves(trees, std::vector<int16_t>(n, -1));
  std::vector<RowScratch> scratch(trees);
  TaskBoard board(static_cast<int>(trees));
  std::atomic<int> growing{static_cast<int>(trees)};
#pragma omp parallel num_threads(static_cast<int>(trees) + 3)
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int k = 0; k < static_cast<int>(trees); ++k) {
      const size_t ks = static_cast<size_t>(k);
      shared[ks] = GrowTree(ctx, p.grad, p.hess, lists[ks], 31, {}, shared_leaves[ks].data(),
                            &scratch[ks], &board, k);
      growing.fetch_sub(1);
    }
    board.Help(growing);
  }
  for (size_t k = 0; k < trees; ++k) {
    ExpectSameTree(alone[k], shared[k]);
    EXPECT_EQ(alone_leaves[k], shared_leaves[k]) << "tree " << k;
  }
  EXPECT_EQ(alone[0].num_leaves, 31);
}

TEST(PartitionSegment, StableSplitWithSmallerSidePairsOnAnyThreadCount) {
  const Problem p = RandomProblem(150000, 12, 8);
  // Every third row or so, ascending, so the ids are sparse and span many chunks.
  std::vector<int32_t> base;
  Xorshift128Plus rng = SeedStream(5);
  for (int32_t r = 0; r < 150000; ++r) {
    if (rng.NextUniform() < 0.7) base.push_back(r);
  }
  // Column 4 has bins 0 to 71, column 11 bins 0 to 190: its thresholds 1 and 189 leave a side
  // of a few rows per chunk, shorter than the gather's look-ahead.
  struct Case {
    size_t column;
    int32_t thr;
  };
  const int saved = omp_get_max_threads();
  for (const int32_t default_left : {0, 1}) {
    for (const Case& cs : {Case{4, 1}, Case{4, 40}, Case{4, 120}, Case{11, 1}, Case{11, 189}}) {
      const std::vector<uint8_t>& col = p.bins[cs.column];
      const int32_t thr = cs.thr;
      std::vector<int32_t> left_ref, right_ref;
      for (const int32_t r : base) {
        const int b = col[static_cast<size_t>(r)];
        const bool go_left = b != 0 ? b <= thr : default_left == 1;
        (go_left ? left_ref : right_ref).push_back(r);
      }
      const std::vector<int32_t>& small_ref =
          left_ref.size() <= right_ref.size() ? left_ref : right_ref;
      for (const int threads : {1, 8}) {
        omp_set_num_threads(threads);
        std::vector<int32_t> ids = base, scratch(base.size());
        std::vector<double> pairs(base.size() + 2, -1.0);
        const size_t nl =
            grower_detail::PartitionSegment(col.data(), thr, default_left, ids.data(), ids.size(),
                                            scratch.data(), p.grad.data(), p.hess.data(), 1,
                                            pairs.data());
        ASSERT_EQ(nl, left_ref.size());
        EXPECT_TRUE(std::equal(left_ref.begin(), left_ref.end(), ids.begin()));
        EXPECT_TRUE(std::equal(right_ref.begin(), right_ref.end(), ids.begin() + nl));
        for (size_t i = 0; i < small_ref.size(); ++i) {
          const size_t r = static_cast<size_t>(small_ref[i]);
          ASSERT_EQ(pairs[2 * i], p.grad[r]);
          ASSERT_EQ(pairs[2 * i + 1], p.hess[r]);
        }
      }
    }
  }
  omp_set_num_threads(saved);
}

// The root histogram over every row, then each listed child's and what the subtraction leaves of
// the root, as bytes, for each vector level; the AVX2 level takes unit_sums when given.
std::vector<std::vector<unsigned char>> LevelHistograms(
    const GrowerContext& ctx, const Problem& p, const std::vector<int32_t>& features,
    const std::vector<const std::vector<int32_t>*>& children, VectorIsa isa,
    const double* unit_sums) {
  const auto bytes = [](const std::vector<HistogramBin>& h) {
    std::vector<unsigned char> b(h.size() * sizeof(HistogramBin));
    std::memcpy(b.data(), h.data(), b.size());
    return b;
  };
  const std::vector<int64_t> offsets = grower_detail::BlockOffsets(ctx, features);
  const size_t cells = static_cast<size_t>(offsets.back());
  const int32_t n = static_cast<int32_t>(p.grad.size());
  std::vector<int32_t> all(static_cast<size_t>(n));
  for (int32_t r = 0; r < n; ++r) all[static_cast<size_t>(r)] = r;
  SetVectorIsaCap(isa);
  const double* table = isa == VectorIsa::kAvx2 ? unit_sums : nullptr;
  std::vector<std::vector<unsigned char>> out;
  std::vector<HistogramBin> root(cells);
  FindRootSplit(ctx, all, 0.0, 0.0, features, offsets, p.grad, p.hess, root, table);
  out.push_back(bytes(root));
  for (const std::vector<int32_t>* rows : children) {
    std::vector<HistogramBin> parent = root, fresh(cells);
    SplitChildren(ctx, *rows, true, 0, 1, 0.0, 0.0, 0.0, 0.0, static_cast<int64_t>(rows->size()),
                  n - static_cast<int64_t>(rows->size()), true, true, features, offsets, p.grad,
                  p.hess, parent, fresh, nullptr, table);
    out.push_back(bytes(parent));
    out.push_back(bytes(fresh));
  }
  SetVectorIsaCap(VectorIsa::kAvx2);
  return out;
}

// Rows drawn with probability 0.4 and 0.01.
std::pair<std::vector<int32_t>, std::vector<int32_t>> SomeAndFew(int32_t n, uint64_t seed) {
  Xorshift128Plus rng = SeedStream(seed);
  std::vector<int32_t> some, few;
  for (int32_t r = 0; r < n; ++r) {
    if (rng.NextUniform() < 0.4) some.push_back(r);
    if (rng.NextUniform() < 0.01) few.push_back(r);
  }
  return {some, few};
}

TEST(Histograms, EveryVectorLevelGivesTheSameBits) {
  // Groups of four, three, two and one feature; row lists long enough for the AVX2 cells and
  // short enough for the plain kernels; missing bins and uneven bin counts from the problem.
  const Problem p = RandomProblem(6000, 11, 21);
  GrowerContext ctx(&p.cfg, &p.bins, 6000, 11);
  const std::vector<std::vector<int32_t>> lists = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 4, 7, 1, 2, 9, 0}, {6}};
  const auto [some, few] = SomeAndFew(6000, 5);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  for (const auto& features : lists) {
    EXPECT_EQ(LevelHistograms(ctx, p, features, {&some, &few}, VectorIsa::kBaseline, nullptr),
              LevelHistograms(ctx, p, features, {&some, &few}, VectorIsa::kAvx2, nullptr))
        << features.size() << " features";
    // The listed rows' counts add up, so the wide cells' counts came back whole.
    const std::vector<int64_t> offsets = grower_detail::BlockOffsets(ctx, features);
    const size_t cells = static_cast<size_t>(offsets.back());
    int64_t total = 0;
    std::vector<HistogramBin> fresh(cells);
    std::vector<HistogramBin> parent(cells);
    SplitChildren(ctx, some, true, 0, 1, 0.0, 0.0, 0.0, 0.0, static_cast<int64_t>(some.size()), 0,
                  true, true, features, offsets, p.grad, p.hess, parent, fresh);
    for (int64_t c = 0; c < offsets[1]; ++c) total += fresh[static_cast<size_t>(c)].count;
    EXPECT_EQ(total, static_cast<int64_t>(some.size()));
  }
  omp_set_num_threads(saved);
}

// With one hessian value in every row the AVX2 passes add the gradients alone and take each
// cell's hessian sum from the table of k-fold sums: the histograms, every tree and every row's
// leaf must be those of the plain kernels, which add every hessian.
TEST(Histograms, OneHessianValueGivesTheSameBitsFromGradientsAlone) {
  Problem p = RandomProblem(6000, 11, 21);
  p.hess.assign(6000, 1.0 + 1e-6);
  GrowerContext ctx(&p.cfg, &p.bins, 6000, 11);
  // The table is for one value only: a single different row, even the last, means none.
  std::vector<double> varied = p.hess;
  varied.back() = 1.0;
  EXPECT_EQ(ctx.UnitSums(varied), nullptr);
  const double* unit = ctx.UnitSums(p.hess);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit[0], 0.0);
  EXPECT_EQ(unit[3], (1.0 + 1e-6) + (1.0 + 1e-6) + (1.0 + 1e-6));

  const auto [some, few] = SomeAndFew(6000, 8);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  for (const std::vector<int32_t>& features :
       std::vector<std::vector<int32_t>>{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 4, 7}, {6}}) {
    EXPECT_EQ(LevelHistograms(ctx, p, features, {&some, &few}, VectorIsa::kBaseline, unit),
              LevelHistograms(ctx, p, features, {&some, &few}, VectorIsa::kAvx2, unit))
        << features.size() << " features";
  }

  // Whole trees on 8 threads, where the leaf sums come from the passes too.
  omp_set_num_threads(8);
  Problem big = RandomProblem(100000, 24, 6);
  big.hess.assign(100000, 1.0 + 1e-6);
  std::vector<int16_t> leaves[2] = {std::vector<int16_t>(100000, -1),
                                    std::vector<int16_t>(100000, -1)};
  Tree trees[2];
  for (const VectorIsa isa : {VectorIsa::kBaseline, VectorIsa::kAvx2}) {
    SetVectorIsaCap(isa);
    const int k = isa == VectorIsa::kAvx2 ? 1 : 0;
    GrowerContext big_ctx(&big.cfg, &big.bins, 100000, 24);
    trees[k] = GrowTree(big_ctx, big.grad, big.hess, AllFeatures(big), 31, {}, leaves[k].data());
  }
  SetVectorIsaCap(VectorIsa::kAvx2);
  omp_set_num_threads(saved);
  ASSERT_EQ(trees[1].num_leaves, 31);
  ExpectSameTree(trees[0], trees[1]);
  EXPECT_EQ(leaves[0], leaves[1]);
}
