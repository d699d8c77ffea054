#pragma once
// Dense, normalisation and element kernels of the transformer over row-major float arrays. Each
// kernel (but Axpy and GradTensor) is one parallel loop with a static split in which every output
// element is produced by one thread in a fixed order, so results do not depend on the thread count.
#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "icl/icl_model.h"

namespace ferrowick {

// Inside a parallel region: this thread's contiguous share [begin, end) of n items.
inline void StaticShare(int64_t n, int64_t& begin, int64_t& end) {
  const int64_t t = omp_get_thread_num();
  const int64_t nt = omp_get_num_threads();
  begin = n * t / nt;
  end = n * (t + 1) / nt;
}

// Inside a parallel region: body(begin, end) over [0, n) in blocks of block items, handed out one
// at a time to whichever thread is free; no barrier at the end. For loops in which every item's
// result is computed whole by one call of body, so the split changes no bits; a thread slowed by
// a shared core then takes fewer blocks instead of holding up the others.
template <typename Body>
inline void ForEachBlock(int64_t n, int64_t block, Body&& body) {
  const int64_t blocks = (n + block - 1) / block;
#pragma omp for schedule(dynamic, 1) nowait
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t begin = b * block;
    body(begin, n < begin + block ? n : begin + block);
  }
}

// ForEachBlock in blocks of about n / (4 · threads) items, at least min_block.
template <typename Body>
inline void ForBlocks(int64_t n, int64_t min_block, Body&& body) {
  const int64_t nt = omp_get_num_threads();
  int64_t block = n / (4 * nt);
  if (block < min_block) block = min_block;
  ForEachBlock(n, block, body);
}

// C = A·B (neither flag), Aᵀ·B (trans_a) or A·Bᵀ (trans_b, whatever trans_a says). A is stored
// m × k; B is k × n, m × n or n × k; C is m × n, k × n or m × n. The two streaming forms skip zero
// entries of A and, with accumulate, add into C as they go; the dot-product form sums every pair
// from 0 and adds the old C once at the end.
void Gemm(const float* a, const float* b, float* c, int64_t m, int64_t k, int64_t n, bool trans_a,
          bool trans_b, bool accumulate);

void LayerNormForward(const float* x, const float* gain, const float* bias, float* xhat,
                      float* rstd, float* y, int64_t rows, int32_t cols);
// dx, d_gain and d_bias are added to.
void LayerNormBackward(const float* dy, const float* xhat, const float* rstd, const float* gain,
                       float* dx, float* d_gain, float* d_bias, int64_t rows, int32_t cols);
// One row of LayerNormForward without keeping xhat or 1/std.
void LayerNormRow(const float* x, const float* gain, const float* bias, float* y, int32_t n);
void LayerNormReapply(const float* xhat, const float* gain, const float* bias, float* y,
                      int64_t rows, int32_t cols);

void AddBias(float* x, const float* bias, int64_t rows, int32_t cols);
void AddInPlace(float* y, const float* x, int64_t n);
// y = factor·x + y on the calling thread.
void Axpy(float factor, const float* x, float* y, int32_t n);
// Column sums of dy (in double, rows ascending) added to d_bias.
void BiasGrad(const float* dy, float* d_bias, int64_t rows, int32_t cols);

// Tanh-form GELU and its derivative (grad is multiplied in place).
float Gelu(float u);
void GeluForward(const float* pre, float* hidden, int64_t n);
void GeluBackward(const float* pre, float* grad, int64_t n);

// Row-range forms of the row-wise kernels, for passes that chain several of them over the same
// rows inside one parallel region: each works on rows [begin, end) (elements for the element
// kernels) on the calling thread with exactly the arithmetic of its kernel.
void GemmRows(const float* a, const float* b, float* c, int64_t begin, int64_t end, int64_t k,
              int64_t n, bool accumulate);
void LayerNormForwardRows(const float* x, const float* gain, const float* bias, float* xhat,
                          float* rstd, float* y, int64_t begin, int64_t end, int32_t cols);
void AddBiasRows(float* x, const float* bias, int64_t begin, int64_t end, int32_t cols);
void AddInPlaceRange(float* y, const float* x, int64_t begin, int64_t end);
void GeluForwardRange(const float* pre, float* hidden, int64_t begin, int64_t end);
void GeluBackwardRange(const float* pre, float* grad, int64_t begin, int64_t end);
void LayerNormReapplyRows(const float* xhat, const float* gain, const float* bias, float* y,
                          int64_t begin, int64_t end, int32_t cols);
// Step 1 of LayerNormBackward (the input gradient) for rows [begin, end).
void LayerNormBackwardRows(const float* dy, const float* xhat, const float* rstd,
                           const float* gain, float* dx, int64_t begin, int64_t end, int32_t cols);
// The dot-product form over rows [begin, end) with Bᵀ already packed (k × n, see PackTransposed).
void GemmTransBRows(const float* a, const float* bt, float* c, int64_t begin, int64_t end,
                    int64_t k, int64_t n, bool accumulate);

// Shares of the column-wise kernels and of the weight-gradient form: called by every thread of a
// parallel region, each doing its static share of the columns (rows of C).
void LayerNormBackwardColumns(const float* dy, const float* xhat, float* d_gain, float* d_bias,
                              int64_t rows, int32_t cols);
void BiasGradColumns(const float* dy, float* d_bias, int64_t rows, int32_t cols);
void GemmTransAShare(const float* a, const float* b, float* c, int64_t m, int64_t k, int64_t n,
                     bool accumulate);
// Columns [begin, end) of those kernels, rows [begin, end) of C of the weight-gradient form, on the
// calling thread.
void LayerNormBackwardColumnRange(const float* dy, const float* xhat, float* d_gain,
                                  float* d_bias, int64_t rows, int32_t cols, int64_t begin,
                                  int64_t end);
void BiasGradColumnRange(const float* dy, float* d_bias, int64_t rows, int32_t cols,
                         int64_t begin, int64_t end);
void GemmTransARows(const float* a, const float* b, float* c, int64_t m, int64_t k, int64_t n,
                    int64_t begin, int64_t end, bool accumulate);
// Called by every thread of a region: bt (k × n) = Bᵀ of b (n × k), then a barrier.
void PackTransposed(const float* b, int64_t n, int64_t k, float* bt);
// Scratch of at least floats floats for packed matrices, the calling thread's own; called outside
// parallel regions, grown only when a larger one is needed.
float* IclPackScratch(size_t floats);

// The named tensor's slice of a gradient vector laid out like model.params.
float* GradTensor(const IclModel& model, std::vector<float>& grad, const std::string& name);

}  // namespace ferrowick
