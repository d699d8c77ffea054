/*
 * Allocates one block for all feature columns, each column padded to a cache-line multiple, and
 * copies and compares blocks column by column. Copying reuses the sizing constructor, then copies
 * only each column's row bytes.
 */
#include "core/bin_columns.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/huge_pages.h"

namespace ferrowick {

namespace {

constexpr size_t kLine = 64;
// Smaller blocks take ordinary pages: a huge page would hold most of them in one TLB entry's
// worth of memory anyway, and round their footprint up to 2 MB.
constexpr size_t kHugeBlockBytes = 2 * kHugePageBytes;

uint8_t* AllocateBlock(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t align = bytes >= kHugeBlockBytes ? kHugePageBytes : kLine;
  // aligned_alloc needs a size that is a multiple of the alignment, e.g. 100 bytes at 64 rounds to
  // 128.
  const size_t rounded = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, rounded);
  if (p == nullptr) throw std::bad_alloc();
  if (align == kHugePageBytes) AdviseHugePages(p, rounded);
  return static_cast<uint8_t*>(p);
}

}  // namespace

void BinColumns::Release::operator()(uint8_t* p) const { std::free(p); }

BinColumns::BinColumns(size_t features, size_t rows)
    : features_(features), rows_(rows), stride_((rows + kLine - 1) / kLine * kLine) {
  // Rejects sizes whose product features × stride would overflow size_t, before multiplying.
  if (stride_ != 0 && features_ > static_cast<size_t>(-1) / stride_) throw std::bad_alloc();
  data_.reset(AllocateBlock(features_ * stride_));
}

BinColumns::BinColumns(const BinColumns& other) : BinColumns(other.features_, other.rows_) {
  // With zero rows the block is null, so no copy is made.
  if (rows_ == 0) return;
  for (size_t f = 0; f < features_; ++f) std::memcpy(MutableColumn(f), other.Column(f), rows_);
}

BinColumns& BinColumns::operator=(const BinColumns& other) {
  // If the copy throws, this object is left unchanged.
  if (this != &other) *this = BinColumns(other);
  return *this;
}

bool BinColumns::operator==(const BinColumns& other) const {
  if (features_ != other.features_ || rows_ != other.rows_) return false;
  if (rows_ == 0) return true;
  for (size_t f = 0; f < features_; ++f) {
    // Padding bytes past rows_ are never written, so they are not compared.
    if (std::memcmp(Column(f), other.Column(f), rows_) != 0) return false;
  }
  return true;
}

}  // namespace ferrowick
