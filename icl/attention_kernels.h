#pragma once
// Attention of a block of queries over an ordered key list, forward and backward, shared by the
// feature, sample and row attention of the episode passes and by single-row inference.
//
// A task's queries 0 .. n_queries-1 all see the shared keys 0 .. n_shared-1 in order; a query at
// or past self_from then sees its own key (row i of k and v) last. For one query and its keys:
//   score_j = (q·k_j summed in float, ascending t) · scale; m = the largest score;
//   e_j = expf(score_j - m); S = sum of e_j in double, key order; p_j = e_j · (float)(1 / (S + 1e-30));
//   out[t] = sum over keys of p_j · v_j[t] from 0, in key order.
// Scores are formed for several keys at once from keys transposed into scratch; every element
// keeps the order above.
#include <cstdint>
#include <vector>

namespace ferrowick {

struct AttentionTask {
  const float* q = nullptr;  // query i at q + i * q_stride
  int64_t q_stride = 0;
  const float* k = nullptr;  // key j at k + j * k_stride
  int64_t k_stride = 0;
  const float* v = nullptr;
  int64_t v_stride = 0;
  int32_t width = 0;
  int64_t n_queries = 0;
  int64_t n_shared = 0;
  int64_t self_from = 0;
  float scale = 1.0f;
  // Optional: the shared keys already transposed (width x n_shared, [t][key]), used instead of
  // transposing k; and the own keys and values elsewhere than row i of k and v (query i's at
  // self_k + i * self_stride).
  const float* kt = nullptr;
  const float* self_k = nullptr;
  const float* self_v = nullptr;
  int64_t self_stride = 0;
  // Optional, forward only: every query's probabilities (its keys in order) copied to
  // probs_out + i * probs_ld.
  float* probs_out = nullptr;
  int64_t probs_ld = 0;
};

// Gradient buffers of a task, laid out like q, k and v (same strides); added to.
struct AttentionGrads {
  const float* d_out = nullptr;  // gradient of query i's output at d_out + i * d_stride
  int64_t d_stride = 0;
  float* dq = nullptr;
  float* dk = nullptr;
  float* dv = nullptr;
};

// One thread's buffers; kept by the workspace for its life and grown only when needed.
struct AttentionScratch {
  std::vector<float> kt;      // width x keys, keys transposed
  std::vector<float> scores;  // block x (keys + 1)
  // The shared keys and values packed (key j at j * width) and their packed gradients.
  std::vector<float> kp, vp, dkp, dvp;
  std::vector<float> group;   // one query group's buffers
  void Reserve(int32_t width, int64_t keys);
};

// Queries per block of the score and output products.
constexpr int64_t kAttentionBlock = 32;

// Outputs of queries [q_begin, q_end), query i at out + i * out_stride.
void AttentionForwardTask(const AttentionTask& task, int64_t q_begin, int64_t q_end, float* out,
                          int64_t out_stride, AttentionScratch& scratch);

// Several one-query tasks at once (heads of one or more cached attentions): task h has one
// query, its shared keys transposed in kt, the same key count, width and value stride as the
// others, and its output at out + h * width. Each output is bit for bit what AttentionForwardTask
// gives the task alone; the tasks' sums and value products run side by side, which a single
// query's long chains over the keys need to keep the vector units busy.
void AttentionForwardHeads(const AttentionTask* heads, int32_t count, float* out,
                           AttentionScratch& scratch);

// Gradients of every query of the task, queries ascending, keys in order within a query.
void AttentionBackwardTask(const AttentionTask& task, const AttentionGrads& grads,
                           AttentionScratch& scratch);

// Softmax of n scores as above (n >= 1), in place allowed.
void SoftmaxScores(const float* scores, float* probs, int64_t n);

}  // namespace ferrowick
