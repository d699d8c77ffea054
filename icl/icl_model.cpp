/*
 * Derives the transformer's dimensions from the config and builds the flat parameter store.
 * AllocateTensors registers every tensor in a fixed order, each taking the next contiguous slice
 * of params. IclParameterCount repeats the same arithmetic in closed form, so the two must change
 * together. Lookups go by exact name through name_index. InitWeights walks the tensors in
 * registration order, drawing from one seeded stream, so reordering the registration changes every
 * initial value.
 */
#include "icl/icl_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.h"
#include "core/objective.h"
#include "core/random.h"

namespace ferrowick {

IclDims MakeIclDims(const Config& config, int32_t n_cols) {
  IclDims dims;
  dims.n_cols = n_cols;
  dims.d_model = config.icl_d_model;
  dims.row_dim = config.icl_row_dim;
  dims.grid_layers = config.icl_grid_layers;
  dims.icl_layers = config.icl_icl_layers;
  dims.heads = config.icl_heads;
  dims.cls_queries = config.icl_cls_queries;
  dims.ffn_mult = config.icl_ffn_mult;
  // Regression and binary classification both use one output; only num_class above 1 gives one
  // output per class.
  if (IsRegressionObjective(config)) {
    dims.is_classification = false;
    dims.n_classes = 0;
    dims.n_out = 1;
  } else {
    dims.is_classification = true;
    if (config.num_class > 1) {
      dims.n_classes = config.num_class;
      dims.n_out = config.num_class;
    } else {
      dims.n_classes = 2;
      dims.n_out = 1;
    }
  }
  return dims;
}

uint64_t IclParameterCount(const IclDims& dims) {
  const uint64_t F = static_cast<uint32_t>(dims.n_cols);
  const uint64_t D = static_cast<uint32_t>(dims.d_model);
  const uint64_t R = static_cast<uint32_t>(dims.row_dim);
  const uint64_t C = static_cast<uint32_t>(dims.cls_queries);
  const uint64_t K = static_cast<uint32_t>(dims.n_out);
  const uint64_t M = static_cast<uint32_t>(dims.ffn_mult);
  const uint64_t G = static_cast<uint32_t>(dims.grid_layers);
  const uint64_t L = static_cast<uint32_t>(dims.icl_layers);
  // Classification stores an n_classes x R label table plus u_null. Regression stores wy, by and
  // u_null, 3R values in all.
  const uint64_t label = dims.is_classification ? static_cast<uint32_t>(dims.n_classes) * R + R : 3 * R;
  // Each grid layer is two attention blocks (4D + 8D² in all) plus an FFN (3D + 2MD² + MD). Each
  // row layer has the same shape with R and one attention block. With D = 64 and M = 2, one grid
  // layer holds 32768 + 16384 + 448 + 128 = 49728 values.
  return 2 * F * D + D + G * (8 * D * D + 2 * M * D * D + 7 * D + M * D) +
         (2 * D + C * D + D * D + C * R * D + R) + label +
         L * (4 * R * R + 2 * M * R * R + 5 * R + M * R) + (2 * R + R * K + K);
}

bool EndsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return name.size() >= n && std::memcmp(name.data() + name.size() - n, suffix, n) == 0;
}

void IclModel::AddTensor(const std::string& name, size_t count, bool weight_decay) {
  // The offset is the current end of params, so tensors tile params back to back in registration
  // order.
  tensors.push_back(IclTensorInfo{name, params.size(), count, weight_decay});
  name_index.push_back(IclTensorIndexEntry{name, tensors.size() - 1});
  params.resize(params.size() + count, 0.0f);
}

void IclModel::AddAttentionTensors(const std::string& prefix, size_t dim) {
  AddTensor(prefix + ".ln_g", dim, false);
  AddTensor(prefix + ".ln_b", dim, false);
  AddTensor(prefix + ".Wq", dim * dim, true);
  AddTensor(prefix + ".Wk", dim * dim, true);
  AddTensor(prefix + ".Wv", dim * dim, true);
  AddTensor(prefix + ".Wo", dim * dim, true);
}

void IclModel::AddFfnTensors(const std::string& prefix, size_t dim, size_t hidden) {
  AddTensor(prefix + ".ln_g", dim, false);
  AddTensor(prefix + ".ln_b", dim, false);
  AddTensor(prefix + ".W1", dim * hidden, true);
  AddTensor(prefix + ".b1", hidden, false);
  AddTensor(prefix + ".W2", dim * hidden, true);
  AddTensor(prefix + ".b2", dim, false);
}

void IclModel::AllocateTensors(const IclDims& new_dims) {
  dims = new_dims;
  params.clear();
  tensors.clear();
  name_index.clear();
  const size_t F = static_cast<size_t>(dims.n_cols);
  const size_t D = static_cast<size_t>(dims.d_model);
  const size_t R = static_cast<size_t>(dims.row_dim);
  const size_t C = static_cast<size_t>(dims.cls_queries);
  const size_t K = static_cast<size_t>(dims.n_out);
  // ffn_mult is an integer, so the hidden width is exactly ffn_mult times the width, matching M·D
  // in IclParameterCount.
  const size_t hidden_d = static_cast<size_t>(static_cast<int32_t>(dims.ffn_mult * dims.d_model));
  const size_t hidden_r = static_cast<size_t>(static_cast<int32_t>(dims.ffn_mult * dims.row_dim));
  AddTensor("emb.w_col", F * D, false);
  AddTensor("emb.b_col", F * D, false);
  AddTensor("emb.u_miss", D, false);
  for (int32_t i = 0; i < dims.grid_layers; ++i) {
    const std::string p = "g" + std::to_string(i);
    AddAttentionTensors(p + ".fa", D);
    AddAttentionTensors(p + ".sa", D);
    AddFfnTensors(p + ".ff", D, hidden_d);
  }
  AddTensor("rc.ln_g", D, false);
  AddTensor("rc.ln_b", D, false);
  AddTensor("rc.u", C * D, false);
  AddTensor("rc.Wc", D * D, true);
  AddTensor("rc.Wz", C * R * D, true);
  AddTensor("rc.bz", R, false);
  // The label tensors' sizes depend on the task, so the offsets of every tensor registered after
  // them do too.
  if (dims.is_classification) {
    AddTensor("lb.Wy", static_cast<size_t>(dims.n_classes) * R, false);
  } else {
    AddTensor("lb.wy", R, false);
    AddTensor("lb.by", R, false);
  }
  AddTensor("lb.u_null", R, false);
  for (int32_t i = 0; i < dims.icl_layers; ++i) {
    const std::string p = "t" + std::to_string(i);
    AddAttentionTensors(p + ".at", R);
    AddFfnTensors(p + ".ff", R, hidden_r);
  }
  AddTensor("hd.ln_g", R, false);
  AddTensor("hd.ln_b", R, false);
  AddTensor("hd.W", R * K, true);
  AddTensor("hd.b", K, false);
}

size_t IclModel::TensorOffset(const std::string& name) const {
  // Linear scan over every entry; if a name were registered twice, the first entry would win.
  for (const IclTensorIndexEntry& entry : name_index) {
    if (entry.name.size() == name.size() &&
        std::memcmp(entry.name.data(), name.data(), name.size()) == 0) {
      return tensors[entry.tensor_index].offset;
    }
  }
  throw TrainError("IclModel: unknown tensor '" + name + "'");
}

float* IclModel::Tensor(const std::string& name) { return params.data() + TensorOffset(name); }

const float* IclModel::Tensor(const std::string& name) const {
  return params.data() + TensorOffset(name);
}

void IclModel::FillNormal(const IclTensorInfo& tensor, double std, Xorshift128Plus& rng) {
  float* out = params.data() + tensor.offset;
  for (size_t i = 0; i < tensor.count; ++i) {
    const double u1 = rng.NextUniform();
    const double u2 = rng.NextUniform();
    // u1 is floored at 1e-12 so log never sees 0, which caps |z| at about 7.43.
    const double z = std::sqrt(-2.0 * std::log(std::max(1e-12, u1))) *
                     std::cos(2.0 * 3.14159265358979323846 * u2);
    out[i] = static_cast<float>(z * std);
  }
}

void IclModel::InitWeights(uint64_t seed) {
  Xorshift128Plus rng = SeedStream((seed ^ 0x1C1B5ULL) + 0x9E3779B97F4A7C16ULL);
  // T grows with the layer counts: 3 grid and 4 row layers give T = 2·(9 + 8 + 2) = 38. Wo and W2
  // are scaled down by sqrt(T).
  const double T = static_cast<double>(2 * (3 * dims.grid_layers + 2 * dims.icl_layers + 2));
  const double M = static_cast<double>(dims.ffn_mult);
  const double D = static_cast<double>(dims.d_model);
  const double R = static_cast<double>(dims.row_dim);
  const double C = static_cast<double>(dims.cls_queries);
  // Tensors that match no branch keep their current values, which are zero straight after
  // AllocateTensors. These include biases, ln_b, emb.b_col, emb.u_miss and lb.u_null.
  for (const IclTensorInfo& t : tensors) {
    const std::string& name = t.name;
    const double count = static_cast<double>(t.count);
    if (EndsWith(name, ".ln_g")) {
      std::fill(params.begin() + t.offset, params.begin() + t.offset + t.count, 1.0f);
    } else if (EndsWith(name, ".Wq") || EndsWith(name, ".Wk") || EndsWith(name, ".Wv")) {
      // A square projection has count = dim², so r recovers dim; with D = 64 the std is 1/8.
      const double r = static_cast<double>(std::llround(std::sqrt(count)));
      FillNormal(t, 1.0 / std::sqrt(r), rng);
    } else if (EndsWith(name, ".Wo") || EndsWith(name, ".W2")) {
      double m;
      if (EndsWith(name, ".Wo")) {
        m = static_cast<double>(std::llround(std::sqrt(count)));
      } else {
        // W2 holds dim x hidden values, so sqrt(count / M) is dim and m becomes hidden = M·dim.
        m = static_cast<double>(std::llround(std::sqrt(count / M)) *
                                static_cast<long long>(dims.ffn_mult));
      }
      FillNormal(t, 1.0 / (std::sqrt(m) * std::sqrt(T)), rng);
    } else if (EndsWith(name, ".W1")) {
      const double r = static_cast<double>(std::llround(std::sqrt(count / M)));
      FillNormal(t, 1.0 / std::sqrt(r), rng);
    } else if (name == "rc.Wc" || name == "emb.w_col" || name == "rc.u") {
      FillNormal(t, 1.0 / std::sqrt(D), rng);
    } else if (name == "rc.Wz") {
      FillNormal(t, 1.0 / std::sqrt(C * D), rng);
    } else if (name == "hd.W" || name == "lb.Wy" || name == "lb.wy") {
      FillNormal(t, 1.0 / std::sqrt(R), rng);
    }
  }
}

}  // namespace ferrowick
