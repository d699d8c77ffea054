#pragma once
// Large arrays that are read at scattered places (bin columns, gradients, row lists) miss the TLB
// on most reads when they sit on 4 KB pages; asked for 2 MB pages before their first touch, they
// seldom do. The request is a hint: where the kernel refuses it, nothing else changes.
#include <cstddef>

namespace ferrowick {

// Size of the pages asked for.
constexpr size_t kHugePageBytes = size_t{2} << 20;

// Asks for huge pages over the whole 2 MB pages within [begin, begin + bytes). Call it before the
// memory is first written: pages already touched keep their size.
void AdviseHugePages(void* begin, size_t bytes);

}  // namespace ferrowick
