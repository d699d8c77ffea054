// The one-token shortcuts (grower leaf output, one-token forward pass, one-token prediction
// table) must give exactly the bytes of the general code they stand in for.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "core/objective.h"
#include "engine/attention/attention_forward.h"
#include "engine/attention/line_search.h"
#include "engine/attention/refit_state.h"
#include "engine/attentive_trainer.h"
#include "engine/booster.h"
#include "engine/trees/tree_grower.h"
#include "attention/attention_refit_fixture.h"

namespace ferrowick {
namespace {

struct Data {
  std::vector<float> X, y;
  int32_t n = 0, F = 0;
};

Data MakeData(int32_t n, int32_t F, int classes, uint64_t seed) {
  Data d;
  d.n = n;
  d.F = F;
  d.X.resize(static_cast<size_t>(n) * F);
  d.y.resize(static_cast<size_t>(n));
  uint64_t s = seed;
  auto next = [&s]() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>((s >> 11) * (1.0 / 9007199254740992.0)) * 2.0f - 1.0f;
  };
  for (int32_t i = 0; i < n; ++i) {
    float* x = &d.X[static_cast<size_t>(i) * F];
    for (int32_t f = 0; f < F; ++f) x[f] = (f >= 3 && i % 53 == f) ? NAN : next();
    const float t = x[1] * 1.5f + std::sin(3.0f * x[2]) + 0.3f * next();
    if (classes == 0) {
      d.y[i] = t;
    } else if (classes == 2) {
      d.y[i] = t > 0.0f ? 1.0f : 0.0f;
    } else {
      d.y[i] = t > 0.5f ? 2.0f : (t > -0.5f ? 1.0f : 0.0f);
    }
  }
  return d;
}

Config MakeConfig(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> p = {{"tier", "0"}, {"num_iterations", "6"},
                                          {"token_num_leaves", "15"}, {"gate_num_leaves", "7"},
                                          {"min_data_in_leaf", "10"}, {"verbosity", "-1"}};
  for (auto& kv : extra) p[kv.first] = kv.second;
  return Config::FromMap(p);
}

// A trainer after `steps` boosting iterations on d, with what it points to.
struct Trained {
  std::unique_ptr<Dataset> ds;
  std::unique_ptr<Objective> obj;
  std::vector<double> scores;
  std::unique_ptr<AttentiveTrainer> trainer;
};

Trained TrainSteps(const Data& d, const Config& cfg, int32_t steps) {
  Trained t;
  t.ds = Dataset::Build(d.X.data(), d.n, d.F, d.y.data(), nullptr, nullptr, 0, cfg);
  t.obj = CreateObjective(cfg);
  t.obj->Init(*t.ds);
  t.scores = t.obj->InitScores(*t.ds);
  t.trainer = std::make_unique<AttentiveTrainer>(cfg, *t.ds, *t.obj);
  std::vector<float> prev;
  for (int32_t w = 1; w <= steps; ++w) {
    IterationRecord rec;
    t.trainer->Step(rec, w, t.scores, prev);
    prev = t.trainer->buffers.token_weights;
  }
  return t;
}

template <typename T, typename A>
bool SameBytes(const std::vector<T, A>& a, const std::vector<T, A>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

TEST(SingleTokenPaths, GrowerLeafOutputMatchesTreeWalk) {
  const Data d = MakeData(3000, 6, 0, 11);
  const Config cfg = MakeConfig({{"objective", "regression"}});
  std::unique_ptr<Dataset> ds =
      Dataset::Build(d.X.data(), d.n, d.F, d.y.data(), nullptr, nullptr, 0, cfg);
  const GrowerContext ctx(&cfg, ds->feature_bins, d.n, d.F);
  std::vector<double> g(static_cast<size_t>(d.n)), h(static_cast<size_t>(d.n));
  for (int32_t i = 0; i < d.n; ++i) {
    g[i] = d.y[i] - 0.1 * (i % 7);
    h[i] = 1.0 + 0.01 * (i % 5);
  }
  std::vector<int32_t> features = {0, 1, 2, 3, 4, 5};
  std::vector<bool> bag(static_cast<size_t>(d.n));
  for (int32_t i = 0; i < d.n; ++i) bag[i] = (i % 3) != 0;
  const std::vector<double> zeros(static_cast<size_t>(d.n), 0.0);
  struct Case {
    const std::vector<double>* grad;
    bool bagged;
    int32_t leaves;
  } cases[] = {{&g, false, 31}, {&g, true, 31}, {&zeros, false, 31}, {&g, false, 1}};
  for (const Case& c : cases) {
    const std::vector<bool> use_bag = c.bagged ? bag : std::vector<bool>();
    std::vector<int16_t> leaf(static_cast<size_t>(d.n), -7);
    const Tree with = GrowTree(ctx, *c.grad, h, features, c.leaves, use_bag, leaf.data());
    const Tree without = GrowTree(ctx, *c.grad, h, features, c.leaves, use_bag);
    EXPECT_EQ(with.num_leaves, without.num_leaves);
    EXPECT_EQ(with.split_feature, without.split_feature);
    EXPECT_EQ(with.threshold_bin, without.threshold_bin);
    EXPECT_EQ(with.default_left, without.default_left);
    if (c.grad == &g && c.leaves > 1) {
      EXPECT_GT(with.num_leaves, 4);
    }
    for (int32_t i = 0; i < d.n; ++i) {
      if (c.bagged && !bag[i]) {
        ASSERT_EQ(leaf[i], -7) << "row outside the bag was written";
        continue;
      }
      const int32_t expect = Tree::FindLeafBy(with, [&](int32_t f) { return ds->feature_bins[f][i]; });
      ASSERT_EQ(leaf[i], expect) << "row " << i;
    }
  }
}

// Runs a few trainer steps, then compares the one-token forward pass with the general row body
// on the same state, attention both uniform and scored.
TEST(SingleTokenPaths, ForwardMatchesGeneralRowBody) {
  struct Case {
    std::string objective;
    int classes;
    std::string lambda_ent;
  } cases[] = {{"regression", 0, "0"}, {"binary", 2, "0.2"}, {"multiclass", 3, "0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objective);
    const Data d = MakeData(20000, 5, c.classes, 5);
    std::map<std::string, std::string> extra = {{"objective", c.objective}, {"lambda_ent", c.lambda_ent}};
    if (c.classes == 3) extra["num_class"] = "3";
    const Config cfg = MakeConfig(extra);
    const Trained run = TrainSteps(d, cfg, 3);
    const AttentiveTrainer& trainer = *run.trainer;
    const AttentionContext context(cfg, d.n, run.ds->GetTokenPlan());
    {
      // The general body stores each row's own weights: shared ones are refused, not overrun.
      AttentionBuffers shared = trainer.buffers;
      ASSERT_TRUE(shared.shared_row_weights);
      AllocateRefitInputs(shared);
      const AttentionForwardPass pass =
          MakeAttentionForwardPass(context, trainer.params, trainer.score_lut, trainer.pair_lut,
                                   trainer.grad, trainer.hess, shared, false, AttentionForwardFlags{});
      AttentionRowScratch scratch;
      scratch.Resize(1, 1, trainer.params.num_outputs);
      EXPECT_THROW(AttentionForwardRows(pass, 1, scratch), std::logic_error);
    }
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      for (bool uniform : {true, false}) {
        AttentionForwardFlags all;
        all.token_attention = all.pair_mixing = all.value_weights = true;
        all.score_derivatives = all.pair_derivatives = all.accumulate_maps = true;
        // Tier 0 leaves the refits' inputs unallocated; given them, the one-token path must
        // fill them as the general body does.
        AttentionBuffers fast = trainer.buffers;
        AllocateRefitInputs(fast);
        context.AttentionForward(trainer.params, trainer.score_lut, trainer.pair_lut, trainer.grad,
                                 trainer.hess, fast, uniform, all);
        AttentionBuffers ref = trainer.buffers;
        testing_refit::RunGeneralRowBody(context, trainer.params, trainer.score_lut, trainer.pair_lut,
                                         trainer.grad, trainer.hess, ref, uniform, all);
        // Tier 0 keeps one set of row weights for all rows: each row's must be that one.
        EXPECT_TRUE(fast.shared_row_weights);
        ExpandSharedRowWeights(fast);
        EXPECT_TRUE(SameBytes(fast.attention, ref.attention));
        EXPECT_TRUE(SameBytes(fast.log_attention, ref.log_attention));
        EXPECT_TRUE(SameBytes(fast.token_weights, ref.token_weights));
        EXPECT_TRUE(SameBytes(fast.token_outputs, ref.token_outputs));
        EXPECT_TRUE(SameBytes(fast.value_weights, ref.value_weights));
        EXPECT_TRUE(SameBytes(fast.delta, ref.delta));
        EXPECT_TRUE(SameBytes(fast.output_grad, ref.output_grad));
        EXPECT_TRUE(SameBytes(fast.score_grad, ref.score_grad));
        EXPECT_TRUE(SameBytes(fast.score_curv, ref.score_curv));
        if (!uniform) continue;
        // A uniform pass whose output_grad nothing reads leaves it as it was, and all else as
        // the full pass does.
        AttentionForwardFlags no_residual = all;
        no_residual.output_grad = false;
        AttentionBuffers kept = trainer.buffers;
        AllocateRefitInputs(kept);
        for (size_t j = 0; j < kept.output_grad.size(); ++j) kept.output_grad[j] = -3.0 - j;
        const std::vector<double> before = kept.output_grad;
        context.AttentionForward(trainer.params, trainer.score_lut, trainer.pair_lut, trainer.grad,
                                 trainer.hess, kept, true, no_residual);
        EXPECT_TRUE(SameBytes(kept.output_grad, before));
        ExpandSharedRowWeights(kept);
        EXPECT_TRUE(SameBytes(kept.attention, ref.attention));
        EXPECT_TRUE(SameBytes(kept.log_attention, ref.log_attention));
        EXPECT_TRUE(SameBytes(kept.token_weights, ref.token_weights));
        EXPECT_TRUE(SameBytes(kept.value_weights, ref.value_weights));
        EXPECT_TRUE(SameBytes(kept.delta, ref.delta));
      }
    }
    omp_set_num_threads(4);
  }
}

// With one token, one head and one gate leaf every row of a token leaf carries the leaf's value
// weight, attention and delta, so the leaf-value refit and the refit objective may work from the
// leaf-ordered pairs and the leaves' values: they must give the bytes of the row-by-row forms,
// after a uniform pass and after a scored one, and again from the refit's own row update.
TEST(SingleTokenPaths, RefitsFromLeafPairsMatchRowByRow) {
  const Data d = MakeData(40000, 5, 2, 21);
  const Config cfg = MakeConfig({{"objective", "binary"}, {"lambda_ent", "0.05"}});
  const Trained run = TrainSteps(d, cfg, 2);
  AttentiveTrainer& trainer = *run.trainer;
  ASSERT_EQ(trainer.params.gate_leaves, 1);
  const int32_t L = trainer.params.leaves_per_token[0];
  ASSERT_GT(L, 4);
  const size_t n = static_cast<size_t>(d.n);
  const AttentionContext context(cfg, d.n, run.ds->GetTokenPlan());
  std::vector<double> pairs(2 * n);
  AttentionForwardFlags all;
  all.token_attention = all.pair_mixing = all.value_weights = true;
  all.score_derivatives = all.pair_derivatives = all.accumulate_maps = true;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    for (bool uniform : {true, false}) {
      // 0: row by row; 1: from the pairs; 2: from the pairs, output_grad not needed.
      AttentionBuffers buffers[3] = {trainer.buffers, trainer.buffers, trainer.buffers};
      // The row-by-row reference keeps every row's weights; the others share them.
      ExpandSharedRowWeights(buffers[0]);
      AttentionParams params[3] = {trainer.params, trainer.params, trainer.params};
      double objective[3][3];
      std::vector<double> forward_output_grad;
      for (int from_pairs = 0; from_pairs < 3; ++from_pairs) {
        context.AttentionForward(params[from_pairs], trainer.score_lut, trainer.pair_lut,
                                 trainer.grad, trainer.hess, buffers[from_pairs], uniform, all);
        RefitState state(cfg, trainer.grad, trainer.hess, buffers[from_pairs], params[from_pairs],
                         context, trainer.score_lut, trainer.pair_lut);
        state.buckets.num_tokens = 1;
        state.buckets.offsets.resize(2);
        state.buckets.rows.resize(2);
        state.output_grad_needed = from_pairs < 2;
        if (from_pairs == 2) forward_output_grad = buffers[2].output_grad;
        if (from_pairs) {
          BucketPairsByLeaf(buffers[1].leaf_index.data(), n, L, trainer.grad.data(),
                            trainer.hess.data(), state.buckets.offsets[0], pairs.data(),
                            state.buckets.first_rows);
          state.buckets.token_pairs = pairs.data();
        } else {
          BucketRowsByLeaf(buffers[0].leaf_index.data(), n, L, state.buckets.offsets[0],
                           state.buckets.rows[0]);
        }
        objective[from_pairs][0] = RefitObjective(state);
        RefitLeafValues(state);
        objective[from_pairs][1] = RefitObjective(state);
        RefitLeafValues(state);
        objective[from_pairs][2] = RefitObjective(state);
      }
      SCOPED_TRACE(uniform ? "uniform" : "scored");
      for (int v = 1; v < 3; ++v) {
        EXPECT_EQ(std::memcmp(objective[v], objective[0], sizeof(objective[0])), 0);
        EXPECT_TRUE(SameBytes(params[v].leaf_values, params[0].leaf_values));
        EXPECT_TRUE(SameBytes(buffers[v].delta, buffers[0].delta));
      }
      EXPECT_TRUE(SameBytes(buffers[1].output_grad, buffers[0].output_grad));
      EXPECT_TRUE(SameBytes(buffers[2].output_grad, forward_output_grad));
    }
  }
  omp_set_num_threads(4);
}

// At tier 0 a refit step after the first starts from the last Q the line search formed: whether
// it accepts at once, accepts after a trial pass or rolls back, that Q must be the one a fresh
// RefitObjective gives for the state it leaves; and training must give the bytes of forming it
// again.
TEST(SingleTokenPaths, LineSearchLeavesTheStateOfItsLastObjective) {
  const Data d = MakeData(40000, 5, 2, 23);
  const Config cfg = MakeConfig({{"objective", "binary"}});
  const Trained run = TrainSteps(d, cfg, 2);
  AttentiveTrainer& trainer = *run.trainer;
  const size_t n = static_cast<size_t>(d.n);
  const AttentionContext context(cfg, d.n, run.ds->GetTokenPlan());
  std::vector<double> pairs(2 * n);
  AttentionForwardFlags all;
  all.token_attention = all.pair_mixing = all.value_weights = true;
  all.score_derivatives = all.pair_derivatives = all.accumulate_maps = true;
  // The Q of the trial pass, which pass 0 leaves.
  double trial_q = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      AttentionBuffers buffers = trainer.buffers;
      AttentionParams params = trainer.params;
      context.AttentionForward(params, trainer.score_lut, trainer.pair_lut, trainer.grad,
                               trainer.hess, buffers, true, all);
      RefitState state(cfg, trainer.grad, trainer.hess, buffers, params, context, trainer.score_lut,
                       trainer.pair_lut);
      state.buckets.num_tokens = 1;
      state.buckets.offsets.resize(2);
      state.buckets.rows.resize(2);
      BucketPairsByLeaf(buffers.leaf_index.data(), n, params.leaves_per_token[0],
                        trainer.grad.data(), trainer.hess.data(), state.buckets.offsets[0],
                        pairs.data(), state.buckets.first_rows);
      state.buckets.token_pairs = pairs.data();
      LineSearchState search(cfg, state, params, buffers, context, trainer.score_lut,
                             trainer.pair_lut, trainer.grad, trainer.hess);
      RefitLeafValues(state);
      search.Snapshot();
      // 0: rolls back; 1: accepts at once; 2: a row's delta pushed off makes the leaf refit's Q
      // too high, and the trial pass, which forms delta anew, is accepted.
      if (pass == 2) buffers.delta[0] += 1e3;
      const double q0 = pass == 0 ? -1e300 : pass == 1 ? 1e300 : trial_q;
      const bool accepted = LineSearch(search, q0);
      SCOPED_TRACE("pass " + std::to_string(pass) + " threads " + std::to_string(threads));
      EXPECT_EQ(accepted, pass != 0);
      ASSERT_TRUE(state.has_last_objective);
      const double last = state.last_objective;
      const double fresh = RefitObjective(state);
      EXPECT_EQ(std::memcmp(&last, &fresh, sizeof last), 0);
      if (pass == 0) trial_q = fresh;
      if (pass == 2) {
        EXPECT_EQ(std::memcmp(&fresh, &trial_q, sizeof fresh), 0);
      }
    }
  }

  struct Case {
    std::string objective;
    int classes;
    std::string steps, beta;
  } cases[] = {{"binary", 2, "2", "0.5"}, {"regression", 0, "3", "0.3"}, {"multiclass", 3, "2", "0.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objective);
    const Data data = MakeData(30000, 5, c.classes, 8);
    std::map<std::string, std::string> extra = {
        {"objective", c.objective}, {"inner_refit_steps", c.steps}, {"beta_ls", c.beta}};
    if (c.classes == 3) extra["num_class"] = "3";
    const Config config = MakeConfig(extra);
    Trained runs[2];
    for (int reuse = 0; reuse < 2; ++reuse) {
      runs[reuse].ds = Dataset::Build(data.X.data(), data.n, data.F, data.y.data(), nullptr, nullptr, 0, config);
      runs[reuse].obj = CreateObjective(config);
      runs[reuse].obj->Init(*runs[reuse].ds);
      runs[reuse].scores = runs[reuse].obj->InitScores(*runs[reuse].ds);
      runs[reuse].trainer = std::make_unique<AttentiveTrainer>(config, *runs[reuse].ds, *runs[reuse].obj);
      runs[reuse].trainer->reuse_line_search_objective = reuse == 1;
      std::vector<float> prev;
      for (int32_t w = 1; w <= 5; ++w) {
        IterationRecord rec;
        runs[reuse].trainer->Step(rec, w, runs[reuse].scores, prev);
        prev = runs[reuse].trainer->buffers.token_weights;
      }
    }
    EXPECT_TRUE(SameBytes(runs[1].scores, runs[0].scores));
    EXPECT_TRUE(SameBytes(runs[1].trainer->params.leaf_values, runs[0].trainer->params.leaf_values));
  }
  omp_set_num_threads(4);
}

// A line-search trial point at one token from the leaf-ordered pairs: the same Q, delta and token
// weights as the forward pass and RefitObjective it stands in for, and the same attention, log
// attention and value weights at each leaf's first row (all the by-leaf forms read); and where
// its conditions fail it must leave everything alone.
TEST(SingleTokenPaths, TrialFromLeavesMatchesForwardAndObjective) {
  const Data d = MakeData(40000, 5, 2, 29);
  const size_t n = static_cast<size_t>(d.n);
  for (const char* lambda_ent : {"0", "0.05"}) {
    SCOPED_TRACE(lambda_ent);
    const Config cfg = MakeConfig({{"objective", "binary"}, {"lambda_ent", lambda_ent}});
    const Trained run = TrainSteps(d, cfg, 2);
    AttentiveTrainer& trainer = *run.trainer;
    ASSERT_EQ(trainer.params.gate_leaves, 1);
    const AttentionContext context(cfg, d.n, run.ds->GetTokenPlan());
    std::vector<double> pairs(2 * n);
    AttentionForwardFlags all;
    all.token_attention = all.pair_mixing = all.value_weights = true;
    all.score_derivatives = all.pair_derivatives = all.accumulate_maps = true;
    for (bool value_weights : {true, false}) {
      double q_first = 0.0;
      std::vector<double> delta_first;
      std::vector<float> weights_first;
      for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        SCOPED_TRACE("threads " + std::to_string(threads) + (value_weights ? " vw" : ""));
        // 0: the forward pass and RefitObjective; 1: from the leaves.
        AttentionBuffers buffers[2] = {trainer.buffers, trainer.buffers};
        // The forward pass's reference keeps every row's weights; the leaves' form shares them.
        ExpandSharedRowWeights(buffers[0]);
        AttentionParams params[2] = {trainer.params, trainer.params};
        double q[2];
        std::vector<int32_t> first_rows;
        for (int v = 0; v < 2; ++v) {
          context.AttentionForward(params[v], trainer.score_lut, trainer.pair_lut, trainer.grad,
                                   trainer.hess, buffers[v], true, all);
          RefitState state(cfg, trainer.grad, trainer.hess, buffers[v], params[v], context,
                           trainer.score_lut, trainer.pair_lut);
          state.buckets.num_tokens = 1;
          state.buckets.offsets.resize(2);
          state.buckets.rows.resize(2);
          BucketPairsByLeaf(buffers[v].leaf_index.data(), n, params[v].leaves_per_token[0],
                            trainer.grad.data(), trainer.hess.data(), state.buckets.offsets[0],
                            pairs.data(), state.buckets.first_rows);
          state.buckets.token_pairs = pairs.data();
          first_rows = state.buckets.first_rows;
          RefitLeafValues(state);
          BuildScoreLut(context, params[v], trainer.score_lut);
          if (v == 0) {
            AttentionForwardFlags flags;
            flags.token_attention = flags.pair_mixing = true;
            flags.value_weights = flags.score_derivatives = flags.pair_derivatives = value_weights;
            context.AttentionForward(params[v], trainer.score_lut, trainer.pair_lut, trainer.grad,
                                     trainer.hess, buffers[v], false, flags);
            q[v] = RefitObjective(state);
            continue;
          }
          // Where output_grad is still read, or without the pairs, the general path stays.
          const AttentionBuffers before = buffers[v];
          double unused = 0.0;
          EXPECT_FALSE(SingleTokenForwardObjective(state, value_weights, &unused));
          state.output_grad_needed = false;
          state.buckets.token_pairs = nullptr;
          EXPECT_FALSE(SingleTokenForwardObjective(state, value_weights, &unused));
          EXPECT_TRUE(SameBytes(buffers[v].delta, before.delta));
          EXPECT_TRUE(SameBytes(buffers[v].attention, before.attention));
          EXPECT_FALSE(state.has_last_objective);
          state.buckets.token_pairs = pairs.data();
          ASSERT_TRUE(SingleTokenForwardObjective(state, value_weights, &q[v]));
          ASSERT_TRUE(state.has_last_objective);
          EXPECT_EQ(std::memcmp(&state.last_objective, &q[v], sizeof q[v]), 0);
        }
        EXPECT_EQ(std::memcmp(&q[1], &q[0], sizeof q[0]), 0);
        EXPECT_TRUE(SameBytes(buffers[1].delta, buffers[0].delta));
        ASSERT_TRUE(buffers[1].shared_row_weights);
        AttentionBuffers expanded = buffers[1];
        ExpandSharedRowWeights(expanded);
        EXPECT_TRUE(SameBytes(expanded.token_weights, buffers[0].token_weights));
        int checked = 0;
        for (int32_t r : first_rows) {
          if (r < 0) continue;
          ++checked;
          EXPECT_EQ(std::memcmp(&expanded.attention[r], &buffers[0].attention[r], sizeof(float)), 0);
          EXPECT_EQ(std::memcmp(&expanded.log_attention[r], &buffers[0].log_attention[r], sizeof(float)), 0);
          EXPECT_EQ(std::memcmp(&expanded.value_weights[r], &buffers[0].value_weights[r], sizeof(float)), 0);
        }
        EXPECT_GT(checked, 4);
        if (threads == 1) {
          q_first = q[1];
          delta_first = buffers[1].delta;
          weights_first = buffers[1].token_weights;
        } else {
          EXPECT_EQ(std::memcmp(&q[1], &q_first, sizeof q_first), 0);
          EXPECT_TRUE(SameBytes(buffers[1].delta, delta_first));
          EXPECT_TRUE(SameBytes(buffers[1].token_weights, weights_first));
        }
      }
    }
  }
  omp_set_num_threads(4);
}

// The weighted copy of the gradients is left out only where every row's weight is exactly 1;
// wherever it is not, the tree must be grown on the weighted copy. Where it is, the token
// hessians formed as h + h_min are the bytes of the weighted forms.
TEST(SingleTokenPaths, UnweightedGradientsOnlyWhenEveryWeightIsOne) {
  const Data d = MakeData(20000, 5, 0, 4);
  struct Case {
    const char* tier;
    const char* beta;
    float first, rest;  // previous weights: row 0, then every other row
    bool empty;
    bool unit;
  } cases[] = {
      {"0", "0.1", 1.0f, 1.0f, true, true},    {"0", "0.1", 1.0f, 1.0f, false, true},
      {"0", "0.1", 1.0f, 0.5f, false, false},  {"0", "0.1", 0.5f, 0.5f, false, false},
      {"0", "0.0", 1.0f, 1.0f, false, true},   {"0", "1.0", 0.25f, 0.25f, false, true},
      {"1", "0.1", 1.0f, 1.0f, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("tier ") + c.tier + " beta " + c.beta);
    const Config cfg = MakeConfig({{"objective", "regression"}, {"tier", c.tier}, {"beta_uniform_mix", c.beta}});
    std::unique_ptr<Dataset> ds = Dataset::Build(d.X.data(), d.n, d.F, d.y.data(), nullptr, nullptr, 0, cfg);
    std::unique_ptr<Objective> obj = CreateObjective(cfg);
    obj->Init(*ds);
    AttentiveTrainer trainer(cfg, *ds, *obj);
    for (int32_t i = 0; i < d.n; ++i) trainer.grad[i] = 0.25 * i - 7.0;
    const size_t T = static_cast<size_t>(trainer.num_tokens);
    std::vector<float> prev;
    if (!c.empty) {
      prev.assign(static_cast<size_t>(d.n) * T, c.rest);
      prev[0] = c.first;
    }
    EXPECT_EQ(trainer.UnitTokenWeight(prev), c.unit);
    const std::vector<double>& g = trainer.TokenGradients(0, prev);
    EXPECT_EQ(&g == &trainer.grad, c.unit);
    for (int32_t i = 0; i < d.n; ++i) {
      const double inv_t = 1.0 / static_cast<double>(T);
      const double beta = cfg.beta_uniform_mix;
      const double w = c.empty ? inv_t : static_cast<double>(prev[i * T]) * (1.0 - beta) + inv_t * beta;
      ASSERT_EQ(g[i], w * trainer.grad[i]) << "row " << i;
    }
    const double hs[] = {0.0, 1e-300, 4.9e-324, 0.25, 3.0, 1e300, 7.5e-7};
    for (int32_t i = 0; i < d.n; ++i) trainer.hess[i] = hs[i % 7] * (1.0 + 1e-3 * (i % 11));
    std::vector<double> general(static_cast<size_t>(d.n), -1.0);
    trainer.TokenHessians(0, prev, !c.empty, false, general.data());
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      std::vector<double> fast(static_cast<size_t>(d.n), -1.0);
      trainer.TokenHessians(0, prev, !c.empty, c.unit, fast.data());
      EXPECT_TRUE(SameBytes(fast, general)) << threads;
    }
  }
}

// With one token the gate tree's target is 0 in every row whose token term is finite; the trainer
// grows no gate tree when it can prove that of every row, and grows it on the target otherwise.
TEST(SingleTokenPaths, DisagreementIsZeroOnlyWhenProvedFinite) {
  const Data d = MakeData(5000, 5, 0, 9);
  const Config cfg = MakeConfig({{"objective", "regression"}});
  std::unique_ptr<Dataset> ds = Dataset::Build(d.X.data(), d.n, d.F, d.y.data(), nullptr, nullptr, 0, cfg);
  std::unique_ptr<Objective> obj = CreateObjective(cfg);
  obj->Init(*ds);
  std::vector<double> scores = obj->InitScores(*ds);
  AttentiveTrainer trainer(cfg, *ds, *obj);
  IterationRecord rec;
  trainer.Step(rec, 1, scores, {});
  EXPECT_EQ(rec.gate_tree.num_leaves, 1);
  LeafBuckets buckets;
  buckets.num_tokens = 1;
  buckets.offsets.resize(1);
  buckets.rows.resize(1);
  BucketRowsByLeaf(trainer.buffers.leaf_index.data(), static_cast<size_t>(d.n),
                   rec.token_trees[0].num_leaves, buckets.offsets[0], buckets.rows[0]);
  TokenLeafSums sums;
  SumTokenLeaves(buckets, 1, trainer.grad.data(), trainer.hess.data(), sums);
  EXPECT_TRUE(trainer.SingleTokenDisagreementIsZero(sums));
  for (double t : trainer.TokenDisagreement(sums)) ASSERT_EQ(t, 0.0);
  // An infinite gradient: that row's term is not finite, so neither is its target.
  trainer.grad[17] = INFINITY;
  SumTokenLeaves(buckets, 1, trainer.grad.data(), trainer.hess.data(), sums);
  EXPECT_FALSE(trainer.SingleTokenDisagreementIsZero(sums));
  EXPECT_TRUE(std::isnan(trainer.TokenDisagreement(sums)[17]));

  // Binary runs take the largest |g| from the score update; outside a Step it is never taken,
  // and given, it decides as the scan of every row does.
  const Data b = MakeData(20000, 5, 2, 9);
  const Config bcfg = MakeConfig({{"objective", "binary"}});
  Trained run = TrainSteps(b, bcfg, 3);
  AttentiveTrainer& bt = *run.trainer;
  EXPECT_FALSE(bt.grad_abs_max_known);
  BucketRowsByLeaf(bt.buffers.leaf_index.data(), static_cast<size_t>(b.n),
                   bt.params.leaves_per_token[0], buckets.offsets[0], buckets.rows[0]);
  SumTokenLeaves(buckets, 1, bt.grad.data(), bt.hess.data(), sums);
  for (double bad : {0.0, static_cast<double>(INFINITY), static_cast<double>(NAN), 1e308}) {
    if (bad != 0.0) bt.grad[5] = bad;
    bt.grad_abs_max_known = false;
    const bool scanned = bt.SingleTokenDisagreementIsZero(sums);
    double largest = 0.0;
    for (double g : bt.grad) largest = std::isnan(largest) || std::isnan(g) ? NAN : std::max(largest, std::fabs(g));
    bt.grad_abs_max = largest;
    bt.grad_abs_max_known = true;
    EXPECT_EQ(bt.SingleTokenDisagreementIsZero(sums), scanned) << bad;
    EXPECT_EQ(scanned, bad == 0.0) << bad;
  }
}

// Predict looks one-token records up in a per-record table; PredictContrib evaluates every row.
TEST(SingleTokenPaths, PredictTableMatchesRowEvaluation) {
  struct Case {
    std::string objective;
    int classes;
    std::string tier;
  } cases[] = {{"regression", 0, "0"}, {"multiclass", 3, "0"}, {"binary", 2, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objective);
    const Data d = MakeData(4000, 5, c.classes, 9);
    std::map<std::string, std::string> extra = {{"objective", c.objective}, {"tier", c.tier}};
    if (c.classes == 3) extra["num_class"] = "3";
    const Config cfg = MakeConfig(extra);
    std::shared_ptr<Dataset> ds(
        Dataset::Build(d.X.data(), d.n, d.F, d.y.data(), nullptr, nullptr, 0, cfg).release());
    Booster booster(cfg, ds);
    booster.Train();
    for (int threads : {1, 3}) {
      booster.config.num_threads = threads;
      const std::vector<double> fast = booster.Predict(d.X.data(), d.n, d.F);
      std::vector<float> contrib;
      const std::vector<double> full = booster.PredictContrib(d.X.data(), d.n, d.F, &contrib);
      EXPECT_TRUE(SameBytes(fast, full));
    }
  }
}

}  // namespace
}  // namespace ferrowick
