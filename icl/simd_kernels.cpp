#include "icl/simd_kernels.h"

#include <atomic>
#include <cmath>

namespace ferrowick {

// The same body three times. The attribute applies per function, so nothing compiled for AVX2 or
// AVX-512 can be reached on a CPU without them: only the dispatch below calls into those copies.
#define ICL_NS simd_base
#define ICL_TARGET
#define ICL_W 4
#define ICL_MAXACC 16
#include "icl/simd_kernels.inc"
#undef ICL_NS
#undef ICL_TARGET
#undef ICL_W
#undef ICL_MAXACC

#if defined(__x86_64__) || defined(__i386__)
#define ICL_HAVE_WIDE 1
#define ICL_NS simd_avx2
#define ICL_TARGET __attribute__((target("avx2")))
#define ICL_W 8
#define ICL_MAXACC 16
#include "icl/simd_kernels.inc"
#undef ICL_NS
#undef ICL_TARGET
#undef ICL_W
#undef ICL_MAXACC

#define ICL_NS simd_avx512
#define ICL_TARGET __attribute__((target("avx512f")))
#define ICL_W 16
#define ICL_MAXACC 32
#include "icl/simd_kernels.inc"
#undef ICL_NS
#undef ICL_TARGET
#undef ICL_W
#undef ICL_MAXACC
#else
#define ICL_HAVE_WIDE 0
#endif

namespace {

int32_t DetectLevel() {
#if ICL_HAVE_WIDE
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return kIclSimdAvx512;
  if (__builtin_cpu_supports("avx2")) return kIclSimdAvx2;
#endif
  return kIclSimdBaseline;
}

std::atomic<int32_t>& ActiveLevel() {
  static std::atomic<int32_t> level{DetectLevel()};
  return level;
}

}  // namespace

int32_t IclSimdSupported() {
  static const int32_t level = DetectLevel();
  return level;
}

int32_t IclSimdActive() { return ActiveLevel().load(std::memory_order_relaxed); }

void SetIclSimdLevel(int32_t level) {
  const int32_t best = IclSimdSupported();
  if (level > best) level = best;
  if (level < kIclSimdBaseline) level = kIclSimdBaseline;
  ActiveLevel().store(level, std::memory_order_relaxed);
}

void StreamRows(const StreamArgs& args) {
#if ICL_HAVE_WIDE
  switch (IclSimdActive()) {
    case kIclSimdAvx512:
      return simd_avx512::StreamRowsImpl(args);
    case kIclSimdAvx2:
      return simd_avx2::StreamRowsImpl(args);
    default:
      break;
  }
#endif
  simd_base::StreamRowsImpl(args);
}

void StreamHeads(const HeadsArgs& args) {
#if ICL_HAVE_WIDE
  switch (IclSimdActive()) {
    case kIclSimdAvx512:
      return simd_avx512::StreamHeadsImpl(args);
    case kIclSimdAvx2:
      return simd_avx2::StreamHeadsImpl(args);
    default:
      break;
  }
#endif
  simd_base::StreamHeadsImpl(args);
}

float MaxOf(const float* x, int64_t n) {
#if ICL_HAVE_WIDE
  switch (IclSimdActive()) {
    case kIclSimdAvx512:
      return simd_avx512::MaxOfImpl(x, n);
    case kIclSimdAvx2:
      return simd_avx2::MaxOfImpl(x, n);
    default:
      break;
  }
#endif
  return simd_base::MaxOfImpl(x, n);
}

}  // namespace ferrowick

namespace ferrowick {

size_t AttentionGroupScratchFloats(int32_t width, int64_t n_shared) {
  const size_t w = static_cast<size_t>(width);
  const size_t lanes = kAttentionGroupMaxLanes;
  return 7 * w * lanes + 2 * (static_cast<size_t>(n_shared) + 1) * lanes + 16;
}

int32_t AttentionGroupLanes() {
#if ICL_HAVE_WIDE
  switch (IclSimdActive()) {
    case kIclSimdAvx512:
      return simd_avx512::AttentionGroupLanesImpl();
    case kIclSimdAvx2:
      return simd_avx2::AttentionGroupLanesImpl();
    default:
      break;
  }
#endif
  return simd_base::AttentionGroupLanesImpl();
}

void AttentionGroupForward(const AttentionGroupArgs& args) {
#if ICL_HAVE_WIDE
  switch (IclSimdActive()) {
    case kIclSimdAvx512:
      return simd_avx512::AttentionGroupForwardImpl(args);
    case kIclSimdAvx2:
      return simd_avx2::AttentionGroupForwardImpl(args);
    default:
      break;
  }
#endif
  simd_base::AttentionGroupForwardImpl(args);
}

void AttentionGroupBackward(const AttentionGroupArgs& args) {
#if ICL_HAVE_WIDE
  switch (IclSimdActive()) {
    case kIclSimdAvx512:
      return simd_avx512::AttentionGroupBackwardImpl(args);
    case kIclSimdAvx2:
      return simd_avx2::AttentionGroupBackwardImpl(args);
    default:
      break;
  }
#endif
  simd_base::AttentionGroupBackwardImpl(args);
}

}  // namespace ferrowick
