/*
 * Walks a tree by reading row-major bins for each split feature.
 */
#include "engine/trees/tree.h"

namespace ferrowick {

int32_t Tree::FindLeaf(const Tree& tree, const uint8_t* bins) {
  return FindLeafBy(tree, [bins](int32_t feature) { return bins[feature]; });
}

}  // namespace ferrowick
