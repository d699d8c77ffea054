/*
 * Rounds the range inward to whole 2 MB pages and hints them to madvise on Linux; on other
 * platforms the call does nothing.
 */
#include "core/huge_pages.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace ferrowick {

void AdviseHugePages(void* begin, size_t bytes) {
#ifdef __linux__
  const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
  // Example: start 0x1F0000 and 0x300000 bytes give first 0x200000 and last 0x400000, one whole
  // page.
  const uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t last = (start + bytes) & ~(kHugePageBytes - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace ferrowick
