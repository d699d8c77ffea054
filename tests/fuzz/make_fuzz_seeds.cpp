// Trains a handful of small models (tiers 0 to 3, several objectives and attention modes, and
// tier-5 transformers small enough for the fuzzer's input size) and writes their model files as the
// starting corpus of the model-file fuzzer. Each seed is stored
// without its trailing 4-byte checksum: the fuzzer appends the right one to every input, so that
// mutations reach the decoder instead of stopping at the checksum.
// Usage: make_fuzz_seeds <output-dir>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "core/log.h"
#include "core/random.h"
#include "engine/booster.h"

namespace {

using ferrowick::Booster;
using ferrowick::Config;
using ferrowick::Dataset;

// Describes one seed: the file stem it is written under, the training parameters, and which kind
// of label MakeData builds for it.
struct SeedSpec {
  const char* name;
  std::map<std::string, std::string> params;
  int label_kind;  // 0 regression, 1 binary, 3 three classes
};

// Builds an n-by-F row-major feature matrix and its labels from a generator seeded with 7 on every
// call, so each seed is trained on the same features. Only columns 0 to 2 drive the target, so F
// must be at least 3.
std::shared_ptr<Dataset> MakeData(const Config& config, int label_kind, int32_t n, int32_t F) {
  ferrowick::Xorshift128Plus rng = ferrowick::SeedStream(7);
  std::vector<float> X(static_cast<size_t>(n) * F);
  std::vector<float> y(static_cast<size_t>(n));
  // Maps each uniform draw u to 4u - 2.
  for (float& v : X) v = static_cast<float>(rng.NextUniform() * 4.0 - 2.0);
  for (int32_t i = 0; i < n; ++i) {
    const float* r = &X[static_cast<size_t>(i) * F];
    // Computes the target before the NaN below is written, so labels always come from the complete
    // row.
    const double t = 1.5 * r[0] + r[1] * r[2] + 0.2 * (rng.NextUniform() - 0.5);
    // A few missing cells so that default directions matter.
    if (i % 17 == 0) X[static_cast<size_t>(i) * F + (i % F)] = std::numeric_limits<float>::quiet_NaN();
    if (label_kind == 0) y[i] = static_cast<float>(t);
    if (label_kind == 1) y[i] = t > 0 ? 1.0f : 0.0f;
    // Splits t into three classes at -0.7 and 0.7. For example, t = 0.5 becomes class 1 and t =
    // 0.9 becomes class 2.
    if (label_kind == 3) y[i] = t < -0.7 ? 0.0f : (t < 0.7 ? 1.0f : 2.0f);
  }
  // The shared_ptr takes ownership of the pointer Dataset::Build returns.
  return std::shared_ptr<Dataset>(
      Dataset::Build(X.data(), n, F, y.data(), nullptr, nullptr, 0, config));
}

// Copies the model file to seed_path with its last 4 bytes dropped. It returns false when the file
// holds fewer than 4 bytes, which includes a file that could not be read at all, or when the write
// fails.
bool WriteSeed(const std::string& model_path, const std::string& seed_path) {
  std::ifstream in(model_path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4) return false;
  std::ofstream out(seed_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 4));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Raises the log threshold to Warn so training output stays quiet.
  ferrowick::min_log_level = ferrowick::Warn;

  // Defaults shared by every spec: three iterations, few leaves and bins, and one thread, which
  // keep both training and the saved files small.
  const std::map<std::string, std::string> small = {
      {"num_iterations", "3"}, {"token_num_leaves", "4"}, {"gate_num_leaves", "3"},
      {"min_data_in_leaf", "5"}, {"num_threads", "1"}, {"attn_warmup", "1"}, {"max_bin", "16"}};
  // About 1,500 parameters and a context of 8 rows: a file of about 6 KB.
  auto tier5 = [](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> p = {
        {"tier", "5"},           {"icl_d_model", "8"},     {"icl_row_dim", "8"}, {"icl_grid_layers", "1"},
        {"icl_icl_layers", "1"}, {"icl_heads", "2"},       {"icl_ffn_mult", "1"}, {"icl_cls_queries", "1"},
        {"icl_epochs", "1"},     {"icl_episode_rows", "16"}, {"context_size", "8"}};
    // Entries in extra replace the defaults with the same key.
    for (auto& kv : extra) p[kv.first] = kv.second;
    return p;
  };
  // Layers extra over small. For tier-5 specs, the tier5 entries are applied over small, so a key
  // set in both, such as tier, takes its tier5 value.
  auto with = [&small](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> p = small;
    for (auto& kv : extra) p[kv.first] = kv.second;
    return p;
  };
  const std::vector<SeedSpec> specs = {
      {"tier0_regression", with({{"objective", "regression"}, {"tier", "0"}}), 0},
      {"tier1_binary", with({{"objective", "binary"}, {"tier", "1"}, {"num_tokens", "3"}}), 1},
      {"tier2_multiclass", with({{"objective", "multiclass"}, {"num_class", "3"}, {"tier", "2"},
                                 {"num_tokens", "3"}, {"num_heads", "2"}}), 3},
      {"tier2_score_tree", with({{"objective", "regression"}, {"tier", "2"}, {"num_tokens", "2"},
                                 {"attention_mode", "score_tree"}}), 0},
      {"tier3_context", with({{"objective", "regression"}, {"tier", "3"}, {"num_tokens", "2"},
                              {"row_context_size", "12"}, {"num_iterations", "4"}}), 0},
      {"tier3_binary", with({{"objective", "binary"}, {"tier", "3"}, {"num_tokens", "2"},
                             {"num_heads", "1"}, {"row_context_size", "8"}}), 1},
      {"tier5_regression", with(tier5({{"objective", "regression"}})), 0},
      {"tier5_binary", with(tier5({{"objective", "binary"}, {"icl_heads", "1"}})), 1},
      {"tier5_multiclass", with(tier5({{"objective", "multiclass"}, {"num_class", "3"}})), 3},
  };

  int failures = 0;
  for (const SeedSpec& spec : specs) {
    try {
      const Config config = Config::FromMap(spec.params);
      // Every spec trains on 120 rows with 4 features.
      Booster booster(config, MakeData(config, spec.label_kind, 120, 4));
      booster.Train();
      const std::string model_path = dir + "/" + spec.name + ".model";
      booster.SaveModel(model_path);
      if (!WriteSeed(model_path, dir + "/" + spec.name + ".seed")) {
        std::fprintf(stderr, "cannot write seed %s\n", spec.name);
        ++failures;
      }
      // Only the checksum-stripped .seed file is kept in the output directory.
      std::remove(model_path.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "seed %s failed: %s\n", spec.name, e.what());
      ++failures;
    }
  }
  // An untrained booster's model: no records, no mappers.
  try {
    // Builds a booster with no dataset and saves it without training, giving a seed for a model
    // with no records.
    Config config = Config::FromMap({{"objective", "regression"}});
    Booster booster(config, nullptr);
    const std::string model_path = dir + "/untrained.model";
    booster.SaveModel(model_path);
    if (!WriteSeed(model_path, dir + "/untrained.seed")) ++failures;
    std::remove(model_path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seed untrained failed: %s\n", e.what());
    ++failures;
  }
  // Exits with 1 if any seed failed, after trying every seed.
  return failures == 0 ? 0 : 1;
}
