#include "core/dataset.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>

#include <omp.h>

#include "core/errors.h"
#include "core/log.h"

namespace ferrowick {

namespace {

// Columns are gathered from the row-major matrix a few features at a time, so that each pass over
// the rows reads whole cache lines instead of one float per row per feature. A block holds up to
// 16 columns within 16M floats on one thread and 8M on several, and at least 8 columns: 32 bytes
// a row, less than training then holds per row, so the block never sets a run's peak memory,
// while a long matrix is still read in a few passes instead of one per feature.
size_t GatherBlockWidth(int32_t num_data, int threads) {
  const size_t scratch_floats = threads > 1 ? size_t{8} << 20 : size_t{16} << 20;
  const size_t rows = static_cast<size_t>(std::max<int32_t>(num_data, 1));
  return std::max<size_t>(8, std::min<size_t>(16, scratch_floats / rows));
}

// Rows per binning task: a feature's column is binned in stretches of this many rows.
constexpr size_t kBinChunk = size_t{1} << 16;

// Columns of at least this many rows are binned through prefix tables (64 KB a column).
constexpr size_t kPrefixTableRows = size_t{1} << 18;

// Threads that bin: num_threads when positive, else the runtime's default. Every mapper and bin
// depends on its own column only, so neither depends on the threads or the order of the features.
int BinningThreads(int32_t num_threads, size_t num_data, size_t num_features) {
  if (num_data * num_features < (size_t{1} << 17)) return 1;
  return num_threads > 0 ? num_threads : omp_get_max_threads();
}

// Runs task(i) for i in 0 .. count - 1 on `threads` threads; the first exception any task throws
// is raised once all have run.
template <class Task>
void RunTasks(size_t count, int threads, bool dynamic, Task task) {
  std::exception_ptr failure;
  auto guarded = [&](size_t i) {
    try {
      task(i);
    } catch (...) {
#pragma omp critical(ferrowick_binning_failure)
      if (!failure) failure = std::current_exception();
    }
  };
  if (dynamic) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
    for (size_t i = 0; i < count; ++i) guarded(i);
  } else {
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (size_t i = 0; i < count; ++i) guarded(i);
  }
  if (failure) std::rethrow_exception(failure);
}

// Gathers the matrix into blocks of columns and bins every feature into feature_bins (allocated
// here). With `mappers` given, each feature's mapper is first built from its training column with
// max_bin; otherwise `fixed` holds the mappers to bin with.
void BinBlocks(const float* X, size_t n, size_t F, int threads, int32_t max_bin,
               std::vector<BinMapper>* mappers, const std::vector<BinMapper>* fixed,
               BinColumns& feature_bins) {
  const size_t width = std::min(GatherBlockWidth(static_cast<int32_t>(n), threads), F);
  // Scratch cells are first written by the gather, so they are left uninitialised here.
  std::unique_ptr<float[]> columns(new float[width * n]);
  const size_t chunks = (n + kBinChunk - 1) / kBinChunk;
  const int32_t rows = static_cast<int32_t>(n);
  // Every byte of the columns is written by the binning below, whose threads so touch the pages
  // first, side by side. A failed allocation stops before any column is written.
  feature_bins = BinColumns(F, n);
  // Each thread's count tables, kept from one column to the next until binning ends.
  std::vector<BinCountTables> count_tables(mappers != nullptr ? static_cast<size_t>(threads) : 0);
  for (size_t first = 0; first < F; first += width) {
    const size_t w = std::min(width, F - first);
    RunTasks(chunks, threads, false, [&](size_t c) {
      const size_t end = std::min(n, (c + 1) * kBinChunk);
      for (size_t r = c * kBinChunk; r < end; ++r) {
        const float* row = X + r * F + first;
        for (size_t k = 0; k < w; ++k) columns[k * n + r] = row[k];
      }
    });
    // With a column for every thread, the block's mappers are built side by side, one column per
    // thread: a column's passes over its values then need no team of their own (three per long
    // column, each waking every thread). Fewer long columns than threads are built one after
    // another, each read by all threads.
    if (mappers != nullptr && rows >= BinMapper::kCountedRows && w < static_cast<size_t>(threads)) {
      for (size_t k = 0; k < w; ++k) {
        (*mappers)[first + k].Build(&columns[k * n], rows, max_bin, threads, &count_tables[0]);
      }
    } else if (mappers != nullptr) {
      RunTasks(w, threads, true, [&](size_t k) {
        (*mappers)[first + k].Build(&columns[k * n], rows, max_bin, 1,
                                    &count_tables[static_cast<size_t>(omp_get_thread_num())]);
      });
    }
    // A column of many rows is binned through its mapper's prefix table: built once, it leaves
    // most values one or two comparisons instead of a search over all bounds.
    auto mapper_of = [&](size_t k) -> const BinMapper& {
      return mappers != nullptr ? (*mappers)[first + k] : (*fixed)[first + k];
    };
    const bool tables = n >= kPrefixTableRows;
    std::vector<uint8_t> prefix(tables ? w * BinMapper::kPrefixTableSize : 0);
    std::vector<uint8_t> has_table(w, 0);
    if (tables) {
      RunTasks(w, threads, true, [&](size_t k) {
        if (!mapper_of(k).HasIncreasingBounds()) return;
        mapper_of(k).BuildPrefixTable(&prefix[k * BinMapper::kPrefixTableSize]);
        has_table[k] = 1;
      });
    }
    RunTasks(w * chunks, threads, true, [&](size_t t) {
      const size_t k = t / chunks;
      const size_t begin = (t % chunks) * kBinChunk;
      const size_t len = std::min(n, begin + kBinChunk) - begin;
      const float* values = &columns[k * n + begin];
      uint8_t* out = feature_bins.MutableColumn(first + k) + begin;
      if (has_table[k]) {
        mapper_of(k).BinWithPrefixTable(&prefix[k * BinMapper::kPrefixTableSize], values, out,
                                        static_cast<int32_t>(len));
      } else {
        mapper_of(k).BinColumn(values, out, static_cast<int32_t>(len));
      }
    });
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
  const int threads = BinningThreads(config.num_threads, n, F);
  auto mappers = std::make_shared<std::vector<BinMapper>>(F);
  BinBlocks(X, n, F, threads, config.max_bin, mappers.get(), nullptr, ds->feature_bins);
  ds->bin_mappers = std::move(mappers);

  std::vector<double> missing_fractions(F);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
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
  if (n == 0 || F == 0) {
    feature_bins = BinColumns(F, n);
    return;
  }
  BinBlocks(X, n, F, BinningThreads(0, n, F), 0, nullptr, bin_mappers.get(), feature_bins);
}

}  // namespace ferrowick
