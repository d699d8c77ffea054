#pragma once
// One forward pass of the transformer over an episode: context rows (labels visible) then query
// rows. Cells are mixed within a row (feature attention) and within a column (sample attention),
// pooled into row vectors, given their labels, mixed across rows (row attention) and read out by
// the head. Every activation the backward pass needs stays in the workspace.
#include <omp.h>

#include <cstdint>
#include <vector>

#include "icl/attention_kernels.h"
#include "icl/icl_model.h"
#include "icl/parallel_guard.h"

namespace ferrowick {

struct IclEpisode {
  int32_t n_rows = 0;
  int32_t n_ctx = 0;                  // rows [0, n_ctx) are context rows
  const float* x = nullptr;           // n_rows x n_cols encoded cells
  const uint8_t* missing = nullptr;   // n_rows x n_cols, nonzero = missing
  const float* labels = nullptr;      // n_rows
  const float* weights = nullptr;     // n_rows or null (all 1); read by the loss only
};

struct IclGridLayerCache {
  std::vector<float> fa_xhat, fa_q, fa_k, fa_v, fa_attn;
  std::vector<float> sa_xhat, sa_q, sa_k, sa_v, sa_attn;
  std::vector<float> ff_xhat;
  std::vector<float> ff_pre;
  std::vector<float> fa_rstd, sa_rstd, ff_rstd;
};

struct IclLayerCache {
  std::vector<float> at_xhat, at_q, at_k, at_v, at_attn;
  std::vector<float> ff_xhat;
  std::vector<float> ff_pre;
  std::vector<float> at_rstd, ff_rstd;
};

struct IclWorkspace {
  std::vector<float> cell_stream, cell_norm, cell_out, ffn_hidden;
  std::vector<IclGridLayerCache> grid;
  std::vector<float> rc_xhat, rc_rstd, rc_values, rc_probs, rc_pooled, rc_score_grad;
  std::vector<float> row_base, row_stream, row_norm, row_out;
  std::vector<IclLayerCache> icl;
  std::vector<float> hd_xhat, hd_rstd, outputs;
  std::vector<float> d_cell_stream, d_cell_norm, d_cell_q, d_cell_k, d_cell_v, d_cell_attn,
      d_cell_out;
  std::vector<float> d_cell_hidden;
  std::vector<float> d_row_stream, d_row_norm, d_row_q, d_row_k, d_row_v, d_row_attn, d_row_out;
  std::vector<float> d_row_hidden;
  std::vector<float> d_row_base;
  std::vector<float> d_rc_pooled;
  std::vector<float> d_rc_values;
  int32_t capacity = 0;
  // One attention scratch per thread, grown by the passes and kept for the workspace's life.
  std::vector<AttentionScratch> thread_scratch;
  // The backward pass's transposed weights, sized by its first call.
  std::vector<float> packed_weights;

  // Sizes every buffer for rows episode rows of dims; never shrinks. A workspace serves one set
  // of dimensions for its whole life.
  void Reserve(const IclDims& dims, int32_t rows);
};

// Runs the model over the episode; outputs (n_rows x n_out) and every kept buffer are filled.
void ForwardEpisode(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                    IclWorkspace& workspace, float dropout, uint64_t seed, uint64_t step);

// Inverted dropout in place; element i's fate depends only on (seed, step, salt, i).
void ApplyDropout(float* values, int64_t count, float rate, uint64_t seed, uint64_t step,
                  uint64_t salt);

// Elements [begin, end) of ApplyDropout, on the calling thread.
void ApplyDropoutRange(float* values, int64_t begin, int64_t end, float rate, uint64_t seed,
                       uint64_t step, uint64_t salt);

void ZeroFill(std::vector<float>& values, int64_t n);

// The sublayers, each one parallel loop. Cells are [row][column][d_model], rows [row][row_dim];
// head h owns columns [h·width, (h + 1)·width) of every vector.
void CellEmbedding(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                   float* cell_stream);
void FeatureAttention(const IclDims& dims, int32_t n_rows, const float* q, const float* k,
                      const float* v, float* out, IclWorkspace& workspace);
void SampleAttention(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                     const float* k, const float* v, float* out, IclWorkspace& workspace);
void RowAttention(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                  const float* k, const float* v, float* out, IclWorkspace& workspace);
// Keys are the rc layer-norm outputs, values rc_values, queries the rows of rc.u.
void RowPooling(const IclDims& dims, int32_t n_rows, const float* keys, const float* values,
                const float* queries, float* probs, float* pooled);
// The class row of a label: (int)(label + 0.5f), truncated, clamped to [0, n_classes - 1].
int32_t IclLabelClass(float label, int32_t n_classes);
void LabelEmbedding(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                    const float* row_base, float* row_stream);

// Sublayer task layouts shared by the forward and backward passes.
AttentionTask FeatureAttentionTask(const IclDims& dims, int32_t row, int32_t head, const float* q,
                                   const float* k, const float* v);
AttentionTask SampleAttentionTask(const IclDims& dims, int32_t n_rows, int32_t n_ctx,
                                  int32_t column, int32_t head, const float* q, const float* k,
                                  const float* v);
AttentionTask RowAttentionTask(const IclDims& dims, int32_t n_rows, int32_t n_ctx, int32_t head,
                               const float* q, const float* k, const float* v);

// Runs body(task, scratch) for tasks [0, n_tasks) in a parallel loop, each thread with its own
// scratch (grown to width x keys first); a failure in the loop is rethrown here. Each task writes
// only its own outputs, whole, so handing tasks out one at a time to whichever thread is free
// changes no bits and keeps every thread busy when the cores are shared.
template <typename Body>
void ForEachAttentionTask(IclWorkspace& workspace, int64_t n_tasks, int32_t width, int64_t keys,
                          Body&& body) {
  const size_t threads = static_cast<size_t>(omp_get_max_threads());
  if (workspace.thread_scratch.size() < threads) workspace.thread_scratch.resize(threads);
  ParallelGuard guard;
#pragma omp parallel
  {
    AttentionScratch& scratch = workspace.thread_scratch[static_cast<size_t>(omp_get_thread_num())];
    const bool ready = guard.Run([&] { scratch.Reserve(width, keys); });
#pragma omp for schedule(dynamic, 1)
    for (int64_t t = 0; t < n_tasks; ++t) {
      if (ready && !guard.Failed()) guard.Run([&] { body(t, scratch); });
    }
  }
  guard.Rethrow();
}

}  // namespace ferrowick
