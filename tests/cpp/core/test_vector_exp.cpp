// GCC 12's AVX-512 intrinsics pass an "undefined" vector for lanes their full mask never reads,
// which it takes for a read of an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/vector_exp.h"
#include "core/vector_exp_lanes.h"

namespace ferrowick {
namespace {

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Restores the detected vector level when a test ends.
struct LevelCap {
  explicit LevelCap(int cap) { SetExpVectorLevelCap(cap); }
  ~LevelCap() { SetExpVectorLevelCap(2); }
};

// Every float bit pattern (NaNs, infinities, subnormals, both zeros included), on every vector
// level the CPU has, against the C library's expf. The sanitizer build, which is only after
// memory faults, takes every 97th pattern.
TEST(VectorExp, EveryFloatMatchesTheLibraryExpf) {
  const int64_t stride = std::getenv("FERROWICK_SANITIZED") ? 97 : 1;
  const int64_t chunk = 1 << 16;
  const int64_t chunks = (int64_t{1} << 32) / (chunk * stride);
  for (int level = 0; level <= ExpVectorLevel(); ++level) {
    LevelCap cap(level);
    int64_t mismatches = 0;
    uint32_t first = 0;
#pragma omp parallel
    {
      std::vector<float> in(chunk), out(chunk);
#pragma omp for schedule(dynamic, 16) reduction(+ : mismatches)
      for (int64_t c = 0; c < chunks; ++c) {
        for (int64_t i = 0; i < chunk; ++i) {
          const uint32_t b = static_cast<uint32_t>((c * chunk + i) * stride);
          std::memcpy(&in[i], &b, sizeof b);
        }
        ExpfArray(in.data(), out.data(), chunk);
        for (int64_t i = 0; i < chunk; ++i) {
          if (Bits(out[i]) != Bits(expf(in[i]))) {
#pragma omp critical
            if (mismatches == 0) first = Bits(in[i]);
            ++mismatches;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << "level " << level << ", e.g. input bits 0x" << std::hex << first;
  }
}

// The inline eight-lane form that row bodies use, its flagged lanes patched with the library's
// expf as they patch them.
__attribute__((target("avx512f"))) void ExpByEightLanes(const float* in, float* out, int64_t n) {
  const exp_lanes::Table table = exp_lanes::LoadTable();
  for (int64_t i = 0; i < n; i += 8) {
    unsigned slow;
    _mm256_storeu_ps(out + i, exp_lanes::Exp8Floats(_mm256_loadu_ps(in + i), table, &slow));
    for (; slow != 0; slow &= slow - 1) out[i + __builtin_ctz(slow)] = expf(in[i + __builtin_ctz(slow)]);
  }
}

// Chunks 0 .. chunks - 1 of inputs (fill(c, in) writes chunk c's) through the AVX-512 array form
// and through form(in, out, count); the count of outputs whose bits differ, and the first such
// input in *first.
template <typename Fill, typename Form>
int64_t MismatchesAgainstArrayForm(int64_t chunks, int64_t chunk, Fill fill, Form form,
                                   uint32_t* first) {
  int64_t mismatches = 0;
#pragma omp parallel
  {
    std::vector<float> in(chunk), want(chunk), got(chunk);
#pragma omp for schedule(dynamic, 16) reduction(+ : mismatches)
    for (int64_t c = 0; c < chunks; ++c) {
      fill(c, in.data());
      ExpfArray(in.data(), want.data(), chunk);
      form(in.data(), got.data(), chunk);
      for (int64_t i = 0; i < chunk; ++i) {
        if (Bits(got[i]) != Bits(want[i])) {
#pragma omp critical
          if (mismatches == 0) *first = Bits(in[i]);
          ++mismatches;
        }
      }
    }
  }
  return mismatches;
}

// Every float bit pattern through the eight-lane form against the AVX-512 array form (which the
// test above holds to the library's expf).
TEST(VectorExp, EightLaneFormMatchesTheArrayForm) {
  if (ExpVectorLevel() < 2) GTEST_SKIP() << "no AVX-512";
  const int64_t stride = std::getenv("FERROWICK_SANITIZED") ? 97 : 1;
  const int64_t chunk = 1 << 16;
  const int64_t chunks = (int64_t{1} << 32) / (chunk * stride);
  uint32_t first = 0;
  const int64_t mismatches = MismatchesAgainstArrayForm(
      chunks, chunk,
      [&](int64_t c, float* in) {
        for (int64_t i = 0; i < chunk; ++i) {
          const uint32_t b = static_cast<uint32_t>((c * chunk + i) * stride);
          std::memcpy(&in[i], &b, sizeof b);
        }
      },
      ExpByEightLanes, &first);
  EXPECT_EQ(mismatches, 0) << "e.g. input bits 0x" << std::hex << first;
}

// The softmax pair form, for arguments at most 0 or NaN, its flagged lanes patched likewise.
__attribute__((target("avx512f"))) void ExpNonPositiveByPairs(const float* in, float* out, int64_t n) {
  const exp_lanes::Table table = exp_lanes::LoadTable();
  for (int64_t i = 0; i < n; i += 16) {
    __m256 a, b;
    unsigned slow;
    exp_lanes::ExpNonPositivePair(_mm256_loadu_ps(in + i), _mm256_loadu_ps(in + i + 8), table, &a, &b, &slow);
    _mm256_storeu_ps(out + i, a);
    _mm256_storeu_ps(out + i + 8, b);
    for (; slow != 0; slow &= slow - 1) out[i + __builtin_ctz(slow)] = expf(in[i + __builtin_ctz(slow)]);
  }
}

// Every float with the sign bit set (-0.0f, negative NaNs and -inf included), then +0.0f and the
// NaNs without it, through the pair form against the AVX-512 array form.
TEST(VectorExp, NonPositivePairFormMatchesTheArrayForm) {
  if (ExpVectorLevel() < 2) GTEST_SKIP() << "no AVX-512";
  const int64_t stride = std::getenv("FERROWICK_SANITIZED") ? 97 : 1;
  const int64_t chunk = 1 << 16;
  const int64_t negative_chunks = (int64_t{1} << 31) / (chunk * stride);
  const int64_t nan_chunks = ((int64_t{1} << 23) + chunk - 1) / chunk;  // +0.0f, then 0x7F800001 on
  uint32_t first = 0;
  const int64_t mismatches = MismatchesAgainstArrayForm(
      negative_chunks + nan_chunks, chunk,
      [&](int64_t c, float* in) {
        for (int64_t i = 0; i < chunk; ++i) {
          uint32_t b;
          if (c < negative_chunks) {
            b = 0x80000000u | static_cast<uint32_t>((c * chunk + i) * stride);
          } else {
            const int64_t k = (c - negative_chunks) * chunk + i;
            b = k == 0 || k >= (int64_t{1} << 23) ? 0u : 0x7F800000u + static_cast<uint32_t>(k);
          }
          std::memcpy(&in[i], &b, sizeof b);
        }
      },
      ExpNonPositiveByPairs, &first);
  EXPECT_EQ(mismatches, 0) << "e.g. input bits 0x" << std::hex << first;
}

// The shifted form subtracts in float first; lengths cover every tail after whole pairs of vectors
// and after a single one, and arrays longer than one run of patched steps; the output may be the
// input.
TEST(VectorExp, ShiftedTailsAndInPlace) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-120.0f, 100.0f);
  std::vector<int64_t> lengths;
  for (int64_t n = 0; n <= 72; ++n) lengths.push_back(n);
  lengths.push_back(2100);
  for (int level = 0; level <= ExpVectorLevel(); ++level) {
    LevelCap cap(level);
    for (const int64_t n : lengths) {
      std::vector<float> in(n), out(n, -1.0f);
      for (float& v : in) v = value(rng);
      if (n > 3) in[3] = -0.0f;
      if (n > 5) in[5] = NAN;
      const float shift = value(rng) * 0.5f;
      ExpfShiftedArray(in.data(), shift, out.data(), n);
      std::vector<float> same = in;
      ExpfArray(same.data(), same.data(), n);
      for (int64_t i = 0; i < n; ++i) {
        EXPECT_EQ(Bits(out[i]), Bits(expf(in[i] - shift))) << "level " << level << " n " << n;
        EXPECT_EQ(Bits(same[i]), Bits(expf(in[i]))) << "level " << level << " n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace ferrowick
