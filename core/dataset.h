#pragma once
// A binned training or validation set: one byte column per feature, labels, optional weights and
// query groups, the bin mappers that made the bins, and the token plan. Read-only once built.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bin_columns.h"
#include "core/bin_mapper.h"
#include "core/config.h"
#include "core/token_plan.h"

namespace ferrowick {

class Dataset {
 public:
  int32_t num_data = 0;
  int32_t num_features = 0;
  BinColumns feature_bins;                // [feature][row]; 0 = missing
  std::vector<float> labels;              // num_data labels
  std::vector<float> weights;             // num_data weights, or empty
  std::vector<int32_t> group_boundaries;  // prefix sums of group sizes, or empty
  std::shared_ptr<const std::vector<BinMapper>> bin_mappers;  // shared along a BuildLike chain
  bool owns_mappers = false;
  TokenPlan token_plan;

  // X is row-major num_data x num_features. labels holds num_data values; weights is null or holds
  // num_data values; group_sizes is null or holds num_groups values. Throws DataError.
  static std::unique_ptr<Dataset> Build(const float* X, int32_t num_data, int32_t num_features,
                                        const float* labels, const float* weights,
                                        const int32_t* group_sizes, int32_t num_groups,
                                        const Config& config);

  // Bins new rows with the reference's mappers and copies its token plan. X is row-major
  // num_data x reference.num_features (the caller checks the feature count).
  static std::unique_ptr<Dataset> BuildLike(const Dataset& reference, const float* X,
                                            int32_t num_data, const float* labels,
                                            const float* weights, const int32_t* group_sizes,
                                            int32_t num_groups);

  // Fills feature_bins from the raw row-major matrix through the mappers.
  void BinAllFeatures(const float* X);

  BinColumn GetFeatureBins(int32_t feature) const { return feature_bins[static_cast<size_t>(feature)]; }
  const std::vector<BinMapper>& GetBinMappers() const { return *bin_mappers; }
  const TokenPlan& GetTokenPlan() const { return token_plan; }
  int32_t NumBins(int32_t feature) const { return (*bin_mappers)[static_cast<size_t>(feature)].NumBins(); }
  int32_t NumData() const { return num_data; }
  int32_t NumFeatures() const { return num_features; }
};

// Throws DataError on the first non-positive size, or when the sizes do not add up to num_data.
void CheckGroupSizes(int32_t num_data, const int32_t* group_sizes, int32_t num_groups);

}  // namespace ferrowick
