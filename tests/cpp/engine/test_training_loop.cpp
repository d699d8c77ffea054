/*
 * Tests the boosting loop end to end on synthetic data. MakeProblem draws features and a target,
 * Build bins them into a Dataset, and SmallConfig sets up a short run. A Booster then trains,
 * while TrainCapturing collects its stderr log for ProgressIterations to parse. The checks cover
 * the cadence of progress lines, fit quality at every tier and attention mode, early stopping
 * against a validation set, bit-identical results across thread counts and repeated runs, refusal
 * of a mismatched output count, context-row sampling, and the trainer's warm-up and feature
 * sampling.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/dataset.h"
#include "core/errors.h"
#include "core/objective.h"
#include "core/random.h"
#include "engine/attentive_trainer.h"
#include "engine/booster.h"

namespace ferrowick {
namespace {

// X is row-major, so row i's features are X[i*F] up to X[i*F+F-1], and y holds one label per row.
struct Problem {
  int32_t n = 0, F = 0;
  std::vector<float> X, y;
};

// y depends on a few features through a product, so attention has something to learn.
Problem MakeProblem(int32_t n, int32_t F, uint64_t seed, bool binary = false) {
  Problem p;
  p.n = n;
  p.F = F;
  p.X.resize(static_cast<size_t>(n) * F);
  p.y.resize(static_cast<size_t>(n));
  Xorshift128Plus rng = SeedStream(seed);
  // All n*F feature draws come first, so the noise draws in the loop below follow them; reordering
  // these loops changes every label for a given seed. Values are uniform in [-2, 2).
  for (auto& v : p.X) v = static_cast<float>(rng.NextUniform() * 4.0 - 2.0);
  for (int32_t i = 0; i < n; ++i) {
    const float* r = &p.X[static_cast<size_t>(i) * F];
    // Reads features 0 to 2, so F must be at least 3; the noise is uniform in [-0.15, 0.15), and
    // binary labels are t thresholded at 0.
    const double t = 1.5 * r[0] + r[1] * r[2] + 0.3 * (rng.NextUniform() - 0.5);
    p.y[static_cast<size_t>(i)] = binary ? (t > 0 ? 1.0f : 0.0f) : static_cast<float>(t);
  }
  return p;
}

std::shared_ptr<Dataset> Build(const Problem& p, const Config& c) {
  // Dataset::Build hands back a raw pointer, which is taken into shared ownership here so the
  // Booster and the tests can both hold the dataset.
  return std::shared_ptr<Dataset>(
      Dataset::Build(p.X.data(), p.n, p.F, p.y.data(), nullptr, nullptr, 0, c));
}

Config SmallConfig(int tier, const char* objective = "regression") {
  Config c;
  c.objective = objective;
  c.tier = tier;
  c.num_iterations = 12;
  c.num_tokens = 3;
  c.learning_rate = 0.2;
  c.attn_warmup = 2;
  c.min_data_in_leaf = 5;
  c.token_num_leaves = 7;
  c.gate_num_leaves = 5;
  c.row_context_size = 64;
  return c;
}

// Capture starts before Train, so every log line of the run, including the final summary, lands in
// the returned string.
std::string TrainCapturing(Booster& b) {
  testing::internal::CaptureStderr();
  b.Train();
  return testing::internal::GetCapturedStderr();
}

std::vector<int> ProgressIterations(const std::string& log) {
  std::vector<int> its;
  // The iteration number may be right-aligned with spaces inside the brackets, e.g. "[   10] train
  // metric=" yields 10.
  std::regex line(R"(\[FERROWICK INFO\]  \[ *(\d+)\] train metric=)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    its.push_back(std::stoi((*it)[1]));
  }
  return its;
}

TEST(TrainingLoop, ProgressLinesAtFirstAndEveryTenth) {
  const Problem p = MakeProblem(300, 4, 1);
  struct Case {
    int iterations;
    std::vector<int> expected;
  };
  // The cadence depends on the run length: a 25-iteration run logs iteration 1 and every even
  // iteration, while a 100-iteration run logs iteration 1 and every tenth.
  std::vector<Case> cases = {{1, {1}}, {25, {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
                             {100, {1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}}};
  for (const auto& k : cases) {
    Config c = SmallConfig(0);
    c.num_iterations = k.iterations;
    Booster b(c, Build(p, c));
    const std::string log = TrainCapturing(b);
    EXPECT_EQ(ProgressIterations(log), k.expected) << k.iterations;
    EXPECT_EQ(b.model.iterations.size(), static_cast<size_t>(k.iterations));
    EXPECT_NE(log.find("Training complete. Best iteration: "), std::string::npos);
  }
}

// The pair queries and keys of a record start from the Initialize stream (after the gate queries
// and token keys in query/key mode) and are moved by the refits after the warm-up.
void ExpectPairValuesStartDrawnAndMove(const Model& model, const Config& c) {
  // Replays the Initialize stream (seed plus a fixed offset). In qk_leaf mode it first skips
  // gate_leaves*num_heads*d_attn plus token_keys.size() draws; for example, 5 gate leaves, 2
  // heads, d_attn 4 and 12 token keys skip 52. Each value is then (u-0.5)*0.02, which lies in
  // [-0.01, 0.01).
  auto start = [&](const IterationRecord& r) {
    Xorshift128Plus rng = SeedStream(c.seed + 0x9E3779B97F4A7C17ULL);
    if (r.attention_mode == "qk_leaf") {
      const size_t skip = static_cast<size_t>(r.gate_leaves) * r.num_heads * r.d_attn + r.token_keys.size();
      for (size_t i = 0; i < skip; ++i) rng.NextUniform();
    }
    std::vector<float> v(r.pair_queries.size() + r.pair_keys.size());
    for (float& x : v) x = static_cast<float>((rng.NextUniform() - 0.5) * 0.02);
    return v;
  };
  auto values = [](const IterationRecord& r) {
    std::vector<float> v = r.pair_queries;
    v.insert(v.end(), r.pair_keys.begin(), r.pair_keys.end());
    return v;
  };
  const IterationRecord& first = model.iterations.front();  // a warm-up iteration: no refit
  ASSERT_FALSE(first.pair_queries.empty());
  // Warm-up values must match the drawn start exactly, bit for bit.
  EXPECT_EQ(values(first), start(first));
  const IterationRecord& last = model.iterations.back();
  const std::vector<float> begin = start(last), end = values(last);
  size_t moved = 0;
  for (size_t i = 0; i < end.size(); ++i) moved += end[i] != begin[i];
  // More than half of the last record's pair values must differ from their start, so the refits
  // moved most of them rather than a few.
  EXPECT_GT(moved, end.size() / 2) << last.attention_mode;
}

TEST(TrainingLoop, LearnsAtEveryTier) {
  const Problem p = MakeProblem(800, 6, 2);
  for (int tier : {0, 1, 2, 3}) {
    for (const char* mode : {"qk_leaf", "score_tree"}) {
      Config c = SmallConfig(tier);
      c.attention_mode = mode;
      Booster b(c, Build(p, c));
      TrainCapturing(b);
      const std::vector<double> pred = b.Predict(p.X.data(), p.n, p.F);
      double mse = 0.0, var = 0.0, mean = 0.0;
      for (float v : p.y) mean += v / p.n;
      for (int32_t i = 0; i < p.n; ++i) {
        mse += (pred[static_cast<size_t>(i)] - p.y[static_cast<size_t>(i)]) *
               (pred[static_cast<size_t>(i)] - p.y[static_cast<size_t>(i)]);
        var += (p.y[static_cast<size_t>(i)] - mean) * (p.y[static_cast<size_t>(i)] - mean);
      }
      // Passes when the squared error is under half the label variance, that is, when the model
      // explains more than half of it.
      EXPECT_LT(mse, 0.5 * var) << "tier " << tier << " " << mode;
      EXPECT_EQ(b.model.config.tier, tier);
      EXPECT_EQ(b.model.bin_mappers.size(), static_cast<size_t>(p.F));
      // SmallConfig sets row_context_size to 64, and only tier 3 keeps context rows in the model.
      EXPECT_EQ(b.model.num_context_rows, tier == 3 ? 64 : 0);
      if (tier >= 2) ExpectPairValuesStartDrawnAndMove(b.model, c);
    }
  }
}

TEST(TrainingLoop, EarlyStoppingTruncatesToBest) {
  const Problem p = MakeProblem(400, 4, 3);
  Problem noise = MakeProblem(200, 4, 4);
  Xorshift128Plus rng = SeedStream(9);
  // Validation labels are uniform in [0, 10) and unrelated to X, so the validation metric soon
  // stops improving and early stopping fires.
  for (auto& v : noise.y) v = static_cast<float>(rng.NextUniform() * 10.0);  // unlearnable
  Config c = SmallConfig(1);
  c.num_iterations = 200;
  c.early_stopping_rounds = 3;
  Booster b(c, Build(p, c));
  b.AddValid(std::shared_ptr<Dataset>(Dataset::BuildLike(*b.train_data, noise.X.data(), noise.n,
                                                        noise.y.data(), nullptr, nullptr, 0)));
  const std::string log = TrainCapturing(b);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Early stopping at iteration (\d+) \(best=(\d+)\))")));
  const int stopped = std::stoi(m[1]), best = std::stoi(m[2]);
  // The stop comes exactly early_stopping_rounds (3) iterations after the best, and the model is
  // then cut back to the best iteration count.
  EXPECT_EQ(stopped - best, 3);
  EXPECT_EQ(b.BestIteration(), best);
  EXPECT_EQ(b.model.iterations.size(), static_cast<size_t>(best));
  EXPECT_NE(log.find("valid metric="), std::string::npos);
}

TEST(TrainingLoop, NoEarlyStopWithoutValidation) {
  const Problem p = MakeProblem(300, 4, 5);
  Config c = SmallConfig(0);
  // Without a validation set there is no metric to stop on, so all 12 iterations run.
  c.early_stopping_rounds = 1;
  Booster b(c, Build(p, c));
  TrainCapturing(b);
  EXPECT_EQ(b.model.iterations.size(), 12u);
  EXPECT_GE(b.BestIteration(), 1);
}

TEST(TrainingLoop, SameBitsForAnyThreadCountAndRepeatedRuns) {
  const Problem p = MakeProblem(20000, 5, 6, true);
  // Tier 0 without a bag refits its leaf values from the leaf-ordered pairs, unless a negative
  // minimum gain has it grow the gate tree.
  const struct {
    int tier;
    double bagging;
    double min_gain;
  } cases[] = {{0, 0.7, 0.0}, {0, 1.0, 0.0}, {0, 1.0, -1.0}, {2, 0.7, 0.0}, {3, 0.7, 0.0}};
  for (const auto& run : cases) {
    const int tier = run.tier;
    Config c = SmallConfig(tier, "binary");
    c.num_iterations = 4;
    c.bagging_fraction = run.bagging;
    c.min_gain_to_split = run.min_gain;
    c.feature_fraction = 0.8;
    c.lambda_div = 0.01;
    std::vector<std::vector<double>> preds;
    // Each run pushes its predictions and then its train_scores, so preds alternates between the
    // two kinds; index r is compared with r % 2, the single-thread vector of the same kind. memcmp
    // demands identical bits, so even 0.0 against -0.0 fails.
    for (int threads : {1, 8, 8}) {
      c.num_threads = threads;
      Booster b(c, Build(p, c));
      TrainCapturing(b);
      preds.push_back(b.Predict(p.X.data(), p.n, p.F));
      preds.push_back(b.train_scores);
    }
    for (size_t r = 2; r < preds.size(); ++r) {
      ASSERT_EQ(preds[r].size(), preds[r % 2].size());
      EXPECT_EQ(std::memcmp(preds[r].data(), preds[r % 2].data(), preds[r].size() * sizeof(double)), 0)
          << "tier " << tier << " bagging " << run.bagging << " min gain " << run.min_gain
          << " run " << r;
    }
  }
  // Resets the OpenMP thread count to the processor count, in case the runs above changed it, so
  // later tests start from a known value.
  omp_set_num_threads(omp_get_num_procs());
}

TEST(TrainingLoop, RefusesOutputCountThatDoesNotFitTheObjective) {
  const Problem p = MakeProblem(200, 3, 7);
  Config c = SmallConfig(0);
  // A regression objective with num_class 3 makes Train throw before any iteration or training
  // score exists.
  c.num_class = 3;
  Booster b(c, Build(p, c));
  EXPECT_THROW(b.Train(), ConfigError);
  EXPECT_TRUE(b.model.iterations.empty());
  EXPECT_TRUE(b.train_scores.empty());
}

TEST(ContextRows, ClassBalancedForBinaryOnly) {
  // Labels in blocks of 10: rows 0-9 class 0, 10-19 class 1, ...
  Problem p = MakeProblem(200, 3, 10);
  for (int32_t i = 0; i < p.n; ++i) p.y[static_cast<size_t>(i)] = (i / 10) % 2 ? 1.0f : 0.0f;
  Config c = SmallConfig(3, "binary");
  c.row_context_size = 4;
  auto data = Build(p, c);
  auto objective = CreateObjective(c);
  const std::vector<int32_t> rows = SampleContextRows(c, *data, *objective, 1);

  std::vector<int32_t> perm(200);
  for (int32_t i = 0; i < 200; ++i) perm[static_cast<size_t>(i)] = i;
  Xorshift128Plus s;
  // Rebuilds the shuffle that SampleContextRows is expected to use: a state seeded through
  // SplitMix64 from the seed XOR a constant, then Fisher-Yates over rows 0 to 199. For binary, the
  // 4 context rows alternate class 0 and class 1 in shuffled order.
  s.s0 = SplitMix64((c.seed ^ 0xC0FFEEULL) + 0x9E3779B97F4A7C16ULL);
  s.s1 = SplitMix64(s.s0 + 0x9E3779B97F4A7C16ULL);
  FisherYatesShuffle(perm.data(), perm.size(), s);
  std::vector<int32_t> by_class[2];
  for (int32_t r : perm) by_class[(r / 10) % 2].push_back(r);
  EXPECT_EQ(rows, (std::vector<int32_t>{by_class[0][0], by_class[1][0], by_class[0][1], by_class[1][1]}));

  // The alias does not qualify: the first shuffled rows.
  c.objective = "binary_crossentropy";
  EXPECT_EQ(SampleContextRows(c, *data, *objective, 1),
            (std::vector<int32_t>{perm[0], perm[1], perm[2], perm[3]}));
}

TEST(Trainer, WarmupAndFeatureSampling) {
  const Problem p = MakeProblem(100, 3, 11);
  Config c = SmallConfig(2);
  c.num_iterations = 30;
  c.attn_warmup = 10;
  auto data = Build(p, c);
  auto objective = CreateObjective(c);
  // With 30 iterations, a configured warm-up of 10 becomes 6 in the trainer, while 0 stays 0.
  EXPECT_EQ(AttentiveTrainer(c, *data, *objective).warmup, 6);
  c.attn_warmup = 0;
  EXPECT_EQ(AttentiveTrainer(c, *data, *objective).warmup, 0);

  c.feature_fraction = 0.5;
  AttentiveTrainer t(c, *data, *objective);
  Xorshift128Plus s = SeedStream(3);
  // feature_fraction 0.5 of 3 candidates keeps lround(1.5) = 2 of them, returned in ascending
  // order.
  const std::vector<int32_t> kept = t.SampleFeatures(s, {4, 7, 9});
  ASSERT_EQ(kept.size(), 2u);  // lround(1.5)
  EXPECT_LT(kept[0], kept[1]);
  const uint64_t before = s.s0;
  EXPECT_EQ(t.SampleFeatures(s, {5}), std::vector<int32_t>{5});
  EXPECT_EQ(s.s0, before);  // a single feature is kept without a draw
}

}  // namespace
}  // namespace ferrowick
