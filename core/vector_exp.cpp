#include "core/vector_exp.h"

// GCC 12's AVX-512 conversion and compare intrinsics pass an "undefined" vector for lanes that
// their full mask never reads, which its -Wmaybe-uninitialized takes for a real read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "core/vector_exp_lanes.h"

#include <atomic>
#include <cmath>
#include <cstdint>

// How the vector lanes reproduce the C library's expf to the bit. Each lane evaluates exp(x) in
// double, to 4.2e-11 relative (under 0.0007 of a float ulp), and rounds that to float. The
// library's own result is the float nearest to its own high-precision value, which is within
// 0.002 of a float ulp of the true exp(x). So wherever our value lies farther than the sum of
// the two from the midpoint between two floats, both round to the same float. A lane whose
// double value lies within kMidpointMargin (0.0039 ulp) of a midpoint (about 0.8 % of all
// inputs), or whose argument lies outside the range where exp(x) is a normal float (NaN
// included), is handed to the library's expf itself.
// The test compares every float argument, on every vector level, with the library's expf.
namespace ferrowick {

namespace {

using exp_lanes::kC2;
using exp_lanes::kC3;
using exp_lanes::kC4;
using exp_lanes::kExp2Sixteenths;
using exp_lanes::kFastBound;
using exp_lanes::kLn2Sixteenth;
using exp_lanes::kLow29Mask;
using exp_lanes::kMidpoint;
using exp_lanes::kMidpointMargin;
using exp_lanes::kRoundShifter;
using exp_lanes::kSixteenLog2e;

std::atomic<int> level_cap{2};

int DetectLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  if (__builtin_cpu_supports("avx2")) return 1;
  return 0;
}

void ExpScalar(const float* in, float shift, bool shifted, float* out, int64_t n) {
  if (shifted) {
    for (int64_t i = 0; i < n; ++i) out[i] = expf(in[i] - shift);
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = expf(in[i]);
  }
}

// Lanes flagged in `slow` take the library's expf of their argument.
void PatchSlowLanes(const float* args, unsigned slow, float* result) {
  for (; slow != 0; slow &= slow - 1) {
    const int l = __builtin_ctz(slow);
    result[l] = expf(args[l]);
  }
}

using exp_lanes::Exp16;

// exp of sixteen arguments from `in` (the lanes in `lanes`) into `out`.
template <bool kShifted>
__attribute__((target("avx512f"))) inline void ExpVector(const float* in, __m512 shift, __mmask16 lanes,
                                                         __m512d table_lo, __m512d table_hi, float* out) {
  __m512 xf = _mm512_maskz_loadu_ps(lanes, in);
  // Without a shift the argument is the input itself, not the input minus 0.0f (which would
  // turn -0.0f into +0.0f).
  if (kShifted) xf = _mm512_sub_ps(xf, shift);
  unsigned slow;
  __m512 y = Exp16(xf, table_lo, table_hi, &slow);
  slow &= lanes;
  if (slow) {
    alignas(64) float args[16];
    alignas(64) float result[16];
    _mm512_store_ps(args, xf);
    _mm512_store_ps(result, y);
    PatchSlowLanes(args, slow, result);
    y = _mm512_load_ps(result);
  }
  _mm512_mask_storeu_ps(out, lanes, y);
}

template <bool kShifted>
__attribute__((target("avx512f"))) void ExpAvx512(const float* in, float shift, float* out,
                                                  int64_t n) {
  const __m512 s = _mm512_set1_ps(shift);
  const __m512d table_lo = _mm512_load_pd(kExp2Sixteenths);
  const __m512d table_hi = _mm512_load_pd(kExp2Sixteenths + 8);
  const int64_t whole = n - n % 16;
  int64_t i = 0;
  // Two vectors a step, their two chains side by side. Their slow lanes are noted and patched
  // after a run of steps, so that no branch waits on the chains' ends and a mispredicted one
  // throws no chain away. The arguments are kept, since out may be in.
  constexpr int kRunSteps = 32;
  alignas(64) float args[kRunSteps * 32];
  uint32_t slow_of[kRunSteps];
  while (i + 32 <= whole) {
    const int64_t run = i;
    int steps = 0;
    uint32_t any = 0;
    for (; steps < kRunSteps && i + 32 <= whole; ++steps, i += 32) {
      __m512 xa = _mm512_loadu_ps(in + i);
      __m512 xb = _mm512_loadu_ps(in + i + 16);
      if (kShifted) {
        xa = _mm512_sub_ps(xa, s);
        xb = _mm512_sub_ps(xb, s);
      }
      unsigned slow_a, slow_b;
      const __m512 ya = Exp16(xa, table_lo, table_hi, &slow_a);
      const __m512 yb = Exp16(xb, table_lo, table_hi, &slow_b);
      slow_of[steps] = slow_a | (slow_b << 16);
      any |= slow_of[steps];
      _mm512_store_ps(args + steps * 32, xa);
      _mm512_store_ps(args + steps * 32 + 16, xb);
      _mm512_storeu_ps(out + i, ya);
      _mm512_storeu_ps(out + i + 16, yb);
    }
    if (any != 0) {
      for (int k = 0; k < steps; ++k) PatchSlowLanes(args + k * 32, slow_of[k], out + run + k * 32);
    }
  }
  if (i < whole) ExpVector<kShifted>(in + i, s, static_cast<__mmask16>(0xFFFF), table_lo, table_hi, out + i);
  if (whole < n) {
    ExpVector<kShifted>(in + whole, s, static_cast<__mmask16>((1u << (n - whole)) - 1u), table_lo, table_hi,
                        out + whole);
  }
}

// The AVX2 form of the same evaluation: four double lanes a vector, the table read by scalar loads
// and k added to the table value's exponent field (exact for |x| <= kFastBound, where k lies in
// [-126, 126]), so each lane forms the same double value as the AVX-512 lanes. On some cores
// (AMD Zen 3) a vector gather costs several times as much as the loads, and the kernel is bound
// by the count of operations it issues, so the table holds the values of every pair of indices
// side by side: one 16-byte load serves two lanes. Each value is kept as its bits less i << 48,
// which the scaling in Scale4 adds back.
struct Exp2Pairs {
  alignas(64) uint64_t v[256][2];  // 2^(i/16) and 2^(j/16), as such bits, at v[16 i + j]
};

constexpr Exp2Pairs MakeExp2Pairs() {
  Exp2Pairs t{};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      t.v[16 * i + j][0] = __builtin_bit_cast(uint64_t, kExp2Sixteenths[i]) - (static_cast<uint64_t>(i) << 48);
      t.v[16 * i + j][1] = __builtin_bit_cast(uint64_t, kExp2Sixteenths[j]) - (static_cast<uint64_t>(j) << 48);
    }
  }
  return t;
}

constexpr Exp2Pairs kExp2Pairs = MakeExp2Pairs();

// x = (16 k + i) ln(2) / 16 + r for four lanes, with t's low bits holding 16 k + i.
__attribute__((target("avx2"))) inline void Reduce4(__m256d xd, __m256d* t, __m256d* r) {
  const __m256d shifter = _mm256_set1_pd(kRoundShifter);
  *t = _mm256_add_pd(_mm256_mul_pd(xd, _mm256_set1_pd(kSixteenLog2e)), shifter);
  const __m256d n = _mm256_sub_pd(*t, shifter);  // 16 k + i
  *r = _mm256_sub_pd(xd, _mm256_mul_pd(n, _mm256_set1_pd(kLn2Sixteenth)));
}

// exp(x) = exp(r) 2^(i/16) 2^k for four lanes, from r, t and the pair table's bits of 2^(i/16).
// t's integer bits are those of the shifter plus 16 k + i, whose low four bits are i (the
// shifter's are zero): shifting them left by 48 puts i in the top four mantissa bits and k in the
// exponent field (the shifter's bits shift out). The table keeps each value's bits less i << 48,
// so the sum is the value's bits with k added to the exponent: the value scaled by 2^k exactly.
// p times the scaled value rounds as p times the value does, the product being a normal double
// either way.
__attribute__((target("avx2"))) inline __m256d Scale4(__m256d r, __m256d t, __m256i fraction) {
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p01 = _mm256_add_pd(_mm256_set1_pd(1.0), r);
  const __m256d p23 = _mm256_add_pd(_mm256_set1_pd(kC2), _mm256_mul_pd(_mm256_set1_pd(kC3), r));
  const __m256d p24 = _mm256_add_pd(p23, _mm256_mul_pd(_mm256_set1_pd(kC4), r2));
  const __m256d p = _mm256_add_pd(p01, _mm256_mul_pd(p24, r2));
  const __m256i scale = _mm256_slli_epi64(_mm256_castpd_si256(t), 48);
  return _mm256_mul_pd(p, _mm256_castsi256_pd(_mm256_add_epi64(fraction, scale)));
}

// The slow-lane flags of sixteen lanes (two vectors of eight) as one word: bits 0-15 flag a double
// value near a float rounding midpoint, in the order the test below finds them, bit f for lane
// kNearLane[f]; bits 16-31 flag an argument outside the fast range (NaN included), bit 16 + l for
// lane l. The patch reads the order back, so the vector loop spends nothing on it.
constexpr int kNearLane[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Lanes flagged in `flags` (as above) take the library's expf of their argument.
void PatchFlaggedLanes(const float* args, uint32_t flags, float* result) {
  for (uint32_t near = flags & 0xFFFFu; near != 0; near &= near - 1) {
    const int l = kNearLane[__builtin_ctz(near)];
    result[l] = expf(args[l]);
  }
  for (uint32_t outside = flags >> 16; outside != 0; outside &= outside - 1) {
    const int l = __builtin_ctz(outside);
    result[l] = expf(args[l]);
  }
}

// The near-midpoint flags of eight lanes (four of lo, then four of hi), in flag order. The low
// 32-bit halves of the two vectors are compared side by side: with the low 29 bits less the
// margin's lower end moved by 2^31, one signed comparison tells the range.
__attribute__((target("avx2"))) inline uint32_t NearMidpoint8(__m256d lo, __m256d hi) {
  // Per 128-bit lane: lo's two low halves, then hi's; so lanes 0, 1, 4, 5, 2, 3, 6, 7.
  const __m256i halves = _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castpd_ps(lo), _mm256_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i low = _mm256_and_si256(halves, _mm256_set1_epi32(static_cast<int32_t>(kLow29Mask)));
  constexpr uint32_t kSignBit = 0x80000000u;
  const __m256i moved = _mm256_add_epi32(
      low, _mm256_set1_epi32(static_cast<int32_t>(kSignBit + static_cast<uint32_t>(kMidpointMargin) -
                                                  static_cast<uint32_t>(kMidpoint))));
  const __m256i near = _mm256_cmpgt_epi32(
      _mm256_set1_epi32(static_cast<int32_t>(kSignBit + 2 * static_cast<uint32_t>(kMidpointMargin) + 1)), moved);
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(near)));
}

// exp for eight lanes rounded to float, with their flags (as for lanes 0-7 of a word) in *flags.
__attribute__((target("avx2"))) inline __m256 Exp8f(__m256 xf, uint32_t* flags) {
  __m256d t_lo, r_lo, t_hi, r_hi;
  Reduce4(_mm256_cvtps_pd(_mm256_castps256_ps128(xf)), &t_lo, &r_lo);
  Reduce4(_mm256_cvtps_pd(_mm256_extractf128_ps(xf, 1)), &t_hi, &r_hi);
  // The table indices are t's low four bits. With the low halves of t side by side (lanes 0, 1,
  // 4, 5 | 2, 3, 6, 7), one pass forms the byte offsets of the pair entries of lanes (0, 1),
  // (4, 5), (2, 3) and (6, 7), 256 i + 16 j, in halves 0, 2, 4 and 6. They reach the loads
  // through memory (moving them out by register would take more of the vector ports): the empty
  // asm statement tells the compiler the stored offsets are read back from memory, so it keeps
  // the round trip.
  const __m256i halves = _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castpd_ps(t_lo), _mm256_castpd_ps(t_hi), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i scaled = _mm256_sllv_epi32(_mm256_and_si256(halves, _mm256_set1_epi32(15)),
                                           _mm256_setr_epi32(8, 4, 8, 4, 8, 4, 8, 4));
  const __m256i offsets = _mm256_add_epi32(scaled, _mm256_shuffle_epi32(scaled, _MM_SHUFFLE(3, 3, 1, 1)));
  alignas(32) uint32_t offset_of[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offset_of), offsets);
  asm("" : "+m"(offset_of));
  const char* pairs = reinterpret_cast<const char*>(kExp2Pairs.v);
  const auto entry = [pairs](uint32_t offset) { return _mm_load_si128(reinterpret_cast<const __m128i*>(pairs + offset)); };
  const __m256d lo = Scale4(r_lo, t_lo, _mm256_set_m128i(entry(offset_of[4]), entry(offset_of[0])));
  const __m256d hi = Scale4(r_hi, t_hi, _mm256_set_m128i(entry(offset_of[6]), entry(offset_of[2])));
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), xf);
  const uint32_t outside = static_cast<uint32_t>(_mm256_movemask_ps(
      _mm256_cmp_ps(magnitude, _mm256_set1_ps(static_cast<float>(kFastBound)), _CMP_NLE_UQ)));
  *flags = NearMidpoint8(lo, hi) | (outside << 16);
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// The flags of lanes 0 .. count - 1 of eight.
constexpr uint32_t FirstLanesFlags(int count) {
  uint32_t flags = ((uint32_t{1} << count) - 1u) << 16;
  for (int f = 0; f < 8; ++f) {
    if (kNearLane[f] < count) flags |= uint32_t{1} << f;
  }
  return flags;
}

// exp of up to eight arguments from `in` (the first `count`) into `out`.
template <bool kShifted>
__attribute__((target("avx2"))) inline void ExpVector8(const float* in, __m256 shift, int count, float* out) {
  alignas(32) static constexpr int32_t kFirst[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint32_t kFirstFlags[9] = {FirstLanesFlags(0), FirstLanesFlags(1), FirstLanesFlags(2),
                                              FirstLanesFlags(3), FirstLanesFlags(4), FirstLanesFlags(5),
                                              FirstLanesFlags(6), FirstLanesFlags(7), FirstLanesFlags(8)};
  const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFirst + 8 - count));
  __m256 xf = _mm256_maskload_ps(in, lanes);
  if (kShifted) xf = _mm256_sub_ps(xf, shift);
  uint32_t flags;
  __m256 y = Exp8f(xf, &flags);
  flags &= kFirstFlags[count];
  if (flags) {
    alignas(32) float args[8];
    alignas(32) float result[8];
    _mm256_store_ps(args, xf);
    _mm256_store_ps(result, y);
    PatchFlaggedLanes(args, flags, result);
    y = _mm256_load_ps(result);
  }
  _mm256_maskstore_ps(out, lanes, y);
}

template <bool kShifted>
__attribute__((target("avx2"))) void ExpAvx2(const float* in, float shift, float* out, int64_t n) {
  const __m256 s = _mm256_set1_ps(shift);
  const int64_t whole = n - n % 8;
  int64_t i = 0;
  // As in ExpAvx512: two vectors a step, slow lanes patched after a run of steps; the patch visits
  // only the steps that have one.
  constexpr int kRunSteps = 32;
  alignas(32) float args[kRunSteps * 16];
  uint32_t slow_of[kRunSteps];
  while (i + 16 <= whole) {
    const int64_t run = i;
    int steps = 0;
    uint32_t flagged = 0;  // bit k: step k has a slow lane
    for (; steps < kRunSteps && i + 16 <= whole; ++steps, i += 16) {
      __m256 xa = _mm256_loadu_ps(in + i);
      __m256 xb = _mm256_loadu_ps(in + i + 8);
      if (kShifted) {
        xa = _mm256_sub_ps(xa, s);
        xb = _mm256_sub_ps(xb, s);
      }
      uint32_t flags_a, flags_b;
      const __m256 ya = Exp8f(xa, &flags_a);
      const __m256 yb = Exp8f(xb, &flags_b);
      slow_of[steps] = flags_a | (flags_b << 8);
      flagged |= static_cast<uint32_t>(slow_of[steps] != 0) << steps;
      _mm256_store_ps(args + steps * 16, xa);
      _mm256_store_ps(args + steps * 16 + 8, xb);
      _mm256_storeu_ps(out + i, ya);
      _mm256_storeu_ps(out + i + 8, yb);
    }
    for (; flagged != 0; flagged &= flagged - 1) {
      const int k = __builtin_ctz(flagged);
      PatchFlaggedLanes(args + k * 16, slow_of[k], out + run + k * 16);
    }
  }
  if (i < whole) ExpVector8<kShifted>(in + i, s, 8, out + i);
  if (whole < n) ExpVector8<kShifted>(in + whole, s, static_cast<int>(n - whole), out + whole);
}

void Exp(const float* in, float shift, bool shifted, float* out, int64_t n) {
  switch (ExpVectorLevel()) {
    case 2:
      if (shifted) {
        ExpAvx512<true>(in, shift, out, n);
      } else {
        ExpAvx512<false>(in, shift, out, n);
      }
      return;
    case 1:
      if (shifted) {
        ExpAvx2<true>(in, shift, out, n);
      } else {
        ExpAvx2<false>(in, shift, out, n);
      }
      return;
    default:
      ExpScalar(in, shift, shifted, out, n);
  }
}

}  // namespace

void ExpfArray(const float* in, float* out, int64_t n) { Exp(in, 0.0f, false, out, n); }

void ExpfShiftedArray(const float* in, float shift, float* out, int64_t n) {
  Exp(in, shift, true, out, n);
}

int ExpVectorLevel() {
  static const int detected = DetectLevel();
  const int cap = level_cap.load(std::memory_order_relaxed);
  return detected < cap ? detected : cap;
}

void SetExpVectorLevelCap(int cap) { level_cap.store(cap, std::memory_order_relaxed); }

}  // namespace ferrowick
