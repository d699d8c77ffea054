/*
 * Detects once whether the CPU has AVX2 and reports that level, lowered to a process-wide cap that
 * SetVectorIsaCap stores atomically.
 */
#include "engine/attention/vector_isa.h"

#include <atomic>

namespace ferrowick {

namespace {

VectorIsa DetectVectorIsa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return VectorIsa::kAvx2;
  return VectorIsa::kBaseline;
}

// Starts at the widest level, so detection alone decides until a cap is set.
std::atomic<int> isa_cap{static_cast<int>(VectorIsa::kAvx2)};

}  // namespace

VectorIsa ActiveVectorIsa() {
  static const VectorIsa detected = DetectVectorIsa();
  const int cap = isa_cap.load(std::memory_order_relaxed);
  // The lower of detection and cap: detected kAvx2 with cap kBaseline gives kBaseline.
  return static_cast<int>(detected) < cap ? detected : static_cast<VectorIsa>(cap);
}

void SetVectorIsaCap(VectorIsa cap) { isa_cap.store(static_cast<int>(cap), std::memory_order_relaxed); }

}  // namespace ferrowick
