#pragma once
// Tree structure over bin thresholds. Trees carry no leaf values: a row's value comes from the
// iteration record at the leaf that FindLeaf returns.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrowick {

struct Tree {
  // Leaves are numbered 0 .. num_leaves - 1; a tree of N leaves has N - 1 nodes, root 0.
  int32_t num_leaves = 1;
  std::vector<int32_t> split_feature;
  // Bins 1 .. threshold_bin go left, higher bins go right.
  std::vector<uint8_t> threshold_bin;
  // 1 = the missing bin 0 goes left; any other value sends it right.
  std::vector<uint8_t> default_left;
  // v >= 0 is a node index, v < 0 is the leaf ~v.
  std::vector<int32_t> left_child;
  std::vector<int32_t> right_child;
  // Nonzero = tested by cat_mask instead of threshold_bin.
  std::vector<uint8_t> is_categorical;
  // Bit b set = bin b (1 .. 63) goes left at a categorical node.
  std::vector<uint64_t> cat_mask;

  // Leaf reached by a row whose bin of feature f is bins[f]. A one-leaf tree reads no bin.
  static int32_t FindLeaf(const Tree& tree, const uint8_t* bins);

  // The same walk as FindLeaf with bins read through bin_of(feature), so that column-major
  // training bins need no row-major copy.
  template <typename BinOf>
  static int32_t FindLeafBy(const Tree& tree, BinOf&& bin_of) {
    if (tree.num_leaves == 1) return 0;
    int32_t node = 0;
    for (;;) {
      const int32_t next = Next(tree, node, bin_of(tree.split_feature[node]));
      if (next < 0) return ~next;
      node = next;
    }
  }

  // The child that a row whose bin of the node's feature is b takes at node `node`: a node
  // index, or the leaf ~v for a negative v.
  static int32_t Next(const Tree& tree, int32_t node, uint8_t b) {
    return Select(tree.left_child[node], tree.right_child[node], GoesLeft(tree, node, b));
  }

  static bool GoesLeft(const Tree& tree, int32_t node, uint8_t b) {
    if (b == 0) return tree.default_left[node] == 1;
    if (tree.is_categorical[node] == 0) return b <= tree.threshold_bin[node];
    return b < 64 && ((tree.cat_mask[node] >> b) & 1u) != 0;
  }

  // left ? l : r as arithmetic (wrapping, so any pair of child values is fine): which child a
  // row takes is unpredictable, and a mispredicted branch costs more than the select.
  static int32_t Select(int32_t l, int32_t r, bool left) {
    const uint32_t lu = static_cast<uint32_t>(l);
    const uint32_t step = (static_cast<uint32_t>(r) - lu) * static_cast<uint32_t>(!left);
    return static_cast<int32_t>(lu + step);
  }

  // FindLeaf for `count` rows at once (count <= kWalkRows), row j's bins at bins + j * stride:
  // the rows walk side by side, so their independent paths overlap.
  static constexpr int kWalkRows = 16;
  static void FindLeaves(const Tree& tree, const uint8_t* bins, size_t stride, int count,
                         int32_t* leaves) {
    if (tree.num_leaves == 1) {
      for (int j = 0; j < count; ++j) leaves[j] = 0;
      return;
    }
    int32_t at[kWalkRows];
    for (int j = 0; j < count; ++j) at[j] = 0;
    int walking = count;
    const int32_t* feature = tree.split_feature.data();
    const int32_t* left_child = tree.left_child.data();
    const int32_t* right_child = tree.right_child.data();
    while (walking > 0) {
      for (int j = 0; j < count; ++j) {
        const int32_t node = at[j];
        if (node < 0) continue;
        const uint8_t b = bins[static_cast<size_t>(j) * stride + feature[node]];
        const int32_t next = Select(left_child[node], right_child[node], GoesLeft(tree, node, b));
        at[j] = next;
        walking -= next < 0 ? 1 : 0;
      }
    }
    for (int j = 0; j < count; ++j) leaves[j] = ~at[j];
  }
};

}  // namespace ferrowick
