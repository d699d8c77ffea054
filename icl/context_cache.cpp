#include "icl/context_cache.h"

#include <omp.h>

#include <cmath>
#include <cstring>

#include "icl/dense_kernels.h"
#include "icl/simd_kernels.h"

namespace ferrowick {

namespace {

inline void Grow(std::vector<float>& v, size_t n) {
  if (v.size() != n) v.resize(n, 0.0f);
}

// rows x n_out = x (rows x n_in) times w, each row as VecMat does it.
void RowsTimes(const float* x, const float* w, float* out, int64_t rows, int64_t n_in,
               int64_t n_out) {
  StreamArgs g;
  g.a = x;
  g.a_row = n_in;
  g.a_step = 1;
  g.b = w;
  g.ldb = n_out;
  g.c = out;
  g.ldc = n_out;
  g.rows = rows;
  g.steps = n_in;
  g.n = n_out;
  g.skip_zero = true;
  StreamRows(g);
}

inline float Dot(const float* x, const float* y, int32_t n) {
  float acc = 0.0f;
  for (int32_t t = 0; t < n; ++t) acc = x[t] * y[t] + acc;
  return acc;
}

// Attention of one query over n_ctx cached keys (head slices transposed in kt, [head][t][row])
// and values (rows of ldv floats), then its own key and value last; every head side by side.
void CachedAttention(const float* q, const float* own_k, const float* own_v, const float* kt,
                     const float* values, int64_t ldv, int64_t n_ctx, int32_t heads, int32_t width,
                     float scale, float* probs, float* out) {
  const int64_t ld = n_ctx + 1;
  for (int32_t h = 0; h < heads; ++h) {
    float* p = probs + h * ld;
    const float* qh = q + h * width;
    if (n_ctx > 0) {
      StreamArgs g;
      g.a = qh;
      g.a_row = 0;
      g.a_step = 1;
      g.b = kt + static_cast<int64_t>(h) * width * n_ctx;
      g.ldb = n_ctx;
      g.c = p;
      g.ldc = 0;
      g.rows = 1;
      g.steps = width;
      g.n = n_ctx;
      g.finish_scale = true;
      g.scale = scale;
      StreamRows(g);
    }
    p[n_ctx] = Dot(qh, own_k + h * width, width) * scale;
    SoftmaxScores(p, p, n_ctx + 1);
  }
  HeadsArgs g;
  g.p = probs;
  g.ldp = ld;
  g.v = values;
  g.ldv = ldv;
  g.out = out;
  g.heads = heads;
  g.width = width;
  g.keys = n_ctx;
  StreamHeads(g);
  for (int32_t h = 0; h < heads; ++h) {
    const float p = probs[h * ld + n_ctx];
    const float* v = own_v + h * width;
    float* o = out + h * width;
    for (int32_t t = 0; t < width; ++t) o[t] = p * v[t] + o[t];
  }
}

// dst[head][t][row] from rows of src (stride floats apart), head slices of width floats.
void TransposeHeads(const float* src, int64_t stride, int64_t rows, int32_t heads, int32_t width,
                    float* dst) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = src + r * stride;
    for (int32_t h = 0; h < heads; ++h) {
      for (int32_t t = 0; t < width; ++t) {
        dst[(static_cast<int64_t>(h) * width + t) * rows + r] = row[h * width + t];
      }
    }
  }
}

}  // namespace

void VecMat(const float* x, const float* w, float* out, int32_t n_in, int32_t n_out) {
  RowsTimes(x, w, out, 1, n_in, n_out);
}

void SoftmaxRow(const float* scores, float* probs, int32_t n) { SoftmaxScores(scores, probs, n); }

void IclRowScratch::Reserve(const IclDims& dims, int32_t n_ctx) {
  const size_t F = static_cast<size_t>(dims.n_cols);
  const size_t D = static_cast<size_t>(dims.d_model);
  const size_t R = static_cast<size_t>(dims.row_dim);
  const size_t C = static_cast<size_t>(dims.cls_queries);
  const size_t MD = static_cast<size_t>(dims.ffn_mult) * D;
  const size_t MR = static_cast<size_t>(dims.ffn_mult) * R;
  const size_t keys = std::max(static_cast<size_t>(n_ctx) + 1, F);
  for (std::vector<float>* v : {&cell_stream, &cell_norm, &cell_q, &cell_k, &cell_v, &cell_attn,
                                &cell_out}) {
    Grow(*v, F * D);
  }
  Grow(cell_pre, F * MD);
  Grow(cell_hidden, F * MD);
  Grow(attn_scores, keys);
  Grow(attn_probs, keys);
  Grow(pooled, C * D);
  for (std::vector<float>* v : {&row_base, &row_stream, &row_norm, &row_q, &row_k, &row_v,
                                &row_attn, &row_out}) {
    Grow(*v, R);
  }
  Grow(row_pre, MR);
  Grow(row_hidden, MR);
  Grow(head_probs, static_cast<size_t>(dims.heads) * (static_cast<size_t>(n_ctx) + 1));
  attention.Reserve(dims.d_model / dims.heads, dims.n_cols);
}

void BuildContextCache(const IclDims& dims, const IclModel& model,
                       const IclContextSnapshot& snapshot, IclWorkspace& workspace,
                       IclContextCache& cache) {
  const int32_t n = snapshot.n_rows;
  IclEpisode episode;
  episode.n_rows = n;
  episode.n_ctx = n;
  episode.x = snapshot.x.data();
  episode.missing = snapshot.missing.data();
  episode.labels = snapshot.labels.data();
  episode.weights = nullptr;
  ForwardEpisode(dims, model, episode, workspace, 0.0f, 0, 0);

  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t R = dims.row_dim;
  const int32_t H = dims.heads;
  const int32_t dh = dims.d_model / H;
  const int32_t dr = dims.row_dim / H;
  const int64_t rows = n;
  cache.offsets = IclTensorOffsets(dims, model);
  cache.n_ctx = n;
  cache.grid_k.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.grid_v.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.grid_kt.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.icl_k.assign(static_cast<size_t>(dims.icl_layers), {});
  cache.icl_v.assign(static_cast<size_t>(dims.icl_layers), {});
  cache.icl_kt.assign(static_cast<size_t>(dims.icl_layers), {});
  for (int32_t L = 0; L < dims.grid_layers; ++L) {
    const size_t size = static_cast<size_t>(F * rows * D);
    cache.grid_k[L].assign(size, 0.0f);
    cache.grid_v[L].assign(size, 0.0f);
    cache.grid_kt[L].assign(size, 0.0f);
    const float* sk = workspace.grid[L].sa_k.data();
    const float* sv = workspace.grid[L].sa_v.data();
    float* gk = cache.grid_k[L].data();
    float* gv = cache.grid_v[L].data();
    float* gkt = cache.grid_kt[L].data();
#pragma omp parallel for schedule(static)
    for (int64_t c = 0; c < F; ++c) {
      for (int64_t r = 0; r < rows; ++r) {
        std::memcpy(gk + (c * rows + r) * D, sk + (r * F + c) * D, sizeof(float) * D);
        std::memcpy(gv + (c * rows + r) * D, sv + (r * F + c) * D, sizeof(float) * D);
      }
      TransposeHeads(gk + c * rows * D, D, rows, H, dh, gkt + c * rows * D);
    }
  }
  for (int32_t L = 0; L < dims.icl_layers; ++L) {
    const float* ak = workspace.icl[L].at_k.data();
    const float* av = workspace.icl[L].at_v.data();
    cache.icl_k[L].assign(ak, ak + rows * R);
    cache.icl_v[L].assign(av, av + rows * R);
    cache.icl_kt[L].assign(static_cast<size_t>(rows * R), 0.0f);
    TransposeHeads(ak, R, rows, H, dr, cache.icl_kt[L].data());
  }
}

void ForwardQueryRow(const IclDims& dims, const IclModel& model, const IclContextCache& cache,
                     const float* x, const uint8_t* missing, IclRowScratch& s, double* out,
                     float* neighbour_weights) {
  const int32_t Nc = cache.n_ctx;
  s.Reserve(dims, Nc);
  const IclTensorOffsets& off = cache.offsets;
  const float* P = model.params.data();
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t R = dims.row_dim;
  const int32_t H = dims.heads;
  const int32_t dh = dims.d_model / H;
  const int32_t dr = dims.row_dim / H;
  const int64_t C = dims.cls_queries;
  const int64_t MD = static_cast<int64_t>(dims.ffn_mult) * D;
  const int64_t MR = static_cast<int64_t>(dims.ffn_mult) * R;
  const int32_t Di = dims.d_model;
  const int32_t Ri = dims.row_dim;
  const float s_fa = 1.0f / sqrtf(static_cast<float>(dh));
  const float s_at = 1.0f / sqrtf(static_cast<float>(dr));
  const float s_rc = 1.0f / sqrtf(static_cast<float>(dims.d_model));
  float* stream = s.cell_stream.data();
  float* norm = s.cell_norm.data();

  {
    const float* w_col = P + off.emb_w_col;
    const float* b_col = P + off.emb_b_col;
    const float* u_miss = P + off.emb_u_miss;
    for (int64_t c = 0; c < F; ++c) {
      const bool miss = missing[c] != 0;
      for (int64_t j = 0; j < D; ++j) {
        stream[c * D + j] = (w_col[c * D + j] * x[c] + b_col[c * D + j]) + (miss ? u_miss[j] : 0.0f);
      }
    }
  }
  auto norm_cells = [&](size_t ln_g, size_t ln_b) {
    for (int64_t c = 0; c < F; ++c) LayerNormRow(stream + c * D, P + ln_g, P + ln_b, norm + c * D, Di);
  };
  auto add_cells = [&](const float* y) {
    for (int64_t i = 0; i < F * D; ++i) stream[i] = stream[i] + y[i];
  };
  for (int32_t L = 0; L < dims.grid_layers; ++L) {
    const IclGridOffsets& o = off.grid[L];
    // Feature attention: the row's own cells are all the keys.
    norm_cells(o.fa.ln_g, o.fa.ln_b);
    RowsTimes(norm, P + o.fa.wq, s.cell_q.data(), F, D, D);
    RowsTimes(norm, P + o.fa.wk, s.cell_k.data(), F, D, D);
    RowsTimes(norm, P + o.fa.wv, s.cell_v.data(), F, D, D);
    for (int32_t h = 0; h < H; ++h) {
      const AttentionTask t =
          FeatureAttentionTask(dims, 0, h, s.cell_q.data(), s.cell_k.data(), s.cell_v.data());
      AttentionForwardTask(t, 0, F, s.cell_attn.data() + h * dh, D, s.attention);
    }
    RowsTimes(s.cell_attn.data(), P + o.fa.wo, s.cell_out.data(), F, D, D);
    add_cells(s.cell_out.data());
    // Sample attention over the cached context cells of each column, then the cell itself.
    norm_cells(o.sa.ln_g, o.sa.ln_b);
    RowsTimes(norm, P + o.sa.wq, s.cell_q.data(), F, D, D);
    RowsTimes(norm, P + o.sa.wk, s.cell_k.data(), F, D, D);
    RowsTimes(norm, P + o.sa.wv, s.cell_v.data(), F, D, D);
    for (int64_t c = 0; c < F; ++c) {
      CachedAttention(s.cell_q.data() + c * D, s.cell_k.data() + c * D, s.cell_v.data() + c * D,
                      cache.grid_kt[L].data() + c * Nc * D, cache.grid_v[L].data() + c * Nc * D, D,
                      Nc, H, dh, s_fa, s.head_probs.data(), s.cell_attn.data() + c * D);
    }
    RowsTimes(s.cell_attn.data(), P + o.sa.wo, s.cell_out.data(), F, D, D);
    add_cells(s.cell_out.data());
    // Feed-forward.
    norm_cells(o.ff.ln_g, o.ff.ln_b);
    RowsTimes(norm, P + o.ff.w1, s.cell_pre.data(), F, D, MD);
    const float* b1 = P + o.ff.b1;
    for (int64_t c = 0; c < F; ++c) {
      for (int64_t i = 0; i < MD; ++i) {
        s.cell_hidden[c * MD + i] = Gelu(s.cell_pre[c * MD + i] + b1[i]);
      }
    }
    RowsTimes(s.cell_hidden.data(), P + o.ff.w2, s.cell_out.data(), F, MD, D);
    const float* b2 = P + o.ff.b2;
    for (int64_t c = 0; c < F; ++c) {
      for (int64_t j = 0; j < D; ++j) {
        stream[c * D + j] = (s.cell_out[c * D + j] + b2[j]) + stream[c * D + j];
      }
    }
  }

  // Row pooling; the row is a query row and carries no label.
  norm_cells(off.rc_ln_g, off.rc_ln_b);
  RowsTimes(norm, P + off.rc_wc, s.cell_attn.data(), F, D, D);
  const float* u = P + off.rc_u;
  for (int64_t q = 0; q < C; ++q) {
    float* sc = s.attn_scores.data();
    float* p = s.attn_probs.data();
    for (int64_t c = 0; c < F; ++c) sc[c] = s_rc * Dot(norm + c * D, u + q * D, Di);
    SoftmaxRow(sc, p, static_cast<int32_t>(F));
    float* pooled = s.pooled.data() + q * D;
    for (int64_t t = 0; t < D; ++t) pooled[t] = 0.0f;
    for (int64_t c = 0; c < F; ++c) {
      const float* vc = s.cell_attn.data() + c * D;
      for (int64_t t = 0; t < D; ++t) pooled[t] = p[c] * vc[t] + pooled[t];
    }
  }
  VecMat(s.pooled.data(), P + off.rc_wz, s.row_base.data(), static_cast<int32_t>(C * D), Ri);
  {
    const float* bz = P + off.rc_bz;
    const float* u_null = P + off.lb_u_null;
    for (int64_t j = 0; j < R; ++j) s.row_stream[j] = (s.row_base[j] + bz[j]) + u_null[j];
  }

  float* rs = s.row_stream.data();
  float* rn = s.row_norm.data();
  for (int32_t L = 0; L < dims.icl_layers; ++L) {
    const IclRowLayerOffsets& o = off.icl[L];
    LayerNormRow(rs, P + o.at.ln_g, P + o.at.ln_b, rn, Ri);
    VecMat(rn, P + o.at.wq, s.row_q.data(), Ri, Ri);
    VecMat(rn, P + o.at.wk, s.row_k.data(), Ri, Ri);
    VecMat(rn, P + o.at.wv, s.row_v.data(), Ri, Ri);
    CachedAttention(s.row_q.data(), s.row_k.data(), s.row_v.data(), cache.icl_kt[L].data(),
                    cache.icl_v[L].data(), R, Nc, H, dr, s_at, s.head_probs.data(),
                    s.row_attn.data());
    if (neighbour_weights != nullptr && L == dims.icl_layers - 1) {
      for (int32_t i = 0; i < Nc; ++i) neighbour_weights[i] = 0.0f;
      const float fh = static_cast<float>(H);
      for (int32_t h = 0; h < H; ++h) {
        const float* p = s.head_probs.data() + static_cast<int64_t>(h) * (Nc + 1);
        for (int32_t i = 0; i < Nc; ++i) neighbour_weights[i] = neighbour_weights[i] + p[i] / fh;
      }
      double total = 0.0;
      for (int32_t i = 0; i < Nc; ++i) total += static_cast<double>(neighbour_weights[i]);
      const float inv = static_cast<float>(1.0 / (total + 1e-30));
      for (int32_t i = 0; i < Nc; ++i) neighbour_weights[i] = inv * neighbour_weights[i];
    }
    VecMat(s.row_attn.data(), P + o.at.wo, s.row_out.data(), Ri, Ri);
    Axpy(1.0f, s.row_out.data(), rs, Ri);
    LayerNormRow(rs, P + o.ff.ln_g, P + o.ff.ln_b, rn, Ri);
    VecMat(rn, P + o.ff.w1, s.row_pre.data(), Ri, static_cast<int32_t>(MR));
    const float* b1 = P + o.ff.b1;
    for (int64_t i = 0; i < MR; ++i) s.row_hidden[i] = Gelu(s.row_pre[i] + b1[i]);
    VecMat(s.row_hidden.data(), P + o.ff.w2, s.row_out.data(), static_cast<int32_t>(MR), Ri);
    const float* b2 = P + o.ff.b2;
    for (int64_t j = 0; j < R; ++j) rs[j] = (s.row_out[j] + b2[j]) + rs[j];
  }

  LayerNormRow(rs, P + off.hd_ln_g, P + off.hd_ln_b, rn, Ri);
  const float* w = P + off.hd_w;
  const float* b = P + off.hd_b;
  const int64_t O = dims.n_out;
  for (int64_t k = 0; k < O; ++k) {
    double acc = 0.0;
    for (int64_t j = 0; j < R; ++j) acc += static_cast<double>(w[j * O + k]) * static_cast<double>(rn[j]);
    out[k] = static_cast<double>(b[k]) + acc;
  }
  if (!dims.is_classification) out[0] = out[0] * model.label_std + model.label_mean;
}

}  // namespace ferrowick
