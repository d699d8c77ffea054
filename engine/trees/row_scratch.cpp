#include "engine/trees/row_scratch.h"

#include <new>

#include "core/huge_pages.h"

namespace ferrowick {

RowScratch::~RowScratch() { ::operator delete(data_); }

void* RowScratch::Reserve(size_t bytes) {
  if (bytes > capacity_) {
    ::operator delete(data_);
    data_ = nullptr;
    capacity_ = 0;
    data_ = ::operator new(bytes);
    capacity_ = bytes;
    // The row lists and the gathered values are read and written at scattered places.
    AdviseHugePages(data_, bytes);
  }
  return data_;
}

}  // namespace ferrowick
