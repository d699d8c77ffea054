/*
 * Compiles the shared kernel body in simd_kernels.inc into a baseline copy and, on x86 builds,
 * into AVX2 and AVX-512 copies, each in its own namespace. Every public entry point then calls
 * into one copy, chosen by the process-wide active level. That level is detected once from the CPU
 * and can be moved within what the CPU supports by SetIclSimdLevel. On other architectures only
 * the baseline copy exists, and the dispatch calls it directly.
 */
#include "icl/simd_kernels.h"

#include <atomic>
#include <cmath>

#include "core/vector_exp.h"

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

// AVX-512F is checked before AVX2 so that the widest supported set wins; builds without the wide
// copies return the baseline without querying the CPU.
int32_t DetectLevel() {
#if ICL_HAVE_WIDE
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return kIclSimdAvx512;
  if (__builtin_cpu_supports("avx2")) return kIclSimdAvx2;
#endif
  return kIclSimdBaseline;
}

// A function-local static is initialised once even with concurrent first callers, so detection
// runs on the first dispatch.
std::atomic<int32_t>& ActiveLevel() {
  static std::atomic<int32_t> level{DetectLevel()};
  return level;
}

}  // namespace

// Returns call, made in the copy for the instruction set in use.
#if ICL_HAVE_WIDE
#define ICL_DISPATCH(call)           \
  switch (IclSimdActive()) {         \
    case kIclSimdAvx512:             \
      return simd_avx512::call;      \
    case kIclSimdAvx2:               \
      return simd_avx2::call;        \
    default:                         \
      return simd_base::call;        \
  }
#else
#define ICL_DISPATCH(call) return simd_base::call
#endif

// Cached apart from ActiveLevel, so it keeps reporting the hardware's level after SetIclSimdLevel
// lowers the active one.
int32_t IclSimdSupported() {
  static const int32_t level = DetectLevel();
  return level;
}

int32_t IclSimdActive() { return ActiveLevel().load(std::memory_order_relaxed); }

// Clamped on both sides: asking for 2 on an AVX2-only CPU stores 1, and a negative request stores
// 0.
void SetIclSimdLevel(int32_t level) {
  const int32_t best = IclSimdSupported();
  if (level > best) level = best;
  if (level < kIclSimdBaseline) level = kIclSimdBaseline;
  ActiveLevel().store(level, std::memory_order_relaxed);
}

void StreamRows(const StreamArgs& args) {
  ICL_DISPATCH(StreamRowsImpl(args));
}

void StreamHeads(const HeadsArgs& args) {
  ICL_DISPATCH(StreamHeadsImpl(args));
}

float MaxOf(const float* x, int64_t n) {
  ICL_DISPATCH(MaxOfImpl(x, n));
}

}  // namespace ferrowick

namespace ferrowick {

// Sized for kAttentionGroupMaxLanes rather than the active lane count, so one buffer serves every
// level; width 64 with 100 shared keys gives 7·64·32 + 2·101·32 + 16 = 20816 floats.
size_t AttentionGroupScratchFloats(int32_t width, int64_t n_shared) {
  const size_t w = static_cast<size_t>(width);
  const size_t lanes = kAttentionGroupMaxLanes;
  return 7 * w * lanes + 2 * (static_cast<size_t>(n_shared) + 1) * lanes + 16;
}

int32_t AttentionGroupLanes() {
  ICL_DISPATCH(AttentionGroupLanesImpl());
}

void AttentionGroupForward(const AttentionGroupArgs& args) {
  ICL_DISPATCH(AttentionGroupForwardImpl(args));
}

void AttentionGroupBackward(const AttentionGroupArgs& args) {
  ICL_DISPATCH(AttentionGroupBackwardImpl(args));
}

}  // namespace ferrowick
