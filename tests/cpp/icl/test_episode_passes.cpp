#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "icl/episode_backward.h"
#include "icl/episode_forward.h"
#include "core/errors.h"
#include "icl/simd_kernels.h"
#include "icl_test_fixture.h"

namespace ferrowick {
namespace {

using namespace icl_test;

double Loss(const IclDims& dims, const IclModel& model, const IclEpisode& ep, IclWorkspace& ws) {
  ForwardEpisode(dims, model, ep, ws, 0.0f, 0, 0);
  return QueryLoss(dims, model, ep, ws.outputs.data(), nullptr);
}

struct GradCase {
  const char* name;
  int32_t n_cols;
  int32_t n_classes;
  int32_t n_out;
  bool classification;
  double missing_rate;
};

// The backward pass against central differences of the loss, per tensor along a random direction
// (so that every element of the tensor takes part). Differences at steps h = 1e-2 and h/2 are
// combined by Richardson extrapolation, which removes the O(h²) truncation error (large where a
// layer norm sees nearly constant cells, as missing cells give); what is left is O(h⁴) and the
// rounding of the float forward pass, about 1e-6 of a loss near 1 divided by 2h, so 1e-4. A wrong
// or missing gradient term moves the result by the size of the directional derivative itself, so
// agreement to 1e-3 absolute plus 1 % separates the two.
TEST(EpisodePasses, BackwardMatchesFiniteDifferences) {
  const GradCase cases[] = {{"regression", 3, 0, 1, false, 0.0},
                            {"regression with missing cells", 3, 0, 1, false, 0.3},
                            {"binary", 3, 2, 1, true, 0.0},
                            {"binary with missing cells", 3, 2, 1, true, 0.3},
                            {"three classes with missing cells", 3, 3, 3, true, 0.25},
                            {"one column", 1, 3, 3, true, 0.2}};
  for (const GradCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    const IclDims dims = SmallDims(gc.n_cols, gc.n_classes, gc.n_out, gc.classification);
    IclModel model = RandomModel(dims, 21, gc.classification ? 0.0 : 0.4,
                                 gc.classification ? 1.0 : 1.7);
    EpisodeData data = RandomEpisode(dims, 9, 6, 5, gc.missing_rate);
    IclWorkspace ws;
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);  // many tiny passes: a thread team only adds wake-ups
    ForwardEpisode(dims, model, data.episode, ws, 0.0f, 0, 0);
    std::vector<float> d_out;
    QueryLoss(dims, model, data.episode, ws.outputs.data(), &d_out);
    std::vector<float> grad(model.params.size(), 0.0f);
    BackwardEpisode(dims, model, data.episode, ws, d_out.data(), grad, 0.0f, 0, 0);

    Xorshift128Plus rng = SeedStream(77);
    for (const IclTensorInfo& t : model.tensors) {
      std::vector<double> dir(t.count);
      double norm = 0.0;
      for (double& v : dir) {
        v = rng.NextUniform() * 2.0 - 1.0;
        norm += v * v;
      }
      norm = std::sqrt(norm);
      double analytic = 0.0;
      for (size_t i = 0; i < t.count; ++i) {
        dir[i] /= norm;
        analytic += dir[i] * grad[t.offset + i];
      }
      const std::vector<float> saved(model.params.begin() + t.offset,
                                     model.params.begin() + t.offset + t.count);
      auto difference = [&](double h) {
        for (size_t i = 0; i < t.count; ++i) model.params[t.offset + i] = saved[i] + float(h * dir[i]);
        const double up = Loss(dims, model, data.episode, ws);
        for (size_t i = 0; i < t.count; ++i) model.params[t.offset + i] = saved[i] - float(h * dir[i]);
        const double down = Loss(dims, model, data.episode, ws);
        std::copy(saved.begin(), saved.end(), model.params.begin() + t.offset);
        return (up - down) / (2 * h);
      };
      const double fd = (4.0 * difference(5e-3) - difference(1e-2)) / 3.0;
      EXPECT_NEAR(analytic, fd, 1e-3 + 0.01 * std::fabs(fd)) << t.name;
    }
    omp_set_num_threads(threads);
  }
}

// Paths that a finite difference of the whole loss cannot isolate.
TEST(EpisodePasses, GradientPathsAndAccumulation) {
  const IclDims dims = SmallDims(4, 3, 3, true);
  const IclModel model = RandomModel(dims, 4);
  EpisodeData data = RandomEpisode(dims, 10, 7, 9, 0.0);
  for (int r = 0; r < 7; ++r) data.labels[r] = (r % 2 == 0) ? -3.0f : 0.6f;  // rows 0 and 1 only
  IclWorkspace ws;
  ForwardEpisode(dims, model, data.episode, ws, 0.0f, 0, 0);
  std::vector<float> d_out;
  QueryLoss(dims, model, data.episode, ws.outputs.data(), &d_out);
  std::vector<float> grad(model.params.size(), 0.0f);
  BackwardEpisode(dims, model, data.episode, ws, d_out.data(), grad, 0.0f, 0, 0);
  const size_t wy = model.TensorOffset("lb.Wy");
  const size_t R = dims.row_dim;
  double used = 0.0;
  for (size_t j = 0; j < 2 * R; ++j) used += std::fabs(grad[wy + j]);
  EXPECT_GT(used, 0.0);
  for (size_t j = 2 * R; j < 3 * R; ++j) EXPECT_EQ(grad[wy + j], 0.0f);  // no row of class 2
  const size_t miss = model.TensorOffset("emb.u_miss");
  for (int j = 0; j < dims.d_model; ++j) EXPECT_EQ(grad[miss + j], 0.0f);  // no missing cell

  // The gradient vector is added to.
  std::vector<float> twice = grad;
  BackwardEpisode(dims, model, data.episode, ws, d_out.data(), twice, 0.0f, 0, 0);
  for (size_t i = 0; i < grad.size(); ++i) {
    ASSERT_NEAR(twice[i], 2.0 * grad[i], 1e-5 * (1.0 + std::fabs(grad[i]))) << i;
  }

  // With every row a context row, lb.u_null gets nothing.
  EpisodeData all = RandomEpisode(dims, 6, 6, 3, 0.0);
  ForwardEpisode(dims, model, all.episode, ws, 0.0f, 0, 0);
  std::vector<float> zero_out(6 * 3, 0.0f);
  for (float& v : zero_out) v = 0.1f;  // a gradient on context outputs still flows
  std::vector<float> g2(model.params.size(), 0.0f);
  BackwardEpisode(dims, model, all.episode, ws, zero_out.data(), g2, 0.0f, 0, 0);
  const size_t un = model.TensorOffset("lb.u_null");
  for (size_t j = 0; j < R; ++j) EXPECT_EQ(g2[un + j], 0.0f);
}

// Context rows never see query rows, and query rows never see one another.
TEST(EpisodePasses, QueryRowsStayApart) {
  const IclDims dims = SmallDims(3, 2, 1, true);
  const IclModel model = RandomModel(dims, 8);
  EpisodeData a = RandomEpisode(dims, 12, 8, 1, 0.2);
  EpisodeData b = a;
  b.episode.x = b.x.data();
  b.episode.missing = b.missing.data();
  b.episode.labels = b.labels.data();
  b.episode.weights = b.weights.data();
  for (int c = 0; c < dims.n_cols; ++c) b.x[10 * dims.n_cols + c] = 0.77f;  // query row 10
  b.labels[10] = 1.0f - b.labels[10];
  IclWorkspace wa, wb;
  ForwardEpisode(dims, model, a.episode, wa, 0.0f, 0, 0);
  ForwardEpisode(dims, model, b.episode, wb, 0.0f, 0, 0);
  const size_t R = dims.row_dim;
  for (int r = 0; r < 12; ++r) {
    const bool same = r != 10;
    if (!same) continue;
    for (size_t j = 0; j < R; ++j) ASSERT_EQ(wa.hd_xhat[r * R + j], wb.hd_xhat[r * R + j]) << r;
    EXPECT_EQ(wa.outputs[r], wb.outputs[r]);
  }
  EXPECT_NE(wa.outputs[10], wb.outputs[10]);
  // The gradient of one query row's output reaches only itself and the context rows.
  std::vector<float> d_out(12, 0.0f);
  d_out[9] = 1.0f;
  std::vector<float> grad(model.params.size(), 0.0f);
  BackwardEpisode(dims, model, a.episode, wa, d_out.data(), grad, 0.0f, 0, 0);
  for (int r = 8; r < 12; ++r) {
    double s = 0.0;
    for (size_t j = 0; j < R; ++j) s += std::fabs(wa.d_row_base[r * R + j]);
    if (r == 9) {
      EXPECT_GT(s, 0.0);
    } else {
      EXPECT_EQ(s, 0.0) << r;
    }
  }
  double ctx = 0.0;
  for (size_t j = 0; j < 8 * R; ++j) ctx += std::fabs(wa.d_row_base[j]);
  EXPECT_GT(ctx, 0.0);
}

TEST(EpisodePasses, DropoutMasksAndGradients) {
  std::vector<float> v(1000, 2.0f), w(1000, 3.0f);
  ApplyDropout(v.data(), 1000, 0.25f, 5, 7, 1001);
  ApplyDropout(w.data(), 1000, 0.25f, 5, 7, 1001);
  int dropped = 0;
  const float scale = 1.0f / (1.0f - 0.25f);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(v[i] == 0.0f, w[i] == 0.0f);
    if (v[i] == 0.0f) {
      ++dropped;
    } else {
      EXPECT_EQ(v[i], 2.0f * scale);
      EXPECT_EQ(w[i], 3.0f * scale);
    }
  }
  EXPECT_GT(dropped, 200);
  EXPECT_LT(dropped, 300);
  std::vector<float> other(1000, 2.0f);
  ApplyDropout(other.data(), 1000, 0.25f, 5, 8, 1001);
  EXPECT_NE(other, v);
  std::vector<float> keep(1000, 2.0f);
  ApplyDropout(keep.data(), 1000, 0.0f, 5, 7, 1001);
  ApplyDropout(keep.data(), 1000, -1.0f, 5, 7, 1001);
  for (float x : keep) EXPECT_EQ(x, 2.0f);

  // In a pass with dropout, a branch element dropped in the forward pass gets no gradient
  // through the branch: the backward copy of the stream gradient is zero exactly there.
  const IclDims dims = SmallDims(3, 0, 1, false);
  const IclModel model = RandomModel(dims, 2);
  EpisodeData data = RandomEpisode(dims, 9, 6, 4, 0.1);
  IclWorkspace ws;
  const float rate = 0.3f;
  ForwardEpisode(dims, model, data.episode, ws, rate, 11, 3);
  std::vector<float> d_out;
  QueryLoss(dims, model, data.episode, ws.outputs.data(), &d_out);
  std::vector<float> grad(model.params.size(), 0.0f);
  BackwardEpisode(dims, model, data.episode, ws, d_out.data(), grad, rate, 11, 3);
  // After the pass, d_cell_out holds the fa branch gradient of grid layer 0 (the last one walked).
  const int64_t n = 9LL * dims.n_cols * dims.d_model;
  std::vector<float> mask(static_cast<size_t>(n), 1.0f);
  ApplyDropout(mask.data(), n, rate, 11, 3, 0);
  int zeros = 0, kept_nonzero = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (mask[i] == 0.0f) {
      ++zeros;
      EXPECT_EQ(ws.d_cell_out[i], 0.0f);
    } else {
      kept_nonzero += ws.d_cell_out[i] != 0.0f;
    }
  }
  EXPECT_GT(zeros, 0);
  EXPECT_GT(kept_nonzero, 0);
  // The gradient of a dropout pass is that of the model with the masks fixed: the same forward
  // twice gives identical outputs, another step other ones.
  std::vector<float> first = ws.outputs;
  ForwardEpisode(dims, model, data.episode, ws, rate, 11, 3);
  EXPECT_TRUE(SameBytes(first, ws.outputs));
  ForwardEpisode(dims, model, data.episode, ws, rate, 11, 4);
  EXPECT_FALSE(SameBytes(first, ws.outputs));
}

struct PassBytes {
  std::vector<float> outputs, grad, hd_xhat, sa_k;
};

PassBytes RunPass(const IclDims& dims, const IclModel& model, const IclEpisode& ep, int threads,
                  float dropout) {
  PassBytes out;
  WithThreads(threads, [&] {
    IclWorkspace ws;
    ForwardEpisode(dims, model, ep, ws, dropout, 3, 2);
    std::vector<float> d_out;
    QueryLoss(dims, model, ep, ws.outputs.data(), &d_out);
    std::vector<float> grad(model.params.size(), 0.0f);
    BackwardEpisode(dims, model, ep, ws, d_out.data(), grad, dropout, 3, 2);
    out.outputs.assign(ws.outputs.begin(), ws.outputs.begin() + ep.n_rows * dims.n_out);
    out.grad = grad;
    out.hd_xhat = ws.hd_xhat;
    out.sa_k = ws.grid[0].sa_k;
  });
  return out;
}

// Widths that fill whole vectors and leave tails, on every instruction set and thread count.
TEST(EpisodePasses, SameBytesForAnyThreadCountAndInstructionSet) {
  IclDims dims = SmallDims(5, 3, 3, true);
  dims.d_model = 32;
  dims.row_dim = 48;
  dims.heads = 2;
  const IclModel model = RandomModel(dims, 6);
  const int32_t rows = Sanitized() ? 40 : 90;
  EpisodeData data = RandomEpisode(dims, rows, rows * 2 / 3, 12, 0.15);
  const int32_t best = IclSimdSupported();
  SetIclSimdLevel(best);
  const PassBytes ref = RunPass(dims, model, data.episode, 1, 0.1f);
  for (int32_t level = 0; level <= best; ++level) {
    SetIclSimdLevel(level);
    for (int threads : {1, 8}) {
      const PassBytes got = RunPass(dims, model, data.episode, threads, 0.1f);
      EXPECT_TRUE(SameBytes(got.outputs, ref.outputs)) << level << " " << threads;
      EXPECT_TRUE(SameBytes(got.grad, ref.grad)) << level << " " << threads;
      EXPECT_TRUE(SameBytes(got.hd_xhat, ref.hd_xhat)) << level << " " << threads;
      EXPECT_TRUE(SameBytes(got.sa_k, ref.sa_k)) << level << " " << threads;
    }
  }
  SetIclSimdLevel(best);
}

TEST(EpisodePasses, WorkspaceReserveAndLabels) {
  const IclDims dims = SmallDims(2, 3, 3, true);
  IclWorkspace ws;
  ws.Reserve(dims, 10);
  EXPECT_EQ(ws.capacity, 10);
  const size_t size = ws.cell_stream.size();
  EXPECT_EQ(size, 10u * 2 * 8);
  ws.Reserve(dims, 4);
  EXPECT_EQ(ws.capacity, 10);
  EXPECT_EQ(ws.cell_stream.size(), size);
  EXPECT_EQ(ws.ffn_hidden.size(), std::max<size_t>(10 * 2 * 16, 10 * 16));

  // Labels 1.4 and 1.6 embed rows 1 and 2 of lb.Wy, -3 row 0, 7 the last row; a missing cell
  // embeds to b_col + u_miss.
  IclModel model = RandomModel(dims, 9);
  EpisodeData data = RandomEpisode(dims, 5, 4, 2, 0.0);
  data.labels = {1.4f, 1.6f, -3.0f, 7.0f, 0.0f};
  data.episode.labels = data.labels.data();
  data.missing[1] = 1;
  data.x[1] = 0.0f;
  ForwardEpisode(dims, model, data.episode, ws, 0.0f, 0, 0);
  const float* wy = model.Tensor("lb.Wy");
  const float* un = model.Tensor("lb.u_null");
  const int R = dims.row_dim;
  const int rows_of[4] = {1, 2, 0, 2};
  std::vector<float> stream(5 * R);
  LabelEmbedding(dims, model, data.episode, ws.row_base.data(), stream.data());
  for (int r = 0; r < 4; ++r) {
    for (int j = 0; j < R; ++j) EXPECT_EQ(stream[r * R + j], ws.row_base[r * R + j] + wy[rows_of[r] * R + j]);
  }
  for (int j = 0; j < R; ++j) EXPECT_EQ(stream[4 * R + j], ws.row_base[4 * R + j] + un[j]);
  std::vector<float> cells(5 * 2 * 8);
  CellEmbedding(dims, model, data.episode, cells.data());
  const float* bc = model.Tensor("emb.b_col");
  const float* um = model.Tensor("emb.u_miss");
  for (int j = 0; j < 8; ++j) EXPECT_EQ(cells[1 * 8 + j], (0.0f * 0.0f + bc[8 + j]) + um[j]);
}

TEST(EpisodePasses, OneColumnFeatureAttentionIsTheValue) {
  const IclDims dims = SmallDims(1, 2, 1, true);
  const IclModel model = RandomModel(dims, 3);
  EpisodeData data = RandomEpisode(dims, 6, 4, 7, 0.0);
  IclWorkspace ws;
  ForwardEpisode(dims, model, data.episode, ws, 0.0f, 0, 0);
  EXPECT_TRUE(SameBytes(ws.grid[0].fa_attn, ws.grid[0].fa_v));
  std::vector<float> d_out;
  QueryLoss(dims, model, data.episode, ws.outputs.data(), &d_out);
  std::vector<float> grad(model.params.size(), 0.0f);
  BackwardEpisode(dims, model, data.episode, ws, d_out.data(), grad, 0.0f, 0, 0);
  // Grid layer 0's fa is walked last, so d_cell_q and d_cell_k hold its query and key gradients.
  for (size_t i = 0; i < 6 * 8; ++i) {
    EXPECT_EQ(ws.d_cell_q[i], 0.0f);
    EXPECT_EQ(ws.d_cell_k[i], 0.0f);
  }
}

// A failure inside a parallel loop reaches the calling thread: an allocation failure as
// std::bad_alloc, anything else unchanged; the process keeps running and the loop can run again.
TEST(EpisodePasses, FailuresInParallelLoopsReachTheCaller) {
  IclWorkspace ws;
  WithThreads(4, [&] {
    EXPECT_THROW(ForEachAttentionTask(ws, 64, 8, 16,
                                      [](int64_t t, AttentionScratch&) {
                                        if (t == 37) throw std::bad_alloc();
                                      }),
                 std::bad_alloc);
    EXPECT_THROW(ForEachAttentionTask(ws, 64, 8, 16,
                                      [](int64_t t, AttentionScratch&) {
                                        if (t % 9 == 4) throw TrainError("task failed");
                                      }),
                 TrainError);
    int64_t sum = 0;
    std::vector<int64_t> seen(64, 0);
    ForEachAttentionTask(ws, 64, 8, 16, [&](int64_t t, AttentionScratch& s) {
      seen[t] = static_cast<int64_t>(s.kt.size());
    });
    for (int64_t v : seen) sum += v;
    EXPECT_EQ(sum, 64 * 8 * 16);  // every task ran, each thread's scratch sized once
  });
}

}  // namespace
}  // namespace ferrowick
