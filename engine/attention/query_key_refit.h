#pragma once
// Damped, ridge-regularised Gauss-Newton refits of the score-producing attention parameters:
// gate queries and token keys (or direct gate scores), token biases, and at tier >= 2 the pair
// queries, pair keys and pair biases.
#include <cstddef>
#include <cstdint>

#include "engine/attention/refit_state.h"

namespace ferrowick {

struct PairScoreTerms;

// The gradient and Gauss-Newton curvature (plus eps) of the refit objective with respect to the
// pair scores of row r, head h and query token p, one per key token m, from the pair attention,
// token weights and residuals that the last forward pass left: the derivatives of a tier >= 2
// pass that is not uniform, as the pair refit forms them. v holds the row's raw leaf values
// (T x K); mean receives the K pair-weighted means of the leaf values.
void PairScoreDerivatives(const PairScoreTerms& t, size_t r, int h, int p, const float* v,
                          double* mean, float* grad, float* curv);

// Solves A x = b for a symmetric n x n row-major float matrix by Cholesky factorisation.
// Returns false when a pivot is not positive (x is then not valid). A is not modified.
bool CholeskySolve(const float* A, const float* b, float* x, int n);

// Largest query/key width the fixed per-task storage holds.
constexpr int kMaxNewtonWidth = 32;

// The normal equations of one query or key vector v of width d:
// A = lambda I + sum c/d u u^T, b = sum s u / sqrt(d) + lambda v.
struct NewtonSystem {
  int d = 0;
  double scale = 1.0;  // 1 / sqrt(d)
  float A[kMaxNewtonWidth * kMaxNewtonWidth];
  float b[kMaxNewtonWidth];

  // Starts A = lambda I and b = 0. Requires 1 <= d <= kMaxNewtonWidth.
  void Reset(int d, double lambda);
  // Adds one (partner vector u, score curvature c, score gradient s) contribution.
  void Add(const float* u, float c, float s);
  // Adds the ridge gradient of v and moves v by the Newton step, falling back to the diagonal
  // step (diagonal floored at eps) when A is not positive definite.
  void Apply(float* v, double lambda, double eps);
};

// Gate queries and token keys ("qk_leaf") or direct gate scores ("score_tree"), then the token
// biases; rebuilds the score table and refreshes the token attention.
void RefitQueryKey(RefitState& state);

// Tier >= 2 only: pair queries, pair keys and pair biases; rebuilds the pair table and refreshes
// the pair mixing. Does nothing below tier 2.
void RefitPairQueryKey(RefitState& state);

// The vector steps of RefitPairQueryKey alone: every pair query, then every pair key.
void RefitPairVectors(RefitState& state);

}  // namespace ferrowick
