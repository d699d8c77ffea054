#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <vector>

#include "core/random.h"

namespace ferrowick {
namespace {

TEST(Random, SplitMixAndSeeding) {
  EXPECT_EQ(SplitMix64(0), 0u);
  Xorshift128Plus rng = SeedStream(0);
  EXPECT_EQ(rng.s0, 0u);
  EXPECT_EQ(rng.s1, SplitMix64(0x9E3779B97F4A7C16ULL));
  // The generator's step, written out once by hand from its definition.
  Xorshift128Plus a{0x0123456789ABCDEFULL, 0x0FEDCBA987654321ULL};
  uint64_t t = a.s0, u = a.s1;
  t ^= t << 23;
  const uint64_t s1 = t ^ u ^ (t >> 18) ^ (u >> 5);
  EXPECT_EQ(a.Next(), s1 + u);
  EXPECT_EQ(a.s0, 0x0FEDCBA987654321ULL);
  EXPECT_EQ(a.s1, s1);
}

TEST(Random, UniformIsTopBitsScaled) {
  Xorshift128Plus a = SeedStream(42), b = SeedStream(42);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.NextUniform();
    EXPECT_EQ(u, static_cast<double>(b.Next() >> 11) / 9007199254740992.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(Random, FisherYates) {
  // Two elements: one draw, swapped when it is even.
  for (uint64_t seed = 0; seed < 16; ++seed) {
    int v[2] = {0, 1};
    Xorshift128Plus rng = SeedStream(seed), probe = SeedStream(seed);
    FisherYatesShuffle(v, 2, rng);
    const bool even = probe.Next() % 2 == 0;
    EXPECT_EQ(v[0], even ? 1 : 0);
    EXPECT_EQ(rng.s0, probe.s0);  // exactly one draw
  }
  // Zero or one element draws nothing.
  Xorshift128Plus rng = SeedStream(7);
  const uint64_t before = rng.s0;
  int one = 5;
  FisherYatesShuffle(&one, 1, rng);
  FisherYatesShuffle(&one, 0, rng);
  EXPECT_EQ(rng.s0, before);
  // A permutation of 0..n-1 stays a permutation.
  std::vector<int> p(1000);
  for (int i = 0; i < 1000; ++i) p[i] = i;
  FisherYatesShuffle(p.data(), p.size(), rng);
  std::vector<int> seen(1000, 0);
  for (int x : p) seen[x]++;
  for (int c : seen) EXPECT_EQ(c, 1);
}

TEST(DeterministicSum, ChunkBoundsAndSmallInputs) {
  // n = 10: chunks 0..5 are empty, chunk 6 holds row 0.
  EXPECT_EQ(ChunkBegin(10, 6), 0u);
  EXPECT_EQ(ChunkBegin(10, 7), 1u);
  EXPECT_EQ(ChunkBegin(10, 64), 10u);
  // With n <= 64 every chunk holds at most one row: the plain left-to-right sum.
  std::vector<double> v = {1e16, 1.0, -1e16, 1.0, 3.5};
  double plain = 0.0;
  for (double x : v) plain += x;
  EXPECT_EQ(DeterministicSum64(v.size(), 1, [&](size_t i) { return v[i]; }), plain);
  EXPECT_EQ(DeterministicSum64(0, 1, [&](size_t) { return 1.0; }), 0.0);
}

TEST(DeterministicSum, SameBitsForEveryThreadCountAcrossThreshold) {
  for (size_t n : {size_t(32767), size_t(32768), size_t(100003)}) {
    std::vector<double> v(n);
    Xorshift128Plus rng = SeedStream(n);
    for (auto& x : v) x = (rng.NextUniform() - 0.5) * 1e6;
    auto term = [&](size_t i) { return v[i] * 1.000001; };
    // Reference: the 64-chunk shape summed serially.
    double ref = 0.0;
    for (int c = 0; c < 64; ++c) {
      double s = 0.0;
      for (size_t i = ChunkBegin(n, c); i < ChunkBegin(n, c + 1); ++i) s += term(i);
      ref += s;
    }
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      const double got = DeterministicSum64(n, 1, term);
      EXPECT_EQ(std::memcmp(&got, &ref, sizeof(double)), 0) << "n=" << n << " threads=" << threads;
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

}  // namespace
}  // namespace ferrowick
