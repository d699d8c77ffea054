// Prediction and neighbours of a trained or loaded tier-5 engine: every row runs alone through the
// model against the cached keys and values of the stored context.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "core/errors.h"
#include "icl/icl_engine.h"

namespace ferrowick {

namespace {

// Prediction encodes every column with its mapper; a model always carries one per column, but a
// booster may hand over the training set's mappers instead.
void CheckMapperCount(const char* what, const std::vector<BinMapper>* mappers, int32_t n_cols) {
  // A null mapper list counts as zero mappers. A model with one or more columns therefore throws
  // here before encoding ever reads the list. For example, n_cols = 4 with mappers null gives have
  // = 0 and throws.
  const size_t have = mappers ? mappers->size() : 0;
  if (have != static_cast<size_t>(n_cols)) {
    throw DataError(std::string(what) + ": the model was trained on " + std::to_string(n_cols) +
                    " features but " + std::to_string(have) + " bin mappers are available");
  }
}

// Encodes rows [r0, r0 + nb) of X into the block's buffers.
void EncodeBlock(const float* X, int32_t r0, int32_t nb, int32_t F,
                 const std::vector<BinMapper>* mappers, IclRowBuffers& b) {
  const size_t cells = static_cast<size_t>(nb) * static_cast<size_t>(F);
  // The buffers only ever grow. A later, smaller block reuses their front, so cells past nb·F may
  // still hold an earlier block's values.
  if (b.x.size() < cells) {
    b.x.resize(cells);
    b.missing.resize(cells);
  }
  for (int32_t j = 0; j < nb; ++j) {
    const size_t at = static_cast<size_t>(j) * static_cast<size_t>(F);
    // Row r0 + j of X starts at (r0 + j)·F. The product is formed in size_t, so it does not wrap
    // at the int32 range of the row and column counts.
    EncodeIclRow(X + (static_cast<size_t>(r0) + static_cast<size_t>(j)) * static_cast<size_t>(F), F,
                 mappers, b.x.data() + at, b.missing.data() + at);
  }
}

// Larger weight first, equal weights by lower position; a weight that is not a number after every
// number. A strict weak order, as the partial sort needs.
struct RanksBefore {
  const float* w;
  bool operator()(int32_t a, int32_t b) const {
    // NaN handling: if exactly one weight is NaN, a ranks first only when b is the NaN one. Two
    // NaNs fall back to position.
    const bool na = std::isnan(w[a]);
    const bool nb = std::isnan(w[b]);
    if (na != nb) return nb;
    if (na) return a < b;
    // Ties go to the lower position, so the ranking is the same on every run. For example, weights
    // {0.5, 0.9, 0.5} rank as positions 1, 0, 2.
    return w[a] > w[b] || (w[a] == w[b] && a < b);
  }
};

}  // namespace

void RankNeighbors(const float* weights, int32_t c, int32_t k, const std::vector<int32_t>& row_ids,
                   std::vector<int32_t>& order, int32_t* ids, float* out_weights) {
  // top clamps k into [0, c]. A negative k or an empty context gives top = 0, and then nothing is
  // sorted.
  const int32_t top = std::max(0, std::min(k, c));
  order.resize(static_cast<size_t>(c));
  for (int32_t i = 0; i < c; ++i) order[static_cast<size_t>(i)] = i;
  // Only the first top entries of order are put in rank order. The rest stay in unspecified order
  // and are never read.
  if (top > 0) std::partial_sort(order.begin(), order.begin() + top, order.end(), RanksBefore{weights});
  // Slots beyond the context are padded. With c = 3 and k = 5, slots 3 and 4 get id -1 and weight
  // 0.
  for (int32_t j = 0; j < k; ++j) {
    if (j < top) {
      const int32_t at = order[static_cast<size_t>(j)];
      ids[j] = row_ids[static_cast<size_t>(at)];
      out_weights[j] = weights[at];
    } else {
      ids[j] = -1;
      out_weights[j] = 0.0f;
    }
  }
}

void IclEngine::EnsureContextCache() {
  // The cache is built once, on the first prediction call. Train resets it, so the next call
  // rebuilds it from the new model.
  if (context_cache) return;
  if (!saved) throw TrainError("tier=5: model not trained/loaded");
  auto cache = std::make_unique<IclContextCache>();
  const IclDims d = dims;
  BuildContextCache(d, saved->model, saved->context, workspace, *cache);
  context_cache = std::move(cache);
}

void IclEngine::Predict(std::vector<double>& out, const float* X, int32_t n_rows, int32_t n_features,
                        const std::vector<BinMapper>* mappers) {
  // The feature count is checked before the cache is built, so a bad call throws without doing any
  // cache work.
  if (n_features != dims.n_cols) {
    throw DataError("Predict: num_features=" + std::to_string(n_features) + " does not match the " +
                    std::to_string(dims.n_cols) + " features the model was trained on");
  }
  EnsureContextCache();
  CheckMapperCount("Predict", mappers, dims.n_cols);
  const size_t K = static_cast<size_t>(dims.n_out);
  // out is n_rows × n_out, row-major. The block starting at r0 writes its rows from offset r0·K.
  out.assign(static_cast<size_t>(n_rows) * K, 0.0);
  const IclModel& model = saved->model;
  const IclContextCache& cache = *context_cache;
  // Each call receives a block of nb rows starting at r0, together with its IclRowBuffers. The
  // block is encoded into those buffers and then run forward.
  ForEachQueryBlock(n_rows, [&](IclRowBuffers& b, int32_t r0, int32_t nb) {
    EncodeBlock(X, r0, nb, n_features, mappers, b);
    // nullptr goes where PredictNeighbors passes a buffer for the per-context weights.
    ForwardQueryRows(dims, model, cache, b.x.data(), b.missing.data(), nb, b.scratch,
                     out.data() + static_cast<size_t>(r0) * K, nullptr);
  });
}

void IclEngine::PredictNeighbors(const float* X, int32_t n_rows, int32_t n_features,
                                 const std::vector<BinMapper>* mappers, int32_t k, int32_t* ids,
                                 float* weights) {
  if (n_features != dims.n_cols) throw DataError("PredictNeighbors: feature count mismatch");
  EnsureContextCache();
  CheckMapperCount("PredictNeighbors", mappers, dims.n_cols);
  const IclModel& model = saved->model;
  const IclContextCache& cache = *context_cache;
  const std::vector<int32_t>& row_ids = saved->context.row_ids;
  // Each query row yields c weights, one per cached context row. These are laid out row after row
  // in b.weights.
  const int32_t c = cache.n_ctx;
  const size_t K = static_cast<size_t>(dims.n_out);
  ForEachQueryBlock(n_rows, [&](IclRowBuffers& b, int32_t r0, int32_t nb) {
    EncodeBlock(X, r0, nb, n_features, mappers, b);
    const size_t block_weights = static_cast<size_t>(nb) * static_cast<size_t>(c);
    // As with the encoded cells, the weights and outputs buffers only grow.
    if (b.weights.size() < block_weights) b.weights.resize(block_weights);
    if (b.outputs.size() < static_cast<size_t>(nb) * K) b.outputs.resize(static_cast<size_t>(nb) * K);
    ForwardQueryRows(dims, model, cache, b.x.data(), b.missing.data(), nb, b.scratch, b.outputs.data(),
                     b.weights.data());
    for (int32_t j = 0; j < nb; ++j) {
      const size_t row = static_cast<size_t>(r0) + static_cast<size_t>(j);
      // ids and weights are n_rows × k. A negative k is treated as zero width, so slots is 0 and
      // RankNeighbors writes nothing. For example, row 2 with k = 3 starts at slot 6.
      const size_t slots = row * static_cast<size_t>(k > 0 ? k : 0);
      RankNeighbors(b.weights.data() + static_cast<size_t>(j) * static_cast<size_t>(c), c, k, row_ids,
                    b.order, ids + slots, weights + slots);
    }
  });
}

}  // namespace ferrowick
