#pragma once
// The widest vector instruction set that the attention kernels use on this CPU. Each kernel has
// one source, compiled once per level: the wider levels only do the same operations on more
// elements at a time (separate multiply and add, no fused multiply-add), so every level gives the
// same bits.
#include <cstring>

namespace ferrowick {

enum class VectorIsa { kBaseline = 0, kAvx2 = 1 };

// The detected level, lowered to the cap when one is set.
VectorIsa ActiveVectorIsa();

// Caps the level for the rest of the process (tests run the kernels on every level the CPU has).
void SetVectorIsaCap(VectorIsa cap);

// n floats and n doubles as vectors (n a power of two); compiled for a wider level, one operation
// on them is a few wide instructions, else several narrow ones, with the same bits.
template <int n>
struct Lanes {
  typedef float Float __attribute__((vector_size(sizeof(float) * n)));
  typedef double Double __attribute__((vector_size(sizeof(double) * n)));
};

// Vectors in and out of float arrays (by reference: no vector crosses a call boundary).
template <typename V>
inline __attribute__((always_inline)) void LoadLanes(V& v, const float* src) {
  std::memcpy(&v, src, sizeof(v));
}

template <typename V>
inline __attribute__((always_inline)) void StoreLanes(float* dst, const V& v) {
  std::memcpy(dst, &v, sizeof(v));
}

// out[j][i] = in[i][j] for eight vectors of eight floats: the usual three rounds of shuffles.
template <typename F>
inline __attribute__((always_inline)) void TransposeLanes8(const F* in, F* out) {
  F t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(in[i], in[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(in[i], in[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  F u[8];
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int i = 0; i < 4; ++i) {
    out[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// dst[p][m] = src[m][p] for an n x n block of floats; only moves, so every level gives the same
// bits.
template <int n>
inline __attribute__((always_inline)) void TransposeSquare(const float* src, float* dst) {
  if constexpr (n == 8) {
    using F = typename Lanes<8>::Float;
    F r[8], c[8];
    // Unrolled, the rows stay in registers: rolled, they went through the stack in halves, and
    // each whole-row reload of two half stores waited for them to retire.
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) LoadLanes(r[i], src + i * 8);
    TransposeLanes8(r, c);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) StoreLanes(dst + i * 8, c[i]);
  } else {
    for (int p = 0; p < n; ++p) {
      for (int m = 0; m < n; ++m) dst[p * n + m] = src[m * n + p];
    }
  }
}

}  // namespace ferrowick
