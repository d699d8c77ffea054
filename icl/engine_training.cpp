// IclEngine::Train: episodic training of the transformer with AdamW, warm-up and cosine decay,
// validation against a fixed context after every epoch, early stopping, and the final context that
// the trained model keeps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/log.h"
#include "core/objective.h"
#include "core/random.h"
#include "icl/episode_backward.h"
#include "icl/episode_forward.h"
#include "icl/episode_loss.h"
#include "icl/icl_engine.h"
#include "icl/icl_optimizer.h"
#include "icl/training_schedule.h"

namespace ferrowick {

namespace {

// Three separate salts let the validation context, the final context and the episode stream each
// draw their own sequence from the same config seed.
constexpr uint64_t kValidationContextSalt = 0xEC11;
constexpr uint64_t kFinalContextSalt = 0xC0DE;
constexpr uint64_t kEpisodeSalt = 0xE915;

// Mean and population standard deviation (floored at 1e-12) of the labels, in row order.
void SetLabelStatistics(const std::vector<float>& y, IclModel& model) {
  const double n = static_cast<double>(y.size());
  double sum = 0.0;
  for (float v : y) sum += static_cast<double>(v);
  const double mean = sum / n;
  double squares = 0.0;
  for (float v : y) {
    const double d = static_cast<double>(v) - mean;
    squares += d * d;
  }
  model.label_mean = mean;
  // The floor keeps label_std positive when every label is equal. For example, all labels 3.0 give
  // squares = 0, so the std becomes 1e-12 instead of 0.
  model.label_std = std::max(1e-12, std::sqrt(squares / n));
}

// The rows, cells, labels and weights of the current episode.
struct EpisodeBuffers {
  std::vector<float> x;
  std::vector<uint8_t> missing;
  std::vector<float> labels;
  std::vector<float> weights;
  std::vector<float> d_out;

  // weights stays empty when the data is unweighted, and the episode then gets nullptr. d_out
  // holds n_out loss gradients per row.
  EpisodeBuffers(size_t rows, size_t F, int32_t K, bool weighted)
      : x(rows * F), missing(rows * F), labels(rows), weights(weighted ? rows : 0),
        d_out(rows * static_cast<size_t>(K)) {}
};

}  // namespace

void IclEngine::Train() {
  const Dataset& train = *train_data;
  const int32_t N = train.NumData();
  const size_t F = static_cast<size_t>(dims.n_cols);
  const std::vector<float>& y = train.labels;
  const bool weighted = !train.weights.empty();
  // The validation width is checked before any model or buffer is allocated.
  if (valid_data && valid_data->NumFeatures() != dims.n_cols) {
    throw DataError("Validation dataset has " + std::to_string(valid_data->NumFeatures()) +
                    " features but the training dataset has " + std::to_string(dims.n_cols));
  }

  IclModel model;
  model.AllocateTensors(dims);
  if (!dims.is_classification) SetLabelStatistics(y, model);
  model.InitWeights(config.seed);
  const IclEpisodePlan plan = MakeIclEpisodePlan(N, config);
  const size_t P = model.params.size();
  // m and v are the AdamW moment vectors, one double per parameter. They are kept across every
  // step and epoch.
  std::vector<double> m(P, 0.0), v(P, 0.0);
  std::vector<float> grad(P, 0.0f);
  // The context cannot exceed the training row count. The workspace is reserved for the larger of
  // an episode and a context, so both training and cache building fit.
  const int32_t context_rows = std::min(N, config.context_size);
  workspace.Reserve(dims, std::max(plan.rows, context_rows));

  std::vector<int32_t> valid_context;
  std::vector<float> valid_x;
  std::vector<uint8_t> valid_missing;
  if (valid_data) {
    // The validation context is drawn once, so every epoch's metric is computed against the same
    // rows.
    valid_context = SampleContextRows(context_rows, kValidationContextSalt);
    EncodeDatasetCells(*valid_data, valid_x, valid_missing);
  }

  std::vector<int32_t> perm(static_cast<size_t>(N));
  for (int32_t i = 0; i < N; ++i) perm[static_cast<size_t>(i)] = i;
  EpisodeBuffers ep(static_cast<size_t>(plan.rows), F, dims.n_out, weighted);
  std::vector<float> best_params;
  std::vector<int32_t> slice;
  slice.reserve(static_cast<size_t>(plan.rows));
  std::vector<uint8_t> class_seen;
  std::vector<int32_t> class_rest;

  if (config.icl_epochs >= 1) {
    Xorshift128Plus stream = SeedStream((config.seed ^ kEpisodeSalt) + 0x9E3779B97F4A7C16ULL);
    IclEarlyStopping stopping;
    stopping.rounds = config.early_stopping_rounds;
    int64_t step = 0;
    // The loop ends when early stopping fires or when epoch reaches icl_epochs. Since icl_epochs ≥
    // 1, at least one epoch always runs.
    for (int32_t epoch = 1;; ++epoch) {
      // Each epoch shuffles perm starting from the previous epoch's order.
      FisherYatesShuffle(perm.data(), perm.size(), stream);
      double loss_sum = 0.0;
      for (int32_t e = 0; e < plan.per_epoch; ++e) {
        // A copy: reordering it leaves perm, from which the next epoch's shuffle starts, as it is.
        const auto first = perm.begin() + static_cast<std::ptrdiff_t>(e) * plan.rows;
        // Episode e takes the e-th consecutive window of plan.rows entries from the shuffled
        // order.
        slice.assign(first, first + plan.rows);
        const int32_t n_ctx = DrawContextSize(plan.context, stream);
        if (dims.is_classification) {
          // For classification, the slice is reordered before the copy. The first n_ctx rows
          // copied, the context, come from this new order.
          ClassFirstOrder(slice.data(), plan.rows, y.data(), dims.n_classes, class_seen, class_rest);
        }
        const int32_t n = n_ctx + plan.queries;
        for (int32_t j = 0; j < n; ++j) {
          const size_t row = static_cast<size_t>(slice[static_cast<size_t>(j)]);
          // Episode row j takes cached training row slice[j]. The first n_ctx rows are context and
          // the remaining plan.queries rows are queries.
          std::memcpy(ep.x.data() + j * F, x_cache.data() + row * F, F * sizeof(float));
          std::memcpy(ep.missing.data() + j * F, missing_cache.data() + row * F, F);
          ep.labels[static_cast<size_t>(j)] = y[row];
          if (weighted) ep.weights[static_cast<size_t>(j)] = train.weights[row];
        }
        const IclEpisode episode{n,
                                 n_ctx,
                                 ep.x.data(),
                                 ep.missing.data(),
                                 ep.labels.data(),
                                 weighted ? ep.weights.data() : nullptr};

        // step counts from 1. With step = 0, both bias corrections below would be 0.
        ++step;
        const float dropout = static_cast<float>(config.icl_dropout);
        ForwardEpisode(dims, model, episode, workspace, dropout, config.seed, static_cast<uint64_t>(step));
        const double loss = EpisodeLoss(dims, model, episode, workspace, ep.d_out.data());
        if (!std::isfinite(loss)) throw TrainError("tier=5: non-finite loss at step " + std::to_string(step));
        // The gradient is cleared at every step, so one episode's gradient never carries into the
        // next.
        std::fill(grad.begin(), grad.end(), 0.0f);
        // Backward gets the same dropout rate, seed and step as the forward pass above.
        BackwardEpisode(dims, model, episode, workspace, ep.d_out.data(), grad, dropout, config.seed,
                        static_cast<uint64_t>(step));
        // The norm covers every parameter at once. ClipFactor turns it, with the configured clip,
        // into one scale for the whole update.
        const double norm = std::sqrt(SumOfSquares64(grad));
        if (!std::isfinite(norm)) {
          throw TrainError("tier=5: non-finite gradient norm at step " + std::to_string(step));
        }
        AdamWStepArgs args;
        args.clip = ClipFactor(norm, config.icl_grad_clip);
        args.rate = IclLearningRate(step, plan.warmup_steps, plan.total_steps, config.icl_lr);
        // Adam bias corrections. At step 1, bc1 = 1 − beta1 and bc2 = 1 − beta2, both approaching
        // 1 as step grows.
        args.bc1 = 1.0 - std::pow(kAdamBeta1, static_cast<double>(step));
        args.bc2 = 1.0 - std::pow(kAdamBeta2, static_cast<double>(step));
        AdamWUpdate(model, grad, m, v, args, config.icl_weight_decay);
        loss_sum += loss;
      }
      // max(1, …) keeps the mean defined when an epoch has no episodes.
      const double epoch_loss = loss_sum / std::max(1, plan.per_epoch);

      if (valid_data) {
        const double metric = EvalValidation(dims, model, valid_context, valid_x, valid_missing);
        const IclEarlyStopping::Verdict verdict = stopping.Update(metric);
        // Parameters are copied on each improvement. A stop verdict breaks before this epoch's log
        // line is written.
        if (verdict == IclEarlyStopping::kImproved) {
          best_params = model.params;
          best_epoch = epoch;
        } else if (verdict == IclEarlyStopping::kStop) {
          Log(Info, "tier=5: early stopping at epoch %d (best=%d)", epoch, best_epoch);
          break;
        }
        Log(Info, "[epoch %3d] train loss=%.6g  valid metric=%.6g", epoch, epoch_loss, metric);
      } else {
        // Without validation, best_epoch simply follows the last finished epoch.
        best_epoch = epoch;
        Log(Info, "[epoch %3d] train loss=%.6g", epoch, epoch_loss);
      }
      if (epoch >= config.icl_epochs) break;
    }
  }
  // The best validated parameters are restored. If there is no validation, or no epoch ever
  // improved, the last epoch's parameters are kept.
  if (valid_data && !best_params.empty()) model.params = std::move(best_params);

  // The kept context is drawn with its own salt, independently of the validation context.
  const std::vector<int32_t> final_rows = SampleContextRows(context_rows, kFinalContextSalt);
  auto result = std::make_shared<IclSaved>();
  result->model = std::move(model);
  result->context = MakeContextSnapshot(final_rows);
  result->objective = config.objective;
  result->num_class = config.num_class;
  saved = std::move(result);
  // The reset makes EnsureContextCache rebuild the cache from the newly saved model.
  ResetContextCache();
  Log(Info, "tier=5: training complete (%zu params, context=%d rows)", saved->model.params.size(),
      saved->context.n_rows);
}

double IclEngine::EvalValidation(const IclDims& d, const IclModel& model,
                                 const std::vector<int32_t>& context_rows, const std::vector<float>& x,
                                 const std::vector<uint8_t>& missing) {
  // A fresh cache is built on every call, because the model's weights change between epochs.
  const IclContextSnapshot snapshot = MakeContextSnapshot(context_rows);
  IclContextCache cache;
  BuildContextCache(d, model, snapshot, workspace, cache);
  const Dataset& valid = *valid_data;
  const int32_t V = valid.NumData();
  const size_t F = static_cast<size_t>(d.n_cols);
  const size_t K = static_cast<size_t>(d.n_out);
  std::vector<double> scores(static_cast<size_t>(V) * K, 0.0);
  // The validation cells were encoded once before training. Each block therefore reads directly at
  // offset r0·F, with no per-block encoding.
  ForEachQueryBlock(V, [&](IclRowBuffers& b, int32_t r0, int32_t nb) {
    const size_t at = static_cast<size_t>(r0);
    ForwardQueryRows(d, model, cache, x.data() + at * F, missing.data() + at * F, nb, b.scratch,
                     scores.data() + at * K, nullptr);
  });
  // A new objective is created and initialised from the training data on each call. It then scores
  // the validation labels, with group boundaries when the dataset has them.
  std::unique_ptr<Objective> objective = CreateObjective(config);
  objective->Init(*train_data);
  return objective->EvalMetric(scores.data(), V, valid.labels.data(),
                               valid.group_boundaries.empty() ? nullptr : &valid.group_boundaries);
}

}  // namespace ferrowick
