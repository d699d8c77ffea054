#pragma once
// Learned attention parameters of one boosting iteration: leaf values, gate queries (or direct
// gate scores), token keys, pairwise queries and keys, biases and head-mixing logits.
#include <cstdint>
#include <string>
#include <vector>

namespace ferrowick {

struct LeafBuckets;
struct TokenLeafSums;

struct AttentionContext;
struct AttentionBuffers;

// Float softmax of n values: max-shifted expf, normalised by 1 / (sum + 1e-15f).
// Does nothing when n <= 0.
void Softmax(const float* in, float* out, int32_t n);

// Softmax of each of `rows` consecutive rows of n values, as Softmax row by row; the
// exponentials of all rows are taken in one run. out may be in.
void SoftmaxRows(const float* in, float* out, int32_t rows, int32_t n);

struct AttentionParams {
  int32_t num_tokens = 0;   // T
  int32_t num_heads = 0;    // H
  int32_t num_outputs = 0;  // K
  int32_t d_attn = 0;       // d
  std::string attention_mode;
  int32_t gate_leaves = 0;  // G
  int32_t query_width = 0;  // E: d in "qk_leaf" mode, else T
  std::vector<int32_t> leaves_per_token;
  // key_offsets[p + 1] = key_offsets[p] + d * L_p * H.
  std::vector<uint64_t> key_offsets;
  // Token p, leaf l, output k at value_offsets[p] + l * K + k.
  std::vector<float> leaf_values;
  // value_offsets[p + 1] = value_offsets[p] + K * L_p.
  std::vector<uint64_t> value_offsets;
  // G x H x E, index (g * H + h) * E + e.
  std::vector<float> gate_queries;
  // d-vector of token p, leaf l, head h at key_offsets[p] + d * (l * H + h).
  std::vector<float> token_keys;
  // Pairwise queries and keys (tier >= 2 only), same layout as token_keys.
  std::vector<float> pair_queries;
  std::vector<float> pair_keys;
  // token_bias[h][p].
  std::vector<std::vector<float>> token_bias;
  // pair_bias[h][p][m] (tier >= 2 only).
  std::vector<std::vector<std::vector<float>>> pair_bias;
  std::vector<float> head_weights;       // softmax of head_logits
  std::vector<float> pair_head_weights;  // softmax of pair_head_logits
  std::vector<float> head_logits;
  std::vector<float> pair_head_logits;

  // Sizes every array for this iteration and resets all values (weights to 1/H).
  void Allocate(int num_tokens, int num_heads, int num_outputs, int d_attn,
                const std::string& attention_mode, int gate_leaves,
                const std::vector<int>& leaves_per_token, int tier);

  // Ridge Newton start for the leaf values over all rows of the context, then seeded small
  // starting values from one stream: gate queries and token keys (query/key mode only), then
  // pair queries and pair keys (when allocated). grad and hess are row-major n x K. When
  // `buckets` holds the token trees' rows by leaf, the leaf sums are formed from them (the same
  // sums, leaves side by side), or taken from `sums` when those are given.
  void Initialize(const AttentionContext& ctx, const std::vector<double>& grad,
                  const std::vector<double>& hess, const AttentionBuffers& buffers,
                  const LeafBuckets* buckets = nullptr, const TokenLeafSums* sums = nullptr);

  void UpdateHeadWeights();
  void UpdatePairHeadWeights();

  // this = from * (1 - t) + to * t element by element (in double), then the head weights are
  // recomputed from the blended logits.
  void Interpolate(const AttentionParams& from, const AttentionParams& to, double t);
};

}  // namespace ferrowick
