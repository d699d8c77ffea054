#pragma once
// Comparison of grown trees, field by field, for the grower tests.
#include <gtest/gtest.h>

#include "engine/trees/tree.h"

namespace ferrowick {

inline void ExpectSameTree(const Tree& a, const Tree& b) {
  EXPECT_EQ(a.num_leaves, b.num_leaves);
  EXPECT_EQ(a.split_feature, b.split_feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.right_child, b.right_child);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.cat_mask, b.cat_mask);
}

}  // namespace ferrowick
