#pragma once
// The loss family of a training run: start scores, per-row gradients and hessians, and the
// evaluation metric. Objectives are made by name from a Config and live for one run.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"

namespace ferrowick {

class Objective {
 public:
  virtual ~Objective();

  // Prepares per-run state from the training set; called before anything else.
  virtual void Init(const Dataset& train);

  // num_data x NumOutputs() start scores, row-major, every row equal.
  virtual std::vector<double> InitScores(const Dataset& train) const = 0;

  // All arrays are row-major n x NumOutputs(); weights may be null.
  virtual void GetGradients(const double* scores, int32_t n, const float* labels,
                            const float* weights, double* grad, double* hess) const = 0;

  // Lower is better; weights never enter. group_boundaries may be null or empty.
  virtual double EvalMetric(const double* scores, int32_t n, const float* labels,
                            const std::vector<int32_t>* group_boundaries) const = 0;

  virtual std::string MetricName() const = 0;
  virtual int32_t NumOutputs() const;
  virtual bool NeedsGroups() const;
};

// The regression family name ("l2", "mae", "huber", "quantile", "fair", "cauchy", "student_t",
// "log_cosh"), or "" for any other value. Exact, case-sensitive comparison.
std::string CanonicalObjectiveName(const std::string& objective);

// Throws ConfigError for an unknown objective name.
std::unique_ptr<Objective> CreateObjective(const Config& config);

bool IsRegressionObjective(const Config& config);

// Throws DataError when a set's labels cannot be used by this objective (only the multiclass
// objective has such a check: every label must truncate to a class in [0, num_class)). The
// training loop calls it for a validation set; Init runs the same check on the training set.
void CheckObjectiveLabels(const Objective& objective, const float* labels, int32_t n);

// The value a full ascending sort would put at position trunc(clamp((count - 1) * q)); no
// interpolation. Reorders `values`. Empty input gives 0.
double QuantileOf(std::vector<double> values, double q);

// 1.4826 x the median absolute residual, at least 1e-10.
double RobustScale(const double* scores, const float* labels, int32_t n);

}  // namespace ferrowick
