#include "icl/episode_backward.h"

#include <cmath>
#include <cstring>

#include "icl/dense_kernels.h"
#include "icl/tensor_offsets.h"

namespace ferrowick {

namespace {

void Copy(const std::vector<float>& from, std::vector<float>& to, int64_t n) {
  const float* src = from.data();
  float* dst = to.data();
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n, begin, end);
    if (end > begin) {
      std::memcpy(dst + begin, src + begin, static_cast<size_t>(end - begin) * sizeof(float));
    }
  }
}

// Buffers of one sublayer's backward step: the stream gradient it reads and adds to, and the
// gradient scratch of its width.
struct StreamGrads {
  std::vector<float>* d_stream;
  std::vector<float>* d_out;
  std::vector<float>* d_norm;
  std::vector<float>* norm;  // rebuilt layer-norm output
  int64_t rows;
  int32_t width;
};

struct AttentionGradBuffers {
  std::vector<float>* d_attn;
  std::vector<float>* dq;
  std::vector<float>* dk;
  std::vector<float>* dv;
};

struct AttentionKept {
  const std::vector<float>* xhat;
  const std::vector<float>* rstd;
  const std::vector<float>* q;
  const std::vector<float>* k;
  const std::vector<float>* v;
  const std::vector<float>* attn;
};

// Each sublayer's backward step runs as few parallel regions as its data flow allows: the
// row-wise steps of a block of rows one after another, then, after a barrier, the column-wise
// sums and weight gradients that need every row. Every output is computed by the arithmetic and
// in the order of its kernel; only independent steps change places.
template <typename AttentionBackward>
void AttentionSublayerBackward(const float* P, float* Gr, const IclAttentionOffsets& o,
                               const StreamGrads& s, const AttentionGradBuffers& b,
                               const AttentionKept& kept, float dropout, uint64_t seed,
                               uint64_t step, uint64_t salt, AttentionBackward&& attention) {
  const int64_t m = s.rows;
  const int64_t w = s.width;
  const int32_t wi = s.width;
  float* d_stream = s.d_stream->data();
  float* d_out = s.d_out->data();
  float* d_norm = s.d_norm->data();
  float* norm = s.norm->data();
  float* d_attn = b.d_attn->data();
  float* dq = b.dq->data();
  float* dk = b.dk->data();
  float* dv = b.dv->data();
  float* packed = IclPackScratch(static_cast<size_t>(4 * w * w));
  float* wo_t = packed;
  float* wq_t = packed + w * w;
  float* wk_t = packed + 2 * w * w;
  float* wv_t = packed + 3 * w * w;
#pragma omp parallel
  {
    PackTransposed(P + o.wo, w, w, wo_t);
    ForBlocks(m, 32, [&](int64_t begin, int64_t end) {
      const size_t e0 = static_cast<size_t>(begin * w), e1 = static_cast<size_t>(end * w);
      std::memcpy(d_out + e0, d_stream + e0, (e1 - e0) * sizeof(float));
      ApplyDropoutRange(d_out, begin * w, end * w, dropout, seed, step, salt);
      GemmTransBRows(d_out, wo_t, d_attn, begin, end, w, w, false);
      std::memset(dq + e0, 0, (e1 - e0) * sizeof(float));
      std::memset(dk + e0, 0, (e1 - e0) * sizeof(float));
      std::memset(dv + e0, 0, (e1 - e0) * sizeof(float));
    });
#pragma omp barrier
    GemmTransAShare(kept.attn->data(), d_out, Gr + o.wo, m, w, w, true);
  }
  attention(kept.q->data(), kept.k->data(), kept.v->data(), d_attn, dq, dk, dv);
#pragma omp parallel
  {
    PackTransposed(P + o.wq, w, w, wq_t);
    PackTransposed(P + o.wk, w, w, wk_t);
    PackTransposed(P + o.wv, w, w, wv_t);
    ForBlocks(m, 32, [&](int64_t begin, int64_t end) {
      GemmTransBRows(dq, wq_t, d_norm, begin, end, w, w, false);
      GemmTransBRows(dk, wk_t, d_norm, begin, end, w, w, true);
      GemmTransBRows(dv, wv_t, d_norm, begin, end, w, w, true);
      LayerNormReapplyRows(kept.xhat->data(), P + o.ln_g, P + o.ln_b, norm, begin, end, wi);
      LayerNormBackwardRows(d_norm, kept.xhat->data(), kept.rstd->data(), P + o.ln_g, d_stream,
                            begin, end, wi);
    });
#pragma omp barrier
    GemmTransAShare(norm, dq, Gr + o.wq, m, w, w, true);
    GemmTransAShare(norm, dk, Gr + o.wk, m, w, w, true);
    GemmTransAShare(norm, dv, Gr + o.wv, m, w, w, true);
    LayerNormBackwardColumns(d_norm, kept.xhat->data(), Gr + o.ln_g, Gr + o.ln_b, m, wi);
  }
}

void FfnSublayerBackward(const float* P, float* Gr, const IclFfnOffsets& o, const StreamGrads& s,
                         std::vector<float>& hidden, std::vector<float>& d_hidden,
                         const std::vector<float>& ff_pre, const std::vector<float>& ff_xhat,
                         const std::vector<float>& ff_rstd, int64_t hidden_width, float dropout,
                         uint64_t seed, uint64_t step, uint64_t salt) {
  const int64_t m = s.rows;
  const int64_t w = s.width;
  const int32_t wi = s.width;
  const int64_t hw = hidden_width;
  float* d_stream = s.d_stream->data();
  float* d_out = s.d_out->data();
  float* d_norm = s.d_norm->data();
  float* norm = s.norm->data();
  float* h = hidden.data();
  float* dh = d_hidden.data();
  const float* pre = ff_pre.data();
  float* packed = IclPackScratch(static_cast<size_t>(2 * w * hw));
  float* w2_t = packed;           // w x hw
  float* w1_t = packed + w * hw;  // hw x w
#pragma omp parallel
  {
    PackTransposed(P + o.w2, hw, w, w2_t);
    PackTransposed(P + o.w1, w, hw, w1_t);
    ForBlocks(m, 32, [&](int64_t begin, int64_t end) {
      const size_t e0 = static_cast<size_t>(begin * w), e1 = static_cast<size_t>(end * w);
      std::memcpy(d_out + e0, d_stream + e0, (e1 - e0) * sizeof(float));
      ApplyDropoutRange(d_out, begin * w, end * w, dropout, seed, step, salt);
      GeluForwardRange(pre, h, begin * hw, end * hw);
      GemmTransBRows(d_out, w2_t, dh, begin, end, w, hw, false);
      GeluBackwardRange(pre, dh, begin * hw, end * hw);
      LayerNormReapplyRows(ff_xhat.data(), P + o.ln_g, P + o.ln_b, norm, begin, end, wi);
      GemmTransBRows(dh, w1_t, d_norm, begin, end, hw, w, false);
      LayerNormBackwardRows(d_norm, ff_xhat.data(), ff_rstd.data(), P + o.ln_g, d_stream, begin,
                            end, wi);
    });
#pragma omp barrier
    BiasGradColumns(d_out, Gr + o.b2, m, wi);
    GemmTransAShare(h, d_out, Gr + o.w2, m, hw, w, true);
    BiasGradColumns(dh, Gr + o.b1, m, static_cast<int32_t>(hw));
    GemmTransAShare(norm, dh, Gr + o.w1, m, w, hw, true);
    LayerNormBackwardColumns(d_norm, ff_xhat.data(), Gr + o.ln_g, Gr + o.ln_b, m, wi);
  }
}

}  // namespace

void FeatureAttentionBackward(const IclDims& dims, int32_t n_rows, const float* q, const float* k,
                              const float* v, const float* d_attn, float* dq, float* dk,
                              float* dv, IclWorkspace& workspace) {
  const int32_t H = dims.heads;
  ForEachAttentionTask(workspace, n_rows, dims.d_model / H, dims.n_cols,
                       [&](int64_t r, AttentionScratch& scratch) {
                         for (int32_t h = 0; h < H; ++h) {
                           const AttentionTask t =
                               FeatureAttentionTask(dims, static_cast<int32_t>(r), h, q, k, v);
                           const int64_t off = t.q - q;
                           AttentionBackwardTask(
                               t, AttentionGrads{d_attn + off, t.q_stride, dq + off, dk + off, dv + off},
                               scratch);
                         }
                       });
}

void SampleAttentionBackward(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                             const float* k, const float* v, const float* d_attn, float* dq,
                             float* dk, float* dv, IclWorkspace& workspace) {
  const int32_t H = dims.heads;
  ForEachAttentionTask(workspace, static_cast<int64_t>(dims.n_cols) * H, dims.d_model / H, n_ctx,
                       [&](int64_t g, AttentionScratch& scratch) {
                         const AttentionTask t = SampleAttentionTask(
                             dims, n_rows, n_ctx, static_cast<int32_t>(g / H),
                             static_cast<int32_t>(g % H), q, k, v);
                         const int64_t off = t.q - q;
                         AttentionBackwardTask(
                             t, AttentionGrads{d_attn + off, t.q_stride, dq + off, dk + off, dv + off},
                             scratch);
                       });
}

void RowAttentionBackward(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                          const float* k, const float* v, const float* d_attn, float* dq,
                          float* dk, float* dv, IclWorkspace& workspace) {
  const int32_t H = dims.heads;
  ForEachAttentionTask(workspace, H, dims.row_dim / H, n_ctx,
                       [&](int64_t h, AttentionScratch& scratch) {
                         const AttentionTask t = RowAttentionTask(
                             dims, n_rows, n_ctx, static_cast<int32_t>(h), q, k, v);
                         const int64_t off = t.q - q;
                         AttentionBackwardTask(
                             t, AttentionGrads{d_attn + off, t.q_stride, dq + off, dk + off, dv + off},
                             scratch);
                       });
}

void RowPoolingBackward(const IclDims& dims, int32_t n_rows, const float* probs,
                        const float* d_pooled, const float* keys, const float* values,
                        const float* queries, float* d_keys, float* d_values, float* score_grad,
                        float* d_queries) {
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t C = dims.cls_queries;
  const float s_rc = 1.0f / sqrtf(static_cast<float>(dims.d_model));
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n_rows, begin, end);
    for (int64_t r = begin; r < end; ++r) {
      for (int64_t q = 0; q < C; ++q) {
        const float* p = probs + (r * C + q) * F;
        const float* dO = d_pooled + (r * C + q) * D;
        float* sg = score_grad + (r * C + q) * F;
        // sg holds dP until the score gradients replace it.
        for (int64_t c = 0; c < F; ++c) {
          const int64_t cell = (r * F + c) * D;
          float* dvc = d_values + cell;
          const float* vc = values + cell;
          float dp = 0.0f;
          for (int64_t t = 0; t < D; ++t) {
            dvc[t] = p[c] * dO[t] + dvc[t];
            dp = vc[t] * dO[t] + dp;
          }
          sg[c] = dp;
        }
        double s2 = 0.0;
        for (int64_t c = 0; c < F; ++c) s2 += static_cast<double>(sg[c]) * static_cast<double>(p[c]);
        const float f2 = static_cast<float>(s2);
        for (int64_t c = 0; c < F; ++c) sg[c] = (sg[c] - f2) * p[c];
        const float* u = queries + q * D;
        for (int64_t c = 0; c < F; ++c) {
          const float a = sg[c] * s_rc;
          float* dk = d_keys + (r * F + c) * D;
          for (int64_t t = 0; t < D; ++t) dk[t] = a * u[t] + dk[t];
        }
      }
    }
  }
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(C, begin, end);
    for (int64_t q = begin; q < end; ++q) {
      float* du = d_queries + q * D;
      for (int64_t r = 0; r < n_rows; ++r) {
        const float* sg = score_grad + (r * C + q) * F;
        for (int64_t c = 0; c < F; ++c) {
          const float a = sg[c] * s_rc;
          const float* kc = keys + (r * F + c) * D;
          for (int64_t t = 0; t < D; ++t) du[t] = a * kc[t] + du[t];
        }
      }
    }
  }
}

void LabelEmbeddingBackward(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                            const float* d, std::vector<float>& grad) {
  const int64_t R = dims.row_dim;
  const int64_t n = episode.n_rows;
  const int64_t nc = episode.n_ctx;
  const IclTensorOffsets off(dims, model);
  float* gw = grad.data() + off.lb_w;
  float* gu = grad.data() + off.lb_u_null;
  if (dims.is_classification) {
#pragma omp parallel
    {
      int64_t begin, end;
      StaticShare(R, begin, end);
      for (int64_t r = 0; r < nc; ++r) {
        float* gk = gw + IclLabelClass(episode.labels[r], dims.n_classes) * R;
        const float* dr = d + r * R;
        for (int64_t j = begin; j < end; ++j) gk[j] = dr[j] + gk[j];
      }
    }
  } else {
    float* gb = grad.data() + off.lb_by;
#pragma omp parallel
    {
      int64_t begin, end;
      StaticShare(R, begin, end);
      for (int64_t j = begin; j < end; ++j) {
        double a = 0.0, b = 0.0;
        for (int64_t r = 0; r < nc; ++r) {
          const double z =
              (static_cast<double>(episode.labels[r]) - model.label_mean) / model.label_std;
          const double dj = static_cast<double>(d[r * R + j]);
          a += z * dj;
          b += dj;
        }
        gw[j] = static_cast<float>(a) + gw[j];
        gb[j] = static_cast<float>(b) + gb[j];
      }
    }
  }
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(R, begin, end);
    for (int64_t j = begin; j < end; ++j) {
      double u = 0.0;
      for (int64_t r = nc; r < n; ++r) u += static_cast<double>(d[r * R + j]);
      gu[j] = static_cast<float>(u) + gu[j];
    }
  }
}

void CellEmbeddingBackward(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                           const float* d, std::vector<float>& grad) {
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t n = episode.n_rows;
  const IclTensorOffsets off(dims, model);
  float* gw = grad.data() + off.emb_w_col;
  float* gb = grad.data() + off.emb_b_col;
  float* gu = grad.data() + off.emb_u_miss;
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(F, begin, end);
    for (int64_t c = begin; c < end; ++c) {
      float* w = gw + c * D;
      float* b = gb + c * D;
      for (int64_t r = 0; r < n; ++r) {
        const int64_t i = r * F + c;
        const float xi = episode.x[i];
        const float* di = d + i * D;
        for (int64_t j = 0; j < D; ++j) {
          w[j] = xi * di[j] + w[j];
          b[j] = di[j] + b[j];
        }
      }
    }
  }
  const int64_t cells = n * F;
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(D, begin, end);
    constexpr int64_t kBlock = 16;
    for (int64_t j0 = begin; j0 < end; j0 += kBlock) {
      const int64_t nb = end - j0 < kBlock ? end - j0 : kBlock;
      double u[kBlock] = {};
      for (int64_t i = 0; i < cells; ++i) {
        if (episode.missing[i] == 0) continue;
        const float* di = d + i * D + j0;
        for (int64_t q = 0; q < nb; ++q) u[q] += static_cast<double>(di[q]);
      }
      for (int64_t q = 0; q < nb; ++q) gu[j0 + q] = static_cast<float>(u[q]) + gu[j0 + q];
    }
  }
}

void BackwardEpisode(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                     IclWorkspace& ws, const float* d_out, std::vector<float>& grad, float dropout,
                     uint64_t seed, uint64_t step) {
  const IclTensorOffsets off(dims, model);
  const float* P = model.params.data();
  float* Gr = grad.data();
  const int64_t N = episode.n_rows;
  const int32_t Nr = episode.n_rows;
  const int32_t Nc = episode.n_ctx;
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t R = dims.row_dim;
  const int64_t O = dims.n_out;
  const int64_t MD = static_cast<int64_t>(dims.ffn_mult) * D;
  const int64_t MR = static_cast<int64_t>(dims.ffn_mult) * R;
  const int64_t CD = static_cast<int64_t>(dims.cls_queries) * D;
  const int64_t cells = N * F;
  const int32_t Di = dims.d_model;
  const int32_t Ri = dims.row_dim;

  // Head.
  Gemm(d_out, P + off.hd_w, ws.d_row_norm.data(), N, O, R, false, true, false);
  LayerNormReapply(ws.hd_xhat.data(), P + off.hd_ln_g, P + off.hd_ln_b, ws.row_norm.data(), N, Ri);
  Gemm(ws.row_norm.data(), d_out, Gr + off.hd_w, N, R, O, true, false, true);
  BiasGrad(d_out, Gr + off.hd_b, N, static_cast<int32_t>(O));
  ZeroFill(ws.d_row_stream, N * R);
  LayerNormBackward(ws.d_row_norm.data(), ws.hd_xhat.data(), ws.hd_rstd.data(), P + off.hd_ln_g,
                    ws.d_row_stream.data(), Gr + off.hd_ln_g, Gr + off.hd_ln_b, N, Ri);

  const StreamGrads row_grads{&ws.d_row_stream, &ws.d_row_out, &ws.d_row_norm, &ws.row_norm, N, Ri};
  for (int32_t L = dims.icl_layers - 1; L >= 0; --L) {
    const IclRowLayerOffsets& o = off.icl[L];
    const IclLayerCache& T = ws.icl[L];
    const uint64_t salt = 8 * static_cast<uint64_t>(L) + 1000;
    FfnSublayerBackward(P, Gr, o.ff, row_grads, ws.ffn_hidden, ws.d_row_hidden, T.ff_pre,
                        T.ff_xhat, T.ff_rstd, MR, dropout, seed, step, salt + 1);
    AttentionSublayerBackward(
        P, Gr, o.at, row_grads, AttentionGradBuffers{&ws.d_row_attn, &ws.d_row_q, &ws.d_row_k, &ws.d_row_v},
        AttentionKept{&T.at_xhat, &T.at_rstd, &T.at_q, &T.at_k, &T.at_v, &T.at_attn}, dropout,
        seed, step, salt,
        [&](const float* q, const float* k, const float* v, const float* da, float* dq, float* dk,
            float* dv) { RowAttentionBackward(dims, Nr, Nc, q, k, v, da, dq, dk, dv, ws); });
  }

  Copy(ws.d_row_stream, ws.d_row_base, N * R);
  LabelEmbeddingBackward(dims, model, episode, ws.d_row_base.data(), grad);

  // Row pooling.
  BiasGrad(ws.d_row_base.data(), Gr + off.rc_bz, N, Ri);
  Gemm(ws.rc_pooled.data(), ws.d_row_base.data(), Gr + off.rc_wz, N, CD, R, true, false, true);
  Gemm(ws.d_row_base.data(), P + off.rc_wz, ws.d_rc_pooled.data(), N, R, CD, false, true, false);
  LayerNormReapply(ws.rc_xhat.data(), P + off.rc_ln_g, P + off.rc_ln_b, ws.cell_norm.data(), cells,
                   Di);
  ZeroFill(ws.d_rc_values, cells * D);
  ZeroFill(ws.d_cell_norm, cells * D);
  RowPoolingBackward(dims, Nr, ws.rc_probs.data(), ws.d_rc_pooled.data(), ws.cell_norm.data(),
                     ws.rc_values.data(), P + off.rc_u, ws.d_cell_norm.data(),
                     ws.d_rc_values.data(), ws.rc_score_grad.data(), Gr + off.rc_u);
  Gemm(ws.cell_norm.data(), ws.d_rc_values.data(), Gr + off.rc_wc, cells, D, D, true, false, true);
  Gemm(ws.d_rc_values.data(), P + off.rc_wc, ws.d_cell_norm.data(), cells, D, D, false, true, true);
  ZeroFill(ws.d_cell_stream, cells * D);
  LayerNormBackward(ws.d_cell_norm.data(), ws.rc_xhat.data(), ws.rc_rstd.data(), P + off.rc_ln_g,
                    ws.d_cell_stream.data(), Gr + off.rc_ln_g, Gr + off.rc_ln_b, cells, Di);

  const StreamGrads cell_grads{&ws.d_cell_stream, &ws.d_cell_out, &ws.d_cell_norm, &ws.cell_norm,
                               cells, Di};
  const AttentionGradBuffers cell_attn{&ws.d_cell_attn, &ws.d_cell_q, &ws.d_cell_k, &ws.d_cell_v};
  for (int32_t L = dims.grid_layers - 1; L >= 0; --L) {
    const IclGridOffsets& o = off.grid[L];
    const IclGridLayerCache& Z = ws.grid[L];
    const uint64_t salt = 8 * static_cast<uint64_t>(L);
    FfnSublayerBackward(P, Gr, o.ff, cell_grads, ws.ffn_hidden, ws.d_cell_hidden, Z.ff_pre,
                        Z.ff_xhat, Z.ff_rstd, MD, dropout, seed, step, salt + 2);
    AttentionSublayerBackward(
        P, Gr, o.sa, cell_grads, cell_attn,
        AttentionKept{&Z.sa_xhat, &Z.sa_rstd, &Z.sa_q, &Z.sa_k, &Z.sa_v, &Z.sa_attn}, dropout,
        seed, step, salt + 1,
        [&](const float* q, const float* k, const float* v, const float* da, float* dq, float* dk,
            float* dv) { SampleAttentionBackward(dims, Nr, Nc, q, k, v, da, dq, dk, dv, ws); });
    AttentionSublayerBackward(
        P, Gr, o.fa, cell_grads, cell_attn,
        AttentionKept{&Z.fa_xhat, &Z.fa_rstd, &Z.fa_q, &Z.fa_k, &Z.fa_v, &Z.fa_attn}, dropout,
        seed, step, salt,
        [&](const float* q, const float* k, const float* v, const float* da, float* dq, float* dk,
            float* dv) { FeatureAttentionBackward(dims, Nr, q, k, v, da, dq, dk, dv, ws); });
  }
  CellEmbeddingBackward(dims, model, episode, ws.d_cell_stream.data(), grad);
}

}  // namespace ferrowick
