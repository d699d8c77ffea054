#pragma once
// The object through which a model is trained, used for prediction, saved and loaded. It owns
// its Config copy, the Model, the training-time score vectors, the prediction tables and, for tier
// 5, the in-context-learning engine, and shares its training and validation datasets.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "engine/model/model.h"

namespace ferrowick {

struct LutCache;
class IclEngine;

class Booster {
 public:
  // Copies config, takes train over (it may be null: such a booster can only load and predict),
  // starts from a default Model and validates its own Config copy (ConfigError leaves here).
  Booster(const Config& config, std::shared_ptr<Dataset> train);
  ~Booster();

  Booster(const Booster&) = delete;
  Booster& operator=(const Booster&) = delete;

  // Fills the single validation slot, releasing any earlier set; null empties it. A set whose
  // feature count differs from the training set's is refused with DataError.
  void AddValid(std::shared_ptr<Dataset> valid);

  // One training run on the training set with the booster's Config.
  void Train();
  // Tier 5: a new engine trains and the Model takes its saved state. An engine whose training
  // threw stays (it has no trained state); model and best_iteration keep their values.
  void TrainIclEngine();
  // Adds one new record's output to valid_scores; nothing without a validation set.
  void UpdateValidScores(const IterationRecord& record);

  // Raw scores, n x K row-major, for the row-major n x F matrix X.
  std::vector<double> Predict(const float* X, int32_t n, int32_t F);
  // As Predict; when contributions is given it becomes n x T per-token attention weights.
  std::vector<double> PredictContrib(const float* X, int32_t n, int32_t F,
                                     std::vector<float>* contributions);
  // Tier 5 only: n x k neighbour ids and weights.
  void PredictNeighbors(const float* X, int32_t n, int32_t F, int32_t k, int32_t* ids,
                        float* weights);
  // Makes lut_cache match model.iterations.
  void RefreshLutCache();

  // Writes model as it is; IOError leaves the booster unchanged.
  void SaveModel(const std::string& path);
  // Replaces model and config by the file's; IOError leaves the booster unchanged.
  void LoadModel(const std::string& path);

  int32_t BestIteration() const { return best_iteration; }

  Config config;
  std::shared_ptr<Dataset> train_data;
  std::shared_ptr<Dataset> valid_data;
  Model model;
  int32_t best_iteration = 0;
  // Tier 5: made by training and by loading a tier-5 model, dropped by loading any other.
  std::unique_ptr<IclEngine> icl_engine;
  // Training run only.
  std::vector<double> train_scores;    // rows x K
  std::vector<double> valid_scores;    // validation rows x K
  // Null until the first prediction; dropped by Train and LoadModel.
  std::unique_ptr<LutCache> lut_cache;
};

}  // namespace ferrowick
