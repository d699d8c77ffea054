/*
 * Computes one episode's parameter gradients by running the whole backward pass inside one OpenMP
 * region. The order is: the output head, the row layers from last to first, the pooling step that
 * maps cell vectors to row vectors (with the label embedding), the grid layers from last to first,
 * and the cell embedding. BackwardPass packs transposed weights once and splits each step into
 * phases. Each phase is a Works list of independent items (row blocks, column chunks, attention
 * tasks) dealt out one at a time, and the barrier ending each Phase is the only synchronisation
 * between them. Within each stream, every sublayer reuses the same workspace buffers (norm,
 * d_norm, d_out and the rest), so correctness rests on phase order. The free functions at the end
 * run the pooling, embedding and attention backward steps as standalone parallel calls.
 */
#include "icl/episode_backward.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "icl/dense_kernels.h"
#include "icl/tensor_offsets.h"

namespace ferrowick {

namespace {

// The backward steps of the sublayers as range functions: rows [b, e) of a row-wise step, columns
// [b, e) of a column sum, rows [b, e) of C of a weight gradient. Each computes its outputs with the
// arithmetic and order of its kernel.

// Rows [b, e) of the pooling step's cell side.
void PoolingBackwardRows(const IclDims& dims, const float* probs, const float* d_pooled,
                         const float* values, const float* queries, float* d_keys,
                         float* d_values, float* score_grad, int64_t b, int64_t e) {
  // Per row and class query this does a softmax backward over the F cells. Each cell's value row
  // gets p·dO added, the raw dP = v·dO is stored in score_grad, and that is turned into score
  // gradients whose scaled multiple of the query is added into the cell's key gradient. d_keys and
  // d_values are only added to, so the caller must zero them for these rows.
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t C = dims.cls_queries;
  // The attention scale, e.g. d_model = 64 gives 0.125; it must match the forward scores.
  const float s_rc = 1.0f / sqrtf(static_cast<float>(dims.d_model));
  for (int64_t r = b; r < e; ++r) {
    for (int64_t q = 0; q < C; ++q) {
      const float* p = probs + (r * C + q) * F;
      const float* dO = d_pooled + (r * C + q) * D;
      float* sg = score_grad + (r * C + q) * F;
      // sg holds dP until the score gradients replace it.
      for (int64_t c = 0; c < F; ++c) {
        // Cells are row-major: cell c of row r starts at (r·F + c)·D.
        const int64_t cell = (r * F + c) * D;
        float* dvc = d_values + cell;
        const float* vc = values + cell;
        float dp = 0.0f;
        for (int64_t t = 0; t < D; ++t) {
          // Every query q adds into the same cell's value gradient, so this sums over all C
          // queries.
          dvc[t] = p[c] * dO[t] + dvc[t];
          dp = vc[t] * dO[t] + dp;
        }
        sg[c] = dp;
      }
      // The sum of dP·p is accumulated in double and rounded once before use.
      double s2 = 0.0;
      for (int64_t c = 0; c < F; ++c) s2 += static_cast<double>(sg[c]) * static_cast<double>(p[c]);
      const float f2 = static_cast<float>(s2);
      // Softmax backward: with p = (0.5, 0.5) and dP = (1, 3), the sum is 2 and the score
      // gradients become (-0.5, 0.5).
      for (int64_t c = 0; c < F; ++c) sg[c] = (sg[c] - f2) * p[c];
      // The query vectors are shared by every row, so only q selects u.
      const float* u = queries + q * D;
      for (int64_t c = 0; c < F; ++c) {
        const float a = sg[c] * s_rc;
        float* dk = d_keys + (r * F + c) * D;
        // Score gradient times scale times the query, added to the cell's key gradient (the keys
        // are the cells themselves).
        for (int64_t t = 0; t < D; ++t) dk[t] = a * u[t] + dk[t];
      }
    }
  }
}

// Elements [b, e) of the rc.u side (element q·D + t): rows, then columns, ascending.
void PoolingQueryGradRange(const IclDims& dims, int32_t n_rows, const float* keys,
                           const float* score_grad, float* d_queries, int64_t b, int64_t e) {
  // Items index the flattened C×D query gradient, so one range can span two queries.
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  const int64_t C = dims.cls_queries;
  const float s_rc = 1.0f / sqrtf(static_cast<float>(dims.d_model));
  // Example with D = 64, b = 100, e = 116: only q = 1 runs, over t from 36 to 52; q = 2 starts at
  // 128 and stops the loop.
  for (int64_t q = b / D; q * D < e; ++q) {
    const int64_t t0 = std::max(b, q * D) - q * D;
    const int64_t t1 = std::min(e, (q + 1) * D) - q * D;
    float* du = d_queries + q * D;
    // Sums over every row, so score_grad must be complete for all rows before any item runs.
    for (int64_t r = 0; r < n_rows; ++r) {
      const float* sg = score_grad + (r * C + q) * F;
      for (int64_t c = 0; c < F; ++c) {
        const float a = sg[c] * s_rc;
        const float* kc = keys + (r * F + c) * D;
        for (int64_t t = t0; t < t1; ++t) du[t] = a * kc[t] + du[t];
      }
    }
  }
}

// Components [b, e) of the label embedding's gradients (d: the row gradient at the embedding).
void LabelGradRange(const IclDims& dims, const IclModel& model, const IclTensorOffsets& off,
                    const IclEpisode& episode, const float* d, float* grad, int64_t b,
                    int64_t e) {
  // Context rows (r < n_ctx) feed the label weights; the remaining rows feed lb_u_null. Each
  // component j is summed over rows in ascending order.
  const int64_t R = dims.row_dim;
  const int64_t nc = episode.n_ctx;
  float* gw = grad + off.lb_w;
  if (dims.is_classification) {
    for (int64_t r = 0; r < nc; ++r) {
      // Classification: the context row's gradient is added to the weight row of its class, so
      // rows with the same class add into the same row of gw.
      float* gk = gw + IclLabelClass(episode.labels[r], dims.n_classes) * R;
      const float* dr = d + r * R;
      for (int64_t j = b; j < e; ++j) gk[j] = dr[j] + gk[j];
    }
  } else {
    float* gb = grad + off.lb_by;
    for (int64_t j = b; j < e; ++j) {
      double a = 0.0, s = 0.0;
      for (int64_t r = 0; r < nc; ++r) {
        // Regression: the label is standardised with the model's mean and std. The weight gradient
        // sums z·d and the bias gradient sums d, both in double.
        const double z =
            (static_cast<double>(episode.labels[r]) - model.label_mean) / model.label_std;
        const double dj = static_cast<double>(d[r * R + j]);
        a += z * dj;
        s += dj;
      }
      gw[j] = static_cast<float>(a) + gw[j];
      gb[j] = static_cast<float>(s) + gb[j];
    }
  }
  // Rows from n_ctx on carry no label, so their gradients sum into the single null vector.
  float* gu = grad + off.lb_u_null;
  for (int64_t j = b; j < e; ++j) {
    double u = 0.0;
    for (int64_t r = nc; r < episode.n_rows; ++r) u += static_cast<double>(d[r * R + j]);
    gu[j] = static_cast<float>(u) + gu[j];
  }
}

// Elements [b, e) of emb.w_col and emb.b_col (element c·D + j), rows ascending.
void ColumnEmbeddingGradRange(const IclDims& dims, const IclEpisode& episode, const float* d,
                              float* gw, float* gb, int64_t b, int64_t e) {
  const int64_t F = dims.n_cols;
  const int64_t D = dims.d_model;
  // Example with D = 32, b = 16, e = 48: column 0 covers j in [16, 32) and column 1 covers j in
  // [0, 16).
  for (int64_t c = b / D; c * D < e; ++c) {
    const int64_t j0 = std::max(b, c * D) - c * D;
    const int64_t j1 = std::min(e, (c + 1) * D) - c * D;
    float* w = gw + c * D;
    float* bb = gb + c * D;
    for (int64_t r = 0; r < episode.n_rows; ++r) {
      const int64_t i = r * F + c;
      // The cell embedding is x·w_col + b_col per column, so w gets x·d and b gets d.
      const float xi = episode.x[i];
      const float* di = d + i * D;
      for (int64_t j = j0; j < j1; ++j) {
        w[j] = xi * di[j] + w[j];
        bb[j] = di[j] + bb[j];
      }
    }
  }
}

// Components [b, e) of emb.u_miss: the missing cells ascending.
void MissingEmbeddingGradRange(const IclDims& dims, const IclEpisode& episode, const float* d,
                               float* gu, int64_t b, int64_t e) {
  const int64_t D = dims.d_model;
  const int64_t cells = static_cast<int64_t>(episode.n_rows) * dims.n_cols;
  // Sixteen components share one pass over all cells, so the missing flags are scanned once per
  // block rather than once per component.
  constexpr int64_t kBlock = 16;
  for (int64_t j0 = b; j0 < e; j0 += kBlock) {
    // The last block may be short, e.g. b = 0, e = 40 gives blocks of 16, 16 and 8.
    const int64_t nb = e - j0 < kBlock ? e - j0 : kBlock;
    double u[kBlock] = {};
    for (int64_t i = 0; i < cells; ++i) {
      // Only cells flagged missing use u_miss, so only their gradients are summed.
      if (episode.missing[i] == 0) continue;
      const float* di = d + i * D + j0;
      for (int64_t q = 0; q < nb; ++q) u[q] += static_cast<double>(di[q]);
    }
    for (int64_t q = 0; q < nb; ++q) gu[j0 + q] = static_cast<float>(u[q]) + gu[j0 + q];
  }
}

// A callable taking an item index, held by reference: the works of a phase without copies or
// allocations.
class ItemFn {
 public:
  ItemFn() = default;
  // Stores the address of f and a captureless lambda that casts back to F. f must outlive every
  // call, which is why the works below are named locals or members.
  template <typename F>
  explicit ItemFn(F& f) : obj_(&f), call_([](void* o, int64_t i) { (*static_cast<F*>(o))(i); }) {}
  void operator()(int64_t i) const { call_(obj_, i); }

 private:
  void* obj_ = nullptr;
  void (*call_)(void*, int64_t) = nullptr;
};

// The works of one phase: each a count of independent items.
class Works {
 public:
  template <typename F>
  Works& Add(int64_t count, F& f) {
    // Empty works take no slot. There are at most kMax = 16 works per phase.
    if (count > 0) {
      count_[n_] = count;
      run_[n_] = ItemFn(f);
      ++n_;
    }
    return *this;
  }
  int64_t Total() const {
    int64_t t = 0;
    for (int i = 0; i < n_; ++i) t += count_[i];
    return t;
  }
  // Maps a phase-wide item to its work, e.g. counts (3, 5) and item 4 run item 1 of the second
  // work. An item at or past Total does nothing.
  void Run(int64_t item) const {
    for (int i = 0; i < n_; ++i) {
      if (item < count_[i]) return run_[i](item);
      item -= count_[i];
    }
  }

 private:
  static constexpr int kMax = 16;
  int64_t count_[kMax] = {};
  ItemFn run_[kMax];
  int n_ = 0;
};

// Ceiling division: 100 columns in chunks of 16 give 7 items.
inline int64_t Chunks(int64_t n, int64_t chunk) { return (n + chunk - 1) / chunk; }

// Columns (or rows of C) per item of the column-wise steps, rows per block of the row-wise ones.
constexpr int64_t kColumnChunk = 16;
// Cell-stream blocks hold about 128 cells rounded down to whole rows; row-stream blocks hold 16
// rows.
constexpr int64_t kBlockCells = 128;
constexpr int64_t kBlockRows = 16;

// [b, e) of item i when n things go in items of chunk.
inline void ItemRange(int64_t i, int64_t n, int64_t chunk, int64_t& b, int64_t& e) {
  // Example: i = 6, n = 100, chunk = 16 gives [96, 100).
  b = i * chunk;
  e = std::min(n, b + chunk);
}

// Buffers of one stream's backward steps (the cells' or the rows').
struct StreamBuffers {
  // d_stream holds the residual-stream gradient carried between sublayers and d_out its
  // dropout-applied copy. d_norm is the gradient at a layer norm's output and norm that output
  // recomputed. d_hidden, d_attn and dq, dk, dv are the inner gradients of the FFN and attention.
  // Each buffer is rows × width, except d_hidden, which is rows × hidden.
  float* d_stream;
  float* d_out;
  float* d_norm;
  float* norm;
  float* d_hidden;
  float* d_attn;
  float* dq;
  float* dk;
  float* dv;
  int64_t rows;
  int64_t width;
  int64_t hidden;
  // For the cell stream this is whole rows of cells, so a block never splits a row's features.
  int64_t block;  // stream rows per block of the row-wise steps
};

// What the forward pass kept of an attention sublayer.
struct AttentionKept {
  // Normalised inputs, inverse std, projections and attention output saved by the forward pass for
  // one attention sublayer.
  const float* xhat;
  const float* rstd;
  const float* q;
  const float* k;
  const float* v;
  const float* attn;
};

// b and e are episode rows, not cells. Each (row, head) task finds its gradient slices at the same
// offset its q slice has in kept.q.
void FeatureAttentionBackwardRows(const IclDims& dims, const AttentionKept& kept,
                                  const StreamBuffers& s, int64_t b, int64_t e,
                                  AttentionScratch& scratch) {
  for (int64_t r = b; r < e; ++r) {
    for (int32_t h = 0; h < dims.heads; ++h) {
      const AttentionTask t =
          FeatureAttentionTask(dims, static_cast<int32_t>(r), h, kept.q, kept.k, kept.v);
      const int64_t off = t.q - kept.q;
      AttentionBackwardTask(
          t, AttentionGrads{s.d_attn + off, t.q_stride, s.dq + off, s.dk + off, s.dv + off},
          scratch);
    }
  }
}

void SharedAttentionBackward(const AttentionTask& t, const float* q, const float* d_attn,
                             float* dq, float* dk, float* dv, AttentionScratch& scratch) {
  // The task's q pointer fixes the offset; d_attn, dq, dk and dv share the layout of q.
  const int64_t off = t.q - q;
  AttentionBackwardTask(t, AttentionGrads{d_attn + off, t.q_stride, dq + off, dk + off, dv + off},
                        scratch);
}

// Feature attention is within a row; sample and row attention run across rows, so their tasks need
// every row's inputs first.
enum class AttentionKind { kFeature, kSample, kRow };

// The backward pass as one parallel region: each phase is a list of independent works (blocks of
// rows of row-wise steps, shares of the columns of column sums or of the rows of weight
// gradients, attention tasks) handed out one item at a time, and a barrier separates phases only
// where a step needs what another produces for every row.
class BackwardPass {
 public:
  // Sets up buffers and the packing plan. Only the head's weight is packed here; every thread of
  // the region must then call Thread.
  BackwardPass(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
               IclWorkspace& ws, const float* d_out, std::vector<float>& grad, float dropout,
               uint64_t seed, uint64_t step)
      : dims_(dims),
        model_(model),
        off_(dims, model),
        ep_(episode),
        ws_(ws),
        d_y_(d_out),
        P_(model.params.data()),
        G_(grad.data()),
        dropout_(dropout),
        seed_(seed),
        step_(step),
        N_(episode.n_rows),
        F_(dims.n_cols),
        D_(dims.d_model),
        R_(dims.row_dim),
        O_(dims.n_out),
        CD_(static_cast<int64_t>(dims.cls_queries) * dims.d_model) {
    const int64_t MD = static_cast<int64_t>(dims.ffn_mult) * D_;
    const int64_t MR = static_cast<int64_t>(dims.ffn_mult) * R_;
    // Example: F = 10 gives 12 rows (120 cells) per block; F above 128 gives one row per block.
    cell_rows_ = std::max<int64_t>(1, kBlockCells / std::max<int64_t>(1, F_));
    cells_ = StreamBuffers{ws.d_cell_stream.data(), ws.d_cell_out.data(), ws.d_cell_norm.data(),
                           ws.cell_norm.data(),     ws.d_cell_hidden.data(), ws.d_cell_attn.data(),
                           ws.d_cell_q.data(),      ws.d_cell_k.data(),   ws.d_cell_v.data(),
                           N_ * F_,                 D_,                   MD,
                           cell_rows_ * F_};
    rows_ = StreamBuffers{ws.d_row_stream.data(), ws.d_row_out.data(), ws.d_row_norm.data(),
                          ws.row_norm.data(),     ws.d_row_hidden.data(), ws.d_row_attn.data(),
                          ws.d_row_q.data(),      ws.d_row_k.data(),   ws.d_row_v.data(),
                          N_,                     R_,                  MR,
                          kBlockRows};
    // Every weight that an input gradient multiplies by transposed, packed once per pass: the
    // head's (tiny) here, the others by the first phase.
    size_t at = 0;
    // Records a weight of n×k at src whose transpose goes at offset at, and returns its index in
    // packs_.
    auto add = [&](size_t src, int64_t n, int64_t k) {
      packs_.push_back(Pack{src, n, k, at});
      at += static_cast<size_t>(n * k);
      return packs_.size() - 1;
    };
    auto attention = [&](const IclAttentionOffsets& o, int64_t w) {
      AttentionPack a;
      a.wo = add(o.wo, w, w);
      a.wq = add(o.wq, w, w);
      a.wk = add(o.wk, w, w);
      a.wv = add(o.wv, w, w);
      return a;
    };
    // Added first so it is index 0; Head packs indices 1 onward in parallel.
    hd_pack_ = add(off_.hd_w, R_, O_);
    for (const IclGridOffsets& o : off_.grid) {
      LayerPacks p;
      p.a = attention(o.fa, D_);
      p.b = attention(o.sa, D_);
      p.w2 = add(o.ff.w2, MD, D_);
      p.w1 = add(o.ff.w1, D_, MD);
      grid_packs_.push_back(p);
    }
    for (const IclRowLayerOffsets& o : off_.icl) {
      LayerPacks p;
      p.a = attention(o.at, R_);
      p.w2 = add(o.ff.w2, MR, R_);
      p.w1 = add(o.ff.w1, R_, MR);
      icl_packs_.push_back(p);
    }
    wz_pack_ = add(off_.rc_wz, CD_, R_);
    wc_pack_ = add(off_.rc_wc, D_, D_);
    // The packed buffer only grows, so a later larger model reallocates it and a smaller one
    // reuses it.
    if (ws.packed_weights.size() < at) ws.packed_weights.resize(at);
    packed_ = ws.packed_weights.data();
    PackOne(hd_pack_);
    // One flag per scratch entry, indexed by OpenMP thread number.
    ready_.assign(ws.thread_scratch.size(), 0);
  }

  // Run by every thread of the region.
  void Thread() {
    AttentionScratch& scratch = ws_.thread_scratch[static_cast<size_t>(omp_get_thread_num())];
    // Scratch is sized for the widest head of either stream and the longest key list (context rows
    // or columns).
    const int32_t width = std::max(dims_.d_model, dims_.row_dim) / dims_.heads;
    // Records whether Reserve succeeded as reported by guard.Run; Phase reads this flag.
    ready_[static_cast<size_t>(omp_get_thread_num())] =
        guard.Run([&] { scratch.Reserve(width, std::max<int64_t>(ep_.n_ctx, F_)); });
    Head();
    for (int32_t L = dims_.icl_layers - 1; L >= 0; --L) {
      const IclRowLayerOffsets& o = off_.icl[L];
      const IclLayerCache& T = ws_.icl[L];
      // Each sublayer passes a distinct dropout salt, e.g. row layer 2 uses 1016 for attention and
      // 1017 for its FFN, grid layer 2 uses 16, 17 and 18.
      const uint64_t salt = 8 * static_cast<uint64_t>(L) + 1000;
      Ffn(rows_, o.ff, icl_packs_[L], T.ff_pre.data(), T.ff_xhat.data(), T.ff_rstd.data(),
          salt + 1);
      const AttentionKept kept{T.at_xhat.data(), T.at_rstd.data(), T.at_q.data(),
                               T.at_k.data(),    T.at_v.data(),    T.at_attn.data()};
      // At layer 0 the row stream's gradient becomes the row-base gradient, which is copied and
      // followed by the pooling step.
      Attention(rows_, o.at, icl_packs_[L].a, kept, salt, AttentionKind::kRow, L == 0);
    }
    // With no row layers the head's stream gradient is itself the row-base gradient, copied in its
    // own phase before PoolingFirst.
    if (dims_.icl_layers == 0) {
      auto copy = [&](int64_t i) {
        int64_t b, e;
        ItemRange(i, N_, kBlockRows, b, e);
        CopyRowBase(b, e);
      };
      Works w;
      Phase(w.Add(Chunks(N_, kBlockRows), copy));
      Works p;
      PoolingFirst(p);
    }
    // Needs the score and value gradients PoolingFirst produced for every row.
    Pooling();
    for (int32_t L = dims_.grid_layers - 1; L >= 0; --L) {
      const IclGridOffsets& o = off_.grid[L];
      const IclGridLayerCache& Z = ws_.grid[L];
      const uint64_t salt = 8 * static_cast<uint64_t>(L);
      Ffn(cells_, o.ff, grid_packs_[L], Z.ff_pre.data(), Z.ff_xhat.data(), Z.ff_rstd.data(),
          salt + 2);
      const AttentionKept sa{Z.sa_xhat.data(), Z.sa_rstd.data(), Z.sa_q.data(),
                             Z.sa_k.data(),    Z.sa_v.data(),    Z.sa_attn.data()};
      Attention(cells_, o.sa, grid_packs_[L].b, sa, salt + 1, AttentionKind::kSample, false);
      const AttentionKept fa{Z.fa_xhat.data(), Z.fa_rstd.data(), Z.fa_q.data(),
                             Z.fa_k.data(),    Z.fa_v.data(),    Z.fa_attn.data()};
      // At layer 0 the cell-stream gradient is complete after this sublayer, so the embedding
      // gradients join its column phase.
      Attention(cells_, o.fa, grid_packs_[L].a, fa, salt, AttentionKind::kFeature, L == 0);
    }
    if (dims_.grid_layers == 0) {
      Works w;
      Embedding(w);
      Phase(w);
    }
  }

  ParallelGuard guard;

 private:
  struct Pack {
    size_t src;
    int64_t n, k;  // the weight is n x k; its transpose (k x n) goes to dst
    size_t dst;
  };
  struct AttentionPack {
    size_t wo = 0, wq = 0, wk = 0, wv = 0;
  };
  struct LayerPacks {
    AttentionPack a, b;  // grid layers: fa, sa; row layers: at
    size_t w2 = 0, w1 = 0;
  };

  // Transposes an n×k row-major weight into k×n, e.g. n = 2, k = 3 puts b[j·3 + r] at bt[r·2 + j].
  void PackOne(size_t i) const {
    const Pack& p = packs_[i];
    const float* b = P_ + p.src;
    float* bt = packed_ + p.dst;
    for (int64_t r = 0; r < p.k; ++r) {
      for (int64_t j = 0; j < p.n; ++j) bt[r * p.n + j] = b[j * p.k + r];
    }
  }
  const float* Packed(size_t i) const { return packed_ + packs_[i].dst; }

  // Runs the works of one phase, then waits for every thread. A thread whose scratch could not be
  // sized takes no work.
  void Phase(const Works& works) {
    // An omp for with dynamic scheduling of one item, ending in its implicit barrier. Every thread
    // must reach every Phase call in the same order, including threads that skip work.
    const int64_t total = works.Total();
    const bool ready = ready_[static_cast<size_t>(omp_get_thread_num())] != 0;
#pragma omp for schedule(dynamic, 1)
    for (int64_t i = 0; i < total; ++i) {
      // Once any item has failed, the remaining items are skipped but the loop still reaches the
      // barrier.
      if (ready && !guard.Failed()) guard.Run([&] { works.Run(i); });
    }
  }

  AttentionScratch& Scratch() const {
    return ws_.thread_scratch[static_cast<size_t>(omp_get_thread_num())];
  }

  // Items over blocks of a stream's rows, and over column chunks of a width.
  template <typename Body>
  static auto Blocks(const StreamBuffers& s, Body& body) {
    // Captures s and body by reference, so both must outlive the Works that holds this lambda.
    return [&s, &body](int64_t i) {
      int64_t b, e;
      ItemRange(i, s.rows, s.block, b, e);
      body(b, e);
    };
  }
  template <typename Body>
  static auto Columns(int64_t n, Body& body) {
    return [n, &body](int64_t i) {
      int64_t b, e;
      ItemRange(i, n, kColumnChunk, b, e);
      body(b, e);
    };
  }

  // Copies rows [b, e) of the stream gradient into d_out and applies dropout over the same element
  // range with this sublayer's salt. d_stream is left as is for the layer norm backward that
  // follows.
  void DropoutCopy(const StreamBuffers& s, int64_t b, int64_t e, uint64_t salt) const {
    std::memcpy(s.d_out + b * s.width, s.d_stream + b * s.width,
                static_cast<size_t>((e - b) * s.width) * sizeof(float));
    ApplyDropoutRange(s.d_out, b * s.width, e * s.width, dropout_, seed_, step_, salt);
  }

  // Phase one packs every other weight alongside the head's row steps; phase two adds the head's
  // weight, bias and layer-norm gradients.
  void Head() {
    const int32_t Ri = dims_.row_dim;
    const StreamBuffers& s = rows_;
    // Item i packs weight i + 1, skipping the head's, which the constructor packed.
    auto pack = [&](int64_t i) { PackOne(static_cast<size_t>(i) + 1); };
    auto rows = [&](int64_t b, int64_t e) {
      // d_norm = d_y times the head weight transposed. A false final flag overwrites C; a true one
      // adds to it.
      GemmTransBRows(d_y_, Packed(hd_pack_), s.d_norm, b, e, O_, R_, false);
      // Recomputes the layer norm's output from the saved normalised input, for the weight
      // gradient of the next phase.
      LayerNormReapplyRows(ws_.hd_xhat.data(), P_ + off_.hd_ln_g, P_ + off_.hd_ln_b, s.norm, b,
                           e, Ri);
      // The head's stream gradient starts here, so these rows are cleared before the layer norm
      // backward writes into them.
      std::memset(s.d_stream + b * R_, 0, static_cast<size_t>((e - b) * R_) * sizeof(float));
      LayerNormBackwardRows(s.d_norm, ws_.hd_xhat.data(), ws_.hd_rstd.data(), P_ + off_.hd_ln_g,
                            s.d_stream, b, e, Ri);
    };
    auto row_items = Blocks(s, rows);
    Works first;
    Phase(first.Add(static_cast<int64_t>(packs_.size()) - 1, pack)
              .Add(Chunks(N_, s.block), row_items));
    auto w = [&](int64_t b, int64_t e) {
      // Rows [b, e) of the R×O weight gradient = norm transposed times d_y, added to grad.
      GemmTransARows(s.norm, d_y_, G_ + off_.hd_w, N_, R_, O_, b, e, true);
    };
    // The bias gradient is only O columns, so one item does all of it.
    auto bias = [&](int64_t) {
      BiasGradColumnRange(d_y_, G_ + off_.hd_b, N_, static_cast<int32_t>(O_), 0, O_);
    };
    auto ln = [&](int64_t b, int64_t e) {
      LayerNormBackwardColumnRange(s.d_norm, ws_.hd_xhat.data(), G_ + off_.hd_ln_g,
                                   G_ + off_.hd_ln_b, N_, Ri, b, e);
    };
    auto w_items = Columns(R_, w);
    auto ln_items = Columns(R_, ln);
    Works second;
    Phase(second.Add(Chunks(R_, kColumnChunk), w_items)
              .Add(1, bias)
              .Add(Chunks(R_, kColumnChunk), ln_items));
  }

  // Row steps go from the stream gradient through dropout, W2, GELU, W1 and the layer norm back
  // into d_stream. Column sums follow after a barrier, since they sum over every row.
  void Ffn(const StreamBuffers& s, const IclFfnOffsets& o, const LayerPacks& pk,
           const float* pre, const float* xhat, const float* rstd, uint64_t salt) {
    const int32_t wi = static_cast<int32_t>(s.width);
    const int32_t hi = static_cast<int32_t>(s.hidden);
    float* h = ws_.ffn_hidden.data();
    auto rows = [&](int64_t b, int64_t e) {
      DropoutCopy(s, b, e, salt);
      // Recomputes the hidden activation for these rows; the W2 gradient needs it for every row in
      // the next phase.
      GeluForwardRange(pre, h, b * s.hidden, e * s.hidden);
      GemmTransBRows(s.d_out, Packed(pk.w2), s.d_hidden, b, e, s.width, s.hidden, false);
      // Multiplies d_hidden in place by the GELU derivative at the saved pre-activation.
      GeluBackwardRange(pre, s.d_hidden, b * s.hidden, e * s.hidden);
      LayerNormReapplyRows(xhat, P_ + o.ln_g, P_ + o.ln_b, s.norm, b, e, wi);
      GemmTransBRows(s.d_hidden, Packed(pk.w1), s.d_norm, b, e, s.hidden, s.width, false);
      // Must come after DropoutCopy read d_stream, since both use these rows of the same buffer.
      LayerNormBackwardRows(s.d_norm, xhat, rstd, P_ + o.ln_g, s.d_stream, b, e, wi);
    };
    auto row_items = Blocks(s, rows);
    Works first;
    Phase(first.Add(Chunks(s.rows, s.block), row_items));
    auto b2 = [&](int64_t b, int64_t e) { BiasGradColumnRange(s.d_out, G_ + o.b2, s.rows, wi, b, e); };
    auto w2 = [&](int64_t b, int64_t e) {
      // Rows of the hidden×width W2 gradient = h transposed times d_out.
      GemmTransARows(h, s.d_out, G_ + o.w2, s.rows, s.hidden, s.width, b, e, true);
    };
    auto b1 = [&](int64_t b, int64_t e) {
      BiasGradColumnRange(s.d_hidden, G_ + o.b1, s.rows, hi, b, e);
    };
    auto w1 = [&](int64_t b, int64_t e) {
      // Rows of the width×hidden W1 gradient = norm transposed times d_hidden.
      GemmTransARows(s.norm, s.d_hidden, G_ + o.w1, s.rows, s.width, s.hidden, b, e, true);
    };
    auto ln = [&](int64_t b, int64_t e) {
      LayerNormBackwardColumnRange(s.d_norm, xhat, G_ + o.ln_g, G_ + o.ln_b, s.rows, wi, b, e);
    };
    auto b2_items = Columns(s.width, b2);
    auto w2_items = Columns(s.hidden, w2);
    auto b1_items = Columns(s.hidden, b1);
    auto w1_items = Columns(s.width, w1);
    auto ln_items = Columns(s.width, ln);
    const int64_t cw = Chunks(s.width, kColumnChunk), ch = Chunks(s.hidden, kColumnChunk);
    Works second;
    Phase(second.Add(cw, b2_items)
              .Add(ch, w2_items)
              .Add(ch, b1_items)
              .Add(cw, w1_items)
              .Add(cw, ln_items));
  }

  // An attention sublayer. The feature attention's keys lie in each query's row, so its backward
  // runs inside the row-wise steps; the sample and row attention run between them.
  void Attention(const StreamBuffers& s, const IclAttentionOffsets& o, const AttentionPack& pk,
                 const AttentionKept& kept, uint64_t salt, AttentionKind kind, bool last) {
    const int32_t wi = static_cast<int32_t>(s.width);
    // Dropout, then back through Wo into d_attn. dq, dk and dv for these rows are cleared because
    // the attention tasks write into them.
    auto before = [&](int64_t b, int64_t e) {
      DropoutCopy(s, b, e, salt);
      GemmTransBRows(s.d_out, Packed(pk.wo), s.d_attn, b, e, s.width, s.width, false);
      const size_t bytes = static_cast<size_t>((e - b) * s.width) * sizeof(float);
      std::memset(s.dq + b * s.width, 0, bytes);
      std::memset(s.dk + b * s.width, 0, bytes);
      std::memset(s.dv + b * s.width, 0, bytes);
    };
    auto after = [&](int64_t b, int64_t e) {
      // The first product overwrites d_norm; the key and value paths add to it, giving the sum of
      // the three input gradients.
      GemmTransBRows(s.dq, Packed(pk.wq), s.d_norm, b, e, s.width, s.width, false);
      GemmTransBRows(s.dk, Packed(pk.wk), s.d_norm, b, e, s.width, s.width, true);
      GemmTransBRows(s.dv, Packed(pk.wv), s.d_norm, b, e, s.width, s.width, true);
      LayerNormReapplyRows(kept.xhat, P_ + o.ln_g, P_ + o.ln_b, s.norm, b, e, wi);
      LayerNormBackwardRows(s.d_norm, kept.xhat, kept.rstd, P_ + o.ln_g, s.d_stream, b, e, wi);
    };
    auto wo = [&](int64_t b, int64_t e) {
      // Needs only the saved attention output and d_out, so it can run as soon as d_out exists.
      GemmTransARows(kept.attn, s.d_out, G_ + o.wo, s.rows, s.width, s.width, b, e, true);
    };
    auto wq = [&](int64_t b, int64_t e) {
      GemmTransARows(s.norm, s.dq, G_ + o.wq, s.rows, s.width, s.width, b, e, true);
    };
    auto wk = [&](int64_t b, int64_t e) {
      GemmTransARows(s.norm, s.dk, G_ + o.wk, s.rows, s.width, s.width, b, e, true);
    };
    auto wv = [&](int64_t b, int64_t e) {
      GemmTransARows(s.norm, s.dv, G_ + o.wv, s.rows, s.width, s.width, b, e, true);
    };
    auto ln = [&](int64_t b, int64_t e) {
      LayerNormBackwardColumnRange(s.d_norm, kept.xhat, G_ + o.ln_g, G_ + o.ln_b, s.rows, wi, b,
                                   e);
    };
    auto wo_items = Columns(s.width, wo);
    auto wq_items = Columns(s.width, wq);
    auto wk_items = Columns(s.width, wk);
    auto wv_items = Columns(s.width, wv);
    auto ln_items = Columns(s.width, ln);
    const int64_t cw = Chunks(s.width, kColumnChunk);
    const int64_t blocks = Chunks(s.rows, s.block);
    Works columns;
    columns.Add(cw, wo_items).Add(cw, wq_items).Add(cw, wk_items).Add(cw, wv_items).Add(cw, ln_items);
    // Feature attention needs only the block's own rows, so the steps before, the attention tasks
    // and the steps after run in one item per block, and a single column phase follows.
    if (kind == AttentionKind::kFeature) {
      auto rows = [&](int64_t b, int64_t e) {
        before(b, e);
        // Cell blocks hold whole rows (block is a multiple of F), so these divisions are exact.
        FeatureAttentionBackwardRows(dims_, kept, s, b / F_, e / F_, Scratch());
        after(b, e);
      };
      auto row_items = Blocks(s, rows);
      Works first;
      Phase(first.Add(blocks, row_items));
      if (last) Embedding(columns);
      Phase(columns);
      return;
    }
    // Sample and row attention read every row's d_attn, so the steps before need their own phase.
    auto before_items = Blocks(s, before);
    Works first;
    Phase(first.Add(blocks, before_items));
    const int32_t Ni = ep_.n_rows, Nc = ep_.n_ctx;
    // Item g covers column g / heads and head g % heads, e.g. with 4 heads g = 9 is column 2, head
    // 1.
    auto sample = [&](int64_t g) {
      SharedAttentionBackward(SampleAttentionTask(dims_, Ni, Nc, static_cast<int32_t>(g / dims_.heads),
                                                  static_cast<int32_t>(g % dims_.heads), kept.q,
                                                  kept.k, kept.v),
                              kept.q, s.d_attn, s.dq, s.dk, s.dv, Scratch());
    };
    auto row = [&](int64_t h) {
      SharedAttentionBackward(
          RowAttentionTask(dims_, Ni, Nc, static_cast<int32_t>(h), kept.q, kept.k, kept.v),
          kept.q, s.d_attn, s.dq, s.dk, s.dv, Scratch());
    };
    Works second;
    // The Wo gradient shares this phase with the attention tasks since d_out is already complete.
    second.Add(cw, wo_items);
    if (kind == AttentionKind::kSample) {
      second.Add(F_ * dims_.heads, sample);
    } else {
      second.Add(dims_.heads, row);
    }
    Phase(second);
    auto after_copy = [&](int64_t b, int64_t e) {
      after(b, e);
      // At layer 0 the finished row-stream gradient for these rows becomes the row-base gradient.
      if (last) CopyRowBase(b, e);
    };
    auto after_items = Blocks(s, after_copy);
    Works third;
    Phase(third.Add(blocks, after_items));
    Works fourth;
    // These column sums need s.norm and the input gradients written by the previous phase.
    fourth.Add(cw, wq_items).Add(cw, wk_items).Add(cw, wv_items).Add(cw, ln_items);
    if (last) {
      // PoolingFirst adds its own works to these and runs the phase, saving a barrier.
      PoolingFirst(fourth);
    } else {
      Phase(fourth);
    }
  }

  void CopyRowBase(int64_t b, int64_t e) {
    std::memcpy(ws_.d_row_base.data() + b * R_, rows_.d_stream + b * R_,
                static_cast<size_t>((e - b) * R_) * sizeof(float));
  }

  // With the row-base gradient complete: the label embedding's gradients, rc.bz and rc.Wz, and the
  // cell side of the pooling step up to the cell-stream gradient, added to works and run.
  void PoolingFirst(Works& works) {
    // Adds the label, rc.bz and rc.Wz gradients as column items, plus row items that take the
    // row-base gradient back through Wz, the pooling and Wc to the cell stream's gradient.
    const StreamBuffers& s = cells_;
    const int32_t Di = dims_.d_model;
    const float* d = ws_.d_row_base.data();
    auto labels = [&](int64_t b, int64_t e) { LabelGradRange(dims_, model_, off_, ep_, d, G_, b, e); };
    auto bz = [&](int64_t b, int64_t e) {
      BiasGradColumnRange(d, G_ + off_.rc_bz, N_, dims_.row_dim, b, e);
    };
    auto wz = [&](int64_t b, int64_t e) {
      GemmTransARows(ws_.rc_pooled.data(), d, G_ + off_.rc_wz, N_, CD_, R_, b, e, true);
    };
    auto rows = [&](int64_t i) {
      int64_t r0, r1;
      ItemRange(i, N_, cell_rows_, r0, r1);
      const int64_t c0 = r0 * F_, c1 = r1 * F_;
      // d_rc_pooled = row-base gradient times Wz transposed, one C·D vector per row.
      GemmTransBRows(d, Packed(wz_pack_), ws_.d_rc_pooled.data(), r0, r1, R_, CD_, false);
      LayerNormReapplyRows(ws_.rc_xhat.data(), P_ + off_.rc_ln_g, P_ + off_.rc_ln_b, s.norm, c0,
                           c1, Di);
      const size_t bytes = static_cast<size_t>((c1 - c0) * D_) * sizeof(float);
      // The pooling step only adds into d_rc_values and d_norm, so these cells are cleared first.
      std::memset(ws_.d_rc_values.data() + c0 * D_, 0, bytes);
      std::memset(s.d_norm + c0 * D_, 0, bytes);
      // The keys are the normalised cells, so their gradient goes straight into d_norm.
      PoolingBackwardRows(dims_, ws_.rc_probs.data(), ws_.d_rc_pooled.data(),
                          ws_.rc_values.data(), P_ + off_.rc_u, s.d_norm, ws_.d_rc_values.data(),
                          ws_.rc_score_grad.data(), r0, r1);
      // Adds the value path (values = norm × Wc) onto the key gradient already in d_norm.
      GemmTransBRows(ws_.d_rc_values.data(), Packed(wc_pack_), s.d_norm, c0, c1, D_, D_, true);
      // The cell-stream gradient starts here for these cells.
      std::memset(s.d_stream + c0 * D_, 0, bytes);
      LayerNormBackwardRows(s.d_norm, ws_.rc_xhat.data(), ws_.rc_rstd.data(), P_ + off_.rc_ln_g,
                            s.d_stream, c0, c1, Di);
    };
    auto label_items = Columns(R_, labels);
    auto bz_items = Columns(R_, bz);
    auto wz_items = Columns(CD_, wz);
    works.Add(Chunks(R_, kColumnChunk), label_items)
        .Add(Chunks(R_, kColumnChunk), bz_items)
        .Add(Chunks(CD_, kColumnChunk), wz_items)
        .Add(Chunks(N_, cell_rows_), rows);
    Phase(works);
  }

  // The pooling step's column sums: rc.u, rc.Wc and the rc layer norm's gain and bias.
  void Pooling() {
    // Column sums that need the score and value gradients of every row, left by PoolingFirst's
    // phase.
    const StreamBuffers& s = cells_;
    const int64_t cells = N_ * F_;
    const int32_t Ni = ep_.n_rows;
    auto u = [&](int64_t b, int64_t e) {
      // Uses the recomputed normalised cells in s.norm as keys; the next sublayer's row phase
      // overwrites them only after this phase's barrier.
      PoolingQueryGradRange(dims_, Ni, s.norm, ws_.rc_score_grad.data(), G_ + off_.rc_u, b, e);
    };
    auto wc = [&](int64_t b, int64_t e) {
      GemmTransARows(s.norm, ws_.d_rc_values.data(), G_ + off_.rc_wc, cells, D_, D_, b, e, true);
    };
    auto ln = [&](int64_t b, int64_t e) {
      LayerNormBackwardColumnRange(s.d_norm, ws_.rc_xhat.data(), G_ + off_.rc_ln_g,
                                   G_ + off_.rc_ln_b, cells, dims_.d_model, b, e);
    };
    auto u_items = Columns(CD_, u);
    auto wc_items = Columns(D_, wc);
    auto ln_items = Columns(D_, ln);
    Works works;
    works.Add(Chunks(CD_, kColumnChunk), u_items)
        .Add(Chunks(D_, kColumnChunk), wc_items)
        .Add(Chunks(D_, kColumnChunk), ln_items);
    // With no grid layers the cell-stream gradient is already complete here.
    if (dims_.grid_layers == 0) Embedding(works);
    Phase(works);
  }

  // The cell embedding's gradients (the cell-stream gradient complete), added to works.
  struct EmbeddingColumns {
    // Members rather than local lambdas: Works only keeps their addresses, and Embedding adds them
    // to works run after it returns.
    const BackwardPass* p;
    void operator()(int64_t i) const {
      int64_t b, e;
      ItemRange(i, p->F_ * p->D_, kColumnChunk, b, e);
      ColumnEmbeddingGradRange(p->dims_, p->ep_, p->cells_.d_stream, p->G_ + p->off_.emb_w_col,
                               p->G_ + p->off_.emb_b_col, b, e);
    }
  };
  struct EmbeddingMissing {
    const BackwardPass* p;
    void operator()(int64_t i) const {
      int64_t b, e;
      ItemRange(i, p->D_, kColumnChunk, b, e);
      MissingEmbeddingGradRange(p->dims_, p->ep_, p->cells_.d_stream, p->G_ + p->off_.emb_u_miss,
                                b, e);
    }
  };
  // Adds items that need the complete cell-stream gradient; the caller runs the phase.
  void Embedding(Works& works) {
    works.Add(Chunks(F_ * D_, kColumnChunk), embed_cols_)
        .Add(Chunks(D_, kColumnChunk), embed_miss_);
  }

  const IclDims& dims_;
  const IclModel& model_;
  const IclTensorOffsets off_;
  const IclEpisode& ep_;
  IclWorkspace& ws_;
  const float* d_y_;
  const float* P_;
  float* G_;
  const float dropout_;
  const uint64_t seed_, step_;
  const int64_t N_, F_, D_, R_, O_, CD_;
  // Rows of cells per row-wise block of the cell stream; at least 1.
  int64_t cell_rows_ = 1;
  StreamBuffers cells_{}, rows_{};
  std::vector<Pack> packs_;
  std::vector<LayerPacks> grid_packs_, icl_packs_;
  size_t hd_pack_ = 0, wz_pack_ = 0, wc_pack_ = 0;
  float* packed_ = nullptr;
  // Nonzero once the thread's scratch reserve succeeded; threads with zero take no items.
  std::vector<uint8_t> ready_;  // per thread: its scratch is sized
  EmbeddingColumns embed_cols_{this};
  EmbeddingMissing embed_miss_{this};
};

}  // namespace

// One task per row, each running every head over that row's columns with the given scratch.
void FeatureAttentionBackward(const IclDims& dims, int32_t n_rows, const float* q, const float* k,
                              const float* v, const float* d_attn, float* dq, float* dk,
                              float* dv, IclWorkspace& workspace) {
  ForEachAttentionTask(workspace, n_rows, dims.d_model / dims.heads, dims.n_cols,
                       [&](int64_t r, AttentionScratch& scratch) {
                         for (int32_t h = 0; h < dims.heads; ++h) {
                           SharedAttentionBackward(
                               FeatureAttentionTask(dims, static_cast<int32_t>(r), h, q, k, v), q,
                               d_attn, dq, dk, dv, scratch);
                         }
                       });
}

void SampleAttentionBackward(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                             const float* k, const float* v, const float* d_attn, float* dq,
                             float* dk, float* dv, IclWorkspace& workspace) {
  const int32_t H = dims.heads;
  // n_cols × heads tasks, split as in the pass: g / H is the column, g % H the head.
  ForEachAttentionTask(workspace, static_cast<int64_t>(dims.n_cols) * H, dims.d_model / H, n_ctx,
                       [&](int64_t g, AttentionScratch& scratch) {
                         SharedAttentionBackward(
                             SampleAttentionTask(dims, n_rows, n_ctx, static_cast<int32_t>(g / H),
                                                 static_cast<int32_t>(g % H), q, k, v),
                             q, d_attn, dq, dk, dv, scratch);
                       });
}

void RowAttentionBackward(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                          const float* k, const float* v, const float* d_attn, float* dq,
                          float* dk, float* dv, IclWorkspace& workspace) {
  // One task per head, each spanning all rows.
  ForEachAttentionTask(workspace, dims.heads, dims.row_dim / dims.heads, n_ctx,
                       [&](int64_t h, AttentionScratch& scratch) {
                         SharedAttentionBackward(
                             RowAttentionTask(dims, n_rows, n_ctx, static_cast<int32_t>(h), q, k, v),
                             q, d_attn, dq, dk, dv, scratch);
                       });
}

// Two regions: the first finishes the score gradients of all rows before the second sums them for
// the query gradient. d_keys and d_values are added to, not overwritten.
void RowPoolingBackward(const IclDims& dims, int32_t n_rows, const float* probs,
                        const float* d_pooled, const float* keys, const float* values,
                        const float* queries, float* d_keys, float* d_values, float* score_grad,
                        float* d_queries) {
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(n_rows, begin, end);
    PoolingBackwardRows(dims, probs, d_pooled, values, queries, d_keys, d_values, score_grad,
                        begin, end);
  }
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(static_cast<int64_t>(dims.cls_queries) * dims.d_model, begin, end);
    PoolingQueryGradRange(dims, n_rows, keys, score_grad, d_queries, begin, end);
  }
}

void LabelEmbeddingBackward(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                            const float* d, std::vector<float>& grad) {
  // Offsets are built from dims and model to find the label parameters within grad.
  const IclTensorOffsets off(dims, model);
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(dims.row_dim, begin, end);
    LabelGradRange(dims, model, off, episode, d, grad.data(), begin, end);
  }
}

void CellEmbeddingBackward(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                           const float* d, std::vector<float>& grad) {
  const IclTensorOffsets off(dims, model);
#pragma omp parallel
  {
    int64_t begin, end;
    // The items are split over n_cols × d_model elements of w_col and b_col.
    StaticShare(static_cast<int64_t>(dims.n_cols) * dims.d_model, begin, end);
    ColumnEmbeddingGradRange(dims, episode, d, grad.data() + off.emb_w_col,
                             grad.data() + off.emb_b_col, begin, end);
  }
#pragma omp parallel
  {
    int64_t begin, end;
    StaticShare(dims.d_model, begin, end);
    MissingEmbeddingGradRange(dims, episode, d, grad.data() + off.emb_u_miss, begin, end);
  }
}

void BackwardEpisode(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                     IclWorkspace& ws, const float* d_out, std::vector<float>& grad, float dropout,
                     uint64_t seed, uint64_t step) {
  // Sized before the pass is built, since its ready_ flags follow thread_scratch and each thread
  // indexes both by thread number.
  const size_t threads = static_cast<size_t>(omp_get_max_threads());
  if (ws.thread_scratch.size() < threads) ws.thread_scratch.resize(threads);
  BackwardPass pass(dims, model, episode, ws, d_out, grad, dropout, seed, step);
#pragma omp parallel
  // Every thread runs the same sequence of phases.
  pass.Thread();
  // Rethrows a failure captured by guard during the region, after all threads have left it.
  pass.guard.Rethrow();
}

}  // namespace ferrowick
