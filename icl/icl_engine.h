#pragma once
// The tier-5 engine: a booster owns one. Built for training it encodes the training set's cells once
// and trains the transformer episode by episode (engine_training.cpp); built from a loaded model it
// only predicts. Prediction and neighbours (engine_prediction.cpp) run every row against the stored
// context, whose keys and values are cached on first use. One engine serves one call at a time: the
// context cache is built lazily and every forward pass shares the one workspace.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bin_mapper.h"
#include "core/config.h"
#include "core/dataset.h"
#include "icl/context_cache.h"
#include "icl/context_snapshot.h"
#include "icl/episode_forward.h"
#include "icl/icl_model.h"
#include "icl/icl_saved.h"
#include "icl/parallel_guard.h"

namespace ferrowick {

class IclEngine {
 public:
  // For training on train (kept alive by the caller). DataError below 8 rows.
  IclEngine(const Config& config, const Dataset* train);
  // For prediction from a loaded model's saved state.
  explicit IclEngine(std::shared_ptr<IclSaved> saved);
  ~IclEngine();

  IclEngine(const IclEngine&) = delete;
  IclEngine& operator=(const IclEngine&) = delete;

  // Fills x_cache and missing_cache from the training set's bins.
  void BuildInputCache();
  // Training row numbers for a context set of min(num_data, wanted) rows, drawn with the stream
  // of salt; classification takes the classes in turn. Needs an engine built for training.
  std::vector<int32_t> SampleContextRows(int32_t wanted, uint64_t salt) const;
  // The given training rows copied out of the caches, with their raw labels.
  IclContextSnapshot MakeContextSnapshot(const std::vector<int32_t>& rows) const;
  // Drops the context cache, if any.
  void ResetContextCache();

  // One training run; afterwards saved holds the new state, best_epoch is set and there is no
  // context cache. An exception leaves saved as it was.
  void Train();
  // The validation metric (lower is better) of model against a context of the given training rows;
  // x and missing are the validation set's encoded cells. Overwrites the workspace.
  double EvalValidation(const IclDims& dims, const IclModel& model,
                        const std::vector<int32_t>& context_rows, const std::vector<float>& x,
                        const std::vector<uint8_t>& missing);

  // Builds the context cache of saved when there is none; TrainError without a trained state.
  void EnsureContextCache();
  // n_rows x n_out raw outputs into out for the row-major n_rows x n_features matrix X.
  void Predict(std::vector<double>& out, const float* X, int32_t n_rows, int32_t n_features,
               const std::vector<BinMapper>* mappers);
  // For each row the k most attended context rows: their training row numbers into ids and their
  // weights into weights (n_rows x k each, row-major); -1 and 0 beyond the context.
  void PredictNeighbors(const float* X, int32_t n_rows, int32_t n_features,
                        const std::vector<BinMapper>* mappers, int32_t k, int32_t* ids,
                        float* weights);

  Config config;
  const Dataset* train_data = nullptr;  // null for a loaded model
  const Dataset* valid_data = nullptr;  // set by the booster before Train
  IclDims dims;
  std::shared_ptr<IclSaved> saved;
  int32_t best_epoch = 0;
  std::vector<float> x_cache;          // num_data x n_cols encoded training cells
  std::vector<uint8_t> missing_cache;  // their missing flags
  std::unique_ptr<IclContextCache> context_cache;
  IclWorkspace workspace;
};

// Encodes n raw values, one per column, with the columns' bin mappers: x in (-1, 1] by bin, 0 with
// the missing flag for a missing value.
void EncodeIclRow(const float* values, int32_t n, const std::vector<BinMapper>* mappers, float* x,
                  uint8_t* missing);

// A binned set's cells encoded as EncodeIclRow encodes raw values (num_data x num_features,
// row-major), feature by feature in the set's column order.
void EncodeDatasetCells(const Dataset& data, std::vector<float>& x, std::vector<uint8_t>& missing);

// The k most attended of c context positions by their weights (largest first, equal weights by the
// lower position, weights that are not numbers last): their row_ids into ids and their weights into
// out_weights, k slots each; slots beyond c get -1 and 0. order is scratch.
void RankNeighbors(const float* weights, int32_t c, int32_t k, const std::vector<int32_t>& row_ids,
                   std::vector<int32_t>& order, int32_t* ids, float* out_weights);

// What one thread of a row loop keeps for all its rows.
struct IclRowBuffers {
  IclRowScratch scratch;
  std::vector<float> x;           // encoded cells of a block of rows
  std::vector<uint8_t> missing;
  std::vector<double> outputs;    // outputs of a block of rows, where the caller keeps none
  std::vector<float> weights;     // neighbour weights of a block of rows
  std::vector<int32_t> order;     // context positions being ranked
};

// body(buffers, first row, rows) for blocks of up to kIclQueryBlock consecutive rows of [0, n_rows),
// statically split over the threads, each with its own buffers; a failure in the loop is rethrown
// here. Each row's result is computed whole by one thread, so the split changes no bits.
template <typename Body>
void ForEachQueryBlock(int32_t n_rows, Body&& body) {
  const int32_t blocks = (n_rows + kIclQueryBlock - 1) / kIclQueryBlock;
  ParallelGuard guard;
#pragma omp parallel if (blocks > 1)
  {
    IclRowBuffers buffers;
#pragma omp for schedule(static)
    for (int32_t b = 0; b < blocks; ++b) {
      const int32_t r0 = b * kIclQueryBlock;
      const int32_t nb = std::min(kIclQueryBlock, n_rows - r0);
      if (!guard.Failed()) guard.Run([&] { body(buffers, r0, nb); });
    }
  }
  guard.Rethrow();
}

}  // namespace ferrowick
