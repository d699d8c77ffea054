#pragma once
// Per-row attention state of a training run, the per-iteration attention context and the score
// lookup tables built from the attention parameters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ferrowick {

// An allocator whose vectors leave new elements uninitialised on resize, so that a large array
// can be zeroed by every thread instead of by the one that sizes it: the first touch of fresh
// pages is what costs, and the kernel serves it for each thread in parallel.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The per-row float arrays of the buffers (the tier-2 pair arrays, n x H x T x T floats each,
// and the n x H x T ones), zeroed in parallel when allocated.
using PairArray = std::vector<float, UninitializedAllocator<float>>;
using RowArray = PairArray;

struct Config;
struct TokenPlan;
struct AttentionParams;
struct ScoreLut;
struct PairLut;
struct AttentionForwardFlags;

struct AttentionBuffers {
  int32_t num_rows = 0;     // n
  int32_t num_tokens = 0;   // T
  int32_t num_heads = 0;    // H
  int32_t num_outputs = 0;  // K
  int32_t tier = 0;
  std::vector<int16_t> leaf_index;      // (T + 1) x n: [tree][row], gate tree last
  RowArray attention;                   // n x H x T
  RowArray log_attention;               // n x H x T
  std::vector<float> token_weights;     // n x T
  PairArray pair_attention;             // n x H x T x T (tier >= 2)
  RowArray value_weights;               // n x T
  // Read only by the query, key and head refits, which tier 0 never runs: tier 0 leaves
  // token_outputs, score_grad and score_curv empty until a pass that writes them needs them.
  RowArray token_outputs;               // n x T x K
  std::vector<double> delta;            // n x K
  std::vector<double> output_grad;      // n x K
  RowArray score_grad;                  // n x H x T
  RowArray score_curv;                  // n x H x T
  // The same score derivatives by token, [h][p][row], for the token-key refit; allocated only
  // when there are several (head, token) cells (with one, the layouts agree).
  RowArray score_grad_by_token;
  RowArray score_curv_by_token;
  // Pair-score derivatives (tier >= 2), n x H x T x T each, formed and read by the pair refit,
  // by key token: [h][m][p][row]; see PairKeyCell.
  PairArray pair_score_grad;
  PairArray pair_score_curv;
  std::vector<double> pair_maps;        // H x T x T (tier >= 2)
  bool pair_maps_valid = false;
  // Tier 0 (one token, one head, uniform attention): every row's attention, log-attention,
  // token weight and value weight are the same while every score is finite, so each of those
  // arrays holds a single value, row 0's, for all rows. ExpandSharedRowWeights gives them one
  // value per row again.
  bool shared_row_weights = false;
};

// Index of row r's first cell in attention and log_attention (per_row = H x T) or in
// token_weights and value_weights (per_row = T).
inline size_t RowWeightAt(const AttentionBuffers& b, size_t r, size_t per_row) {
  return b.shared_row_weights ? 0 : r * per_row;
}

// Gives each row its own copy of the shared attention, log-attention, token and value weights.
void ExpandSharedRowWeights(AttentionBuffers& b);

// Allocates token_outputs, score_grad and score_curv (and their by-token copies) for b's shape.
void AllocateRefitInputs(AttentionBuffers& b);

// Index of the pair-score derivative of row r, head h, query token p and key token m in
// pair_score_grad and pair_score_curv.
inline size_t PairKeyCell(const AttentionBuffers& b, size_t r, int h, int p, int m) {
  const size_t T = static_cast<size_t>(b.num_tokens);
  return ((static_cast<size_t>(h) * T + static_cast<size_t>(m)) * T + static_cast<size_t>(p)) *
             static_cast<size_t>(b.num_rows) +
         r;
}

// Handle through which the forward pass and the parameter start reach the configuration, the
// training row count and the token plan. Owns nothing.
struct AttentionContext {
  const Config* config = nullptr;
  int32_t num_rows = 0;
  const TokenPlan* token_plan = nullptr;

  AttentionContext() = default;
  AttentionContext(const Config& config, int32_t num_rows, const TokenPlan& token_plan)
      : config(&config), num_rows(num_rows), token_plan(&token_plan) {}

  // Evaluates the attention of params for every row into buffers; see attention_forward.h.
  void AttentionForward(const AttentionParams& params, const ScoreLut& score_lut,
                        const PairLut& pair_lut, const std::vector<double>& grad,
                        const std::vector<double>& hess, AttentionBuffers& buffers, bool uniform,
                        const AttentionForwardFlags& flags) const;
};

// Token scores per head, token, gate leaf and token leaf:
// scores[((h * T + p) * G + g) * max_leaves + l].
struct ScoreLut {
  int32_t num_heads = 0;
  int32_t num_tokens = 0;
  int32_t gate_leaves = 0;
  int32_t max_leaves = 0;
  std::vector<int32_t> leaves_per_token;
  std::vector<float> scores;
};

// Pair scores per head, query token, key token and their leaves:
// scores[(((h * T + p) * T + m) * max_leaves + l_p) * max_leaves + l_m].
struct PairLut {
  int32_t num_heads = 0;
  int32_t num_tokens = 0;
  int32_t max_leaves = 0;
  std::vector<int32_t> leaves_per_token;
  std::vector<float> scores;
  // What a forward pass needs to form the pair scores itself, as each cell is formed, where a
  // few products per score cost less than reading a table too large for the core's caches: when
  // d is at most 4 and a leaf's queries of all heads fit in kPairRowWidth floats (key_width, d,
  // is 0 otherwise), each token leaf's queries and keys padded with zeros to that width
  // ([p][leaf][kPairRowWidth]), the scale, and the biases by key token ([h][m][p]).
  static constexpr int kPairRowWidth = 8;
  int32_t key_width = 0;
  float scale = 0.0f;
  std::vector<float> query_rows;
  std::vector<float> key_rows;
  std::vector<float> bias_by_key;
};

void InitAttentionBuffers(AttentionBuffers& buffers, int num_rows, int num_tokens, int num_heads,
                          int num_outputs, int tier);

// Rebuild a table from the current parameters (the context is not read).
void BuildScoreLut(const AttentionContext& ctx, const AttentionParams& params, ScoreLut& lut);
void BuildPairLut(const AttentionContext& ctx, const AttentionParams& params, PairLut& lut);

}  // namespace ferrowick
