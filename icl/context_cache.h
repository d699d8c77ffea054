#pragma once
// Inference of single rows against a fixed context. Context rows never see query rows, so the
// keys and values of the context are computed once (BuildContextCache) and each row then walks the
// model alone (ForwardQueryRow), attending to the cached keys and values plus its own, with the
// same arithmetic as a query row of an episode.
#include <cstdint>
#include <vector>

#include "icl/attention_kernels.h"
#include "icl/context_snapshot.h"
#include "icl/episode_forward.h"
#include "icl/icl_model.h"
#include "icl/tensor_offsets.h"

namespace ferrowick {

struct IclContextCache {
  int32_t n_ctx = 0;
  std::vector<std::vector<float>> grid_k;  // per grid layer: [column][context row][d_model]
  std::vector<std::vector<float>> grid_v;
  std::vector<std::vector<float>> icl_k;   // per ICL layer: [context row][row_dim]
  std::vector<std::vector<float>> icl_v;
  // The same keys with each head's slice transposed, so a row's scores against all context rows
  // are one vector loop: grid [column][head][t][context row], ICL [head][t][context row].
  std::vector<std::vector<float>> grid_kt;
  std::vector<std::vector<float>> icl_kt;
  // Tensor offsets of the model that built the cache.
  IclTensorOffsets offsets;
};

// Per-row buffers of ForwardQueryRow; one per thread, reused for all its rows.
struct IclRowScratch {
  std::vector<float> cell_stream, cell_norm, cell_q, cell_k, cell_v, cell_attn, cell_out;
  std::vector<float> cell_pre, cell_hidden;
  std::vector<float> attn_scores, attn_probs;
  std::vector<float> pooled;
  std::vector<float> row_base, row_stream, row_norm, row_q, row_k, row_v, row_attn, row_out;
  std::vector<float> row_pre, row_hidden;
  // Probabilities of every head of each row side by side (rows x heads x (n_ctx + 1)), and the
  // attention scratch.
  std::vector<float> head_probs;
  AttentionScratch attention;

  // Sizes for dims, n_ctx context rows and rows query rows at a time (the per-row buffers hold
  // that many rows each); allocates nothing when the sizes are unchanged.
  void Reserve(const IclDims& dims, int32_t n_ctx, int32_t rows = 1);
};

// Replaces cache with the keys and values of the snapshot's rows; overwrites the workspace.
void BuildContextCache(const IclDims& dims, const IclModel& model,
                       const IclContextSnapshot& snapshot, IclWorkspace& workspace,
                       IclContextCache& cache);

// One row (F cells and flags) against the cache: out receives n_out doubles (logits, or
// de-standardised values for regression); neighbour_weights, when given, n_ctx weights of the
// last ICL layer's attention averaged over heads, renormalised without the row's own slot.
void ForwardQueryRow(const IclDims& dims, const IclModel& model, const IclContextCache& cache,
                     const float* x, const uint8_t* missing, IclRowScratch& scratch, double* out,
                     float* neighbour_weights);

// Query rows handled together by ForwardQueryRows.
constexpr int32_t kIclQueryBlock = 8;

// n_rows rows (x and missing n_rows x n_cols, out n_rows x n_out, neighbour_weights n_rows x
// n_ctx), each with exactly the results ForwardQueryRow gives it alone; up to kIclQueryBlock rows
// share each pass over the cached keys and values, so a thread predicting many rows reads the
// cache once per block instead of once per row.
void ForwardQueryRows(const IclDims& dims, const IclModel& model, const IclContextCache& cache,
                      const float* x, const uint8_t* missing, int32_t n_rows,
                      IclRowScratch& scratch, double* out, float* neighbour_weights);

// out (n_out) = x (n_in) times w (n_in x n_out), skipping zero entries of x.
void VecMat(const float* x, const float* w, float* out, int32_t n_in, int32_t n_out);
// Softmax of n scores; nothing written when n <= 0.
void SoftmaxRow(const float* scores, float* probs, int32_t n);

}  // namespace ferrowick
