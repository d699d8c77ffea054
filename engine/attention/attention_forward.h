#pragma once
// Forward pass of the iteration's attention over all training rows: attention weights, combined
// token weights, mixed token outputs, the row output, the residual and the score derivatives
// that the refits need. Callers choose what to recompute through AttentionForwardFlags.
#include <cstdint>
#include <vector>

#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_params.h"

namespace ferrowick {

// What a call recomputes; whatever a false flag would compute keeps its previous content.
// token_weights, the leaf values, delta and output_grad are recomputed on every call.
struct AttentionForwardFlags {
  bool token_attention = false;    // attention and log_attention from the ScoreLut
  bool pair_mixing = false;        // pair_attention and the mixed token_outputs
  bool value_weights = false;      // value_weights
  bool score_derivatives = false;  // score_grad and score_curv (never when uniform)
  bool pair_derivatives = false;   // diversity gradient, pair_score_grad and pair_score_curv
  bool accumulate_maps = false;    // rebuild pair_maps at the end
};

// Everything the per-row body reads, fixed for one call.
struct AttentionForwardPass {
  const Config* config = nullptr;
  const AttentionParams* params = nullptr;
  const ScoreLut* score_lut = nullptr;
  const PairLut* pair_lut = nullptr;
  const double* grad = nullptr;  // n x K
  const double* hess = nullptr;  // n x K
  AttentionBuffers* buffers = nullptr;
  AttentionForwardFlags flags;
  bool uniform = false;
  bool pair_active = false;      // tier >= 2 and not uniform
  bool diversity_active = false;
  double eta = 0.0;              // eta_attn at tier >= 2, else 0
  double inv_n = 1.0;            // 1 / max(1, n)
  const uint32_t* masks = nullptr;  // T words when masks are active, else null (all allowed)
  const double* div_grad = nullptr; // H x T x T diversity gradient Y when active
};

// Per-thread scratch of the row body, sized once per call.
struct AttentionRowScratch {
  std::vector<float> scores;       // H x T
  std::vector<float> exps;         // H x T
  std::vector<float> values;       // T x K raw leaf values
  std::vector<float> pair_scores;  // T
  std::vector<double> head_out;    // H x K
  std::vector<double> pair_mean;   // K
  std::vector<int32_t> leaves;     // T + 1

  void Resize(int num_tokens, int num_heads, int num_outputs);
};

// The per-row body of the forward pass for row r.
void AttentionForwardRows(const AttentionForwardPass& pass, int32_t r, AttentionRowScratch& scratch);

// Adds pair_attention of every row of slice s (of 64) in row order into slice_sum (H x T x T).
void AccumulatePairMaps(const AttentionBuffers& buffers, int slice, double* slice_sum);

}  // namespace ferrowick
