/*
 * Plans how features become attention tokens. Numeric features are grouped by the correlation of
 * their bin codes, using average-linkage clustering on 1 - |r|, into at most half the token
 * budget. While budget remains, one token of all categorical features, one token of features with
 * many missing values, and filler tokens (all features first, then seeded random subsets) follow.
 * Last come the attention masks: all-ones, or, at tier 2 and above with attn_mask not "full" and
 * at most 32 tokens, each token seeing itself, every token sharing a feature with it, and the
 * missing token.
 */
#include "core/token_plan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ferrowick {

namespace {

// Only the first 100000 rows enter any correlation, which keeps the sums exact in doubles and
// bounds the cost.
constexpr int32_t kCorrelationRows = 100000;
// Above this many numeric features the n x n distance matrix is not built and features are dealt
// round-robin.
constexpr int32_t kMaxCorrelatedFeatures = 512;
// A feature joins the missing token when its missing fraction is above 5 %.
constexpr double kMissingTokenThreshold = 0.05;

// Sums of one bin column over the correlation rows. Bin codes are at most 255 and at most 100000
// rows count, so every sum is an integer far below 2^53: the double values are exact whatever the
// order of addition.
struct ColumnSums {
  double sum = 0.0;
  double sum_sq = 0.0;
};

// Integer accumulation: v * v is at most 65025, which fits uint32_t, and the totals fit uint64_t.
ColumnSums SumsOf(const uint8_t* a, int32_t n) {
  uint64_t s = 0;
  uint64_t s2 = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t v = a[i];
    s += v;
    s2 += v * v;
  }
  return {static_cast<double>(s), static_cast<double>(s2)};
}

double CrossSum(const uint8_t* a, const uint8_t* b, int32_t n) {
  uint64_t total = 0;
  // 65536 products of at most 255 * 255 fit a 32-bit accumulator.
  for (int32_t start = 0; start < n; start += 65536) {
    // Each chunk ends at n or 65536 rows later, whichever comes first.
    const int32_t end = std::min(n, start + 65536);
    uint32_t acc = 0;
    for (int32_t i = start; i < end; ++i) acc += static_cast<uint32_t>(a[i]) * static_cast<uint32_t>(b[i]);
    total += acc;
  }
  return static_cast<double>(total);
}

// ca = sum a^2 - (sum a)^2 / n is n times the variance, and below 1e-12 the column counts as
// constant with r = 0. For example, a = 0, 1, 2 and b = 0, 2, 4 give ca = 2, cb = 8 and 10 - 3 * 6
// / 3 = 4, so r = 4 / sqrt(16) = 1. The clamp absorbs rounding just past the ends.
double CorrelationFromSums(int32_t n, const ColumnSums& a, const ColumnSums& b, double sum_ab) {
  const double dn = static_cast<double>(n);
  const double ca = a.sum_sq - a.sum * a.sum / dn;
  if (ca < 1e-12) return 0.0;
  const double cb = b.sum_sq - b.sum * b.sum / dn;
  if (cb < 1e-12) return 0.0;
  const double r = (sum_ab - a.sum * b.sum / dn) / std::sqrt(ca * cb);
  return std::min(1.0, std::max(-1.0, r));
}

}  // namespace

double BinCorrelation(const uint8_t* a, const uint8_t* b, int32_t n) {
  // Rows past kCorrelationRows are ignored, as they are in BuildTokenPlan.
  n = std::min(n, kCorrelationRows);
  if (n < 2) return 0.0;
  return CorrelationFromSums(n, SumsOf(a, n), SumsOf(b, n), CrossSum(a, b, n));
}

std::vector<int32_t> ClusterFeatures(std::vector<double>& D, int32_t n, int32_t g) {
  const size_t sn = n > 0 ? static_cast<size_t>(n) : 0;
  std::vector<char> active(sn, 1);
  std::vector<int64_t> size(sn, 1);
  std::vector<int32_t> owner(sn);
  std::vector<std::vector<int32_t>> members(sn);
  for (size_t i = 0; i < sn; ++i) {
    owner[i] = static_cast<int32_t>(i);
    members[i].push_back(static_cast<int32_t>(i));
  }
  std::vector<size_t> alive;
  alive.reserve(sn);
  int64_t num_active = n;
  // Each round merges the closest pair of live clusters until g remain. Every round rescans all
  // pairs, so the cost grows with the cube of n.
  while (g < num_active) {
    alive.clear();
    for (size_t i = 0; i < sn; ++i)
      if (active[i]) alive.push_back(i);
    // Strict < keeps the first minimum found, the lowest a and then the lowest b, so ties merge
    // deterministically.
    double best = 1e18;
    size_t bi = sn;
    size_t bj = sn;
    for (size_t a = 0; a < alive.size(); ++a) {
      const double* row = &D[alive[a] * sn];
      for (size_t b = a + 1; b < alive.size(); ++b) {
        const double d = row[alive[b]];
        if (d < best) {
          best = d;
          bi = alive[a];
          bj = alive[b];
        }
      }
    }
    // No pair beat the start value: fewer than two live clusters, or every distance at or above
    // 1e18 or NaN.
    if (bi == sn) break;
    const double si = static_cast<double>(size[bi]);
    const double sj = static_cast<double>(size[bj]);
    for (size_t x : alive) {
      if (x == bi || x == bj) continue;
      // Size-weighted mean of the two old distances (average linkage). For example, sizes 2 and 1
      // with distances 0.3 and 0.6 to x give (0.6 + 0.6) / 3 = 0.4. bi is below bj, so the cluster
      // keeps its smallest member's index; bj's row is never read again.
      const double d = (si * D[bi * sn + x] + sj * D[bj * sn + x]) / (si + sj);
      D[bi * sn + x] = d;
      D[x * sn + bi] = d;
    }
    for (int32_t mbr : members[bj]) owner[static_cast<size_t>(mbr)] = static_cast<int32_t>(bi);
    members[bi].insert(members[bi].end(), members[bj].begin(), members[bj].end());
    members[bj].clear();
    size[bi] += size[bj];
    active[bj] = 0;
    --num_active;
  }
  // Surviving clusters are numbered in ascending order of their index (their smallest member).
  std::vector<int32_t> number(sn, -1);
  int32_t next = 0;
  for (size_t i = 0; i < sn; ++i)
    if (active[i]) number[i] = next++;
  std::vector<int32_t> ids(sn);
  // Each item takes the number of the surviving cluster that owns it.
  for (size_t i = 0; i < sn; ++i) ids[i] = number[static_cast<size_t>(owner[i])];
  return ids;
}

std::vector<int32_t> RandomFeatureSubset(Xorshift128Plus& stream, int32_t F, int32_t K) {
  const size_t sf = F > 0 ? static_cast<size_t>(F) : 0;
  std::vector<int32_t> ids(sf);
  for (size_t i = 0; i < sf; ++i) ids[i] = static_cast<int32_t>(i);
  FisherYatesShuffle(ids.data(), ids.size(), stream);
  // More ids than features are never asked for: a larger K keeps them all.
  const size_t keep = K > 0 ? std::min(static_cast<size_t>(K), sf) : 0;
  ids.resize(keep);
  // Sorting after the truncation gives the ascending order TokenPlan expects; the shuffle alone
  // decides which ids survive.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TokenPlan BuildTokenPlan(const BinColumns& feature_bins, int32_t num_data,
                         int32_t num_features, const Config& config,
                         const std::vector<uint32_t>& categorical_flags,
                         const std::vector<double>& missing_fractions) {
  TokenPlan plan;
  const int32_t F = std::max<int32_t>(num_features, 0);

  auto all_features = [F]() {
    std::vector<int32_t> ids(static_cast<size_t>(F));
    for (int32_t f = 0; f < F; ++f) ids[static_cast<size_t>(f)] = f;
    return ids;
  };
  auto add_token = [&plan](std::vector<int32_t> features, TokenKind kind) {
    plan.token_features.push_back(std::move(features));
    plan.token_kinds.push_back(static_cast<int32_t>(kind));
  };

  // Tier 0 or no features: one Group token of every feature, whose mask 1 lets it attend only
  // itself.
  if (config.tier == 0 || F == 0) {
    add_token(all_features(), TokenKind::Group);
    plan.num_tokens = 1;
    plan.token_masks.assign(1, 1u);
    return plan;
  }

  // A token budget below one (unvalidated parameters) plans a single token's worth.
  const int64_t wanted = std::max<int32_t>(config.num_tokens, 1);
  auto count = [&plan]() { return static_cast<int64_t>(plan.token_features.size()); };

  std::vector<int32_t> cat;
  std::vector<int32_t> num;
  // Bit f % 32 of word f / 32 marks a categorical feature; flag words past the end of the vector
  // leave a feature numeric.
  for (int32_t f = 0; f < F; ++f) {
    const size_t word = static_cast<size_t>(f) / 32;
    const bool is_cat = word < categorical_flags.size() && ((categorical_flags[word] >> (f % 32)) & 1u);
    (is_cat ? cat : num).push_back(f);
  }

  if (!num.empty()) {
    // t is half the budget rounded up. For example, wanted 5 gives t = 3, and with 10 numeric
    // features g = 3.
    const int64_t t = (wanted + 1) / 2;
    const int64_t nn = static_cast<int64_t>(num.size());
    const int64_t g = std::min(nn, t);
    std::vector<int32_t> cluster(num.size(), 0);
    if (g > 1 && nn <= kMaxCorrelatedFeatures) {
      const size_t sn = num.size();
      // With fewer than 2 rows no sums are taken, so every r stays 0 and every distance is 1.
      const int32_t rows = std::min(num_data, kCorrelationRows);
      std::vector<ColumnSums> sums(sn);
      if (rows >= 2)
        for (size_t a = 0; a < sn; ++a) sums[a] = SumsOf(feature_bins[static_cast<size_t>(num[a])].data(), rows);
      std::vector<double> D(sn * sn, 0.0);
      // Each pair's cross sum is exact in integers and lands in its own cells, so the pairs are
      // shared out among the threads once there are enough of them (wide data has many).
      const bool parallel = static_cast<int64_t>(sn) * static_cast<int64_t>(sn) / 2 * rows >= (int64_t{1} << 24);
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
      for (size_t a = 0; a < sn; ++a) {
        const uint8_t* ca = feature_bins[static_cast<size_t>(num[a])].data();
        for (size_t b = a + 1; b < sn; ++b) {
          double r = 0.0;
          if (rows >= 2) {
            const uint8_t* cb = feature_bins[static_cast<size_t>(num[b])].data();
            r = CorrelationFromSums(rows, sums[a], sums[b], CrossSum(ca, cb, rows));
          }
          // Strong correlation of either sign gives a small distance. For example, r = -0.9 gives
          // 0.1, so the two features tend to share a token.
          const double d = 1.0 - std::fabs(r);
          D[a * sn + b] = d;
          D[b * sn + a] = d;
        }
      }
      cluster = ClusterFeatures(D, static_cast<int32_t>(sn), static_cast<int32_t>(g));
    } else if (g > 1) {
      // Round-robin by position. For example, with g = 3, the numeric features at positions 0, 3,
      // 6 and so on share token 0.
      for (size_t i = 0; i < num.size(); ++i) cluster[i] = static_cast<int32_t>(static_cast<int64_t>(i) % g);
    }
    // Cluster ids are below g <= t, so at most g of the t lists can be filled.
    std::vector<std::vector<int32_t>> lists(static_cast<size_t>(g));
    for (size_t i = 0; i < num.size(); ++i)
      lists[static_cast<size_t>(static_cast<int64_t>(cluster[i]) % t)].push_back(num[i]);
    // Each list is ascending because num is, and empty lists add no token.
    for (auto& list : lists)
      if (!list.empty()) add_token(std::move(list), TokenKind::Group);
  }

  // The categorical token is only added while the budget still has room.
  if (!cat.empty() && count() < wanted) add_token(cat, TokenKind::Group);

  int64_t missing_pos = -1;
  {
    std::vector<int32_t> missing;
    for (int32_t f = 0; f < F; ++f)
      if (static_cast<size_t>(f) < missing_fractions.size() &&
          missing_fractions[static_cast<size_t>(f)] > kMissingTokenThreshold)
        missing.push_back(f);
    // missing_token "off" disables this token. missing_pos records its index for the masks built
    // below.
    if (!missing.empty() && config.missing_token != "off" && count() < wanted) {
      missing_pos = count();
      add_token(std::move(missing), TokenKind::Missing);
    }
  }

  if (count() < wanted) {
    // The stream depends on config.seed alone, so the same seed yields the same filler subsets.
    Xorshift128Plus stream = SeedStream(config.seed * 0x9E3779B97F4A7C15ULL + 0x9E3779B97F4A7C40ULL);
    // Subset size: F x fraction truncated, 1 when that is below 2, never more than F.
    const double share = static_cast<double>(F) * config.token_feature_fraction;
    int32_t K;
    // The negated test also sends NaN to K = 1. For example, F = 10 with fraction 0.35 gives share
    // 3.5 and K = 3, and fraction 0.1 gives share 1 and K = 1.
    if (!(share >= 2.0)) {
      K = 1;
    } else if (share >= static_cast<double>(F)) {
      K = F;
    } else {
      K = static_cast<int32_t>(share);
    }
    // The first filler always covers every feature; the rest are random K-feature subsets drawn
    // until the budget is met.
    add_token(all_features(), TokenKind::Filler);
    while (count() < wanted) add_token(RandomFeatureSubset(stream, F, K), TokenKind::Filler);
  }

  const int64_t T = count();
  plan.num_tokens = static_cast<int32_t>(T);
  // One bit per token. For example, T = 5 gives 31; at 32 tokens and above every bit is set, since
  // 1u << 32 cannot be formed.
  const uint32_t all = T < 32 ? ((1u << T) - 1u) : 0xFFFFFFFFu;

  // Feature-local masks need one bit per token; a plan of more than 32 tokens gets all-ones masks.
  const bool local = config.attn_mask != "full" && config.tier >= 2 && T <= 32;
  if (!local) {
    plan.token_masks.assign(static_cast<size_t>(T), all);
    return plan;
  }
  // Each token's features are kept as a bitset of 64-bit words so overlap tests are word ANDs.
  const size_t words = (static_cast<size_t>(F) + 63) / 64;
  std::vector<std::vector<uint64_t>> bits(static_cast<size_t>(T), std::vector<uint64_t>(words, 0));
  for (int64_t j = 0; j < T; ++j)
    for (int32_t f : plan.token_features[static_cast<size_t>(j)])
      bits[static_cast<size_t>(j)][static_cast<size_t>(f) / 64] |= uint64_t{1} << (f % 64);
  plan.token_masks.assign(static_cast<size_t>(T), 0u);
  for (int64_t j = 0; j < T; ++j) {
    // A token always sees itself. With T <= 32, every shift below stays within 32 bits.
    uint32_t mask = 1u << j;
    for (int64_t k = 0; k < T; ++k) {
      if (k == j) continue;
      const auto& a = bits[static_cast<size_t>(j)];
      const auto& b = bits[static_cast<size_t>(k)];
      for (size_t w = 0; w < words; ++w) {
        if (a[w] & b[w]) {
          mask |= 1u << k;
          break;
        }
      }
    }
    // Every token may attend the missing token.
    if (missing_pos >= 0) mask |= 1u << missing_pos;
    plan.token_masks[static_cast<size_t>(j)] = mask;
  }
  // The missing token itself attends all tokens.
  if (missing_pos >= 0) plan.token_masks[static_cast<size_t>(missing_pos)] = all;
  return plan;
}

}  // namespace ferrowick
