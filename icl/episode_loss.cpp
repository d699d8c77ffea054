/*
 * Computes the weighted mean loss over an episode's query rows from the outputs the forward pass
 * left in the workspace and, when asked, the loss gradient of every raw output. Query weights are
 * divided by their sum, so the per-row factors e add up to 1. The branch is chosen from the dims:
 * regression, one binary logit, or a softmax over n_out classes.
 */
#include "icl/episode_loss.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ferrowick {

double EpisodeLoss(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                   const IclWorkspace& workspace, float* d_out) {
  const int32_t n = episode.n_rows;
  const int32_t c0 = episode.n_ctx;
  const int32_t K = dims.n_out;
  // Zeroed first, so context rows and every early return hand back a zero gradient.
  if (d_out) std::fill(d_out, d_out + static_cast<size_t>(n) * K, 0.0f);
  if (c0 >= n) return 0.0;
  const float* w = episode.weights;
  double s = 0.0;
  for (int32_t i = c0; i < n; ++i) s += w ? static_cast<double>(w[i]) : 1.0;
  if (s <= 0.0) return 0.0;  // a sum that is not a number goes on to a loss that is not finite
  const double inv_s = 1.0 / s;
  const float* outputs = workspace.outputs.data();
  double loss = 0.0;
  for (int32_t i = c0; i < n; ++i) {
    // With weights 1 and 3 on two query rows, s is 4 and e is 0.25 and 0.75.
    const double e = (w ? static_cast<double>(w[i]) : 1.0) * inv_s;
    const float* o = outputs + static_cast<size_t>(i) * K;
    const float y = episode.labels[i];
    if (!dims.is_classification) {
      const double f = static_cast<double>(o[0]) -
                       (static_cast<double>(y) - model.label_mean) / model.label_std;
      loss += (e * 0.5) * f * f;
      if (d_out) d_out[i] = static_cast<float>(f * e);
    } else if (K == 1) {
      const double l = y > 0.5f ? 1.0 : 0.0;
      const double g = o[0];
      // Stable form of log(1 + exp(g)) - l·g. For g = 0 and l = 1 it gives log 2 ≈ 0.693, and the
      // gradient sigmoid(g) - l is -0.5, both scaled by e.
      loss += (std::log1p(std::exp(-std::fabs(g))) + (std::max(0.0, g) - l * g)) * e;
      if (d_out) d_out[i] = static_cast<float>((1.0 / (std::exp(-g) + 1.0) - l) * e);
    } else {
      const int32_t t = IclLabelClass(y, dims.n_classes);
      // Subtracting the largest logit keeps exp from overflowing. The gradient is each class's
      // softmax probability minus 1 at the target class.
      double mx = o[0];
      for (int32_t k = 1; k < K; ++k) mx = std::max(mx, static_cast<double>(o[k]));
      double z = 0.0;
      for (int32_t k = 0; k < K; ++k) z += std::exp(static_cast<double>(o[k]) - mx);
      const double lse = std::log(z) + mx;
      loss += (lse - static_cast<double>(o[t])) * e;
      if (d_out) {
        float* d = d_out + static_cast<size_t>(i) * K;
        for (int32_t k = 0; k < K; ++k) {
          d[k] = static_cast<float>((std::exp(static_cast<double>(o[k]) - lse) - (k == t ? 1.0 : 0.0)) * e);
        }
      }
    }
  }
  return loss;
}

}  // namespace ferrowick
