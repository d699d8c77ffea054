#include "core/classification_objectives.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/errors.h"
#include "core/random.h"

namespace ferrowick {

namespace {
constexpr int64_t kParallelCells = 16384;
constexpr int32_t kStackClasses = 64;
}  // namespace

// ---- binary log-loss ----

std::vector<double> BinaryLogloss::InitScores(const Dataset& train) const {
  const size_t n = train.labels.size();
  double p = 0.5;
  if (!train.weights.empty()) {
    double sum = 0.0;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double w = static_cast<double>(train.weights[i]);
      sum += static_cast<double>(train.labels[i]) * w;
      total += w;
    }
    if (n > 0 && total > 0.0) p = sum / total;
  } else if (train.num_data > 0) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(train.labels[i]);
    p = sum / static_cast<double>(train.num_data);
  }
  p = std::min(p, 0.9999999);
  p = std::max(p, 1e-7);
  return std::vector<double>(static_cast<size_t>(train.num_data > 0 ? train.num_data : 0),
                             std::log(p / (1.0 - p)));
}

void BinaryLogloss::GetGradients(const double* scores, int32_t n, const float* labels,
                                 const float* weights, double* grad, double* hess) const {
  const double h_min = h_min_;
  if (weights) {
#pragma omp parallel for schedule(static) if (n >= kParallelCells)
    for (int32_t i = 0; i < n; ++i) {
      const double p = 1.0 / (std::exp(-scores[i]) + 1.0);
      const double w = static_cast<double>(weights[i]);
      grad[i] = (p - static_cast<double>(labels[i])) * w;
      hess[i] = std::max(h_min, (1.0 - p) * p) * w;
    }
  } else {
#pragma omp parallel for schedule(static) if (n >= kParallelCells)
    for (int32_t i = 0; i < n; ++i) {
      const double p = 1.0 / (std::exp(-scores[i]) + 1.0);
      grad[i] = p - static_cast<double>(labels[i]);
      hess[i] = std::max(h_min, (1.0 - p) * p);
    }
  }
}

double BinaryLogloss::EvalMetric(const double* scores, int32_t n, const float* labels,
                                 const std::vector<int32_t>*) const {
  const double sum = DeterministicSum64(static_cast<size_t>(n), 2, [&](size_t i) {
    double p = 1.0 / (std::exp(-scores[i]) + 1.0);
    p = std::min(p, 0.999999999999999);
    p = std::max(p, 1e-15);
    const double y = static_cast<double>(labels[i]);
    return -(std::log(1.0 - p) * (1.0 - y) + std::log(p) * y);
  });
  return sum / static_cast<double>(n);
}

// ---- multiclass softmax ----

void MulticlassSoftmax::CheckLabels(const float* labels, int32_t n) const {
  for (int32_t i = 0; i < n; ++i) {
    if (ClassOf(labels[i]) < 0) {
      char buf[256];
      std::snprintf(buf, sizeof(buf),
                    "Multiclass label at row %d is %.9g; labels must be finite and truncate to a "
                    "class in [0, %d)",
                    i, static_cast<double>(labels[i]), num_class_);
      throw DataError(buf);
    }
  }
}

void MulticlassSoftmax::Init(const Dataset& train) {
  CheckLabels(train.labels.data(), static_cast<int32_t>(train.labels.size()));
}

std::vector<double> MulticlassSoftmax::InitScores(const Dataset& train) const {
  const size_t n = static_cast<size_t>(train.num_data > 0 ? train.num_data : 0);
  const size_t k = static_cast<size_t>(num_class_ > 0 ? num_class_ : 0);
  return std::vector<double>(n * k, 0.0);
}

void MulticlassSoftmax::GetGradients(const double* scores, int32_t n, const float* labels,
                                     const float* weights, double* grad, double* hess) const {
  const int32_t K = num_class_;
  if (K <= 0) return;
  const double h_min = h_min_;
  const bool parallel = static_cast<int64_t>(n) * K >= kParallelCells;
#pragma omp parallel if (parallel)
  {
    double stack_p[kStackClasses];
    std::vector<double> heap_p;
    if (K > kStackClasses) heap_p.resize(static_cast<size_t>(K));
    double* p = K > kStackClasses ? heap_p.data() : stack_p;
#pragma omp for schedule(static)
    for (int32_t i = 0; i < n; ++i) {
      const size_t base = static_cast<size_t>(i) * static_cast<size_t>(K);
      const double* s = scores + base;
      double m = s[0];
      for (int32_t k = 1; k < K; ++k) {
        if (s[k] > m) m = s[k];
      }
      double sum = 0.0;
      for (int32_t k = 0; k < K; ++k) {
        p[k] = std::exp(s[k] - m);
        sum += p[k];
      }
      const double denom = sum + 1e-15;
      const int32_t y = ClassOf(labels[i]);
      const double w = weights ? static_cast<double>(weights[i]) : 1.0;
      for (int32_t k = 0; k < K; ++k) {
        const double pk = p[k] / denom;
        grad[base + k] = (k == y ? pk - 1.0 : pk) * w;
        hess[base + k] = std::max(h_min, (1.0 - pk) * pk) * w;
      }
    }
  }
}

double MulticlassSoftmax::EvalMetric(const double* scores, int32_t n, const float* labels,
                                     const std::vector<int32_t>*) const {
  const int32_t K = num_class_;
  CheckLabels(labels, n);
  const double sum = DeterministicSum64(
      static_cast<size_t>(n), static_cast<size_t>(K > 0 ? K : 0), [&](size_t i) {
        const double* s = scores + i * static_cast<size_t>(K);
        double m = s[0];
        for (int32_t k = 1; k < K; ++k) {
          if (s[k] > m) m = s[k];
        }
        double e = 0.0;
        for (int32_t k = 0; k < K; ++k) e += std::exp(s[k] - m);
        const int32_t y = ClassOf(labels[i]);
        return -(s[y] - m - std::log(e));
      });
  return sum / static_cast<double>(n);
}

}  // namespace ferrowick
