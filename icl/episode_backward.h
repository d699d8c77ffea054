#pragma once
// The backward pass of an episode: from the loss gradient of the raw outputs back through the
// head, the row layers, the label embedding, row pooling, the grid layers and the cell embedding,
// adding every tensor's gradient into a vector laid out like the parameters. It reads what the
// forward pass kept and recomputes the rest (layer-norm and GELU outputs, attention probabilities,
// dropout masks) with the forward arithmetic.
#include <cstdint>
#include <vector>

#include "icl/episode_forward.h"
#include "icl/icl_model.h"

namespace ferrowick {

// Valid only right after ForwardEpisode on the same episode, parameters, workspace, dropout,
// seed and step. d_out is n_rows x n_out; grad is added to.
void BackwardEpisode(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                     IclWorkspace& workspace, const float* d_out, std::vector<float>& grad,
                     float dropout, uint64_t seed, uint64_t step);

// Attention gradients of one sublayer, added into dq, dk and dv (laid out like q, k and v).
void FeatureAttentionBackward(const IclDims& dims, int32_t n_rows, const float* q, const float* k,
                              const float* v, const float* d_attn, float* dq, float* dk,
                              float* dv, IclWorkspace& workspace);
void SampleAttentionBackward(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                             const float* k, const float* v, const float* d_attn, float* dq,
                             float* dk, float* dv, IclWorkspace& workspace);
void RowAttentionBackward(const IclDims& dims, int32_t n_rows, int32_t n_ctx, const float* q,
                          const float* k, const float* v, const float* d_attn, float* dq,
                          float* dk, float* dv, IclWorkspace& workspace);

// Cell side (d_values, d_keys, score_grad) over rows, then the rc.u side (d_queries) over queries.
void RowPoolingBackward(const IclDims& dims, int32_t n_rows, const float* probs,
                        const float* d_pooled, const float* keys, const float* values,
                        const float* queries, float* d_keys, float* d_values, float* score_grad,
                        float* d_queries);
// d is the gradient of row_stream at the label embedding (n_rows x row_dim).
void LabelEmbeddingBackward(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                            const float* d, std::vector<float>& grad);
// d is the gradient of the embedded cells.
void CellEmbeddingBackward(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                           const float* d, std::vector<float>& grad);

}  // namespace ferrowick
