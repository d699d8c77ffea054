#include "core/vector_exp.h"

// GCC 12's AVX-512 conversion and compare intrinsics pass an "undefined" vector for lanes that
// their full mask never reads, which its -Wmaybe-uninitialized takes for a real read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <atomic>
#include <cmath>

// How the vector lanes reproduce the C library's expf to the bit. Each lane evaluates exp(x) in
// double, to about 1e-13 relative, and rounds that to float. The library's own result is the
// float nearest to its own high-precision value, which is within a few thousandths of a float
// ulp of the true exp(x). So wherever the true value lies farther than that from the midpoint
// between two floats, both round to the same float. A lane whose double value lies within
// kMidpointMargin of a midpoint (about 0.8 % of all inputs), or whose argument lies outside the
// range where exp(x) is a normal float (NaN included), is handed to the library's expf itself.
// The test compares every float argument, on every vector level, with the library's expf.
namespace ferrowick {

namespace {

// x = (16 k + i) ln(2) / 16 + r with |r| <= ln(2) / 32: exp(x) = 2^k 2^(i/16) exp(r).
constexpr double kSixteenLog2e = 0x1.71547652b82fep+4;
constexpr double kLn2Sixteenth = 0x1.62e42fefa39efp-5;
// Adding this to a double of magnitude below 2^51 rounds it to an integer held in the low
// mantissa bits.
constexpr double kRoundShifter = 0x1.8p52;
// 2^(i/16) for i = 0 to 15, each the double nearest to it.
alignas(64) constexpr double kExp2Sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0};
// Taylor coefficients 1/n! of exp(r); for |r| <= ln(2)/32 the truncation error of degree 5 is
// below 2e-13 relative.
constexpr double kC5 = 0x1.1111111111111p-7;
constexpr double kC4 = 0x1.5555555555555p-5;
constexpr double kC3 = 0x1.5555555555555p-3;
constexpr double kC2 = 0x1.0p-1;
// exp(x) is a normal float, far from overflow and underflow, for x in this range.
constexpr double kLowestFast = -87.0;
constexpr double kHighestFast = 88.0;
// Rounding a double to float looks at its 29 low mantissa bits; 2^28 there is the midpoint.
constexpr int64_t kLow29Mask = (int64_t{1} << 29) - 1;
constexpr int64_t kMidpoint = int64_t{1} << 28;
// 2^21 units of 2^-29 ulp: 1/256 of a float ulp.
constexpr int64_t kMidpointMargin = int64_t{1} << 21;

std::atomic<int> level_cap{1};

int DetectLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 1;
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
template <int kLanes>
void PatchSlowLanes(const float* args, unsigned slow, float* result) {
  for (int l = 0; l < kLanes; ++l) {
    if (slow & (1u << l)) result[l] = expf(args[l]);
  }
}

// The double value of exp for eight lanes, rounded to float; lanes whose value lies near a float
// rounding midpoint are flagged in `slow`. The table of 2^(i/16) lies in two vectors.
__attribute__((target("avx512f"))) inline __m256 Exp8(__m256 xf, __m512d table_lo, __m512d table_hi,
                                                      unsigned* slow) {
  const __m512d x = _mm512_cvtps_pd(xf);
  const __m512d shifter = _mm512_set1_pd(kRoundShifter);
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(kSixteenLog2e)), shifter);
  const __m512d n = _mm512_sub_pd(t, shifter);  // 16 k + i
  const __m512d r = _mm512_sub_pd(x, _mm512_mul_pd(n, _mm512_set1_pd(kLn2Sixteenth)));
  // Estrin's scheme: the polynomial with a short dependency chain.
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p01 = _mm512_add_pd(_mm512_set1_pd(1.0), r);
  const __m512d p23 = _mm512_add_pd(_mm512_set1_pd(kC2), _mm512_mul_pd(_mm512_set1_pd(kC3), r));
  const __m512d p45 = _mm512_add_pd(_mm512_set1_pd(kC4), _mm512_mul_pd(_mm512_set1_pd(kC5), r));
  const __m512d p25 = _mm512_add_pd(p23, _mm512_mul_pd(p45, r2));
  const __m512d p = _mm512_add_pd(p01, _mm512_mul_pd(p25, r2));
  // 2^(i/16) from the table by t's low four bits (the permute reads no others, and they hold i),
  // then the exact scaling by 2^k = 2^floor(n / 16).
  const __m512d fraction = _mm512_permutex2var_pd(table_lo, _mm512_castpd_si512(t), table_hi);
  const __m512d y = _mm512_scalef_pd(_mm512_mul_pd(p, fraction), _mm512_mul_pd(n, _mm512_set1_pd(0.0625)));
  // |low - midpoint| <= margin, as one unsigned comparison.
  const __m512i low = _mm512_and_epi64(_mm512_castpd_si512(y), _mm512_set1_epi64(kLow29Mask));
  const __m512i from = _mm512_sub_epi64(low, _mm512_set1_epi64(kMidpoint - kMidpointMargin));
  *slow = static_cast<unsigned>(_mm512_cmple_epu64_mask(from, _mm512_set1_epi64(2 * kMidpointMargin)));
  return _mm512_cvtpd_ps(y);
}

template <bool kShifted>
__attribute__((target("avx512f"))) void ExpAvx512(const float* in, float shift, float* out,
                                                  int64_t n) {
  const __m512 s = _mm512_set1_ps(shift);
  const __m512d table_lo = _mm512_load_pd(kExp2Sixteenths);
  const __m512d table_hi = _mm512_load_pd(kExp2Sixteenths + 8);
  for (int64_t i = 0; i < n; i += 16) {
    const int64_t m = n - i < 16 ? n - i : 16;
    const __mmask16 lanes = static_cast<__mmask16>((1u << m) - 1u);
    __m512 xf = _mm512_maskz_loadu_ps(lanes, in + i);
    // Without a shift the argument is the input itself, not the input minus 0.0f (which would
    // turn -0.0f into +0.0f).
    if (kShifted) xf = _mm512_sub_ps(xf, s);
    unsigned slow_lo, slow_hi;
    const __m256 lo = Exp8(_mm512_castps512_ps256(xf), table_lo, table_hi, &slow_lo);
    const __m256 hi = Exp8(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(xf), 1)), table_lo,
                           table_hi, &slow_hi);
    __m512 y = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)),
                                                   _mm256_castps_pd(hi), 1));
    // Arguments outside the fast range (NaN included) fail both comparisons or one.
    const __m512 lowest = _mm512_set1_ps(static_cast<float>(kLowestFast));
    const __m512 highest = _mm512_set1_ps(static_cast<float>(kHighestFast));
    const unsigned in_range = _mm512_cmp_ps_mask(xf, lowest, _CMP_GE_OQ) &
                              _mm512_cmp_ps_mask(xf, highest, _CMP_LE_OQ);
    const unsigned slow = (slow_lo | (slow_hi << 8) | (~in_range & 0xFFFFu)) & lanes;
    if (slow) {
      alignas(64) float args[16];
      alignas(64) float result[16];
      _mm512_store_ps(args, xf);
      _mm512_store_ps(result, y);
      PatchSlowLanes<16>(args, slow, result);
      y = _mm512_load_ps(result);
    }
    _mm512_mask_storeu_ps(out + i, lanes, y);
  }
}

void Exp(const float* in, float shift, bool shifted, float* out, int64_t n) {
  switch (ExpVectorLevel()) {
    case 1:
      if (shifted) {
        ExpAvx512<true>(in, shift, out, n);
      } else {
        ExpAvx512<false>(in, shift, out, n);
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
