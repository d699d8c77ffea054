// Attention refit blocks at the default tier-2 shape (200,000 rows, T 8, H 2, d 4, 31 leaves per
// token tree and 31 gate leaves, K 1), each timed on its own, and the pair query/key refit beside
// its floor, for its data flow: the query pass reads each row's pair attention once, forms the
// pair-score derivatives (gradient and curvature of every (head, query token, key token) cell)
// and stores them by key token; the key pass reads them back. The floor is the larger of
//   - its memory floor: the pair attention read once, the two derivative arrays written once (the
//     AVX2 query pass stores them around the cache, so no line need be read before it is written)
//     and read once, at the streaming read bandwidth of memory measured here, over a buffer of
//     four times the last-level cache (as the STREAM benchmark asks: a smaller one may be read
//     partly from the cache, and the refit moves far more than the cache holds; the bandwidth over
//     the derivative arrays' own size is printed beside it);
//   - its arithmetic floor, at the peak rate of separate vector multiplies and adds measured here
//     with the widest vectors the refit uses (AVX2, or AVX-512 where its kernels run on it):
//     per contribution (one row, head and token pair, in each of the two passes) the stated float
//     operations (c / d, d products c/d u_i, d(d+1)/2 products and sums for the lower triangle of
//     A, and for b d products, d widenings, d double products, d narrowings and d sums), and per
//     derivative cell the operations that form it (with K 1: the mean's product, widening and sum,
//     the weight's widening and product, e's widening, difference and product, the gradient's
//     product, narrowing and sum, the curvature's two products, narrowing and sum, the diversity
//     term's widening, product and sum for D, its product, difference, product, narrowing and sum,
//     and eps added: 24). A vector of doubles holds half as many lanes as one of floats at the same
//     instruction rate, so each double operation (widening, narrowing, or product, difference or
//     sum in double) counts as two float lanes: 3d of them per contribution and 19 of the 24 per
//     cell.
// Usage: bench_refit [rows] [threads] [widest vector level: 0 baseline, 1 AVX2, 2 AVX-512]
//        [pair: time only the pair queries and keys, 21 times]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/config.h"
#include "core/random.h"
#include "core/token_plan.h"
#include "core/vector_exp.h"
#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_forward.h"
#include "engine/attention/attention_params.h"
#include "engine/attention/head_weight_refit.h"
#include "engine/attention/line_search.h"
#include "engine/attention/query_key_refit.h"
#include "engine/attention/refit_state.h"
#include "engine/attention/vector_isa.h"

using namespace ferrowick;

namespace {

constexpr int kTokens = 8;
constexpr int kHeads = 2;
constexpr int kOutputs = 1;
constexpr int kWidth = 4;
constexpr int kLeaves = 31;
int kRepeats = 7;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Stats {
  double best = 0.0, median = 0.0, worst = 0.0;
};

template <typename F>
Stats Time(F&& f) {
  std::vector<double> t;
  for (int r = 0; r < kRepeats; ++r) {
    const auto a = Clock::now();
    f();
    t.push_back(Seconds(a, Clock::now()));
  }
  std::sort(t.begin(), t.end());
  return Stats{t.front(), t[t.size() / 2], t.back()};
}

// Streaming read bandwidth of all threads over `bytes` of floats, in bytes per second.
double ReadBandwidth(size_t bytes) {
  const size_t count = bytes / sizeof(float);
  std::vector<float> data(count, 1.0f);
  double sink = 0.0;
  const size_t lines = count / 16;
  const Stats s = Time([&] {
    double total = 0.0;
    // Sixteen independent sums, one per float of a line: a single chain of dependent adds would
    // hold the loop well below the memory's speed.
#pragma omp parallel reduction(+ : total)
    {
      float lanes[16] = {};
#pragma omp for schedule(static)
      for (size_t i = 0; i < lines; ++i) {
        const float* line = data.data() + i * 16;
        for (int k = 0; k < 16; ++k) lanes[k] += line[k];
      }
      for (int k = 0; k < 16; ++k) total += lanes[k];
    }
    sink += total;
  });
  if (sink < 0.0) std::printf("%g\n", sink);
  return static_cast<double>(lines * 16 * sizeof(float)) / s.best;
}

// Peak rate of separate float multiplies and adds (operations per second) of all threads, with
// the widest vectors of the machine's AVX2 level: 16 independent chains of multiply then add.
__attribute__((target("avx2"))) float PeakChains(int64_t rounds, float seed) {
  float acc[16][8];
  for (int c = 0; c < 16; ++c)
    for (int k = 0; k < 8; ++k) acc[c][k] = seed + static_cast<float>(c * 8 + k);
  const float m = 0.999999f, a = 1e-7f;
  for (int64_t r = 0; r < rounds; ++r) {
    for (int c = 0; c < 16; ++c)
      for (int k = 0; k < 8; ++k) acc[c][k] = acc[c][k] * m + a;
  }
  float s = 0.0f;
  for (int c = 0; c < 16; ++c)
    for (int k = 0; k < 8; ++k) s += acc[c][k];
  return s;
}

// The same with AVX-512 registers (16 chains of 16 floats), for the refit's AVX-512 level.
__attribute__((target("avx2,avx512f"))) float PeakChains512(int64_t rounds, float seed) {
  float acc[16][16];
  for (int c = 0; c < 16; ++c)
    for (int k = 0; k < 16; ++k) acc[c][k] = seed + static_cast<float>(c * 16 + k);
  const float m = 0.999999f, a = 1e-7f;
  for (int64_t r = 0; r < rounds; ++r) {
    for (int c = 0; c < 16; ++c)
      for (int k = 0; k < 16; ++k) acc[c][k] = acc[c][k] * m + a;
  }
  float s = 0.0f;
  for (int c = 0; c < 16; ++c)
    for (int k = 0; k < 16; ++k) s += acc[c][k];
  return s;
}

// Peak rate at the widest vector level the refit uses.
double PeakFlops(bool avx512) {
  const int64_t rounds = 2000000;
  const double lanes = avx512 ? 16.0 : 8.0;
  float sink = 0.0f;
  const Stats s = Time([&] {
    float total = 0.0f;
#pragma omp parallel reduction(+ : total)
    total += avx512 ? PeakChains512(rounds, static_cast<float>(omp_get_thread_num()))
                    : PeakChains(rounds, static_cast<float>(omp_get_thread_num()));
    sink += total;
  });
  if (sink < 0.0f) std::printf("%g\n", sink);
  const double ops = 2.0 * 16 * lanes * static_cast<double>(rounds) * omp_get_max_threads();
  return ops / s.best;
}

struct Bench {
  Config config;
  TokenPlan plan;
  AttentionBuffers buffers;
  std::vector<double> grad, hess;
  AttentionParams params;
  AttentionContext context;
  ScoreLut score_lut;
  PairLut pair_lut;
  std::unique_ptr<RefitState> refit;
  std::unique_ptr<LineSearchState> search;

  explicit Bench(int rows) {
    config.tier = 2;
    plan.num_tokens = kTokens;
    InitAttentionBuffers(buffers, rows, kTokens, kHeads, kOutputs, config.tier);
    Xorshift128Plus rng = SeedStream(12345);
    const size_t n = static_cast<size_t>(rows);
    for (int b = 0; b <= kTokens; ++b) {
      for (size_t i = 0; i < n; ++i) {
        buffers.leaf_index[static_cast<size_t>(b) * n + i] = static_cast<int16_t>(rng.Next() % kLeaves);
      }
    }
    grad.resize(n * kOutputs);
    hess.resize(n * kOutputs);
    for (size_t i = 0; i < grad.size(); ++i) {
      grad[i] = rng.NextUniform() * 2.0 - 1.0;
      hess[i] = 0.25 + rng.NextUniform();
    }
    const std::vector<int> leaves(kTokens, kLeaves);
    params.Allocate(kTokens, kHeads, kOutputs, kWidth, config.attention_mode, kLeaves, leaves,
                    config.tier);
    context = AttentionContext(config, rows, plan);
    params.Initialize(context, grad, hess, buffers);
    BuildScoreLut(context, params, score_lut);
    BuildPairLut(context, params, pair_lut);
    Forward(AttentionForwardFlags{true, true, true, true, true, true});
    refit = std::make_unique<RefitState>(config, grad, hess, buffers, params, context, score_lut,
                                         pair_lut);
    refit->BucketRows();
    search = std::make_unique<LineSearchState>(config, *refit, params, buffers, context, score_lut,
                                               pair_lut, grad, hess);
  }

  void Forward(const AttentionForwardFlags& flags) {
    context.AttentionForward(params, score_lut, pair_lut, grad, hess, buffers, false, flags);
  }
};

void Row(const char* name, const Stats& s) {
  std::printf("  %-34s best %8.2f ms  median %8.2f ms  worst %8.2f ms\n", name, s.best * 1e3,
              s.median * 1e3, s.worst * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : omp_get_num_procs();
  omp_set_num_threads(threads);
  if (argc > 3) {
    const int level = std::atoi(argv[3]);
    SetVectorIsaCap(static_cast<VectorIsa>(std::min(level, 1)));
    SetExpVectorLevelCap(level);
  }
  const bool pair_only = argc > 4 && std::string(argv[4]) == "pair";
  if (pair_only) kRepeats = 21;
  const char* kLevels[] = {"baseline", "AVX2", "AVX-512"};
  const int active = ActiveVectorIsa() == VectorIsa::kBaseline ? 0 : ExpVectorLevel() == 2 ? 2 : 1;
  std::printf("attention refit: %d rows, T %d, H %d, d %d, %d leaves, tier 2, K %d, %d threads, "
              "%s vectors, %d repeats\n",
              rows, kTokens, kHeads, kWidth, kLeaves, kOutputs, threads, kLevels[active], kRepeats);
  Bench b(rows);
  if (pair_only) {
    // Every repeat from the same parameters: repeated steps without a forward pass between them
    // would drift far from any point training reaches.
    const AttentionParams start = b.params;
    std::vector<double> t;
    for (int r = 0; r < kRepeats; ++r) {
      b.params = start;
      const auto a = Clock::now();
      RefitPairVectors(*b.refit);
      t.push_back(Seconds(a, Clock::now()));
    }
    std::sort(t.begin(), t.end());
    Row("pair queries and keys", Stats{t.front(), t[t.size() / 2], t.back()});
    return 0;
  }
  const AttentionForwardFlags all{true, true, true, true, true, true};
  const AttentionForwardFlags qk{true, false, false, false, true, false};
  const AttentionForwardFlags pair{false, true, false, false, false, false};
  Row("forward, every flag", Time([&] { b.Forward(all); }));
  Row("forward after query/key refit", Time([&] { b.Forward(qk); }));
  Row("forward after pair refit", Time([&] { b.Forward(pair); }));
  const AttentionForwardFlags trial{true, true, false, false, false, false};
  Row("trial point: forward and Q", Time([&] {
        b.Forward(trial);
        RefitObjective(*b.refit);
      }));
  Row("trial point of a last step", Time([&] {
        AddRefitRidges(*b.refit, TrialForwardRowsTerm(b.context, b.params, b.score_lut, b.pair_lut,
                                                      b.grad, b.hess, b.buffers));
      }));
  Row("refit objective", Time([&] { RefitObjective(*b.refit); }));
  Row("leaf values", Time([&] { RefitLeafValues(*b.refit); }));
  Row("query/key refit with its forward", Time([&] { RefitQueryKey(*b.refit); }));
  const Stats vectors = Time([&] { RefitPairVectors(*b.refit); });
  Row("pair queries and keys", vectors);
  Row("pair refit with bias, table, forward", Time([&] { RefitPairQueryKey(*b.refit); }));
  Row("head logits with its forward", Time([&] { RefitHeadLogits(*b.refit); }));
  Row("line search (from a rising Q)", Time([&] {
        b.search->Snapshot();
        LineSearch(*b.search, -1e300);
      }));

  // The pair query/key refit against its floor.
  const double n = rows, cells = n * kHeads * kTokens * kTokens;
  const double attention_bytes = cells * sizeof(float);
  const double derivative_bytes = 2.0 * cells * sizeof(float);
  const double bytes = attention_bytes + derivative_bytes + derivative_bytes;
  const double d = kWidth;
  // In float lanes: the float operations once, the double ones twice (see the top).
  const double ops_per_contribution = (1.0 + d + d * (d + 1.0) + 2.0 * d) + 2.0 * (3.0 * d);
  const double ops_per_cell = 5.0 + 2.0 * 19.0;
  const double ops = cells * (2.0 * ops_per_contribution + ops_per_cell);
  // Four times the last-level cache where the system tells its size, at most a quarter of the
  // memory, and at least the derivative arrays' size.
  const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  size_t stream_bytes = llc > 0 ? 4 * static_cast<size_t>(llc) : 0;
  if (pages > 0 && page > 0) {
    stream_bytes = std::min(stream_bytes, static_cast<size_t>(pages) * static_cast<size_t>(page) / 4);
  }
  stream_bytes = std::max(stream_bytes, static_cast<size_t>(derivative_bytes));
  const double bandwidth = ReadBandwidth(stream_bytes);
  const double cached_bandwidth = ReadBandwidth(static_cast<size_t>(derivative_bytes));
  const double peak = PeakFlops(active == 2);
  const double memory_floor = bytes / bandwidth;
  const double arithmetic_floor = ops / peak;
  const double floor = std::max(memory_floor, arithmetic_floor);
  std::printf("pair query/key refit: %.0f MB moved (pair attention %.0f MB read, derivatives %.0f MB "
              "written and read), %.3g operations in float lanes\n",
              bytes / 1e6, attention_bytes / 1e6, derivative_bytes / 1e6, ops);
  std::printf("  memory floor     %8.2f ms  (read bandwidth %.1f GB/s over %.0f MB; %.1f GB/s over "
              "the derivative arrays' %.0f MB)\n",
              memory_floor * 1e3, bandwidth / 1e9, static_cast<double>(stream_bytes) / 1e6,
              cached_bandwidth / 1e9, derivative_bytes / 1e6);
  std::printf("  arithmetic floor %8.2f ms  (peak %.1f G multiplies and adds per second)\n",
              arithmetic_floor * 1e3, peak / 1e9);
  std::printf("  measured         %8.2f ms best, %.2f ms median: %.2fx the floor of %.2f ms\n",
              vectors.best * 1e3, vectors.median * 1e3, vectors.best / floor, floor * 1e3);
  return 0;
}
