#pragma once
// Per-feature binning rule: turns a float value into a one-byte bin. Bin 0 means missing
// (not a number, or a category the mapper does not know).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ferrowick {

enum class BinType : int32_t { Numerical = 0, Categorical = 1 };

// Every bin from 0 to 255 must fit in one unsigned byte.
constexpr int32_t kMaxBounds = 255;

// Count tables that BinMapper::Build reuses from one long column to the next, so that their pages
// are touched once; each thread that builds mappers needs its own. Destroying it gives the pages
// back to the system.
class BinCountTables {
 public:
  BinCountTables();
  ~BinCountTables();
  BinCountTables(BinCountTables&&) noexcept;
  struct Impl;
  std::unique_ptr<Impl> impl;
};

struct BinMapper {
  BinType type = BinType::Numerical;
  // Numerical: ascending, strictly increasing bounds; bin k (1 based) holds values above bound k - 1
  // and up to bound k; values above the last bound fall into the last bin.
  std::vector<float> upper_bounds;
  // Categorical: entry c is the bin of category c (0 = not binned).
  std::vector<int32_t> category_bins;
  int32_t max_category = 0;

  // Makes this a Numerical mapper from one column of n training values (quantile bounds, at most
  // max_bin - 1 cut points plus the maximum, never more than 255 bounds). A column of
  // kCountedRows or more is read by `threads` threads, counting in `tables` when given (else in
  // tables of its own); the mapper is the same for any count.
  void Build(const float* values, int32_t n, int32_t max_bin, int threads = 1,
             BinCountTables* tables = nullptr);
  static const int32_t kCountedRows;

  // The bin of one value: 0 for not a number; a category's table entry; otherwise a binary search
  // over the bounds.
  inline uint8_t ValueToBin(float x) const;

  // ValueToBin of each of the n values into out, in order.
  void BinColumn(const float* values, uint8_t* out, int32_t n) const;

  // True for a numerical mapper with strictly increasing bounds (always the case after Build):
  // then BinIncreasing gives ValueToBin's answers with a search of fixed steps.
  bool HasIncreasingBounds() const;
  // BinColumn for a mapper whose HasIncreasingBounds() holds, checked once by the caller.
  void BinIncreasing(const float* values, uint8_t* out, int32_t n) const;

  // For a mapper whose HasIncreasingBounds() holds: kPrefixTableSize entries, entry k the count of
  // bounds below the smallest value whose order key has top 16 bits k. Worth building for a
  // column of many rows, which BinWithPrefixTable then bins with ValueToBin's answers.
  static constexpr size_t kPrefixTableSize = size_t{1} << 16;
  void BuildPrefixTable(uint8_t* table) const;
  void BinWithPrefixTable(const uint8_t* table, const float* values, uint8_t* out, int32_t n) const;

  // Number of bins including the missing bin 0.
  int32_t NumBins() const { return static_cast<int32_t>(upper_bounds.size()) + 1; }

 private:
  // The bin of a number x for strictly increasing bounds, as ValueToBin would give it, found with a
  // fixed number of halving steps: the count of bounds below x, plus one, at most the bound count.
  static inline uint8_t SearchIncreasing(const float* b, size_t size, float x);
};

inline uint8_t BinMapper::ValueToBin(float x) const {
  if (std::isnan(x)) return 0;
  if (type == BinType::Categorical) {
    // Truncation toward zero; anything at or below -1 (or beyond the int32 range) is no category.
    if (!(x > -1.0f && x < 2147483648.0f)) return 0;
    const int32_t c = static_cast<int32_t>(x);
    if (static_cast<size_t>(c) < category_bins.size()) {
      return static_cast<uint8_t>(static_cast<uint32_t>(category_bins[static_cast<size_t>(c)]) & 0xFFu);
    }
    return 0;
  }
  const size_t size = upper_bounds.size();
  if (size == 0) return 1;
  // Binary search over the bounds; the two updates are arithmetic selects rather than branches,
  // since which half holds a value is unpredictable.
  const float* b = upper_bounds.data();
  size_t lo = 0;
  size_t hi = size - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const size_t le = static_cast<size_t>(x <= b[mid]);
    hi = le * mid + (1 - le) * hi;
    lo = (1 - le) * (mid + 1) + le * lo;
  }
  return static_cast<uint8_t>(lo + 1);
}

inline uint8_t BinMapper::SearchIncreasing(const float* b, size_t size, float x) {
  size_t base = 0;
  size_t len = size;
  while (len > 1) {
    const size_t half = len / 2;
    base += half * static_cast<size_t>(b[base + half - 1] < x);
    len -= half;
  }
  const size_t below = base + static_cast<size_t>(b[base] < x);
  return static_cast<uint8_t>(below < size ? below + 1 : size);
}

}  // namespace ferrowick
