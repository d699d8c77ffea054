#include "core/bin_mapper.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <omp.h>

namespace ferrowick {

namespace {

// Order-preserving map of a float (not a number excluded) onto an unsigned key, so that the
// values can be radix-sorted. -0.0 orders just before +0.0.
inline uint32_t FloatKey(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof(u));
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline float KeyFloat(uint32_t k) {
  const uint32_t u = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
  float v;
  std::memcpy(&v, &u, sizeof(v));
  return v;
}

}  // namespace

// Columns of at least this many rows take the digit counts.
const int32_t BinMapper::kCountedRows = 1 << 16;

namespace {

// Digit counts live in pages of their own, mapped with the table and unmapped with it. A column's
// tables are built on whichever thread bins it, and memory given back to a thread's own heap
// stays resident there long after binning.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t count) {
    void* p = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t count) { munmap(p, count * sizeof(T)); }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
  friend bool operator!=(const PageAllocator&, const PageAllocator&) { return false; }
};
template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;
using Counts = PageVector<int64_t>;

}  // namespace

struct BinCountTables::Impl {
  Counts top_counts;  // then their running totals
  Counts counts;      // the middle digits' counts, then the low digits'; each then in totals
  PageVector<int32_t> mid_slot;
  PageVector<uint32_t> local;
};

namespace {

// A key's three digits, most significant first: 11, 11 and 10 bits.
constexpr int kTopShift = 21;
constexpr int kMidShift = 10;
constexpr size_t kTopDigits = size_t{1} << 11;
constexpr size_t kMidDigits = size_t{1} << 11;
constexpr size_t kLowDigits = size_t{1} << 10;
constexpr uint32_t kMidMask = static_cast<uint32_t>(kMidDigits - 1);
constexpr uint32_t kLowMask = static_cast<uint32_t>(kLowDigits - 1);

// Counts the keys of the numbers among the n values into `bins` cells: cell(key) is a key's cell,
// or negative for a key that is not counted. With several threads each counts a stretch of the
// rows on its own; the counts are whole numbers, so their total is the same for any split.
// `total` receives the counts; `local` is the threads' scratch.
template <class Cell>
void CountKeys(const float* values, int32_t n, int threads, size_t bins, Cell cell, Counts& total,
               PageVector<uint32_t>& local) {
  total.assign(bins, 0);
  if (threads <= 1) {
    for (int32_t i = 0; i < n; ++i) {
      const float v = values[i];
      if (std::isnan(v)) continue;
      const int64_t c = cell(FloatKey(v));
      if (c >= 0) ++total[static_cast<size_t>(c)];
    }
    return;
  }
  local.assign(static_cast<size_t>(threads) * bins, 0);
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const int team = omp_get_num_threads();
    uint32_t* own = local.data() + static_cast<size_t>(t) * bins;
    const int64_t begin = static_cast<int64_t>(n) * t / team;
    const int64_t end = static_cast<int64_t>(n) * (t + 1) / team;
    for (int64_t i = begin; i < end; ++i) {
      const float v = values[i];
      if (std::isnan(v)) continue;
      const int64_t c = cell(FloatKey(v));
      if (c >= 0) ++own[static_cast<size_t>(c)];
    }
#pragma omp barrier
#pragma omp for schedule(static)
    for (size_t b = 0; b < bins; ++b) {
      int64_t sum = 0;
      for (int u = 0; u < team; ++u) sum += local[static_cast<size_t>(u) * bins + b];
      total[b] = sum;
    }
  }
}

// Turns the counts into their running totals within each stretch of `cells` cells.
void StretchTotals(Counts& counts, size_t cells) {
  for (size_t base = 0; base < counts.size(); base += cells) {
    int64_t sum = 0;
    for (size_t d = 0; d < cells; ++d) counts[base + d] = sum += counts[base + d];
  }
}

// Within one stretch of running totals, the cell holding rank r (0 based, below the stretch's
// total) and r's rank among that cell's keys.
inline size_t CellOfRank(const int64_t* totals, size_t cells, int64_t& r) {
  const size_t d = static_cast<size_t>(std::upper_bound(totals, totals + cells, r) - totals);
  if (d > 0) r -= totals[d - 1];
  return d;
}

// The keys at the given ranks (0 based, each below the count of numbers) of the ascending order
// of the numbers' keys: what sorting them would put there. Each digit is fixed from the counts of
// the keys that share the digits above it, so no key is moved.
// t.top_counts holds the top digits' counts on entry; the tables are left in use.
std::vector<uint32_t> KeysAtRanks(const float* values, int32_t n, int threads,
                                  BinCountTables::Impl& t, const std::vector<int64_t>& ranks) {
  const size_t R = ranks.size();
  std::vector<uint32_t> top(R), mid(R), low(R);
  std::vector<int64_t> rest(ranks);
  // Top digits, and a stretch of middle-digit cells for every top digit some rank falls in.
  std::vector<int32_t> top_slot(kTopDigits, -1);
  int32_t top_slots = 0;
  StretchTotals(t.top_counts, kTopDigits);
  for (size_t q = 0; q < R; ++q) {
    top[q] = static_cast<uint32_t>(CellOfRank(t.top_counts.data(), kTopDigits, rest[q]));
    if (top_slot[top[q]] < 0) top_slot[top[q]] = top_slots++;
  }
  const auto mid_cell = [&](uint32_t k) {
    const int32_t s = top_slot[k >> kTopShift];
    return s < 0 ? int64_t{-1}
                 : static_cast<int64_t>(s) * static_cast<int64_t>(kMidDigits) +
                       ((k >> kMidShift) & kMidMask);
  };
  CountKeys(values, n, threads, static_cast<size_t>(top_slots) * kMidDigits, mid_cell, t.counts,
            t.local);
  StretchTotals(t.counts, kMidDigits);
  const Counts& mid_totals = t.counts;
  // Middle digits, and a stretch of low-digit cells for every pair of top and middle digits.
  PageVector<int32_t>& mid_slot = t.mid_slot;
  mid_slot.assign(static_cast<size_t>(top_slots) * kMidDigits, -1);
  int32_t mid_slots = 0;
  for (size_t q = 0; q < R; ++q) {
    const size_t base = static_cast<size_t>(top_slot[top[q]]) * kMidDigits;
    mid[q] = static_cast<uint32_t>(CellOfRank(mid_totals.data() + base, kMidDigits, rest[q]));
    if (mid_slot[base + mid[q]] < 0) mid_slot[base + mid[q]] = mid_slots++;
  }
  const auto low_cell = [&](uint32_t k) {
    const int32_t s = top_slot[k >> kTopShift];
    if (s < 0) return int64_t{-1};
    const int32_t p = mid_slot[static_cast<size_t>(s) * kMidDigits + ((k >> kMidShift) & kMidMask)];
    return p < 0 ? int64_t{-1}
                 : static_cast<int64_t>(p) * static_cast<int64_t>(kLowDigits) + (k & kLowMask);
  };
  // The middle digits are fixed, so the tables take the low digits' counts.
  CountKeys(values, n, threads, static_cast<size_t>(mid_slots) * kLowDigits, low_cell, t.counts,
            t.local);
  StretchTotals(t.counts, kLowDigits);
  const Counts& low_totals = t.counts;
  std::vector<uint32_t> keys(R);
  for (size_t q = 0; q < R; ++q) {
    const size_t base =
        static_cast<size_t>(mid_slot[static_cast<size_t>(top_slot[top[q]]) * kMidDigits + mid[q]]) *
        kLowDigits;
    low[q] = static_cast<uint32_t>(CellOfRank(low_totals.data() + base, kLowDigits, rest[q]));
    keys[q] = (top[q] << kTopShift) | (mid[q] << kMidShift) | low[q];
  }
  return keys;
}

}  // namespace

BinCountTables::BinCountTables() : impl(std::make_unique<Impl>()) {}
BinCountTables::~BinCountTables() = default;
BinCountTables::BinCountTables(BinCountTables&&) noexcept = default;

void BinMapper::Build(const float* values, int32_t n, int32_t max_bin, int threads,
                      BinCountTables* tables) {
  type = BinType::Numerical;
  upper_bounds.clear();
  category_bins.clear();
  max_category = 0;

  // A short column is sorted: its keys take less memory than the digit counts.
  const bool sort = n < kCountedRows;
  std::vector<uint32_t> sorted;
  std::unique_ptr<BinCountTables> own_tables;
  if (tables == nullptr && !sort) {
    own_tables = std::make_unique<BinCountTables>();
    tables = own_tables.get();
  }
  int64_t m = 0;
  if (sort) {
    sorted.reserve(static_cast<size_t>(std::max<int32_t>(n, 0)));
    for (int32_t i = 0; i < n; ++i) {
      if (!std::isnan(values[i])) sorted.push_back(FloatKey(values[i]));
    }
    std::sort(sorted.begin(), sorted.end());
    m = static_cast<int64_t>(sorted.size());
  } else {
    CountKeys(values, n, threads, kTopDigits,
              [](uint32_t k) { return static_cast<int64_t>(k >> kTopShift); },
              tables->impl->top_counts, tables->impl->local);
    for (const int64_t c : tables->impl->top_counts) m += c;
  }
  if (m == 0) {
    upper_bounds.push_back(0.0f);
    return;
  }

  // The ranks of the sorted numbers that the bounds are read from: the cut points, then the
  // largest number.
  // A budget beyond 256 bins cannot be stored in one byte; it behaves as 256.
  const int64_t budget = std::min<int64_t>(max_bin, 256);
  const int64_t B = std::min<int64_t>(budget - 1, m);
  std::vector<int64_t> ranks;
  if (B > 0) {
    ranks.reserve(static_cast<size_t>(B) + 1);
    const double step = static_cast<double>(m) / static_cast<double>(B);
    for (int64_t g = 1; g <= B; ++g) {
      int64_t h = static_cast<int32_t>(static_cast<double>(g) * step);
      if (h > m) h = m;
      ranks.push_back(std::max<int64_t>(h - 1, 0));
    }
  }
  ranks.push_back(m - 1);
  std::vector<uint32_t> keys;
  if (sort) {
    for (const int64_t r : ranks) keys.push_back(sorted[static_cast<size_t>(r)]);
  } else {
    keys = KeysAtRanks(values, n, threads, *tables->impl, ranks);
  }

  if (B > 0) {
    upper_bounds.reserve(static_cast<size_t>(B) + 1);
    for (int64_t g = 0; g < B; ++g) {
      const float v = KeyFloat(keys[static_cast<size_t>(g)]);
      if (upper_bounds.empty() || v != upper_bounds.back()) upper_bounds.push_back(v);
    }
  }
  const float largest = KeyFloat(keys.back());
  if ((upper_bounds.empty() || largest > upper_bounds.back()) &&
      upper_bounds.size() + 1 <= static_cast<size_t>(kMaxBounds)) {
    upper_bounds.push_back(largest);
  }
}

bool BinMapper::HasIncreasingBounds() const {
  const size_t size = upper_bounds.size();
  bool increasing = type == BinType::Numerical && size > 0;
  for (size_t k = 0; increasing && k < size; ++k) {
    increasing = !std::isnan(upper_bounds[k]) && (k == 0 || upper_bounds[k - 1] < upper_bounds[k]);
  }
  return increasing;
}

void BinMapper::BinColumn(const float* values, uint8_t* out, int32_t n) const {
  // Bounds made by Build are strictly increasing; there the plain search's answer can be found
  // without data-dependent loop exits. Anything else (a mapper read from a file) takes the plain
  // search itself.
  if (HasIncreasingBounds()) {
    BinIncreasing(values, out, n);
    return;
  }
  for (int32_t i = 0; i < n; ++i) out[i] = ValueToBin(values[i]);
}

void BinMapper::BinIncreasing(const float* values, uint8_t* out, int32_t n) const {
  const size_t size = upper_bounds.size();
  const float* b = upper_bounds.data();
  // The halving steps depend on the bound count only, so a group of values walks them side by
  // side: their searches are independent and overlap instead of waiting on each other's loads.
  constexpr int32_t kGroup = 8;
  int32_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    size_t base[kGroup] = {};
    float x[kGroup];
    for (int j = 0; j < kGroup; ++j) x[j] = values[i + j];
    size_t len = size;
    while (len > 1) {
      const size_t half = len / 2;
      for (int j = 0; j < kGroup; ++j) base[j] += half * static_cast<size_t>(b[base[j] + half - 1] < x[j]);
      len -= half;
    }
    for (int j = 0; j < kGroup; ++j) {
      const size_t below = base[j] + static_cast<size_t>(b[base[j]] < x[j]);
      const uint8_t bin = static_cast<uint8_t>(below < size ? below + 1 : size);
      out[i + j] = std::isnan(x[j]) ? 0 : bin;
    }
  }
  for (; i < n; ++i) {
    const float x = values[i];
    out[i] = std::isnan(x) ? 0 : SearchIncreasing(b, size, x);
  }
}

void BinMapper::BuildPrefixTable(uint8_t* table) const {
  const size_t size = upper_bounds.size();
  const float* b = upper_bounds.data();
  // The prefixes' smallest values ascend (the keys of NaN lie below and above all others and
  // compare below no bound), so one walk over the bounds counts them all.
  size_t below = 0;
  for (size_t k = 0; k < kPrefixTableSize; ++k) {
    const float low = KeyFloat(static_cast<uint32_t>(k) << 16);
    while (below < size && b[below] < low) ++below;
    table[k] = static_cast<uint8_t>(below);
  }
}

void BinMapper::BinWithPrefixTable(const uint8_t* table, const float* values, uint8_t* out,
                                   int32_t n) const {
  const size_t size = upper_bounds.size();
  const float* b = upper_bounds.data();
  for (int32_t i = 0; i < n; ++i) {
    const float x = values[i];
    // Every bound before the table's count lies below the prefix's smallest value and so below
    // x; the few bounds within the prefix's range are compared with x itself.
    size_t below = table[FloatKey(x) >> 16];
    while (below < size && b[below] < x) ++below;
    const uint8_t bin = static_cast<uint8_t>(below < size ? below + 1 : size);
    out[i] = std::isnan(x) ? 0 : bin;
  }
}

}  // namespace ferrowick
