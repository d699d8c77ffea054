// Booster::Train for tiers 0 to 3: start scores, the boosting iterations with their metrics,
// progress lines and early stopping, then truncation to the best iteration.
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "core/objective.h"
#include "core/random.h"
#include "engine/attentive_trainer.h"
#include "engine/booster.h"
#include "engine/predict/predict.h"
#include "engine/predict/prediction_tables.h"

namespace ferrowick {

namespace {

// True when none of the first `count` scores is infinite or NaN (exponent bits all ones).
void CheckScoresFinite(int64_t count, bool& flag, const Booster& booster) {
  // Reads the raw bits of each score; an exponent field of all ones marks infinity or NaN. The
  // result is ANDed into flag, so a flag that is already false stays false.
  const double* s = booster.train_scores.data();
  bool ok = true;
#pragma omp parallel for schedule(static) reduction(&& : ok) if (count >= 65536)
  // Runs in parallel only from 65536 scores; the && reduction combines the per-thread results.
  for (int64_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &s[i], sizeof bits);
    ok = ok && ((bits >> 52) & 0x7FFu) != 0x7FFu;
  }
  flag = flag && ok;
}

}  // namespace

// Picks min(n, row_context_size) context rows from a shuffle of all rows seeded only by
// config.seed, so the same seed and data give the same rows.
std::vector<int32_t> SampleContextRows(const Config& config, const Dataset& train,
                                       const Objective& objective, int32_t K) {
  const int32_t n = train.NumData();
  const int32_t C = std::min(n, config.row_context_size);
  std::vector<int32_t> perm(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = i;
  Xorshift128Plus stream;
  stream.s0 = SplitMix64((config.seed ^ 0xC0FFEEULL) + 0x9E3779B97F4A7C16ULL);
  stream.s1 = SplitMix64(stream.s0 + 0x9E3779B97F4A7C16ULL);
  FisherYatesShuffle(perm.data(), perm.size(), stream);

  int32_t num_classes = 0;
  // Class balancing applies only to ungrouped data with a binary objective and one output, or a
  // multiclass objective with K outputs; otherwise the first C shuffled rows are taken.
  if (train.group_boundaries.empty()) {
    if (K == 1 && objective.NumOutputs() <= 1 && config.objective == "binary") num_classes = 2;
    if (K > 1 && config.objective == "multiclass") num_classes = K;
  }
  if (num_classes == 0) return std::vector<int32_t>(perm.begin(), perm.begin() + (C > 0 ? C : 0));

  std::vector<std::vector<int32_t>> buckets(static_cast<size_t>(num_classes));
  for (int32_t row : perm) {
    const float y = train.labels[static_cast<size_t>(row)];
    int32_t c;
    if (num_classes == 2) {
      c = y > 0.5f ? 1 : 0;
    } else if (std::isnan(y)) {
      c = 0;
    } else {
      // Multiclass labels are truncated and clipped to 0 .. K - 1. With K = 3, for example, 2.7
      // goes to class 2, 5 to class 2, and -1 and NaN to class 0.
      const double t = std::trunc(static_cast<double>(y));
      c = t >= K - 1 ? K - 1 : (t <= 0 ? 0 : static_cast<int32_t>(t));
    }
    buckets[static_cast<size_t>(c)].push_back(row);
  }
  std::vector<int32_t> selected;
  std::vector<size_t> next(buckets.size(), 0);
  bool took = true;
  // Round-robin over the classes, one row per class per round in shuffled order, until C rows are
  // taken or every class is used up. Example: classes of 5 and 1 rows with C = 4 give class 0,
  // class 1, class 0, class 0.
  while (static_cast<int32_t>(selected.size()) < C && took) {
    took = false;
    for (size_t c = 0; c < buckets.size() && static_cast<int32_t>(selected.size()) < C; ++c) {
      if (next[c] < buckets[c].size()) {
        selected.push_back(buckets[c][next[c]++]);
        took = true;
      }
    }
  }
  return selected;
}

// Adds one iteration's contribution to each validation row's running scores. It builds a fresh
// token table, with pair scores, and a row-context cache for this record instead of using
// lut_cache.
void Booster::UpdateValidScores(const IterationRecord& record) {
  if (!valid_data) return;
  IterationLut lut;
  BuildIterationLut(record, lut, true);
  RowContextCache cache;
  BuildRowContextCache(*this, record, lut, cache);
  const Dataset& valid = *valid_data;
  const int32_t nv = valid.NumData();
  const int32_t T = record.num_tokens;
  const int32_t K = model.num_outputs;
  const auto& columns = valid.feature_bins;
#pragma omp parallel
  {
    // Per-thread buffer for the leaves of the T token trees, kept at least one element long when T
    // is 0.
    std::vector<int16_t> leaves(static_cast<size_t>(T > 0 ? T : 1));
#pragma omp for schedule(static)
    for (int32_t i = 0; i < nv; ++i) {
      // Reads the validation bins column by column, so no row-major copy is made.
      auto bin_of = [&](int32_t f) { return columns[static_cast<size_t>(f)][i]; };
      for (int32_t p = 0; p < T; ++p) {
        leaves[static_cast<size_t>(p)] = static_cast<int16_t>(
            Tree::FindLeafBy(record.token_trees[static_cast<size_t>(p)], bin_of));
      }
      const int32_t gate = Tree::FindLeafBy(record.gate_tree, bin_of);
      // Each row writes only its own K scores, so the rows run in parallel without conflict.
      AccumulateIteration(*this, record, leaves.data(), gate,
                          valid_scores.data() + static_cast<size_t>(i) * K, nullptr, &lut, &cache);
    }
  }
}

void Booster::Train() {
  ApplyNumThreads(config.num_threads);
  if (!train_data) throw DataError("The booster has no training dataset; construct it with one to train.");
  if (config.tier == 5) return TrainIclEngine();

  std::unique_ptr<Objective> objective = CreateObjective(config);
  // num_class when above 1, else 1; it must equal the objective's output count.
  const int32_t K = config.num_class > 1 ? config.num_class : 1;
  if (objective->NumOutputs() != K) {
    throw ConfigError("num_class " + std::to_string(config.num_class) + " does not fit objective '" +
                      config.objective + "', which has " + std::to_string(objective->NumOutputs()) +
                      " output(s) per row");
  }
  const Dataset& train = *train_data;
  objective->Init(train);
  if (valid_data) CheckObjectiveLabels(*objective, valid_data->labels.data(), valid_data->NumData());

  model.iterations.clear();
  best_iteration = 0;
  model.num_outputs = K;
  train_scores = objective->InitScores(train);
  // The first row's K start scores become the model's start scores, and every validation row
  // starts from them.
  model.init_scores.assign(train_scores.begin(), train_scores.begin() + K);
  if (valid_data) {
    const size_t nv = static_cast<size_t>(valid_data->NumData());
    valid_scores.resize(nv * K);
    for (size_t i = 0; i < nv; ++i) {
      for (int32_t k = 0; k < K; ++k) valid_scores[i * K + k] = model.init_scores[static_cast<size_t>(k)];
    }
  } else {
    valid_scores.clear();
  }

  AttentiveTrainer trainer(config, train, *objective);
  model.context_bins.clear();
  model.num_context_rows = 0;
  // From tier 3 on, the context rows are chosen once per run, and their bins are stored in the
  // model row-major as C x F.
  if (config.tier >= 3) {
    trainer.context_rows = SampleContextRows(config, train, *objective, K);
    const int32_t C = static_cast<int32_t>(trainer.context_rows.size());
    const int32_t F = train.NumFeatures();
    model.num_context_rows = C;
    model.context_bins.resize(static_cast<size_t>(C) * F);
    for (int32_t j = 0; j < C; ++j) {
      for (int32_t f = 0; f < F; ++f) {
        model.context_bins[static_cast<size_t>(j) * F + f] =
            train.feature_bins[static_cast<size_t>(f)][static_cast<size_t>(trainer.context_rows[static_cast<size_t>(j)])];
      }
    }
  }
  // lut_cache is cleared here and again after training, because model.iterations changes in
  // between.
  lut_cache.reset();

  const int32_t n = train.NumData();
  const std::vector<int32_t>* train_groups = train.group_boundaries.empty() ? nullptr : &train.group_boundaries;
  // Progress is logged every num_iterations / 10 iterations, at least every iteration. For
  // example, 250 iterations log at 1, 25, 50, and so on.
  const int32_t log_every = std::max(1, config.num_iterations / 10);
  double best = 1e18;
  int32_t bad = 0;
  for (int32_t w = 1;; ++w) {
    IterationRecord record;
    // The previous iteration's token weights are still in the trainer's buffers when the next
    // step reads them: its token trees are grown before its first forward pass rewrites them.
    static const std::vector<float> kNone;
    // kNone stands in for the first iteration, which has no earlier token weights.
    trainer.Step(record, w, train_scores, w > 1 ? trainer.buffers.token_weights : kNone);
    // When the trainer has already evaluated the scores, its metric is reused and no second pass
    // is made.
    const double train_metric =
        trainer.scores_checked
            ? trainer.train_metric
            : objective->EvalMetric(train_scores.data(), n, train.labels.data(), train_groups);
    double valid_metric = 0.0;
    if (valid_data) {
      UpdateValidScores(record);
      const Dataset& valid = *valid_data;
      valid_metric = objective->EvalMetric(valid_scores.data(), valid.NumData(), valid.labels.data(),
                                           valid.group_boundaries.empty() ? nullptr : &valid.group_boundaries);
    }
    if (w == 1 || w % log_every == 0) {
      if (valid_data) {
        Log(Info, "[%4d] train %s=%.6g  valid %s=%.6g", w, "metric", train_metric, "metric", valid_metric);
      } else {
        Log(Info, "[%4d] train %s=%.6g", w, "metric", train_metric);
      }
    }
    bool finite = true;
    if (trainer.scores_checked) {
      finite = trainer.scores_finite;
    } else {
      // The trainer's own check is used when it has one; otherwise every train score is scanned.
      CheckScoresFinite(static_cast<int64_t>(train_scores.size()), finite, *this);
    }
    if (!finite) throw TrainError("Non-finite score detected at iteration " + std::to_string(w));
    // The record is kept only after the finiteness check passes; a non-finite iteration throws
    // instead.
    model.iterations.push_back(std::move(record));

    const double cur = valid_data ? valid_metric : train_metric;
    // A metric counts as better only if it is lower than the best by more than 1e-8. best starts
    // at 1e18, so an ordinary first metric becomes best at iteration 1.
    if (best - 1e-8 > cur) {
      best = cur;
      best_iteration = w;
      bad = 0;
    } else {
      // If no metric has improved yet (a NaN metric, for example, never compares lower), the
      // current iteration is taken as best, so best_iteration is not 0 after an iteration.
      if (best_iteration == 0) best_iteration = w;
      ++bad;
      // Early stopping needs validation data; without it the loop runs to num_iterations.
      if (config.early_stopping_rounds > 0 && valid_data && bad >= config.early_stopping_rounds) {
        Log(Info, "Early stopping at iteration %d (best=%d)", w, best_iteration);
        break;
      }
    }
    if (w >= config.num_iterations) break;
  }

  if (config.early_stopping_rounds > 0 && valid_data && best_iteration > 0 &&
      best_iteration < static_cast<int32_t>(model.iterations.size())) {
    // Iterations after the best are dropped only when early stopping was active; best 40 of 50,
    // for example, keeps 40.
    model.iterations.resize(static_cast<size_t>(best_iteration));
  }
  model.config = config;
  model.bin_mappers = train.GetBinMappers();
  lut_cache.reset();
  Log(Info, "Training complete. Best iteration: %d", best_iteration);
}

}  // namespace ferrowick
