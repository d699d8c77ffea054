#pragma once
// Binary log-loss (one log-odds score per row) and multiclass softmax (num_class scores per row,
// row-major: row i, class k at i * num_class + k).
#include "core/objective.h"

namespace ferrowick {

class BinaryLogloss : public Objective {
 public:
  explicit BinaryLogloss(double h_min) : h_min_(h_min) {}
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "binary_logloss"; }

  // The end of a boosting iteration in one pass over the rows: scores[i] = delta[i] * lr +
  // scores[i], then of the new scores whether all are finite, EvalMetric and, when grad is not
  // null, GetGradients; every value has the bits that the separate calls give. Returns the
  // metric and clears *finite when a new score is infinite or not a number. With grad, and
  // max_abs_grad not null, *max_abs_grad = the largest |grad[i]|, or NaN when one is NaN.
  double UpdateScores(const double* delta, double lr, double* scores, int32_t n, const float* labels,
                      const float* weights, double* grad, double* hess, bool* finite,
                      double* max_abs_grad = nullptr) const;

 private:
  double h_min_;
};

class MulticlassSoftmax : public Objective {
 public:
  MulticlassSoftmax(int32_t num_class, double h_min) : num_class_(num_class), h_min_(h_min) {}

  // Refuses training labels that do not name a class (see CheckLabels).
  void Init(const Dataset& train) override;
  std::vector<double> InitScores(const Dataset& train) const override;
  // A row whose label names no class gets no target class.
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  // Throws DataError (as CheckLabels) on a label that names no class.
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "multi_logloss"; }
  int32_t NumOutputs() const override { return num_class_; }

  // Throws DataError naming the first row whose label is not finite or does not truncate toward
  // zero to a class in [0, num_class).
  void CheckLabels(const float* labels, int32_t n) const;

  // The class of a label, or -1 when it names none.
  int32_t ClassOf(float label) const {
    const double v = static_cast<double>(label);
    if (!(v > -1.0 && v < static_cast<double>(num_class_))) return -1;  // also NaN
    return static_cast<int32_t>(v);
  }

 private:
  int32_t num_class_;
  double h_min_;
};

}  // namespace ferrowick
