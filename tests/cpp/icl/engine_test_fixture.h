#pragma once
// Small tier-5 configurations and data sets for the engine tests: dimensions of 8, one layer of
// each kind, few epochs, so that a training run takes milliseconds.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "core/random.h"

namespace ferrowick {
namespace icl_test {

inline Config SmallIclConfig(const std::string& objective, int32_t num_class = 1) {
  Config c;
  c.objective = objective;
  c.num_class = num_class;
  c.tier = 5;
  c.icl_d_model = 8;
  c.icl_row_dim = 8;
  c.icl_grid_layers = 1;
  c.icl_icl_layers = 1;
  c.icl_heads = 2;
  c.icl_ffn_mult = 1;
  c.icl_cls_queries = 2;
  c.icl_epochs = 3;
  c.icl_episode_rows = 32;
  c.context_size = 24;
  c.icl_lr = 0.003;
  c.seed = 5;
  return c;
}

struct IclProblem {
  int32_t n = 0, F = 0;
  std::vector<float> X, y, w;
};

// y from the first features with noise: a real value, or 0/1, or one of `classes` classes; a few
// cells missing.
inline IclProblem MakeIclProblem(int32_t n, int32_t F, int32_t classes, uint64_t seed) {
  IclProblem p;
  p.n = n;
  p.F = F;
  p.X.resize(static_cast<size_t>(n) * F);
  p.y.resize(static_cast<size_t>(n));
  p.w.resize(static_cast<size_t>(n));
  Xorshift128Plus rng = SeedStream(seed);
  for (float& v : p.X) v = static_cast<float>(rng.NextUniform() * 4.0 - 2.0);
  for (int32_t i = 0; i < n; ++i) {
    float* r = &p.X[static_cast<size_t>(i) * F];
    const double t = 1.5 * r[0] - (F > 1 ? r[1] : 0.0) + 0.3 * (rng.NextUniform() - 0.5);
    if (i % 7 == 3) r[i % F] = std::nanf("");
    float label = static_cast<float>(t);
    if (classes == 2) label = t > 0 ? 1.0f : 0.0f;
    if (classes > 2) label = t < -1.0 ? 0.0f : (t < 1.0 ? 1.0f : 2.0f);
    p.y[static_cast<size_t>(i)] = label;
    p.w[static_cast<size_t>(i)] = static_cast<float>(0.5 + rng.NextUniform());
  }
  return p;
}

inline std::shared_ptr<Dataset> BuildIclData(const IclProblem& p, const Config& c, bool weighted = false,
                                             int32_t first = 0, int32_t rows = -1) {
  const int32_t n = rows < 0 ? p.n - first : rows;
  const size_t at = static_cast<size_t>(first);
  return std::shared_ptr<Dataset>(Dataset::Build(p.X.data() + at * p.F, n, p.F, p.y.data() + at,
                                                 weighted ? p.w.data() + at : nullptr, nullptr, 0, c));
}

}  // namespace icl_test
}  // namespace ferrowick
