/*
 * Sizes tier-5 training from the training row count and the config, draws each episode's context
 * size from a random stream, moves each class's first row to the front, gives the learning rate of
 * each step, and tracks early stopping on the validation metric.
 */
#include "icl/training_schedule.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "icl/episode_forward.h"

namespace ferrowick {

IclEpisodePlan MakeIclEpisodePlan(int32_t num_data, const Config& config) {
  const int32_t N = num_data;
  IclEpisodePlan plan;
  // A set smaller than two episodes is cut into halves of at least 16 rows (all when fewer).
  int32_t f = std::min(N, config.icl_episode_rows);
  // With icl_episode_rows 64: N = 100 gives f = 50 because 100 < 128; N = 20 gives max(16, 10) =
  // 16; N = 10 gives 16, which the next line caps at 10.
  if (N < 2 * static_cast<int64_t>(f)) f = std::max(16, N / 2);
  plan.rows = std::min(N, f);
  // Rounded to nearest and at least 1; for example, 50 rows at fraction 0.2 give 10 queries and 40
  // context rows.
  plan.queries = std::max<int32_t>(
      1, static_cast<int32_t>(std::lround(static_cast<double>(plan.rows) * config.icl_query_fraction)));
  plan.context = plan.rows - plan.queries;
  if (plan.context < 1) throw DataError("tier=5: episode too small (raise icl_episode_rows)");
  plan.per_epoch = std::max(1, N / plan.rows);
  plan.total_steps = static_cast<int64_t>(config.icl_epochs) * plan.per_epoch;
  plan.warmup_steps = std::max<int64_t>(
      1, std::llround(static_cast<double>(plan.total_steps) * config.icl_warmup_frac));
  return plan;
}

int32_t DrawContextSize(int32_t context, Xorshift128Plus& stream) {
  if (context <= 1) return context;
  // The result lies in [C - C/2, C]: C = 40 gives a value from 20 to 40.
  const uint64_t span = static_cast<uint64_t>(context / 2) + 1;
  return context - static_cast<int32_t>(stream.Next() % span);
}

void ClassFirstOrder(int32_t* rows, int32_t n, const float* labels, int32_t n_classes,
                     std::vector<uint8_t>& seen, std::vector<int32_t>& rest) {
  const int32_t classes = std::max(1, n_classes);
  seen.assign(static_cast<size_t>(classes), 0);
  rest.clear();
  int32_t firsts = 0;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t row = rows[j];
    uint8_t& flag = seen[static_cast<size_t>(IclLabelClass(labels[row], classes))];
    if (flag == 0) {
      flag = 1;
      rows[firsts++] = row;  // firsts never overtake j, so nothing unread is overwritten
    } else {
      rest.push_back(row);
    }
  }
  std::copy(rest.begin(), rest.end(), rows + firsts);
}

double IclLearningRate(int64_t step, int64_t warmup_steps, int64_t total_steps, double base_rate) {
  double factor;
  // Step 0 gives a rate of 0 and step W the full rate; after that, p is capped at 1, so any step
  // past S gives 0.
  if (step <= warmup_steps) {
    factor = static_cast<double>(step) / static_cast<double>(warmup_steps);
  } else {
    const double p = static_cast<double>(step - warmup_steps) /
                     static_cast<double>(std::max<int64_t>(1, total_steps - warmup_steps));
    factor = 0.5 * (1.0 + std::cos(3.141592653589793 * std::min(1.0, p)));
  }
  return factor * base_rate;
}

IclEarlyStopping::Verdict IclEarlyStopping::Update(double metric) {
  // A NaN compares false and counts as no improvement; the first finite metric beats the starting
  // 1e300.
  if (metric < best - 1e-10) {
    best = metric;
    without_improvement = 0;
    return kImproved;
  }
  ++without_improvement;
  return rounds > 0 && without_improvement >= rounds ? kStop : kNotImproved;
}

}  // namespace ferrowick
