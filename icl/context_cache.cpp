/*
 * Runs the model on query rows against a fixed context without recomputing the context each time.
 * BuildContextCache runs one full episode over the snapshot's rows. It then copies out of the
 * workspace each grid layer's sample-attention keys and values and each ICL layer's at_k and at_v,
 * with per-head transposed copies of the keys. ForwardQueryRows cuts the query rows into blocks.
 * ForwardQueryBlock pushes each block through the embedding, grid layers, row pooling, ICL layers
 * and output head. Its attention tasks use the cached transposes as shared keys and each row's own
 * key as the last key. The cache must be built for the same dims and model before any query call,
 * and its stored offsets are the ones read at query time.
 */
#include "icl/context_cache.h"

#include <omp.h>

#include <cmath>
#include <cstring>

#include "icl/dense_kernels.h"
#include "icl/simd_kernels.h"

namespace ferrowick {

namespace {

// Resizes to exactly n whenever the size differs, so a smaller request also shrinks the vector;
// elements added by growth start at zero.
inline void Grow(std::vector<float>& v, size_t n) {
  if (v.size() != n) v.resize(n, 0.0f);
}

// rows x n_out = x (rows x n_in) times w, each row as VecMat does it.
inline void RowsTimes(const float* x, const float* w, float* out, int64_t rows, int64_t n_in,
                      int64_t n_out) {
  // Overwrites out: accumulate is false. Zero entries of x are skipped inside the streamed
  // product.
  GemmRows(x, w, out, 0, rows, n_in, n_out, false);
}

// Float accumulation in ascending t, each step x·y + acc. The fixed order keeps the row-pooling
// scores reproducible.
inline float Dot(const float* x, const float* y, int32_t n) {
  float acc = 0.0f;
  for (int32_t t = 0; t < n; ++t) acc = x[t] * y[t] + acc;
  return acc;
}

// dst[head][t][row] from rows of src (stride floats apart), head slices of width floats.
void TransposeHeads(const float* src, int64_t stride, int64_t rows, int32_t heads, int32_t width,
                    float* dst) {
  // For each head h, writes a width × rows block at dst + h·width·rows holding element t of every
  // row side by side. Example with width 4 and rows 10: row 3's element t = 2 of head 1 lands at
  // (1·4 + 2)·10 + 3 = 63. The caller must give at least heads·width floats per source row.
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

// Sizes every buffer for `rows` query rows at once: cell buffers hold rows·n_cols cells of d_model
// floats, row buffers hold rows vectors of row_dim. Because Grow resizes only on a size change,
// repeated calls with the same arguments leave the buffers alone.
void IclRowScratch::Reserve(const IclDims& dims, int32_t n_ctx, int32_t rows) {
  const size_t B = static_cast<size_t>(rows);
  const size_t F = static_cast<size_t>(dims.n_cols);
  const size_t D = static_cast<size_t>(dims.d_model);
  const size_t R = static_cast<size_t>(dims.row_dim);
  const size_t C = static_cast<size_t>(dims.cls_queries);
  const size_t MD = static_cast<size_t>(dims.ffn_mult) * D;
  const size_t MR = static_cast<size_t>(dims.ffn_mult) * R;
  // The pooling softmax in ForwardQueryBlock uses only the first n_cols entries; the n_ctx + 1
  // bound also covers a row's full set of cached keys plus its own.
  const size_t keys = std::max(static_cast<size_t>(n_ctx) + 1, F);
  for (std::vector<float>* v : {&cell_stream, &cell_norm, &cell_q, &cell_k, &cell_v, &cell_attn,
                                &cell_out}) {
    Grow(*v, B * F * D);
  }
  Grow(cell_pre, B * F * MD);
  Grow(cell_hidden, B * F * MD);
  Grow(attn_scores, keys);
  Grow(attn_probs, keys);
  Grow(pooled, C * D);
  for (std::vector<float>* v : {&row_base, &row_stream, &row_norm, &row_q, &row_k, &row_v,
                                &row_attn, &row_out}) {
    Grow(*v, B * R);
  }
  Grow(row_pre, B * MR);
  Grow(row_hidden, B * MR);
  // One probability row per (query row, head), each of n_ctx + 1 entries, the last being the row's
  // own key.
  Grow(head_probs, B * static_cast<size_t>(dims.heads) * (static_cast<size_t>(n_ctx) + 1));
  // The attention scratch must fit the wider of the two head widths (d_model/heads for cell
  // attention, row_dim/heads for row attention). It must also fit the larger key count: n_cols
  // keys in feature attention, n_ctx shared keys in cached attention.
  attention.Reserve(std::max(dims.d_model, dims.row_dim) / dims.heads,
                    std::max<int64_t>(n_ctx, dims.n_cols));
}

// Every snapshot row is context (n_ctx = n_rows), so the episode pass leaves in the workspace
// exactly the keys and values that later query rows will attend to.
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
  // The cache is read from the workspace that this pass fills; the workspace must not be reused
  // before the copies below finish.
  ForwardEpisode(dims, model, episode, workspace, 0.0f, 0, 0);

  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t R = dims.row_dim;
  const int32_t H = dims.heads;
  const int32_t dh = dims.d_model / H;
  const int32_t dr = dims.row_dim / H;
  const int64_t rows = n;
  // Query calls take their parameter offsets from here, so cache and model must match.
  cache.offsets = IclTensorOffsets(dims, model);
  cache.n_ctx = n;
  cache.grid_k.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.grid_v.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.grid_kt.assign(static_cast<size_t>(dims.grid_layers), {});
  cache.icl_k.assign(static_cast<size_t>(dims.icl_layers), {});
  cache.icl_v.assign(static_cast<size_t>(dims.icl_layers), {});
  cache.icl_kt.assign(static_cast<size_t>(dims.icl_layers), {});
  for (int32_t L = 0; L < dims.grid_layers; ++L) {
    // Each grid layer stores F·rows·D floats, computed in int64 before the cast.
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
    // Columns write disjoint slices of the three buffers, so the static split needs no
    // synchronisation.
    for (int64_t c = 0; c < F; ++c) {
      for (int64_t r = 0; r < rows; ++r) {
        // The workspace holds cells as [row][column][D]; the cache wants [column][row][D] so that
        // each column's context rows are contiguous. Example with F = 3 and D = 4: row 1, column 0
        // moves from (1·3 + 0)·4 = 12 to (0·rows + 1)·4 = 4.
        std::memcpy(gk + (c * rows + r) * D, sk + (r * F + c) * D, sizeof(float) * D);
        std::memcpy(gv + (c * rows + r) * D, sv + (r * F + c) * D, sizeof(float) * D);
      }
      // Builds the transposes from the already reordered column block, giving grid_kt its
      // [column][head][t][row] layout.
      TransposeHeads(gk + c * rows * D, D, rows, H, dh, gkt + c * rows * D);
    }
  }
  for (int32_t L = 0; L < dims.icl_layers; ++L) {
    const float* ak = workspace.icl[L].at_k.data();
    const float* av = workspace.icl[L].at_v.data();
    // Row-attention keys and values are already one contiguous rows × R block each, so they are
    // copied unchanged.
    cache.icl_k[L].assign(ak, ak + rows * R);
    cache.icl_v[L].assign(av, av + rows * R);
    cache.icl_kt[L].assign(static_cast<size_t>(rows * R), 0.0f);
    TransposeHeads(ak, R, rows, H, dr, cache.icl_kt[L].data());
  }
}

namespace {

// Rows [0, nb) of a block through the model: each row's arithmetic is that of a query row alone;
// the block only shares the passes over the cached keys and values, which dominate a row's cost.
// Attention tasks taken together by a one-row block: the heads of up to this many products over
// cached keys (a layer with more heads takes them one at a time).
constexpr int32_t kIclMaxHeads = 8;

void ForwardQueryBlock(const IclDims& dims, const IclModel& model, const IclContextCache& cache,
                       const float* x, const uint8_t* missing, int32_t nb, IclRowScratch& s,
                       double* out, float* neighbour_weights) {
  // Grow resizes buffers on every call whose nb differs from the previous one, so a short last
  // block resizes them.
  const int32_t Nc = cache.n_ctx;
  s.Reserve(dims, Nc, nb);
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
  // Feature and sample attention both scale by 1/√dh, row attention by 1/√dr, and row pooling by
  // 1/√d_model.
  const float s_fa = 1.0f / sqrtf(static_cast<float>(dh));
  const float s_at = 1.0f / sqrtf(static_cast<float>(dr));
  const float s_rc = 1.0f / sqrtf(static_cast<float>(dims.d_model));
  const int64_t cells = nb * F;
  float* stream = s.cell_stream.data();
  float* norm = s.cell_norm.data();

  {
    const float* w_col = P + off.emb_w_col;
    const float* b_col = P + off.emb_b_col;
    const float* u_miss = P + off.emb_u_miss;
    // Cell i belongs to column i % F. The column's weight and bias embed the value, and the shared
    // missing vector is added only when the flag is set. The value is still multiplied in for a
    // missing cell.
    for (int64_t i = 0; i < cells; ++i) {
      const int64_t c = i % F;
      const bool miss = missing[i] != 0;
      for (int64_t j = 0; j < D; ++j) {
        stream[i * D + j] = (w_col[c * D + j] * x[i] + b_col[c * D + j]) + (miss ? u_miss[j] : 0.0f);
      }
    }
  }
  auto norm_cells = [&](size_t ln_g, size_t ln_b) {
    for (int64_t i = 0; i < cells; ++i) {
      LayerNormRow(stream + i * D, P + ln_g, P + ln_b, norm + i * D, Di);
    }
  };
  auto add_cells = [&](const float* y) {
    for (int64_t i = 0; i < cells * D; ++i) stream[i] = stream[i] + y[i];
  };
  // Queries are the block's rows; the shared keys are the cached context rows, transposed per
  // head in the cache; each row's own key and value come last.
  auto cached_task = [&](const float* q, const float* k, const float* v, int64_t stride,
                         const float* kt, const float* values, int64_t ldv, int32_t width,
                         float scale, float* probs, int64_t probs_ld) {
    // k stays null because kt supplies the shared keys. self_from = 0 makes every block row see
    // its own key and value last, read from self_k/self_v with the same stride as its query.
    AttentionTask t;
    t.q = q;
    t.q_stride = stride;
    t.k = nullptr;
    t.v = values;
    t.v_stride = ldv;
    t.width = width;
    t.n_queries = nb;
    t.n_shared = Nc;
    t.self_from = 0;
    t.scale = scale;
    t.kt = kt;
    t.self_k = k;
    t.self_v = v;
    t.self_stride = stride;
    t.probs_out = probs;
    t.probs_ld = probs_ld;
    return t;
  };
  // A block of one row takes all heads of a cached attention together.
  AttentionTask head_tasks[kIclMaxHeads];
  // Grouping needs a one-row block, at most kIclMaxHeads heads, and heads tiling d_model exactly,
  // so that the heads' outputs sit back to back in the output buffer.
  const bool heads_together = nb == 1 && H <= kIclMaxHeads && static_cast<int64_t>(H) * dh == D;
  int32_t together = 0;
  for (int32_t L = 0; L < dims.grid_layers; ++L) {
    const IclGridOffsets& o = off.grid[L];
    // Feature attention: each row's own cells are all its keys.
    norm_cells(o.fa.ln_g, o.fa.ln_b);
    RowsTimes(norm, P + o.fa.wq, s.cell_q.data(), cells, D, D);
    RowsTimes(norm, P + o.fa.wk, s.cell_k.data(), cells, D, D);
    RowsTimes(norm, P + o.fa.wv, s.cell_v.data(), cells, D, D);
    // Each row's F cells attend only to each other; nothing here touches the cache.
    for (int32_t r = 0; r < nb; ++r) {
      for (int32_t h = 0; h < H; ++h) {
        const AttentionTask t =
            FeatureAttentionTask(dims, r, h, s.cell_q.data(), s.cell_k.data(), s.cell_v.data());
        // The output lands at the same offset in cell_attn as the task's query in cell_q, stride D
        // per cell.
        AttentionForwardTask(t, 0, F, s.cell_attn.data() + (t.q - s.cell_q.data()), D,
                             s.attention);
      }
    }
    RowsTimes(s.cell_attn.data(), P + o.fa.wo, s.cell_out.data(), cells, D, D);
    add_cells(s.cell_out.data());
    // Sample attention over the cached context cells of each column, then the cell itself.
    norm_cells(o.sa.ln_g, o.sa.ln_b);
    RowsTimes(norm, P + o.sa.wq, s.cell_q.data(), cells, D, D);
    RowsTimes(norm, P + o.sa.wk, s.cell_k.data(), cells, D, D);
    RowsTimes(norm, P + o.sa.wv, s.cell_v.data(), cells, D, D);
    for (int64_t c = 0; c < F; ++c) {
      for (int32_t h = 0; h < H; ++h) {
        // Query stride F·D steps from one row's cell c to the next row's cell c, so the block's
        // rows form the queries of column c.
        const int64_t slice = c * D + static_cast<int64_t>(h) * dh;
        // Shared keys: column c's block of the transposes, then head h's dh × Nc slab. Shared
        // values: stride D with head h's columns. Example with D = 8, dh = 4, Nc = 10, c = 1, h =
        // 1: kt offset 80 + 40 = 120, values offset 80 + 4 = 84.
        const AttentionTask t = cached_task(
            s.cell_q.data() + slice, s.cell_k.data() + slice, s.cell_v.data() + slice, F * D,
            cache.grid_kt[L].data() + c * Nc * D + static_cast<int64_t>(h) * dh * Nc,
            cache.grid_v[L].data() + c * Nc * D + static_cast<int64_t>(h) * dh, D, dh, s_fa,
            nullptr, 0);
        if (heads_together) {
          head_tasks[together++] = t;
        } else {
          AttentionForwardTask(t, 0, nb, s.cell_attn.data() + slice, F * D, s.attention);
        }
      }
      // Consecutive columns' heads join while they fit: their outputs lie one after another.
      if (heads_together && (c + 1 == F || together + H > kIclMaxHeads)) {
        // The group holds the last `together` heads ending at column c, so its first output is
        // together·dh floats before column c's end. With D = 8, H = 2, dh = 4: columns 0–3 fill
        // eight tasks and write from 4·8 − 32 = 0; columns 4–7 write from 32.
        AttentionForwardHeads(head_tasks, together, s.cell_attn.data() + (c + 1) * D - together * dh,
                              s.attention);
        together = 0;
      }
    }
    RowsTimes(s.cell_attn.data(), P + o.sa.wo, s.cell_out.data(), cells, D, D);
    add_cells(s.cell_out.data());
    // Feed-forward.
    norm_cells(o.ff.ln_g, o.ff.ln_b);
    RowsTimes(norm, P + o.ff.w1, s.cell_pre.data(), cells, D, MD);
    const float* b1 = P + o.ff.b1;
    // GELU of the biased first projection; the second projection's bias is added before the
    // residual below.
    for (int64_t i = 0; i < cells; ++i) {
      for (int64_t j = 0; j < MD; ++j) {
        s.cell_hidden[i * MD + j] = Gelu(s.cell_pre[i * MD + j] + b1[j]);
      }
    }
    RowsTimes(s.cell_hidden.data(), P + o.ff.w2, s.cell_out.data(), cells, MD, D);
    const float* b2 = P + o.ff.b2;
    for (int64_t i = 0; i < cells; ++i) {
      for (int64_t j = 0; j < D; ++j) {
        stream[i * D + j] = (s.cell_out[i * D + j] + b2[j]) + stream[i * D + j];
      }
    }
  }

  // Row pooling; the rows are query rows and carry no label.
  norm_cells(off.rc_ln_g, off.rc_ln_b);
  // Values for pooling are the normalised cells times rc_wc, written into cell_attn, which is free
  // once the grid layers finish. The normalised cells themselves serve as keys.
  RowsTimes(norm, P + off.rc_wc, s.cell_attn.data(), cells, D, D);
  const float* u = P + off.rc_u;
  for (int32_t r = 0; r < nb; ++r) {
    const float* keys = norm + r * F * D;
    const float* values = s.cell_attn.data() + r * F * D;
    for (int64_t q = 0; q < C; ++q) {
      float* sc = s.attn_scores.data();
      float* p = s.attn_probs.data();
      // Query q of the C learned vectors scores every cell of row r; the softmax then weights that
      // row's F value vectors, summed in ascending column order.
      for (int64_t c = 0; c < F; ++c) sc[c] = s_rc * Dot(keys + c * D, u + q * D, Di);
      SoftmaxRow(sc, p, static_cast<int32_t>(F));
      float* pooled = s.pooled.data() + q * D;
      for (int64_t t = 0; t < D; ++t) pooled[t] = 0.0f;
      for (int64_t c = 0; c < F; ++c) {
        const float* vc = values + c * D;
        for (int64_t t = 0; t < D; ++t) pooled[t] = p[c] * vc[t] + pooled[t];
      }
    }
    float* base = s.row_base.data() + r * R;
    // The C pooled vectors are flattened to C·D inputs and projected to row_dim. This must happen
    // before the next row overwrites the shared pooled buffer.
    VecMat(s.pooled.data(), P + off.rc_wz, base, static_cast<int32_t>(C * D), Ri);
    const float* bz = P + off.rc_bz;
    const float* u_null = P + off.lb_u_null;
    float* rs = s.row_stream.data() + r * R;
    for (int64_t j = 0; j < R; ++j) rs[j] = (base[j] + bz[j]) + u_null[j];
  }

  float* rs = s.row_stream.data();
  float* rn = s.row_norm.data();
  auto norm_rows = [&](size_t ln_g, size_t ln_b) {
    for (int32_t r = 0; r < nb; ++r) LayerNormRow(rs + r * R, P + ln_g, P + ln_b, rn + r * R, Ri);
  };
  // Probability rows keep Nc + 1 entries; index Nc is the row's own key.
  const int64_t probs_ld = static_cast<int64_t>(Nc) + 1;
  for (int32_t L = 0; L < dims.icl_layers; ++L) {
    const IclRowLayerOffsets& o = off.icl[L];
    // Probabilities are recorded only in the last ICL layer and only when neighbour weights were
    // requested.
    const bool weights = neighbour_weights != nullptr && L == dims.icl_layers - 1;
    norm_rows(o.at.ln_g, o.at.ln_b);
    RowsTimes(rn, P + o.at.wq, s.row_q.data(), nb, R, R);
    RowsTimes(rn, P + o.at.wk, s.row_k.data(), nb, R, R);
    RowsTimes(rn, P + o.at.wv, s.row_v.data(), nb, R, R);
    for (int32_t h = 0; h < H; ++h) {
      const int64_t slice = static_cast<int64_t>(h) * dr;
      // With neighbour weights requested, head h's probabilities of row r go to row r·H + h.
      const AttentionTask t = cached_task(
          s.row_q.data() + slice, s.row_k.data() + slice, s.row_v.data() + slice, R,
          cache.icl_kt[L].data() + slice * Nc, cache.icl_v[L].data() + slice, R, dr, s_at,
          weights ? s.head_probs.data() + h * probs_ld : nullptr, H * probs_ld);
      if (heads_together) {
        head_tasks[h] = t;
      } else {
        AttentionForwardTask(t, 0, nb, s.row_attn.data() + slice, R, s.attention);
      }
    }
    // A one-row block computes all heads in one call, each writing at h·dr of row_attn.
    if (heads_together) AttentionForwardHeads(head_tasks, H, s.row_attn.data(), s.attention);
    if (weights) {
      const float fh = static_cast<float>(H);
      for (int32_t r = 0; r < nb; ++r) {
        float* nw = neighbour_weights + static_cast<int64_t>(r) * Nc;
        // Averages each context slot over heads and leaves out the own slot, then rescales by a
        // double total. Example: H = 2, Nc = 2, head rows [0.5, 0.3, 0.2] and [0.1, 0.5, 0.4] give
        // [0.3, 0.4]; the total is 0.7, so the result is about [0.4286, 0.5714].
        for (int32_t i = 0; i < Nc; ++i) nw[i] = 0.0f;
        for (int32_t h = 0; h < H; ++h) {
          const float* p = s.head_probs.data() + (static_cast<int64_t>(r) * H + h) * probs_ld;
          for (int32_t i = 0; i < Nc; ++i) nw[i] = nw[i] + p[i] / fh;
        }
        double total = 0.0;
        for (int32_t i = 0; i < Nc; ++i) total += static_cast<double>(nw[i]);
        const float inv = static_cast<float>(1.0 / (total + 1e-30));
        for (int32_t i = 0; i < Nc; ++i) nw[i] = inv * nw[i];
      }
    }
    RowsTimes(s.row_attn.data(), P + o.at.wo, s.row_out.data(), nb, R, R);
    // Residual add of the attention output; the row attention's projection carries no bias.
    for (int32_t r = 0; r < nb; ++r) Axpy(1.0f, s.row_out.data() + r * R, rs + r * R, Ri);
    norm_rows(o.ff.ln_g, o.ff.ln_b);
    RowsTimes(rn, P + o.ff.w1, s.row_pre.data(), nb, R, MR);
    const float* b1 = P + o.ff.b1;
    for (int32_t r = 0; r < nb; ++r) {
      for (int64_t i = 0; i < MR; ++i) s.row_hidden[r * MR + i] = Gelu(s.row_pre[r * MR + i] + b1[i]);
    }
    RowsTimes(s.row_hidden.data(), P + o.ff.w2, s.row_out.data(), nb, MR, R);
    const float* b2 = P + o.ff.b2;
    for (int64_t i = 0; i < nb * R; ++i) rs[i] = (s.row_out[i] + b2[i % R]) + rs[i];
  }

  norm_rows(off.hd_ln_g, off.hd_ln_b);
  const float* w = P + off.hd_w;
  const float* b = P + off.hd_b;
  const int64_t O = dims.n_out;
  for (int32_t r = 0; r < nb; ++r) {
    const float* row = rn + r * R;
    for (int64_t k = 0; k < O; ++k) {
      double acc = 0.0;
      // Output dot products accumulate in double over ascending j, then the bias is added as a
      // double.
      for (int64_t j = 0; j < R; ++j) acc += static_cast<double>(w[j * O + k]) * static_cast<double>(row[j]);
      out[r * O + k] = static_cast<double>(b[k]) + acc;
    }
    // Regression rescales only the first output of each row, using the model's label mean and
    // standard deviation.
    if (!dims.is_classification) out[r * O] = out[r * O] * model.label_std + model.label_mean;
  }
}

}  // namespace

void ForwardQueryRow(const IclDims& dims, const IclModel& model, const IclContextCache& cache,
                     const float* x, const uint8_t* missing, IclRowScratch& scratch, double* out,
                     float* neighbour_weights) {
  ForwardQueryRows(dims, model, cache, x, missing, 1, scratch, out, neighbour_weights);
}

void ForwardQueryRows(const IclDims& dims, const IclModel& model, const IclContextCache& cache,
                      const float* x, const uint8_t* missing, int32_t n_rows, IclRowScratch& s,
                      double* out, float* neighbour_weights) {
  const int32_t Nc = cache.n_ctx;
  const int64_t F = dims.n_cols;
  const int64_t O = dims.n_out;
  // Blocks of up to kIclQueryBlock rows; 19 rows run as 8, 8 and 3. A count of zero or less runs
  // nothing.
  for (int32_t r0 = 0; r0 < n_rows; r0 += kIclQueryBlock) {
    const int32_t nb = n_rows - r0 < kIclQueryBlock ? n_rows - r0 : kIclQueryBlock;
    // Inputs advance by F floats per row, outputs by O, and neighbour weights by Nc.
    ForwardQueryBlock(dims, model, cache, x + r0 * F, missing + r0 * F, nb, s, out + r0 * O,
                      neighbour_weights ? neighbour_weights + static_cast<int64_t>(r0) * Nc
                                        : nullptr);
  }
}

}  // namespace ferrowick
