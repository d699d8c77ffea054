/*
 * Performs the AdamW update, with a sum of squares in double and a clip factor that maps a norm
 * above the limit to limit / norm. AdamWUpdate hands each thread a share of params and applies
 * weight decay only within tensors flagged for it. m and v must hold one entry per parameter.
 */
#include "icl/icl_optimizer.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "core/random.h"
#include "icl/dense_kernels.h"

namespace ferrowick {

double SumOfSquares64(const std::vector<float>& values) {
  const size_t n = values.size();
  const float* x = values.data();
  // One partial per fixed chunk, added in chunk order on one thread, so the total does not depend
  // on which thread ran which chunk.
  double partial[kSumChunks];
#pragma omp parallel for schedule(static)
  for (int c = 0; c < kSumChunks; ++c) {
    double s = 0.0;
    for (size_t i = ChunkBegin(n, c), end = ChunkBegin(n, c + 1); i < end; ++i) {
      s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    }
    partial[c] = s;
  }
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) total += partial[c];
  return total;
}

float ClipFactor(double norm, double limit) {
  // A norm of 10 against a limit of 1 gives 0.1; at or below the limit, gradients pass unscaled.
  return norm > limit ? static_cast<float>(limit / norm) : 1.0f;
}

void AdamWStep(float* params, const float* grad, double* m, double* v, size_t begin, size_t end,
               const AdamWStepArgs& a, double wd) {
  const double clip = a.clip;
  for (size_t i = begin; i < end; ++i) {
    const double g = static_cast<double>(grad[i]) * clip;
    m[i] = kAdamBeta1 * m[i] + (1.0 - kAdamBeta1) * g;
    v[i] = kAdamBeta2 * v[i] + ((1.0 - kAdamBeta2) * g) * g;
    const double p = params[i];
    // Moments are bias-corrected by bc1 and bc2 with 1e-8 added to the root. Decay uses the value
    // p from before the update and is scaled by the rate, kept apart from the moments.
    params[i] = static_cast<float>(p - a.rate * ((m[i] / a.bc1) / (std::sqrt(v[i] / a.bc2) + 1e-8) + wd * p));
  }
}

void AdamWUpdate(IclModel& model, const std::vector<float>& grad, std::vector<double>& m,
                 std::vector<double>& v, const AdamWStepArgs& args, double weight_decay) {
  const int64_t total = static_cast<int64_t>(model.params.size());
  float* p = model.params.data();
#pragma omp parallel
  {
    // This thread's contiguous share of all elements, walked tensor by tensor.
    int64_t begin, end;
    StaticShare(total, begin, end);
    for (const IclTensorInfo& t : model.tensors) {
      // Intersecting this thread's share with each tensor's range lets one share span tensors with
      // different decay flags.
      const size_t from = std::max(t.offset, static_cast<size_t>(begin));
      const size_t to = std::min(t.offset + t.count, static_cast<size_t>(end));
      if (from >= to) continue;
      AdamWStep(p, grad.data(), m.data(), v.data(), from, to, args, t.weight_decay ? weight_decay : 0.0);
    }
  }
}

}  // namespace ferrowick
