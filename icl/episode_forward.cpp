/*
 * Runs an episode's forward pass and sizes the workspace buffers that it and the backward pass
 * use. ForwardEpisode reserves the workspace, gives each thread attention scratch, then runs
 * ForwardPass::Thread in one OpenMP region. For each grid layer, the cell-wise steps (embedding or
 * the previous layer's sample-attention output and feed-forward, then feature attention and the
 * next sample-attention inputs) run over blocks of whole episode rows; a barrier then precedes the
 * sample attention across rows. Row pooling and the label embedding then build the row stream, and
 * each ICL layer alternates row attention with row-wise steps, ending in the head. Every sublayer
 * leaves its layer-norm, attention and feed-forward intermediates in the workspace, and dropout
 * masks depend only on seed, step, a per-sublayer salt and the element index.
 */
#include "icl/episode_forward.h"

#include <algorithm>
#include <cmath>

#include "icl/dense_kernels.h"
#include "icl/tensor_offsets.h"

namespace ferrowick {

namespace {

// std::vector::resize fills only the new elements with zero; elements already present keep their
// old values.
inline void Resize(std::vector<float>& v, size_t n) { v.resize(n, 0.0f); }

}  // namespace

// Each thread zeroes its StaticShare slice of the first n elements, so n must not exceed
// values.size().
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
  // The negated test also returns for a NaN rate, so a zero, negative or NaN rate leaves the
  // values untouched.
  if (!(rate > 0.0f)) return;
  // Kept elements are scaled up so their expected value is unchanged: rate 0.1 gives a factor of
  // about 1.111.
  const float scale = 1.0f / (1.0f - rate);
  const double r = static_cast<double>(rate);
  // Each element's hash depends only on salt, step, seed and its absolute index i, never on the
  // thread or on how the range is split. The same mask therefore comes out of any partition, and
  // can be rebuilt later from the same arguments.
  const uint64_t base = (salt << 48) ^ (step * 0x100000001B3ULL);
  for (int64_t i = begin; i < end; ++i) {
    uint64_t h = base ^ static_cast<uint64_t>(i) ^ seed;
    h += 0x9E3779B97F4A7C15ULL;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    // h >> 11 keeps the top 53 bits of h, and the product turns them into the double u that is
    // compared with the rate.
    const double u = static_cast<double>(h >> 11) * 1.1102230246251565e-16;
    // An element is kept when u is at least the rate, so about a fraction rate of the elements is
    // zeroed.
    values[i] = u >= r ? values[i] * scale : 0.0f;
  }
}

// Blocks of 4096 elements are shared among the threads of the region. Because the mask is
// index-based, the result matches a single serial ApplyDropoutRange over [0, count).
void ApplyDropout(float* values, int64_t count, float rate, uint64_t seed, uint64_t step,
                  uint64_t salt) {
  if (!(rate > 0.0f)) return;
#pragma omp parallel
  ForBlocks(count, 4096, [&](int64_t begin, int64_t end) {
    ApplyDropoutRange(values, begin, end, rate, seed, step, salt);
  });
}

// The early return needs enough row capacity and the same numbers of grid and ICL layers.
// Otherwise every buffer is resized for rows episode rows.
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
  // One d_model vector per cell. For example, 100 rows and 10 columns give 1000 cells, so each
  // cell buffer holds 64000 floats at d_model 64.
  const size_t cells = n * F;
  for (std::vector<float>* v : {&cell_stream, &cell_norm, &cell_out}) Resize(*v, cells * D);
  // ffn_hidden is shared by the grid and row feed-forward sublayers, so it takes the larger of the
  // two hidden sizes.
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
  // For each row and each of the C pooling queries, there is one softmax weight per column.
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
  // Gradient buffers are sized here as well, with the same shapes as the forward buffers they
  // mirror.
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

namespace {

// Cells [begin, end) of the cell embedding.
void EmbedCells(const IclDims& dims, const float* w_col, const float* b_col, const float* u_miss,
                const IclEpisode& episode, float* cell_stream, int64_t begin, int64_t end) {
  // Cell i lies in row i / F and column i % F. With F = 3, cell 7 is row 2, column 1, and takes
  // that column's weight and bias vectors.
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  for (int64_t i = begin; i < end; ++i) {
    const int64_t c = i % F;
    const float xi = episode.x[i];
    const bool miss = episode.missing[i] != 0;
    const float* w = w_col + c * D;
    const float* b = b_col + c * D;
    float* out = cell_stream + i * D;
    // The missing-value vector is added on top of x * w + b. It does not replace it, so x still
    // contributes for a missing cell.
    for (int64_t j = 0; j < D; ++j) out[j] = (xi * w[j] + b[j]) + (miss ? u_miss[j] : 0.0f);
  }
}

// Rows [begin, end) of the row pooling.
void PoolRows(const IclDims& dims, const float* keys, const float* values, const float* queries,
              float* probs, float* pooled, int64_t begin, int64_t end) {
  // For each row and query u, each cell's score is key · u / sqrt(d_model), with scale 0.125 at
  // d_model 64. The scores go through a softmax over the F columns, and the pooled vector is the
  // weighted sum of the values. The probabilities stay in probs.
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t C = dims.cls_queries;
  const float s_rc = 1.0f / sqrtf(static_cast<float>(dims.d_model));
  for (int64_t r = begin; r < end; ++r) {
    const float* kr = keys + r * F * D;
    const float* vr = values + r * F * D;
    for (int64_t qi = 0; qi < C; ++qi) {
      const float* u = queries + qi * D;
      float* p = probs + (r * C + qi) * F;
      for (int64_t c = 0; c < F; ++c) {
        const float* kc = kr + c * D;
        float acc = 0.0f;
        // Products are accumulated in a fixed order, t ascending, so the rounding is the same on
        // every run.
        for (int64_t t = 0; t < D; ++t) acc = kc[t] * u[t] + acc;
        p[c] = acc * s_rc;
      }
      // The softmax overwrites the raw scores in place. probs therefore ends up holding
      // probabilities, not scores.
      SoftmaxScores(p, p, F);
      float* out = pooled + (r * C + qi) * D;
      // The pooled slot is cleared first, because the workspace buffer still holds the previous
      // episode's sums.
      for (int64_t t = 0; t < D; ++t) out[t] = 0.0f;
      for (int64_t c = 0; c < F; ++c) {
        const float pc = p[c];
        const float* vc = vr + c * D;
        for (int64_t t = 0; t < D; ++t) out[t] = pc * vc[t] + out[t];
      }
    }
  }
}

// Rows [begin, end) of the label embedding.
void EmbedLabels(const IclDims& dims, const IclModel& model, const IclTensorOffsets& off,
                 const IclEpisode& episode, const float* row_base, float* row_stream,
                 int64_t begin, int64_t end) {
  const int64_t R = dims.row_dim;
  const float* w = model.params.data() + off.lb_w;
  // The regression bias exists only for regression. With classification it stays null and only the
  // class branch runs.
  const float* by = dims.is_classification ? nullptr : model.params.data() + off.lb_by;
  const float* u_null = model.params.data() + off.lb_u_null;
  for (int64_t r = begin; r < end; ++r) {
    const float* base = row_base + r * R;
    float* out = row_stream + r * R;
    // Rows from n_ctx on are queries and have no label, so every one of them gets the same u_null
    // vector.
    if (r >= episode.n_ctx) {
      for (int64_t j = 0; j < R; ++j) out[j] = base[j] + u_null[j];
    } else if (dims.is_classification) {
      const float* wk = w + IclLabelClass(episode.labels[r], dims.n_classes) * R;
      for (int64_t j = 0; j < R; ++j) out[j] = base[j] + wk[j];
    } else {
      // The z-score is computed in double. With mean 10 and std 2, a label of 13 gives z = 1.5,
      // which scales the single regression weight row.
      const float z = static_cast<float>(
          (static_cast<double>(episode.labels[r]) - model.label_mean) / model.label_std);
      for (int64_t j = 0; j < R; ++j) out[j] = (z * w[j] + base[j]) + by[j];
    }
  }
}

// Head slices start at base in q, k and v alike; consecutive queries (and keys) stride apart.
AttentionTask HeadTask(const float* q, const float* k, const float* v, int64_t base,
                       int64_t stride, int32_t width, int64_t n_queries, int64_t n_shared) {
  // q, k and v share the same layout, so one base offset and one stride address a head's slice in
  // all three. Width 16 gives the scale 0.25.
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

// Feature attention of episode rows [begin, end): every key of a cell lies in its row.
void FeatureAttentionRows(const IclDims& dims, const float* q, const float* k, const float* v,
                          float* out, int64_t begin, int64_t end, AttentionScratch& scratch) {
  for (int64_t r = begin; r < end; ++r) {
    for (int32_t h = 0; h < dims.heads; ++h) {
      // Each head of a row is one task of F queries over the row's own F cells. Writing at out +
      // (t.q - q) puts each output where its query sits.
      const AttentionTask t = FeatureAttentionTask(dims, static_cast<int32_t>(r), h, q, k, v);
      AttentionForwardTask(t, 0, t.n_queries, out + (t.q - q), t.q_stride, scratch);
    }
  }
}

// Query chunks of a sample or row attention head in the forward pass: enough tasks to keep every
// thread busy. Each query's output is computed whole by one task, so the split changes no bits.
int64_t QueryChunks(int64_t groups, int64_t queries, int64_t threads) {
  // Chunks double until there are at least 8 tasks per thread, or until halving would leave fewer
  // than kAttentionBlock queries per chunk. With 4 groups and 8 threads, the sequence stops at 16
  // chunks (64 tasks), if queries / 16 still reaches kAttentionBlock.
  int64_t chunks = 1;
  while (groups * chunks < 8 * threads && queries / (chunks * 2) >= kAttentionBlock) chunks *= 2;
  return chunks;
}

// Task t of the sample attention: a (column, head) pair and a chunk of its queries.
void SampleAttentionTaskRun(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                            const float* k, const float* v, float* out, int64_t task,
                            int64_t chunks, AttentionScratch& scratch) {
  // The task number splits into a group (column * heads + head) and a chunk index.
  const int64_t g = task / chunks;
  const int64_t ch = task % chunks;
  const AttentionTask t = SampleAttentionTask(dims, n_rows, n_ctx, static_cast<int32_t>(g / dims.heads),
                                              static_cast<int32_t>(g % dims.heads), q, k, v);
  // Chunk ch covers queries [n_rows*ch/chunks, n_rows*(ch+1)/chunks). With 10 rows and 4 chunks
  // this gives [0,2), [2,5), [5,7) and [7,10), so every query falls in exactly one chunk.
  AttentionForwardTask(t, n_rows * ch / chunks, n_rows * (ch + 1) / chunks, out + (t.q - q),
                       t.q_stride, scratch);
}

void RowAttentionTaskRun(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                         const float* k, const float* v, float* out, int64_t task, int64_t chunks,
                         AttentionScratch& scratch) {
  // Row attention has one group per head, so the task number divides directly into head and chunk.
  const AttentionTask t =
      RowAttentionTask(dims, n_rows, n_ctx, static_cast<int32_t>(task / chunks), q, k, v);
  const int64_t ch = task % chunks;
  AttentionForwardTask(t, n_rows * ch / chunks, n_rows * (ch + 1) / chunks, out + (t.q - q),
                       t.q_stride, scratch);
}

}  // namespace

void CellEmbedding(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                   float* cell_stream) {
  // This is the embedding split by cells over a region of its own. ForwardPass instead embeds its
  // row blocks inline.
  const IclTensorOffsets off(dims, model);
  const float* P = model.params.data();
  const int64_t cells = static_cast<int64_t>(episode.n_rows) * dims.n_cols;
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(cells, begin, end);
    EmbedCells(dims, P + off.emb_w_col, P + off.emb_b_col, P + off.emb_u_miss, episode,
               cell_stream, begin, end);
  }
}

// Cells of a row are d_model apart. For example, d_model 64 and 4 heads give dh 16, and row 2,
// head 1 with F = 3 starts at 2*3*64 + 16 = 400.
AttentionTask FeatureAttentionTask(const IclDims& dims, int32_t row, int32_t head, const float* q,
                                   const float* k, const float* v) {
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int32_t dh = dims.d_model / dims.heads;
  return HeadTask(q, k, v, static_cast<int64_t>(row) * F * D + static_cast<int64_t>(head) * dh, D,
                  dh, F, F);
}

// The stride of n_cols * d_model steps from a cell to the same column in the next row. Every row
// of the column is a query, and n_ctx is passed as the shared key count.
AttentionTask SampleAttentionTask(const IclDims& dims, int32_t n_rows, int32_t n_ctx,
                                  int32_t column, int32_t head, const float* q, const float* k,
                                  const float* v) {
  const int64_t D = dims.d_model;
  const int32_t dh = dims.d_model / dims.heads;
  return HeadTask(q, k, v, static_cast<int64_t>(column) * D + static_cast<int64_t>(head) * dh,
                  static_cast<int64_t>(dims.n_cols) * D, dh, n_rows, n_ctx);
}

// Episode rows are row_dim apart, and each head takes a slice of row_dim / heads.
AttentionTask RowAttentionTask(const IclDims& dims, int32_t n_rows, int32_t n_ctx, int32_t head,
                               const float* q, const float* k, const float* v) {
  const int32_t dr = dims.row_dim / dims.heads;
  return HeadTask(q, k, v, static_cast<int64_t>(head) * dr, dims.row_dim, dr, n_rows, n_ctx);
}

void FeatureAttention(const IclDims& dims, int32_t n_rows, const float* q, const float* k,
                      const float* v, float* out, IclWorkspace& workspace) {
  // Each row is one task. The head width and key count are passed along with the task count.
  ForEachAttentionTask(workspace, n_rows, dims.d_model / dims.heads, dims.n_cols,
                       [&](int64_t r, AttentionScratch& scratch) {
                         FeatureAttentionRows(dims, q, k, v, out, r, r + 1, scratch);
                       });
}

void SampleAttention(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                     const float* k, const float* v, float* out, IclWorkspace& workspace) {
  // Each (column, head) pair is a group, and each group is split into query chunks so that all
  // threads have work.
  const int64_t groups = static_cast<int64_t>(dims.n_cols) * dims.heads;
  const int64_t chunks = QueryChunks(groups, n_rows, omp_get_max_threads());
  ForEachAttentionTask(workspace, groups * chunks, dims.d_model / dims.heads, n_ctx,
                       [&](int64_t task, AttentionScratch& scratch) {
                         SampleAttentionTaskRun(dims, n_rows, n_ctx, q, k, v, out, task, chunks,
                                                scratch);
                       });
}

void RowAttention(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                  const float* k, const float* v, float* out, IclWorkspace& workspace) {
  const int64_t chunks = QueryChunks(dims.heads, n_rows, omp_get_max_threads());
  ForEachAttentionTask(workspace, dims.heads * chunks, dims.row_dim / dims.heads, n_ctx,
                       [&](int64_t task, AttentionScratch& scratch) {
                         RowAttentionTaskRun(dims, n_rows, n_ctx, q, k, v, out, task, chunks,
                                             scratch);
                       });
}

void RowPooling(const IclDims& dims, int32_t n_rows, const float* keys, const float* values,
                const float* queries, float* probs, float* pooled) {
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n_rows, begin, end);
    PoolRows(dims, keys, values, queries, probs, pooled, begin, end);
  }
}

// Adding 0.5 and truncating rounds to the nearest class, then clamps into [0, n_classes). For
// example, 2.4 maps to 2, 2.6 maps to 3, -0.7 maps to 0, and 5.0 with 3 classes maps to 2.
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
  // This is the label embedding split by rows over a region of its own, mirroring the inline use
  // in ForwardPass.
  const IclTensorOffsets off(dims, model);
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(episode.n_rows, begin, end);
    EmbedLabels(dims, model, off, episode, row_base, row_stream, begin, end);
  }
}

namespace {

// One pre-norm sublayer's stream: stream += dropout(branch(layer norm(stream))).
struct SublayerStream {
  // Residual stream, width floats per row, updated in place by every sublayer.
  float* stream;
  // Layer-norm output, shared by every sublayer of this stream and overwritten by each one in
  // turn.
  float* norm;
  // Branch output before dropout and the residual add.
  float* out;
  int32_t width;
  float dropout;
  uint64_t seed;
  uint64_t step;
};

// Stream rows [b, e) of the steps before an attention: layer norm, queries, keys and values.
void AttentionInputRows(const float* P, const IclAttentionOffsets& o, const SublayerStream& s,
                        float* xhat, float* rstd, float* q, float* k, float* v, int64_t b,
                        int64_t e) {
  // The layer norm caches xhat and rstd, then writes the normalized rows into s.norm. q, k and v
  // are then computed from s.norm before the next sublayer overwrites it.
  const int64_t w = s.width;
  LayerNormForwardRows(s.stream, P + o.ln_g, P + o.ln_b, xhat, rstd, s.norm, b, e, s.width);
  GemmRows(s.norm, P + o.wq, q, b, e, w, w, false);
  GemmRows(s.norm, P + o.wk, k, b, e, w, w, false);
  GemmRows(s.norm, P + o.wv, v, b, e, w, w, false);
}

void FinishRows(const SublayerStream& s, int64_t b, int64_t e, uint64_t salt) {
  // Element ranges are absolute (b * width onward), so a block's mask equals the one a
  // whole-buffer call with this salt would draw.
  ApplyDropoutRange(s.out, b * s.width, e * s.width, s.dropout, s.seed, s.step, salt);
  AddInPlaceRange(s.stream, s.out, b * s.width, e * s.width);
}

// Stream rows [b, e) of the steps after an attention: the output product and the residual add.
void AttentionOutputRows(const float* P, const IclAttentionOffsets& o, const SublayerStream& s,
                         const float* attn, uint64_t salt, int64_t b, int64_t e) {
  GemmRows(attn, P + o.wo, s.out, b, e, s.width, s.width, false);
  FinishRows(s, b, e, salt);
}

// Stream rows [b, e) of a feed-forward sublayer.
void FfnRows(const float* P, const IclFfnOffsets& o, const SublayerStream& s, float* xhat,
             float* rstd, float* pre, float* h, int64_t hidden, uint64_t salt, int64_t b,
             int64_t e) {
  const int64_t w = s.width;
  // pre keeps the pre-GELU values. h lives in the shared ffn_hidden buffer, indexed by absolute
  // row, so concurrent blocks never overlap in it.
  LayerNormForwardRows(s.stream, P + o.ln_g, P + o.ln_b, xhat, rstd, s.norm, b, e, s.width);
  GemmRows(s.norm, P + o.w1, pre, b, e, w, hidden, false);
  AddBiasRows(pre, P + o.b1, b, e, static_cast<int32_t>(hidden));
  GeluForwardRange(pre, h, b * hidden, e * hidden);
  GemmRows(h, P + o.w2, s.out, b, e, hidden, w, false);
  AddBiasRows(s.out, P + o.b2, b, e, s.width);
  FinishRows(s, b, e, salt);
}

// Cells per block of the row-wise steps of the grid layers (whole episode rows), and rows per block
// of those of the row layers: small enough that a block's buffers stay in cache from step to step.
constexpr int64_t kBlockCells = 128;
// With 10 columns, 128 cells per block gives 12 episode rows per grid block.
constexpr int64_t kBlockRows = 16;

// The forward pass as one parallel region. Its row-wise steps run block by block over whole
// episode rows, every step of a block one after another, from one attention over rows (sample or
// row attention, which needs every row's keys) to the next; a barrier separates those phases only.
class ForwardPass {
 public:
  ForwardPass(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
              IclWorkspace& ws, float dropout, uint64_t seed, uint64_t step)
      : dims_(dims),
        model_(model),
        off_(dims, model),
        ep_(episode),
        ws_(ws),
        P_(model.params.data()),
        N_(episode.n_rows),
        F_(dims.n_cols),
        D_(dims.d_model),
        MD_(static_cast<int64_t>(dims.ffn_mult) * dims.d_model),
        MR_(static_cast<int64_t>(dims.ffn_mult) * dims.row_dim),
        cells_{ws.cell_stream.data(), ws.cell_norm.data(), ws.cell_out.data(), dims.d_model,
               dropout, seed, step},
        rows_{ws.row_stream.data(), ws.row_norm.data(), ws.row_out.data(), dims.row_dim,
              dropout, seed, step} {
    const int64_t threads = omp_get_max_threads();
    // At least one row per block, even when there are more than 128 columns.
    cell_block_ = std::max<int64_t>(1, kBlockCells / std::max<int64_t>(1, F_));
    // Sample attention has n_cols * heads groups, while row attention has one group per head.
    sa_chunks_ = QueryChunks(F_ * dims.heads, N_, threads);
    at_chunks_ = QueryChunks(dims.heads, N_, threads);
  }

  // Run by every thread of the region.
  void Thread() {
    // Scratch is picked by thread number, so ForwardEpisode must first grow thread_scratch to the
    // maximum thread count.
    AttentionScratch& scratch = ws_.thread_scratch[static_cast<size_t>(omp_get_thread_num())];
    // One scratch is sized for the wider of the two head widths and the larger of n_ctx and
    // n_cols, so it serves feature, sample and row attention alike.
    const int32_t width = std::max(dims_.d_model, dims_.row_dim) / dims_.heads;
    const bool ready =
        guard.Run([&] { scratch.Reserve(width, std::max<int64_t>(ep_.n_ctx, F_)); });
    const int32_t G = dims_.grid_layers;
    const int32_t T = dims_.icl_layers;
    // Pass L finishes grid layer L - 1 and starts layer L. The extra pass L == G does the pooling,
    // the label embedding and the first row inputs.
    for (int32_t L = 0; L <= G; ++L) {
      Blocks(ready, N_, cell_block_, [&](int64_t r0, int64_t r1) { CellSteps(L, r0, r1, scratch); });
#pragma omp barrier
      if (L < G) {
        // Block size 1 makes each task one (column, head, chunk) job, so the second argument is
        // unused.
        Blocks(ready, F_ * dims_.heads * sa_chunks_, 1, [&](int64_t t, int64_t) {
          const IclGridLayerCache& c = ws_.grid[L];
          SampleAttentionTaskRun(dims_, ep_.n_rows, ep_.n_ctx, c.sa_q.data(), c.sa_k.data(),
                                 c.sa_v.data(), ws_.grid[L].sa_attn.data(), t, sa_chunks_,
                                 scratch);
        });
#pragma omp barrier
      }
    }
    for (int32_t L = 0; L < T; ++L) {
      // The row attention of layer L reads q, k and v written for all rows by the previous phase,
      // which ended at a barrier.
      Blocks(ready, dims_.heads * at_chunks_, 1, [&](int64_t t, int64_t) {
        const IclLayerCache& c = ws_.icl[L];
        RowAttentionTaskRun(dims_, ep_.n_rows, ep_.n_ctx, c.at_q.data(), c.at_k.data(),
                            c.at_v.data(), ws_.icl[L].at_attn.data(), t, at_chunks_, scratch);
      });
#pragma omp barrier
      Blocks(ready, N_, kBlockRows, [&](int64_t r0, int64_t r1) { RowSteps(L, r0, r1); });
      // No barrier follows the last layer's row steps, because the end of the parallel region
      // already waits for all threads.
      if (L + 1 < T) {
#pragma omp barrier
      }
    }
  }

  ParallelGuard guard;

 private:
  // A dynamic loop of the region; a thread whose scratch could not be sized takes no work.
  template <typename Body>
  void Blocks(bool ready, int64_t n, int64_t block, Body&& body) {
    ForEachBlock(n, block, [&](int64_t b, int64_t e) {
      // A failure skips work but not the loop. Every thread still reaches every barrier, so none
      // is left waiting.
      if (ready && !guard.Failed()) guard.Run([&] { body(b, e); });
    });
  }

  // Episode rows [r0, r1) from the sample attention of grid layer L - 1 (or the embedding) to that
  // of layer L (or, after the last grid layer, to the first row attention).
  void CellSteps(int32_t L, int64_t r0, int64_t r1, AttentionScratch& scratch) {
    const int64_t c0 = r0 * F_, c1 = r1 * F_;
    if (L == 0) {
      EmbedCells(dims_, P_ + off_.emb_w_col, P_ + off_.emb_b_col, P_ + off_.emb_u_miss, ep_,
                 cells_.stream, c0, c1);
    } else {
      const IclGridOffsets& o = off_.grid[L - 1];
      IclGridLayerCache& G = ws_.grid[L - 1];
      // Each grid layer uses salt 8L for feature attention, 8L + 1 for sample attention and 8L + 2
      // for the feed-forward (16, 17 and 18 for layer 2), so the three masks differ.
      const uint64_t salt = 8 * static_cast<uint64_t>(L - 1);
      AttentionOutputRows(P_, o.sa, cells_, G.sa_attn.data(), salt + 1, c0, c1);
      FfnRows(P_, o.ff, cells_, G.ff_xhat.data(), G.ff_rstd.data(), G.ff_pre.data(),
              ws_.ffn_hidden.data(), MD_, salt + 2, c0, c1);
    }
    if (L < dims_.grid_layers) {
      const IclGridOffsets& o = off_.grid[L];
      IclGridLayerCache& G = ws_.grid[L];
      const uint64_t salt = 8 * static_cast<uint64_t>(L);
      AttentionInputRows(P_, o.fa, cells_, G.fa_xhat.data(), G.fa_rstd.data(), G.fa_q.data(),
                         G.fa_k.data(), G.fa_v.data(), c0, c1);
      // Feature attention needs only keys from the same row, so it runs inside the block with no
      // barrier.
      FeatureAttentionRows(dims_, G.fa_q.data(), G.fa_k.data(), G.fa_v.data(), G.fa_attn.data(),
                           r0, r1, scratch);
      AttentionOutputRows(P_, o.fa, cells_, G.fa_attn.data(), salt, c0, c1);
      AttentionInputRows(P_, o.sa, cells_, G.sa_xhat.data(), G.sa_rstd.data(), G.sa_q.data(),
                         G.sa_k.data(), G.sa_v.data(), c0, c1);
      // The sample-attention inputs of layer L are now written, and the attention itself runs
      // after the next barrier.
      return;
    }
    // Row pooling and the label embedding, then the first row layer's inputs (or the head).
    const int64_t R = dims_.row_dim;
    const int64_t CD = static_cast<int64_t>(dims_.cls_queries) * D_;
    // The normalized cells serve directly as the pooling keys, and also as the input to the value
    // product.
    float* norm = ws_.cell_norm.data();
    LayerNormForwardRows(cells_.stream, P_ + off_.rc_ln_g, P_ + off_.rc_ln_b, ws_.rc_xhat.data(),
                         ws_.rc_rstd.data(), norm, c0, c1, dims_.d_model);
    GemmRows(norm, P_ + off_.rc_wc, ws_.rc_values.data(), c0, c1, D_, D_, false);
    PoolRows(dims_, norm, ws_.rc_values.data(), P_ + off_.rc_u, ws_.rc_probs.data(),
             ws_.rc_pooled.data(), r0, r1);
    // A row's C pooled vectors are contiguous, so one product of C * d_model inputs (256 for 4
    // queries at d_model 64) gives its row_dim base.
    GemmRows(ws_.rc_pooled.data(), P_ + off_.rc_wz, ws_.row_base.data(), r0, r1, CD, R, false);
    AddBiasRows(ws_.row_base.data(), P_ + off_.rc_bz, r0, r1, dims_.row_dim);
    EmbedLabels(dims_, model_, off_, ep_, ws_.row_base.data(), rows_.stream, r0, r1);
    // With zero ICL layers this goes straight to the head.
    RowInputsOrHead(0, r0, r1);
  }

  // Rows [r0, r1) from the row attention of ICL layer L to the next one (or through the head).
  void RowSteps(int32_t L, int64_t r0, int64_t r1) {
    const IclRowLayerOffsets& o = off_.icl[L];
    IclLayerCache& T = ws_.icl[L];
    // Row layers use salts from 1000 upward, one for attention and the next for the feed-forward.
    const uint64_t salt = 8 * static_cast<uint64_t>(L) + 1000;
    AttentionOutputRows(P_, o.at, rows_, T.at_attn.data(), salt, r0, r1);
    FfnRows(P_, o.ff, rows_, T.ff_xhat.data(), T.ff_rstd.data(), T.ff_pre.data(),
            ws_.ffn_hidden.data(), MR_, salt + 1, r0, r1);
    RowInputsOrHead(L + 1, r0, r1);
  }

  // Either the attention inputs of row layer L are written, or, after the last layer, the final
  // layer norm and head produce n_out outputs per row.
  void RowInputsOrHead(int32_t L, int64_t r0, int64_t r1) {
    if (L < dims_.icl_layers) {
      IclLayerCache& T = ws_.icl[L];
      AttentionInputRows(P_, off_.icl[L].at, rows_, T.at_xhat.data(), T.at_rstd.data(),
                         T.at_q.data(), T.at_k.data(), T.at_v.data(), r0, r1);
      return;
    }
    LayerNormForwardRows(rows_.stream, P_ + off_.hd_ln_g, P_ + off_.hd_ln_b, ws_.hd_xhat.data(),
                         ws_.hd_rstd.data(), rows_.norm, r0, r1, dims_.row_dim);
    GemmRows(rows_.norm, P_ + off_.hd_w, ws_.outputs.data(), r0, r1, dims_.row_dim, dims_.n_out,
             false);
    AddBiasRows(ws_.outputs.data(), P_ + off_.hd_b, r0, r1, dims_.n_out);
  }

  const IclDims& dims_;
  const IclModel& model_;
  const IclTensorOffsets off_;
  const IclEpisode& ep_;
  IclWorkspace& ws_;
  const float* P_;
  const int64_t N_, F_, D_, MD_, MR_;
  const SublayerStream cells_, rows_;
  // The block and chunk counts are set once in the constructor and shared read-only by all
  // threads.
  int64_t cell_block_ = 1, sa_chunks_ = 1, at_chunks_ = 1;
};

}  // namespace

void ForwardEpisode(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                    IclWorkspace& ws, float dropout, uint64_t seed, uint64_t step) {
  // Buffers grow to fit this episode's rows and this model's layer counts before any thread
  // starts.
  ws.Reserve(dims, episode.n_rows);
  const size_t threads = static_cast<size_t>(omp_get_max_threads());
  // Scratch is only ever added, so the vector is never shrunk here.
  if (ws.thread_scratch.size() < threads) ws.thread_scratch.resize(threads);
  // The pass is built before the region, so every thread shares one object along with its guard
  // and counts.
  ForwardPass pass(dims, model, episode, ws, dropout, seed, step);
#pragma omp parallel
  pass.Thread();
  // After all threads have left the region, the guard's Rethrow is called.
  pass.guard.Rethrow();
}

}  // namespace ferrowick
