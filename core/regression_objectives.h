/*
 * Declares the seven regression objectives, each overriding InitScores, GetGradients, EvalMetric
 * and MetricName of Objective. Constructors only store the loss parameters, which the const
 * methods read on every call, so one object can serve repeated gradient passes. Huber, Fair,
 * Cauchy and Student-t derive per-call quantities (a clamp or a scale) from the residuals passed
 * in instead of keeping state between calls. The metric is rmse for squared error, quantile for
 * the quantile loss and mae for the other five.
 */
#pragma once
// Real-valued losses: squared error, Huber, quantile (also absolute error), Fair, Cauchy,
// Student-t and log-cosh. One output per row; d = score - label throughout.
#include "core/objective.h"

namespace ferrowick {

// Squared error with no parameters: weighted-mean start, gradient d w, hessian w.
class RegressionL2 : public Objective {
 public:
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  // Root mean squared error over the rows, unweighted.
  std::string MetricName() const override { return "rmse"; }
};

// Gradient clamp is the alpha-quantile of |d| over the current rows, recomputed every call.
class RegressionHuber : public Objective {
 public:
  explicit RegressionHuber(double alpha) : alpha_(alpha) {}
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "mae"; }

 private:
  // Quantile level applied to |d| to pick the clamp; GetGradients floors the result at 1e-10.
  double alpha_;
};

class RegressionQuantile : public Objective {
 public:
  // alpha is the target quantile: InitScores, the gradient signs and the pinball metric all read
  // it.
  explicit RegressionQuantile(double alpha) : alpha_(alpha) {}
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "quantile"; }

 private:
  // Read by InitScores, the 1 - alpha / -alpha gradients and the pinball metric.
  double alpha_;
};

// c <= 0 means the robust scale of the current residuals, recomputed every call.
class RegressionFair : public Objective {
 public:
  // h_min is the floor on the unweighted hessian, which otherwise falls toward 0 for large |d|.
  RegressionFair(double c, double h_min) : c_(c), h_min_(h_min) {}
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "mae"; }

 private:
  double c_;
  // Compared with c^2 / (|d| + c)^2 before the row weight multiplies it.
  double h_min_;
};

// c <= 0 means the robust scale of the current residuals, recomputed every call.
class RegressionCauchy : public Objective {
 public:
  // c is the configured scale; a value that is not positive makes GetGradients call RobustScale.
  explicit RegressionCauchy(double c) : c_(c) {}
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "mae"; }

 private:
  double c_;
};

// scale <= 0 means the robust scale of the current residuals, recomputed every call.
class RegressionStudentT : public Objective {
 public:
  // df is the degrees of freedom; it appears in both the gradient denominator and the constant
  // hessian.
  RegressionStudentT(double df, double scale) : df_(df), scale_(scale) {}
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "mae"; }

 private:
  double df_;
  // Scale s; s^2 multiplies df in the gradient denominator and divides the hessian.
  double scale_;
};

// Log-cosh loss without parameters: median start, gradient tanh(d) w, hessian w.
class RegressionLogCosh : public Objective {
 public:
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "mae"; }
};

}  // namespace ferrowick
