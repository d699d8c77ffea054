/*
 * Builds an iteration record's prefix tables from leaves_per_token, widened to uint64_t. Example:
 * K = 2 with leaves {4, 3} gives value offsets {0, 8, 14}; d = 8 with H = 2 (dH = 16) gives key
 * offsets {0, 64, 112}.
 */
#include "engine/model/model.h"

namespace ferrowick {

std::vector<uint64_t> ValueOffsets(const IterationRecord& record) {
  const size_t T = record.leaves_per_token.size();
  std::vector<uint64_t> offsets(T + 1, 0);
  const uint64_t K = static_cast<uint64_t>(record.num_outputs);
  for (size_t p = 0; p < T; ++p) {
    offsets[p + 1] = offsets[p] + K * static_cast<uint64_t>(record.leaves_per_token[p]);
  }
  return offsets;
}

std::vector<uint64_t> KeyOffsets(const IterationRecord& record) {
  const size_t T = record.leaves_per_token.size();
  std::vector<uint64_t> offsets(T + 1, 0);
  const uint64_t dH = static_cast<uint64_t>(record.d_attn) * static_cast<uint64_t>(record.num_heads);
  for (size_t p = 0; p < T; ++p) {
    offsets[p + 1] = offsets[p] + dH * static_cast<uint64_t>(record.leaves_per_token[p]);
  }
  return offsets;
}

}  // namespace ferrowick
