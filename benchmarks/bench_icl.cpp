// Tier-5 transformer: one training step (ForwardEpisode, loss gradient, BackwardEpisode, AdamW
// update) at the default dimensions on an episode of 1024 rows (768 context, 256 query) with 10
// and 50 columns, the dense products of that step alone, and single-row inference of 10,000 rows
// against a cached context of 1024 rows, one row per call and 8 rows per call. Prints ms per step, rows per second and GFLOP/s (counted
// from the shapes) beside the machine's own ceiling for separate vector multiply and add,
// measured here. Usage: bench_icl [threads] [repeats] [all|step|infer] [columns, default 10 and 50]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/random.h"
#include "icl/context_cache.h"
#include "icl/dense_kernels.h"
#include "icl/episode_backward.h"
#include "icl/episode_forward.h"
#include "icl/icl_model.h"
#include "icl/simd_kernels.h"

using namespace ferrowick;

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed wall time from a to b in seconds, as a double.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Median, fastest and slowest of a set of timings.
struct Spread {
  double median = 0, low = 0, high = 0;
};
// Takes the vector by value so the sort leaves the caller's order alone; it needs at least one
// value, and for an even count the median is the upper middle one (four times give index 2).
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Spread{v[v.size() / 2], v.front(), v.back()};
}

// Separate multiply and add on 16 independent vector chains per thread, in the widest vectors
// the kernels use here. Two flops per lane and chain step.
typedef float V16 __attribute__((vector_size(64)));
// 32-byte and 16-byte vectors of floats, 8 and 4 lanes, for the AVX2 and baseline chains.
typedef float V8 __attribute__((vector_size(32)));
typedef float V4 __attribute__((vector_size(16)));
// W must equal the lane count of V. Sixteen independent accumulators let the latency of each
// multiply and add overlap with the others. Returns the counted flops, not a time: 4,000,000
// iterations of 16 lanes give 2 * 16 * 16 * 4e6 = 2.048e9 per thread.
template <typename V, int W>
__attribute__((always_inline)) inline double ChainFlops(long iters) {
  V acc[16];
  // Adding a scalar to a zero vector sets every lane to it; x * 0.999999 + 1e-6 draws every lane
  // toward 1, so the chains stay finite over millions of steps.
  V m = V{} + 0.999999f;
  V a = V{} + 1e-6f;
  for (int c = 0; c < 16; ++c) acc[c] = V{} + (1.0f + c);
  for (long it = 0; it < iters; ++it) {
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) acc[c] = acc[c] * m + a;
  }
  float s = 0;
  for (int c = 0; c < 16; ++c) s += acc[c][0];
  // A test on the sum keeps the accumulators live, so the loop cannot be dropped as dead code.
  if (s == 12345.0f) std::printf(" ");
  return 2.0 * 16 * W * static_cast<double>(iters);
}
// Each variant is compiled for one instruction set; only the caller's check of the active level
// keeps an unsupported one from running.
__attribute__((target("avx512f"))) double Chain512(long iters) { return ChainFlops<V16, 16>(iters); }
__attribute__((target("avx2"))) double Chain256(long iters) { return ChainFlops<V8, 8>(iters); }
double Chain128(long iters) { return ChainFlops<V4, 4>(iters); }

// All threads run the same fixed chain at once and the reduction adds their flop counts. The rate
// is the best of three runs, and its time includes starting the parallel region.
double CeilingGflops(int threads) {
  const int level = IclSimdActive();
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    double flops = 0.0;
    const auto t0 = Clock::now();
#pragma omp parallel num_threads(threads) reduction(+ : flops)
    {
      // Fixed work per thread, so the total grows with the thread count.
      const long iters = 4000000;
      flops += level == kIclSimdAvx512 ? Chain512(iters)
               : level == kIclSimdAvx2 ? Chain256(iters)
                                       : Chain128(iters);
    }
    const double s = Seconds(t0, Clock::now());
    // Flops over seconds times 1e-9 is GFLOP/s; the fastest run is kept.
    best = std::max(best, flops / s * 1e-9);
  }
  return best;
}

// Model dimensions chosen from a default config with a binary objective and the given column
// count.
IclDims Dims(int32_t cols) {
  Config config;
  config.objective = "binary";
  return MakeIclDims(config, cols);
}

// Floating-point operations of one step, from the shapes: 2 per multiply-add of the products,
// and the attention's scores, weighted sums and their gradients. Element kernels are not counted.
struct Flops {
  double dense_forward = 0, attention_forward = 0;
  // A dense product, its input gradient and its weight gradient have equal shapes, hence three
  // times the forward count.
  double dense() const { return 3 * dense_forward; }  // forward, input and weight gradients
  // The attention of a whole step is counted as 3.5 times its forward flops.
  double attention() const { return 3.5 * attention_forward; }
  double total() const { return dense() + attention(); }
};

// N is the episode's rows and Nc its context rows; each product of shapes m by k by n counts 2 * m
// * k * n flops.
Flops CountFlops(const IclDims& d, double N, double Nc) {
  const double F = d.n_cols, D = d.d_model, R = d.row_dim, M = d.ffn_mult, C = d.cls_queries;
  const double cells = N * F;
  Flops f;
  // Per cell of a grid layer: eight D-by-D products and two between D and M * D, as in
  // DenseProducts.
  const double grid_dense = 2 * cells * (8 * D * D + 2 * M * D * D);
  // One D-by-D product over all cells, then the pooled C * D values of each row mapped to width R.
  const double rc_dense = 2 * cells * D * D + 2 * N * C * D * R;
  // Per row of an ICL layer: four R-by-R products and two between R and M * R.
  const double icl_dense = 2 * N * (4 * R * R + 2 * M * R * R);
  // The last term maps each row's width R to the n_out outputs.
  f.dense_forward = d.grid_layers * grid_dense + rc_dense + d.icl_layers * icl_dense + 2 * N * R * d.n_out;
  // Scores and weighted sums: 4 flops per (query, key, width element).
  const double keys_sa = Nc * Nc + (N - Nc) * (Nc + 1);
  // For each row, every pair of its F columns at width D.
  const double fa = 4 * N * F * F * D;
  const double sa = 4 * F * keys_sa * D;
  const double at = 4 * keys_sa * R;
  const double rc = 4 * N * C * F * D;
  f.attention_forward = d.grid_layers * (fa + sa) + rc + d.icl_layers * at;
  return f;
}

// Holds everything a timed step touches so repeats reuse the same memory. The episode points into
// x, missing and labels, so those vectors must not be resized after Setup.
struct Step {
  IclDims dims;
  IclModel model;
  std::vector<float> x, labels;
  std::vector<uint8_t> missing;
  IclEpisode episode;
  IclWorkspace ws;
  std::vector<float> grad, d_out;
  std::vector<double> m, v;
};

void Setup(Step& s, int32_t cols, int32_t n, int32_t nc) {
  s.dims = Dims(cols);
  s.model.AllocateTensors(s.dims);
  s.model.InitWeights(1);
  Xorshift128Plus rng = SeedStream(9);
  s.x.resize(static_cast<size_t>(n) * cols);
  s.missing.resize(s.x.size());
  for (size_t i = 0; i < s.x.size(); ++i) {
    // About 5 % of cells are marked missing and hold 0; a uniform draw in [0, 1) gives the others
    // values in [-0.99, 1.0).
    s.missing[i] = rng.NextUniform() < 0.05;
    s.x[i] = s.missing[i] ? 0.0f : static_cast<float>(rng.NextUniform() * 1.99 - 0.99);
  }
  s.labels.resize(n);
  // Labels 0 or 1, for the logistic loss in TrainStep.
  for (float& y : s.labels) y = static_cast<float>(rng.Next() % 2);
  s.episode = IclEpisode{n, nc, s.x.data(), s.missing.data(), s.labels.data(), nullptr};
  // One gradient, first moment and second moment per parameter, all zero before the first step.
  s.grad.assign(s.model.params.size(), 0.0f);
  s.m.assign(s.grad.size(), 0.0);
  s.v.assign(s.grad.size(), 0.0);
  // Sizes the workspace for n rows before the first forward pass.
  s.ws.Reserve(s.dims, n);
}

// One training step; the AdamW update is the training loop's element update.
void TrainStep(Step& s, uint64_t step) {
  ForwardEpisode(s.dims, s.model, s.episode, s.ws, 0.1f, 1, step);
  const int32_t n = s.episode.n_rows, nc = s.episode.n_ctx;
  s.d_out.assign(n, 0.0f);
  // The loss is a mean over query rows only: with 1024 rows and 768 context, e = 1/256, and
  // context rows keep a zero gradient.
  const double e = 1.0 / (n - nc);
  for (int32_t i = nc; i < n; ++i) {
    const double g = s.ws.outputs[i];
    // The derivative of the logistic loss, sigmoid of the output minus the label, times the mean's
    // weight.
    s.d_out[i] = static_cast<float>((1.0 / (std::exp(-g) + 1.0) - (s.labels[i] > 0.5f)) * e);
  }
  // Each step's backward pass starts from a zero gradient.
  std::fill(s.grad.begin(), s.grad.end(), 0.0f);
  BackwardEpisode(s.dims, s.model, s.episode, s.ws, s.d_out.data(), s.grad, 0.1f, 1, step);
  // m and v are moving averages with factors 0.9 and 0.95 that start at zero; bc1 and bc2 undo
  // that start. step must be at least 1, or both are 0 and the update divides by zero.
  const double lr = 3e-4, bc1 = 1 - std::pow(0.9, step), bc2 = 1 - std::pow(0.95, step);
  for (const IclTensorInfo& t : s.model.tensors) {
    // Weight decay of 0.01, only for tensors marked for it, added to the update rather than to the
    // gradient.
    const double wd = t.weight_decay ? 0.01 : 0.0;
    float* p = s.model.params.data();
#pragma omp parallel for schedule(static)
    // Each tensor owns the parameter slice [offset, offset + count).
    for (int64_t i = t.offset; i < static_cast<int64_t>(t.offset + t.count); ++i) {
      const double g = s.grad[i];
      s.m[i] = 0.9 * s.m[i] + 0.09999999999999998 * g;
      s.v[i] = 0.95 * s.v[i] + (0.050000000000000044 * g) * g;
      const double q = p[i];
      p[i] = static_cast<float>(q - lr * ((s.m[i] / bc1) / (std::sqrt(s.v[i] / bc2) + 1e-8) + wd * q));
    }
  }
}

// The dense products of one step alone, with the step's shapes and buffers.
void DenseProducts(Step& s) {
  // Every product reads its weight from the start of the parameters and its gradient into the
  // start of grad; only the shapes matter, not the values.
  const IclDims& d = s.dims;
  const int64_t N = s.episode.n_rows, F = d.n_cols, D = d.d_model, R = d.row_dim;
  const int64_t MD = d.ffn_mult * D, MR = d.ffn_mult * R, CD = d.cls_queries * D, cells = N * F;
  IclWorkspace& w = s.ws;
  float* g = s.grad.data();
  const float* P = s.model.params.data();
  // The forward product, the input gradient through the transposed weight, and the weight gradient
  // through the transposed input: the three products behind the factor 3 in Flops::dense.
  auto three = [&](float* a, const float* wt, float* c, float* dc, float* da, float* gw, int64_t m,
                   int64_t k, int64_t n) {
    Gemm(a, wt, c, m, k, n, false, false, false);
    Gemm(dc, wt, da, m, n, k, false, true, false);
    Gemm(a, dc, gw, m, k, n, true, false, true);
  };
  for (int L = 0; L < d.grid_layers; ++L) {
    // Eight D-by-D products per grid layer, matching the 8 * D * D term of CountFlops.
    for (int i = 0; i < 8; ++i) three(w.cell_norm.data(), P, w.cell_out.data(), w.d_cell_out.data(), w.d_cell_norm.data(), g, cells, D, D);
    // The widening from D to M * D and the narrowing back.
    three(w.cell_norm.data(), P, w.grid[0].ff_pre.data(), w.d_cell_hidden.data(), w.d_cell_norm.data(), g, cells, D, MD);
    three(w.ffn_hidden.data(), P, w.cell_out.data(), w.d_cell_out.data(), w.d_cell_hidden.data(), g, cells, MD, D);
  }
  three(w.cell_norm.data(), P, w.rc_values.data(), w.d_rc_values.data(), w.d_cell_norm.data(), g, cells, D, D);
  // Pooled C * D values of each row down to width R.
  three(w.rc_pooled.data(), P, w.row_base.data(), w.d_row_base.data(), w.d_rc_pooled.data(), g, N, CD, R);
  for (int L = 0; L < d.icl_layers; ++L) {
    // Four R-by-R products per ICL layer, then its widening to M * R and narrowing back.
    for (int i = 0; i < 4; ++i) three(w.row_norm.data(), P, w.row_out.data(), w.d_row_out.data(), w.d_row_norm.data(), g, N, R, R);
    three(w.row_norm.data(), P, w.icl[0].ff_pre.data(), w.d_row_hidden.data(), w.d_row_norm.data(), g, N, R, MR);
    three(w.ffn_hidden.data(), P, w.row_out.data(), w.d_row_out.data(), w.d_row_hidden.data(), g, N, MR, R);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string what = argc > 3 ? argv[3] : "all";
  std::vector<int32_t> column_counts = {10, 50};
  // A fourth argument replaces both default column counts with that one.
  if (argc > 4) column_counts = {std::atoi(argv[4])};
  omp_set_num_threads(threads);
  // Measured once, before any model work, with the same thread count.
  const double ceiling = CeilingGflops(threads);
  std::printf("threads %d, vector level %d (0 baseline, 1 AVX2, 2 AVX-512)\n", threads,
              IclSimdActive());
  std::printf("ceiling, separate multiply and add: %.1f GFLOP/s\n", ceiling);
  for (int32_t cols : column_counts) {
    // "infer" skips the training steps and "step" skips inference; any other word runs both.
    if (what == "infer") break;
    Step s;
    Setup(s, cols, 1024, 768);
    const Flops f = CountFlops(s.dims, 1024, 768);
    // The first step is untimed and uses step 1, so the bias corrections stay nonzero and the
    // timed steps are 2 to repeats + 1.
    TrainStep(s, 1);
    std::vector<double> t_step, t_dense;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = Clock::now();
      TrainStep(s, 2 + r);
      const auto t1 = Clock::now();
      // The dense products are timed right after each step, on the same buffers.
      DenseProducts(s);
      const auto t2 = Clock::now();
      t_step.push_back(Seconds(t0, t1));
      t_dense.push_back(Seconds(t1, t2));
    }
    const Spread st = SpreadOf(t_step), sd = SpreadOf(t_dense);
    std::printf("train step, %d columns: %.1f ms (%.1f .. %.1f), %.1f GFLOP, %.1f GFLOP/s = %.0f %% of ceiling\n",
                cols, st.median * 1e3, st.low * 1e3, st.high * 1e3, f.total() * 1e-9,
                f.total() / st.median * 1e-9, 100.0 * f.total() / st.median * 1e-9 / ceiling);
    std::printf("  dense products alone: %.1f ms (%.1f .. %.1f), %.1f GFLOP, %.1f GFLOP/s = %.0f %% of ceiling\n",
                sd.median * 1e3, sd.low * 1e3, sd.high * 1e3, f.dense() * 1e-9,
                f.dense() / sd.median * 1e-9, 100.0 * f.dense() / sd.median * 1e-9 / ceiling);
    std::printf("RESULT step cols=%d ms=%.3f low=%.3f high=%.3f gflops=%.2f dense_gflops=%.2f ceiling=%.2f\n",
                cols, st.median * 1e3, st.low * 1e3, st.high * 1e3, f.total() / st.median * 1e-9,
                f.dense() / sd.median * 1e-9, ceiling);
  }
  for (int32_t cols : column_counts) {
    if (what == "step") break;
    Step s;
    // Context equals rows here, so every row of the episode goes into the cached context.
    Setup(s, cols, 1024, 1024);
    IclContextSnapshot snap;
    snap.n_rows = 1024;
    snap.n_cols = cols;
    snap.x = s.x;
    snap.missing = s.missing;
    snap.labels = s.labels;
    IclContextCache cache;
    const auto c0 = Clock::now();
    BuildContextCache(s.dims, s.model, snap, s.ws, cache);
    const double build = Seconds(c0, Clock::now());
    const int rows = 10000;
    std::vector<float> qx(static_cast<size_t>(rows) * cols);
    // Query rows have no missing cells.
    std::vector<uint8_t> qm(qx.size(), 0);
    Xorshift128Plus rng = SeedStream(3);
    for (float& v : qx) v = static_cast<float>(rng.NextUniform() * 1.99 - 0.99);
    std::vector<double> out(rows);
    // One row per call, then kIclQueryBlock rows per call, over the same 10,000 rows.
    for (int block : {1, kIclQueryBlock}) {
      std::vector<double> times;
      // At least three runs, or half of the step repeats if that is more.
      for (int r = 0; r < std::max(3, repeats / 2); ++r) {
        const auto t0 = Clock::now();
        // Calls round up: a block of 8 gives 1,250 calls, and a remainder would go to a short last
        // call.
        const int calls = (rows + block - 1) / block;
#pragma omp parallel
        {
          // One scratch per thread, reused across all of that thread's calls.
          IclRowScratch scratch;
#pragma omp for schedule(static)
          for (int c = 0; c < calls; ++c) {
            const int i = c * block;
            const int n = std::min(block, rows - i);
            ForwardQueryRows(s.dims, s.model, cache, qx.data() + static_cast<size_t>(i) * cols,
                             qm.data() + static_cast<size_t>(i) * cols, n, scratch, &out[i],
                             nullptr);
          }
        }
        times.push_back(Seconds(t0, Clock::now()));
      }
      const Spread sp = SpreadOf(times);
      // The range is rows over the slowest time, then rows over the fastest, so it reads slow to
      // fast.
      std::printf("row inference, %d columns, context 1024, %d row%s per call (cache built in %.1f ms): "
                  "%.0f rows/s (%.0f .. %.0f)\n",
                  cols, block, block == 1 ? "" : "s", build * 1e3, rows / sp.median, rows / sp.high,
                  rows / sp.low);
      // One line per case in a fixed key=value form for scripts.
      std::printf("RESULT %s cols=%d rows_per_s=%.1f low=%.1f high=%.1f\n",
                  block == 1 ? "infer" : "infer_block", cols, rows / sp.median, rows / sp.high,
                  rows / sp.low);
    }
  }
  return 0;
}
