/*
 * Builds the seeded models, episodes and reference loss that the tier-5 transformer tests compare
 * against. SmallDims gives tiny dimensions, RandomModel turns every tensor into non-zero values,
 * and RandomEpisode fills cells, missing flags, labels and weights and points an IclEpisode at its
 * own vectors. QueryLoss scores the query rows of such an episode and returns the gradient of each
 * output, the target for gradient checks. SameBytes and WithThreads let tests demand bit-identical
 * results under changed thread counts.
 */
#pragma once
// Small models and episodes shared by the tier-5 transformer tests.
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/random.h"
#include "icl/episode_forward.h"
#include "icl/icl_model.h"

namespace ferrowick {
namespace icl_test {

// Only the presence of the variable counts, so any value, even an empty one, selects the smaller
// sizes.
inline bool Sanitized() { return std::getenv("FERROWICK_SANITIZED") != nullptr; }

inline IclDims SmallDims(int32_t n_cols, int32_t n_classes, int32_t n_out, bool classification) {
  IclDims d;
  d.n_cols = n_cols;
  d.n_classes = n_classes;
  d.n_out = n_out;
  d.d_model = 8;
  d.row_dim = 8;
  d.grid_layers = 2;
  d.icl_layers = 2;
  d.heads = 2;
  d.cls_queries = 2;
  d.ffn_mult = 2;
  d.is_classification = classification;
  return d;
}

// A model whose every tensor, biases and gains included, holds seeded values of a useful size, so
// that no gradient path is idle.
inline IclModel RandomModel(const IclDims& dims, uint64_t seed, double label_mean = 0.0,
                            double label_std = 1.0) {
  IclModel model;
  model.AllocateTensors(dims);
  model.InitWeights(seed);
  model.label_mean = label_mean;
  model.label_std = label_std;
  // Every element is then changed: a gain becomes 1 + 0.3r, near 1; a zero entry becomes 0.2r,
  // small but non-zero; any other value is scaled by 1.5.
  Xorshift128Plus rng = SeedStream(seed * 7 + 3);
  for (const IclTensorInfo& t : model.tensors) {
    float* p = model.params.data() + t.offset;
    const bool gain = EndsWith(t.name, ".ln_g");
    for (size_t i = 0; i < t.count; ++i) {
      const float r = static_cast<float>(rng.NextUniform() * 2.0 - 1.0);
      if (gain) {
        p[i] = 1.0f + 0.3f * r;
      } else if (p[i] == 0.0f) {
        p[i] = 0.2f * r;
      } else {
        p[i] = p[i] * 1.5f;
      }
    }
  }
  return model;
}

// The episode holds raw pointers into the four vectors. A move keeps them valid, since vector
// buffers move with it, but a copy of EpisodeData still points at the source's buffers.
struct EpisodeData {
  std::vector<float> x;
  std::vector<uint8_t> missing;
  std::vector<float> labels;
  std::vector<float> weights;
  IclEpisode episode;
};

// Cells in (-1, 1], a share of them missing (x 0), labels by problem kind.
inline EpisodeData RandomEpisode(const IclDims& dims, int32_t n_rows, int32_t n_ctx, uint64_t seed,
                                 double missing_rate) {
  EpisodeData e;
  const size_t cells = static_cast<size_t>(n_rows) * dims.n_cols;
  e.x.resize(cells);
  e.missing.resize(cells);
  e.labels.resize(static_cast<size_t>(n_rows));
  e.weights.resize(static_cast<size_t>(n_rows));
  Xorshift128Plus rng = SeedStream(seed);
  // A cell draws one number when missing and two when present, so changing missing_rate shifts
  // every later draw, labels and weights included.
  for (size_t i = 0; i < cells; ++i) {
    if (rng.NextUniform() < missing_rate) {
      e.missing[i] = 1;
      e.x[i] = 0.0f;
    } else {
      e.missing[i] = 0;
      e.x[i] = static_cast<float>(rng.NextUniform() * 1.999 - 0.999);
    }
  }
  for (int32_t r = 0; r < n_rows; ++r) {
    if (dims.is_classification) {
      // Class labels are indices 0 to n_classes - 1, so n_classes must be positive; regression
      // labels fall in [-1, 3).
      e.labels[r] = static_cast<float>(rng.Next() % static_cast<uint64_t>(dims.n_classes));
    } else {
      e.labels[r] = static_cast<float>(rng.NextUniform() * 4.0 - 1.0);
    }
    e.weights[r] = static_cast<float>(0.5 + rng.NextUniform());
  }
  e.episode.n_rows = n_rows;
  e.episode.n_ctx = n_ctx;
  e.episode.x = e.x.data();
  e.episode.missing = e.missing.data();
  e.episode.labels = e.labels.data();
  e.episode.weights = e.weights.data();
  return e;
}

// The training loss of the query rows (weighted mean; halved squared error on standardised
// labels, logistic loss on one logit, or softmax cross-entropy) and its output gradient.
inline double QueryLoss(const IclDims& dims, const IclModel& model, const IclEpisode& ep,
                        const float* outputs, std::vector<float>* d_out) {
  // Context rows keep a zero gradient; only rows n_ctx to n_rows - 1 are written.
  const int32_t K = dims.n_out;
  if (d_out) d_out->assign(static_cast<size_t>(ep.n_rows) * K, 0.0f);
  double s = 0.0;
  for (int32_t i = ep.n_ctx; i < ep.n_rows; ++i) s += ep.weights ? ep.weights[i] : 1.0;
  // With no query rows, or zero total weight, the loss is 0 and the gradient stays all zeros.
  if (s <= 0.0) return 0.0;
  double loss = 0.0;
  for (int32_t i = ep.n_ctx; i < ep.n_rows; ++i) {
    // Each row's weight is divided by the query total, making the loss a weighted mean: weights
    // 0.5 and 1.5 give shares 0.25 and 0.75.
    const double e = (ep.weights ? ep.weights[i] : 1.0) * (1.0 / s);
    const float* o = outputs + static_cast<size_t>(i) * K;
    const float y = ep.labels[i];
    // The target is standardised first: y = 12 with mean 10 and std 2 gives 1, so an output of 1.5
    // gives f = 0.5 and loss 0.125 times the share.
    if (!dims.is_classification) {
      const double f = static_cast<double>(o[0]) -
                       (static_cast<double>(y) - model.label_mean) / model.label_std;
      loss += (e * 0.5) * f * f;
      if (d_out) (*d_out)[i] = static_cast<float>(f * e);
    } else if (K == 1) {
      const double l = y > 0.5f ? 1.0 : 0.0;
      const double g = o[0];
      // log1p(exp(-|g|)) + max(0, g) equals log(1 + exp(g)) without overflow for large g; its
      // derivative is sigmoid(g) - l.
      loss += (std::log1p(std::exp(-std::fabs(g))) + (std::max(0.0, g) - l * g)) * e;
      if (d_out) (*d_out)[i] = static_cast<float>((1.0 / (std::exp(-g) + 1.0) - l) * e);
    } else {
      // The label rounds to the nearest class index and is clamped to [0, n_classes - 1].
      int t = static_cast<int>(0.5f + y);
      if (t < 0) t = 0;
      if (t > dims.n_classes - 1) t = dims.n_classes - 1;
      // Subtracting the largest logit keeps exp from overflowing; the gradient is softmax minus
      // the one-hot target.
      double mx = o[0];
      for (int k = 1; k < K; ++k) mx = std::max(mx, static_cast<double>(o[k]));
      double z = 0.0;
      for (int k = 0; k < K; ++k) z += std::exp(o[k] - mx);
      const double lse = std::log(z) + mx;
      loss += (lse - o[t]) * e;
      if (d_out) {
        for (int k = 0; k < K; ++k) {
          (*d_out)[static_cast<size_t>(i) * K + k] =
              static_cast<float>((std::exp(o[k] - lse) - (k == t ? 1.0 : 0.0)) * e);
        }
      }
    }
  }
  return loss;
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  // Compares bits, not values: 0.0 and -0.0 differ, and NaNs with equal bits count as equal.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Runs f with a given OpenMP thread count, restoring the previous one.
template <typename F>
void WithThreads(int threads, F&& f) {
  // omp_get_max_threads reports the count the next parallel region will use, which is what is put
  // back after f.
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  f();
  omp_set_num_threads(before);
}

}  // namespace icl_test
}  // namespace ferrowick
