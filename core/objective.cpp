/*
 * Turns the objective name in a Config into an Objective and holds helpers shared by the
 * objectives. Regression aliases are first reduced to one canonical name, which both
 * CreateObjective and IsRegressionObjective rely on. Only names that are not regression aliases
 * are then matched as binary, multiclass or ranking objectives. QuantileOf and RobustScale give a
 * nearest-rank quantile and a median-based scale of residuals.
 */
#include "core/objective.h"

#include <algorithm>
#include <cmath>

#include "core/classification_objectives.h"
#include "core/errors.h"
#include "core/rank_objective.h"
#include "core/regression_objectives.h"

namespace ferrowick {

Objective::~Objective() = default;
// Defaults for objectives that need no per-run setup, have one output per row and use no query
// groups.
void Objective::Init(const Dataset&) {}
int32_t Objective::NumOutputs() const { return 1; }
bool Objective::NeedsGroups() const { return false; }

std::string CanonicalObjectiveName(const std::string& o) {
  if (o == "regression" || o == "regression_l2" || o == "l2" || o == "mse" || o == "rmse") return "l2";
  if (o == "mae" || o == "regression_l1" || o == "l1") return "mae";
  if (o == "huber") return "huber";
  if (o == "quantile" || o == "pinball") return "quantile";
  if (o == "fair") return "fair";
  if (o == "cauchy") return "cauchy";
  if (o == "student_t" || o == "studentt") return "student_t";
  if (o == "log_cosh" || o == "logcosh") return "log_cosh";
  return "";
}

std::unique_ptr<Objective> CreateObjective(const Config& config) {
  const std::string canonical = CanonicalObjectiveName(config.objective);
  const std::string& name = canonical.empty() ? config.objective : canonical;
  // A name that is a regression alias never reaches the classification and ranking matches in the
  // else branch.
  if (!canonical.empty()) {
    if (name == "l2") return std::make_unique<RegressionL2>();
    // mae is trained as the 0.5 quantile loss.
    if (name == "mae") return std::make_unique<RegressionQuantile>(0.5);
    if (name == "huber") return std::make_unique<RegressionHuber>(config.huber_alpha);
    if (name == "quantile") return std::make_unique<RegressionQuantile>(config.quantile_alpha);
    if (name == "fair") return std::make_unique<RegressionFair>(config.fair_c, config.h_min);
    if (name == "cauchy") return std::make_unique<RegressionCauchy>(config.cauchy_c);
    if (name == "student_t")
      return std::make_unique<RegressionStudentT>(config.student_t_df, config.student_t_scale);
    if (name == "log_cosh") return std::make_unique<RegressionLogCosh>();
  } else {
    if (name == "binary" || name == "binary_crossentropy")
      return std::make_unique<BinaryLogloss>(config.h_min);
    if (name == "multiclass" || name == "softmax")
      return std::make_unique<MulticlassSoftmax>(config.num_class, config.h_min);
    if (name == "lambdarank" || name == "rank")
      return std::make_unique<LambdaRankObjective>(config.sigma_rank, config.ndcg_truncation,
                                                   config.max_pairs_per_group, config.h_min,
                                                   config.seed);
  }
  throw ConfigError("Unknown objective: " + config.objective +
                    ". Supported: regression (mse/l2), mae (l1), huber, quantile, fair, cauchy, "
                    "student_t, log_cosh, binary, multiclass, lambdarank");
}

bool IsRegressionObjective(const Config& config) {
  return !CanonicalObjectiveName(config.objective).empty();
}

void CheckObjectiveLabels(const Objective& objective, const float* labels, int32_t n) {
  // Only the multiclass objective checks labels; every other objective accepts any labels here.
  if (const auto* multiclass = dynamic_cast<const MulticlassSoftmax*>(&objective)) {
    multiclass->CheckLabels(labels, n);
  }
}

double QuantileOf(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  const double a = static_cast<double>(values.size() - 1);
  // Example: 5 values with q = 0.5 give p = 2, so k = 2, the middle value; q = 0.9 gives p = 3.6,
  // truncated to k = 3.
  double p = a * q;
  if (!(p > 0.0)) p = 0.0;  // also a NaN q
  // A q above 1 clamps to the last position, the maximum.
  p = std::min(p, a);
  const size_t k = static_cast<size_t>(p);
  // NaN sorts after every number, so the selection sees a strict weak order on any input.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                   [](double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); });
  return values[k];
}

double RobustScale(const double* scores, const float* labels, int32_t n) {
  // For n of 0 or below the vector is empty, QuantileOf returns 0 and the scale falls to the 1e-10
  // floor.
  std::vector<double> r(static_cast<size_t>(n > 0 ? n : 0));
#pragma omp parallel for schedule(static) if (n >= 16384)
  for (int32_t i = 0; i < n; ++i) r[i] = std::fabs(scores[i] - static_cast<double>(labels[i]));
  // With an even count QuantileOf takes the lower of the two middle residuals. When more than half
  // the residuals are 0, the median is 0 and the floor keeps the scale positive.
  const double s = 1.4826 * QuantileOf(std::move(r), 0.5);
  return std::max(s, 1e-10);
}

}  // namespace ferrowick
