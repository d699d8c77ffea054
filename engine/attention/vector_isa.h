#pragma once
// The widest vector instruction set that the attention kernels use on this CPU. Each kernel has
// one source, compiled once per level: the wider levels only do the same operations on more
// elements at a time (separate multiply and add, no fused multiply-add), so every level gives the
// same bits.
namespace ferrowick {

enum class VectorIsa { kBaseline = 0, kAvx2 = 1 };

// The detected level, lowered to the cap when one is set.
VectorIsa ActiveVectorIsa();

// Caps the level for the rest of the process (tests run the kernels on every level the CPU has).
void SetVectorIsaCap(VectorIsa cap);

}  // namespace ferrowick
