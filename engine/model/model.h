#pragma once
// A trained model: iteration records of tiers 0 to 3 (or the tier-5 saved state), the initial
// scores, the training configuration, the bin mappers and the tier-3 context rows.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bin_mapper.h"
#include "core/config.h"
#include "engine/trees/tree.h"

namespace ferrowick {

struct IclSaved;

// One boosting iteration. Notation: T tokens, H heads, K outputs, d query width, G gate leaves,
// L_p leaves of token p. Flattened arrays are row-major, last index fastest; the prefix tables
//   value_offsets[p + 1] = value_offsets[p] + K * L_p
//   key_offsets[p + 1]   = key_offsets[p] + d * L_p * H
// are derived from leaves_per_token by every reader (see ValueOffsets / KeyOffsets).
struct IterationRecord {
  std::vector<Tree> token_trees;  // T trees, token p at position p
  Tree gate_tree;                 // its leaf count is gate_leaves
  int32_t num_tokens = 0;         // T
  int32_t num_heads = 0;          // H
  int32_t num_outputs = 0;        // K
  int32_t d_attn = 0;             // d
  std::string attention_mode;     // "qk_leaf" or "score_tree"
  int32_t tier = 0;
  // Token p, leaf l, output k at value_offsets[p] + l * K + k.
  std::vector<float> leaf_values;
  std::vector<int32_t> leaves_per_token;  // T entries
  // "qk_leaf": G x H x d at (g * H + h) * d + c; "score_tree": G x H x T at (g * H + h) * T + p.
  std::vector<float> gate_queries;
  int32_t gate_leaves = 0;  // G
  // Token p, leaf l, head h, component c at key_offsets[p] + d * (l * H + h) + c.
  // Full size (zeros) in "score_tree" mode too.
  std::vector<float> token_keys;
  std::vector<float> pair_queries;  // tier >= 2, layout of token_keys; empty otherwise
  std::vector<float> pair_keys;     // tier >= 2, layout of token_keys; empty otherwise
  std::vector<float> token_bias;    // H x T at h * T + p
  std::vector<float> pair_bias;     // tier >= 2: H x T x T at (h * T + p) * T + m
  std::array<float, 4> head_weights{};       // entries from H on are 0
  std::array<float, 4> pair_head_weights{};  // entries from H on are 0
  // Empty, or T words: bit m of word p = query token p may attend key token m.
  std::vector<uint32_t> token_masks;
  float row_context_step = 0.0f;  // tier 3 blend step; 0 = no row context this iteration
  float row_context_tau = 1.0f;   // tier 3 kernel temperature
};

// T + 1 prefix offsets of the record's leaf values (K * L_p per token).
std::vector<uint64_t> ValueOffsets(const IterationRecord& record);
// T + 1 prefix offsets of the record's token keys (d * L_p * H per token).
std::vector<uint64_t> KeyOffsets(const IterationRecord& record);

struct Model {
  int32_t num_outputs = 1;
  std::vector<double> init_scores;  // K start scores
  std::vector<IterationRecord> iterations;
  Config config;
  std::vector<BinMapper> bin_mappers;  // one per feature; empty until trained or read
  std::shared_ptr<IclSaved> icl_saved;  // tier 5 only
  // Tier 3: num_context_rows x num_features bins, [row][feature]; the feature count is
  // context_bins.size() / num_context_rows.
  std::vector<uint8_t> context_bins;
  int32_t num_context_rows = 0;
};

}  // namespace ferrowick
