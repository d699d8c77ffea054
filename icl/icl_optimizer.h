#pragma once
// The optimiser of tier-5 training: AdamW with bias correction (beta1 0.9, beta2 0.95, epsilon 1e-8
// after the square root) and decoupled weight decay on the flagged tensors, moments in double,
// parameters and gradients in float; the gradient is scaled by a clip factor from its norm first.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "icl/icl_model.h"

namespace ferrowick {

// Sum of the squared values in double, over 64 fixed chunks added in chunk order.
double SumOfSquares64(const std::vector<float>& values);

// limit / norm when the norm exceeds the limit, else 1.
float ClipFactor(double norm, double limit);

constexpr double kAdamBeta1 = 0.9;
constexpr double kAdamBeta2 = 0.95;

struct AdamWStepArgs {
  double rate = 0.0;  // learning rate of this step
  double bc1 = 1.0;   // 1 - beta1^step
  double bc2 = 1.0;   // 1 - beta2^step
  float clip = 1.0f;
};

// The update of elements [begin, end) of one tensor, with weight decay wd (0 for tensors without).
void AdamWStep(float* params, const float* grad, double* m, double* v, size_t begin, size_t end,
               const AdamWStepArgs& args, double wd);

// Every tensor of the model's table with its own decay (weight_decay when flagged), in one
// parallel region; each element is updated by one thread, so the split changes no bits.
void AdamWUpdate(IclModel& model, const std::vector<float>& grad, std::vector<double>& m,
                 std::vector<double>& v, const AdamWStepArgs& args, double weight_decay);

}  // namespace ferrowick
