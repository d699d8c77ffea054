/*
 * Walks a tree from root 0 for one row-major bin row: missing bin 0 follows default_left, other
 * bins follow the threshold or the categorical mask, until a negative child ~v gives leaf v.
 */
#include "engine/tree.h"

namespace ferrowick {

int32_t Tree::FindLeaf(const Tree& tree, const uint8_t* bins) {
  if (tree.num_leaves == 1) return 0;
  int32_t node = 0;
  for (;;) {
    const uint8_t b = bins[tree.split_feature[node]];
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

}  // namespace ferrowick
