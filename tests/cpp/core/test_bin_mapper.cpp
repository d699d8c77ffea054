/*
 * Checks BinMapper against simple references. Build's numerical upper bounds are compared with
 * ReferenceBounds, a plain sort-and-cut version, over worked cases, budgets past 256, and long
 * mixed columns read by one or several threads with reused count tables. ValueToBin, BinColumn and
 * the prefix-table path must agree with each other and with LinearBin and PlainSearch. In those
 * results NaN takes bin 0, a value at or below bound k takes bin k+1, and values above the last
 * bound share the last bin. Categorical mappers are filled by hand to check their lookups.
 */
#include "core/bin_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace ferrowick {
namespace {

// The missing value, which every binning path here sends to bin 0.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Build with the default threads and no shared count tables; other tests pass those arguments
// explicitly.
BinMapper Built(const std::vector<float>& values, int32_t max_bin) {
  BinMapper m;
  m.Build(values.data(), static_cast<int32_t>(values.size()), max_bin);
  return m;
}

// Quantile bounds computed the slow, obvious way: sort the numbers, take the cut points, add the
// maximum when it is above the last one.
std::vector<float> ReferenceBounds(const std::vector<float>& values, int32_t max_bin) {
  // NaNs are dropped before sorting, so they never become cut points.
  std::vector<float> s;
  for (float v : values)
    if (!std::isnan(v)) s.push_back(v);
  std::sort(s.begin(), s.end());
  const int64_t m = static_cast<int64_t>(s.size());
  std::vector<float> out;
  // An empty or all-NaN column gets the single bound 0.0, as in the first two worked examples.
  if (m == 0) return {0.0f};
  // Example: values 1..4 with max_bin 3 give m 4 and B 2. g 1 gives h 2 and s[1] 2; g 2 gives h 4
  // and s[3] 4, so the bounds are {2, 4}.
  const int64_t B = std::min<int64_t>(max_bin - 1, m);
  for (int64_t g = 1; g <= B; ++g) {
    // The product is truncated through int32_t. For 16325 values and B 255, the last product falls
    // just below 16325, so h is 16324 and picks the second largest value.
    int64_t h = static_cast<int32_t>(static_cast<double>(g) * (static_cast<double>(m) / static_cast<double>(B)));
    h = std::min(h, m);
    // h is a 1-based rank; the clamp keeps the index at zero or above.
    const float v = s[static_cast<size_t>(std::max<int64_t>(h - 1, 0))];
    // Equal cut points collapse. {1, 1, 1, 2} with budget 255 gives B 4, cuts 1, 1, 1, 2, and
    // bounds {1, 2}.
    if (out.empty() || v != out.back()) out.push_back(v);
  }
  // The maximum is added only when it is above the last cut point and fewer than 255 bounds exist.
  // With NaN in bin 0, 255 bounds fill bins 1..255 of a uint8_t.
  if ((out.empty() || s.back() > out.back()) && out.size() < 255) out.push_back(s.back());
  return out;
}

// Linear scan: the first bound at or above x gives k+1, and anything above all bounds falls in the
// last bin. It is called only with at least one bound.
uint8_t LinearBin(const std::vector<float>& bounds, float x) {
  if (std::isnan(x)) return 0;
  for (size_t k = 0; k < bounds.size(); ++k)
    if (x <= bounds[k]) return static_cast<uint8_t>(k + 1);
  return static_cast<uint8_t>(bounds.size());
}

// The bound search exactly as a reader of any bound list (sorted or not) must perform it.
uint8_t PlainSearch(const std::vector<float>& b, float x) {
  if (std::isnan(x)) return 0;
  if (b.empty()) return 1;
  size_t lo = 0, hi = b.size() - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    // Leftmost bound at or above x. When no bound qualifies, lo stops at the last index, so such
    // values take the last bin. For unsorted lists the answer depends on this exact probe order.
    if (x <= b[mid]) hi = mid; else lo = mid + 1;
  }
  return static_cast<uint8_t>(lo + 1);
}

// Descending input gives the same bounds as ascending, and a budget of 1 or less behaves alike.
TEST(BinMapperBuild, WorkedExamples) {
  struct Case {
    std::vector<float> values;
    int32_t max_bin;
    std::vector<float> bounds;
  };
  const std::vector<Case> cases = {
      {{kNaN, kNaN, kNaN}, 255, {0.0f}},
      {{}, 255, {0.0f}},
      {{5.0f, 5.0f, 5.0f, 5.0f}, 255, {5.0f}},
      {{1.0f, 2.0f, 3.0f, 4.0f}, 3, {2.0f, 4.0f}},
      {{4.0f, 3.0f, 2.0f, 1.0f}, 3, {2.0f, 4.0f}},
      {{1.0f, 1.0f, 1.0f, 2.0f}, 255, {1.0f, 2.0f}},
      {{1.0f, kNaN, 3.0f, 2.0f, kNaN}, 255, {1.0f, 2.0f, 3.0f}},
      // A budget of one bin takes no cut points: only the maximum.
      {{1.0f, 2.0f, 3.0f}, 1, {3.0f}},
      {{1.0f, 2.0f, 3.0f}, -7, {3.0f}},
      {{-1.0f, -3.0f, 2.0f, -2.0f}, 3, {-2.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    const BinMapper m = Built(c.values, c.max_bin);
    EXPECT_EQ(m.type, BinType::Numerical);
    // A numerical build leaves the category fields empty and zero.
    EXPECT_EQ(m.upper_bounds, c.bounds) << "max_bin " << c.max_bin << ", " << c.values.size() << " values";
    EXPECT_TRUE(m.category_bins.empty());
    EXPECT_EQ(m.max_category, 0);
  }
}

// A mapper reused for a new Build must lose its earlier categorical type and table.
TEST(BinMapperBuild, RebuildResetsAnEarlierCategoricalMapper) {
  BinMapper m;
  m.type = BinType::Categorical;
  m.category_bins = {0, 1, 2};
  m.max_category = 2;
  const std::vector<float> v = {1.0f, 2.0f};
  m.Build(v.data(), 2, 255);
  EXPECT_EQ(m.type, BinType::Numerical);
  EXPECT_TRUE(m.category_bins.empty());
  EXPECT_EQ(m.max_category, 0);
  EXPECT_EQ(m.upper_bounds, (std::vector<float>{1.0f, 2.0f}));
}

// With 255 bounds already taken, the maximum 16324 is not appended and lands in bin 255 as a value
// above the last bound.
TEST(BinMapperBuild, TruncatedLastCutPointKeepsMaximumInLastBin) {
  // 255 x (16325 / 255) evaluates just below 16325, so the last cut point is the second largest
  // value and the maximum cannot become a 256th bound.
  std::vector<float> v(16325);
  // Descending order makes the mapper do its own sorting.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(v.size() - 1 - i);  // descending
  const BinMapper m = Built(v, 256);
  ASSERT_EQ(m.upper_bounds.size(), 255u);
  EXPECT_EQ(m.upper_bounds.back(), 16323.0f);
  EXPECT_EQ(m.ValueToBin(16324.0f), 255);
  EXPECT_EQ(m.ValueToBin(16323.0f), 255);
  EXPECT_EQ(m.ValueToBin(1e30f), 255);

  // With a count that divides evenly the maximum is the last cut point itself.
  std::vector<float> w(1020);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
  const BinMapper e = Built(w, 256);
  ASSERT_EQ(e.upper_bounds.size(), 255u);
  EXPECT_EQ(e.upper_bounds.back(), 1019.0f);
}

// Budgets above 256 must give exactly the 256 result, here B 255 over 5000 values.
TEST(BinMapperBuild, BudgetAbove256NeverExceeds255Bounds) {
  std::vector<float> v(5000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f;
  for (int32_t max_bin : {257, 1000, std::numeric_limits<int32_t>::max()}) {
    const BinMapper m = Built(v, max_bin);
    EXPECT_EQ(m.upper_bounds, Built(v, 256).upper_bounds) << max_bin;
    EXPECT_LE(m.upper_bounds.size(), 255u);
  }
  // The most negative budget must still give no more than the single maximum bound.
  EXPECT_LE(Built(v, std::numeric_limits<int32_t>::min()).upper_bounds.size(), 1u);
}

TEST(BinMapperBuild, LongColumnsMatchPlainSortedQuantiles) {
  // Signs, zeros of both signs, infinities, ties, NaNs and magnitudes spread over many exponents
  // must come out as from a plain sort, whether one thread or several read the column, and when
  // the count tables come from the columns and budgets built before it.
  std::mt19937 rng(7);
  BinCountTables tables;
  std::normal_distribution<float> normal(0.0f, 1000.0f);
  std::uniform_int_distribution<int> small(-20, 20);
  std::uniform_int_distribution<int> exponent(-120, 120);
  for (int trial = 0; trial < 6; ++trial) {
    // Short columns are sorted, long ones counted.
    const size_t counted = static_cast<size_t>(BinMapper::kCountedRows);
    const size_t length = trial < 3 ? 3000 + static_cast<size_t>(trial) * 7001
                                    : counted + static_cast<size_t>(trial - 3) * 40001;
    std::vector<float> v(length);
    for (size_t i = 0; i < v.size(); ++i) {
      // Each residue of i mod 11 picks a kind of value, so every kind appears throughout the
      // column.
      switch (i % 11) {
        case 0: v[i] = kNaN; break;
        // -0.0 and 0.0 compare equal, so they must tie as one value in the bounds.
        case 1: v[i] = (i % 2) ? -0.0f : 0.0f; break;
        case 2: v[i] = static_cast<float>(small(rng)); break;
        case 3: v[i] = (i % 3 == 0) ? std::numeric_limits<float>::infinity()
                                    : -std::numeric_limits<float>::infinity(); break;
        // Multiples of the smallest subnormal, and zero when the drawn integer is 0.
        case 4: v[i] = std::numeric_limits<float>::denorm_min() * static_cast<float>(small(rng)); break;
        case 5: v[i] = std::ldexp(static_cast<float>(small(rng)), exponent(rng)); break;
        default: v[i] = normal(rng);
      }
    }
    for (int32_t max_bin : {2, 16, 255, 256}) {
      const BinMapper m = Built(v, max_bin);
      EXPECT_EQ(m.upper_bounds, ReferenceBounds(v, max_bin)) << "trial " << trial << " max_bin " << max_bin;
      // Bounds must rise strictly, with no two equal.
      for (size_t k = 1; k < m.upper_bounds.size(); ++k) EXPECT_LT(m.upper_bounds[k - 1], m.upper_bounds[k]);
      BinMapper shared;
      // The same column read with 8 threads must give the same bounds.
      shared.Build(v.data(), static_cast<int32_t>(v.size()), max_bin, 8);
      EXPECT_EQ(shared.upper_bounds, m.upper_bounds) << "trial " << trial << " max_bin " << max_bin;
      for (int threads : {1, 8}) {
        BinMapper reused;
        // tables is shared across all trials and budgets, so what an earlier column left in it
        // must not change these bounds.
        reused.Build(v.data(), static_cast<int32_t>(v.size()), max_bin, threads, &tables);
        EXPECT_EQ(reused.upper_bounds, m.upper_bounds)
            << "trial " << trial << " max_bin " << max_bin << " threads " << threads;
      }
    }
  }
}

// Bounds [2, 4]: 3 takes bin 2, 100 lies above the last bound and also takes 2, -5 takes 1, NaN
// takes 0.
TEST(BinMapperValueToBin, NumericalBinsAgreeWithBoundsScan) {
  const BinMapper m = Built({1.0f, 2.0f, 3.0f, 4.0f}, 3);  // bounds [2, 4]
  const std::vector<std::pair<float, int>> cases = {
      {1.0f, 1}, {2.0f, 1}, {3.0f, 2}, {4.0f, 2}, {100.0f, 2}, {-5.0f, 1}, {kNaN, 0},
      {-std::numeric_limits<float>::infinity(), 1}, {std::numeric_limits<float>::infinity(), 2}};
  for (const auto& c : cases) EXPECT_EQ(m.ValueToBin(c.first), c.second) << c.first;

  // With no bounds, every non-NaN value falls in bin 1; an all-NaN column, whose only bound is
  // 0.0, puts every number in bin 1 too.
  BinMapper empty;
  EXPECT_EQ(empty.ValueToBin(3.0f), 1);
  EXPECT_EQ(empty.ValueToBin(kNaN), 0);
  const BinMapper all_missing = Built({kNaN, kNaN}, 255);
  EXPECT_EQ(all_missing.ValueToBin(-1e9f), 1);
  EXPECT_EQ(all_missing.ValueToBin(1e9f), 1);
  EXPECT_EQ(all_missing.ValueToBin(kNaN), 0);

  // Every bound count from 1 to 255, with values on, between and beyond the bounds.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-10.0f, 300.0f);
  // Bounds 0..count-1, probed on each bound, a quarter past each, below the first and beyond the
  // last.
  for (size_t count = 1; count <= 255; ++count) {
    BinMapper b;
    for (size_t k = 0; k < count; ++k) b.upper_bounds.push_back(static_cast<float>(k));
    std::vector<float> xs = {-1.0f, 0.0f, static_cast<float>(count - 1), static_cast<float>(count) + 0.5f};
    for (int i = 0; i < 20; ++i) xs.push_back(u(rng));
    for (size_t k = 0; k < count; ++k) xs.push_back(static_cast<float>(k) + 0.25f);
    // Missing and infinite values at changing positions within the column's groups of values.
    const float inf = std::numeric_limits<float>::infinity();
    xs.insert(xs.begin() + static_cast<std::ptrdiff_t>(count % 9), {kNaN, inf, -inf});
    std::vector<uint8_t> out(xs.size()), through_table(xs.size());
    b.BinColumn(xs.data(), out.data(), static_cast<int32_t>(xs.size()));
    // BuildPrefixTable fills a table of kPrefixTableSize bytes, and BinWithPrefixTable bins
    // through it. Its output must equal BinColumn's, which must equal ValueToBin's.
    std::vector<uint8_t> table(BinMapper::kPrefixTableSize);
    b.BuildPrefixTable(table.data());
    b.BinWithPrefixTable(table.data(), xs.data(), through_table.data(), static_cast<int32_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
      ASSERT_EQ(out[i], b.ValueToBin(xs[i])) << count << " " << xs[i];
      ASSERT_EQ(through_table[i], out[i]) << count << " " << xs[i];
      if (std::isnan(xs[i])) continue;
      ASSERT_EQ(b.ValueToBin(xs[i]), LinearBin(b.upper_bounds, xs[i])) << count << " " << xs[i];
      ASSERT_EQ(b.ValueToBin(xs[i]), PlainSearch(b.upper_bounds, xs[i]));
    }
  }
}

// The prefix table must give ValueToBin's bin for every value, at the edges of the float order
// too: signed zeros, subnormals, the largest floats, infinities and NaNs of either sign, and
// values one step on either side of every bound.
TEST(BinMapperValueToBin, PrefixTableMatchesTheSearch) {
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::vector<float>> lists = {
      {0.5f},
      {-inf, -1e-40f, 0.0f, tiny, 1.0f, big, inf},
      {-0.0f, 1.0f},
      {-big, -1.0f, -0.0f},
      {1e-38f, 1.0001e-38f, 1.0002e-38f, 2.0f},
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> column(70000);
  for (float& v : column) v = normal(rng);
  // A realistic bound list: 255 bounds cut from 70000 normal values.
  lists.push_back(Built(column, 255).upper_bounds);
  for (const auto& bounds : lists) {
    BinMapper m;
    m.upper_bounds = bounds;
    // The prefix table is exercised here only on strictly increasing bounds.
    ASSERT_TRUE(m.HasIncreasingBounds()) << bounds.size();
    std::vector<float> xs = {0.0f, -0.0f, tiny, -tiny, 1e-40f, -1e-40f, big, -big, inf, -inf, kNaN, -kNaN};
    for (float b : bounds) {
      // Each bound and the next float on either side, where a table lookup would most easily pick
      // the wrong bin.
      xs.insert(xs.end(), {b, std::nextafter(b, inf), std::nextafter(b, -inf)});
    }
    // Every third value is scaled down to about 1e-30, so tiny magnitudes are probed as well as
    // ordinary ones.
    for (int i = 0; i < 2000; ++i) xs.push_back(normal(rng) * (i % 3 == 0 ? 1e-30f : 2.0f));
    std::vector<uint8_t> table(BinMapper::kPrefixTableSize), out(xs.size());
    m.BuildPrefixTable(table.data());
    m.BinWithPrefixTable(table.data(), xs.data(), out.data(), static_cast<int32_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
      ASSERT_EQ(out[i], m.ValueToBin(xs[i])) << bounds.size() << " " << xs[i];
    }
  }
}

// Bounds read from a file may be unordered, repeated or NaN. Example: {5, 1, 3, NaN, 2} for x 2
// probes index 2 (2 <= 3, hi 2), then index 1 (2 > 1, lo 2), giving bin 3.
TEST(BinMapperValueToBin, UnorderedBoundsFromFileFollowThePlainSearch) {
  const std::vector<std::vector<float>> lists = {
      {5.0f, 1.0f, 3.0f, kNaN, 2.0f}, {1.0f, 1.0f, 2.0f}, {kNaN}, {3.0f, 2.0f, 1.0f, 0.0f},
      {0.0f, 1.0f, kNaN, 3.0f, 4.0f, 5.0f, 6.0f}};
  const std::vector<float> xs = {-10.0f, 0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 4.5f, 5.0f, 9.0f, kNaN};
  for (const auto& bounds : lists) {
    BinMapper m;
    m.upper_bounds = bounds;
    std::vector<uint8_t> out(xs.size());
    m.BinColumn(xs.data(), out.data(), static_cast<int32_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
      EXPECT_EQ(m.ValueToBin(xs[i]), PlainSearch(bounds, xs[i])) << bounds.size() << " " << xs[i];
      EXPECT_EQ(out[i], PlainSearch(bounds, xs[i])) << bounds.size() << " " << xs[i];
    }
  }
}

// Categories 0..2 map through category_bins. 1.7 is cut to category 1 and bin 3. Negatives, values
// above max_category, values beyond int32_t, NaN and infinities all take bin 0.
TEST(BinMapperValueToBin, CategoricalMapperFromFile) {
  BinMapper m;
  m.type = BinType::Categorical;
  m.category_bins = {0, 3, 1};
  m.max_category = 2;
  const std::vector<std::pair<float, int>> cases = {
      {1.7f, 3}, {2.0f, 1}, {1.0f, 3}, {-0.5f, 0}, {-0.0f, 0}, {3.0f, 0}, {1e10f, 0},
      {-1.0f, 0}, {-3e9f, 0}, {2147483648.0f, 0}, {kNaN, 0},
      {std::numeric_limits<float>::infinity(), 0}, {-std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) EXPECT_EQ(m.ValueToBin(c.first), c.second) << c.first;
  std::vector<float> xs;
  for (const auto& c : cases) xs.push_back(c.first);
  std::vector<uint8_t> out(xs.size());
  m.BinColumn(xs.data(), out.data(), static_cast<int32_t>(xs.size()));
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(out[i], cases[i].second) << xs[i];

  // Only the low byte of a stored bin is used.
  m.category_bins = {0, 0x1FF, -1};
  EXPECT_EQ(m.ValueToBin(1.0f), 0xFF);
  EXPECT_EQ(m.ValueToBin(2.0f), 0xFF);
}

}  // namespace
}  // namespace ferrowick
