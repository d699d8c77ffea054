// Time of one full attention refit step (forward pass, leaf values, query/key, pair, head
// logits, line search) at the default tier-2 shape: 100,000 rows, T 8, H 2, d 4, 31 leaves per
// token tree and 31 gate leaves. Runs on 1 thread and on all cores.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "core/token_plan.h"
#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_forward.h"
#include "engine/attention/attention_params.h"
#include "engine/attention/head_weight_refit.h"
#include "engine/attention/line_search.h"
#include "engine/attention/query_key_refit.h"
#include "engine/attention/refit_state.h"

using namespace ferrowick;

namespace {

constexpr int kRows = 100000;
constexpr int kTokens = 8;
constexpr int kHeads = 2;
constexpr int kOutputs = 1;
constexpr int kWidth = 4;
constexpr int kLeaves = 31;
constexpr int kRepeats = 5;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

enum Part { kForward, kLeafValues, kQueryKey, kPair, kHead, kSearch, kParts };
const char* kPartNames[kParts] = {"forward", "leaf values", "query/key", "pair", "head logits",
                                  "line search"};

struct Timing {
  double total = 0.0;
  double part[kParts] = {};
};

Timing RunOnce(int threads) {
  omp_set_num_threads(threads);
  Config config;
  config.tier = 2;
  TokenPlan plan;
  plan.num_tokens = kTokens;
  AttentionBuffers buffers;
  InitAttentionBuffers(buffers, kRows, kTokens, kHeads, kOutputs, config.tier);
  Xorshift128Plus rng = SeedStream(12345);
  const size_t n = kRows;
  for (int b = 0; b <= kTokens; ++b) {
    for (size_t i = 0; i < n; ++i) {
      buffers.leaf_index[static_cast<size_t>(b) * n + i] = static_cast<int16_t>(rng.Next() % kLeaves);
    }
  }
  std::vector<double> grad(n * kOutputs), hess(n * kOutputs);
  for (size_t i = 0; i < grad.size(); ++i) {
    grad[i] = rng.NextUniform() * 2.0 - 1.0;
    hess[i] = 0.25 + rng.NextUniform();
  }
  AttentionParams params;
  const std::vector<int> leaves(kTokens, kLeaves);
  params.Allocate(kTokens, kHeads, kOutputs, kWidth, config.attention_mode, kLeaves, leaves,
                  config.tier);
  AttentionContext context(config, kRows, plan);
  params.Initialize(context, grad, hess, buffers);
  ScoreLut score_lut;
  PairLut pair_lut;
  BuildScoreLut(context, params, score_lut);
  BuildPairLut(context, params, pair_lut);
  const AttentionForwardFlags all{true, true, true, true, true, true};
  context.AttentionForward(params, score_lut, pair_lut, grad, hess, buffers, false, all);
  RefitState refit(config, grad, hess, buffers, params, context, score_lut, pair_lut);
  refit.BucketRows();
  LineSearchState search(config, refit, params, buffers, context, score_lut, pair_lut, grad, hess);

  Timing t;
  auto t0 = std::chrono::steady_clock::now();
  context.AttentionForward(params, score_lut, pair_lut, grad, hess, buffers, false, all);
  auto t1 = std::chrono::steady_clock::now();
  const double q0 = RefitObjective(refit);
  RefitLeafValues(refit);
  search.Snapshot();
  auto t2 = std::chrono::steady_clock::now();
  RefitQueryKey(refit);
  auto t3 = std::chrono::steady_clock::now();
  RefitPairQueryKey(refit);
  auto t4 = std::chrono::steady_clock::now();
  RefitHeadLogits(refit);
  auto t5 = std::chrono::steady_clock::now();
  LineSearch(search, q0);
  auto t6 = std::chrono::steady_clock::now();
  t.part[kForward] = Seconds(t0, t1);
  t.part[kLeafValues] = Seconds(t1, t2);
  t.part[kQueryKey] = Seconds(t2, t3);
  t.part[kPair] = Seconds(t3, t4);
  t.part[kHead] = Seconds(t4, t5);
  t.part[kSearch] = Seconds(t5, t6);
  t.total = Seconds(t0, t6);
  return t;
}

void Report(int threads) {
  std::vector<Timing> runs;
  for (int r = 0; r < kRepeats; ++r) runs.push_back(RunOnce(threads));
  std::sort(runs.begin(), runs.end(), [](const Timing& a, const Timing& b) { return a.total < b.total; });
  const Timing& best = runs.front();
  const Timing& median = runs[runs.size() / 2];
  std::printf("threads %2d: refit step best %8.2f ms, median %8.2f ms  (best run:", threads,
              best.total * 1e3, median.total * 1e3);
  for (int p = 0; p < kParts; ++p) std::printf(" %s %.2f", kPartNames[p], best.part[p] * 1e3);
  std::printf(" ms)\n");
}

}  // namespace

int main() {
  std::printf("refit step: %d rows, T %d, H %d, d %d, %d leaves, tier 2, K %d\n", kRows, kTokens,
              kHeads, kWidth, kLeaves, kOutputs);
  const int all = omp_get_num_procs();
  Report(1);
  if (all > 1) Report(all);
  return 0;
}
