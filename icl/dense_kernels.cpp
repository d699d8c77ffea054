/*
 * Dense building blocks for the model's passes: matrix products in several layouts, layer norm
 * forward and backward, bias, residual and GELU kernels. Each product is reduced to one
 * row-streaming kernel, StreamRows, through StreamBlock, varying only how a row of A is strided.
 * Most functions come as a pair: a range form that handles given rows or columns on the caller's
 * thread, and a plain form that opens an OpenMP region and splits the range. The region splits
 * either by ForBlocks in fixed-size blocks or by StaticShare. The transposed-B product first packs
 * Bᵀ into a per-thread buffer, and the packing must complete before any row product reads it. Sums
 * that need accuracy run in double in a fixed order.
 */
#include "icl/dense_kernels.h"

#include <omp.h>

#include <cmath>
#include <new>

#include "icl/simd_kernels.h"

namespace ferrowick {

namespace {

// The float constant 1e-5f widened to double, so the epsilon is exactly the float value, not the
// double nearest 1e-5.
constexpr double kLayerNormEps = static_cast<double>(1e-5f);

// Bᵀ of the dot-product form, kept per calling thread and grown only when a larger one is needed.
std::vector<float>& PackBuffer() {
  // One buffer per thread, living as long as the thread; a pointer to it stays valid until a
  // larger request on the same thread resizes it.
  thread_local std::vector<float> buffer;
  return buffer;
}

}  // namespace

namespace {

// Rows [begin, end) of C of the row-streaming product in which row r of C reads A at
// a + r * a_row + j * a_step for steps j.
void StreamBlock(const float* a, int64_t a_row, int64_t a_step, const float* b, float* c,
                 int64_t begin, int64_t end, int64_t steps, int64_t n, bool skip_zero,
                 bool init_load, bool finish_add) {
  // Offsets A and C to row `begin`; B and C are both read and written with row stride n.
  StreamArgs g;
  g.a = a + begin * a_row;
  g.a_row = a_row;
  g.a_step = a_step;
  g.b = b;
  g.ldb = n;
  g.c = c + begin * n;
  g.ldc = n;
  g.rows = end - begin;
  g.steps = steps;
  g.n = n;
  g.skip_zero = skip_zero;
  g.init_load = init_load;
  g.finish_add = finish_add;
  StreamRows(g);
}

// The rows of C in blocks handed out as threads come free (the weight-gradient form instead splits
// its few rows statically: each thread reads all of A and B for them anyway).
void StreamShare(const float* a, int64_t a_row, int64_t a_step, const float* b, float* c,
                 int64_t rows, int64_t steps, int64_t n, bool skip_zero, bool init_load,
                 bool finish_add, bool blocks) {
  // Both branches split work among the threads of an enclosing parallel region, so callers must
  // already be inside one.
  if (blocks) {
    ForBlocks(rows, 48, [&](int64_t begin, int64_t end) {
      StreamBlock(a, a_row, a_step, b, c, begin, end, steps, n, skip_zero, init_load, finish_add);
    });
  } else {
    int64_t begin, end;
    StaticShare(rows, begin, end);
    StreamBlock(a, a_row, a_step, b, c, begin, end, steps, n, skip_zero, init_load, finish_add);
  }
}

}  // namespace

// C rows [begin, end) = A (row-major, k columns) times B (k × n), with zero entries of A skipped.
// accumulate is passed on as init_load.
void GemmRows(const float* a, const float* b, float* c, int64_t begin, int64_t end, int64_t k,
              int64_t n, bool accumulate) {
  StreamBlock(a, k, 1, b, c, begin, end, k, n, true, accumulate, false);
}

// Same rows as GemmRows but B given transposed and packed as k × n, with no zero skipping;
// accumulate is passed on as finish_add.
void GemmTransBRows(const float* a, const float* bt, float* c, int64_t begin, int64_t end,
                    int64_t k, int64_t n, bool accumulate) {
  StreamBlock(a, k, 1, bt, c, begin, end, k, n, false, false, accumulate);
}

void GemmTransAShare(const float* a, const float* b, float* c, int64_t m, int64_t k, int64_t n,
                     bool accumulate) {
  // Weight-gradient form: C (k × n) = Aᵀ·B with A m × k and B m × n. Row r of C walks column r of
  // A (stride k) over m steps, so C has only k rows to split.
  StreamShare(a, 1, k, b, c, k, m, n, true, accumulate, false, false);
}

void GemmTransARows(const float* a, const float* b, float* c, int64_t m, int64_t k, int64_t n,
                    int64_t begin, int64_t end, bool accumulate) {
  // Rows [begin, end) of the same Aᵀ·B product, on the caller's thread.
  StreamBlock(a, 1, k, b, c, begin, end, m, n, true, accumulate, false);
}

void PackTransposed(const float* b, int64_t n, int64_t k, float* bt) {
#pragma omp for schedule(static)
  for (int64_t p = 0; p < k; ++p) {
    for (int64_t j = 0; j < n; ++j) bt[p * n + j] = b[j * k + p];
  }
}

// Grows only, never shrinks; the contents are left over from earlier calls.
float* IclPackScratch(size_t floats) {
  std::vector<float>& buffer = PackBuffer();
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer.data();
}

void Gemm(const float* a, const float* b, float* c, int64_t m, int64_t k, int64_t n, bool trans_a,
          bool trans_b, bool accumulate) {
  if (trans_b) {
    // t[i][j] = sum over p of A[i][p]·B[j][p] from 0: streamed over the rows of Bᵀ, which turns
    // the dot products of a row of C into one vector loop over its columns.
    float* bt = IclPackScratch(static_cast<size_t>(k) * static_cast<size_t>(n));
#pragma omp parallel
    {
      PackTransposed(b, n, k, bt);
      ForBlocks(m, 48, [&](int64_t begin, int64_t end) {
        GemmTransBRows(a, bt, c, begin, end, k, n, accumulate);
      });
    }
    return;
  }
#pragma omp parallel
  {
    // Aᵀ·B has few rows, each reading all of A and B, so they are split statically. The plain form
    // hands out 48-row blocks.
    if (trans_a) {
      GemmTransAShare(a, b, c, m, k, n, accumulate);
    } else {
      StreamShare(a, k, 1, b, c, m, k, n, true, accumulate, false, true);
    }
  }
}

namespace {

// Mean and 1/std of one row, in double, ascending columns.
inline void RowStats(const float* x, int32_t cols, double& mean, float& rstd) {
  // Two passes in double: mean, then mean squared deviation (divided by cols). Example: [1, 3]
  // gives mean 2, variance 1 and rstd = 1/√(1 + 1e-5) ≈ 0.999995, rounded to float.
  double s = 0.0;
  for (int32_t j = 0; j < cols; ++j) s += static_cast<double>(x[j]);
  mean = s / static_cast<double>(cols);
  double v = 0.0;
  for (int32_t j = 0; j < cols; ++j) {
    const double d = static_cast<double>(x[j]) - mean;
    v += d * d;
  }
  const double var = v / static_cast<double>(cols);
  rstd = static_cast<float>(1.0 / std::sqrt(var + kLayerNormEps));
}

// Four rows' statistics with their sums interleaved, each still in its own ascending order.
inline void RowStats4(const float* x, int32_t cols, double mean[4], float rstd[4]) {
  // Each accumulator runs over its own row in ascending order, so every row's statistics are
  // bit-identical to those of RowStats.
  const float* x0 = x;
  const float* x1 = x + cols;
  const float* x2 = x + 2 * static_cast<int64_t>(cols);
  const float* x3 = x + 3 * static_cast<int64_t>(cols);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int32_t j = 0; j < cols; ++j) {
    s0 += static_cast<double>(x0[j]);
    s1 += static_cast<double>(x1[j]);
    s2 += static_cast<double>(x2[j]);
    s3 += static_cast<double>(x3[j]);
  }
  const double dc = static_cast<double>(cols);
  const double m0 = s0 / dc, m1 = s1 / dc, m2 = s2 / dc, m3 = s3 / dc;
  double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
  for (int32_t j = 0; j < cols; ++j) {
    const double d0 = static_cast<double>(x0[j]) - m0;
    const double d1 = static_cast<double>(x1[j]) - m1;
    const double d2 = static_cast<double>(x2[j]) - m2;
    const double d3 = static_cast<double>(x3[j]) - m3;
    v0 += d0 * d0;
    v1 += d1 * d1;
    v2 += d2 * d2;
    v3 += d3 * d3;
  }
  mean[0] = m0;
  mean[1] = m1;
  mean[2] = m2;
  mean[3] = m3;
  rstd[0] = static_cast<float>(1.0 / std::sqrt(v0 / dc + kLayerNormEps));
  rstd[1] = static_cast<float>(1.0 / std::sqrt(v1 / dc + kLayerNormEps));
  rstd[2] = static_cast<float>(1.0 / std::sqrt(v2 / dc + kLayerNormEps));
  rstd[3] = static_cast<float>(1.0 / std::sqrt(v3 / dc + kLayerNormEps));
}

inline void NormaliseRow(const float* x, double mean, float rstd, const float* gain,
                         const float* bias, float* xhat, float* y, int32_t cols) {
  // The normalised value is formed in double and rounded to float once; the gain and bias are then
  // applied in float. xhat is written only when given.
  const double r = static_cast<double>(rstd);
  for (int32_t j = 0; j < cols; ++j) {
    const float h = static_cast<float>((static_cast<double>(x[j]) - mean) * r);
    if (xhat) xhat[j] = h;
    y[j] = h * gain[j] + bias[j];
  }
}

}  // namespace

void LayerNormForwardRows(const float* x, const float* gain, const float* bias, float* xhat,
                          float* rstd, float* y, int64_t begin, int64_t end, int32_t cols) {
  int64_t i = begin;
  // Rows go in fours, then one at a time: begin 0 and end 10 give groups 0–3 and 4–7, then rows 8
  // and 9. Results do not depend on the split.
  for (; i + 4 <= end; i += 4) {
    double mean[4];
    float r[4];
    RowStats4(x + i * cols, cols, mean, r);
    for (int q = 0; q < 4; ++q) {
      const int64_t o = (i + q) * cols;
      rstd[i + q] = r[q];
      NormaliseRow(x + o, mean[q], r[q], gain, bias, xhat + o, y + o, cols);
    }
  }
  for (; i < end; ++i) {
    double mean;
    float r;
    RowStats(x + i * cols, cols, mean, r);
    rstd[i] = r;
    NormaliseRow(x + i * cols, mean, r, gain, bias, xhat + i * cols, y + i * cols, cols);
  }
}

void LayerNormForward(const float* x, const float* gain, const float* bias, float* xhat,
                      float* rstd, float* y, int64_t rows, int32_t cols) {
#pragma omp parallel
  ForBlocks(rows, 64, [&](int64_t begin, int64_t end) {
    LayerNormForwardRows(x, gain, bias, xhat, rstd, y, begin, end, cols);
  });
}

void LayerNormBackwardRows(const float* dy, const float* xhat, const float* rstd,
                           const float* gain, float* dx, int64_t begin, int64_t end, int32_t cols) {
  const double dc = static_cast<double>(cols);
  for (int64_t i = begin; i < end; ++i) {
    const float* dyi = dy + i * cols;
    const float* hi = xhat + i * cols;
    float* dxi = dx + i * cols;
    // With g = dy·gain, adds rstd·(g − mean(g) − xhat·mean(g·xhat)) into dx. Both means are summed
    // in double.
    double s1 = 0.0, s2 = 0.0;
    for (int32_t j = 0; j < cols; ++j) {
      const float g = dyi[j] * gain[j];
      s1 += static_cast<double>(g);
      s2 += static_cast<double>(hi[j]) * static_cast<double>(g);
    }
    const float m1 = static_cast<float>(s1 / dc);
    const float m2 = static_cast<float>(s2 / dc);
    const float r = rstd[i];
    for (int32_t j = 0; j < cols; ++j) {
      const float g = dyi[j] * gain[j];
      dxi[j] = ((g - m1) - m2 * hi[j]) * r + dxi[j];
    }
  }
}

void LayerNormBackwardColumns(const float* dy, const float* xhat, float* d_gain, float* d_bias,
                              int64_t rows, int32_t cols) {
  // Each thread owns a disjoint column range, so d_gain and d_bias are added to without races.
  int64_t begin, end;
  StaticShare(cols, begin, end);
  LayerNormBackwardColumnRange(dy, xhat, d_gain, d_bias, rows, cols, begin, end);
}

void LayerNormBackwardColumnRange(const float* dy, const float* xhat, float* d_gain,
                                  float* d_bias, int64_t rows, int32_t cols, int64_t begin,
                                  int64_t end) {
  constexpr int64_t kBlock = 16;
  // Sixteen columns at a time keep 32 double sums live while all rows are walked in ascending
  // order.
  for (int64_t j0 = begin; j0 < end; j0 += kBlock) {
    const int64_t nb = end - j0 < kBlock ? end - j0 : kBlock;
    double t[kBlock] = {}, u[kBlock] = {};
    for (int64_t i = 0; i < rows; ++i) {
      const float* dyi = dy + i * cols + j0;
      const float* hi = xhat + i * cols + j0;
      for (int64_t q = 0; q < nb; ++q) {
        t[q] += static_cast<double>(hi[q]) * static_cast<double>(dyi[q]);
        u[q] += static_cast<double>(dyi[q]);
      }
    }
    for (int64_t q = 0; q < nb; ++q) {
      d_gain[j0 + q] = static_cast<float>(t[q]) + d_gain[j0 + q];
      d_bias[j0 + q] = static_cast<float>(u[q]) + d_bias[j0 + q];
    }
  }
}

void LayerNormBackward(const float* dy, const float* xhat, const float* rstd, const float* gain,
                       float* dx, float* d_gain, float* d_bias, int64_t rows, int32_t cols) {
#pragma omp parallel
  ForBlocks(rows, 64, [&](int64_t begin, int64_t end) {
    LayerNormBackwardRows(dy, xhat, rstd, gain, dx, begin, end, cols);
  });
#pragma omp parallel
  // The row and column parts each open their own region; d_gain and d_bias are added to, not
  // overwritten.
  LayerNormBackwardColumns(dy, xhat, d_gain, d_bias, rows, cols);
}

// One row with no saved xhat, used for single-row inference.
void LayerNormRow(const float* x, const float* gain, const float* bias, float* y, int32_t n) {
  double mean;
  float r;
  RowStats(x, n, mean, r);
  NormaliseRow(x, mean, r, gain, bias, nullptr, y, n);
}

void LayerNormReapplyRows(const float* xhat, const float* gain, const float* bias, float* y,
                          int64_t begin, int64_t end, int32_t cols) {
  for (int64_t i = begin; i < end; ++i) {
    const float* h = xhat + i * cols;
    float* yi = y + i * cols;
    // Reproduces the forward output y from a saved xhat without recomputing the statistics; the
    // float operations match NormaliseRow's.
    for (int32_t j = 0; j < cols; ++j) yi[j] = h[j] * gain[j] + bias[j];
  }
}

void LayerNormReapply(const float* xhat, const float* gain, const float* bias, float* y,
                      int64_t rows, int32_t cols) {
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(rows, begin, end);
    LayerNormReapplyRows(xhat, gain, bias, y, begin, end, cols);
  }
}

void AddBiasRows(float* x, const float* bias, int64_t begin, int64_t end, int32_t cols) {
  for (int64_t i = begin; i < end; ++i) {
    float* xi = x + i * cols;
    for (int32_t j = 0; j < cols; ++j) xi[j] = xi[j] + bias[j];
  }
}

void AddBias(float* x, const float* bias, int64_t rows, int32_t cols) {
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(rows, begin, end);
    AddBiasRows(x, bias, begin, end, cols);
  }
}

void AddInPlaceRange(float* y, const float* x, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) y[i] = y[i] + x[i];
}

void AddInPlace(float* y, const float* x, int64_t n) {
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n, begin, end);
    AddInPlaceRange(y, x, begin, end);
  }
}

// y = factor·x + y in float, ascending i.
void Axpy(float factor, const float* x, float* y, int32_t n) {
  for (int32_t i = 0; i < n; ++i) y[i] = factor * x[i] + y[i];
}

void BiasGradColumns(const float* dy, float* d_bias, int64_t rows, int32_t cols) {
  int64_t begin, end;
  StaticShare(cols, begin, end);
  BiasGradColumnRange(dy, d_bias, rows, cols, begin, end);
}

// Column sums of dy in double, sixteen columns per pass over the rows, added to d_bias.
void BiasGradColumnRange(const float* dy, float* d_bias, int64_t rows, int32_t cols,
                         int64_t begin, int64_t end) {
  constexpr int64_t kBlock = 16;
  for (int64_t j0 = begin; j0 < end; j0 += kBlock) {
    const int64_t nb = end - j0 < kBlock ? end - j0 : kBlock;
    double u[kBlock] = {};
    for (int64_t i = 0; i < rows; ++i) {
      const float* dyi = dy + i * cols + j0;
      for (int64_t q = 0; q < nb; ++q) u[q] += static_cast<double>(dyi[q]);
    }
    for (int64_t q = 0; q < nb; ++q) d_bias[j0 + q] = static_cast<float>(u[q]) + d_bias[j0 + q];
  }
}

void BiasGrad(const float* dy, float* d_bias, int64_t rows, int32_t cols) {
#pragma omp parallel
  BiasGradColumns(dy, d_bias, rows, cols);
}

// The tanh form of GELU, 0.5·u·(1 + tanh(√(2/π)·(u + 0.044715·u³))). Example: u = 1 gives
// tanh(0.83356) ≈ 0.6823, so the result is ≈ 0.8412.
float Gelu(float u) {
  const float v = ((u * 0.044715f) * u) * u + u;
  const float t = tanhf(v * 0.7978846f);
  return (t + 1.0f) * (u * 0.5f);
}

void GeluForwardRange(const float* pre, float* hidden, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) hidden[i] = Gelu(pre[i]);
}

void GeluForward(const float* pre, float* hidden, int64_t n) {
#pragma omp parallel
  ForBlocks(n, 4096, [&](int64_t begin, int64_t end) { GeluForwardRange(pre, hidden, begin, end); });
}

void GeluBackwardRange(const float* pre, float* grad, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) {
    const float u = pre[i];
    // Multiplies grad in place by the derivative a + e, where a = (1 + t)/2 and e = (1 −
    // t²)·(u/2)·√(2/π)·(1 + 3·0.044715·u²). The constant 0.13414499 is 3·0.044715.
    const float t = tanhf((((u * u) * u) * 0.044715f + u) * 0.7978846f);
    const float a = (t + 1.0f) * 0.5f;
    const float e = (((1.0f - t * t) * (u * 0.5f)) * 0.7978846f) * ((u * 0.13414499f) * u + 1.0f);
    grad[i] = (e + a) * grad[i];
  }
}

void GeluBackward(const float* pre, float* grad, int64_t n) {
#pragma omp parallel
  ForBlocks(n, 4096, [&](int64_t begin, int64_t end) { GeluBackwardRange(pre, grad, begin, end); });
}

// The named tensor's slice of a gradient vector laid out like the parameters, found by the model's
// offset for that name.
float* GradTensor(const IclModel& model, std::vector<float>& grad, const std::string& name) {
  return grad.data() + model.TensorOffset(name);
}

}  // namespace ferrowick
