#pragma once
// Tree structure over bin thresholds. Trees carry no leaf values: a row's value comes from the
// iteration record at the leaf that FindLeaf returns.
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
      const uint8_t b = bin_of(tree.split_feature[node]);
      bool left;
      if (b == 0) {
        left = tree.default_left[node] == 1;
      } else if (tree.is_categorical[node] == 0) {
        left = b <= tree.threshold_bin[node];
      } else {
        left = b < 64 && ((tree.cat_mask[node] >> b) & 1u) != 0;
      }
      const int32_t next = left ? tree.left_child[node] : tree.right_child[node];
      if (next < 0) return ~next;
      node = next;
    }
  }
};

}  // namespace ferrowick
