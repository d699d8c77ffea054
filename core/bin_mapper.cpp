#include "core/bin_mapper.h"

#include <algorithm>
#include <cstring>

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

// Ascending sort of the keys: LSD radix in three 11-bit passes for long columns (the three digit
// histograms are counted in one read), a plain sort for short ones. Both give the same order.
void SortKeys(uint32_t* keys, size_t m, uint32_t* scratch) {
  if (m < 1024) {
    std::sort(keys, keys + m);
    return;
  }
  constexpr int kBits = 11;
  constexpr uint32_t kBuckets = 1u << kBits;
  constexpr uint32_t kMask = kBuckets - 1;
  std::vector<size_t> count(3 * kBuckets, 0);
  size_t* c0 = count.data();
  size_t* c1 = c0 + kBuckets;
  size_t* c2 = c1 + kBuckets;
  for (size_t i = 0; i < m; ++i) {
    const uint32_t k = keys[i];
    ++c0[k & kMask];
    ++c1[(k >> kBits) & kMask];
    ++c2[k >> (2 * kBits)];
  }
  uint32_t* src = keys;
  uint32_t* dst = scratch;
  for (int pass = 0; pass < 3; ++pass) {
    const int shift = pass * kBits;
    size_t* c = c0 + static_cast<size_t>(pass) * kBuckets;
    // A digit shared by every key leaves the order unchanged.
    if (c[(src[0] >> shift) & kMask] == m) continue;
    size_t pos = 0;
    for (uint32_t d = 0; d < kBuckets; ++d) {
      const size_t n = c[d];
      c[d] = pos;
      pos += n;
    }
    for (size_t i = 0; i < m; ++i) {
      const uint32_t k = src[i];
      dst[c[(k >> shift) & kMask]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != keys) std::memcpy(keys, src, m * sizeof(uint32_t));
}

}  // namespace

void BinMapper::Build(const float* values, int32_t n, int32_t max_bin) {
  const size_t count = static_cast<size_t>(std::max<int32_t>(n, 0));
  std::vector<uint32_t> keys(count);
  std::vector<uint32_t> scratch(count);
  Build(values, n, max_bin, keys.data(), scratch.data());
}

void BinMapper::Build(const float* values, int32_t n, int32_t max_bin, uint32_t* keys,
                      uint32_t* scratch) {
  type = BinType::Numerical;
  upper_bounds.clear();
  category_bins.clear();
  max_category = 0;

  uint32_t* sorted = keys;
  size_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float v = values[i];
    sorted[kept] = FloatKey(v);
    kept += std::isnan(v) ? 0 : 1;
  }
  const int64_t m = static_cast<int64_t>(kept);
  if (m == 0) {
    upper_bounds.push_back(0.0f);
    return;
  }
  SortKeys(sorted, kept, scratch);

  // A budget beyond 256 bins cannot be stored in one byte; it behaves as 256.
  const int64_t budget = std::min<int64_t>(max_bin, 256);
  const int64_t B = std::min<int64_t>(budget - 1, m);
  if (B > 0) {
    upper_bounds.reserve(static_cast<size_t>(B) + 1);
    const double step = static_cast<double>(m) / static_cast<double>(B);
    for (int64_t g = 1; g <= B; ++g) {
      int64_t h = static_cast<int32_t>(static_cast<double>(g) * step);
      if (h > m) h = m;
      const float v = KeyFloat(sorted[static_cast<size_t>(std::max<int64_t>(h - 1, 0))]);
      if (upper_bounds.empty() || v != upper_bounds.back()) upper_bounds.push_back(v);
    }
  }
  const float largest = KeyFloat(sorted[static_cast<size_t>(m - 1)]);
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

}  // namespace ferrowick
