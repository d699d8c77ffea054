#pragma once
// Seeded pseudo-random streams and a thread-count-independent parallel sum.
// Every use owns its own stream, seeded from `seed` by its own expression, so draws never
// depend on thread scheduling.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ferrowick {

// The finalising mix of SplitMix64 (without its additive step).
inline uint64_t SplitMix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

struct Xorshift128Plus {
  uint64_t s0 = 0;
  uint64_t s1 = 0;

  uint64_t Next() {
    uint64_t t = s0;
    const uint64_t u = s1;
    s0 = u;
    t ^= t << 23;
    s1 = t ^ u ^ (t >> 18) ^ (u >> 5);
    return s1 + u;
  }

  // Uniform in [0, 1) from the top 53 bits; the conversion is exact.
  double NextUniform() { return static_cast<double>(Next() >> 11) * 1.1102230246251565e-16; }
};

inline Xorshift128Plus SeedStream(uint64_t x) {
  Xorshift128Plus rng;
  rng.s0 = SplitMix64(x);
  rng.s1 = SplitMix64(rng.s0 + 0x9E3779B97F4A7C16ULL);
  return rng;
}

template <typename T>
void FisherYatesShuffle(T* a, size_t n, Xorshift128Plus& rng) {
  if (n < 2) return;
  for (size_t i = n - 1; i >= 1; --i) {
    const size_t j = static_cast<size_t>(rng.Next() % static_cast<uint64_t>(i + 1));
    std::swap(a[i], a[j]);
  }
}

// Chunk c of 64 covers [n*c/64, n*(c+1)/64).
inline size_t ChunkBegin(size_t n, int c) {
  return static_cast<size_t>((static_cast<unsigned __int128>(n) * static_cast<unsigned>(c)) / 64u);
}

constexpr int kSumChunks = 64;

// Sum of term(i) for i in [0, n), cut into 64 fixed chunks whose partial sums are added in chunk
// order. Goes parallel when n * cost > 32767; the bits are the same either way.
template <typename Term>
double DeterministicSum64(size_t n, size_t cost, Term&& term) {
  double partial[kSumChunks];
  const bool parallel = static_cast<unsigned __int128>(n) * cost > 32767u;
#pragma omp parallel for schedule(static) if (parallel)
  for (int c = 0; c < kSumChunks; ++c) {
    const size_t begin = ChunkBegin(n, c);
    const size_t end = ChunkBegin(n, c + 1);
    double s = 0.0;
    for (size_t i = begin; i < end; ++i) s += term(i);
    partial[c] = s;
  }
  double total = 0.0;
  for (int c = 0; c < kSumChunks; ++c) total += partial[c];
  return total;
}

}  // namespace ferrowick
