#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "attention_refit_fixture.h"

namespace ferrowick {
namespace {

using testing_refit::AllParams;
using testing_refit::Describe;
using testing_refit::kConsistentFlags;
using testing_refit::Problem;
using testing_refit::SameBuffers;
using testing_refit::ScopedThreads;
using testing_refit::SameBytes;
using testing_refit::Shape;

Shape MakeShape(int tier, const char* mode, int K, uint64_t seed) {
  Shape s;
  s.n = 250;
  s.T = 3;
  s.H = 2;
  s.K = K;
  s.tier = tier;
  s.mode = mode;
  s.seed = seed;
  return s;
}

std::vector<Shape> Shapes() {
  return {MakeShape(1, "qk_leaf", 1, 1), MakeShape(1, "score_tree", 3, 2),
          MakeShape(2, "qk_leaf", 3, 3), MakeShape(2, "score_tree", 1, 4)};
}

// Replaces the parameters by the snapshot pushed `factor` times along the query/key and
// head-logit refit direction, with buffers matching; returns that overshooting proposal.
AttentionParams Overshoot(Problem& pr, double factor) {
  pr.search->Snapshot();
  RefitQueryKey(*pr.refit);
  RefitPairQueryKey(*pr.refit);
  RefitHeadLogits(*pr.refit);
  const AttentionParams refitted = pr.params;
  pr.params.Interpolate(pr.search->snapshot, refitted, factor);
  pr.RebuildTables();
  pr.Forward(false, kConsistentFlags);
  return pr.params;
}

// Buffers after a fresh consistent forward pass of the current parameters.
AttentionBuffers FreshBuffers(Problem& pr) {
  const AttentionBuffers saved = pr.buffers;
  pr.RebuildTables();
  pr.Forward(false, kConsistentFlags);
  AttentionBuffers fresh = pr.buffers;
  pr.buffers = saved;
  return fresh;
}

TEST(LineSearch, AcceptsAtOnceWithinTolerance) {
  ScopedThreads one(1);
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s);
    pr.search->Snapshot();
    const double q = pr.Q();
    // Buffers are left alone on an immediate acceptance; poison one value to prove no forward.
    pr.buffers.score_grad[0] = 12345.0f;
    const AttentionBuffers before = pr.buffers;
    EXPECT_TRUE(LineSearch(*pr.search, q - 0.5e-12));
    EXPECT_TRUE(SameBuffers(pr.buffers, before));
  }
}

TEST(LineSearch, BacktracksToAnAcceptedPointOnTheLine) {
  ScopedThreads one(1);
  for (const Shape& s : Shapes()) {
    for (double beta : {0.5, 0.3}) {
      SCOPED_TRACE(Describe(s) + " beta=" + std::to_string(beta));
      Problem pr(s, [&](Config& c) {
        c.beta_ls = beta;
        c.max_backtrack = 12;
      });
      const double q0 = pr.Q();
      const AttentionParams proposal = Overshoot(pr, 30.0);
      ASSERT_GT(pr.Q(), q0 + 1e-12) << "the overshoot must raise Q";
      const AttentionParams snapshot = pr.search->snapshot;
      ASSERT_TRUE(LineSearch(*pr.search, q0));
      EXPECT_LE(pr.Q(), q0 + 1e-12);
      // The accepted point is the first trial point beta^k on the snapshot-proposal line.
      int found = 0;
      for (int k = 1; k <= 12 && !found; ++k) {
        const double t = k == 2 ? beta * beta : std::pow(beta, k);
        AttentionParams trial = snapshot;
        trial.Interpolate(snapshot, proposal, t);
        if (SameBytes(AllParams(trial), AllParams(pr.params))) found = k;
      }
      ASSERT_GE(found, 1);
      EXPECT_TRUE(SameBuffers(pr.buffers, FreshBuffers(pr)));
      // No earlier trial point was acceptable.
      for (int k = 1; k < found; ++k) {
        const double t = k == 2 ? beta * beta : std::pow(beta, k);
        pr.params.Interpolate(snapshot, proposal, t);
        pr.RebuildTables();
        pr.Forward(false, kConsistentFlags);
        EXPECT_GT(pr.Q(), q0 + 1e-12) << "k=" << k;
      }
    }
  }
}

TEST(LineSearch, RollsBackAtOnceWithoutBacktracking) {
  ScopedThreads one(1);
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(Describe(s));
    Problem pr(s, [](Config& c) { c.max_backtrack = 0; });
    const double q0 = pr.Q();
    Overshoot(pr, 1.0);
    // Any Q0 below the refitted Q forces the decision; with no trial points it is a rollback.
    const double q1 = pr.Q();
    const AttentionParams snapshot = pr.search->snapshot;
    EXPECT_FALSE(LineSearch(*pr.search, std::min(q0, q1) - 1.0));
    EXPECT_TRUE(SameBytes(AllParams(pr.params), AllParams(snapshot)));
    EXPECT_TRUE(SameBuffers(pr.buffers, FreshBuffers(pr)));
    EXPECT_NEAR(pr.Q(), q0, 1e-9 * std::max(1.0, std::fabs(q0)));
  }
}

TEST(LineSearch, NotANumberCountsAsAnIncrease) {
  ScopedThreads one(1);
  Problem pr(MakeShape(2, "qk_leaf", 1, 9), [](Config& c) { c.max_backtrack = 3; });
  const double q0 = pr.Q();
  pr.search->Snapshot();
  const AttentionParams snapshot = pr.params;
  pr.params.token_bias[0][1] = NAN;
  pr.RebuildTables();
  pr.Forward(false, kConsistentFlags);
  ASSERT_TRUE(std::isnan(pr.Q()));
  // Every trial point carries the not-a-number bias, so the search ends in the rollback.
  EXPECT_FALSE(LineSearch(*pr.search, q0));
  EXPECT_TRUE(SameBytes(AllParams(pr.params), AllParams(snapshot)));
  EXPECT_EQ(pr.Q(), q0);
}

TEST(LineSearch, DebugLinesAreNotWritten) {
  ScopedThreads one(1);
  Problem pr(MakeShape(1, "qk_leaf", 1, 5), [](Config& c) { c.max_backtrack = 2; });
  const double q0 = pr.Q();
  Overshoot(pr, 30.0);
  ::testing::internal::CaptureStderr();
  LineSearch(*pr.search, q0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LineSearch, WarmupStepLeavesNonUniformConsistentState) {
  ScopedThreads one(1);
  // A warm-up step: uniform first forward, leaf values only, then the search against a Q0 that
  // cannot be met, so the rollback's forward pass is non-uniform.
  Problem pr(MakeShape(2, "qk_leaf", 1, 6));
  pr.Forward(true, testing_refit::kAllFlags);
  RefitLeafValues(*pr.refit);
  pr.search->Snapshot();
  const AttentionParams snapshot = pr.params;
  EXPECT_FALSE(LineSearch(*pr.search, -1e300));
  EXPECT_TRUE(SameBytes(AllParams(pr.params), AllParams(snapshot)));
  EXPECT_NE(pr.buffers.attention[0], 1.0f / 3.0f);
  EXPECT_TRUE(SameBuffers(pr.buffers, FreshBuffers(pr)));
}

// In an iteration's last refit step the passes skip the value weights and score derivatives,
// and its trial points store only the token weights and delta, which is all that is read
// afterwards; the search reaches the same parameters and delta bit for bit on every path (accept
// at once, backtrack, roll back), and leaves everything else as with derivatives except after an
// accepted trial point.
TEST(LineSearch, LastRefitStepSkipsOnlyWhatNothingReads) {
  ScopedThreads one(1);
  for (const Shape& s : Shapes()) {
    for (double q0 : {1e300, 0.0, -1e300}) {
      SCOPED_TRACE(Describe(s) + " q0=" + std::to_string(q0));
      const auto more_steps = [](Config& c) { c.max_backtrack = 12; };
      Problem full(s, more_steps), last(s, more_steps);
      last.refit->derivatives_needed = false;
      bool accepted[2];
      int i = 0;
      for (Problem* pr : {&full, &last}) {
        const double start = pr->Q();
        RefitLeafValues(*pr->refit);
        pr->search->Snapshot();
        RefitQueryKey(*pr->refit);
        RefitPairQueryKey(*pr->refit);
        RefitHeadLogits(*pr->refit);
        // q0 0: pushed far along the refit direction, the proposal makes the search backtrack
        // to a point near the snapshot, which the leaf-value step has put below the start.
        if (q0 == 0.0) {
          const AttentionParams refitted = pr->params;
          pr->params.Interpolate(pr->search->snapshot, refitted, 30.0);
          pr->RebuildTables();
          pr->Forward(false, kConsistentFlags);
        }
        accepted[i++] = LineSearch(*pr->search, q0 == 0.0 ? start : q0);
      }
      EXPECT_EQ(accepted[0], accepted[1]);
      EXPECT_TRUE(SameBytes(AllParams(full.params), AllParams(last.params)));
      const AttentionBuffers &a = full.buffers, &b = last.buffers;
      EXPECT_TRUE(SameBytes(a.token_weights, b.token_weights) && SameBytes(a.delta, b.delta));
      if (q0 != 0.0) {
        EXPECT_TRUE(SameBytes(a.attention, b.attention) &&
                    SameBytes(a.log_attention, b.log_attention) &&
                    SameBytes(a.pair_attention, b.pair_attention) &&
                    SameBytes(a.token_outputs, b.token_outputs) &&
                    SameBytes(a.output_grad, b.output_grad));
      } else {
        EXPECT_TRUE(accepted[1]);
        EXPECT_FALSE(SameBytes(AllParams(last.params), AllParams(last.search->snapshot)));
      }
    }
  }
}

TEST(LineSearch, BitIdenticalAcrossThreadCounts) {
  const int saved = omp_get_max_threads();
  for (int n : {250, 12000}) {
    SCOPED_TRACE(n);
    std::vector<float> params[2];
    std::vector<double> delta[2];
    bool verdict[2];
    const int threads[2] = {1, 8};
    for (int t = 0; t < 2; ++t) {
      omp_set_num_threads(threads[t]);
      Shape s = MakeShape(2, "qk_leaf", 1, 7);
      s.n = n;
      Problem pr(s, [](Config& c) { c.max_backtrack = 8; });
      const double q0 = pr.Q();
      Overshoot(pr, 30.0);
      verdict[t] = LineSearch(*pr.search, q0);
      params[t] = AllParams(pr.params);
      delta[t] = pr.buffers.delta;
    }
    EXPECT_EQ(verdict[0], verdict[1]);
    EXPECT_TRUE(SameBytes(params[0], params[1]));
    EXPECT_TRUE(SameBytes(delta[0], delta[1]));
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace ferrowick
