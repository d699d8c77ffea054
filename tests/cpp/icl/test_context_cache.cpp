/*
 * Tests that a context cache built once from the first n_ctx rows serves later query rows exactly
 * as a full episode pass would. Each test makes a seeded model and episode with the shared
 * fixture, copies the context rows into a snapshot, calls BuildContextCache, then runs rows
 * through ForwardQueryRow or ForwardQueryRows with an IclRowScratch. The checks cover agreement
 * with ForwardEpisode, neighbour weights forming a distribution, de-standardised regression
 * outputs, and identical bytes across thread counts, SIMD levels and block versus single-row
 * calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "icl/context_cache.h"
#include "icl/episode_forward.h"
#include "icl/simd_kernels.h"
#include "icl_test_fixture.h"

namespace ferrowick {
namespace {

using namespace icl_test;

// Copies the first n_rows rows of cells, flags and labels, with ids 0 to n_rows - 1; d must hold
// at least n_rows rows.
IclContextSnapshot SnapshotOf(const EpisodeData& d, int32_t n_rows, int32_t n_cols) {
  IclContextSnapshot s;
  s.n_rows = n_rows;
  s.n_cols = n_cols;
  s.x.assign(d.x.begin(), d.x.begin() + static_cast<size_t>(n_rows) * n_cols);
  s.missing.assign(d.missing.begin(), d.missing.begin() + static_cast<size_t>(n_rows) * n_cols);
  s.labels.assign(d.labels.begin(), d.labels.begin() + n_rows);
  for (int32_t r = 0; r < n_rows; ++r) s.row_ids.push_back(r);
  return s;
}

// One configuration: n_ctx is the number of cached context rows, and the label statistics go to
// RandomModel.
struct CacheCase {
  const char* name;
  IclDims dims;
  int32_t n_ctx;
  double label_mean, label_std;
};

// Returns a copy with wider model and row dimensions and a new head count, other fields kept.
IclDims Widened(IclDims d, int32_t D, int32_t R, int32_t H) {
  d.d_model = D;
  d.row_dim = R;
  d.heads = H;
  return d;
}

// Each row alone against the cache reproduces, bit for bit, the head's layer-norm output that
// the episode pass gives it as the only query row after the cached rows; the outputs agree up to
// the head's double sum and the de-standardisation.
TEST(ContextCache, QueryRowMatchesEpisodePass) {
  // The regression case uses mean 10 and std 2 so a missed de-standardisation shows, and the last
  // case tests a cache of a single row.
  const CacheCase cases[] = {
      {"binary", SmallDims(3, 2, 1, true), 7, 0.0, 1.0},
      {"regression", Widened(SmallDims(4, 0, 1, false), 32, 64, 2), 23, 10.0, 2.0},
      {"three classes, one column", SmallDims(1, 3, 3, true), 5, 0.0, 1.0},
      {"one context row", SmallDims(2, 2, 1, true), 1, 0.0, 1.0}};
  for (const CacheCase& cc : cases) {
    SCOPED_TRACE(cc.name);
    const IclDims& dims = cc.dims;
    const IclModel model = RandomModel(dims, 13, cc.label_mean, cc.label_std);
    const int32_t queries = 4;
    EpisodeData data = RandomEpisode(dims, cc.n_ctx + queries, cc.n_ctx, 17, 0.2);
    const IclContextSnapshot snapshot = SnapshotOf(data, cc.n_ctx, dims.n_cols);
    IclWorkspace ws;
    IclContextCache cache;
    BuildContextCache(dims, model, snapshot, ws, cache);
    IclContextCache again;
    // A second build from the same snapshot, reusing the workspace, must give the same grid keys
    // and values, so leftovers in ws must not leak in.
    BuildContextCache(dims, model, snapshot, ws, again);
    for (int32_t L = 0; L < dims.grid_layers; ++L) {
      EXPECT_TRUE(SameBytes(cache.grid_k[L], again.grid_k[L]));
      EXPECT_TRUE(SameBytes(cache.grid_v[L], again.grid_v[L]));
    }
    EXPECT_EQ(cache.n_ctx, cc.n_ctx);
    IclRowScratch scratch;
    const int32_t F = dims.n_cols, R = dims.row_dim, O = dims.n_out;
    for (int32_t q = 0; q < queries; ++q) {
      const int32_t row = cc.n_ctx + q;
      // The episode: the snapshot rows, then this row as the only query row.
      std::vector<float> x(snapshot.x);
      std::vector<uint8_t> miss(snapshot.missing);
      std::vector<float> labels(snapshot.labels);
      x.insert(x.end(), data.x.begin() + row * F, data.x.begin() + (row + 1) * F);
      miss.insert(miss.end(), data.missing.begin() + row * F, data.missing.begin() + (row + 1) * F);
      labels.push_back(data.labels[row]);
      // n_ctx + 1 rows with the last as the only query; weights are null, so the pass is
      // unweighted.
      IclEpisode ep{cc.n_ctx + 1, cc.n_ctx, x.data(), miss.data(), labels.data(), nullptr};
      IclWorkspace ews;
      ForwardEpisode(dims, model, ep, ews, 0.0f, 0, 0);
      std::vector<double> out(O);
      std::vector<float> weights(cc.n_ctx);
      ForwardQueryRow(dims, model, cache, data.x.data() + row * F, data.missing.data() + row * F,
                      scratch, out.data(), weights.data());
      // The query row sits at slot n_ctx in the episode workspace, so its normalised row starts at
      // n_ctx * R; equality is exact, bit for bit.
      for (int32_t j = 0; j < R; ++j) {
        ASSERT_EQ(scratch.row_norm[j], ews.row_norm[static_cast<size_t>(cc.n_ctx) * R + j]) << j;
      }
      for (int32_t k = 0; k < O; ++k) {
        double expected = ews.outputs[static_cast<size_t>(cc.n_ctx) * O + k];
        // Episode outputs are standardised for regression: a raw 0.5 becomes 0.5 * 2 + 10 = 11
        // before comparison.
        if (!dims.is_classification) expected = expected * cc.label_std + cc.label_mean;
        EXPECT_NEAR(out[k], expected, 1e-5 * (1.0 + std::fabs(expected)));
      }
      // Neighbour weights: the row's own slot is left out and the rest sum to 1; asking for them
      // changes no output.
      double sum = 0.0;
      for (float w : weights) {
        EXPECT_GE(w, 0.0f);
        sum += w;
      }
      // There is one weight per context row, each non-negative, summing to 1 within 1e-5.
      EXPECT_NEAR(sum, 1.0, 1e-5);
      std::vector<double> plain(O);
      ForwardQueryRow(dims, model, cache, data.x.data() + row * F, data.missing.data() + row * F,
                      scratch, plain.data(), nullptr);
      // Outputs must be exactly equal whether or not weights are requested.
      EXPECT_EQ(plain, out);
    }
  }
}

// A model whose last row attention is uniform (zero queries and keys) gives every context row the
// same weight, however much the row attends to itself.
TEST(ContextCache, UniformAttentionGivesEqualNeighbourWeights) {
  const IclDims dims = SmallDims(2, 2, 1, true);
  IclModel model = RandomModel(dims, 5);
  // With icl_layers = 2 the prefix is "t1.at.", the last layer's attention; Wq and Wk are cleared
  // over row_dim * row_dim entries.
  const std::string last = "t" + std::to_string(dims.icl_layers - 1) + ".at.";
  for (const char* name : {"Wq", "Wk"}) {
    float* w = model.Tensor(last + name);
    for (int i = 0; i < dims.row_dim * dims.row_dim; ++i) w[i] = 0.0f;
  }
  EpisodeData data = RandomEpisode(dims, 9, 8, 3, 0.0);
  const IclContextSnapshot snapshot = SnapshotOf(data, 8, dims.n_cols);
  IclWorkspace ws;
  IclContextCache cache;
  BuildContextCache(dims, model, snapshot, ws, cache);
  IclRowScratch scratch;
  std::vector<float> weights(8);
  double out = 0.0;
  // Row 8, the one query row, starts at cell 8 * 2 because there are two columns.
  ForwardQueryRow(dims, model, cache, data.x.data() + 8 * 2, data.missing.data() + 8 * 2, scratch,
                  &out, weights.data());
  // Eight context rows give each a weight of 1/8 = 0.125.
  for (float w : weights) EXPECT_NEAR(w, 1.0 / 8, 1e-6);
}

TEST(ContextCache, RegressionOutputsAreDestandardised) {
  const IclDims dims = SmallDims(3, 0, 1, false);
  IclModel model = RandomModel(dims, 8, 0.0, 1.0);
  // Seven rows, six of them context; the query row starts at cell 6 * 3 = 18.
  EpisodeData data = RandomEpisode(dims, 7, 6, 1, 0.0);
  const IclContextSnapshot snapshot = SnapshotOf(data, 6, 3);
  IclWorkspace ws;
  IclContextCache cache;
  IclRowScratch scratch;
  BuildContextCache(dims, model, snapshot, ws, cache);
  double raw = 0.0;
  ForwardQueryRow(dims, model, cache, data.x.data() + 18, data.missing.data() + 18, scratch, &raw,
                  nullptr);
  // The label statistics enter the context labels too, so compare the head alone: the same
  // standardised context labels with std 2 and mean 10 give 2·raw + 10.
  IclModel scaled = model;
  scaled.label_mean = 10.0;
  scaled.label_std = 2.0;
  IclContextSnapshot shifted = snapshot;
  for (float& y : shifted.labels) y = y * 2.0f + 10.0f;
  // Labels y * 2 + 10 standardise back to y under mean 10 and std 2, so everything before the head
  // matches the first run.
  BuildContextCache(dims, scaled, shifted, ws, cache);
  double out = 0.0;
  ForwardQueryRow(dims, scaled, cache, data.x.data() + 18, data.missing.data() + 18, scratch, &out,
                  nullptr);
  EXPECT_NEAR(out, 2.0 * raw + 10.0, 1e-5);
}

// Cache build and row inference give the same bytes for any thread count and instruction set.
TEST(ContextCache, SameBytesForAnyThreadCountAndInstructionSet) {
  IclDims dims = Widened(SmallDims(5, 3, 3, true), 32, 64, 2);
  const IclModel model = RandomModel(dims, 2);
  // A sanitized build uses 40 context rows instead of 100 to keep run time down.
  const int32_t n_ctx = Sanitized() ? 40 : 100;
  EpisodeData data = RandomEpisode(dims, n_ctx + 6, n_ctx, 4, 0.1);
  const IclContextSnapshot snapshot = SnapshotOf(data, n_ctx, dims.n_cols);
  // Collects the cache's grid keys and row values, then each row's weights and outputs, outputs
  // narrowed to float, in row order.
  auto run = [&](int threads) {
    std::vector<float> bytes;
    WithThreads(threads, [&] {
      IclWorkspace ws;
      IclContextCache cache;
      BuildContextCache(dims, model, snapshot, ws, cache);
      for (const auto& v : cache.grid_k) bytes.insert(bytes.end(), v.begin(), v.end());
      for (const auto& v : cache.icl_v) bytes.insert(bytes.end(), v.begin(), v.end());
      std::vector<std::vector<float>> rows(6);
#pragma omp parallel
      {
        // Each thread owns its scratch; rows[r] is written only by the iteration for r, so results
        // land in row order whichever thread ran them.
        IclRowScratch scratch;
#pragma omp for schedule(static)
        for (int r = 0; r < 6; ++r) {
          std::vector<double> out(3);
          std::vector<float> w(n_ctx);
          const size_t off = static_cast<size_t>(n_ctx + r) * dims.n_cols;
          ForwardQueryRow(dims, model, cache, data.x.data() + off, data.missing.data() + off,
                          scratch, out.data(), w.data());
          rows[r].assign(w.begin(), w.end());
          for (double o : out) rows[r].push_back(static_cast<float>(o));
        }
      }
      for (const auto& r : rows) bytes.insert(bytes.end(), r.begin(), r.end());
      // The same rows in blocks: the same bytes as one at a time.
      IclRowScratch scratch;
      std::vector<double> out(6 * 3);
      std::vector<float> w(6 * static_cast<size_t>(n_ctx));
      const size_t off = static_cast<size_t>(n_ctx) * dims.n_cols;
      // Six rows in one call: weights are laid out n_ctx per row and outputs three per row.
      ForwardQueryRows(dims, model, cache, data.x.data() + off, data.missing.data() + off, 6,
                       scratch, out.data(), w.data());
      for (int r = 0; r < 6; ++r) {
        std::vector<float> row(w.begin() + r * n_ctx, w.begin() + (r + 1) * n_ctx);
        for (int k = 0; k < 3; ++k) row.push_back(static_cast<float>(out[r * 3 + k]));
        // Block results must match the single-row results of the same run, byte for byte.
        EXPECT_TRUE(SameBytes(row, rows[r])) << r;
      }
    });
    return bytes;
  };
  // The reference uses one thread at the level in force before the loop; each level from 0 to the
  // highest supported must then match it with 8 and with 1 thread.
  const int32_t best = IclSimdSupported();
  const std::vector<float> ref = run(1);
  for (int32_t level = 0; level <= best; ++level) {
    SetIclSimdLevel(level);
    EXPECT_TRUE(SameBytes(run(8), ref)) << level;
    EXPECT_TRUE(SameBytes(run(1), ref)) << level;
  }
  // Leaves the highest supported level selected for the tests that follow.
  SetIclSimdLevel(best);
}

}  // namespace
}  // namespace ferrowick
