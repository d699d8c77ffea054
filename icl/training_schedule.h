#pragma once
// The shape of tier-5 training: how many rows an episode takes and how many of them are queries,
// how many episodes make an epoch, the context size of each episode, the class-first order of an
// episode's rows, the learning-rate schedule (linear warm-up, then cosine decay to 0) and early
// stopping on the validation metric.
#include <cstdint>
#include <vector>

#include "core/config.h"
#include "core/random.h"

namespace ferrowick {

struct IclEpisodePlan {
  int32_t rows = 0;          // E: rows per episode
  int32_t queries = 0;       // Q: query rows per episode
  int32_t context = 0;       // C: the most context rows per episode (E - Q)
  int32_t per_epoch = 0;     // R: episodes per epoch
  int64_t total_steps = 0;   // S: optimiser steps of the whole run
  int64_t warmup_steps = 0;  // W
};

// The plan for num_data training rows; DataError when an episode would keep no context row.
IclEpisodePlan MakeIclEpisodePlan(int32_t num_data, const Config& config);

// The context rows of one episode: C less a draw in [0, C / 2] (one draw), or C itself when C <= 1.
int32_t DrawContextSize(int32_t context, Xorshift128Plus& stream);

// Reorders the n row numbers of an episode so that the first row of each class (in the order the
// classes first appear) comes before all others; both parts keep their order. rest is scratch.
void ClassFirstOrder(int32_t* rows, int32_t n, const float* labels, int32_t n_classes,
                     std::vector<uint8_t>& seen, std::vector<int32_t>& rest);

// The rate of step (counted from 1): step / W during warm-up, then half a cosine from 1 down to 0
// over the remaining S - W steps.
double IclLearningRate(int64_t step, int64_t warmup_steps, int64_t total_steps, double base_rate);

// Decides after each epoch's validation metric whether it improved and whether to stop.
struct IclEarlyStopping {
  enum Verdict { kImproved, kNotImproved, kStop };

  int32_t rounds = 0;  // stop after this many epochs without improvement; 0 never stops
  double best = 1e300;
  int32_t without_improvement = 0;

  // An improvement must beat the best by more than 1e-10; a metric that is not a number never does.
  Verdict Update(double metric);
};

}  // namespace ferrowick
