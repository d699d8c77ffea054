/*
 * Computes starting scores, per-row gradients and hessians, and evaluation metrics for seven
 * regression losses, with d = score - label throughout. Each InitScores returns one constant per
 * training row: the weighted label mean for squared error and a label quantile for the others.
 * Each GetGradients writes grad and hess for n rows, running its loops under OpenMP once n reaches
 * kParallelRows. Losses whose hessian is just the row weight share GradientPass; Fair and
 * Student-t write their own loops. Fair, Cauchy and Student-t measure their scale with RobustScale
 * over the current rows whenever the configured one is not positive, and every EvalMetric sums its
 * rows through DeterministicSum64.
 */
#include "core/regression_objectives.h"

#include <algorithm>
#include <cmath>

#include "core/random.h"

namespace ferrowick {

namespace {

// Below this many rows the per-row loops run on one thread; the OpenMP if clause only shares them
// out from here on.
constexpr int32_t kParallelRows = 16384;

std::vector<double> Constant(const Dataset& train, double value) {
  // A negative num_data yields an empty vector instead of a huge size_t length.
  return std::vector<double>(static_cast<size_t>(train.num_data > 0 ? train.num_data : 0), value);
}

double LabelQuantile(const Dataset& train, double q) {
  // The labels are copied into doubles and that copy is moved into QuantileOf, so train.labels
  // itself is never reordered.
  std::vector<double> v(train.labels.begin(), train.labels.end());
  return QuantileOf(std::move(v), q);
}

// Unweighted mean of |score - label|: the metric for Huber, Fair, Cauchy, Student-t and log-cosh.
double MeanAbsoluteError(const double* scores, int32_t n, const float* labels) {
  const double sum = DeterministicSum64(static_cast<size_t>(n), 1, [&](size_t i) {
    return std::fabs(scores[i] - static_cast<double>(labels[i]));
  });
  return sum / static_cast<double>(n);
}

// Rows where the loss has constant curvature: h = w, or 1 without weights.
template <typename GradFn>
void GradientPass(int32_t n, const double* scores, const float* labels, const float* weights,
                  double* grad, double* hess, GradFn g_of) {
  // Testing weights once, outside the loops, keeps the null check out of every row. g_of receives
  // d and the row weight (1.0 without weights) and returns the gradient, while hess is the weight
  // itself. For example, with squared error, d = 0.5 and w = 2 give grad 1.0 and hess 2.
  if (weights) {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      const double d = scores[i] - static_cast<double>(labels[i]);
      const double w = static_cast<double>(weights[i]);
      grad[i] = g_of(d, w);
      hess[i] = w;
    }
  } else {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      const double d = scores[i] - static_cast<double>(labels[i]);
      grad[i] = g_of(d, 1.0);
      hess[i] = 1.0;
    }
  }
}

}  // namespace

// ---- squared error ----

std::vector<double> RegressionL2::InitScores(const Dataset& train) const {
  // Weighted label mean. For example, labels 1 and 3 with weights 1 and 3 give (1 + 9) / 4 = 2.5.
  // Without weights the divisor is num_data, not labels.size().
  double sum = 0.0;
  double total = 0.0;
  const size_t n = train.labels.size();
  if (!train.weights.empty()) {
    for (size_t i = 0; i < n; ++i) {
      const double w = static_cast<double>(train.weights[i]);
      sum += static_cast<double>(train.labels[i]) * w;
      total += w;
    }
  } else {
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(train.labels[i]);
    total = static_cast<double>(train.num_data);
  }
  // A total that is not positive (no rows, or weights summing to zero or less) starts every row at
  // 0 instead of dividing.
  return Constant(train, total > 0.0 ? sum / total : 0.0);
}

void RegressionL2::GetGradients(const double* scores, int32_t n, const float* labels,
                                const float* weights, double* grad, double* hess) const {
  // Derivative of w d^2 / 2; the curvature w comes from GradientPass.
  GradientPass(n, scores, labels, weights, grad, hess, [](double d, double w) { return d * w; });
}

double RegressionL2::EvalMetric(const double* scores, int32_t n, const float* labels,
                                const std::vector<int32_t>*) const {
  const double sum = DeterministicSum64(static_cast<size_t>(n), 1, [&](size_t i) {
    const double d = scores[i] - static_cast<double>(labels[i]);
    return d * d;
  });
  // Root mean squared error, unweighted; the group boundaries are ignored.
  return std::sqrt(sum / static_cast<double>(n));
}

// ---- Huber ----

std::vector<double> RegressionHuber::InitScores(const Dataset& train) const {
  return Constant(train, LabelQuantile(train, 0.5));
}

void RegressionHuber::GetGradients(const double* scores, int32_t n, const float* labels,
                                   const float* weights, double* grad, double* hess) const {
  // r holds |d| for each row, so the clamp follows how far the current scores are from the labels.
  std::vector<double> r(static_cast<size_t>(n > 0 ? n : 0));
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
  for (int32_t i = 0; i < n; ++i) r[i] = std::fabs(scores[i] - static_cast<double>(labels[i]));
  // The 1e-10 floor keeps a perfect fit (all |d| zero) from clamping every gradient to exactly 0.
  // For example, with delta = 1, d = 3 gives grad w and d = -0.4 gives -0.4 w.
  const double delta = std::max(QuantileOf(std::move(r), alpha_), 1e-10);
  GradientPass(n, scores, labels, weights, grad, hess, [delta](double d, double w) {
    return std::min(std::max(d, -delta), delta) * w;
  });
}

double RegressionHuber::EvalMetric(const double* scores, int32_t n, const float* labels,
                                   const std::vector<int32_t>*) const {
  return MeanAbsoluteError(scores, n, labels);
}

// ---- quantile / absolute error ----

std::vector<double> RegressionQuantile::InitScores(const Dataset& train) const {
  // Starts every row at the alpha-quantile of the labels, the constant that minimises the pinball
  // loss below.
  return Constant(train, LabelQuantile(train, alpha_));
}

void RegressionQuantile::GetGradients(const double* scores, int32_t n, const float* labels,
                                      const float* weights, double* grad, double* hess) const {
  // Pinball gradient: a score at or above the label gets 1 - alpha and one below it gets -alpha.
  // For example, alpha 0.9 gives 0.1 and -0.9, which pushes scores up toward the 90th percentile.
  // Ties count as above, and the hessian is the constant w.
  const double above = 1.0 - alpha_;
  const double below = -alpha_;
  if (weights) {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      const double w = static_cast<double>(weights[i]);
      grad[i] = (scores[i] >= static_cast<double>(labels[i]) ? above : below) * w;
      hess[i] = w;
    }
  } else {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      grad[i] = scores[i] >= static_cast<double>(labels[i]) ? above : below;
      hess[i] = 1.0;
    }
  }
}

double RegressionQuantile::EvalMetric(const double* scores, int32_t n, const float* labels,
                                      const std::vector<int32_t>*) const {
  const double alpha = alpha_;
  const double sum = DeterministicSum64(static_cast<size_t>(n), 1, [&](size_t i) {
    const double r = static_cast<double>(labels[i]) - scores[i];
    // r = label - score. Under-prediction costs alpha r, and over-prediction costs (alpha - 1) r,
    // which is also positive. For example, alpha 0.9 and r = -2 give 0.2.
    return r >= 0.0 ? r * alpha : r * (alpha - 1.0);
  });
  return sum / static_cast<double>(n);
}

// ---- Fair ----

std::vector<double> RegressionFair::InitScores(const Dataset& train) const {
  return Constant(train, LabelQuantile(train, 0.5));
}

void RegressionFair::GetGradients(const double* scores, int32_t n, const float* labels,
                                  const float* weights, double* grad, double* hess) const {
  // The gradient d c / (|d| + c) never exceeds c in size, and the hessian c^2 / (|d| + c)^2
  // shrinks as |d| grows. For example, c = 1 and d = 3 give t = 4, grad 0.75 and hess 0.0625.
  const double c = c_ > 0.0 ? c_ : RobustScale(scores, labels, n);
  const double c2 = c * c;
  const double h_min = h_min_;
  if (weights) {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      const double d = scores[i] - static_cast<double>(labels[i]);
      const double w = static_cast<double>(weights[i]);
      const double t = std::fabs(d) + c;
      grad[i] = d * c * w / t;
      // h_min floors the curvature before the weight is applied, so rows far from their labels
      // keep a hessian of at least h_min w.
      hess[i] = std::max(h_min, c2 / (t * t)) * w;
    }
  } else {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      const double d = scores[i] - static_cast<double>(labels[i]);
      const double t = std::fabs(d) + c;
      grad[i] = d * c / t;
      hess[i] = std::max(h_min, c2 / (t * t));
    }
  }
}

double RegressionFair::EvalMetric(const double* scores, int32_t n, const float* labels,
                                  const std::vector<int32_t>*) const {
  return MeanAbsoluteError(scores, n, labels);
}

// ---- Cauchy ----

std::vector<double> RegressionCauchy::InitScores(const Dataset& train) const {
  return Constant(train, LabelQuantile(train, 0.5));
}

void RegressionCauchy::GetGradients(const double* scores, int32_t n, const float* labels,
                                    const float* weights, double* grad, double* hess) const {
  // c is the configured value when positive, otherwise RobustScale of this call's rows.
  const double c = c_ > 0.0 ? c_ : RobustScale(scores, labels, n);
  const double c2 = c * c;
  // The gradient d c^2 / (d^2 + c^2) rises and then falls with |d|. For example, with c = 1, d = 1
  // gives 0.5 and d = 10 gives about 0.099, so outliers pull weakly. The hessian is the constant
  // w.
  GradientPass(n, scores, labels, weights, grad, hess,
               [c2](double d, double w) { return d * w * c2 / (d * d + c2); });
}

double RegressionCauchy::EvalMetric(const double* scores, int32_t n, const float* labels,
                                    const std::vector<int32_t>*) const {
  return MeanAbsoluteError(scores, n, labels);
}

// ---- Student-t ----

std::vector<double> RegressionStudentT::InitScores(const Dataset& train) const {
  return Constant(train, LabelQuantile(train, 0.5));
}

void RegressionStudentT::GetGradients(const double* scores, int32_t n, const float* labels,
                                      const float* weights, double* grad, double* hess) const {
  // The gradient is (df + 1) d / (d^2 + df s^2), and the hessian is the constant (df + 1) / (df
  // s^2), times w when weighted. For example, df = 3 and scale 1 give k1 = 3 and k2 = 4/3, and d =
  // 1 gives grad 4 / 4 = 1.
  const double scale = scale_ > 0.0 ? scale_ : RobustScale(scores, labels, n);
  const double df = df_;
  const double s2 = scale * scale;
  const double k1 = df * s2;
  const double k2 = (df + 1.0) / (df * s2);
  const double a = 1.0 + df;
  if (weights) {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      const double d = scores[i] - static_cast<double>(labels[i]);
      const double w = static_cast<double>(weights[i]);
      grad[i] = a * w * d / (d * d + k1);
      hess[i] = w * k2;
    }
  } else {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (int32_t i = 0; i < n; ++i) {
      const double d = scores[i] - static_cast<double>(labels[i]);
      grad[i] = a * d / (d * d + k1);
      hess[i] = k2;
    }
  }
}

double RegressionStudentT::EvalMetric(const double* scores, int32_t n, const float* labels,
                                      const std::vector<int32_t>*) const {
  return MeanAbsoluteError(scores, n, labels);
}

// ---- log-cosh ----

std::vector<double> RegressionLogCosh::InitScores(const Dataset& train) const {
  return Constant(train, LabelQuantile(train, 0.5));
}

void RegressionLogCosh::GetGradients(const double* scores, int32_t n, const float* labels,
                                     const float* weights, double* grad, double* hess) const {
  // tanh(d) is the derivative of log cosh(d), so the gradient stays within [-w, w]; the hessian is
  // the constant w.
  GradientPass(n, scores, labels, weights, grad, hess,
               [](double d, double w) { return std::tanh(d) * w; });
}

double RegressionLogCosh::EvalMetric(const double* scores, int32_t n, const float* labels,
                                     const std::vector<int32_t>*) const {
  return MeanAbsoluteError(scores, n, labels);
}

}  // namespace ferrowick
