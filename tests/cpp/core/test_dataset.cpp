/*
 * Tests Dataset::Build and Dataset::BuildLike through what they produce: the order of DataError
 * messages for bad sizes and groups, each feature's bin column against a freshly built BinMapper,
 * the token plan picked from missing-cell fractions, the stderr info line, and identical results
 * for one, eight and a default thread count. BuildLike is checked to reuse the first dataset's
 * shared mappers and token plan along a chain. The shared pointer keeps those mappers alive after
 * the earlier datasets are released. Two helpers build seeded row-major normal matrices and turn a
 * thrown DataError into its message.
 */
#include "core/dataset.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"

namespace ferrowick {
namespace {

// Quiet NaN marks a missing cell in every test below.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Row-major rows x cols matrix of standard normal values; the same seed always gives the same
// matrix, and the size is multiplied in size_t so large products cannot overflow int32_t.
std::vector<float> RandomMatrix(int32_t rows, int32_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (float& v : x) v = normal(rng);
  return x;
}

// Runs f and returns the DataError message, or an empty string when f returns normally; any other
// exception type escapes and fails the test.
std::string DataErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const DataError& e) {
    return e.what();
  }
  return "";
}

TEST(Dataset, BuildErrorsInOrder) {
  const std::vector<float> x(20, 1.0f), y(10, 0.0f);
  const Config c;
  // The inner lambda copies n, f, g and ng so they outlive this call until DataErrorOf runs it,
  // while x, y and c are captured by reference.
  auto build = [&](int32_t n, int32_t f, const int32_t* g, int32_t ng) {
    return [=, &x, &y, &c]() { Dataset::Build(x.data(), n, f, y.data(), nullptr, g, ng, c); };
  };
  // The num_data check comes first, and zero and negative counts get the same message.
  EXPECT_EQ(DataErrorOf(build(0, 0, nullptr, 0)), "num_data must be > 0");
  EXPECT_EQ(DataErrorOf(build(-3, 2, nullptr, 0)), "num_data must be > 0");
  EXPECT_EQ(DataErrorOf(build(5, 0, nullptr, 0)), "num_features must be > 0");
  const int32_t zero[] = {2, 0, 3};
  const int32_t negative_then_short[] = {-1, 9};
  const int32_t two_three[] = {2, 3};
  // {2, 0, 3} fails on the zero entry before any sum is compared.
  EXPECT_EQ(DataErrorOf(build(5, 2, zero, 3)), "Group size must be positive");
  // {-1, 9} also sums to 8, not 5, yet the positivity error wins, so each size is checked before
  // the sum.
  EXPECT_EQ(DataErrorOf(build(5, 2, negative_then_short, 2)), "Group size must be positive");
  // 2 + 3 = 5 differs from 6, so only the sum rule fails.
  EXPECT_EQ(DataErrorOf(build(6, 2, two_three, 2)), "Sum of group sizes must equal num_data");
  // The sum is formed without overflow: two huge groups cannot wrap around to 10.
  const int32_t huge[] = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 12};
  EXPECT_EQ(DataErrorOf(build(10, 2, huge, 3)), "Sum of group sizes must equal num_data");
  // With both num_data and the group list invalid, the num_data message is reported.
  EXPECT_EQ(DataErrorOf(build(0, 2, zero, 3)), "num_data must be > 0");
}

TEST(CheckGroupSizes, Direct) {
  const int32_t sizes[] = {3, 4};
  EXPECT_NO_THROW(CheckGroupSizes(7, sizes, 2));
  // An empty group list sums to zero and so matches zero rows.
  EXPECT_NO_THROW(CheckGroupSizes(0, sizes, 0));
  EXPECT_THROW(CheckGroupSizes(6, sizes, 2), DataError);
}

TEST(Dataset, GroupsWeightsAndLabels) {
  const std::vector<float> x = RandomMatrix(5, 2, 1);
  const std::vector<float> y = {1, 2, 3, 4, 5}, w = {0.5f, 1, 1, 2, 3};
  const int32_t sizes[] = {2, 3};
  const Config c;
  auto ds = Dataset::Build(x.data(), 5, 2, y.data(), w.data(), sizes, 2, c);
  // Boundaries are the running sums of the sizes with a leading 0: {2, 3} gives {0, 2, 5}.
  EXPECT_EQ(ds->group_boundaries, (std::vector<int32_t>{0, 2, 5}));
  EXPECT_EQ(ds->labels, y);
  EXPECT_EQ(ds->weights, w);
  EXPECT_TRUE(ds->owns_mappers);

  // A group count of 0 ignores the non-null sizes pointer, and null weights leave weights empty.
  auto none = Dataset::Build(x.data(), 5, 2, y.data(), nullptr, sizes, 0, c);
  EXPECT_TRUE(none->group_boundaries.empty());
  EXPECT_TRUE(none->weights.empty());
  // A null sizes pointer with a nonzero count also yields no boundaries.
  auto null_groups = Dataset::Build(x.data(), 5, 2, y.data(), nullptr, nullptr, 2, c);
  EXPECT_TRUE(null_groups->group_boundaries.empty());
}

TEST(Dataset, BinsMatchMappersAcrossGatherBlocks) {
  // 37 features cross several gather blocks; every cell must be binned by its own feature's mapper.
  const int32_t n = 301, F = 37;
  std::vector<float> x = RandomMatrix(n, F, 2);
  // Feature 5 takes only the seven values 100 to 106, which the final check expects to give 8
  // bins.
  for (int32_t r = 0; r < n; ++r) x[static_cast<size_t>(r) * F + 5] = static_cast<float>(r % 7) + 100.0f;
  // Puts one NaN on the diagonal, row f of feature f, so each column has a missing cell whose bin
  // must be 0.
  for (int32_t f = 0; f < F; ++f) x[static_cast<size_t>(f) * F + static_cast<size_t>(f)] = kNaN;
  const std::vector<float> y(n, 0.0f);
  Config c;
  c.max_bin = 16;
  auto ds = Dataset::Build(x.data(), n, F, y.data(), nullptr, nullptr, 0, c);
  ASSERT_EQ(ds->NumData(), n);
  ASSERT_EQ(ds->NumFeatures(), F);
  ASSERT_EQ(ds->GetBinMappers().size(), static_cast<size_t>(F));
  for (int32_t f = 0; f < F; ++f) {
    std::vector<float> col(static_cast<size_t>(n));
    for (int32_t r = 0; r < n; ++r) col[static_cast<size_t>(r)] = x[static_cast<size_t>(r) * F + static_cast<size_t>(f)];
    BinMapper fresh;
    // Reference mapper built from the extracted column with the same max_bin of 16.
    fresh.Build(col.data(), n, 16);
    const BinMapper& m = ds->GetBinMappers()[static_cast<size_t>(f)];
    ASSERT_EQ(m.upper_bounds, fresh.upper_bounds) << f;
    // A feature's bin count is its number of upper bounds plus one.
    EXPECT_EQ(ds->NumBins(f), static_cast<int32_t>(fresh.upper_bounds.size()) + 1);
    const BinColumn bins = ds->GetFeatureBins(f);
    ASSERT_EQ(bins.size(), static_cast<size_t>(n));
    for (int32_t r = 0; r < n; ++r) ASSERT_EQ(bins[static_cast<size_t>(r)], m.ValueToBin(col[static_cast<size_t>(r)]));
    EXPECT_EQ(bins[static_cast<size_t>(f)], 0);
  }
  EXPECT_EQ(ds->NumBins(5), 8);
}

TEST(Dataset, LongColumnsBinThroughPrefixTablesAsTheirMappers) {
  // Columns this long are binned through prefix tables: every cell must get its mapper's bin,
  // for one thread and for several, signed zeros, infinities and missing cells included.
  const int32_t n = 270000, F = 3;
  std::vector<float> x = RandomMatrix(n, F, 5);
  // Every 97th row of feature 0 is missing.
  for (int32_t r = 0; r < n; r += 97) x[static_cast<size_t>(r) * F] = kNaN;
  // Every 89th row of feature 1 holds a zero whose sign alternates with the row's parity.
  for (int32_t r = 1; r < n; r += 89) x[static_cast<size_t>(r) * F + 1] = r % 2 ? -0.0f : 0.0f;
  for (int32_t r = 2; r < n; r += 1009) {
    // Every 1009th row of feature 2 holds +infinity or the subnormal -1e-42f, depending on parity.
    x[static_cast<size_t>(r) * F + 2] = r % 2 ? std::numeric_limits<float>::infinity() : -1e-42f;
  }
  const std::vector<float> y(n, 0.0f);
  Config c;
  BinColumns first;
  // The single-thread run is stored in first, and the eight-thread run must reproduce it exactly.
  for (int32_t threads : {1, 8}) {
    c.num_threads = threads;
    auto ds = Dataset::Build(x.data(), n, F, y.data(), nullptr, nullptr, 0, c);
    for (int32_t f = 0; f < F; ++f) {
      const BinMapper& m = ds->GetBinMappers()[static_cast<size_t>(f)];
      const BinColumn bins = ds->GetFeatureBins(f);
      for (int32_t r = 0; r < n; ++r) {
        ASSERT_EQ(bins[static_cast<size_t>(r)], m.ValueToBin(x[static_cast<size_t>(r) * F + f])) << f << " " << r;
      }
    }
    if (first.empty()) {
      first = ds->feature_bins;
    } else {
      EXPECT_EQ(ds->feature_bins, first);
    }
  }
}

TEST(Dataset, SameDatasetAndInfoLineForAnyThreadCount) {
  // Several gather blocks (16 features each at this size) and several binning stretches per
  // column, with missing cells, repeated values and a constant column.
  const int32_t n = 140000, F = 21;
  std::vector<float> x = RandomMatrix(n, F, 9);
  std::mt19937 rng(4);
  for (float& v : x) {
    // A separate seeded generator sets about one cell in 50 to NaN, so the pattern is the same on
    // every run.
    if (rng() % 50 == 0) v = kNaN;
  }
  for (int32_t r = 0; r < n; ++r) {
    // Feature 3 cycles through 11 values, expected later to give 12 bins.
    x[static_cast<size_t>(r) * F + 3] = static_cast<float>(r % 11);
    // Feature 20 is constant, expected later to give 2 bins.
    x[static_cast<size_t>(r) * F + 20] = 2.5f;
  }
  const std::vector<float> y(n, 0.0f);
  // Holds one run's dataset, the BuildLike dataset derived from it, and the captured stderr.
  struct Built {
    std::unique_ptr<Dataset> ds, like;
    std::string log;
  };
  auto build = [&](int32_t threads) {
    Config c;
    c.num_threads = threads;
    c.num_tokens = 5;
    c.missing_token = "on";
    Built b;
    testing::internal::CaptureStderr();
    b.ds = Dataset::Build(x.data(), n, F, y.data(), nullptr, nullptr, 0, c);
    b.log = testing::internal::GetCapturedStderr();
    // Skips the first 1000 rows by offsetting the pointer F * 1000 floats and passing n - 1000
    // rows.
    b.like = Dataset::BuildLike(*b.ds, x.data() + static_cast<size_t>(F) * 1000, n - 1000,
                                y.data(), nullptr, nullptr, 0);
    return b;
  };
  // The OpenMP default is saved and restored so the thread count set here does not leak into other
  // tests.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const Built one = build(1);
  omp_set_num_threads(8);
  const Built many = build(8);
  // num_threads 0 runs with OpenMP's maximum, set to 8 just above, and must still match the
  // single-thread output.
  const Built by_default = build(0);
  omp_set_num_threads(saved);
  for (const Built* b : {&many, &by_default}) {
    // The info line must be byte-identical for every thread count.
    EXPECT_EQ(b->log, one.log);
    EXPECT_EQ(b->ds->feature_bins, one.ds->feature_bins);
    EXPECT_EQ(b->like->feature_bins, one.like->feature_bins);
    for (int32_t f = 0; f < F; ++f) {
      const BinMapper& a = one.ds->GetBinMappers()[static_cast<size_t>(f)];
      const BinMapper& m = b->ds->GetBinMappers()[static_cast<size_t>(f)];
      EXPECT_EQ(static_cast<int32_t>(m.type), static_cast<int32_t>(a.type));
      EXPECT_EQ(m.upper_bounds, a.upper_bounds);
      EXPECT_EQ(m.category_bins, a.category_bins);
      EXPECT_EQ(m.max_category, a.max_category);
    }
    const TokenPlan& pa = one.ds->GetTokenPlan();
    const TokenPlan& pm = b->ds->GetTokenPlan();
    EXPECT_EQ(pm.num_tokens, pa.num_tokens);
    EXPECT_EQ(pm.token_features, pa.token_features);
    EXPECT_EQ(pm.token_kinds, pa.token_kinds);
    EXPECT_EQ(pm.token_masks, pa.token_masks);
  }
  EXPECT_EQ(one.ds->NumBins(20), 2);
  EXPECT_EQ(one.ds->NumBins(3), 12);

  // Fewer features than threads: one block, whose mappers are built one after another, each by
  // all threads.
  const int32_t m = 70000, G = 5;
  const std::vector<float> x5 = RandomMatrix(m, G, 10);
  const std::vector<float> y5(m, 0.0f);
  // Indexed by threads == 8, so slot 0 holds the one-thread build and slot 1 the eight-thread
  // build.
  std::unique_ptr<Dataset> narrow[2];
  for (const int32_t threads : {1, 8}) {
    Config c;
    c.num_threads = threads;
    testing::internal::CaptureStderr();
    narrow[threads == 8] = Dataset::Build(x5.data(), m, G, y5.data(), nullptr, nullptr, 0, c);
    // The captured info line is discarded only to keep it out of the test output.
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(narrow[0]->feature_bins, narrow[1]->feature_bins);
  for (int32_t f = 0; f < G; ++f) {
    EXPECT_EQ(narrow[0]->GetBinMappers()[static_cast<size_t>(f)].upper_bounds,
              narrow[1]->GetBinMappers()[static_cast<size_t>(f)].upper_bounds);
  }
}

TEST(Dataset, MissingFractionDrivesTheMissingToken) {
  // Feature 1 misses 3 of 10 rows (0.3); the others miss none.
  const int32_t n = 10, F = 3;
  std::vector<float> x = RandomMatrix(n, F, 3);
  // Rows 1, 4 and 8 miss feature 1, 3 of 10 rows.
  for (int32_t r : {1, 4, 8}) x[static_cast<size_t>(r) * F + 1] = kNaN;
  const std::vector<float> y(n, 0.0f);
  Config c;
  c.num_tokens = 6;
  auto ds = Dataset::Build(x.data(), n, F, y.data(), nullptr, nullptr, 0, c);
  const BinColumn bins = ds->GetFeatureBins(1);
  // Exactly the missing cells, and no others, land in bin 0.
  for (int32_t r = 0; r < n; ++r) EXPECT_EQ(bins[static_cast<size_t>(r)] == 0, r == 1 || r == 4 || r == 8) << r;
  const TokenPlan& p = ds->GetTokenPlan();
  ASSERT_EQ(p.num_tokens, 6);
  // With 6 tokens, the fourth token has kind 2 and covers only feature 1, the one with missing
  // cells.
  EXPECT_EQ(p.token_kinds[3], 2);
  EXPECT_EQ(p.token_features[3], (std::vector<int32_t>{1}));

  // Exactly 5 % missing stays out of it; the strict rule needs more.
  const int32_t m = 100;
  std::vector<float> x2 = RandomMatrix(m, 2, 4);
  // Feature 0 misses 5 of 100 rows (exactly 0.05), and feature 1 misses 6 (0.06).
  for (int32_t r = 0; r < 5; ++r) x2[static_cast<size_t>(r) * 2] = kNaN;
  for (int32_t r = 0; r < 6; ++r) x2[static_cast<size_t>(r) * 2 + 1] = kNaN;
  const std::vector<float> y2(m, 0.0f);
  auto ds2 = Dataset::Build(x2.data(), m, 2, y2.data(), nullptr, nullptr, 0, c);
  // Token 2 is kind 2 and lists only feature 1, so feature 0 at exactly 0.05 is left out.
  EXPECT_EQ(ds2->GetTokenPlan().token_kinds[2], 2);
  EXPECT_EQ(ds2->GetTokenPlan().token_features[2], (std::vector<int32_t>{1}));
}

TEST(Dataset, InfoLine) {
  const std::vector<float> x = RandomMatrix(100, 4, 5), y(100, 0.0f);
  Config c;  // 8 tokens
  testing::internal::CaptureStderr();
  auto ds = Dataset::Build(x.data(), 100, 4, y.data(), nullptr, nullptr, 0, c);
  const std::string err = testing::internal::GetCapturedStderr();
  // The message text must match exactly, including the two spaces after the tag and the trailing
  // newline.
  EXPECT_EQ(err, "[FERROWICK INFO]  Dataset built: 100 samples, 4 features, 8 tokens\n");

  testing::internal::CaptureStderr();
  auto like = Dataset::BuildLike(*ds, x.data(), 100, y.data(), nullptr, nullptr, 0);
  // BuildLike writes nothing to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Dataset, BuildLikeChainSharesTheFirstMappers) {
  const int32_t n = 200, F = 3;
  const std::vector<float> x = RandomMatrix(n, F, 6), y(n, 1.0f);
  Config c;
  c.max_bin = 8;
  c.attn_mask = "feature_local";
  std::unique_ptr<Dataset> first = Dataset::Build(x.data(), n, F, y.data(), nullptr, nullptr, 0, c);
  // Copies are taken now because first is released before the comparisons below.
  const std::vector<BinMapper> mappers = first->GetBinMappers();
  const TokenPlan plan = first->GetTokenPlan();

  // New rows far outside the training range: binned by the training mappers, not new ones.
  const int32_t m = 7;
  std::vector<float> x2(static_cast<size_t>(m) * F);
  // Values run from -30 in steps of 10 up to 170, mostly far outside the standard normal training
  // data.
  for (size_t i = 0; i < x2.size(); ++i) x2[i] = static_cast<float>(i) * 10.0f - 30.0f;
  // Index 4 is row 1, feature 1 with F = 3, the cell later expected in bin 0.
  x2[4] = kNaN;
  const std::vector<float> y2(m, 2.0f), w2(m, 3.0f);
  const int32_t groups[] = {3, 4};
  // second re-bins the training rows with first's mappers, so its bins must equal first's.
  std::unique_ptr<Dataset> second = Dataset::BuildLike(*first, x.data(), n, y.data(), nullptr, nullptr, 0);
  std::unique_ptr<Dataset> third = Dataset::BuildLike(*second, x2.data(), m, y2.data(), w2.data(), groups, 2);
  EXPECT_FALSE(second->owns_mappers);
  EXPECT_FALSE(third->owns_mappers);
  // third is built from second but still points at the very mapper vector first created.
  EXPECT_EQ(third->bin_mappers.get(), first->bin_mappers.get());
  EXPECT_EQ(second->feature_bins, first->feature_bins);

  first.reset();
  second.reset();
  // After first and second are released, third is the only owner and the mappers stay valid.
  ASSERT_EQ(third->bin_mappers.use_count(), 1);
  EXPECT_EQ(third->NumData(), m);
  EXPECT_EQ(third->NumFeatures(), F);
  EXPECT_EQ(third->labels, y2);
  EXPECT_EQ(third->weights, w2);
  EXPECT_EQ(third->group_boundaries, (std::vector<int32_t>{0, 3, 7}));
  ASSERT_EQ(third->GetBinMappers().size(), mappers.size());
  for (int32_t f = 0; f < F; ++f) {
    EXPECT_EQ(third->GetBinMappers()[static_cast<size_t>(f)].upper_bounds, mappers[static_cast<size_t>(f)].upper_bounds);
    for (int32_t r = 0; r < m; ++r)
      EXPECT_EQ(third->GetFeatureBins(f)[static_cast<size_t>(r)],
                mappers[static_cast<size_t>(f)].ValueToBin(x2[static_cast<size_t>(r) * F + static_cast<size_t>(f)]));
  }
  EXPECT_EQ(third->GetFeatureBins(1)[1], 0);
  EXPECT_EQ(third->GetTokenPlan().token_features, plan.token_features);
  EXPECT_EQ(third->GetTokenPlan().token_kinds, plan.token_kinds);
  EXPECT_EQ(third->GetTokenPlan().token_masks, plan.token_masks);

  // 3 + 3 = 6 differs from the 7 rows, so BuildLike applies the same group-sum rule as Build.
  const int32_t bad[] = {3, 3};
  EXPECT_EQ(DataErrorOf([&]() { Dataset::BuildLike(*third, x2.data(), m, y2.data(), nullptr, bad, 2); }),
            "Sum of group sizes must equal num_data");
  // Unlike Build, BuildLike accepts zero rows and returns empty bin columns.
  auto empty = Dataset::BuildLike(*third, x2.data(), 0, y2.data(), nullptr, nullptr, 0);
  EXPECT_EQ(empty->NumData(), 0);
  EXPECT_EQ(empty->GetFeatureBins(2).size(), 0u);
}

}  // namespace
}  // namespace ferrowick
