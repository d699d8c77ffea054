/*
 * Exercises the Booster's own bookkeeping: the constructor checks its copy of the config, AddValid
 * keeps at most one validation set, and saving and loading move the model and config through a
 * file. Failed loads, saves, predictions and training attempts throw typed errors and leave the
 * booster's model and config unchanged. Datasets carry only counts, and files go under the gtest
 * temp directory.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/dataset.h"
#include "core/errors.h"
#include "engine/booster.h"
#include "engine/model/model_file.h"
#include "engine/predict/prediction_tables.h"
#include "model/model_file_fixture.h"

namespace ferrowick {
namespace {

// The "fwk_booster_" prefix keeps these files apart from the tier-5 suite's files in the same temp
// directory.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "fwk_booster_" + name; }

Config RegressionConfig() {
  Config c;
  c.objective = "regression";
  return c;
}

// Only the counts are set. The nonzero row count (10) keeps AddValid from refusing the set as
// empty, and the feature count is what the shape checks compare.
std::shared_ptr<Dataset> DatasetWithFeatures(int32_t features) {
  auto d = std::make_shared<Dataset>();
  d->num_data = 10;
  d->num_features = features;
  return d;
}

// A num_heads of 5 is outside [1, 4], so the constructor throws before any booster exists; a value
// of 2 then succeeds.
TEST(Booster, ConstructionValidatesItsOwnCopy) {
  Config c = RegressionConfig();
  c.num_heads = 5;
  try {
    Booster b(c, DatasetWithFeatures(3));
    FAIL() << "no ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "num_heads must be in [1, 4]");
  }

  c.num_heads = 2;
  c.learning_rate = 0.25;
  auto train = DatasetWithFeatures(3);
  Booster b(c, train);
  // The booster holds the new learning rate, but its Model still has a default config, one output
  // and no trees; nothing is copied into the model at construction.
  EXPECT_EQ(b.config.learning_rate, 0.25);
  EXPECT_EQ(b.train_data, train);
  EXPECT_FALSE(b.valid_data);
  EXPECT_EQ(b.BestIteration(), 0);
  EXPECT_TRUE(b.model.iterations.empty());
  EXPECT_EQ(b.model.num_outputs, 1);
  EXPECT_EQ(b.model.config.learning_rate, Config().learning_rate);  // a default Model
  EXPECT_FALSE(b.lut_cache);
}

// AddValid replaces rather than appends. A use_count of 1 shows the booster released the earlier
// set.
TEST(Booster, AddValidKeepsOnlyTheLastMatchingSet) {
  Booster b(RegressionConfig(), DatasetWithFeatures(3));
  auto first = DatasetWithFeatures(3);
  auto second = DatasetWithFeatures(3);
  b.AddValid(first);
  b.AddValid(second);
  EXPECT_EQ(b.valid_data, second);
  EXPECT_EQ(first.use_count(), 1);  // the earlier set was released

  try {
    b.AddValid(DatasetWithFeatures(4));
    FAIL() << "no DataError";
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()), "Validation dataset has 4 features but the training dataset has 3");
  }
  // A set with 4 features against 3 training features is refused, and the previous set stays in
  // place.
  EXPECT_EQ(b.valid_data, second);

  // A null argument clears the validation set.
  b.AddValid(nullptr);
  EXPECT_FALSE(b.valid_data);

  // Without a training set there is nothing to compare feature counts against, so a 7-feature set
  // is accepted.
  Booster no_train(RegressionConfig(), nullptr);
  no_train.AddValid(DatasetWithFeatures(7));
  EXPECT_TRUE(no_train.valid_data);
}

// Loading adopts the file's config, including the empty objective, and drops the LUT cache, yet
// best_iteration stays at 7.
TEST(Booster, UntrainedBoosterSavesAndReloadsAModelWithoutRecords) {
  Booster b(RegressionConfig(), DatasetWithFeatures(3));
  const std::string path = TempPath("untrained.fwk");
  b.SaveModel(path);

  Config other = RegressionConfig();
  other.learning_rate = 0.3;
  Booster c(other, DatasetWithFeatures(3));
  c.best_iteration = 7;
  c.lut_cache = std::make_unique<LutCache>();
  c.LoadModel(path);
  EXPECT_TRUE(c.model.iterations.empty());
  EXPECT_EQ(c.model.num_outputs, 1);
  // The untrained model carries a default Config, and loading adopts it.
  EXPECT_EQ(c.config.learning_rate, 0.05);
  EXPECT_EQ(c.config.objective, "");
  EXPECT_EQ(c.BestIteration(), 7);
  EXPECT_FALSE(c.lut_cache);
}

TEST(Booster, LoadReplacesModelAndConfigAndFailuresChangeNothing) {
  const Model ref = testing_model::ReferenceModel();
  const std::string path = TempPath("ref.fwk");
  WriteModelFile(ref, path);

  // Loading adopts the file's learning rate (0.0123457) and tier (3) but keeps the validation set
  // already added.
  Booster b(RegressionConfig(), nullptr);  // no training set: loading still works
  auto valid = DatasetWithFeatures(3);
  b.AddValid(valid);
  b.LoadModel(path);
  ASSERT_EQ(b.model.iterations.size(), 2u);
  EXPECT_EQ(b.model.bin_mappers.size(), 3u);
  EXPECT_EQ(b.config.learning_rate, 0.0123457);
  EXPECT_EQ(b.config.tier, 3);
  EXPECT_EQ(b.valid_data, valid);
  EXPECT_EQ(b.BestIteration(), 0);

  std::vector<uint8_t> bytes = testing_model::ReadBytes(path);
  // Flipping one byte in the middle of an otherwise valid file is enough for loading to throw
  // IOError.
  bytes[bytes.size() / 2] ^= 0xFF;
  const std::string bad = TempPath("bad.fwk");
  testing_model::WriteBytes(bad, bytes);
  EXPECT_THROW(b.LoadModel(bad), IOError);
  EXPECT_THROW(b.LoadModel(TempPath("missing.fwk")), IOError);
  // A sealed file whose stored configuration is out of range changes nothing either.
  Config wide_heads = ref.config;
  wide_heads.num_heads = 100;
  // A sealed file whose stored num_heads is 100 fails config validation, which surfaces as
  // IOError. After all three failed loads, the earlier trees and config are still present.
  testing_model::WriteBytes(bad, testing_model::EncodeModel(Model(), 5, BuildModelHeader(wide_heads)));
  EXPECT_THROW(b.LoadModel(bad), IOError);
  EXPECT_EQ(b.model.iterations.size(), 2u);
  EXPECT_EQ(b.config.learning_rate, 0.0123457);
  EXPECT_EQ(b.config.num_heads, ref.config.num_heads);

  try {
    // The failed save reports the path in its message and leaves the loaded model untouched.
    b.SaveModel("/dev/full");
    FAIL() << "no IOError";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: /dev/full");
  }
  EXPECT_EQ(b.model.iterations.size(), 2u);

  // Without mappers in the file, the trees must fit the training set that prediction would bin with.
  Model no_mappers = ref;
  no_mappers.bin_mappers.clear();
  no_mappers.num_context_rows = 0;
  no_mappers.context_bins.clear();
  const std::string nm = TempPath("nomappers.fwk");
  WriteModelFile(no_mappers, nm);
  Booster narrow(RegressionConfig(), DatasetWithFeatures(2));
  EXPECT_THROW(narrow.LoadModel(nm), IOError);  // the gate tree splits on feature 2
  EXPECT_TRUE(narrow.model.iterations.empty());
  Booster wide(RegressionConfig(), DatasetWithFeatures(3));
  wide.LoadModel(nm);
  EXPECT_EQ(wide.model.iterations.size(), 2u);

  // What the booster saves is what it loaded.
  const std::string again = TempPath("again.fwk");
  // The saved file is byte-identical to the file that was loaded.
  b.SaveModel(again);
  EXPECT_EQ(testing_model::ReadBytes(again), testing_model::ReadBytes(path));
}

}  // namespace
}  // namespace ferrowick

namespace ferrowick {
namespace {

// With no training set and no mappers, both prediction paths have nothing to bin with and throw
// DataError naming the missing training dataset. Train is refused the same way.
TEST(Booster, PredictingWithoutMappersOrTrainingSetIsRefused) {
  Booster b(RegressionConfig(), nullptr);
  const float x[3] = {0.f, 1.f, 2.f};
  for (int call = 0; call < 2; ++call) {
    try {
      if (call == 0) {
        b.Predict(x, 1, 3);
      } else {
        b.PredictContrib(x, 1, 3, nullptr);
      }
      FAIL() << "no DataError";
    } catch (const DataError& e) {
      EXPECT_NE(std::string(e.what()).find("no training dataset"), std::string::npos);
    }
  }
  EXPECT_THROW(b.Train(), DataError);
}

TEST(Booster, EmptyValidationSetIsRefused) {
  Booster b(RegressionConfig(), DatasetWithFeatures(3));
  auto empty = DatasetWithFeatures(3);
  empty->num_data = 0;
  // A validation set with zero rows is refused even when its feature count matches, and valid_data
  // stays null.
  EXPECT_THROW(b.AddValid(empty), DataError);
  EXPECT_EQ(b.valid_data, nullptr);
}

}  // namespace
}  // namespace ferrowick
