#pragma once
// The platform's expf over arrays, faster and bit for bit the same. Softmax exponentials are the
// hottest scalar call of every attention tier; their bits are fixed by the C library's expf, so a
// vector exp may only be used where it provably gives that function's result.
#include <cstdint>

namespace ferrowick {

// out[i] = expf(in[i]) for i < n. in and out may be the same array.
void ExpfArray(const float* in, float* out, int64_t n);

// out[i] = expf(in[i] - shift), the difference taken in float. in and out may be the same array.
void ExpfShiftedArray(const float* in, float shift, float* out, int64_t n);

// The vector level the exp kernels use on this CPU: 0 the scalar expf, 1 AVX2, 2 AVX-512.
int ExpVectorLevel();

// Caps the level for the rest of the process, so tests can run every level the CPU has.
void SetExpVectorLevelCap(int cap);

}  // namespace ferrowick
