#include "engine/booster.h"

#include <utility>

#include "core/errors.h"
#include "engine/model_file.h"
#include "engine/prediction_tables.h"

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
  valid_data = std::move(valid);
}

void Booster::SaveModel(const std::string& path) { WriteModelFile(model, path); }

void Booster::LoadModel(const std::string& path) {
  Model loaded = ReadModelFile(path);
  model = std::move(loaded);
  config = model.config;
  lut_cache.reset();
}

}  // namespace ferrowick
