// Training-time row context: kernel predictions against a brute-force form, the Newton choice of
// step and temperature, the blend, and thread-count independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "core/config.h"
#include "engine/attention/attention_buffers.h"
#include "engine/row_context.h"

namespace ferrowick {
namespace {

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double Uniform() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  int Int(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

struct Problem {
  std::vector<int32_t> leaf_counts;  // token trees, then the gate tree
  std::vector<int32_t> context_rows;
  std::vector<double> grad, hess;
  AttentionBuffers buffers;
  int n = 0, K = 0;

  int Leaf(int t, int row) const { return buffers.leaf_index[static_cast<size_t>(t) * n + row]; }
  double Delta(int row, int k) const { return buffers.delta[static_cast<size_t>(row) * K + k]; }
};

Problem MakeProblem(int n, int T, int K, int C, uint64_t seed) {
  Rng rng(seed);
  Problem pb;
  pb.n = n;
  pb.K = K;
  for (int t = 0; t <= T; ++t) pb.leaf_counts.push_back(2 + rng.Int(3));
  pb.buffers.num_rows = n;
  pb.buffers.num_tokens = T;
  pb.buffers.num_outputs = K;
  pb.buffers.tier = 3;
  pb.buffers.leaf_index.resize(static_cast<size_t>(T + 1) * n);
  for (int t = 0; t <= T; ++t)
    for (int i = 0; i < n; ++i) pb.buffers.leaf_index[static_cast<size_t>(t) * n + i] = static_cast<int16_t>(rng.Int(pb.leaf_counts[t]));
  pb.buffers.delta.resize(static_cast<size_t>(n) * K);
  for (double& v : pb.buffers.delta) v = rng.Uniform() * 2.0 - 1.0;
  pb.hess.resize(static_cast<size_t>(n) * K);
  for (double& h : pb.hess) h = 0.5 + rng.Uniform();
  pb.grad.assign(static_cast<size_t>(n) * K, 0.0);
  // Distinct context rows in a shuffled order.
  std::vector<int32_t> rows(n);
  for (int i = 0; i < n; ++i) rows[i] = i;
  for (int i = n - 1; i > 0; --i) std::swap(rows[i], rows[rng.Int(i + 1)]);
  pb.context_rows.assign(rows.begin(), rows.begin() + C);
  return pb;
}

// The kernel as a closed form: mean of the context outputs except self, weighted by
// exp(-(m - s_j) / tau) with s_j the number of shared leaves.
bool BruteForce(const Problem& pb, int row, int self, double tau, double* out) {
  const int C = static_cast<int>(pb.context_rows.size());
  const int N = static_cast<int>(pb.leaf_counts.size());
  std::vector<int> shared(C, 0);
  int m = 0;
  for (int j = 0; j < C; ++j) {
    for (int t = 0; t < N; ++t) shared[j] += pb.Leaf(t, row) == pb.Leaf(t, pb.context_rows[j]);
    if (j != self) m = std::max(m, shared[j]);
  }
  if (C - (self >= 0 ? 1 : 0) <= 0) return false;
  double W = 0.0;
  for (int k = 0; k < pb.K; ++k) out[k] = 0.0;
  for (int j = 0; j < C; ++j) {
    if (j == self) continue;
    const double w = std::exp(-(m - shared[j]) / tau);
    W += w;
    for (int k = 0; k < pb.K; ++k) out[k] += w * pb.Delta(pb.context_rows[j], k);
  }
  for (int k = 0; k < pb.K; ++k) out[k] /= W;
  return true;
}

struct Outcome {
  RowContextState state;
  std::vector<double> delta;
  float step = -1.0f, tau = -1.0f;
};

Outcome Blend(Problem pb, const Config& config) {
  Outcome o;
  RowContextBlend(pb.leaf_counts, config, pb.context_rows, pb.grad, pb.hess, pb.buffers, o.state, o.step, o.tau);
  o.delta = pb.buffers.delta;
  return o;
}

// Brute-force prediction of row i for candidate tau (leave-one-out for context rows).
bool RowPrediction(const Problem& pb, int i, double tau, double* out) {
  int self = -1;
  for (size_t j = 0; j < pb.context_rows.size(); ++j)
    if (pb.context_rows[j] == i) self = static_cast<int>(j);
  return BruteForce(pb, i, self, tau, out);
}

// Gradients that make the Newton step for candidate 0 exactly `target`: G = -target * Q.
void SetGradForStep(Problem& pb, double tau, double target) {
  std::vector<double> p(pb.K);
  for (int i = 0; i < pb.n; ++i) {
    const bool valid = RowPrediction(pb, i, tau, p.data());
    for (int k = 0; k < pb.K; ++k) {
      const size_t e = static_cast<size_t>(i) * pb.K + k;
      const double v = pb.buffers.delta[e];
      pb.grad[e] = valid ? -v * pb.hess[e] - target * pb.hess[e] * (p[k] - v) : 0.0;
    }
  }
}

TEST(RowContext, MatchesBruteForceKernelAndNewtonChoice) {
  Problem pb = MakeProblem(600, 3, 2, 40, 1);
  Config config;
  config.row_tau = 0.8;
  config.row_tau_search = true;
  SetGradForStep(pb, 0.8, 0.5);
  const Outcome o = Blend(pb, config);
  const RowContextState& s = o.state;
  ASSERT_EQ(s.num_candidates, 3);
  EXPECT_EQ(s.tau[1], 0.4);
  EXPECT_EQ(s.tau[2], 1.6);

  // Signature groups: one per distinct leaf tuple, first row in row order.
  std::map<std::vector<int>, int> first;
  for (int i = 0; i < pb.n; ++i) {
    std::vector<int> key;
    for (int t = 0; t < 4; ++t) key.push_back(pb.Leaf(t, i));
    auto it = first.emplace(key, i).first;
    EXPECT_EQ(s.group_rows[s.row_group[i]], it->second);
  }
  EXPECT_EQ(s.group_rows.size(), first.size());

  // Kernel predictions per candidate, and the Newton choice recomputed from them.
  double best = 0.0, best_step = 0.0;
  int chosen = -1;
  for (int c = 0; c < 3; ++c) {
    double G = 0.0, Q = 0.0;
    std::vector<double> p(2);
    for (int i = 0; i < pb.n; ++i) {
      const int j = s.row_to_context[i];
      const double* got = j >= 0 ? &s.context_predictions[(j * 3 + c) * 2] : &s.group_predictions[(s.row_group[i] * 3 + c) * 2];
      ASSERT_TRUE(RowPrediction(pb, i, s.tau[c], p.data()));
      for (int k = 0; k < 2; ++k) {
        ASSERT_NEAR(got[k], p[k], 1e-12);
        const size_t e = static_cast<size_t>(i) * 2 + k;
        const double v = pb.buffers.delta[e];
        G += (v * pb.hess[e] + pb.grad[e]) * (p[k] - v);
        Q += pb.hess[e] * (p[k] - v) * (p[k] - v);
      }
    }
    const double step = std::max(std::min(-G / Q, 1.0), 0.0);
    const double value = step * 0.5 * step * Q + step * G;
    if (value < best) {
      best = value;
      best_step = step;
      chosen = c;
    }
  }
  ASSERT_GE(chosen, 0);
  EXPECT_NEAR(o.step, best_step, 1e-6);
  EXPECT_EQ(o.tau, static_cast<float>(s.tau[chosen]));
  EXPECT_GT(o.step, 0.0f);
  std::vector<double> p(2);
  for (int i = 0; i < pb.n; ++i) {
    RowPrediction(pb, i, s.tau[chosen], p.data());
    for (int k = 0; k < 2; ++k) {
      const double v = pb.Delta(i, k);
      EXPECT_NEAR(o.delta[i * 2 + k], v + (p[k] - v) * best_step, 1e-9);
    }
  }
}

// One context row: it gets no prediction and keeps its output; a Newton step above 1 is clipped,
// so every other row takes that row's output.
TEST(RowContext, OneContextRowAndClippedStep) {
  Problem pb = MakeProblem(300, 2, 1, 1, 2);
  Config config;
  SetGradForStep(pb, 1.0, 10.0);
  const Outcome o = Blend(pb, config);
  EXPECT_EQ(o.step, 1.0f);
  EXPECT_EQ(o.tau, 1.0f);
  const int ctx = pb.context_rows[0];
  EXPECT_EQ(o.state.context_valid[0], 0);
  for (int i = 0; i < pb.n; ++i) {
    if (i == ctx) {
      EXPECT_EQ(o.delta[i], pb.Delta(i, 0));
    } else {
      EXPECT_NEAR(o.delta[i], pb.Delta(ctx, 0), 1e-12);
    }
  }
}

TEST(RowContext, NoImprovementKeepsOutputs) {
  Problem pb = MakeProblem(200, 2, 2, 20, 3);
  std::fill(pb.buffers.delta.begin(), pb.buffers.delta.end(), 0.0);
  for (int i = 0; i < pb.n * 2; ++i) pb.grad[i] = (i % 3) - 1.0;
  Config config;
  config.row_tau = 1e-6;
  config.row_tau_search = true;
  const Outcome o = Blend(pb, config);
  EXPECT_EQ(o.step, 0.0f);
  EXPECT_EQ(o.tau, 1e-6f);
  EXPECT_EQ(o.state.tau[1], 1e-6);  // half of 1e-6 is clamped
  EXPECT_EQ(o.delta, std::vector<double>(pb.n * 2, 0.0));

  config.row_tau_search = false;
  config.row_tau = 2.5;
  const Outcome single = Blend(pb, config);
  EXPECT_EQ(single.state.num_candidates, 1);
  EXPECT_EQ(single.tau, 2.5f);
}

// Kernel prediction leaves counts all zero and skips self; a row sharing no leaf gets the plain mean.
TEST(RowContext, PredictFromContextRowsDirect) {
  Problem pb = MakeProblem(50, 2, 1, 5, 4);
  // Row 49 gets leaves no context row uses: give it a leaf id outside every tree's range.
  for (int t = 0; t < 3; ++t) pb.buffers.leaf_index[static_cast<size_t>(t) * 50 + 49] = -1;
  for (int j = 0; j < 5; ++j) if (pb.context_rows[j] == 49) pb.context_rows[j] = 48;
  Config config;
  Outcome o = Blend(pb, config);
  std::vector<uint8_t> counts(5, 0);
  std::vector<int32_t> touched;
  double out[3];
  uint8_t valid[3];
  o.state.num_candidates = 1;
  PredictFromContextRows(o.state, pb.buffers, 49, -1, counts.data(), touched, out, valid);
  double mean = 0.0;
  for (int j = 0; j < 5; ++j) mean += pb.Delta(pb.context_rows[j], 0);
  EXPECT_EQ(valid[0], 1);
  EXPECT_NEAR(out[0], mean / 5.0, 1e-15);
  for (int j = 0; j < 5; ++j) {
    PredictFromContextRows(o.state, pb.buffers, pb.context_rows[j], j, counts.data(), touched, out, valid);
    double want;
    ASSERT_TRUE(BruteForce(pb, pb.context_rows[j], j, 1.0, &want));
    EXPECT_NEAR(out[0], want, 1e-12);
    EXPECT_EQ(counts, std::vector<uint8_t>(5, 0));
  }
}

// At a tiny temperature only the best-matching context rows count; the kernel stays defined
// because the weights are taken relative to the best match of the other rows.
TEST(RowContext, TinyTemperatureKeepsBestMatches) {
  Problem pb = MakeProblem(400, 3, 1, 30, 6);
  Config config;
  config.row_tau = 1e-6;
  const Outcome o = Blend(pb, config);
  for (size_t j = 0; j < pb.context_rows.size(); ++j) {
    ASSERT_EQ(o.state.context_valid[j], 1);
    double want;
    ASSERT_TRUE(BruteForce(pb, pb.context_rows[j], static_cast<int>(j), 1e-6, &want));
    EXPECT_NEAR(o.state.context_predictions[j], want, 1e-12);
  }
}

TEST(RowContext, ThreadCountDoesNotChangeResults) {
  Problem pb = MakeProblem(10000, 4, 2, 300, 5);
  Rng rng(9);
  for (double& g : pb.grad) g = rng.Uniform() - 0.5;
  Config config;
  config.row_tau_search = true;
  omp_set_num_threads(1);
  const Outcome a = Blend(pb, config);
  omp_set_num_threads(8);
  const Outcome b = Blend(pb, config);
  EXPECT_EQ(a.step, b.step);
  EXPECT_EQ(a.tau, b.tau);
  EXPECT_EQ(std::memcmp(a.delta.data(), b.delta.data(), a.delta.size() * sizeof(double)), 0);
  ASSERT_EQ(a.state.group_predictions.size(), b.state.group_predictions.size());
  EXPECT_EQ(std::memcmp(a.state.group_predictions.data(), b.state.group_predictions.data(),
                        a.state.group_predictions.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(a.state.context_predictions.data(), b.state.context_predictions.data(),
                        a.state.context_predictions.size() * sizeof(double)), 0);
}

}  // namespace
}  // namespace ferrowick
