#include "core/classification_objectives.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/random.h"

namespace ferrowick {

namespace {
constexpr int64_t kParallelCells = 16384;
constexpr int32_t kStackClasses = 64;
}  // namespace

// ---- binary log-loss ----

namespace {

// What a row's log-loss takes away from its chunk's sum: log(1 - p) (1 - y) + log(p) y for its
// probability p = 1 / (exp(-s) + 1) and label y.
//
// p lies in [1e-15, 1 - 1e-15] unless it is not a number, so both logs are finite and negative,
// and the term that a label of 0 or 1 multiplies by zero is a signed zero that leaves the other
// term's bits as they are: one log gives the same value.
//
// When the value is not a number only its sign reaches anything (the printed metric), and it is
// made explicit here rather than left to which operand the compiler puts first: p's when p is not
// a number, else the label's, else the sign of the processor's default NaN that inf - inf gives.
inline double LoglossTerm(double p, float label) {
  p = std::min(p, 0.999999999999999);
  p = std::max(p, 1e-15);
  if (label == 1.0f) return std::log(p);
  if (label == 0.0f) return std::log(1.0 - p);
  const double y = static_cast<double>(label);
  const double log_q = std::log(1.0 - p);
  const double t = log_q * (1.0 - y) + std::log(p) * y;
  if (!std::isnan(t)) return t;
  if (std::isnan(log_q)) return log_q;  // p is not a number
  if (std::isnan(y)) return 1.0 - y;
  return t;
}

// A chunk's sum: each row's term is taken away from the sum so far, a NaN sum staying the one it
// is (the first row that is not a number gives the chunk's sign).
inline double SubtractTerm(double sum, double term) { return sum - term; }

// Chunk partial sums added in chunk order; once the total is not a number it stays that one.
inline double AddChunks(const double* partial) {
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) total = std::isnan(total) ? total : total + partial[c];
  return total;
}

// The larger of a and b, and NaN once either is NaN.
inline double MaxKeepingNaN(double a, double b) {
  if (std::isnan(a)) return a;
  return (b > a || std::isnan(b)) ? b : a;
}

inline double Probability(double s) { return 1.0 / (std::exp(-s) + 1.0); }

// Exponent bits all ones: infinite or not a number.
inline bool NotFinite(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return ((bits >> 52) & 0x7FFu) == 0x7FFu;
}

}  // namespace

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
      const double p = Probability(scores[i]);
      const double w = static_cast<double>(weights[i]);
      const double g = p - static_cast<double>(labels[i]);
      grad[i] = std::isnan(g) ? g : g * w;
      hess[i] = std::max(h_min, (1.0 - p) * p) * w;
    }
  } else {
#pragma omp parallel for schedule(static) if (n >= kParallelCells)
    for (int32_t i = 0; i < n; ++i) {
      const double p = Probability(scores[i]);
      grad[i] = p - static_cast<double>(labels[i]);
      hess[i] = std::max(h_min, (1.0 - p) * p);
    }
  }
}


double BinaryLogloss::EvalMetric(const double* scores, int32_t n, const float* labels,
                                 const std::vector<int32_t>*) const {
  const size_t rows = static_cast<size_t>(n > 0 ? n : 0);
  double partial[kSumChunks];
#pragma omp parallel for schedule(static) if (static_cast<unsigned __int128>(rows) * 2 > 32767u)
  for (int c = 0; c < kSumChunks; ++c) {
    const size_t end = ChunkBegin(rows, c + 1);
    double sum = 0.0;
    for (size_t i = ChunkBegin(rows, c); i < end; ++i) {
      sum = SubtractTerm(sum, LoglossTerm(Probability(scores[i]), labels[i]));
    }
    partial[c] = sum;
  }
  return AddChunks(partial) / static_cast<double>(n);
}

double BinaryLogloss::UpdateScores(const double* delta, double lr, double* scores, int32_t n,
                                   const float* labels, const float* weights, double* grad,
                                   double* hess, bool* finite, double* max_abs_grad) const {
  const size_t rows = static_cast<size_t>(n > 0 ? n : 0);
  const double h_min = h_min_;
  // The metric's 64 fixed chunks, each summed in row order and added in chunk order; one task
  // per chunk.
  double partial[kSumChunks];
  double chunk_max[kSumChunks];
  bool ok = true;
#pragma omp parallel for schedule(dynamic, 1) reduction(&& : ok) if (rows >= 16384)
  for (int c = 0; c < kSumChunks; ++c) {
    const size_t end = ChunkBegin(rows, c + 1);
    double sum = 0.0;
    double largest = 0.0;
    bool chunk_ok = true;
    for (size_t i = ChunkBegin(rows, c); i < end; ++i) {
      const double step = delta[i] * lr;
      double s = step + scores[i];
      // A score that is not a number carries the step's NaN, else the old score's.
      if (std::isnan(s)) s = std::isnan(step) ? step : (std::isnan(scores[i]) ? scores[i] : s);
      scores[i] = s;
      chunk_ok = chunk_ok && !NotFinite(s);
      const double p = Probability(s);
      sum = SubtractTerm(sum, LoglossTerm(p, labels[i]));
      if (grad) {
        const double g = p - static_cast<double>(labels[i]);
        if (weights) {
          const double w = static_cast<double>(weights[i]);
          // Not a number in both factors: the gradient's.
          grad[i] = std::isnan(g) ? g : g * w;
          hess[i] = std::max(h_min, (1.0 - p) * p) * w;
        } else {
          grad[i] = g;
          hess[i] = std::max(h_min, (1.0 - p) * p);
        }
        largest = MaxKeepingNaN(largest, std::fabs(grad[i]));
      }
    }
    partial[c] = sum;
    chunk_max[c] = largest;
    ok = ok && chunk_ok;
  }
  *finite = *finite && ok;
  if (grad && max_abs_grad) {
    double largest = 0.0;
    for (int c = 0; c < kSumChunks; ++c) largest = MaxKeepingNaN(largest, chunk_max[c]);
    *max_abs_grad = largest;
  }
  return AddChunks(partial) / static_cast<double>(n);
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
