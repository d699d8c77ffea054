#pragma once
// The bin columns of a dataset: one byte per row for each feature (0 = missing), all columns in
// one block. A leaf's histogram pass reads its rows' bins from several columns at scattered
// places; with the block on huge pages those reads seldom miss the TLB.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ferrowick {

// A read-only view of one column.
class BinColumn {
 public:
  BinColumn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const uint8_t& operator[](size_t row) const { return data_[row]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

class BinColumns {
 public:
  BinColumns() = default;
  // `features` columns of `rows` bytes each, left unwritten: the caller writes every byte (so the
  // pages are first touched by the threads that fill them). Throws std::bad_alloc.
  BinColumns(size_t features, size_t rows);
  BinColumns(const BinColumns& other);
  BinColumns& operator=(const BinColumns& other);
  BinColumns(BinColumns&& other) noexcept = default;
  BinColumns& operator=(BinColumns&& other) noexcept = default;

  size_t size() const { return features_; }
  bool empty() const { return features_ == 0; }
  size_t rows() const { return rows_; }
  BinColumn operator[](size_t feature) const { return BinColumn(Column(feature), rows_); }
  const uint8_t* Column(size_t feature) const { return data_.get() + feature * stride_; }
  uint8_t* MutableColumn(size_t feature) { return data_.get() + feature * stride_; }

  // Same shape and the same bytes in every column.
  bool operator==(const BinColumns& other) const;

 private:
  struct Release {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], Release> data_;
  size_t features_ = 0;
  size_t rows_ = 0;
  size_t stride_ = 0;  // bytes from one column to the next: rows rounded up to a cache line
};

}  // namespace ferrowick
