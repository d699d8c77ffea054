#pragma once
// The tier-5 transformer's dimensions and parameter store: every learned value lives in one flat
// float vector, cut into named tensors registered in a fixed order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/random.h"

namespace ferrowick {

struct IclDims {
  int32_t n_cols = 0;
  int32_t n_classes = 2;  // 0 for regression
  int32_t n_out = 1;
  int32_t d_model = 64;
  int32_t row_dim = 128;
  int32_t grid_layers = 3;
  int32_t icl_layers = 4;
  int32_t heads = 4;
  int32_t cls_queries = 4;
  int32_t ffn_mult = 2;
  bool is_classification = true;
};

IclDims MakeIclDims(const Config& config, int32_t n_cols);

// The size of params that IclModel::AllocateTensors gives dims, counted in 64 bits without
// allocating (a model file's dimensions are checked against the bytes it holds with it).
uint64_t IclParameterCount(const IclDims& dims);

struct IclTensorInfo {
  std::string name;
  size_t offset = 0;
  size_t count = 0;
  bool weight_decay = false;
};

struct IclTensorIndexEntry {
  std::string name;
  size_t tensor_index = 0;
};

// True when name ends with exactly the bytes of suffix.
bool EndsWith(const std::string& name, const char* suffix);

struct IclModel {
  double label_mean = 0.0;
  double label_std = 1.0;
  IclDims dims;
  std::vector<float> params;
  std::vector<IclTensorInfo> tensors;
  std::vector<IclTensorIndexEntry> name_index;

  // Registers every tensor for dims with zero values; label statistics are kept.
  void AllocateTensors(const IclDims& new_dims);
  void AddTensor(const std::string& name, size_t count, bool weight_decay);
  void AddAttentionTensors(const std::string& prefix, size_t dim);
  void AddFfnTensors(const std::string& prefix, size_t dim, size_t hidden);

  // Exact-name lookup; throws TrainError for a name that is not registered.
  size_t TensorOffset(const std::string& name) const;
  float* Tensor(const std::string& name);
  const float* Tensor(const std::string& name) const;

  // Seeded initial values: layer-norm gains 1, biases 0, weights normal (one stream for all).
  void InitWeights(uint64_t seed);
  // Two uniform draws per element, cosine branch of Box-Muller only.
  void FillNormal(const IclTensorInfo& tensor, double std, Xorshift128Plus& rng);
};

}  // namespace ferrowick
