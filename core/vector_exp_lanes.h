#pragma once
// The AVX-512 exp kernel's evaluation for callers that hold their arguments in registers: the
// array kernels in vector_exp.cpp run it too, so a lane gives what ExpfArray gives for it once
// the lanes it flags take the C library's expf. See vector_exp.cpp for why the result is expf's.
// Only code compiled for AVX-512 may call these, and only where ExpVectorLevel() is 2.
#include <immintrin.h>

#include <cstdint>

namespace ferrowick {
namespace exp_lanes {

// x = (16 k + i) ln(2) / 16 + r with |r| <= ln(2) / 32: exp(x) = 2^k 2^(i/16) exp(r).
constexpr double kSixteenLog2e = 0x1.71547652b82fep+4;
constexpr double kLn2Sixteenth = 0x1.62e42fefa39efp-5;
// Adding this to a double of magnitude below 2^51 rounds it to an integer held in the low
// mantissa bits.
constexpr double kRoundShifter = 0x1.8p52;
// 2^(i/16) for i = 0 to 15, each the double nearest to it.
alignas(64) inline constexpr double kExp2Sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0};
// Taylor coefficients 1/n! of exp(r); for |r| <= ln(2)/32 the truncation error of degree 4 is
// below 4.2e-11 relative.
constexpr double kC4 = 0x1.5555555555555p-5;
constexpr double kC3 = 0x1.5555555555555p-3;
constexpr double kC2 = 0x1.0p-1;
// exp(x) is a normal float, far from overflow and underflow, for |x| <= kFastBound.
constexpr double kFastBound = 87.0;
// Rounding a double to float looks at its 29 low mantissa bits; 2^28 there is the midpoint.
constexpr int64_t kLow29Mask = (int64_t{1} << 29) - 1;
constexpr int64_t kMidpoint = int64_t{1} << 28;
// 2^21 units of 2^-29 ulp: 1/256 of a float ulp.
constexpr int64_t kMidpointMargin = int64_t{1} << 21;

// The table of 2^(i/16) as two vectors.
struct Table {
  __m512d lo, hi;
};

__attribute__((target("avx512f"))) inline Table LoadTable() {
  return Table{_mm512_load_pd(kExp2Sixteenths), _mm512_load_pd(kExp2Sixteenths + 8)};
}

// The double value of exp for eight lanes of double arguments.
__attribute__((target("avx512f"))) inline __m512d Exp8(__m512d xd, const Table& table) {
  const __m512d shifter = _mm512_set1_pd(kRoundShifter);
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(xd, _mm512_set1_pd(kSixteenLog2e)), shifter);
  const __m512d n = _mm512_sub_pd(t, shifter);  // 16 k + i
  const __m512d r = _mm512_sub_pd(xd, _mm512_mul_pd(n, _mm512_set1_pd(kLn2Sixteenth)));
  // 1 + r + r^2 (c2 + c3 r + c4 r^2): a short dependency chain.
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p01 = _mm512_add_pd(_mm512_set1_pd(1.0), r);
  const __m512d p23 = _mm512_add_pd(_mm512_set1_pd(kC2), _mm512_mul_pd(_mm512_set1_pd(kC3), r));
  const __m512d p24 = _mm512_add_pd(p23, _mm512_mul_pd(_mm512_set1_pd(kC4), r2));
  const __m512d p = _mm512_add_pd(p01, _mm512_mul_pd(p24, r2));
  // 2^(i/16) from the table by t's low four bits (the permute reads no others, and they hold i),
  // then the exact scaling by 2^k = 2^floor(n / 16).
  const __m512d fraction = _mm512_permutex2var_pd(table.lo, _mm512_castpd_si512(t), table.hi);
  return _mm512_scalef_pd(_mm512_mul_pd(p, fraction), _mm512_mul_pd(n, _mm512_set1_pd(0.0625)));
}

// exp for sixteen lanes rounded to float; lanes whose double value lies near a float rounding
// midpoint, or whose argument lies outside the fast range (NaN included), are flagged in `slow`.
__attribute__((target("avx512f"))) inline __m512 Exp16(__m512 xf, __m512d table_lo, __m512d table_hi,
                                                       unsigned* slow) {
  const Table table{table_lo, table_hi};
  const __m512d lo = Exp8(_mm512_cvtps_pd(_mm512_castps512_ps256(xf)), table);
  const __m512d hi = Exp8(
      _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(xf), 1))), table);
  // The 29 low mantissa bits lie in each double's low 32-bit half: the sixteen halves side by
  // side take one comparison, |low - midpoint| <= margin as an unsigned one.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i halves = _mm512_permutex2var_epi32(_mm512_castpd_si512(lo), even, _mm512_castpd_si512(hi));
  const __m512i low = _mm512_and_epi32(halves, _mm512_set1_epi32(static_cast<int32_t>(kLow29Mask)));
  const __m512i from = _mm512_sub_epi32(low, _mm512_set1_epi32(static_cast<int32_t>(kMidpoint - kMidpointMargin)));
  const unsigned near = _mm512_cmple_epu32_mask(from, _mm512_set1_epi32(static_cast<int32_t>(2 * kMidpointMargin)));
  const unsigned in_range = _mm512_cmp_ps_mask(_mm512_abs_ps(xf), _mm512_set1_ps(static_cast<float>(kFastBound)),
                                                _CMP_LE_OQ);
  *slow = near | (~in_range & 0xFFFFu);
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo))),
                                             _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
}

// exp of eight float lanes rounded to float. Lanes whose double value lies near a float rounding
// midpoint, or whose argument lies outside the fast range (NaN included), are flagged in the
// returned mask; they must take the library's expf of their argument instead. The tests are made
// on the doubles, in 64-bit lanes: float to double is exact, so they flag what the sixteen-lane
// form flags.
__attribute__((target("avx512f"))) inline __m256 Exp8Floats(__m256 xf, const Table& table,
                                                            unsigned* slow) {
  const __m512d xd = _mm512_cvtps_pd(xf);
  const __m512d y = Exp8(xd, table);
  const __m512i low = _mm512_and_epi64(_mm512_castpd_si512(y), _mm512_set1_epi64(kLow29Mask));
  const __m512i from = _mm512_sub_epi64(low, _mm512_set1_epi64(kMidpoint - kMidpointMargin));
  const unsigned near = _mm512_cmple_epu64_mask(from, _mm512_set1_epi64(2 * kMidpointMargin));
  const unsigned in_range = _mm512_cmp_pd_mask(_mm512_abs_pd(xd), _mm512_set1_pd(kFastBound), _CMP_LE_OQ);
  *slow = (near | ~in_range) & 0xFFu;
  return _mm512_cvtpd_ps(y);
}

// exp of two vectors of eight float lanes whose arguments are at most 0 or NaN, as a softmax's
// shifted scores are (each score less the largest): the lanes flagged in *slow (bits 0-7 for xa,
// 8-15 for xb) are those the sixteen-lane form flags for the same arguments. The near-midpoint
// test takes the sixteen low halves side by side; the range test, with no argument above 0, is
// x >= -kFastBound alone (false for NaN).
__attribute__((target("avx512f"))) inline void ExpNonPositivePair(__m256 xa, __m256 xb, const Table& table,
                                                                 __m256* ya, __m256* yb, unsigned* slow) {
  const __m512d da = _mm512_cvtps_pd(xa);
  const __m512d db = _mm512_cvtps_pd(xb);
  const __m512d ea = Exp8(da, table);
  const __m512d eb = Exp8(db, table);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i halves = _mm512_permutex2var_epi32(_mm512_castpd_si512(ea), even, _mm512_castpd_si512(eb));
  const __m512i low = _mm512_and_epi32(halves, _mm512_set1_epi32(static_cast<int32_t>(kLow29Mask)));
  const __m512i from = _mm512_sub_epi32(low, _mm512_set1_epi32(static_cast<int32_t>(kMidpoint - kMidpointMargin)));
  const unsigned near = _mm512_cmple_epu32_mask(from, _mm512_set1_epi32(static_cast<int32_t>(2 * kMidpointMargin)));
  const __m512d bound = _mm512_set1_pd(-kFastBound);
  const unsigned in_range = _mm512_cmp_pd_mask(da, bound, _CMP_GE_OQ) |
                            (static_cast<unsigned>(_mm512_cmp_pd_mask(db, bound, _CMP_GE_OQ)) << 8);
  *slow = (near | ~in_range) & 0xFFFFu;
  *ya = _mm512_cvtpd_ps(ea);
  *yb = _mm512_cvtpd_ps(eb);
}

}  // namespace exp_lanes
}  // namespace ferrowick
