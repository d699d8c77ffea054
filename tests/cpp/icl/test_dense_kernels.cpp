/*
 * Checks the dense float kernels against hand-written references and fixed values, byte for byte
 * where a test requires it. RandomVector supplies seeded inputs, optionally with signed zeros
 * mixed in. ReferenceGemm spells out each of the three Gemm forms with a fixed summation order,
 * and the Gemm test compares the library against it for every SIMD level, shape, accumulation flag
 * and thread count. Further tests pin LayerNorm forward, reapply and backward against row
 * statistics computed in double, check the element kernels on worked values, and require that
 * changing the thread count alters no output bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "core/random.h"
#include "icl/dense_kernels.h"
#include "icl/simd_kernels.h"
#include "icl_test_fixture.h"

namespace ferrowick {
namespace {

using icl_test::SameBytes;
using icl_test::WithThreads;

// Draws n values uniform in [-1, 1) from a stream seeded by seed. With zero_rate above 0, each
// element is afterwards replaced, with that probability, by +0 or -0 at even odds. Those zeros
// exercise the zero skip of the non-dot forms.
std::vector<float> RandomVector(size_t n, uint64_t seed, double zero_rate = 0.0) {
  Xorshift128Plus rng = SeedStream(seed);
  std::vector<float> v(n);
  for (float& x : v) {
    x = static_cast<float>(rng.NextUniform() * 2.0 - 1.0);
    // The second draw is taken even when zero_rate is 0, so every element uses two draws, plus a
    // third only when it is zeroed; vectors made with different rates therefore diverge from the
    // first zeroed element on.
    if (rng.NextUniform() < zero_rate) x = rng.NextUniform() < 0.5 ? 0.0f : -0.0f;
  }
  return v;
}

// The three forms written out one element at a time in their stated order.
std::vector<float> ReferenceGemm(const std::vector<float>& a, const std::vector<float>& b,
                                 std::vector<float> c, int64_t m, int64_t k, int64_t n, bool ta,
                                 bool tb, bool acc) {
  // Dot-product form: B is stored n x k, so C[i][j] sums a[i][p]*b[j][p] for p = 0 upward,
  // starting from 0. No term is skipped, so a zero in A times inf or NaN in B still poisons the
  // sum.
  if (tb) {
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        float t = 0.0f;
        for (int64_t p = 0; p < k; ++p) t = t + a[i * k + p] * b[j * k + p];
        // When accumulating, the old C is added after the whole sum rather than used as the
        // starting value, unlike the other two forms.
        c[i * n + j] = acc ? t + c[i * n + j] : t;
      }
    }
  } else if (ta) {
    // Transposed-A form: A is stored m x k and B m x n, giving a k x n C with C[i][l] = sum over j
    // of A[j][i]*B[j][l]. When accumulating, the running value starts from the old C.
    for (int64_t i = 0; i < k; ++i) {
      for (int64_t l = 0; l < n; ++l) {
        float t = acc ? c[i * n + l] : 0.0f;
        for (int64_t j = 0; j < m; ++j) {
          const float s = a[j * k + i];
          // s == 0.0f also holds for -0, so either zero leaves t untouched and an inf or NaN in
          // that row of B never reaches the result. A NaN in A fails the comparison and is used.
          if (s == 0.0f) continue;
          // Each product is added to the running t in order j = 0, 1, 2, and so on. This fixes the
          // rounding that the kernel must reproduce exactly.
          t = s * b[j * n + l] + t;
        }
        c[i * n + l] = t;
      }
    }
  } else {
    // Plain form: A is m x k and B is k x n. It has the same zero skip and the same
    // start-from-old-C rule as the transposed-A form.
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t l = 0; l < n; ++l) {
        float t = acc ? c[i * n + l] : 0.0f;
        for (int64_t j = 0; j < k; ++j) {
          const float s = a[i * k + j];
          if (s == 0.0f) continue;
          t = s * b[j * n + l] + t;
        }
        c[i * n + l] = t;
      }
    }
  }
  return c;
}

// Every form, with and without accumulation, on shapes that leave partial tiles and vector tails,
// on every instruction set this CPU runs and with 1 and 3 threads: the same bytes as the
// element-by-element reference.
TEST(DenseKernels, GemmFormsMatchTheirStatedOrder) {
  // Each entry is an {m, k, n} triple; most sizes are odd, so they leave remainders after any
  // power-of-two vector width or tile.
  const int64_t shapes[][3] = {{1, 1, 1}, {7, 5, 3}, {13, 64, 64}, {33, 17, 70}, {5, 130, 19},
                               {600, 9, 21}};
  // The SIMD level is set globally through SetIclSimdLevel for 0 up to the highest level this CPU
  // supports, so the test restores that level at the end.
  const int32_t best = IclSimdSupported();
  for (int32_t level = 0; level <= best; ++level) {
    SetIclSimdLevel(level);
    for (const auto& s : shapes) {
      const int64_t m = s[0], k = s[1], n = s[2];
      for (int form = 0; form < 3; ++form) {
        const bool ta = form == 1, tb = form == 2;
        // A gets 20% signed zeros. Seeds depend only on the shape, so every form, level and thread
        // count of one shape sees the same data.
        const auto a = RandomVector(static_cast<size_t>(m * k), m * 31 + k, 0.2);
        // In the transposed-A form B is m x n and C is k x n. Otherwise B has k*n elements and C
        // is m x n, which also fits the dot form because n*k equals k*n.
        const size_t bsize = static_cast<size_t>(ta ? m * n : k * n);
        const auto b = RandomVector(bsize, n * 17 + k);
        const size_t csize = static_cast<size_t>(ta ? k * n : m * n);
        const auto c0 = RandomVector(csize, 99);
        for (bool acc : {false, true}) {
          // The reference is computed from the untouched c0. Each thread count then starts from a
          // fresh copy, so accumulation always sees the same old values.
          const auto expected = ReferenceGemm(a, b, c0, m, k, n, ta, tb, acc);
          for (int threads : {1, 3}) {
            std::vector<float> c = c0;
            WithThreads(threads, [&] { Gemm(a.data(), b.data(), c.data(), m, k, n, ta, tb, acc); });
            EXPECT_TRUE(SameBytes(c, expected))
                << "level " << level << " form " << form << " m " << m << " k " << k << " n " << n
                << " acc " << acc << " threads " << threads;
          }
        }
      }
    }
  }
  SetIclSimdLevel(best);
}

TEST(DenseKernels, GemmZeroSkipsInnerSizeZeroAndBothFlags) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A = [0, -0, 1] (1 x 3), B rows: inf, nan, 2 (3 x 1).
  const std::vector<float> a = {0.0f, -0.0f, 1.0f};
  const std::vector<float> b = {inf, nan, 2.0f};
  std::vector<float> c(1, 5.0f);
  // Plain 1x3 times 3x1: the +0 and -0 entries skip inf and NaN, leaving 1*2 = 2. Without
  // accumulation, the prior 5 is discarded.
  Gemm(a.data(), b.data(), c.data(), 1, 3, 1, false, false, false);
  EXPECT_EQ(c[0], 2.0f);
  // trans_a: A stored 3 x 1, B 3 x 1, C 1 x 1.
  Gemm(a.data(), b.data(), c.data(), 3, 1, 1, true, false, false);
  EXPECT_EQ(c[0], 2.0f);
  // The dot-product form multiplies every pair.
  Gemm(a.data(), b.data(), c.data(), 1, 3, 1, false, true, false);
  EXPECT_TRUE(std::isnan(c[0]));
  // A NaN entry of A is not skipped.
  const std::vector<float> an = {nan, 0.0f, 0.0f};
  // With k = 1 and B pointing at its last element, 2, the only term is NaN*2.
  Gemm(an.data(), b.data() + 2, c.data(), 1, 1, 1, false, false, false);
  EXPECT_TRUE(std::isnan(c[0]));
  // Inner size 0: zeros without accumulation, unchanged with it.
  for (int form = 0; form < 3; ++form) {
    std::vector<float> out(6, 3.5f);
    const bool ta = form == 1, tb = form == 2;
    // The output has 6 cells in each form: k x n = 2 x 3 in the transposed form, and m x n = 2 x 3
    // otherwise.
    const int64_t m = ta ? 0 : 2, k = ta ? 2 : 0, n = 3;
    // Accumulating over an empty inner dimension must keep every 3.5, and the next call without
    // accumulation must overwrite them with 0.
    Gemm(a.data(), b.data(), out.data(), m, k, n, ta, tb, true);
    for (float v : out) EXPECT_EQ(v, 3.5f);
    Gemm(a.data(), b.data(), out.data(), m, k, n, ta, tb, false);
    for (float v : out) EXPECT_EQ(v, 0.0f);
  }
  // Both flags: A·Bᵀ; accumulate twice adds twice.
  const auto x = RandomVector(12, 1), y = RandomVector(8, 2);
  std::vector<float> both(6, 0.0f), plain(6, 0.0f);
  // With both flags set, the dot form is taken, as in the reference, where tb is tested first, so
  // the result must equal tb alone.
  Gemm(x.data(), y.data(), both.data(), 3, 4, 2, true, true, false);
  Gemm(x.data(), y.data(), plain.data(), 3, 4, 2, false, true, false);
  EXPECT_TRUE(SameBytes(both, plain));
  std::vector<float> twice(6, 0.0f);
  // From zero, the first accumulating call stores plain exactly (t + 0), and the second adds the
  // same sum again, giving plain + plain.
  Gemm(x.data(), y.data(), twice.data(), 3, 4, 2, false, true, true);
  Gemm(x.data(), y.data(), twice.data(), 3, 4, 2, false, true, true);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(twice[i], plain[i] + plain[i]);
}

TEST(DenseKernels, LayerNorm) {
  const int32_t cols = 24;
  const int64_t rows = 11;
  auto x = RandomVector(rows * cols, 5);
  // Row 3 is made constant so that its variance is 0 and rstd reduces to 1/sqrt(eps).
  for (int j = 0; j < cols; ++j) x[3 * cols + j] = 2.5f;  // a constant row
  const auto gain = RandomVector(cols, 6), bias = RandomVector(cols, 7);
  std::vector<float> xhat(rows * cols), rstd(rows), y(rows * cols);
  LayerNormForward(x.data(), gain.data(), bias.data(), xhat.data(), rstd.data(), y.data(), rows, cols);
  // 1/sqrt(1e-5) is about 316.2278, rounded to float: with zero variance, only epsilon remains
  // under the root.
  EXPECT_EQ(rstd[3], 316.22778f);
  for (int j = 0; j < cols; ++j) {
    EXPECT_EQ(xhat[3 * cols + j], 0.0f);
    // A zero xhat makes y equal to 0*gain + bias, which is bias exactly.
    EXPECT_EQ(y[3 * cols + j], bias[j]);
  }
  // Each row as stated: double statistics, float-rounded 1/std widened back.
  for (int64_t i = 0; i < rows; ++i) {
    double s = 0.0;
    for (int j = 0; j < cols; ++j) s += x[i * cols + j];
    const double mean = s / cols;
    double v = 0.0;
    for (int j = 0; j < cols; ++j) v += (x[i * cols + j] - mean) * (x[i * cols + j] - mean);
    // The variance is the population one (divided by cols), epsilon is 1e-5f widened to double,
    // and 1/std is rounded to float before it scales the row.
    const float r = static_cast<float>(1.0 / std::sqrt(v / cols + static_cast<double>(1e-5f)));
    EXPECT_EQ(rstd[i], r);
    for (int j = 0; j < cols; ++j) {
      // xhat comes from the double mean times the float rstd widened back, rounded once to float;
      // y is then computed in float.
      const float h = static_cast<float>((x[i * cols + j] - mean) * static_cast<double>(r));
      EXPECT_EQ(xhat[i * cols + j], h);
      EXPECT_EQ(y[i * cols + j], h * gain[j] + bias[j]);
    }
    std::vector<float> row(cols);
    // The single-row entry point must give the same bytes as the batched forward.
    LayerNormRow(x.data() + i * cols, gain.data(), bias.data(), row.data(), cols);
    for (int j = 0; j < cols; ++j) EXPECT_EQ(row[j], y[i * cols + j]);
  }
  std::vector<float> again(rows * cols);
  // Reapplying gain and bias to the stored xhat must rebuild y exactly, with no access to x or the
  // row statistics.
  LayerNormReapply(xhat.data(), gain.data(), bias.data(), again.data(), rows, cols);
  EXPECT_TRUE(SameBytes(again, y));

  // Backward adds: two calls give twice the gradients of one; the input gradient of a row sums
  // to about zero (the mean is removed).
  const auto dy = RandomVector(rows * cols, 8);
  std::vector<float> dx1(rows * cols, 0.0f), dg1(cols, 0.0f), db1(cols, 0.0f);
  LayerNormBackward(dy.data(), xhat.data(), rstd.data(), gain.data(), dx1.data(), dg1.data(),
                    db1.data(), rows, cols);
  std::vector<float> dx2 = dx1, dg2 = dg1, db2 = db1;
  LayerNormBackward(dy.data(), xhat.data(), rstd.data(), gain.data(), dx2.data(), dg2.data(),
                    db2.data(), rows, cols);
  for (int j = 0; j < cols; ++j) {
    EXPECT_EQ(dg2[j], dg1[j] + dg1[j]);
    EXPECT_EQ(db2[j], db1[j] + db1[j]);
    double u = 0.0;
    for (int64_t i = 0; i < rows; ++i) u += dy[i * cols + j];
    // The bias gradient must equal the column sum of dy taken in double and rounded to float once,
    // which fixes its summation precision.
    EXPECT_EQ(db1[j], static_cast<float>(u));
  }
  for (int64_t i = 0; i < rows * cols; ++i) EXPECT_EQ(dx2[i], dx1[i] + dx1[i]);
  for (int64_t i = 0; i < rows; ++i) {
    // Row 3 is left out because its rstd of about 316 multiplies rounding error far more than in
    // the other rows, so the 1e-4 bound is not applied to it.
    if (i == 3) continue;
    double s = 0.0;
    for (int j = 0; j < cols; ++j) s += dx1[i * cols + j];
    EXPECT_NEAR(s, 0.0, 1e-4);
  }
}

TEST(DenseKernels, ElementKernels) {
  EXPECT_EQ(Gelu(0.0f), 0.0f);
  std::vector<float> pre = {0.0f, 1.0f, -2.0f, 30.0f, -30.0f};
  std::vector<float> hidden(pre.size());
  GeluForward(pre.data(), hidden.data(), static_cast<int64_t>(pre.size()));
  EXPECT_EQ(hidden[0], 0.0f);
  // These values match the tanh approximation 0.5x(1 + tanh(sqrt(2/pi)(x + 0.044715x^3))) within
  // 1e-6. The erf form gives 0.8413 at x = 1, so it would not pass.
  EXPECT_NEAR(hidden[1], 0.8411920, 1e-6);
  EXPECT_NEAR(hidden[2], -0.0454023, 1e-6);
  // At 30 the output is x itself. EXPECT_EQ treats +0 and -0 as equal, so the sign of the -30
  // result is not pinned.
  EXPECT_EQ(hidden[3], 30.0f);
  EXPECT_EQ(hidden[4], -0.0f);
  std::vector<float> grad(pre.size(), 1.0f);
  // GeluBackward multiplies the incoming gradient in place by the derivative. At 0 the derivative
  // is 0.5, so 1 becomes 0.5, and a second call gives 0.25.
  GeluBackward(pre.data(), grad.data(), static_cast<int64_t>(pre.size()));
  EXPECT_EQ(grad[0], 0.5f);
  EXPECT_NEAR(grad[1], 1.0829640, 1e-5);
  GeluBackward(pre.data(), grad.data(), static_cast<int64_t>(pre.size()));
  EXPECT_EQ(grad[0], 0.25f);  // multiplies again
  // The derivative agrees with a central difference of the forward form.
  for (float u : {-3.0f, -0.7f, 0.3f, 1.9f}) {
    std::vector<float> g = {1.0f};
    GeluBackward(&u, g.data(), 1);
    const double h = 1e-3;
    // Central difference with step 1e-3; the 2e-3 tolerance absorbs its truncation error and float
    // rounding.
    const double fd = (Gelu(u + h) - Gelu(u - h)) / (2 * h);
    EXPECT_NEAR(g[0], fd, 2e-3);
  }

  std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  const std::vector<float> bias = {0.5f, -1.0f, 2.0f};
  // bias[j] is added to column j of a 2 x 3 row-major block, so row 0, {1,2,3}, becomes {1.5,1,5}.
  AddBias(x.data(), bias.data(), 2, 3);
  EXPECT_EQ(x, (std::vector<float>{1.5f, 1.0f, 5.0f, 4.5f, 4.0f, 8.0f}));
  std::vector<float> y = {1.0f, 1.0f, 1.0f};
  AddInPlace(y.data(), bias.data(), 3);
  EXPECT_EQ(y, (std::vector<float>{1.5f, 0.0f, 3.0f}));
  // Adds 2*bias: {1.5,0,3} + {1,-2,4} = {2.5,-2,7}.
  Axpy(2.0f, bias.data(), y.data(), 3);
  EXPECT_EQ(y, (std::vector<float>{2.5f, -2.0f, 7.0f}));
  std::vector<float> db = {1.0f, 0.0f, 0.0f};
  // Column sums of x are added into db rather than overwriting it: column 0 gives 1 + 1.5 + 4.5 =
  // 7.
  BiasGrad(x.data(), db.data(), 2, 3);
  EXPECT_EQ(db, (std::vector<float>{7.0f, 5.0f, 13.0f}));

  IclModel model;
  IclDims dims;
  dims.n_cols = 2;
  model.AllocateTensors(dims);
  std::vector<float> g(model.params.size());
  // The gradient slice must start at the tensor's offset in the flat parameter layout, and a name
  // the model lacks must throw TrainError.
  EXPECT_EQ(GradTensor(model, g, "rc.bz"), g.data() + model.TensorOffset("rc.bz"));
  EXPECT_THROW(GradTensor(model, g, "rc.b"), TrainError);
}

// Every kernel with one thread and with several gives the same bytes.
TEST(DenseKernels, ThreadCountChangesNoBits) {
  // 257 rows is not a multiple of 7, so the second pass splits rows unevenly across threads.
  const int64_t rows = 257;
  const int32_t cols = 40;
  const auto x = RandomVector(rows * cols, 11), gain = RandomVector(cols, 12),
             bias = RandomVector(cols, 13), dy = RandomVector(rows * cols, 14);
  std::vector<std::vector<float>> results[2];
  for (int pass = 0; pass < 2; ++pass) {
    WithThreads(pass == 0 ? 1 : 7, [&] {
      std::vector<float> xhat(rows * cols), rstd(rows), y(rows * cols), dx(rows * cols, 0.0f),
          dg(cols, 0.0f), db(cols, 0.0f), h(rows * cols), g = dy, bg(cols, 0.0f);
      LayerNormForward(x.data(), gain.data(), bias.data(), xhat.data(), rstd.data(), y.data(),
                       rows, cols);
      LayerNormBackward(dy.data(), xhat.data(), rstd.data(), gain.data(), dx.data(), dg.data(),
                        db.data(), rows, cols);
      GeluForward(x.data(), h.data(), rows * cols);
      GeluBackward(x.data(), g.data(), rows * cols);
      BiasGrad(dy.data(), bg.data(), rows, cols);
      results[pass] = {xhat, rstd, y, dx, dg, db, h, g, bg};
    });
  }
  for (size_t i = 0; i < results[0].size(); ++i) EXPECT_TRUE(SameBytes(results[0][i], results[1][i])) << i;
}

}  // namespace
}  // namespace ferrowick
