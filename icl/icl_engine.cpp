/*
 * Turns binned training cells into the transformer's float encoding and builds context sets for
 * episodes. Cells are encoded once into x_cache and missing_cache. MakeContextSnapshot copies from
 * those caches by row number, and SampleContextRows draws the row numbers from a seeded shuffle of
 * all training rows. An engine built from a saved model has no training set; its dims and config
 * come from the saved state.
 */
#include "icl/icl_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "core/random.h"

namespace ferrowick {

namespace {

// Bin b of a feature with the given bin count (missing bin 0 included), spread over (-1, 1].
inline float EncodeBin(uint8_t b, float scale) {
  const float f = static_cast<float>(b);
  // Bins 1 to num_bins - 1 map linearly onto (-1, 1]. With 5 bins, bin 1 gives 2/4 - 1 = -0.5 and
  // bin 4 gives 1.
  return (f + f) / scale - 1.0f;
}

inline float BinScale(int32_t num_bins) {
  // A single bin would make the divisor 0, so the scale falls back to 1.
  return num_bins > 1 ? static_cast<float>(num_bins - 1) : 1.0f;
}

}  // namespace

IclEngine::IclEngine(const Config& cfg, const Dataset* train) : config(cfg), train_data(train) {
  // Checked before any encoding, so a set that is too small throws with no caches built.
  if (train->NumData() < 8) throw DataError("tier=5 requires at least 8 training rows");
  dims = MakeIclDims(config, train->NumFeatures());
  BuildInputCache();
}

IclEngine::IclEngine(std::shared_ptr<IclSaved> loaded) : saved(std::move(loaded)) {
  dims = saved->model.dims;
  config.tier = 5;
  config.objective = saved->objective;
  config.num_class = saved->num_class;
}

IclEngine::~IclEngine() = default;

void IclEngine::BuildInputCache() { EncodeDatasetCells(*train_data, x_cache, missing_cache); }

void EncodeDatasetCells(const Dataset& data, std::vector<float>& x, std::vector<uint8_t>& missing) {
  const size_t N = static_cast<size_t>(data.NumData());
  const size_t F = static_cast<size_t>(data.NumFeatures());
  x.assign(N * F, 0.0f);
  missing.assign(N * F, 0);
  for (size_t f = 0; f < F; ++f) {
    const BinColumn bins = data.GetFeatureBins(static_cast<int32_t>(f));
    const float scale = BinScale(data.NumBins(static_cast<int32_t>(f)));
    for (size_t r = 0; r < N; ++r) {
      const uint8_t b = bins[r];
      // Bin 0 is the missing bin: it sets the flag and leaves the cell at the 0 from assign.
      if (b == 0) {
        missing[r * F + f] = 1;
      } else {
        x[r * F + f] = EncodeBin(b, scale);
      }
    }
  }
}

void EncodeIclRow(const float* values, int32_t n, const std::vector<BinMapper>* mappers, float* x,
                  uint8_t* missing) {
  for (int32_t i = 0; i < n; ++i) {
    const BinMapper& mapper = (*mappers)[static_cast<size_t>(i)];
    const uint8_t b = mapper.ValueToBin(values[i]);
    if (b == 0) {
      x[i] = 0.0f;
      missing[i] = 1;
    } else {
      // The bin count is the mapper's upper bounds plus the missing bin 0.
      x[i] = EncodeBin(b, BinScale(static_cast<int32_t>(mapper.upper_bounds.size()) + 1));
      missing[i] = 0;
    }
  }
}

std::vector<int32_t> IclEngine::SampleContextRows(int32_t wanted, uint64_t salt) const {
  const int32_t N = train_data->NumData();
  std::vector<int32_t> perm(static_cast<size_t>(N));
  for (int32_t i = 0; i < N; ++i) perm[static_cast<size_t>(i)] = i;
  Xorshift128Plus stream = SeedStream((config.seed ^ salt) + 0x9E3779B97F4A7C16ULL);
  FisherYatesShuffle(perm.data(), perm.size(), stream);
  // wanted is clamped to [0, N], so a negative request yields no rows and an oversized one yields
  // every row.
  const size_t k = static_cast<size_t>(std::max(0, std::min(N, wanted)));
  if (!dims.is_classification) {
    perm.resize(k);
    return perm;
  }
  // Every class's first row before any class's second: the classes take turns.
  const int32_t classes = std::max(1, dims.n_classes);
  // Buckets keep the shuffled order, so bucket[j] is that class's j-th drawn row.
  std::vector<std::vector<int32_t>> buckets(static_cast<size_t>(classes));
  const std::vector<float>& labels = train_data->labels;
  for (int32_t row : perm) {
    buckets[static_cast<size_t>(IclLabelClass(labels[static_cast<size_t>(row)], classes))].push_back(row);
  }
  std::vector<int32_t> rows;
  rows.reserve(k);
  // Round j takes the j-th row of each class in class order. With classes A and B holding 3 and 1
  // rows and k = 4, the result is A0, B0, A1, A2. A round that finds no row ends the loop.
  for (size_t j = 0; rows.size() < k; ++j) {
    bool took = false;
    for (const std::vector<int32_t>& bucket : buckets) {
      if (rows.size() == k) break;
      if (bucket.size() > j) {
        rows.push_back(bucket[j]);
        took = true;
      }
    }
    if (!took) break;
  }
  return rows;
}

IclContextSnapshot IclEngine::MakeContextSnapshot(const std::vector<int32_t>& rows) const {
  IclContextSnapshot s;
  s.n_rows = static_cast<int32_t>(rows.size());
  s.n_cols = dims.n_cols;
  const size_t F = static_cast<size_t>(dims.n_cols);
  s.x.resize(rows.size() * F);
  s.missing.resize(rows.size() * F);
  s.labels.resize(rows.size());
  s.row_ids = rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each entry of rows must be a training row number. Row r of the caches starts at r·F.
    const size_t from = static_cast<size_t>(rows[i]) * F;
    std::memcpy(s.x.data() + i * F, x_cache.data() + from, F * sizeof(float));
    std::memcpy(s.missing.data() + i * F, missing_cache.data() + from, F);
    s.labels[i] = train_data->labels[static_cast<size_t>(rows[i])];
  }
  return s;
}

void IclEngine::ResetContextCache() { context_cache.reset(); }

}  // namespace ferrowick
