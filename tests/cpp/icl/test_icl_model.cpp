/*
 * Checks the model's shape and parameter layout. Dims come from the objective, and tensors are
 * registered contiguously in a fixed order whose total size follows a closed formula. Only the
 * weight matrices carry weight decay, unknown names are rejected with an exact message, and
 * InitWeights fills each tensor deterministically from the seed with a per-tensor spread.
 * Reallocating resets the values but keeps the layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <algorithm>
#include <cstring>

#include "core/random.h"

#include "core/config.h"
#include "core/errors.h"
#include "icl/icl_model.h"

namespace ferrowick {
namespace {

// Starts from a default Config and sets only the objective and class count, so every width checked
// below is a default value.
IclDims DefaultDims(int32_t n_cols, const std::string& objective, int32_t num_class) {
  Config config;
  config.objective = objective;
  config.num_class = num_class;
  return MakeIclDims(config, n_cols);
}

// Binary gives two classes and a single output, multiclass gives one output per class, and
// regression gives no classes and a single output.
TEST(IclModel, MakeDimsByObjective) {
  IclDims b = DefaultDims(10, "binary", 1);
  EXPECT_TRUE(b.is_classification);
  EXPECT_EQ(b.n_classes, 2);
  EXPECT_EQ(b.n_out, 1);
  IclDims m = DefaultDims(10, "multiclass", 5);
  EXPECT_EQ(m.n_classes, 5);
  EXPECT_EQ(m.n_out, 5);
  IclDims r = DefaultDims(10, "regression", 1);
  EXPECT_FALSE(r.is_classification);
  EXPECT_EQ(r.n_classes, 0);
  EXPECT_EQ(r.n_out, 1);
  EXPECT_EQ(r.d_model, 64);
  EXPECT_EQ(r.row_dim, 128);
  EXPECT_EQ(r.grid_layers, 3);
  EXPECT_EQ(r.icl_layers, 4);
  EXPECT_EQ(r.heads, 4);
  EXPECT_EQ(r.cls_queries, 4);
  EXPECT_EQ(r.ffn_mult, 2);
}

// Each case fixes the float count and tensor count. Regression has one more tensor than binary but
// the same float count. Besides the totals, the loop checks that each tensor starts where the
// previous one ends, that name_index matches tensors entry by entry, that names are unique, and
// that TensorOffset finds every name.
TEST(IclModel, RegistryCountsAndLayout) {
  struct Case {
    int32_t n_cols;
    const char* objective;
    int32_t num_class;
    size_t floats;
    size_t tensors;
  };
  const Case cases[] = {{10, "binary", 1, 716545, 117},
                        {10, "regression", 1, 716545, 118},
                        {1, "binary", 1, 715393, 117},
                        {10, "multiclass", 3, 716931, 117}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objective);
    IclModel model;
    model.AllocateTensors(DefaultDims(c.n_cols, c.objective, c.num_class));
    EXPECT_EQ(model.params.size(), c.floats);
    ASSERT_EQ(model.tensors.size(), c.tensors);
    EXPECT_EQ(model.tensors[0].name, "emb.w_col");
    EXPECT_EQ(model.tensors[1].name, "emb.b_col");
    EXPECT_EQ(model.tensors[2].name, "emb.u_miss");
    EXPECT_EQ(model.tensors[3].name, "g0.fa.ln_g");
    EXPECT_EQ(model.tensors.back().name, "hd.b");
    size_t offset = 0;
    std::set<std::string> names;
    for (size_t i = 0; i < model.tensors.size(); ++i) {
      EXPECT_EQ(model.tensors[i].offset, offset);
      offset += model.tensors[i].count;
      EXPECT_EQ(model.name_index[i].name, model.tensors[i].name);
      EXPECT_EQ(model.name_index[i].tensor_index, i);
      names.insert(model.tensors[i].name);
      EXPECT_EQ(model.TensorOffset(model.tensors[i].name), model.tensors[i].offset);
    }
    EXPECT_EQ(offset, model.params.size());
    EXPECT_EQ(names.size(), model.tensors.size());
    // The formula of the total, term by term.
    const size_t F = c.n_cols, D = 64, R = 128, M = 2, C = 4, G = 3, T = 4;
    // Worked example, binary with F = 10. The embedding terms give 1344, the grid layers 149184
    // and the readout 37376. The label term adds 384, the ICL layers 527872 and the head 256 + 128
    // + 1 = 385, for a total of 716545.
    const size_t K = model.dims.n_out;
    // Classification uses one R-wide row per class plus one more, so 2 classes give 384 and 3
    // classes give 512. Regression uses 3R = 384, which is why it matches binary.
    const size_t label = model.dims.is_classification ? model.dims.n_classes * R + R : 3 * R;
    EXPECT_EQ(model.params.size(), 2 * F * D + D + G * (8 * D * D + 2 * M * D * D + 7 * D + M * D) +
                                       (2 * D + C * D + D * D + C * R * D + R) + label +
                                       T * (4 * R * R + 2 * M * R * R + 5 * R + M * R) +
                                       (2 * R + R * K + K));
  }
}

// Weight decay is set exactly on the named matrices, no more and no less. Lookups must be exact: a
// wrong case, a trailing space or a grid layer beyond grid_layers raises TrainError, while g10
// resolves once there are 11 grid layers.
TEST(IclModel, DecayFlagsAndLookupErrors) {
  IclModel model;
  model.AllocateTensors(DefaultDims(10, "binary", 1));
  for (const IclTensorInfo& t : model.tensors) {
    const bool expected = EndsWith(t.name, ".Wq") || EndsWith(t.name, ".Wk") ||
                          EndsWith(t.name, ".Wv") || EndsWith(t.name, ".Wo") ||
                          EndsWith(t.name, ".W1") || EndsWith(t.name, ".W2") ||
                          t.name == "rc.Wc" || t.name == "rc.Wz" || t.name == "hd.W";
    EXPECT_EQ(t.weight_decay, expected) << t.name;
  }
  for (const char* name : {"rc.W", "lb.wy", "g10.fa.Wq", "hd", "emb.w_col "}) {
    try {
      model.TensorOffset(name);
      ADD_FAILURE() << name;
    } catch (const TrainError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("IclModel: unknown tensor '") + name + "'");
    }
  }
  EXPECT_THROW(model.Tensor("lb.by"), TrainError);
  // hd.b is the last tensor and holds K = 1 float for binary, so it is the final element of
  // params.
  EXPECT_EQ(model.Tensor("hd.b"), model.params.data() + model.params.size() - 1);
  IclDims deep = model.dims;
  deep.grid_layers = 11;
  IclModel big;
  big.AllocateTensors(deep);
  EXPECT_NO_THROW(big.TensorOffset("g10.fa.Wq"));
  EXPECT_TRUE(EndsWith("t0.ff.W1", ".W1"));
  EXPECT_FALSE(EndsWith("W1", ".W1"));
  EXPECT_TRUE(EndsWith("", ""));
}

// Equal seeds give byte-identical params. Layer-norm gains are ones, and the listed biases and
// vectors are zeros whatever the seed. Every other tensor is normal with a spread set by its role,
// and each draw is bounded by a fixed multiple of that spread.
TEST(IclModel, InitWeightsValuesAndSeeds) {
  IclModel a, b, c;
  const IclDims dims = DefaultDims(10, "regression", 1);
  a.AllocateTensors(dims);
  b.AllocateTensors(dims);
  c.AllocateTensors(dims);
  a.InitWeights(7);
  b.InitWeights(7);
  c.InitWeights(8);
  EXPECT_EQ(std::memcmp(a.params.data(), b.params.data(), a.params.size() * 4), 0);
  // T = 2 × 19 = 38. It scales down the output projections: a grid .Wo gets std 1/sqrt(64 × 38),
  // about 0.0203.
  const double T = 2.0 * (3 * 3 + 2 * 4 + 2);
  for (const IclTensorInfo& t : a.tensors) {
    const float* pa = a.params.data() + t.offset;
    const float* pc = c.params.data() + t.offset;
    const bool ones = EndsWith(t.name, ".ln_g");
    const bool zeros = EndsWith(t.name, ".ln_b") || EndsWith(t.name, ".b1") ||
                       EndsWith(t.name, ".b2") || t.name == "emb.b_col" || t.name == "emb.u_miss" ||
                       t.name == "rc.bz" || t.name == "lb.by" || t.name == "lb.u_null" ||
                       t.name == "hd.b";
    if (ones || zeros) {
      for (size_t i = 0; i < t.count; ++i) {
        EXPECT_EQ(pa[i], ones ? 1.0f : 0.0f);
        EXPECT_EQ(pc[i], pa[i]);
      }
      continue;
    }
    // Normal tensors: another seed gives other values; the sample spread matches the rule.
    double std_expected;
    const bool grid = t.name[0] == 'g';
    const double w = grid ? 64.0 : 128.0;
    if (EndsWith(t.name, ".Wo")) {
      std_expected = 1.0 / std::sqrt(w * T);
    } else if (EndsWith(t.name, ".W2")) {
      std_expected = 1.0 / std::sqrt(2.0 * w * T);
    } else if (t.name == "rc.Wz") {
      std_expected = 1.0 / std::sqrt(4.0 * 64.0);
    } else if (t.name == "hd.W" || t.name == "lb.wy") {
      std_expected = 1.0 / std::sqrt(128.0);
    } else if (t.name == "emb.w_col" || t.name == "rc.u" || t.name == "rc.Wc") {
      std_expected = 1.0 / std::sqrt(64.0);
    } else {
      std_expected = 1.0 / std::sqrt(w);  // Wq, Wk, Wv, W1
    }
    double ss = 0.0;
    size_t differ = 0;
    for (size_t i = 0; i < t.count; ++i) {
      ss += static_cast<double>(pa[i]) * pa[i];
      differ += pa[i] != pc[i];
      EXPECT_LE(std::fabs(pa[i]), 7.4338443776996765 * std_expected * 1.000001);
    }
    EXPECT_GT(differ, t.count / 2) << t.name;
    // Only tensors of at least 4096 floats are large enough for their sample RMS to be held within
    // 5 % of the expected spread.
    if (t.count >= 4096) {
      EXPECT_NEAR(std::sqrt(ss / t.count), std_expected, 0.05 * std_expected) << t.name;
    }
  }
  // The first normal tensor is filled from the stream's first draws, two per element.
  Xorshift128Plus rng = SeedStream((7ULL ^ 0x1C1B5ULL) + 0x9E3779B97F4A7C16ULL);
  for (int i = 0; i < 3; ++i) {
    const double u1 = rng.NextUniform();
    const double u2 = rng.NextUniform();
    const double z = std::sqrt(-2.0 * std::log(std::max(1e-12, u1))) *
                     std::cos(2.0 * 3.14159265358979323846 * u2);
    EXPECT_EQ(a.params[i], static_cast<float>(z * (1.0 / std::sqrt(64.0))));
  }
  // Re-registering resets every value and keeps the offsets.
  const std::vector<IclTensorInfo> before = a.tensors;
  a.label_mean = 3.0;
  a.AllocateTensors(dims);
  EXPECT_EQ(a.label_mean, 3.0);
  for (float v : a.params) ASSERT_EQ(v, 0.0f);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(a.tensors[i].offset, before[i].offset);
}

}  // namespace
}  // namespace ferrowick
