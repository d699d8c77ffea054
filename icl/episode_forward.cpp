#include "icl/episode_forward.h"

#include <algorithm>
#include <cmath>

#include "icl/dense_kernels.h"
#include "icl/tensor_offsets.h"

namespace ferrowick {

namespace {

// Query chunks of a sample or row attention head in the forward pass: enough tasks to keep every
// thread busy. Each query's output is computed whole by one task, so the split changes no bits.
int64_t QueryChunks(int64_t groups, int64_t queries) {
  const int64_t threads = omp_get_max_threads();
  int64_t chunks = 1;
  while (groups * chunks < 8 * threads && queries / (chunks * 2) >= kAttentionBlock) chunks *= 2;
  return chunks;
}

inline void Resize(std::vector<float>& v, size_t n) { v.resize(n, 0.0f); }

}  // namespace

void ZeroFill(std::vector<float>& values, int64_t n) {
  float* p = values.data();
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n, begin, end);
    for (int64_t i = begin; i < end; ++i) p[i] = 0.0f;
  }
}

void ApplyDropoutRange(float* values, int64_t begin, int64_t end, float rate, uint64_t seed,
                       uint64_t step, uint64_t salt) {
  if (!(rate > 0.0f)) return;
  const float scale = 1.0f / (1.0f - rate);
  const double r = static_cast<double>(rate);
  const uint64_t base = (salt << 48) ^ (step * 0x100000001B3ULL);
  for (int64_t i = begin; i < end; ++i) {
    uint64_t h = base ^ static_cast<uint64_t>(i) ^ seed;
    h += 0x9E3779B97F4A7C15ULL;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    const double u = static_cast<double>(h >> 11) * 1.1102230246251565e-16;
    values[i] = u >= r ? values[i] * scale : 0.0f;
  }
}

void ApplyDropout(float* values, int64_t count, float rate, uint64_t seed, uint64_t step,
                  uint64_t salt) {
  if (!(rate > 0.0f)) return;
#pragma omp parallel
  ForBlocks(count, 4096, [&](int64_t begin, int64_t end) {
    ApplyDropoutRange(values, begin, end, rate, seed, step, salt);
  });
}

void IclWorkspace::Reserve(const IclDims& dims, int32_t rows) {
  if (capacity >= rows && grid.size() == static_cast<size_t>(dims.grid_layers) &&
      icl.size() == static_cast<size_t>(dims.icl_layers)) {
    return;
  }
  // Claims no rows until every buffer holds them, so a failed resize is retried next time.
  capacity = 0;
  const size_t n = static_cast<size_t>(rows);
  const size_t F = static_cast<size_t>(dims.n_cols);
  const size_t D = static_cast<size_t>(dims.d_model);
  const size_t R = static_cast<size_t>(dims.row_dim);
  const size_t C = static_cast<size_t>(dims.cls_queries);
  const size_t O = static_cast<size_t>(dims.n_out);
  const size_t MD = static_cast<size_t>(dims.ffn_mult) * D;
  const size_t MR = static_cast<size_t>(dims.ffn_mult) * R;
  const size_t cells = n * F;
  for (std::vector<float>* v : {&cell_stream, &cell_norm, &cell_out}) Resize(*v, cells * D);
  Resize(ffn_hidden, std::max(cells * MD, n * MR));
  grid.resize(static_cast<size_t>(dims.grid_layers));
  for (IclGridLayerCache& g : grid) {
    for (std::vector<float>* v : {&g.fa_xhat, &g.fa_q, &g.fa_k, &g.fa_v, &g.fa_attn, &g.sa_xhat,
                                  &g.sa_q, &g.sa_k, &g.sa_v, &g.sa_attn, &g.ff_xhat}) {
      Resize(*v, cells * D);
    }
    Resize(g.ff_pre, cells * MD);
    for (std::vector<float>* v : {&g.fa_rstd, &g.sa_rstd, &g.ff_rstd}) Resize(*v, cells);
  }
  Resize(rc_xhat, cells * D);
  Resize(rc_rstd, cells);
  Resize(rc_values, cells * D);
  Resize(rc_probs, n * C * F);
  Resize(rc_pooled, n * C * D);
  Resize(rc_score_grad, n * C * F);
  for (std::vector<float>* v : {&row_base, &row_stream, &row_norm, &row_out}) Resize(*v, n * R);
  icl.resize(static_cast<size_t>(dims.icl_layers));
  for (IclLayerCache& t : icl) {
    for (std::vector<float>* v : {&t.at_xhat, &t.at_q, &t.at_k, &t.at_v, &t.at_attn, &t.ff_xhat}) {
      Resize(*v, n * R);
    }
    Resize(t.ff_pre, n * MR);
    Resize(t.at_rstd, n);
    Resize(t.ff_rstd, n);
  }
  Resize(hd_xhat, n * R);
  Resize(hd_rstd, n);
  Resize(outputs, n * O);
  for (std::vector<float>* v : {&d_cell_stream, &d_cell_norm, &d_cell_q, &d_cell_k, &d_cell_v,
                                &d_cell_attn, &d_cell_out}) {
    Resize(*v, cells * D);
  }
  Resize(d_cell_hidden, cells * MD);
  for (std::vector<float>* v : {&d_row_stream, &d_row_norm, &d_row_q, &d_row_k, &d_row_v,
                                &d_row_attn, &d_row_out}) {
    Resize(*v, n * R);
  }
  Resize(d_row_hidden, n * MR);
  Resize(d_row_base, n * R);
  Resize(d_rc_pooled, n * C * D);
  Resize(d_rc_values, cells * D);
  capacity = rows;
}

void CellEmbedding(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                   float* cell_stream) {
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t cells = static_cast<int64_t>(episode.n_rows) * F;
  const IclTensorOffsets off(dims, model);
  const float* w_col = model.params.data() + off.emb_w_col;
  const float* b_col = model.params.data() + off.emb_b_col;
  const float* u_miss = model.params.data() + off.emb_u_miss;
  const float* x = episode.x;
  const uint8_t* missing = episode.missing;
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(cells, begin, end);
    for (int64_t i = begin; i < end; ++i) {
      const int64_t c = i % F;
      const float xi = x[i];
      const bool miss = missing[i] != 0;
      const float* w = w_col + c * D;
      const float* b = b_col + c * D;
      float* out = cell_stream + i * D;
      for (int64_t j = 0; j < D; ++j) out[j] = (xi * w[j] + b[j]) + (miss ? u_miss[j] : 0.0f);
    }
  }
}

namespace {

// Head slices start at base in q, k and v alike; consecutive queries (and keys) stride apart.
AttentionTask HeadTask(const float* q, const float* k, const float* v, int64_t base,
                       int64_t stride, int32_t width, int64_t n_queries, int64_t n_shared) {
  AttentionTask t;
  t.q = q + base;
  t.k = k + base;
  t.v = v + base;
  t.q_stride = t.k_stride = t.v_stride = stride;
  t.width = width;
  t.n_queries = n_queries;
  t.n_shared = n_shared;
  t.self_from = n_shared;
  t.scale = 1.0f / sqrtf(static_cast<float>(width));
  return t;
}

}  // namespace

AttentionTask FeatureAttentionTask(const IclDims& dims, int32_t row, int32_t head, const float* q,
                                   const float* k, const float* v) {
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int32_t dh = dims.d_model / dims.heads;
  return HeadTask(q, k, v, static_cast<int64_t>(row) * F * D + static_cast<int64_t>(head) * dh, D,
                  dh, F, F);
}

AttentionTask SampleAttentionTask(const IclDims& dims, int32_t n_rows, int32_t n_ctx,
                                  int32_t column, int32_t head, const float* q, const float* k,
                                  const float* v) {
  const int64_t D = dims.d_model;
  const int32_t dh = dims.d_model / dims.heads;
  return HeadTask(q, k, v, static_cast<int64_t>(column) * D + static_cast<int64_t>(head) * dh,
                  static_cast<int64_t>(dims.n_cols) * D, dh, n_rows, n_ctx);
}

AttentionTask RowAttentionTask(const IclDims& dims, int32_t n_rows, int32_t n_ctx, int32_t head,
                               const float* q, const float* k, const float* v) {
  const int32_t dr = dims.row_dim / dims.heads;
  return HeadTask(q, k, v, static_cast<int64_t>(head) * dr, dims.row_dim, dr, n_rows, n_ctx);
}

void FeatureAttention(const IclDims& dims, int32_t n_rows, const float* q, const float* k,
                      const float* v, float* out, IclWorkspace& workspace) {
  const int32_t H = dims.heads;
  ForEachAttentionTask(workspace, n_rows, dims.d_model / H, dims.n_cols,
                       [&](int64_t r, AttentionScratch& scratch) {
                         for (int32_t h = 0; h < H; ++h) {
                           const AttentionTask t =
                               FeatureAttentionTask(dims, static_cast<int32_t>(r), h, q, k, v);
                           AttentionForwardTask(t, 0, t.n_queries, out + (t.q - q), t.q_stride,
                                                scratch);
                         }
                       });
}

void SampleAttention(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                     const float* k, const float* v, float* out, IclWorkspace& workspace) {
  const int32_t H = dims.heads;
  const int64_t groups = static_cast<int64_t>(dims.n_cols) * H;
  const int64_t chunks = QueryChunks(groups, n_rows);
  ForEachAttentionTask(workspace, groups * chunks, dims.d_model / H, n_ctx,
                       [&](int64_t task, AttentionScratch& scratch) {
                         const int64_t g = task / chunks;
                         const int64_t ch = task % chunks;
                         const AttentionTask t = SampleAttentionTask(
                             dims, n_rows, n_ctx, static_cast<int32_t>(g / H),
                             static_cast<int32_t>(g % H), q, k, v);
                         AttentionForwardTask(t, n_rows * ch / chunks, n_rows * (ch + 1) / chunks,
                                              out + (t.q - q), t.q_stride, scratch);
                       });
}

void RowAttention(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                  const float* k, const float* v, float* out, IclWorkspace& workspace) {
  const int32_t H = dims.heads;
  const int64_t chunks = QueryChunks(H, n_rows);
  ForEachAttentionTask(workspace, H * chunks, dims.row_dim / H, n_ctx,
                       [&](int64_t task, AttentionScratch& scratch) {
                         const int32_t h = static_cast<int32_t>(task / chunks);
                         const int64_t ch = task % chunks;
                         const AttentionTask t = RowAttentionTask(dims, n_rows, n_ctx, h, q, k, v);
                         AttentionForwardTask(t, n_rows * ch / chunks, n_rows * (ch + 1) / chunks,
                                              out + (t.q - q), t.q_stride, scratch);
                       });
}

void RowPooling(const IclDims& dims, int32_t n_rows, const float* keys, const float* values,
                const float* queries, float* probs, float* pooled) {
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t C = dims.cls_queries;
  const float s_rc = 1.0f / sqrtf(static_cast<float>(dims.d_model));
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n_rows, begin, end);
    for (int64_t r = begin; r < end; ++r) {
      const float* kr = keys + r * F * D;
      const float* vr = values + r * F * D;
      for (int64_t qi = 0; qi < C; ++qi) {
        const float* u = queries + qi * D;
        float* p = probs + (r * C + qi) * F;
        for (int64_t c = 0; c < F; ++c) {
          const float* kc = kr + c * D;
          float acc = 0.0f;
          for (int64_t t = 0; t < D; ++t) acc = kc[t] * u[t] + acc;
          p[c] = acc * s_rc;
        }
        SoftmaxScores(p, p, F);
        float* out = pooled + (r * C + qi) * D;
        for (int64_t t = 0; t < D; ++t) out[t] = 0.0f;
        for (int64_t c = 0; c < F; ++c) {
          const float pc = p[c];
          const float* vc = vr + c * D;
          for (int64_t t = 0; t < D; ++t) out[t] = pc * vc[t] + out[t];
        }
      }
    }
  }
}

int32_t IclLabelClass(float label, int32_t n_classes) {
  // Clamped before the conversion: a label that is not a number, or beyond the int32 range, has no
  // integer value to truncate to (not a number counts as class 0).
  const float shifted = label + 0.5f;
  if (!(shifted >= 1.0f)) return 0;
  if (static_cast<double>(shifted) >= static_cast<double>(n_classes)) return n_classes - 1;
  return static_cast<int32_t>(shifted);
}

void LabelEmbedding(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                    const float* row_base, float* row_stream) {
  const int64_t R = dims.row_dim;
  const IclTensorOffsets off(dims, model);
  const float* w = model.params.data() + off.lb_w;
  const float* by = dims.is_classification ? nullptr : model.params.data() + off.lb_by;
  const float* u_null = model.params.data() + off.lb_u_null;
  const int64_t n = episode.n_rows;
  const int64_t nc = episode.n_ctx;
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n, begin, end);
    for (int64_t r = begin; r < end; ++r) {
      const float* base = row_base + r * R;
      float* out = row_stream + r * R;
      if (r >= nc) {
        for (int64_t j = 0; j < R; ++j) out[j] = base[j] + u_null[j];
      } else if (dims.is_classification) {
        const float* wk = w + IclLabelClass(episode.labels[r], dims.n_classes) * R;
        for (int64_t j = 0; j < R; ++j) out[j] = base[j] + wk[j];
      } else {
        const float z = static_cast<float>(
            (static_cast<double>(episode.labels[r]) - model.label_mean) / model.label_std);
        for (int64_t j = 0; j < R; ++j) out[j] = (z * w[j] + base[j]) + by[j];
      }
    }
  }
}

namespace {

// One pre-norm sublayer's stream: stream += dropout(branch(layer norm(stream))). The rows of the
// steps before and after a sublayer's attention go through all of them in one parallel region,
// block by block.
struct SublayerStream {
  float* stream;
  float* norm;
  float* out;
  int64_t rows;
  int32_t width;
  float dropout;
  uint64_t seed;
  uint64_t step;
};

void FinishRows(const SublayerStream& s, int64_t begin, int64_t end, uint64_t salt) {
  ApplyDropoutRange(s.out, begin * s.width, end * s.width, s.dropout, s.seed, s.step, salt);
  AddInPlaceRange(s.stream, s.out, begin * s.width, end * s.width);
}

void AttentionInputs(const float* P, const IclAttentionOffsets& o, const SublayerStream& s,
                     float* xhat, float* rstd, float* q, float* k, float* v) {
  const int64_t w = s.width;
#pragma omp parallel
  ForBlocks(s.rows, 32, [&](int64_t begin, int64_t end) {
    LayerNormForwardRows(s.stream, P + o.ln_g, P + o.ln_b, xhat, rstd, s.norm, begin, end,
                         s.width);
    GemmRows(s.norm, P + o.wq, q, begin, end, w, w, false);
    GemmRows(s.norm, P + o.wk, k, begin, end, w, w, false);
    GemmRows(s.norm, P + o.wv, v, begin, end, w, w, false);
  });
}

void AttentionOutput(const float* P, const IclAttentionOffsets& o, const SublayerStream& s,
                     const float* attn, uint64_t salt) {
  const int64_t w = s.width;
#pragma omp parallel
  ForBlocks(s.rows, 32, [&](int64_t begin, int64_t end) {
    GemmRows(attn, P + o.wo, s.out, begin, end, w, w, false);
    FinishRows(s, begin, end, salt);
  });
}

void FfnForward(const float* P, const IclFfnOffsets& o, const SublayerStream& s, float* xhat,
                float* rstd, float* pre, float* h, int64_t hidden, uint64_t salt) {
  const int64_t w = s.width;
#pragma omp parallel
  ForBlocks(s.rows, 32, [&](int64_t begin, int64_t end) {
    LayerNormForwardRows(s.stream, P + o.ln_g, P + o.ln_b, xhat, rstd, s.norm, begin, end,
                         s.width);
    GemmRows(s.norm, P + o.w1, pre, begin, end, w, hidden, false);
    AddBiasRows(pre, P + o.b1, begin, end, static_cast<int32_t>(hidden));
    GeluForwardRange(pre, h, begin * hidden, end * hidden);
  });
#pragma omp parallel
  ForBlocks(s.rows, 32, [&](int64_t begin, int64_t end) {
    GemmRows(h, P + o.w2, s.out, begin, end, hidden, w, false);
    AddBiasRows(s.out, P + o.b2, begin, end, s.width);
    FinishRows(s, begin, end, salt);
  });
}

}  // namespace

void ForwardEpisode(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                    IclWorkspace& ws, float dropout, uint64_t seed, uint64_t step) {
  const IclTensorOffsets off(dims, model);
  const float* P = model.params.data();
  ws.Reserve(dims, episode.n_rows);
  const int64_t N = episode.n_rows;
  const int32_t Nc = episode.n_ctx;
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t R = dims.row_dim;
  const int64_t MD = static_cast<int64_t>(dims.ffn_mult) * D;
  const int64_t MR = static_cast<int64_t>(dims.ffn_mult) * R;
  const int64_t cells = N * F;
  const int32_t Di = dims.d_model;
  const int32_t Ri = dims.row_dim;

  CellEmbedding(dims, model, episode, ws.cell_stream.data());
  const SublayerStream cells_s{ws.cell_stream.data(), ws.cell_norm.data(), ws.cell_out.data(),
                               cells, Di, dropout, seed, step};
  const SublayerStream rows_s{ws.row_stream.data(), ws.row_norm.data(), ws.row_out.data(), N, Ri,
                              dropout, seed, step};
  float* hidden = ws.ffn_hidden.data();
  auto attention = [&](const SublayerStream& st, const IclAttentionOffsets& o, float* xhat,
                       float* rstd, float* q, float* k, float* v, float* attn, uint64_t salt,
                       auto&& attend) {
    AttentionInputs(P, o, st, xhat, rstd, q, k, v);
    attend(q, k, v, attn);
    AttentionOutput(P, o, st, attn, salt);
  };
  const int32_t Ni = static_cast<int32_t>(N);
  for (int32_t L = 0; L < dims.grid_layers; ++L) {
    const IclGridOffsets& o = off.grid[L];
    IclGridLayerCache& G = ws.grid[L];
    const uint64_t salt = 8 * static_cast<uint64_t>(L);
    attention(cells_s, o.fa, G.fa_xhat.data(), G.fa_rstd.data(), G.fa_q.data(), G.fa_k.data(),
              G.fa_v.data(), G.fa_attn.data(), salt,
              [&](float* q, float* k, float* v, float* attn) {
                FeatureAttention(dims, Ni, q, k, v, attn, ws);
              });
    attention(cells_s, o.sa, G.sa_xhat.data(), G.sa_rstd.data(), G.sa_q.data(), G.sa_k.data(),
              G.sa_v.data(), G.sa_attn.data(), salt + 1,
              [&](float* q, float* k, float* v, float* attn) {
                SampleAttention(dims, Ni, Nc, q, k, v, attn, ws);
              });
    FfnForward(P, o.ff, cells_s, G.ff_xhat.data(), G.ff_rstd.data(), G.ff_pre.data(), hidden, MD,
               salt + 2);
  }

  // Row pooling.
  LayerNormForward(ws.cell_stream.data(), P + off.rc_ln_g, P + off.rc_ln_b, ws.rc_xhat.data(),
                   ws.rc_rstd.data(), ws.cell_norm.data(), cells, Di);
  Gemm(ws.cell_norm.data(), P + off.rc_wc, ws.rc_values.data(), cells, D, D, false, false, false);
  RowPooling(dims, static_cast<int32_t>(N), ws.cell_norm.data(), ws.rc_values.data(),
             P + off.rc_u, ws.rc_probs.data(), ws.rc_pooled.data());
  const int64_t CD = static_cast<int64_t>(dims.cls_queries) * D;
  Gemm(ws.rc_pooled.data(), P + off.rc_wz, ws.row_base.data(), N, CD, R, false, false, false);
  AddBias(ws.row_base.data(), P + off.rc_bz, N, Ri);

  LabelEmbedding(dims, model, episode, ws.row_base.data(), ws.row_stream.data());

  for (int32_t L = 0; L < dims.icl_layers; ++L) {
    const IclRowLayerOffsets& o = off.icl[L];
    IclLayerCache& T = ws.icl[L];
    const uint64_t salt = 8 * static_cast<uint64_t>(L) + 1000;
    attention(rows_s, o.at, T.at_xhat.data(), T.at_rstd.data(), T.at_q.data(), T.at_k.data(),
              T.at_v.data(), T.at_attn.data(), salt,
              [&](float* q, float* k, float* v, float* attn) {
                RowAttention(dims, Ni, Nc, q, k, v, attn, ws);
              });
    FfnForward(P, o.ff, rows_s, T.ff_xhat.data(), T.ff_rstd.data(), T.ff_pre.data(), hidden, MR,
               salt + 1);
  }

  LayerNormForward(ws.row_stream.data(), P + off.hd_ln_g, P + off.hd_ln_b, ws.hd_xhat.data(),
                   ws.hd_rstd.data(), ws.row_norm.data(), N, Ri);
  Gemm(ws.row_norm.data(), P + off.hd_w, ws.outputs.data(), N, R, dims.n_out, false, false, false);
  AddBias(ws.outputs.data(), P + off.hd_b, N, dims.n_out);
}

}  // namespace ferrowick
