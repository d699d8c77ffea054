#include "core/dataset.h"

#include <algorithm>
#include <cstddef>

#include "core/errors.h"
#include "core/log.h"

namespace ferrowick {

namespace {

// Columns are gathered from the row-major matrix a few features at a time, so that each pass over
// the rows reads whole cache lines instead of one float per row per feature.
size_t GatherBlockWidth(int32_t num_data) {
  constexpr size_t kScratchFloats = size_t{16} << 20;
  const size_t rows = static_cast<size_t>(std::max<int32_t>(num_data, 1));
  return std::max<size_t>(1, std::min<size_t>(16, kScratchFloats / rows));
}

void GatherColumns(const float* X, size_t num_data, size_t num_features, size_t first, size_t width,
                   std::vector<std::vector<float>>& columns) {
  for (size_t r = 0; r < num_data; ++r) {
    const float* row = X + r * num_features + first;
    for (size_t k = 0; k < width; ++k) columns[k][r] = row[k];
  }
}

void CopyTargets(Dataset& ds, const float* labels, const float* weights, const int32_t* group_sizes,
                 int32_t num_groups) {
  const size_t n = static_cast<size_t>(std::max<int32_t>(ds.num_data, 0));
  ds.labels.assign(labels, labels + n);
  if (weights != nullptr) ds.weights.assign(weights, weights + n);
  if (group_sizes != nullptr && num_groups > 0) {
    CheckGroupSizes(ds.num_data, group_sizes, num_groups);
    ds.group_boundaries.resize(static_cast<size_t>(num_groups) + 1);
    ds.group_boundaries[0] = 0;
    for (int32_t i = 0; i < num_groups; ++i)
      ds.group_boundaries[static_cast<size_t>(i) + 1] = ds.group_boundaries[static_cast<size_t>(i)] + group_sizes[i];
  }
}

}  // namespace

void CheckGroupSizes(int32_t num_data, const int32_t* group_sizes, int32_t num_groups) {
  int64_t sum = 0;
  for (int32_t i = 0; i < num_groups; ++i) {
    if (group_sizes[i] <= 0) throw DataError("Group size must be positive");
    sum += group_sizes[i];
  }
  if (sum != num_data) throw DataError("Sum of group sizes must equal num_data");
}

std::unique_ptr<Dataset> Dataset::Build(const float* X, int32_t num_data, int32_t num_features,
                                        const float* labels, const float* weights,
                                        const int32_t* group_sizes, int32_t num_groups,
                                        const Config& config) {
  if (num_data < 1) throw DataError("num_data must be > 0");
  if (num_features < 1) throw DataError("num_features must be > 0");

  auto ds = std::make_unique<Dataset>();
  ds->num_data = num_data;
  ds->num_features = num_features;
  ds->owns_mappers = true;
  CopyTargets(*ds, labels, weights, group_sizes, num_groups);

  // Each feature's mapper is built from its training column and the same column is binned right
  // away, so the matrix is gathered once.
  const size_t n = static_cast<size_t>(num_data);
  const size_t F = static_cast<size_t>(num_features);
  auto mappers = std::make_shared<std::vector<BinMapper>>(F);
  ds->feature_bins.assign(F, std::vector<uint8_t>(n));
  const size_t width = GatherBlockWidth(num_data);
  std::vector<std::vector<float>> columns(std::min(width, F), std::vector<float>(n));
  for (size_t first = 0; first < F; first += width) {
    const size_t w = std::min(width, F - first);
    GatherColumns(X, n, F, first, w, columns);
    for (size_t k = 0; k < w; ++k) {
      BinMapper& mapper = (*mappers)[first + k];
      mapper.Build(columns[k].data(), num_data, config.max_bin);
      mapper.BinColumn(columns[k].data(), ds->feature_bins[first + k].data(), num_data);
    }
  }
  columns.clear();
  columns.shrink_to_fit();
  ds->bin_mappers = std::move(mappers);

  std::vector<double> missing_fractions(F);
  for (size_t f = 0; f < F; ++f) {
    const uint8_t* bins = ds->feature_bins[f].data();
    size_t missing = 0;
    for (size_t r = 0; r < n; ++r) missing += bins[r] == 0;
    missing_fractions[f] = static_cast<double>(missing) / static_cast<double>(n);
  }
  std::vector<uint32_t> categorical((F + 31) / 32, 0u);
  for (size_t f = 0; f < F; ++f)
    if ((*ds->bin_mappers)[f].type == BinType::Categorical) categorical[f / 32] |= 1u << (f % 32);

  ds->token_plan = BuildTokenPlan(ds->feature_bins, num_data, num_features, config, categorical,
                                  missing_fractions);
  Log(LogLevel::Info, "Dataset built: %d samples, %d features, %d tokens", num_data, num_features,
      ds->token_plan.num_tokens);
  return ds;
}

std::unique_ptr<Dataset> Dataset::BuildLike(const Dataset& reference, const float* X,
                                            int32_t num_data, const float* labels,
                                            const float* weights, const int32_t* group_sizes,
                                            int32_t num_groups) {
  auto ds = std::make_unique<Dataset>();
  ds->num_data = num_data;
  ds->num_features = reference.num_features;
  ds->owns_mappers = false;
  ds->bin_mappers = reference.bin_mappers;
  CopyTargets(*ds, labels, weights, group_sizes, num_groups);
  ds->BinAllFeatures(X);
  ds->token_plan = reference.token_plan;
  return ds;
}

void Dataset::BinAllFeatures(const float* X) {
  const size_t n = static_cast<size_t>(std::max<int32_t>(num_data, 0));
  const size_t F = static_cast<size_t>(std::max<int32_t>(num_features, 0));
  feature_bins.assign(F, std::vector<uint8_t>(n));
  if (n == 0 || F == 0) return;
  const std::vector<BinMapper>& mappers = *bin_mappers;
  const size_t width = GatherBlockWidth(num_data);
  std::vector<std::vector<float>> columns(std::min(width, F), std::vector<float>(n));
  for (size_t first = 0; first < F; first += width) {
    const size_t w = std::min(width, F - first);
    GatherColumns(X, n, F, first, w, columns);
    for (size_t k = 0; k < w; ++k)
      mappers[first + k].BinColumn(columns[k].data(), feature_bins[first + k].data(), num_data);
  }
}

}  // namespace ferrowick
