/*
 * Checks the objective factory and each objective's start scores, gradients, hessians and metrics
 * against values worked out by hand. MakeSet builds a Dataset holding only labels and optional
 * weights. Make sets the objective name on a Config and calls CreateObjective, and Start reads the
 * first start score. Later sections require outputs to match byte for byte under one and eight
 * OpenMP threads. They also require BinaryLogloss's single UpdateScores pass to equal separate
 * update, metric and gradient passes. The thread-count tests save the OpenMP thread count and set
 * it back when done.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/classification_objectives.h"
#include "core/errors.h"
#include "core/objective.h"
#include "core/random.h"
#include "core/regression_objectives.h"

namespace ferrowick {
namespace {

// num_data comes from the label count; left empty, weights leave every row unweighted, as the
// start-score tests below rely on.
Dataset MakeSet(const std::vector<float>& labels, const std::vector<float>& weights = {}) {
  Dataset d;
  d.num_data = static_cast<int32_t>(labels.size());
  d.labels = labels;
  d.weights = weights;
  return d;
}

// Config is taken by value, so setting objective here leaves the caller's Config untouched and one
// Config can build several objectives.
std::unique_ptr<Objective> Make(const std::string& name, Config c = Config()) {
  c.objective = name;
  return CreateObjective(c);
}

// at(0) throws if InitScores returns no scores, which the binary objective does for an empty
// Dataset.
double Start(const Objective& o, const Dataset& d) { return o.InitScores(d).at(0); }

// ---------------------------------------------------------------- factory

TEST(ObjectiveFactory, NamesMapToClassesAndMetrics) {
  struct Case {
    const char* name;
    const char* metric;
    bool regression;
  };
  const Case cases[] = {
      {"regression", "rmse", true},  {"regression_l2", "rmse", true}, {"l2", "rmse", true},
      {"mse", "rmse", true},         {"rmse", "rmse", true},          {"mae", "quantile", true},
      {"regression_l1", "quantile", true}, {"l1", "quantile", true},  {"huber", "mae", true},
      {"quantile", "quantile", true}, {"pinball", "quantile", true},  {"fair", "mae", true},
      {"cauchy", "mae", true},       {"student_t", "mae", true},      {"studentt", "mae", true},
      {"log_cosh", "mae", true},     {"logcosh", "mae", true},
      {"binary", "binary_logloss", false}, {"binary_crossentropy", "binary_logloss", false},
      {"multiclass", "multi_logloss", false}, {"softmax", "multi_logloss", false},
      {"lambdarank", "ndcg", false}, {"rank", "ndcg", false},
  };
  // num_class is 3 for every name, so NumOutputs must be 3 only for the multi_logloss names and 1
  // for all others, and NeedsGroups must hold only for the ndcg names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.objective = c.name;
    cfg.num_class = 3;
    auto o = CreateObjective(cfg);
    EXPECT_EQ(o->MetricName(), c.metric);
    EXPECT_EQ(IsRegressionObjective(cfg), c.regression);
    EXPECT_EQ(o->NumOutputs(), std::string(c.metric) == "multi_logloss" ? 3 : 1);
    EXPECT_EQ(o->NeedsGroups(), std::string(c.metric) == "ndcg");
  }
  EXPECT_EQ(CanonicalObjectiveName("mse"), "l2");
  EXPECT_EQ(CanonicalObjectiveName("l1"), "mae");
  EXPECT_EQ(CanonicalObjectiveName("pinball"), "quantile");
  EXPECT_EQ(CanonicalObjectiveName("studentt"), "student_t");
  EXPECT_EQ(CanonicalObjectiveName("logcosh"), "log_cosh");
  // Names that have no alias, such as binary, map to an empty string instead of to themselves.
  EXPECT_EQ(CanonicalObjectiveName("binary"), "");
}

TEST(ObjectiveFactory, UnknownNamesRaiseConfigError) {
  // Names are matched exactly: upper case, a trailing space and the empty string are all refused,
  // and IsRegressionObjective answers false for them instead of throwing.
  for (const char* name : {"MSE", "Huber", "regression ", "", "foo"}) {
    Config cfg;
    cfg.objective = name;
    EXPECT_THROW(CreateObjective(cfg), ConfigError) << name;
    EXPECT_FALSE(IsRegressionObjective(cfg));
  }
  Config cfg;
  cfg.objective = "foo";
  try {
    CreateObjective(cfg);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown objective: foo. Supported: regression (mse/l2), mae (l1), huber, "
                 "quantile, fair, cauchy, student_t, log_cosh, binary, multiclass, lambdarank");
  }
}

TEST(ObjectiveFactory, ConfigFieldsReachTheObjectives) {
  const Dataset d = MakeSet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Config c;
  c.quantile_alpha = 0.9;
  // QuantileOf takes index trunc(alpha x (n - 1)) of the sorted labels: 0.9 x 9 = 8.1 picks index
  // 8, the label 9. MAE starts at the median instead, index trunc(4.5) = 4, the label 5.
  EXPECT_EQ(Start(*Make("quantile", c), d), 9.0);
  EXPECT_EQ(Start(*Make("mae", c), d), 5.0);  // absolute error ignores quantile_alpha

  // huber_alpha is the quantile of |d| used as the clamp.
  c.huber_alpha = 0.5;
  auto huber = Make("huber", c);
  const double scores[4] = {1, 2, 3, 4};
  const float labels[4] = {0, 0, 0, 0};
  double g[4], h[4];
  // With labels 0 the residuals are 1 to 4, so delta is 2; residual 1 passes through unchanged and
  // residual 4 is clamped to 2.
  huber->GetGradients(scores, 4, labels, nullptr, g, h);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_EQ(g[3], 2.0);  // lower median of 1, 2, 3, 4

  c.fair_c = 2.0;
  c.h_min = 0.3;
  auto fair = Make("fair", c);
  const double s1[1] = {10.0};
  const float l1[1] = {0.0f};
  // Fair gives c x d / (|d| + c) = 20 / 12 for d = 10 and c = 2, and hessian c^2 / (|d| + c)^2,
  // which h_min then raises.
  fair->GetGradients(s1, 1, l1, nullptr, g, h);
  EXPECT_DOUBLE_EQ(g[0], 10.0 * 2.0 / 12.0);
  EXPECT_EQ(h[0], 0.3);  // 4 / 144 is below the floor
}

// ---------------------------------------------------------------- shared routines

TEST(ObjectiveRoutines, QuantileOfSelects) {
  EXPECT_EQ(QuantileOf({3, 1, 2, 4}, 0.5), 2.0);
  EXPECT_EQ(QuantileOf({3, 1, 2, 4}, 1.0), 4.0);
  // An alpha below 0 or above 1 is clamped to the first or last index, a NaN alpha picks the
  // first, and an empty input returns 0.
  EXPECT_EQ(QuantileOf({3, 1, 2, 4}, -1.0), 1.0);
  EXPECT_EQ(QuantileOf({3, 1, 2, 4}, 7.0), 4.0);
  EXPECT_EQ(QuantileOf({3, 1, 2, 4}, std::nan("")), 1.0);
  EXPECT_EQ(QuantileOf({}, 0.5), 0.0);
  EXPECT_EQ(QuantileOf({5, 4, 3, 2, 1, 0, 9, 8, 7, 6}, 0.75), 6.0);  // k = trunc(6.75)
  // A NaN among the values sorts last and leaves the others in order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With five values the index is trunc(0.5 x 4) = 2, and 1, 2, 3, NaN, NaN holds 3 there.
  EXPECT_EQ(QuantileOf({nan, 3, nan, 1, 2}, 0.5), 3.0);
}

TEST(ObjectiveRoutines, RobustScale) {
  const double s[3] = {1, 2, 3};
  const float l[3] = {1, 2, 3};
  // Residuals that are all zero give the 1e-10 floor; against zero labels the residuals are 1, 2,
  // 3 and the scale is 1.4826 times their median 2.
  EXPECT_EQ(RobustScale(s, l, 3), 1e-10);
  const float z[3] = {0, 0, 0};
  EXPECT_DOUBLE_EQ(RobustScale(s, z, 3), 1.4826 * 2.0);
}

// ---------------------------------------------------------------- regression

TEST(RegressionObjectives, StartScores) {
  EXPECT_EQ(Start(RegressionL2(), MakeSet({1, 2, 6})), 3.0);
  // All-zero weights give a start of 0. Weights 3 and 1 on labels 1 and 3 give (3 + 3) / 4 = 1.5.
  EXPECT_EQ(Start(RegressionL2(), MakeSet({1, 2, 6}, {0, 0, 0})), 0.0);
  EXPECT_EQ(Start(RegressionL2(), MakeSet({1, 3}, {3, 1})), 1.5);
  // The robust objectives start at the lower median whatever their parameters: 4, 1, 3, 2 sorts to
  // 1, 2, 3, 4, and index trunc(0.5 x 3) = 1 is 2.
  EXPECT_EQ(Start(RegressionHuber(0.9), MakeSet({4, 1, 3, 2})), 2.0);
  EXPECT_EQ(Start(RegressionFair(0, 1e-6), MakeSet({4, 1, 3, 2})), 2.0);
  EXPECT_EQ(Start(RegressionCauchy(0), MakeSet({5, 1, 3})), 3.0);
  EXPECT_EQ(Start(RegressionStudentT(4, 0), MakeSet({5, 1, 3})), 3.0);
  EXPECT_EQ(Start(RegressionLogCosh(), MakeSet({5, 1, 3})), 3.0);
  // Weights play no part in the quantile starts.
  EXPECT_EQ(Start(RegressionQuantile(0.9), MakeSet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                                   {9, 9, 9, 9, 9, 9, 9, 9, 9, 0})),
            9.0);
  // InitScores returns one score per row, each equal to the start.
  const auto v = RegressionL2().InitScores(MakeSet({1, 2, 6}));
  EXPECT_EQ(v, std::vector<double>(3, 3.0));
}

TEST(RegressionObjectives, GradientFormulas) {
  // Rows of d = score - label with weights 2 (weighted) and 1 (unweighted).
  const double scores[3] = {1.5, -3.0, 0.25};
  const float labels[3] = {0.5f, 1.0f, 0.25f};
  const float weights[3] = {2, 2, 2};
  const double d[3] = {1.0, -4.0, 0.0};
  double g[3], h[3], gw[3], hw[3];
  // Runs each objective once unweighted and once with weight 2 on every row; every gradient and
  // hessian must come out exactly doubled. The unweighted results stay in g and h for the checks
  // that follow.
  auto run = [&](const Objective& o) {
    o.GetGradients(scores, 3, labels, nullptr, g, h);
    o.GetGradients(scores, 3, labels, weights, gw, hw);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(gw[i], 2.0 * g[i]);
      EXPECT_EQ(hw[i], 2.0 * h[i]);
    }
  };

  run(RegressionL2());
  for (int i = 0; i < 3; ++i) { EXPECT_EQ(g[i], d[i]); EXPECT_EQ(h[i], 1.0); }

  // The quantile gradient is 1 - alpha = 0.7 where d >= 0 and -alpha = -0.3 where d < 0.
  run(RegressionQuantile(0.3));
  EXPECT_DOUBLE_EQ(g[0], 0.7);
  EXPECT_DOUBLE_EQ(g[1], -0.3);
  EXPECT_DOUBLE_EQ(g[2], 0.7);  // a tie counts as above

  run(RegressionLogCosh());
  EXPECT_EQ(g[1], std::tanh(-4.0));

  // Cauchy with scale 2 gives d x c^2 / (d^2 + c^2) and a hessian of 1 for every row.
  run(RegressionCauchy(2.0));
  EXPECT_DOUBLE_EQ(g[1], -4.0 * 4.0 / (16.0 + 4.0));
  EXPECT_EQ(h[1], 1.0);

  // With first argument 3 and second 0.5, 3 x 0.5^2 = 0.75, so g = 4 x d / (d^2 + 0.75) and h = 4
  // / 0.75.
  run(RegressionStudentT(3.0, 0.5));
  EXPECT_DOUBLE_EQ(g[1], 4.0 * -4.0 / (16.0 + 0.75));
  EXPECT_DOUBLE_EQ(h[1], 4.0 / 0.75);

  // Fair with c = 2 and d = -4 gives -8 / (4 + 2) and hessian 4 / 36.
  run(RegressionFair(2.0, 1e-6));
  EXPECT_DOUBLE_EQ(g[1], -4.0 * 2.0 / 6.0);
  EXPECT_DOUBLE_EQ(h[1], 4.0 / 36.0);

  // Huber with alpha 0.5: delta = lower median of |d| = 1.
  run(RegressionHuber(0.5));
  EXPECT_EQ(g[0], 1.0);
  EXPECT_EQ(g[1], -1.0);
  // A zero residual gives a zero gradient.
  EXPECT_EQ(g[2], 0.0);
}

TEST(RegressionObjectives, AdaptiveScalesAndDegenerateResiduals) {
  const double s[3] = {1, 2, 3};
  const float l[3] = {1, 2, 3};
  double g[3], h[3];
  // Perfect fit: Huber clamps to 1e-10 and yields zeros.
  RegressionHuber(0.9).GetGradients(s, 3, l, nullptr, g, h);
  for (double x : g) EXPECT_EQ(x, 0.0);
  // Fair with c 0 falls back to the scale 1e-10: c^2 / (0 + c)^2 = 1.
  RegressionFair(0.0, 1e-6).GetGradients(s, 3, l, nullptr, g, h);
  for (int i = 0; i < 3; ++i) { EXPECT_EQ(g[i], 0.0); EXPECT_EQ(h[i], 1.0); }

  // Non-zero residuals 0, 2, 4: robust scale = 1.4826 x 2.
  const float z[3] = {1, 0, -1};
  const double c = 1.4826 * 2.0;
  // A scale argument of 0 makes Cauchy use the robust scale c. StudentT does the same with a
  // negative second argument, giving 5 x 4 / (16 + 4c^2) for d = 4.
  RegressionCauchy(0.0).GetGradients(s, 3, z, nullptr, g, h);
  EXPECT_DOUBLE_EQ(g[2], 4.0 * c * c / (16.0 + c * c));
  RegressionStudentT(4.0, -1.0).GetGradients(s, 3, z, nullptr, g, h);
  EXPECT_DOUBLE_EQ(g[2], 5.0 * 4.0 / (16.0 + 4.0 * c * c));
  EXPECT_DOUBLE_EQ(h[2], 5.0 / (4.0 * c * c));
}

TEST(RegressionObjectives, Metrics) {
  const double s[2] = {1, 2};
  const float l[2] = {0, 0};
  // RMSE of residuals 1 and 2 is sqrt((1 + 4) / 2). The quantile metric charges over-prediction 1
  // - alpha per unit, so alpha 0.5 gives 0.5 x 3 / 2 = 0.75.
  EXPECT_EQ(RegressionL2().EvalMetric(s, 2, l, nullptr), std::sqrt(2.5));
  EXPECT_EQ(RegressionQuantile(0.5).EvalMetric(s, 2, l, nullptr), 0.75);
  EXPECT_DOUBLE_EQ(RegressionQuantile(0.9).EvalMetric(s, 2, l, nullptr), (0.1 + 0.2) / 2.0);
  // Huber, Fair, Cauchy, StudentT and LogCosh all report the mean absolute error (1 + 2) / 2 =
  // 1.5, whatever their parameters.
  EXPECT_EQ(RegressionHuber(0.9).EvalMetric(s, 2, l, nullptr), 1.5);
  EXPECT_EQ(RegressionFair(1, 1).EvalMetric(s, 2, l, nullptr), 1.5);
  EXPECT_EQ(RegressionCauchy(1).EvalMetric(s, 2, l, nullptr), 1.5);
  EXPECT_EQ(RegressionStudentT(4, 1).EvalMetric(s, 2, l, nullptr), 1.5);
  EXPECT_EQ(RegressionLogCosh().EvalMetric(s, 2, l, nullptr), 1.5);
  // Under-prediction by the quantile metric: r = 2 >= 0 weighs alpha.
  const float l2[1] = {3};
  EXPECT_DOUBLE_EQ(RegressionQuantile(0.9).EvalMetric(s, 1, l2, nullptr), 1.8);
}

// ---------------------------------------------------------------- binary

TEST(BinaryLoglossTest, StartScores) {
  BinaryLogloss o(1e-6);
  EXPECT_EQ(Start(o, MakeSet({0, 0, 1, 1})), 0.0);
  // All-positive labels clamp the rate to 1 - 1e-7 before taking the log-odds, so the start stays
  // finite near 16.1; all-negative labels clamp to 1e-7.
  const double all_pos = Start(o, MakeSet({1, 1, 1}));
  EXPECT_EQ(all_pos, std::log(0.9999999 / (1.0 - 0.9999999)));
  EXPECT_NEAR(all_pos, 16.118, 1e-3);
  EXPECT_EQ(Start(o, MakeSet({0, 0})), std::log(1e-7 / (1.0 - 1e-7)));
  EXPECT_EQ(Start(o, MakeSet({1, 0, 1}, {0, 0, 0})), 0.0);
  // Weights 3 and 1 give a weighted positive rate of 0.75, whose log-odds is log 3; all-zero
  // weights give 0, and an empty dataset gives no scores at all.
  EXPECT_DOUBLE_EQ(Start(o, MakeSet({1, 0}, {3, 1})), std::log(3.0));
  Dataset empty;
  EXPECT_TRUE(o.InitScores(empty).empty());
}

TEST(BinaryLoglossTest, GradientsAndMetric) {
  BinaryLogloss o(0.1);
  const double s[3] = {0.0, 40.0, -2.0};
  const float l[3] = {1, 1, 0};
  const float w[3] = {2, 3, 1};
  double g[3], h[3];
  o.GetGradients(s, 3, l, nullptr, g, h);
  // The gradient is p - y, so score 0 and label 1 give 0.5 - 1, and the hessian is p(1 - p) =
  // 0.25.
  EXPECT_EQ(g[0], -0.5);
  EXPECT_EQ(h[0], 0.25);
  EXPECT_EQ(h[1], 0.1);  // confident prediction: floored at h_min
  const double p2 = 1.0 / (std::exp(2.0) + 1.0);
  EXPECT_EQ(g[2], p2);
  EXPECT_EQ(h[2], std::max(0.1, (1.0 - p2) * p2));
  // Weights multiply after the floor: row 1's floored 0.1 becomes 0.3 under weight 3.
  o.GetGradients(s, 3, l, w, g, h);
  EXPECT_EQ(g[0], -1.0);
  EXPECT_EQ(h[0], 0.5);
  EXPECT_DOUBLE_EQ(h[1], 0.3);

  const double big[1] = {100.0};
  // p is clamped to [1e-15, 1 - 1e-15], so a confident correct row still costs about 1e-15 and a
  // confident wrong one at most -log(1e-15).
  const double m = o.EvalMetric(big, 1, l, nullptr);
  EXPECT_GT(m, 0.0);
  EXPECT_NEAR(m, 1.0e-15, 2e-16);
  const double wrong[1] = {-100.0};
  EXPECT_NEAR(o.EvalMetric(wrong, 1, l, nullptr), -std::log(1e-15), 1e-9);
  const double zero[2] = {0, 0};
  EXPECT_DOUBLE_EQ(o.EvalMetric(zero, 2, l, nullptr), std::log(2.0));
}

// The log-loss of every row by both logs, as the metric is stated.
double TwoLogMetric(const std::vector<double>& s, const std::vector<float>& l) {
  // DeterministicSum64 with cost 2 adds the terms in a fixed chunk order, and the clamp bounds
  // match the metric's, so the result can be compared byte for byte.
  return DeterministicSum64(s.size(), 2, [&](size_t i) {
           double p = 1.0 / (std::exp(-s[i]) + 1.0);
           p = std::min(p, 0.999999999999999);
           p = std::max(p, 1e-15);
           const double y = static_cast<double>(l[i]);
           return -(std::log(1.0 - p) * (1.0 - y) + std::log(p) * y);
         }) /
         static_cast<double>(s.size());
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  // Skipping memcmp for empty vectors keeps it from reading through the data pointers of empty
  // storage.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The metric takes one log for labels 0 and 1, and the end-of-iteration pass forms the update,
// the metric, the finite check and the next gradients at once: both must give the bytes of the
// separate, stated forms, for any thread count, with scores that overflow or underflow and labels
// that are not 0 or 1. Where the metric is not a number only its sign is printed: it is that of
// the first row that is not a number, p's sign when p is not a number, else the label's.
TEST(BinaryLoglossTest, OnePassUpdateMatchesSeparatePasses) {
  const BinaryLogloss o(1e-6);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // kExtremes drives scores to plus or minus 800, steps to plus or minus infinity and labels to
  // 0.5 and 3. kNanScore puts a NaN into a step and a label, and kNanLabel sets NaN labels of both
  // signs.
  enum Special { kNone, kExtremes, kNanScore, kNanLabel };
  // n runs from seven rows to both sides of 16384 and 40000. weighted decides whether w is passed.
  // gradients false passes no gradient buffer, so the pass must leave g and max_abs untouched.
  struct Case {
    int32_t n;
    bool weighted, gradients;
    Special special;
  } cases[] = {{7, false, true, kExtremes},     {7, true, true, kNanScore},
               {7, false, true, kNanLabel},     {16383, false, true, kNone},
               {16384, true, true, kExtremes},  {40000, false, true, kExtremes},
               {40000, true, false, kNone},     {40001, false, true, kNanScore}};
  const int saved = omp_get_max_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + (c.weighted ? " weighted" : "") + " special " +
                 std::to_string(c.special));
    // Seeding from n gives each case its own stream.
    Xorshift128Plus rng = SeedStream(static_cast<uint64_t>(c.n) + 3);
    const size_t n = static_cast<size_t>(c.n);
    std::vector<double> start(n), delta(n);
    std::vector<float> l(n), w(n);
    for (size_t i = 0; i < n; ++i) {
      start[i] = rng.NextUniform() * 60.0 - 30.0;
      delta[i] = rng.NextUniform() * 4.0 - 2.0;
      const double u = rng.NextUniform();
      // About 45% ones, 45% zeros, 5% negative zeros and 5% labels in [0.45, 0.5) that are neither
      // 0 nor 1.
      l[i] = u < 0.45 ? 1.0f : (u < 0.9 ? 0.0f : (u < 0.95 ? -0.0f : static_cast<float>(u - 0.5)));
      w[i] = static_cast<float>(0.5 + rng.NextUniform());
    }
    bool nan_metric = false, negative_nan = false;
    if (c.special == kExtremes) {
      start[0] = 800.0;   // exp(-s) underflows to 0
      start[1] = -800.0;  // exp(-s) overflows
      delta[2] = inf;
      delta[3] = -inf;
      l[4] = 0.5f;
      l[5] = 3.0f;
    } else if (c.special == kNanScore) {
      // Row 4's score is +NaN, so p is -NaN; row 5's label is +NaN, later.
      delta[4] = nan;
      l[5] = static_cast<float>(nan);
      w[4] = static_cast<float>(-nan);
      nan_metric = negative_nan = true;
    } else if (c.special == kNanLabel) {
      l[3] = static_cast<float>(nan);
      l[5] = static_cast<float>(-nan);
      nan_metric = true;
    }
    const float* wp = c.weighted ? w.data() : nullptr;
    // The separate passes.
    std::vector<double> ref_s = start;
    // Each step is scaled by 0.1, the same factor passed to UpdateScores below.
    for (size_t i = 0; i < n; ++i) ref_s[i] = delta[i] * 0.1 + ref_s[i];
    bool ref_finite = true;
    for (double x : ref_s) ref_finite = ref_finite && std::isfinite(x);
    const double ref_metric = TwoLogMetric(ref_s, l);
    std::vector<double> ref_g(n), ref_h(n);
    o.GetGradients(ref_s.data(), c.n, l.data(), wp, ref_g.data(), ref_h.data());
    for (int threads : {1, 8}) {
      omp_set_num_threads(threads);
      SCOPED_TRACE(threads);
      // EvalMetric gets no weights, yet the fused result must equal it even in weighted cases, so
      // the fused metric is unweighted too.
      const double metric = o.EvalMetric(ref_s.data(), c.n, l.data(), nullptr);
      // The buffers start at -1 so that cells the pass leaves unwritten stay visible.
      std::vector<double> s = start, g(n, -1.0), h(n, -1.0);
      bool finite = true;
      // -1 cannot be a maximum absolute value, so it shows whether the pass wrote max_abs.
      double max_abs = -1.0;
      const double fused = o.UpdateScores(delta.data(), 0.1, s.data(), c.n, l.data(), wp,
                                          c.gradients ? g.data() : nullptr, h.data(), &finite,
                                          &max_abs);
      EXPECT_EQ(std::memcmp(&fused, &metric, sizeof fused), 0);
      if (nan_metric) {
        EXPECT_TRUE(std::isnan(metric));
        EXPECT_EQ(std::signbit(metric), negative_nan);
      } else {
        EXPECT_EQ(std::memcmp(&metric, &ref_metric, sizeof metric), 0);
      }
      EXPECT_EQ(finite, ref_finite);
      // The infinite or NaN steps of kExtremes and kNanScore make some score non-finite, while NaN
      // labels leave every score finite.
      EXPECT_EQ(finite, c.special == kNone || c.special == kNanLabel);
      EXPECT_TRUE(SameBytes(s, ref_s));
      if (c.gradients) {
        EXPECT_TRUE(SameBytes(g, ref_g));
        EXPECT_TRUE(SameBytes(h, ref_h));
        double ref_max = 0.0;
        bool any_nan = false;
        for (double x : ref_g) {
          any_nan = any_nan || std::isnan(x);
          ref_max = std::max(ref_max, std::fabs(x));
        }
        // A NaN gradient must turn max_abs into NaN instead of being passed over by the max.
        if (any_nan) {
          EXPECT_TRUE(std::isnan(max_abs));
        } else {
          EXPECT_EQ(max_abs, ref_max);
        }
      } else {
        EXPECT_EQ(max_abs, -1.0);
        EXPECT_TRUE(SameBytes(g, std::vector<double>(n, -1.0)));
      }
      // A cleared flag stays cleared.
      bool cleared = false;
      std::vector<double> again = start;
      // The call passes no gradient, hessian or max_abs outputs.
      o.UpdateScores(delta.data(), 0.1, again.data(), c.n, l.data(), wp, nullptr, nullptr, &cleared);
      EXPECT_FALSE(cleared);
    }
  }
  omp_set_num_threads(saved);
}

// ---------------------------------------------------------------- multiclass

TEST(MulticlassSoftmaxTest, GradientsAndMetric) {
  MulticlassSoftmax o(3, 1e-6);
  // InitScores gives NumOutputs zeros per row: 2 rows x 3 classes.
  EXPECT_EQ(o.InitScores(MakeSet({0, 1})), std::vector<double>(6, 0.0));
  const double s[6] = {0, 0, 0, 1, 3, 2};
  const float l[2] = {2.0f, 1.9f};  // 1.9 is class 1
  double g[6], h[6];
  o.GetGradients(s, 2, l, nullptr, g, h);
  // Equal scores give each class exp(0) / (3 + 1e-15), since the denominator carries an extra
  // 1e-15; label 2 subtracts 1 from its own class only.
  const double p = 1.0 / (3.0 + 1e-15);
  EXPECT_EQ(g[0], p);
  EXPECT_EQ(g[1], p);
  EXPECT_EQ(g[2], p - 1.0);
  EXPECT_EQ(h[0], (1.0 - p) * p);
  // Row 1 subtracts its largest score 3 before exponentiating, so the sum is exp(-2) + exp(0) +
  // exp(-1), and class 1 holds that largest score.
  const double e = std::exp(-2.0) + 1.0 + std::exp(-1.0);
  EXPECT_NEAR(g[4], 1.0 / e - 1.0, 1e-14);
  EXPECT_NEAR(g[5], std::exp(-1.0) / e, 1e-14);

  // The metric is the mean of -log p for each row's class: log 3 for row 0 and log e for row 1.
  EXPECT_DOUBLE_EQ(o.EvalMetric(s, 1, l, nullptr), std::log(3.0));
  EXPECT_DOUBLE_EQ(o.EvalMetric(s, 2, l, nullptr), (std::log(3.0) + std::log(e)) / 2.0);

  const float w[2] = {2, 0.5f};
  double gw[6], hw[6];
  o.GetGradients(s, 2, l, w, gw, hw);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(gw[k], 2.0 * g[k]);
    EXPECT_EQ(hw[3 + k], 0.5 * h[3 + k]);
  }

  // A confident row: hessian floors at h_min x w.
  MulticlassSoftmax floored(2, 0.1);
  const double c[2] = {50, 0};
  const float cl[1] = {0};
  floored.GetGradients(c, 1, cl, w, g, h);
  EXPECT_EQ(h[0], 0.2);
  EXPECT_EQ(h[1], 0.2);
}

TEST(MulticlassSoftmaxTest, ManyClassesUseHeapScratch) {
  // Class counts of 64 and more are checked against a serial softmax that uses the same max shift
  // and 1e-15 term, so every probability must match exactly.
  for (int32_t K : {64, 65, 130}) {
    MulticlassSoftmax o(K, 0.0);
    std::vector<double> s(static_cast<size_t>(K) * 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<double>(i));
    const float l[2] = {static_cast<float>(K - 1), 0.0f};
    std::vector<double> g(s.size()), h(s.size());
    o.GetGradients(s.data(), 2, l, nullptr, g.data(), h.data());
    for (int r = 0; r < 2; ++r) {
      double m = s[r * K];
      for (int k = 1; k < K; ++k) m = std::max(m, s[r * K + k]);
      double sum = 0;
      for (int k = 0; k < K; ++k) sum += std::exp(s[r * K + k] - m);
      const int y = r == 0 ? K - 1 : 0;
      for (int k = 0; k < K; ++k) {
        const double pk = std::exp(s[r * K + k] - m) / (sum + 1e-15);
        EXPECT_EQ(g[r * K + k], k == y ? pk - 1.0 : pk) << K << " " << r << " " << k;
      }
    }
  }
}

TEST(MulticlassSoftmaxTest, LabelsThatNameNoClassAreRefused) {
  MulticlassSoftmax o(3, 1e-6);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {3.0f, 3.5f, -1.0f, -7.0f, inf, -inf, nan, 1e30f}) {
    SCOPED_TRACE(bad);
    // Row 2 holds the bad label, so each check must name row 2.
    Dataset d = MakeSet({0, 1, bad, 2});
    try {
      o.Init(d);
      FAIL() << "accepted";
    } catch (const DataError& e) {
      EXPECT_NE(std::string(e.what()).find("row 2"), std::string::npos) << e.what();
    }
    EXPECT_THROW(CheckObjectiveLabels(o, d.labels.data(), 4), DataError);
    const double s[12] = {};
    EXPECT_THROW(o.EvalMetric(s, 4, d.labels.data(), nullptr), DataError);
    // The gradient pass treats no class as that row's target.
    double g[12], h[12];
    // Row 2's cells start at 2 x 3 = 6; with no target class, each of its gradients is a positive
    // probability.
    o.GetGradients(s, 4, d.labels.data(), nullptr, g, h);
    for (int k = 0; k < 3; ++k) EXPECT_GT(g[6 + k], 0.0);
  }
  try {
    // 2.5 truncates to class 2, so row 2 is the first refused, and the message prints the raw
    // label.
    o.Init(MakeSet({0, 2.5f, 7.25f}));
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(),
                 "Multiclass label at row 2 is 7.25; labels must be finite and truncate to a "
                 "class in [0, 3)");
  }
  // Truncation toward zero: -0.5 is class 0 and 2.999 is class 2.
  const Dataset ok = MakeSet({-0.5f, 2.999f, 0, 1});
  EXPECT_NO_THROW(o.Init(ok));
  EXPECT_NO_THROW(CheckObjectiveLabels(o, ok.labels.data(), 4));
  // Other objectives accept any label.
  const float any[1] = {-5.5f};
  // Only the multiclass objective refuses labels here; a label of -5.5 passes the binary and L2
  // checks.
  EXPECT_NO_THROW(CheckObjectiveLabels(BinaryLogloss(1e-6), any, 1));
  EXPECT_NO_THROW(CheckObjectiveLabels(RegressionL2(), any, 1));
}

// ---------------------------------------------------------------- thread-count independence

struct Outputs {
  std::vector<double> grad, hess;
  double metric;
};

// Sets the thread count, then writes n x NumOutputs gradient and hessian cells and the unweighted
// metric.
Outputs RunWith(int threads, const Objective& o, const std::vector<double>& s,
                const std::vector<float>& l, const float* w, int32_t n) {
  omp_set_num_threads(threads);
  const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(o.NumOutputs());
  Outputs out{std::vector<double>(cells), std::vector<double>(cells), 0.0};
  o.GetGradients(s.data(), n, l.data(), w, out.grad.data(), out.hess.data());
  out.metric = o.EvalMetric(s.data(), n, l.data(), nullptr);
  return out;
}

// Scores are uniform in [-3, 3). Labels are whole classes when there are several outputs, values
// in [-1, 3) for regression, and 0 or 1 for binary. Each weighting must give the same bytes under
// one and eight threads and a finite metric.
void ExpectSameBits(const Objective& o, int32_t n, uint64_t seed) {
  const int32_t K = o.NumOutputs();
  Xorshift128Plus rng = SeedStream(seed);
  std::vector<double> s(static_cast<size_t>(n) * static_cast<size_t>(K));
  for (double& x : s) x = rng.NextUniform() * 6.0 - 3.0;
  std::vector<float> l(static_cast<size_t>(n)), w(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double u = rng.NextUniform();
    // trunc(u x K) lies in [0, K), so every label names a class.
    l[i] = K > 1 ? static_cast<float>(static_cast<int>(u * K)) : static_cast<float>(u * 4.0 - 1.0);
    if (o.MetricName() == "binary_logloss") l[i] = u < 0.4 ? 1.0f : 0.0f;
    w[i] = static_cast<float>(0.5 + rng.NextUniform());
  }
  const int saved = omp_get_max_threads();
  for (const float* wp : {static_cast<const float*>(nullptr), static_cast<const float*>(w.data())}) {
    const Outputs a = RunWith(1, o, s, l, wp, n);
    const Outputs b = RunWith(8, o, s, l, wp, n);
    ASSERT_EQ(std::memcmp(a.grad.data(), b.grad.data(), a.grad.size() * sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(a.hess.data(), b.hess.data(), a.hess.size() * sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(&a.metric, &b.metric, sizeof(double)), 0);
    ASSERT_TRUE(std::isfinite(a.metric));
  }
  omp_set_num_threads(saved);
}

TEST(ObjectiveThreads, SameBitsForOneAndEightThreads) {
  std::vector<std::unique_ptr<Objective>> objectives;
  objectives.push_back(std::make_unique<RegressionL2>());
  objectives.push_back(std::make_unique<RegressionHuber>(0.9));
  objectives.push_back(std::make_unique<RegressionQuantile>(0.3));
  objectives.push_back(std::make_unique<RegressionFair>(0.0, 1e-6));
  objectives.push_back(std::make_unique<RegressionCauchy>(0.0));
  objectives.push_back(std::make_unique<RegressionStudentT>(4.0, 0.0));
  objectives.push_back(std::make_unique<RegressionLogCosh>());
  objectives.push_back(std::make_unique<BinaryLogloss>(1e-6));
  // Around the gradient threshold (16384 rows) and the metric thresholds (32768 rows for cost 1,
  // 16384 for the binary cost 2).
  for (const auto& o : objectives) {
    // Sizes on both sides of 16384 and 32768 rows.
    for (int32_t n : {16383, 16384, 32767, 32768}) {
      SCOPED_TRACE(o->MetricName() + " n=" + std::to_string(n));
      ExpectSameBits(*o, n, static_cast<uint64_t>(n));
    }
  }
  // Multiclass with 4 classes: cells n x 4 cross 16384 (gradients) and 32768 (metric).
  MulticlassSoftmax mc(4, 1e-6);
  for (int32_t n : {4095, 4096, 8191, 8192}) {
    SCOPED_TRACE("multiclass n=" + std::to_string(n));
    ExpectSameBits(mc, n, static_cast<uint64_t>(n));
  }
  MulticlassSoftmax wide(70, 1e-6);
  // 70 classes over 600 rows gives 42000 cells per buffer.
  ExpectSameBits(wide, 600, 7);
}

}  // namespace
}  // namespace ferrowick
