// One booster used from several threads at once through the lock that the Python class takes:
// threads that predict, train, load and save on it finish without touching freed or foreign
// memory, and every result equals one the booster gives alone in a state it passes through.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "core/log.h"
#include "core/random.h"
#include "engine/booster.h"
#include "tests/cpp/engine/model/model_file_fixture.h"
#include "python/shared_booster.h"

namespace ferrowick {
namespace {

// Trains two models at tiers 1 and 3, saves each, and records what each predicts once loaded; it
// also records what a booster trained with the base settings predicts. These three are the only
// states the shared booster may pass through. Three threads then predict repeatedly while one
// retrains twice and another loads the two files in turn and finally saves a copy. Every observed
// output must equal a recorded one, and the copy must equal one of the saved files byte for byte.
constexpr int32_t kRows = 120;
constexpr int32_t kFeatures = 6;

struct Data {
  std::vector<float> X;
  std::shared_ptr<Dataset> train;
};

Config BaseConfig() {
  return Config::FromMap({{"objective", "regression"}, {"tier", "2"}, {"num_tokens", "3"},
                          {"num_iterations", "6"}, {"token_num_leaves", "8"}, {"gate_num_leaves", "4"},
                          {"min_data_in_leaf", "10"}, {"max_bin", "32"}, {"num_threads", "2"}});
}

Data MakeData(const Config& config) {
  // A fixed seed gives the same rows on every run, so outputs taken alone and under threads can be
  // compared to the exact bit.
  Xorshift128Plus rng = SeedStream(5);
  Data d;
  d.X.resize(static_cast<size_t>(kRows) * kFeatures);
  std::vector<float> y(kRows);
  for (float& v : d.X) v = static_cast<float>(rng.NextUniform() * 4.0 - 2.0);
  for (int32_t i = 0; i < kRows; ++i) {
    const float* r = &d.X[static_cast<size_t>(i) * kFeatures];
    // Example: the row (1, 2, -0.5) gets the label 1.5 - 1 = 0.5.
    y[i] = 1.5f * r[0] + r[1] * r[2];
  }
  d.train = std::shared_ptr<Dataset>(Dataset::Build(d.X.data(), kRows, kFeatures, y.data(), nullptr, nullptr, 0, config));
  return d;
}

// Raw scores, and scores with contributions, each from one call.
using Outputs = std::pair<std::vector<double>, std::pair<std::vector<double>, std::vector<float>>>;

// These are two separate Run calls, so another thread may change the booster between them; the raw
// scores and the contribution pair may therefore come from different states.
Outputs Predictions(SharedBooster& b, const std::vector<float>& X) {
  Outputs o;
  o.first = b.Run([&](Booster& booster) { return booster.Predict(X.data(), kRows, kFeatures); });
  o.second.first = b.Run([&](Booster& booster) {
    return booster.PredictContrib(X.data(), kRows, kFeatures, &o.second.second);
  });
  return o;
}

TEST(SharedBooster, ThreadsThatPredictTrainAndLoadOneBoosterSeeOnlyWholeStates) {
  const int saved_level = min_log_level;
  // Raising the threshold above Fatal prints nothing, so that logs from the concurrent training
  // stay quiet; the old level is restored after the join.
  min_log_level = Fatal + 1;
  const Config base = BaseConfig();
  const Data data = MakeData(base);

  // Two model files of other settings, and what each state predicts alone.
  std::vector<std::string> files;
  std::vector<Outputs> solo;
  std::set<std::vector<uint8_t>> file_bytes;
  for (const char* tier : {"1", "3"}) {
    Config c = base;
    c.tier = std::stoi(tier);
    // The context size and a per-tier seed (41 or 43) give these models settings that differ from
    // the base ones.
    c.row_context_size = 32;
    c.seed = 40 + c.tier;
    SharedBooster b(c, data.train);
    b.Run([](Booster& booster) { booster.Train(); });
    files.push_back(::testing::TempDir() + "fwk_shared_tier" + tier + ".fwk");
    b.Run([&](Booster& booster) { booster.SaveModel(files.back()); });
    file_bytes.insert(testing_model::ReadBytes(files.back()));
    // Loading into a booster built with the base configuration repeats what the loading thread
    // does to the shared booster. Its predictions are the state that a load leaves behind.
    SharedBooster loaded(base, data.train);
    loaded.Run([&](Booster& booster) { booster.LoadModel(files.back()); });
    solo.push_back(Predictions(loaded, data.X));
  }
  SharedBooster shared(base, data.train);
  shared.Run([](Booster& booster) { booster.Train(); });
  solo.push_back(Predictions(shared, data.X));
  const std::string trained_path = ::testing::TempDir() + "fwk_shared_trained.fwk";
  shared.Run([&](Booster& booster) { booster.SaveModel(trained_path); });
  file_bytes.insert(testing_model::ReadBytes(trained_path));

  constexpr int kPredictors = 3;
  constexpr int kRounds = 6;
  std::vector<std::vector<Outputs>> seen(kPredictors);
  const std::string copy_path = ::testing::TempDir() + "fwk_shared_copy.fwk";
  std::vector<std::thread> threads;
  for (int t = 0; t < kPredictors; ++t) {
    // t is captured by value, and each predicting thread appends only to its own seen[t], so the
    // vectors need no lock of their own.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) seen[t].push_back(Predictions(shared, data.X));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2; ++i) {
      // Training starts from the booster's configuration, which a load replaces by the file's.
      shared.Run([&](Booster& booster) {
        // The configuration is reset first so that retraining reproduces the base model's recorded
        // outputs.
        booster.config = base;
        booster.Train();
      });
    }
  });
  threads.emplace_back([&] {
    // i % 2 alternates the two files. The save below may still catch any state, because the other
    // threads can run between these calls.
    for (int i = 0; i < 6; ++i) shared.Run([&](Booster& booster) { booster.LoadModel(files[i % 2]); });
    shared.Run([&](Booster& booster) { booster.SaveModel(copy_path); });
  });
  for (std::thread& t : threads) t.join();
  min_log_level = saved_level;

  for (const std::vector<Outputs>& outputs : seen) {
    ASSERT_EQ(outputs.size(), static_cast<size_t>(kRounds));
    for (const Outputs& o : outputs) {
      bool raw = false, contrib = false;
      for (const Outputs& s : solo) {
        // Each check is made separately, for the reason given at Predictions.
        raw = raw || o.first == s.first;
        contrib = contrib || o.second == s.second;
      }
      EXPECT_TRUE(raw && contrib);
    }
  }
  // The set holds each distinct saved file once, so a count of 1 means the copy matches one of
  // them.
  EXPECT_EQ(file_bytes.count(testing_model::ReadBytes(copy_path)), 1u);
}

}  // namespace
}  // namespace ferrowick
