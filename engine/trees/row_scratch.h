#pragma once
// Row-sized working memory kept for a whole training run. Each tree's row arena, partition
// scratch and gathered child values, and after the trees the refits' leaf-ordered pairs, take it
// in turns: at millions of rows, fresh pages for every tree cost more than the passes that fill
// them.
#include <cstddef>

namespace ferrowick {

class RowScratch {
 public:
  RowScratch() = default;
  RowScratch(const RowScratch&) = delete;
  RowScratch& operator=(const RowScratch&) = delete;
  ~RowScratch();

  // At least `bytes` bytes, aligned for any scalar type, contents unspecified. Growing drops the
  // old contents and invalidates earlier pointers.
  void* Reserve(size_t bytes);

 private:
  void* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace ferrowick
