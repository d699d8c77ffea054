#include "core/vector_exp.h"

#include <cmath>

namespace ferrowick {

void ExpfArray(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = expf(in[i]);
}

void ExpfShiftedArray(const float* in, float shift, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = expf(in[i] - shift);
}

int ExpVectorLevel() { return 0; }

void SetExpVectorLevelCap(int) {}

}  // namespace ferrowick
