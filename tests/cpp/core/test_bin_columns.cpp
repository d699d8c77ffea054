#include "core/bin_columns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace ferrowick {
namespace {

// Column f, row r holds (f * 31 + r) mod 251.
BinColumns Filled(size_t features, size_t rows) {
  BinColumns bins(features, rows);
  for (size_t f = 0; f < features; ++f) {
    for (size_t r = 0; r < rows; ++r) bins.MutableColumn(f)[r] = static_cast<uint8_t>((f * 31 + r) % 251);
  }
  return bins;
}

// Shapes on both sides of the huge-page block size (4 MB) and of a cache line per column, so the
// columns' places differ from their row counts.
TEST(BinColumns, ColumnsKeepTheirBytesApartAndCopiesCompareEqual) {
  struct Shape {
    size_t features, rows;
  };
  for (const Shape s : {Shape{1, 1}, Shape{3, 65}, Shape{7, 1000}, Shape{5, 1000003}}) {
    const BinColumns bins = Filled(s.features, s.rows);
    ASSERT_EQ(bins.size(), s.features);
    ASSERT_EQ(bins.rows(), s.rows);
    for (size_t f = 0; f < s.features; ++f) {
      const BinColumn col = bins[f];
      ASSERT_EQ(col.size(), s.rows);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(col.data()) % 64, 0u) << s.rows;
      for (size_t r = 0; r < s.rows; r += 1 + s.rows / 97) {
        ASSERT_EQ(col[r], static_cast<uint8_t>((f * 31 + r) % 251)) << f << " " << r;
      }
      ASSERT_EQ(col[s.rows - 1], static_cast<uint8_t>((f * 31 + s.rows - 1) % 251));
    }
    BinColumns copy = bins;
    EXPECT_TRUE(copy == bins);
    EXPECT_NE(copy.Column(0), bins.Column(0));
    // One byte of the last row of the last column tells them apart.
    copy.MutableColumn(s.features - 1)[s.rows - 1] ^= 1u;
    EXPECT_FALSE(copy == bins);
    BinColumns moved = std::move(copy);
    EXPECT_FALSE(moved == bins);
  }
}

TEST(BinColumns, EmptyShapes) {
  const BinColumns none;
  EXPECT_TRUE(none.empty());
  const BinColumns no_rows(4, 0);
  EXPECT_EQ(no_rows.size(), 4u);
  EXPECT_EQ(no_rows[3].size(), 0u);
  EXPECT_TRUE(no_rows == BinColumns(4, 0));
  EXPECT_FALSE(no_rows == BinColumns(3, 0));
  EXPECT_FALSE(Filled(2, 10) == Filled(2, 11));
}

}  // namespace
}  // namespace ferrowick
