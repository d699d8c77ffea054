/*
 * Tests the training side of the ICL engine: episode planning, the learning-rate schedule, early
 * stopping, the AdamW step, the episode loss, and whole training runs. Small functions are checked
 * against worked numbers. Full runs are checked through their stderr log, parsed by LoggedMetrics,
 * and through the saved state left on the engine. TrainCapturing wraps Train so that the capture
 * is ended even when Train throws, and the exception still reaches the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/random.h"
#include "engine_test_fixture.h"
#include "icl/episode_loss.h"
#include "icl/icl_engine.h"
#include "icl/icl_optimizer.h"
#include "icl/training_schedule.h"
#include "icl_test_fixture.h"

namespace ferrowick {
namespace {

using namespace icl_test;

TEST(IclEpisodePlan, WorkedShapes) {
  struct Case {
    // Each case gives the row count N and the configured episode rows, then the expected episode
    // size E, query count Q, context count C and episodes per epoch R.
    int32_t N, episode_rows, E, Q, C, R;
  };
  // In every case Q + C = E, and Q is a quarter of E, with 12.5 going to 13 for E = 50. For
  // example, N = 10000 gives E = 1024 = 256 + 768 over 9 episodes per epoch.
  const Case cases[] = {{8, 1024, 8, 2, 6, 1},           {100, 1024, 50, 13, 37, 2},
                        {10000, 1024, 1024, 256, 768, 9}, {30, 1024, 16, 4, 12, 1},
                        {600, 64, 64, 16, 48, 9}};
  for (const Case& k : cases) {
    Config c;
    c.icl_episode_rows = k.episode_rows;
    const IclEpisodePlan plan = MakeIclEpisodePlan(k.N, c);
    EXPECT_EQ(plan.rows, k.E) << k.N;
    EXPECT_EQ(plan.queries, k.Q) << k.N;
    EXPECT_EQ(plan.context, k.C) << k.N;
    EXPECT_EQ(plan.per_epoch, k.R) << k.N;
    // With a default Config, each plan runs 30 epochs of R episodes.
    EXPECT_EQ(plan.total_steps, 30 * k.R) << k.N;
  }
  Config c;
  EXPECT_EQ(MakeIclEpisodePlan(8, c).warmup_steps, 2);  // llround(30 x 0.05) = llround(1.5)
  c.icl_warmup_frac = 0.0;
  // A zero warm-up share still leaves one warm-up step.
  EXPECT_EQ(MakeIclEpisodePlan(8, c).warmup_steps, 1);
  // Only a query share that validation refuses leaves no context row.
  c.icl_query_fraction = 1.0;
  try {
    MakeIclEpisodePlan(8, c);
    FAIL() << "no context row accepted";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "tier=5: episode too small (raise icl_episode_rows)");
  }
}

TEST(IclEpisodePlan, ContextSizeIsOneDrawInTheUpperHalf) {
  Xorshift128Plus a = SeedStream(9), b = SeedStream(9);
  for (int i = 0; i < 200; ++i) {
    const int32_t n = DrawContextSize(6, a);
    // Each draw is n minus Next() % 4, so n = 6 gives 3 to 6, the upper half of 1 to 6. Stream b
    // replays the same draws to predict each result.
    EXPECT_EQ(n, 6 - static_cast<int32_t>(b.Next() % 4));
    EXPECT_TRUE(n >= 3 && n <= 6);
  }
  EXPECT_EQ(DrawContextSize(1, a), 1);  // no draw
  // With n = 1 no value is consumed, so both streams still agree on their next draw.
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(IclEpisodePlan, FirstRowOfEachClassComesFirst) {
  const float labels[] = {1, 1, 0, 1, 2, 0};
  int32_t rows[] = {0, 1, 2, 3, 4, 5};
  std::vector<uint8_t> seen;
  std::vector<int32_t> rest;
  // Labels 1,1,0,1,2,0 over three classes: rows 0, 2 and 4 are the first of classes 1, 0 and 2,
  // and they move to the front in their original order, while the others keep theirs. seen and
  // rest are caller-owned scratch.
  ClassFirstOrder(rows, 6, labels, 3, seen, rest);
  EXPECT_EQ(std::vector<int32_t>(rows, rows + 6), (std::vector<int32_t>{0, 2, 4, 1, 3, 5}));
}

TEST(IclSchedule, WarmUpThenCosineToZero) {
  // 30 epochs of one episode with a warm-up share of 0.05: S = 30, W = 2.
  EXPECT_EQ(IclLearningRate(1, 2, 30, 0.01), 0.005);
  EXPECT_EQ(IclLearningRate(2, 2, 30, 0.01), 0.01);
  EXPECT_EQ(IclLearningRate(30, 2, 30, 0.01), 0.0);
  // Step 16 lies halfway through the 28 steps after warm-up, since (16 - 2)/28 = 0.5, so the
  // cosine factor is 0.5(1 + cos(pi/2)).
  EXPECT_EQ(IclLearningRate(16, 2, 30, 0.01), 0.5 * (1.0 + std::cos(3.141592653589793 * 0.5)) * 0.01);
  EXPECT_EQ(IclLearningRate(3, 2, 2, 0.01), 0.0);  // nothing after the warm-up: the divisor is 1
}

TEST(IclSchedule, EarlyStoppingNeedsARealImprovement) {
  IclEarlyStopping s;
  s.rounds = 2;
  // The first value improves. A repeat of the best does not. After two non-improving updates in a
  // row (0.4, then 0.41), the result is a stop.
  EXPECT_EQ(s.Update(0.5), IclEarlyStopping::kImproved);
  EXPECT_EQ(s.Update(0.4), IclEarlyStopping::kImproved);
  EXPECT_EQ(s.Update(0.4), IclEarlyStopping::kNotImproved);
  EXPECT_EQ(s.Update(0.41), IclEarlyStopping::kStop);
  IclEarlyStopping t;
  EXPECT_EQ(t.Update(std::nan("")), IclEarlyStopping::kNotImproved);
  EXPECT_EQ(t.Update(0.3), IclEarlyStopping::kImproved);
  // NaN never improves, and a drop of 1e-11 below the best is too small to count, so improvement
  // needs a real margin.
  EXPECT_EQ(t.Update(0.3 - 1e-11), IclEarlyStopping::kNotImproved);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(t.Update(1.0), IclEarlyStopping::kNotImproved);  // rounds 0
}

TEST(IclOptimizer, ClipOnlyAboveTheLimit) {
  // The factor is limit/norm only when the norm exceeds the limit (2 with limit 1 gives 0.5).
  // Otherwise it is 1, including exactly at the limit.
  EXPECT_EQ(ClipFactor(1.0, 1.0), 1.0f);
  EXPECT_EQ(ClipFactor(2.0, 1.0), 0.5f);
  EXPECT_EQ(ClipFactor(0.1, 1.0), 1.0f);
}

TEST(IclOptimizer, SumOfSquaresIsTheSameForAnyThreadCount) {
  std::vector<float> v(100003);
  Xorshift128Plus rng = SeedStream(3);
  for (float& x : v) x = static_cast<float>(rng.NextUniform() - 0.5) * 3.0f;
  double one = 0, eight = 0, chunked = 0;
  WithThreads(1, [&] { one = SumOfSquares64(v); });
  WithThreads(8, [&] { eight = SumOfSquares64(v); });
  // The reference cuts the 100003 values into 64 chunks at ChunkBegin, sums squares in double
  // within each chunk, and adds the chunk sums in order; the kernel must give that exact value
  // with any thread count.
  for (int c = 0; c < 64; ++c) {
    double s = 0.0;
    for (size_t i = ChunkBegin(v.size(), c); i < ChunkBegin(v.size(), c + 1); ++i) s += double(v[i]) * double(v[i]);
    chunked += s;
  }
  EXPECT_EQ(one, chunked);
  EXPECT_EQ(eight, chunked);
  EXPECT_EQ(SumOfSquares64(std::vector<float>{3.0f}), 9.0);
}

TEST(IclOptimizer, AdamWStepDecaysOnlyFlaggedTensors) {
  IclModel model;
  model.AddTensor("a.W", 3, true);
  model.AddTensor("a.b", 2, false);
  // a.W holds the first three values and is flagged for decay; a.b holds the last two and is not.
  model.params = {0.5f, -1.0f, 2.0f, 0.25f, 0.0f};
  const std::vector<float> grad = {0.2f, -0.4f, 0.0f, 1.0f, 0.0f};
  std::vector<double> m(5, 0.0), v(5, 0.0);
  AdamWStepArgs args;
  args.rate = 0.01;
  args.clip = 0.5f;
  args.bc1 = 1.0 - 0.9;
  args.bc2 = 1.0 - 0.95;
  const std::vector<float> before = model.params;
  AdamWUpdate(model, grad, m, v, args, 0.1);
  for (size_t i = 0; i < 5; ++i) {
    // The clip factor 0.5 scales each gradient before it enters the moments.
    const double g = static_cast<double>(grad[i]) * 0.5;
    // From zero moments, m = (1 - 0.9)g and v = (1 - 0.95)g^2, using the double values those
    // differences produce.
    const double mi = 0.09999999999999998 * g;
    const double vi = (0.050000000000000044 * g) * g;
    const double wd = i < 3 ? 0.1 : 0.0;
    const double p = before[i];
    EXPECT_EQ(m[i], mi);
    EXPECT_EQ(v[i], vi);
    // Worked update: p - rate*(mhat/(sqrt(vhat) + 1e-8) + wd*p), with bias corrections bc1 = 0.1
    // and bc2 = 0.05. Decay 0.1 applies to the first three values only.
    EXPECT_EQ(model.params[i], static_cast<float>(p - 0.01 * ((mi / args.bc1) / (std::sqrt(vi / args.bc2) + 1e-8) + wd * p)))
        << i;
  }
  EXPECT_EQ(model.params[4], 0.0f);  // no gradient, no decay
  EXPECT_LT(model.params[2], 2.0f);   // no gradient, but decayed
}

// EpisodeLoss against the tests' own loss of the query rows, on outputs put into a workspace.
TEST(IclEpisodeLoss, MatchesTheQueryLossAndIgnoresContextRows) {
  struct Case {
    const char* name;
    IclDims dims;
    bool weighted;
  };
  const Case cases[] = {{"regression", SmallDims(2, 0, 1, false), true},
                        {"binary", SmallDims(2, 2, 1, true), false},
                        {"three classes", SmallDims(2, 3, 3, true), true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IclModel model;
    model.label_mean = 1.5;
    model.label_std = 2.0;
    // Each episode has 9 rows: the first 5 are context and rows 5 to 8 are queries, as the later
    // n_ctx changes show.
    EpisodeData e = RandomEpisode(k.dims, 9, 5, 21, 0.0);
    if (!k.weighted) e.episode.weights = nullptr;
    IclWorkspace ws;
    ws.outputs.resize(static_cast<size_t>(9) * k.dims.n_out);
    Xorshift128Plus rng = SeedStream(4);
    for (float& o : ws.outputs) o = static_cast<float>(rng.NextUniform() * 6.0 - 3.0);
    // d_out is filled with 7 so that the context entries, which must come back 0, prove they were
    // overwritten.
    std::vector<float> d_out(ws.outputs.size(), 7.0f), want;
    const double loss = EpisodeLoss(k.dims, model, e.episode, ws, d_out.data());
    EXPECT_EQ(loss, QueryLoss(k.dims, model, e.episode, ws.outputs.data(), &want));
    EXPECT_EQ(d_out, want);
    // A null gradient pointer must still give the same loss.
    EXPECT_EQ(EpisodeLoss(k.dims, model, e.episode, ws, nullptr), loss);
    // The call with nullptr writes no gradient, so these zeros come from the first call.
    for (size_t i = 0; i < static_cast<size_t>(5 * k.dims.n_out); ++i) EXPECT_EQ(d_out[i], 0.0f);
    // No query row, or query weights summing to 0: no loss and no gradient.
    e.episode.n_ctx = 9;
    EXPECT_EQ(EpisodeLoss(k.dims, model, e.episode, ws, d_out.data()), 0.0);
    e.episode.n_ctx = 5;
    for (int32_t i = 5; i < 9; ++i) e.weights[static_cast<size_t>(i)] = 0.0f;
    e.episode.weights = e.weights.data();
    EXPECT_EQ(EpisodeLoss(k.dims, model, e.episode, ws, d_out.data()), 0.0);
    for (float d : d_out) EXPECT_EQ(d, 0.0f);
  }
}

TEST(IclEpisodeLoss, ClassOfTheBoundaryLabels) {
  IclModel model;
  IclWorkspace ws;
  ws.outputs = {0.0f, 0.0f};
  const float binary_labels[] = {0.5f, 0.51f};
  const float x[2] = {0, 0};
  const uint8_t missing[2] = {0, 0};
  IclEpisode ep{2, 0, x, missing, binary_labels, nullptr};
  std::vector<float> d(2);
  EpisodeLoss(SmallDims(1, 2, 1, true), model, ep, ws, d.data());
  // A binary label of exactly 0.5 counts as the negative class and 0.51 as the positive one, so a
  // zero logit gets a positive gradient for the first and a negative one for the second.
  EXPECT_GT(d[0], 0.0f);  // 0.5 is the negative class: the logit is pushed down
  EXPECT_LT(d[1], 0.0f);
  const float multi_labels[] = {1.49f};
  ws.outputs = {0.0f, 0.0f, 0.0f};
  IclEpisode one{1, 0, x, missing, multi_labels, nullptr};
  std::vector<float> dm(3);
  // With three classes, 1.49 maps to class 1 and 1.5 to class 2, as the signs of the gradients
  // show.
  EpisodeLoss(SmallDims(1, 3, 3, true), model, one, ws, dm.data());
  EXPECT_LT(dm[1], 0.0f);
  const float half[] = {1.5f};
  one.labels = half;
  EpisodeLoss(SmallDims(1, 3, 3, true), model, one, ws, dm.data());
  EXPECT_LT(dm[2], 0.0f);
  EXPECT_GT(dm[1], 0.0f);
}

std::string TrainCapturing(IclEngine& engine) {
  testing::internal::CaptureStderr();
  try {
    engine.Train();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

// Collects the epoch number and validation metric from each "[epoch N] train loss=... valid
// metric=X" line, in log order. Lines without a validation metric do not match.
std::vector<double> LoggedMetrics(const std::string& log, std::vector<int>* epochs) {
  std::vector<double> metrics;
  std::regex line(R"(\[epoch +(\d+)\] train loss=\S+  valid metric=(\S+))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    epochs->push_back(std::stoi((*it)[1]));
    metrics.push_back(std::stod((*it)[2]));
  }
  return metrics;
}

TEST(IclTraining, WithoutValidationEveryEpochRunsAndTheLastParametersStay) {
  Config c = SmallIclConfig("regression");
  c.early_stopping_rounds = 1;  // has no effect without a validation set
  const IclProblem p = MakeIclProblem(60, 3, 0, 6);
  auto data = BuildIclData(p, c);
  IclEngine engine(c, data.get());
  const std::string log = TrainCapturing(engine);
  // With three epochs and no validation, the best epoch is the last one, and Train leaves no
  // context cache behind.
  EXPECT_EQ(engine.best_epoch, 3);
  ASSERT_NE(engine.saved, nullptr);
  EXPECT_EQ(engine.context_cache, nullptr);
  const IclSaved& s = *engine.saved;
  EXPECT_EQ(s.objective, "regression");
  EXPECT_EQ(s.num_class, 1);
  EXPECT_EQ(s.context.n_rows, 24);
  // The saved context is the 24 rows drawn by SampleContextRows with this seed, so it can be
  // recomputed from the engine alone.
  EXPECT_EQ(s.context.row_ids, engine.SampleContextRows(24, 0xC0DE));
  double mean = 0;
  for (float y : p.y) mean += y;
  // label_mean must be the plain double average of the 60 labels.
  EXPECT_EQ(s.model.label_mean, mean / 60);
  EXPECT_GT(s.model.label_std, 0.5);
  for (int e = 1; e <= 3; ++e) {
    char want[64];
    std::snprintf(want, sizeof want, "[FERROWICK INFO]  [epoch %3d] train loss=", e);
    EXPECT_NE(log.find(want), std::string::npos) << log;
  }
  // Without a validation set, no log line carries a metric.
  EXPECT_EQ(log.find("valid metric"), std::string::npos);
  const std::string done = "tier=5: training complete (" + std::to_string(s.model.params.size()) +
                           " params, context=24 rows)";
  EXPECT_NE(log.find(done), std::string::npos) << log;
}

TEST(IclTraining, EarlyStoppingKeepsTheBestEpochsParameters) {
  Config c = SmallIclConfig("binary");
  c.icl_epochs = 40;
  c.icl_lr = 0.03;  // a rate that overshoots, so the metric soon stops improving
  c.early_stopping_rounds = 2;
  const IclProblem p = MakeIclProblem(90, 3, 2, 7);
  auto data = BuildIclData(p, c, false, 0, 60);
  // Rows 60 to 89 form the validation set, built with the training Dataset's binning.
  std::vector<float> vx(p.X.begin() + 60 * 3, p.X.end());
  auto valid = std::shared_ptr<Dataset>(Dataset::BuildLike(*data, vx.data(), 30, p.y.data() + 60, nullptr, nullptr, 0));
  IclEngine engine(c, data.get());
  engine.valid_data = valid.get();
  const std::string log = TrainCapturing(engine);
  std::vector<int> epochs;
  const std::vector<double> metrics = LoggedMetrics(log, &epochs);
  std::smatch stop;
  ASSERT_TRUE(std::regex_search(log, stop, std::regex(R"(tier=5: early stopping at epoch (\d+) \(best=(\d+)\))"))) << log;
  const int stopped = std::stoi(stop[1]), best = std::stoi(stop[2]);
  EXPECT_EQ(engine.best_epoch, best);
  ASSERT_EQ(static_cast<int>(epochs.size()), stopped - 1);  // no line for the stopping epoch
  for (int i = 0; i < stopped - 1; ++i) EXPECT_EQ(epochs[static_cast<size_t>(i)], i + 1);
  const size_t at = static_cast<size_t>(best - 1);
  // The best epoch's metric is no larger than any logged one, so lower is better for this metric.
  for (size_t i = 0; i < metrics.size(); ++i) EXPECT_LE(metrics[at], metrics[i]);
  // The kept parameters give the best epoch's metric against the validation context.
  std::vector<float> x;
  std::vector<uint8_t> missing;
  EncodeDatasetCells(*valid, x, missing);
  // The kept parameters are re-evaluated on the validation rows with the context drawn under this
  // seed. The log prints %.6g, so the value is rounded the same way before comparing.
  const double kept = engine.EvalValidation(engine.dims, engine.saved->model, engine.SampleContextRows(24, 0xEC11), x, missing);
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.6g", kept);
  EXPECT_EQ(std::stod(printed), metrics[at]);
  EXPECT_LT(stopped, 40);
}

// The whole run, validation and weights included, is the same for any thread count.
TEST(IclTraining, SameBitsForAnyThreadCount) {
  struct Case {
    const char* objective;
    int32_t classes;
  };
  for (const Case& k : {Case{"regression", 0}, Case{"binary", 2}, Case{"multiclass", 3}}) {
    SCOPED_TRACE(k.objective);
    Config c = SmallIclConfig(k.objective, k.classes > 2 ? k.classes : 1);
    c.icl_epochs = 2;
    // Dropout is on, so its random draws are also held to be independent of the thread count.
    c.icl_dropout = 0.2;
    const IclProblem p = MakeIclProblem(80, 3, k.classes, 8);
    auto data = BuildIclData(p, c, true, 0, 64);
    std::vector<float> vx(p.X.begin() + 64 * 3, p.X.end());
    auto valid = std::shared_ptr<Dataset>(Dataset::BuildLike(*data, vx.data(), 16, p.y.data() + 64, nullptr, nullptr, 0));
    std::vector<std::shared_ptr<IclSaved>> runs;
    for (int threads : {1, 8, 3}) {
      WithThreads(threads, [&] {
        IclEngine engine(c, data.get());
        engine.valid_data = valid.get();
        TrainCapturing(engine);
        // saved is a shared_ptr, so each run's state outlives its engine.
        runs.push_back(engine.saved);
      });
    }
    for (size_t r = 1; r < runs.size(); ++r) {
      EXPECT_TRUE(SameBytes(runs[0]->model.params, runs[r]->model.params)) << r;
      EXPECT_EQ(runs[0]->context.row_ids, runs[r]->context.row_ids);
    }
  }
}

TEST(IclTraining, ZeroWeightEpisodesStillStep) {
  // Every query weight 0: no loss and no gradient, but each episode is a step, so the decay of
  // the flagged tensors still applies and the undecayed ones keep their start values.
  const Config c = SmallIclConfig("regression");
  IclProblem p = MakeIclProblem(40, 2, 0, 9);
  for (float& w : p.w) w = 0.0f;
  auto data = BuildIclData(p, c, true);
  IclEngine engine(c, data.get());
  const std::string log = TrainCapturing(engine);
  // Epoch 3 must log a loss of exactly 0.
  EXPECT_NE(log.find("[epoch   3] train loss=0\n"), std::string::npos) << log;
  IclModel start;
  start.AllocateTensors(engine.dims);
  // Rebuilds the initial weights from the same seed to compare against the trained ones.
  start.InitWeights(c.seed);
  const IclModel& trained = engine.saved->model;
  for (const IclTensorInfo& t : trained.tensors) {
    const std::vector<float> a(start.params.begin() + t.offset, start.params.begin() + t.offset + t.count);
    const std::vector<float> b(trained.params.begin() + t.offset, trained.params.begin() + t.offset + t.count);
    bool nonzero = false;
    for (float v : a) nonzero = nonzero || v != 0.0f;
    // Tensors without decay, and decayed tensors that start all zero (their decay term is 0), must
    // end unchanged; every other decayed tensor must have moved.
    if (!t.weight_decay || !nonzero) {
      EXPECT_EQ(a, b) << t.name;
    } else {
      EXPECT_NE(a, b) << t.name;
    }
  }
}

TEST(IclTraining, NonFiniteLossStopsBeforeAnythingIsKept) {
  const Config c = SmallIclConfig("regression");
  IclProblem p = MakeIclProblem(40, 2, 0, 10);
  // One infinite label makes the loss non-finite at the first step.
  p.y[3] = std::numeric_limits<float>::infinity();
  auto data = BuildIclData(p, c);
  IclEngine engine(c, data.get());
  try {
    TrainCapturing(engine);
    FAIL() << "trained on an infinite label";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "tier=5: non-finite loss at step 1");
  }
  // Neither a saved state nor a best epoch may be left behind.
  EXPECT_EQ(engine.saved, nullptr);
  EXPECT_EQ(engine.best_epoch, 0);
}

}  // namespace
}  // namespace ferrowick
