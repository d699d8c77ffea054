// Timing of the histogram tree grower: the root histogram (ns per row and feature) on one thread
// and on all cores, and whole 31-leaf trees.
// Usage: bench_grower [rows] [features] [repeats] [threads, default all cores]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "engine/trees/tree.h"
#include "engine/trees/tree_grower.h"
#include "engine/trees/best_first_growth.h"

using namespace ferrowick;

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Best-of-repeats time of a root histogram and scan over all rows.
double TimeRoot(const GrowerContext& ctx, const std::vector<int32_t>& rows, double G, double H,
                const std::vector<int32_t>& features, const std::vector<int64_t>& offsets,
                const std::vector<double>& g, const std::vector<double>& h, int repeats,
                SplitCandidate* out) {
  double best = 1e300;
  std::vector<HistogramBin> hist;
  for (int i = 0; i < repeats; ++i) {
    hist.assign(static_cast<size_t>(offsets.back()), HistogramBin{});
    const auto t0 = std::chrono::steady_clock::now();
    *out = FindRootSplit(ctx, rows, G, H, features, offsets, g, h, hist);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, Seconds(t0, t1));
  }
  return best;
}

double TimeTree(const GrowerContext& ctx, const std::vector<double>& g,
                const std::vector<double>& h, const std::vector<int32_t>& features, int repeats,
                Tree* out) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    *out = GrowTree(ctx, g, h, features, 31, {});
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, Seconds(t0, t1));
  }
  return best;
}

// The machine's own ceiling for the histogram kernel: every thread fills a private histogram of
// `width` private byte columns over `rows` rows, with nothing shared and nothing serial. Returns
// the best wall time over the repeats.
double PrivateKernelTime(int threads, int32_t rows, int width, int repeats) {
  struct Cell {
    double g, h;
    int64_t c;
  };
  const size_t n = static_cast<size_t>(rows);
  std::vector<std::vector<uint8_t>> cols(static_cast<size_t>(threads * width),
                                         std::vector<uint8_t>(n));
  Xorshift128Plus rng = SeedStream(777);
  for (auto& col : cols) {
    for (auto& b : col) b = static_cast<uint8_t>(rng.Next() % 255);
  }
  std::vector<std::vector<double>> g(static_cast<size_t>(threads), std::vector<double>(n, 0.5));
  std::vector<std::vector<double>> h(static_cast<size_t>(threads), std::vector<double>(n, 0.25));
  double best = 1e300;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
    {
      const size_t t = static_cast<size_t>(omp_get_thread_num());
      std::vector<Cell> hist(static_cast<size_t>(width) * 256, Cell{0.0, 0.0, 0});
      for (int j0 = 0; j0 < width; j0 += 4) {
        const int w = std::min(4, width - j0);
        const double* gt = g[t].data();
        const double* ht = h[t].data();
        for (size_t i = 0; i < n; ++i) {
          for (int j = 0; j < w; ++j) {
            const size_t col = t * static_cast<size_t>(width) + static_cast<size_t>(j0 + j);
            Cell& cell = hist[static_cast<size_t>(j0 + j) * 256 + cols[col][i]];
            cell.g += gt[i];
            cell.h += ht[i];
            cell.c += 1;
          }
        }
      }
      volatile double sink = hist[1].g;
      (void)sink;
    }
    best = std::min(best, Seconds(t0, std::chrono::steady_clock::now()));
  }
  return best;
}

bool SameTree(const Tree& a, const Tree& b) {
  return a.num_leaves == b.num_leaves && a.split_feature == b.split_feature &&
         a.threshold_bin == b.threshold_bin && a.default_left == b.default_left &&
         a.left_child == b.left_child && a.right_child == b.right_child;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows_n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int32_t feats = argc > 2 ? std::atoi(argv[2]) : 50;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const int cores = argc > 4 ? std::atoi(argv[4]) : omp_get_num_procs();

  // Bins 0..254 (255 bins, bin 0 = missing); gradients tied to a few features so trees grow.
  Xorshift128Plus rng = SeedStream(12345);
  std::vector<std::vector<uint8_t>> bins(static_cast<size_t>(feats),
                                         std::vector<uint8_t>(static_cast<size_t>(rows_n)));
  for (auto& col : bins) {
    for (auto& b : col) b = static_cast<uint8_t>(rng.Next() % 255);
  }
  // A signal over every feature, so the splits stay near the middle and the deep leaves are many
  // and far apart, as in training.
  std::vector<double> weight(static_cast<size_t>(feats));
  for (auto& w : weight) w = rng.NextUniform() - 0.5;
  std::vector<double> g(static_cast<size_t>(rows_n)), h(static_cast<size_t>(rows_n));
  for (int32_t r = 0; r < rows_n; ++r) {
    double signal = 0.0;
    for (int32_t f = 0; f < feats; ++f) {
      const double centred = bins[static_cast<size_t>(f)][static_cast<size_t>(r)] - 127.0;
      signal += weight[static_cast<size_t>(f)] * centred / 64.0;
    }
    g[static_cast<size_t>(r)] = signal + (rng.NextUniform() - 0.5);
    h[static_cast<size_t>(r)] = 0.5 + rng.NextUniform();
  }
  Config cfg;
  GrowerContext ctx(&cfg, &bins, rows_n, feats);
  std::vector<int32_t> features(static_cast<size_t>(feats));
  for (int32_t f = 0; f < feats; ++f) features[static_cast<size_t>(f)] = f;
  const std::vector<int64_t> offsets = grower_detail::BlockOffsets(ctx, features);
  std::vector<int32_t> rows(static_cast<size_t>(rows_n));
  double G = 0.0, H = 0.0;
  for (int32_t r = 0; r < rows_n; ++r) {
    rows[static_cast<size_t>(r)] = r;
    G += g[static_cast<size_t>(r)];
    H += h[static_cast<size_t>(r)];
  }
  const double cells = static_cast<double>(rows_n) * static_cast<double>(feats);

  SplitCandidate c1, cn;
  Tree t1, tn;
  omp_set_num_threads(1);
  const double root1 = TimeRoot(ctx, rows, G, H, features, offsets, g, h, repeats, &c1);
  const double tree1 = TimeTree(ctx, g, h, features, repeats, &t1);
  omp_set_num_threads(cores);
  const double rootn = TimeRoot(ctx, rows, G, H, features, offsets, g, h, repeats, &cn);
  const double treen = TimeTree(ctx, g, h, features, repeats, &tn);

  std::printf("rows %d, features %d, bins 255, best of %d, %d cores\n", rows_n, feats, repeats,
              cores);
  std::printf("root histogram, 1 thread:   %.3f ms, %.3f ns per row and feature\n", root1 * 1e3,
              root1 * 1e9 / cells);
  std::printf("root histogram, %d threads: %.3f ms, speed-up %.2f\n", cores, rootn * 1e3,
              root1 / rootn);
  std::printf("31-leaf tree, 1 thread:     %.3f ms (%d leaves)\n", tree1 * 1e3, t1.num_leaves);
  std::printf("31-leaf tree, %d threads:   %.3f ms, speed-up %.2f\n", cores, treen * 1e3,
              tree1 / treen);
  // Same work per thread on 1 and on all threads: a perfect machine gives a speed-up of
  // `cores` here, and no grower can scale better than this.
  const int width = std::max(1, (feats + cores - 1) / cores);
  const double private1 = PrivateKernelTime(1, rows_n, width, repeats);
  const double privaten = PrivateKernelTime(cores, rows_n, width, repeats);
  std::printf("machine ceiling (%d private %d-feature histograms at once vs one): speed-up %.2f\n",
              cores, width, cores * private1 / privaten);
  const bool same = SameTree(t1, tn) && c1.feature == cn.feature &&
                    c1.threshold_bin == cn.threshold_bin && c1.gain == cn.gain;
  std::printf("same result on 1 and %d threads: %s\n", cores, same ? "yes" : "NO");
  return same ? 0 : 1;
}
