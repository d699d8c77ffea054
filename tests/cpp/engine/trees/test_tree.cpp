#include <gtest/gtest.h>

#include <vector>

#include "engine/model/model.h"
#include "engine/trees/tree.h"

namespace ferrowick {
namespace {

// Root numerical node on feature 1 (threshold 5, default_left given); left goes to a categorical
// node on feature 0 whose leaves are 0 (left) and 2 (right); right is leaf 1.
Tree MixedTree(uint8_t default_left, uint64_t mask) {
  Tree t;
  t.num_leaves = 3;
  t.split_feature = {1, 0};
  t.threshold_bin = {5, 0};
  t.default_left = {default_left, 1};
  t.left_child = {1, -1};
  t.right_child = {-2, -3};
  t.is_categorical = {0, 1};
  t.cat_mask = {0, mask};
  return t;
}

TEST(TreeFindLeaf, OneLeafTreeReadsNoBin) {
  Tree t;
  EXPECT_EQ(t.num_leaves, 1);
  EXPECT_EQ(Tree::FindLeaf(t, nullptr), 0);
}

TEST(TreeFindLeaf, NumericalAndCategoricalRouting) {
  struct Case {
    uint8_t default_left;
    uint64_t mask;
    uint8_t cat_bin;
    uint8_t num_bin;
    int32_t leaf;
  };
  const uint64_t bit3 = 1ull << 3;
  const Case cases[] = {
      {1, bit3, 3, 5, 0},           // 5 <= threshold goes left; bit 3 set goes left
      {1, bit3, 3, 6, 1},           // 6 > threshold goes right
      {1, bit3, 3, 0, 0},           // missing follows default_left = 1
      {0, bit3, 3, 0, 1},           // default_left 0 sends missing right
      {2, bit3, 3, 0, 1},           // only exactly 1 means left
      {1, bit3, 4, 1, 2},           // bit 4 clear goes right
      {1, ~0ull, 64, 1, 2},         // bins of 64 and above go right whatever the mask
      {1, ~0ull, 255, 1, 2},
      {1, ~0ull, 63, 1, 0},
      {1, 0, 0, 1, 0},              // categorical missing follows default_left, not mask bit 0
      {1, ~0ull, 5, 255, 1},
  };
  for (const Case& c : cases) {
    const Tree t = MixedTree(c.default_left, c.mask);
    const uint8_t bins[2] = {c.cat_bin, c.num_bin};
    EXPECT_EQ(Tree::FindLeaf(t, bins), c.leaf)
        << "default_left " << int(c.default_left) << " cat " << int(c.cat_bin) << " num " << int(c.num_bin);
    // The same rows walked in a block, with a stride wider than the row.
    const uint8_t block[9] = {c.cat_bin, c.num_bin, 7, c.cat_bin, c.num_bin, 7, c.cat_bin, c.num_bin, 7};
    int32_t leaves[3] = {-1, -1, -1};
    Tree::FindLeaves(t, block, 3, 3, leaves);
    for (const int32_t leaf : leaves) EXPECT_EQ(leaf, c.leaf);
  }
}

// Rows of one block end at different depths; every count of rows up to a full block.
TEST(TreeFindLeaf, BlockWalkMatchesRowWalk) {
  // A chain: node k splits feature k % 3 at threshold 100 + k; left is leaf k, right the next
  // node, and the last node's right is the last leaf.
  Tree t;
  const int nodes = 9;
  t.num_leaves = nodes + 1;
  for (int k = 0; k < nodes; ++k) {
    t.split_feature.push_back(k % 3);
    t.threshold_bin.push_back(static_cast<uint8_t>(100 + k));
    t.default_left.push_back(static_cast<uint8_t>(k % 2));
    t.is_categorical.push_back(0);
    t.cat_mask.push_back(0);
    t.left_child.push_back(~k);
    t.right_child.push_back(k + 1 < nodes ? k + 1 : ~nodes);
  }
  std::vector<uint8_t> bins(Tree::kWalkRows * 3);
  for (size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
  bins[4] = 0;
  for (int count = 1; count <= Tree::kWalkRows; ++count) {
    std::vector<int32_t> leaves(static_cast<size_t>(count), -1);
    Tree::FindLeaves(t, bins.data(), 3, count, leaves.data());
    for (int j = 0; j < count; ++j) {
      EXPECT_EQ(leaves[static_cast<size_t>(j)], Tree::FindLeaf(t, &bins[static_cast<size_t>(j) * 3]))
          << "row " << j << " of " << count;
    }
  }
}

TEST(ModelDefaults, RecordAndModel) {
  const IterationRecord r;
  EXPECT_TRUE(r.token_trees.empty());
  EXPECT_EQ(r.gate_tree.num_leaves, 1);
  EXPECT_EQ(r.num_tokens, 0);
  EXPECT_EQ(r.num_heads, 0);
  EXPECT_EQ(r.gate_leaves, 0);
  EXPECT_EQ(r.tier, 0);
  EXPECT_TRUE(r.attention_mode.empty());
  for (int h = 0; h < 4; ++h) {
    EXPECT_EQ(r.head_weights[h], 0.0f);
    EXPECT_EQ(r.pair_head_weights[h], 0.0f);
  }
  EXPECT_EQ(r.row_context_step, 0.0f);
  EXPECT_EQ(r.row_context_tau, 1.0f);

  const Model m;
  EXPECT_EQ(m.num_outputs, 1);
  EXPECT_TRUE(m.init_scores.empty());
  EXPECT_TRUE(m.iterations.empty());
  EXPECT_TRUE(m.bin_mappers.empty());
  EXPECT_FALSE(m.icl_saved);
  EXPECT_EQ(m.num_context_rows, 0);
  EXPECT_EQ(m.config.learning_rate, Config().learning_rate);
}

TEST(ModelLayout, PrefixOffsets) {
  IterationRecord r;
  r.num_tokens = 3;
  r.num_heads = 2;
  r.num_outputs = 3;
  r.d_attn = 4;
  r.leaves_per_token = {2, 1, 5};
  EXPECT_EQ(ValueOffsets(r), (std::vector<uint64_t>{0, 6, 9, 24}));
  EXPECT_EQ(KeyOffsets(r), (std::vector<uint64_t>{0, 16, 24, 64}));
}

}  // namespace
}  // namespace ferrowick
