#pragma once
// Grouping of features into attention tokens, and which tokens may attend which.
#include <cstdint>
#include <vector>

#include "core/bin_columns.h"
#include "core/config.h"
#include "core/random.h"

namespace ferrowick {

enum class TokenKind : int32_t {
  Group = 0,    // a correlation group, the categorical token, or the single token of tier 0
  Filler = 1,   // the all-features token or a random subset
  Missing = 2,  // features missing in more than 5 % of the rows
};

struct TokenPlan {
  int32_t num_tokens = 0;
  std::vector<std::vector<int32_t>> token_features;  // ascending feature ids per token
  std::vector<int32_t> token_kinds;                  // TokenKind per token
  std::vector<uint32_t> token_masks;                 // bit k of mask j: token j may attend token k
};

// categorical_flags: num_features bits in 32-bit words; missing_fractions: num_features values.
TokenPlan BuildTokenPlan(const BinColumns& feature_bins, int32_t num_data,
                         int32_t num_features, const Config& config,
                         const std::vector<uint32_t>& categorical_flags,
                         const std::vector<double>& missing_fractions);

// Pearson correlation of two bin columns over at most their first 100000 rows, in [-1, 1];
// 0 when either column is (nearly) constant or n < 2.
double BinCorrelation(const uint8_t* a, const uint8_t* b, int32_t n);

// Average-linkage agglomerative clustering of n items down to g clusters. D is a symmetric
// row-major n x n distance matrix and is overwritten. Returns each item's cluster id in [0, g).
std::vector<int32_t> ClusterFeatures(std::vector<double>& D, int32_t n, int32_t g);

// K ascending ids drawn from 0 .. F - 1 by a Fisher-Yates shuffle of all F ids.
std::vector<int32_t> RandomFeatureSubset(Xorshift128Plus& stream, int32_t F, int32_t K);

}  // namespace ferrowick
