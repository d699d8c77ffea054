#include "engine/booster.h"

#include <utility>

#include "core/errors.h"
#include "engine/model/model_file.h"
#include "engine/predict/prediction_tables.h"
#include "icl/icl_engine.h"

namespace ferrowick {

Booster::Booster(const Config& cfg, std::shared_ptr<Dataset> train)
    : config(cfg), train_data(std::move(train)) {
  config.Validate();
}

Booster::~Booster() = default;

void Booster::AddValid(std::shared_ptr<Dataset> valid) {
  // The validation update walks the trees with the validation set's own bin columns, so a set
  // of another width would be read out of bounds.
  if (valid && train_data && valid->NumFeatures() != train_data->NumFeatures()) {
    throw DataError("Validation dataset has " + std::to_string(valid->NumFeatures()) +
                    " features but the training dataset has " +
                    std::to_string(train_data->NumFeatures()));
  }
  // An empty set has a metric that is not a number, which would silently stop training early.
  if (valid && valid->NumData() < 1) throw DataError("Validation dataset has no rows");
  valid_data = std::move(valid);
}

void Booster::SaveModel(const std::string& path) { WriteModelFile(model, path); }

namespace {

// A model without bin mappers is predicted with the training set's, so its trees must not split
// on features beyond that set's width.
void CheckSplitsFitTrainingSet(const Model& model, const Dataset& train) {
  const int32_t F = train.NumFeatures();
  auto check = [F](const Tree& tree) {
    for (int32_t f : tree.split_feature) {
      if (f < 0 || f >= F) {
        throw IOError("Model file has a tree splitting on feature " + std::to_string(f) +
                      " but stores no bin mappers, and the training dataset has " + std::to_string(F) +
                      " features");
      }
    }
  };
  for (const IterationRecord& record : model.iterations) {
    for (const Tree& tree : record.token_trees) check(tree);
    check(record.gate_tree);
  }
}

}  // namespace

void Booster::LoadModel(const std::string& path) {
  Model loaded = ReadModelFile(path);
  if (loaded.bin_mappers.empty() && train_data) CheckSplitsFitTrainingSet(loaded, *train_data);
  // Made before anything changes, so that a failure leaves the booster as it was.
  std::unique_ptr<IclEngine> engine;
  if (loaded.icl_saved) engine = std::make_unique<IclEngine>(loaded.icl_saved);
  model = std::move(loaded);
  config = model.config;
  lut_cache.reset();
  icl_engine = std::move(engine);
}

void Booster::TrainIclEngine() {
  std::unique_ptr<IclEngine> engine = std::make_unique<IclEngine>(config, train_data.get());
  icl_engine = std::move(engine);
  if (valid_data) icl_engine->valid_data = valid_data.get();
  icl_engine->Train();
  best_iteration = icl_engine->best_epoch;
  Model trained;
  trained.num_outputs = icl_engine->dims.n_out;
  trained.config = config;
  trained.bin_mappers = train_data->GetBinMappers();
  trained.icl_saved = icl_engine->saved;
  model = std::move(trained);
  lut_cache.reset();
}

}  // namespace ferrowick
