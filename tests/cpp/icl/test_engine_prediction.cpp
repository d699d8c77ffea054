/*
 * Tests the prediction side of a trained ICL engine: input checks, the context cache, blocked
 * versus per-row prediction, and neighbour ranking. TrainSmall trains an IclEngine on a small
 * synthetic problem with stderr captured, and bundles it with the Dataset it was given as a raw
 * pointer. The tests then call Predict and PredictNeighbors and compare the results with the
 * lower-level EncodeIclRow, ForwardQueryRow and RankNeighbors run directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "engine_test_fixture.h"
#include "icl/icl_engine.h"
#include "icl_test_fixture.h"

namespace ferrowick {
namespace {

using namespace icl_test;

// data is declared before engine, so on destruction the engine goes first while the Dataset it
// points to still exists.
struct Trained {
  Config config;
  IclProblem problem;
  std::shared_ptr<Dataset> data;
  std::unique_ptr<IclEngine> engine;
};

Trained TrainSmall(const char* objective, int32_t classes) {
  Trained t;
  // The class count is passed on only when it is above 2; binary and regression pass 1.
  t.config = SmallIclConfig(objective, classes > 2 ? classes : 1);
  t.config.icl_epochs = 2;
  t.problem = MakeIclProblem(70, 4, classes, 11);
  t.data = BuildIclData(t.problem, t.config);
  t.engine = std::make_unique<IclEngine>(t.config, t.data.get());
  testing::internal::CaptureStderr();
  t.engine->Train();
  // The captured text is discarded, but ending the capture keeps later output visible.
  testing::internal::GetCapturedStderr();
  return t;
}

// Returns the message of a DataError thrown by fn, or a marker string when fn returns normally.
// Other exception types propagate.
template <typename Fn>
std::string DataErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const DataError& e) {
    return e.what();
  }
  return "<no DataError>";
}

TEST(IclPrediction, WrongFeatureCountIsRefusedBeforeTheCache) {
  Trained t = TrainSmall("binary", 2);
  const std::vector<float> X(5 * 3, 0.5f);
  std::vector<double> out;
  // The model has 4 features, so a call with 5 must be refused before any context cache is built,
  // as the last check confirms.
  EXPECT_EQ(DataErrorOf([&] { t.engine->Predict(out, X.data(), 3, 5, &t.data->GetBinMappers()); }),
            "Predict: num_features=5 does not match the 4 features the model was trained on");
  std::vector<int32_t> ids(6);
  std::vector<float> w(6);
  EXPECT_EQ(DataErrorOf([&] {
              t.engine->PredictNeighbors(X.data(), 3, 5, &t.data->GetBinMappers(), 2, ids.data(), w.data());
            }),
            "PredictNeighbors: feature count mismatch");
  EXPECT_EQ(t.engine->context_cache, nullptr);
}

TEST(IclPrediction, RowsInBlocksMatchEachRowAloneForAnyThreadCount) {
  for (auto kind : {std::make_pair("regression", 0), std::make_pair("multiclass", 3)}) {
    SCOPED_TRACE(kind.first);
    Trained t = TrainSmall(kind.first, kind.second);
    const int32_t n = 21, F = 4;
    const std::vector<BinMapper>& mappers = t.data->GetBinMappers();
    // out starts non-empty to show that a call with zero rows empties it.
    std::vector<double> empty = {1.0};
    t.engine->Predict(empty, t.problem.X.data(), 0, F, &mappers);
    EXPECT_TRUE(empty.empty());
    ASSERT_NE(t.engine->context_cache, nullptr);  // built even for no rows
    const IclContextCache* cache = t.engine->context_cache.get();

    const int32_t K = t.engine->dims.n_out;
    std::vector<double> alone(static_cast<size_t>(n) * K);
    IclRowScratch scratch;
    for (int32_t i = 0; i < n; ++i) {
      float x[4];
      uint8_t missing[4];
      // Reference path: each raw row is encoded through the bin mappers into floats and missing
      // flags, then run alone against the cached context with one reused scratch.
      EncodeIclRow(&t.problem.X[static_cast<size_t>(i) * F], F, &mappers, x, missing);
      ForwardQueryRow(t.engine->dims, t.engine->saved->model, *cache, x, missing, scratch,
                      alone.data() + static_cast<size_t>(i) * K, nullptr);
    }
    // With 1, 8 and 3 threads, blocked prediction must reproduce the row-at-a-time outputs bit for
    // bit.
    for (int threads : {1, 8, 3}) {
      WithThreads(threads, [&] {
        std::vector<double> out;
        t.engine->Predict(out, t.problem.X.data(), n, F, &mappers);
        EXPECT_TRUE(SameBytes(out, alone)) << threads;
      });
    }
    EXPECT_EQ(t.engine->context_cache.get(), cache);  // not rebuilt
  }
}

TEST(IclNeighbors, MostAttendedContextRowsFirst) {
  Trained t = TrainSmall("regression", 0);
  const std::vector<BinMapper>& mappers = t.data->GetBinMappers();
  // k is three more than the context size, so every row has three slots past the real neighbours.
  const int32_t n = 11, F = 4, c = t.engine->saved->context.n_rows, k = c + 3;
  std::vector<int32_t> ids(static_cast<size_t>(n) * k);
  std::vector<float> w(ids.size());
  WithThreads(1, [&] { t.engine->PredictNeighbors(t.problem.X.data(), n, F, &mappers, k, ids.data(), w.data()); });
  const std::vector<int32_t>& row_ids = t.engine->saved->context.row_ids;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t* ri = &ids[static_cast<size_t>(i) * k];
    const float* wi = &w[static_cast<size_t>(i) * k];
    double sum = 0.0;
    for (int32_t j = 0; j < c; ++j) {
      // Each real slot must hold an id of a saved context row, ordered by non-increasing weight.
      EXPECT_NE(std::find(row_ids.begin(), row_ids.end(), ri[j]), row_ids.end());
      if (j > 0) {
        EXPECT_GE(wi[j - 1], wi[j]);
      }
      sum += wi[j];
    }
    // The weights over all context rows must sum to 1 within 1e-5.
    EXPECT_NEAR(sum, 1.0, 1e-5);
    for (int32_t j = c; j < k; ++j) {
      // Slots past the context are padded with id -1 and weight 0.
      EXPECT_EQ(ri[j], -1);
      EXPECT_EQ(wi[j], 0.0f);
    }
  }
  // The first three slots alone, with eight threads, are those of one thread.
  std::vector<int32_t> ids3(static_cast<size_t>(n) * 3, 77);
  std::vector<float> w3(ids3.size());
  WithThreads(8, [&] { t.engine->PredictNeighbors(t.problem.X.data(), n, F, &mappers, 3, ids3.data(), w3.data()); });
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < 3; ++j) {
      EXPECT_EQ(ids3[static_cast<size_t>(i) * 3 + j], ids[static_cast<size_t>(i) * k + j]);
      EXPECT_EQ(w3[static_cast<size_t>(i) * 3 + j], w[static_cast<size_t>(i) * k + j]);
    }
  }
  // k = 0 writes nothing.
  int32_t untouched_id = 5;
  float untouched_w = 2.0f;
  t.engine->PredictNeighbors(t.problem.X.data(), n, F, &mappers, 0, &untouched_id, &untouched_w);
  EXPECT_EQ(untouched_id, 5);
  EXPECT_EQ(untouched_w, 2.0f);
}

TEST(IclNeighbors, TiesGoToTheLowerContextPosition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float weights[] = {0.1f, 0.3f, nan, 0.3f, 0.2f, 0.1f};
  const std::vector<int32_t> row_ids = {50, 40, 30, 20, 10, 0};
  std::vector<int32_t> order;
  int32_t ids[8];
  float w[8];
  // Worked example: the two 0.3 weights at positions 1 and 3 tie, so id 40 comes before id 20.
  // Next comes 0.2 (id 10), then the 0.1 pair at positions 0 and 5 (ids 50, 0), then the NaN (id
  // 30) after every number. Slots 6 and 7 are padding. The order argument is reusable scratch.
  RankNeighbors(weights, 6, 8, row_ids, order, ids, w);
  EXPECT_EQ(std::vector<int32_t>(ids, ids + 8), (std::vector<int32_t>{40, 20, 10, 50, 0, 30, -1, -1}));
  EXPECT_EQ(w[0], 0.3f);
  EXPECT_TRUE(std::isnan(w[5]));
  EXPECT_EQ(w[7], 0.0f);
  // With k = 2, only the tied 0.3 pair fits, still in position order.
  RankNeighbors(weights, 6, 2, row_ids, order, ids, w);
  EXPECT_EQ(ids[0], 40);
  EXPECT_EQ(ids[1], 20);
}

TEST(IclPrediction, UntrainedEngineHasNothingToPredictFrom) {
  const Config c = SmallIclConfig("regression");
  const IclProblem p = MakeIclProblem(20, 4, 0, 12);
  auto data = BuildIclData(p, c);
  IclEngine engine(c, data.get());
  std::vector<double> out;
  // Predicting before Train must throw TrainError with a fixed message, and PredictNeighbors must
  // refuse the same way.
  try {
    engine.Predict(out, p.X.data(), 2, 4, &data->GetBinMappers());
    FAIL() << "predicted without a trained state";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "tier=5: model not trained/loaded");
  }
  int32_t id;
  float w;
  EXPECT_THROW(engine.PredictNeighbors(p.X.data(), 1, 4, &data->GetBinMappers(), 1, &id, &w), TrainError);
}

}  // namespace
}  // namespace ferrowick
