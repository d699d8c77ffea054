/*
 * Checks how an IclEngine is built from training data or from saved state, how raw values are
 * encoded into cells in the caches, how labels become class indices, and how context rows are
 * chosen and copied. Engines come from the fixture helpers SmallIclConfig, MakeIclProblem and
 * BuildIclData. Shuffled rebuilds the row permutation the engine is expected to draw, so sampling
 * results can be checked exactly, not just statistically.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "core/errors.h"
#include "core/random.h"
#include "engine_test_fixture.h"
#include "icl/episode_forward.h"
#include "icl/icl_engine.h"

namespace ferrowick {
namespace {

using namespace icl_test;

// Training needs at least eight rows: seven must raise a DataError with this exact message, while
// eight pass. The caches then hold one float per cell, so 8 rows × 3 columns gives 24. No saved
// state, best epoch or context cache exists yet.
TEST(IclEngine, NeedsEightTrainingRows) {
  const Config c = SmallIclConfig("regression");
  const IclProblem p = MakeIclProblem(8, 3, 0, 1);
  auto seven = BuildIclData(p, c, false, 0, 7);
  try {
    IclEngine engine(c, seven.get());
    FAIL() << "seven rows accepted";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "tier=5 requires at least 8 training rows");
  }
  auto eight = BuildIclData(p, c);
  IclEngine engine(c, eight.get());
  EXPECT_EQ(engine.dims.n_cols, 3);
  EXPECT_EQ(engine.x_cache.size(), 24u);
  EXPECT_EQ(engine.saved, nullptr);
  EXPECT_EQ(engine.best_epoch, 0);
  EXPECT_EQ(engine.context_cache, nullptr);
}

// An engine built from a shared IclSaved holds that same pointer and takes its dims from the saved
// model. Its tier is 5, its objective and class count come from the saved fields, every other
// setting is the Config default, and it has no training data.
TEST(IclEngine, LoadedStateGivesTheTierObjectiveAndClassCount) {
  auto saved = std::make_shared<IclSaved>();
  saved->model.dims.n_cols = 6;
  saved->model.dims.n_out = 3;
  saved->objective = "multiclass";
  saved->num_class = 3;
  IclEngine engine(saved);
  EXPECT_EQ(engine.saved, saved);
  EXPECT_EQ(engine.dims.n_cols, 6);
  EXPECT_EQ(engine.dims.n_out, 3);
  EXPECT_EQ(engine.config.tier, 5);
  EXPECT_EQ(engine.config.objective, "multiclass");
  EXPECT_EQ(engine.config.num_class, 3);
  EXPECT_EQ(engine.config.icl_d_model, Config().icl_d_model);
  EXPECT_EQ(engine.train_data, nullptr);
}

// The mappers cover the shown cases. With bounds {2, 4}, 1.0 encodes to 0 and 3.0 to 1. NaN sets
// the missing flag and encodes to 0. Both -7 under a single bound and 12 under no bounds encode to
// 1.
TEST(IclEncoding, BinsSpreadOverMinusOneToOne) {
  BinMapper two;  // bounds [2, 4]: bins 1, 2 (and 3 beyond 4)
  two.upper_bounds = {2.0f, 4.0f};
  BinMapper one;
  one.upper_bounds = {5.0f};
  BinMapper none;
  const std::vector<BinMapper> mappers = {two, two, two, one, none};
  const float values[] = {1.0f, 3.0f, std::numeric_limits<float>::quiet_NaN(), -7.0f, 12.0f};
  float x[5];
  uint8_t missing[5];
  EncodeIclRow(values, 5, &mappers, x, missing);
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[1], 1.0f);
  EXPECT_EQ(x[2], 0.0f);
  EXPECT_EQ(x[3], 1.0f);
  EXPECT_EQ(x[4], 1.0f);
  EXPECT_EQ(std::vector<uint8_t>(missing, missing + 5), (std::vector<uint8_t>{0, 0, 1, 0, 0}));
}

// Every cached cell must equal the output of EncodeIclRow on its raw row, using the data's own bin
// mappers, and must lie in (-1, 1]. The problem must produce at least one missing cell, so the
// missing path is exercised.
TEST(IclEncoding, TrainingCellsMatchTheRawRowsEncoded) {
  const Config c = SmallIclConfig("regression");
  const IclProblem p = MakeIclProblem(50, 4, 0, 2);
  auto data = BuildIclData(p, c);
  IclEngine engine(c, data.get());
  std::vector<float> x(4);
  std::vector<uint8_t> missing(4);
  size_t missing_cells = 0;
  for (int32_t r = 0; r < 50; ++r) {
    EncodeIclRow(&p.X[static_cast<size_t>(r) * 4], 4, &data->GetBinMappers(), x.data(), missing.data());
    for (int32_t f = 0; f < 4; ++f) {
      const size_t at = static_cast<size_t>(r) * 4 + f;
      EXPECT_EQ(engine.x_cache[at], x[f]) << r << " " << f;
      EXPECT_EQ(engine.missing_cache[at], missing[f]);
      missing_cells += missing[f];
      EXPECT_TRUE(engine.x_cache[at] > -1.0f && engine.x_cache[at] <= 1.0f);
    }
  }
  EXPECT_GT(missing_cells, 0u);
}

// The label is rounded to the nearest class, with halves going up (1.5 gives 2), then clamped to
// [0, n_class - 1]. NaN gives 0, and infinities or huge values clamp to the ends.
TEST(IclLabelClass, RoundsAndClamps) {
  EXPECT_EQ(IclLabelClass(2.7f, 3), 2);
  EXPECT_EQ(IclLabelClass(-1.0f, 3), 0);
  EXPECT_EQ(IclLabelClass(5.0f, 3), 2);
  EXPECT_EQ(IclLabelClass(0.49f, 3), 0);
  EXPECT_EQ(IclLabelClass(1.49f, 3), 1);
  EXPECT_EQ(IclLabelClass(1.5f, 3), 2);
  // No integer value to truncate to: clamped without a conversion.
  EXPECT_EQ(IclLabelClass(std::numeric_limits<float>::quiet_NaN(), 3), 0);
  EXPECT_EQ(IclLabelClass(1e30f, 3), 2);
  EXPECT_EQ(IclLabelClass(-1e30f, 3), 0);
  EXPECT_EQ(IclLabelClass(std::numeric_limits<float>::infinity(), 4), 3);
}

// Fills 0..n-1 and applies Fisher-Yates, driven by a stream seeded with (seed ^ salt) plus a
// constant. The engine's sampler is expected to use the same permutation for that salt.
std::vector<int32_t> Shuffled(int32_t n, uint64_t seed, uint64_t salt) {
  std::vector<int32_t> perm(static_cast<size_t>(n));
  std::iota(perm.begin(), perm.end(), 0);
  Xorshift128Plus s = SeedStream((seed ^ salt) + 0x9E3779B97F4A7C16ULL);
  FisherYatesShuffle(perm.data(), perm.size(), s);
  return perm;
}

// For regression the context is a prefix of the shuffled rows. A request larger than n returns all
// n rows in shuffled order. Repeated calls give the same rows, and another salt gives another
// order.
TEST(IclContextRows, RegressionTakesTheShuffledPrefix) {
  const Config c = SmallIclConfig("regression");
  const IclProblem p = MakeIclProblem(30, 2, 0, 3);
  auto data = BuildIclData(p, c);
  IclEngine engine(c, data.get());
  const std::vector<int32_t> all = Shuffled(30, c.seed, 0xEC11);
  EXPECT_EQ(engine.SampleContextRows(100, 0xEC11), all);  // more than there are: every row
  EXPECT_EQ(engine.SampleContextRows(10, 0xEC11), std::vector<int32_t>(all.begin(), all.begin() + 10));
  EXPECT_EQ(engine.SampleContextRows(10, 0xEC11), engine.SampleContextRows(10, 0xEC11));
  EXPECT_NE(engine.SampleContextRows(30, 0xC0DE), all);
}

// Classes take turns in class order, and each class contributes its rows in shuffled order. Six
// rows of class 0 and one each of classes 1 and 2 give, for four places, zeros[0], 6, 7, zeros[1].
TEST(IclContextRows, ClassesTakeTurns) {
  Config c = SmallIclConfig("multiclass", 3);
  IclProblem p = MakeIclProblem(8, 2, 3, 4);
  p.y = {0, 0, 0, 0, 0, 0, 1, 2};
  auto data = BuildIclData(p, c);
  IclEngine engine(c, data.get());
  const std::vector<int32_t> perm = Shuffled(8, c.seed, 0xC0DE);
  std::vector<int32_t> zeros;
  for (int32_t r : perm) {
    if (r < 6) zeros.push_back(r);
  }
  EXPECT_EQ(engine.SampleContextRows(4, 0xC0DE), (std::vector<int32_t>{zeros[0], 6, 7, zeros[1]}));
  // When the small classes run out, class 0 fills the remaining places.
  EXPECT_EQ(engine.SampleContextRows(8, 0xC0DE),
            (std::vector<int32_t>{zeros[0], 6, 7, zeros[1], zeros[2], zeros[3], zeros[4], zeros[5]}));
}

// The snapshot keeps rows in the order asked for, not sorted. Row 5 starts at cell 5 × 3 = 15 of
// the cache and row 2 at cell 6, so the snapshot's first three cells are cache cells 15 to 17,
// followed by cells 6 to 8.
TEST(IclContextSnapshot, CopiesRowsInTheOrderGiven) {
  const Config c = SmallIclConfig("regression");
  const IclProblem p = MakeIclProblem(10, 3, 0, 5);
  auto data = BuildIclData(p, c);
  IclEngine engine(c, data.get());
  const IclContextSnapshot s = engine.MakeContextSnapshot({5, 2});
  EXPECT_EQ(s.n_rows, 2);
  EXPECT_EQ(s.n_cols, 3);
  EXPECT_EQ(s.row_ids, (std::vector<int32_t>{5, 2}));
  EXPECT_EQ(s.labels, (std::vector<float>{p.y[5], p.y[2]}));
  EXPECT_EQ(std::vector<float>(s.x.begin(), s.x.begin() + 3),
            std::vector<float>(engine.x_cache.begin() + 15, engine.x_cache.begin() + 18));
  EXPECT_EQ(std::vector<float>(s.x.begin() + 3, s.x.end()),
            std::vector<float>(engine.x_cache.begin() + 6, engine.x_cache.begin() + 9));
  EXPECT_EQ(std::vector<uint8_t>(s.missing.begin(), s.missing.begin() + 3),
            std::vector<uint8_t>(engine.missing_cache.begin() + 15, engine.missing_cache.begin() + 18));
}

}  // namespace
}  // namespace ferrowick
