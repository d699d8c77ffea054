// The booster's four hand-overs to the tier-5 engine: training, loading, prediction and neighbours,
// and the state each leaves when it fails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/booster.h"
#include "engine/model/model_file.h"
#include "icl/icl_engine.h"
#include "model/model_file_fixture.h"
#include "tests/cpp/icl/engine_test_fixture.h"

namespace ferrowick {
namespace {

using namespace icl_test;

// The "fwk_tier5_" prefix keeps these files apart from the other booster suite's files in the temp
// directory.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "fwk_tier5_" + name; }

// gtest allows only one stderr capture at a time. The catch therefore ends the capture before
// rethrowing, so later captures in the same test still work.
void Quietly(Booster& b, void (Booster::*call)()) {
  testing::internal::CaptureStderr();
  try {
    (b.*call)();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  testing::internal::GetCapturedStderr();
}

// Logs are discarded and the path is returned. Callers reusing a name overwrite the earlier file,
// so they read it before the next save.
std::string SaveTo(Booster& b, const std::string& name) {
  const std::string path = TempPath(name);
  testing::internal::CaptureStderr();
  b.SaveModel(path);
  testing::internal::GetCapturedStderr();
  return path;
}

void LoadQuietly(Booster& b, const std::string& path) {
  testing::internal::CaptureStderr();
  b.LoadModel(path);
  testing::internal::GetCapturedStderr();
}

// A tier-5 run logs its own completion line instead of the generic one. The model shares the
// engine's saved state (the same pointer), holds no trees, has 3 outputs for 3 classes and one
// mapper per feature, and gets best iteration 3.
TEST(BoosterTier5, TrainingHandsTheSavedStateToTheModel) {
  Config c = SmallIclConfig("multiclass", 3);
  const IclProblem p = MakeIclProblem(60, 3, 3, 1);
  Booster b(c, BuildIclData(p, c));
  testing::internal::CaptureStderr();
  b.Train();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Training complete"), std::string::npos);
  EXPECT_NE(log.find("tier=5: training complete"), std::string::npos);
  ASSERT_NE(b.icl_engine, nullptr);
  EXPECT_EQ(b.model.icl_saved, b.icl_engine->saved);
  EXPECT_TRUE(b.model.iterations.empty());
  EXPECT_EQ(b.model.num_outputs, 3);
  EXPECT_EQ(b.model.config.icl_epochs, c.icl_epochs);
  EXPECT_EQ(b.model.bin_mappers.size(), 3u);
  EXPECT_EQ(b.BestIteration(), 3);
  EXPECT_FALSE(b.lut_cache);

  std::vector<float> contrib;
  // Contributions are refused with ConfigError for tier 5, while Predict returns 4 rows × 3
  // outputs = 12 scores.
  EXPECT_THROW(b.PredictContrib(p.X.data(), 2, 3, &contrib), ConfigError);
  const std::vector<double> scores = b.Predict(p.X.data(), 4, 3);
  EXPECT_EQ(scores.size(), 12u);
}

TEST(BoosterTier5, FailedRunsLeaveTheModel) {
  const Config c = SmallIclConfig("regression");
  IclProblem p = MakeIclProblem(40, 3, 0, 2);
  Booster b(c, BuildIclData(p, c));
  Quietly(b, &Booster::Train);
  const std::string path = SaveTo(b, "before.fwk");
  // This raw pointer is only compared for identity and is never dereferenced.
  const IclEngine* engine = b.icl_engine.get();
  const std::shared_ptr<IclSaved> saved = b.model.icl_saved;

  // Too few rows: the engine is never made, nothing changes.
  Booster small(c, BuildIclData(p, c, false, 0, 7));
  // Loading first gives the small booster an engine and a state, so the check below proves that
  // the too-small DataError replaces neither.
  LoadQuietly(small, path);
  const IclEngine* loaded_engine = small.icl_engine.get();
  const std::shared_ptr<IclSaved> loaded_state = small.model.icl_saved;
  EXPECT_THROW(small.Train(), DataError);
  EXPECT_EQ(small.icl_engine.get(), loaded_engine);
  EXPECT_EQ(small.model.icl_saved, loaded_state);

  // A run that throws keeps its new engine, without a trained state; the model stays.
  p.y[5] = std::numeric_limits<float>::infinity();
  b.train_data = BuildIclData(p, c);
  // An infinite label makes the run throw TrainError after a new engine was built. The booster
  // keeps that untrained engine, while the model keeps the old saved state and best iteration.
  EXPECT_THROW(Quietly(b, &Booster::Train), TrainError);
  EXPECT_NE(b.icl_engine.get(), engine);
  EXPECT_EQ(b.icl_engine->saved, nullptr);
  EXPECT_EQ(b.model.icl_saved, saved);
  EXPECT_EQ(b.BestIteration(), 3);
  // Prediction goes through the booster's new, untrained engine rather than the model's old state,
  // so it throws TrainError.
  try {
    b.Predict(p.X.data(), 1, 3);
    FAIL() << "predicted without a trained state";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "tier=5: model not trained/loaded");
  }
}

TEST(BoosterTier5, LoadingMakesOrDropsTheEngine) {
  const Config c5 = SmallIclConfig("binary");
  const IclProblem p = MakeIclProblem(50, 3, 2, 3);
  auto train = BuildIclData(p, c5);
  Booster tier5(c5, train);
  Quietly(tier5, &Booster::Train);
  const std::string five = SaveTo(tier5, "five.fwk");
  EXPECT_EQ(testing_model::ReadBytes(five)[4], 4);

  Config c0;
  c0.objective = "binary";
  c0.tier = 0;
  c0.num_iterations = 3;
  c0.min_data_in_leaf = 5;
  Booster tier0(c0, train);
  Quietly(tier0, &Booster::Train);
  const std::string zero = SaveTo(tier0, "zero.fwk");

  // A fresh booster without data loads the tier-5 file and answers exactly as the trained one.
  Booster fresh(c0, nullptr);
  LoadQuietly(fresh, five);
  ASSERT_NE(fresh.icl_engine, nullptr);
  EXPECT_EQ(fresh.config.tier, 5);
  EXPECT_EQ(fresh.BestIteration(), 0);
  EXPECT_EQ(fresh.Predict(p.X.data(), 9, 3), tier5.Predict(p.X.data(), 9, 3));
  // 27 = 9 rows × 3 neighbours, for both the ids and the weights.
  std::vector<int32_t> ids_a(27), ids_b(27);
  std::vector<float> w_a(27), w_b(27);
  fresh.PredictNeighbors(p.X.data(), 9, 3, 3, ids_a.data(), w_a.data());
  tier5.PredictNeighbors(p.X.data(), 9, 3, 3, ids_b.data(), w_b.data());
  EXPECT_EQ(ids_a, ids_b);
  EXPECT_EQ(w_a, w_b);
  EXPECT_EQ(testing_model::ReadBytes(SaveTo(fresh, "again.fwk")), testing_model::ReadBytes(five));

  // A tier-0 file drops the engine; neighbours are then refused.
  LoadQuietly(fresh, zero);
  EXPECT_EQ(fresh.icl_engine, nullptr);
  try {
    fresh.PredictNeighbors(p.X.data(), 1, 3, 1, ids_a.data(), w_a.data());
    FAIL() << "neighbours without an engine";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "PredictNeighbors is only available for tier=5 models");
  }
  EXPECT_EQ(fresh.Predict(p.X.data(), 9, 3), tier0.Predict(p.X.data(), 9, 3));
  // A refused file changes nothing.
  LoadQuietly(fresh, five);
  // This four-byte file is refused with IOError, and the engine loaded just before survives.
  testing_model::WriteBytes(TempPath("broken.fwk"), {'F', 'W', 'K', 'M'});
  EXPECT_THROW(fresh.LoadModel(TempPath("broken.fwk")), IOError);
  EXPECT_NE(fresh.icl_engine, nullptr);
}

TEST(BoosterTier5, SameModelFileForOneThreadAndEight) {
  Config c = SmallIclConfig("regression");
  const IclProblem p = MakeIclProblem(120, 4, 0, 4);
  auto train = BuildIclData(p, c, true, 0, 100);
  // The validation rows start at float offset 100 × 4 = 400, with labels from p.y + 100. BuildLike
  // bins them like the training set.
  std::vector<float> vx(p.X.begin() + 100 * 4, p.X.end());
  auto valid = std::shared_ptr<Dataset>(Dataset::BuildLike(*train, vx.data(), 20, p.y.data() + 100, nullptr, nullptr, 0));
  std::vector<std::vector<uint8_t>> files;
  for (int threads : {1, 8}) {
    c.num_threads = threads;
    Booster b(c, train);
    b.AddValid(valid);
    Quietly(b, &Booster::Train);
    // Each file is read immediately, so reusing one path for both thread counts is harmless.
    files.push_back(testing_model::ReadBytes(SaveTo(b, "threads.fwk")));
  }
  EXPECT_EQ(files[0], files[1]);
}

}  // namespace
}  // namespace ferrowick
