#pragma once
// A set of training rows copied out of the engine's encoded caches: the context that every
// prediction of a trained tier-5 model attends to.
#include <cstdint>
#include <vector>

namespace ferrowick {

struct IclContextSnapshot {
  int32_t n_rows = 0;
  int32_t n_cols = 0;
  std::vector<float> x;           // n_rows x n_cols encoded cells
  std::vector<uint8_t> missing;   // n_rows x n_cols, 1 = missing
  std::vector<float> labels;      // raw training labels
  std::vector<int32_t> row_ids;   // training row number of each snapshot row
};

}  // namespace ferrowick
