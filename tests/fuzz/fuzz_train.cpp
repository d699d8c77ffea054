// libFuzzer target: the input bytes pick a parameter map (from lists of ordinary, boundary and
// absurd values per key) and a tiny data set (its values, missing cells, labels, weights, groups),
// then build, validate, train with a validation set, predict (tier 5: also report neighbours), and
// save and reload the model. Every input must end in a result or one of the library's own errors,
// never in a memory error, undefined behaviour or a reloaded model that predicts (or reports
// neighbours) differently.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "core/config.h"
#include "core/dataset.h"
#include "core/errors.h"
#include "core/log.h"
#include "engine/booster.h"

namespace {

using namespace ferrowick;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <size_t N>
  const char* Pick(const char* const (&options)[N]) {
    return options[Next() % N];
  }
  // Mostly one of the first `usual` options (values that validation accepts), sometimes any.
  template <size_t N>
  const char* Pick(const char* const (&options)[N], size_t usual) {
    const uint8_t b = Next();
    return options[(b & 0xE0) != 0 ? b % usual : b % N];
  }
  float Value() {
    static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e30f,
                                     -1e30f, 1e-30f, 3.4e38f, 1.0f};
    const uint8_t b = Next();
    if (b >= 246) return kSpecial[b - 246];
    return static_cast<float>(b) / 16.0f - 7.0f;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char* const kObjectives[] = {"regression", "mae",    "huber",  "quantile", "fair",  "cauchy",
                                   "student_t",  "log_cosh", "binary", "multiclass", "lambdarank",
                                   "softmax",    "l2"};
const char* const kTiers[] = {"0", "1", "2", "3", "3", "2", "5"};
const char* const kSmallInts[] = {"1", "2", "3", "4", "0", "-1", "16", "64", "65", "100000"};
const char* const kLeaves[] = {"2", "3", "4", "8", "64", "1", "65"};
const char* const kFractions[] = {"1", "0.5", "0.01", "0", "1.5", "nan", "-0.5", "1e-300"};
const char* const kReals[] = {"1", "0.1", "0.5", "0", "1e-12", "1e12", "-1", "nan", "inf", "1e308"};
const char* const kModes[] = {"qk_leaf", "score_tree", "bogus"};
const char* const kMasks[] = {"full", "feature_local", "x"};
const char* const kBins[] = {"2", "3", "16", "255", "256", "1", "1000"};
const char* const kBools[] = {"true", "false", "1", "0"};
// Tier 5: the transformer at its smallest widths and one or two epochs (its cost grows with every
// epoch); episode and context sizes, the query share, dropout and the optimiser's settings vary.
const char* const kIclHeads[] = {"1", "2", "8", "3"};
const char* const kIclEpochs[] = {"1", "2", "0", "-1"};
const char* const kIclRows[] = {"16", "8", "48", "100000", "7", "-1"};
const char* const kIclShares[] = {"0.25", "0.5", "0.01", "0", "0.51", "nan"};
const char* const kIclDropout[] = {"0", "0.1", "0.49", "0.5", "-0.1"};
const char* const kIclRates[] = {"0.003", "1", "1e30", "0", "nan"};

std::string g_path;

// The most attended context rows of a trained tier-5 booster, k of them, more than the context
// may hold; false unless every slot is a training row with a weight in [0, 1] (give or take the
// rounding of the normalisation) or -1 with 0.
bool Neighbors(Booster& b, const std::vector<float>& X, int32_t n, int32_t F, std::vector<int32_t>& ids,
               std::vector<float>& weights) {
  constexpr int32_t k = 12;
  ids.assign(static_cast<size_t>(n) * k, -7);
  weights.assign(ids.size(), -7.0f);
  b.PredictNeighbors(X.data(), n, F, k, ids.data(), weights.data());
  const int32_t rows = b.train_data ? b.train_data->NumData() : INT32_MAX;
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool empty = ids[i] == -1 && weights[i] == 0.0f;
    const bool row = ids[i] >= 0 && ids[i] < rows && !(weights[i] < 0.0f) && !(weights[i] > 1.0f + 1e-5f);
    if (!empty && !row) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  min_log_level = Fatal + 1;
  const char* dir = std::getenv("FERROWICK_FUZZ_TMP");
  g_path = std::string(dir ? dir : "/tmp") + "/ferrowick_fuzz_train_" + std::to_string(getpid()) + ".model";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  std::map<std::string, std::string> p;
  const std::string objective = in.Pick(kObjectives);
  p["objective"] = objective;
  p["tier"] = in.Pick(kTiers);
  p["num_iterations"] = std::to_string(1 + in.Next() % 3);
  p["learning_rate"] = in.Next() % 4 == 0 ? "1" : "0.3";
  p["num_tokens"] = in.Pick(kSmallInts, 4);
  p["num_heads"] = in.Pick(kSmallInts, 4);
  p["d_attn"] = in.Pick(kSmallInts, 4);
  p["attention_mode"] = in.Pick(kModes, 2);
  p["attn_mask"] = in.Pick(kMasks, 2);
  p["token_num_leaves"] = in.Pick(kLeaves, 5);
  p["gate_num_leaves"] = in.Pick(kLeaves, 5);
  p["min_data_in_leaf"] = in.Pick(kSmallInts);
  p["max_bin"] = in.Pick(kBins, 5);
  p["max_depth"] = in.Pick(kSmallInts, 6);
  p["inner_refit_steps"] = in.Pick(kSmallInts, 3);
  p["token_feature_fraction"] = in.Pick(kFractions, 3);
  p["feature_fraction"] = in.Pick(kFractions, 3);
  p["bagging_fraction"] = in.Pick(kFractions, 3);
  p["bagging_freq"] = in.Pick(kSmallInts);
  p["missing_token"] = in.Next() % 2 ? "off" : "auto";
  p["eta_attn"] = in.Pick(kFractions, 4);
  p["attn_warmup"] = in.Pick(kSmallInts);
  p["row_context_size"] = in.Pick(kSmallInts, 4);
  p["row_tau"] = in.Pick(kReals, 3);
  p["row_tau_search"] = in.Pick(kBools);
  p["attn_step_clip"] = in.Pick(kReals, 5);
  p["beta_uniform_mix"] = in.Pick(kFractions, 4);
  p["early_stopping_rounds"] = in.Pick(kSmallInts);
  p["num_threads"] = std::to_string(1 + in.Next() % 3);
  p["seed"] = std::to_string(in.Next());
  // Keys that are passed through mostly unchecked.
  const char* const kLoose[] = {"lambda_v", "lambda_q", "lambda_k", "lambda_z", "lambda_ent", "lambda_div",
                                "lambda_l1", "min_gain_to_split", "h_min", "eps_damping",
                                "min_sum_hessian_in_leaf", "huber_alpha", "quantile_alpha", "fair_c",
                                "cauchy_c", "student_t_df", "student_t_scale", "sigma_rank", "beta_ls"};
  for (const char* key : kLoose) {
    if (in.Next() % 3 == 0) p[key] = in.Pick(kReals, 3);
  }
  if (in.Next() % 3 == 0) p["ndcg_truncation"] = in.Pick(kSmallInts);
  if (in.Next() % 3 == 0) p["max_pairs_per_group"] = in.Pick(kSmallInts);
  // Backtracking steps are work the caller asks for (each one a forward pass); keep them small.
  const char* const kBacktrack[] = {"0", "1", "5", "20", "-1"};
  if (in.Next() % 3 == 0) p["max_backtrack"] = in.Pick(kBacktrack);
  if (p["tier"] == "5") {
    p["icl_d_model"] = "8";
    p["icl_row_dim"] = "8";
    p["icl_grid_layers"] = "1";
    p["icl_icl_layers"] = "1";
    p["icl_ffn_mult"] = "1";
    p["icl_heads"] = in.Pick(kIclHeads, 2);
    p["icl_cls_queries"] = in.Pick(kSmallInts, 2);
    p["icl_epochs"] = in.Pick(kIclEpochs, 2);
    p["icl_episode_rows"] = in.Pick(kIclRows, 4);
    p["context_size"] = in.Pick(kIclRows, 4);
    p["icl_query_fraction"] = in.Pick(kIclShares, 3);
    p["icl_dropout"] = in.Pick(kIclDropout, 3);
    p["icl_lr"] = in.Pick(kIclRates, 3);
    p["icl_warmup_frac"] = in.Pick(kFractions, 3);
    p["icl_grad_clip"] = in.Pick(kReals, 5);
    p["icl_weight_decay"] = in.Pick(kReals, 5);
  }
  const int32_t classes = 2 + in.Next() % 3;
  if (objective == "multiclass" || objective == "softmax") p["num_class"] = std::to_string(classes);

  const int32_t n = 1 + in.Next() % 48;
  const int32_t F = 1 + in.Next() % 10;
  std::vector<float> X(static_cast<size_t>(n) * F);
  for (float& v : X) v = in.Value();
  std::vector<float> y(static_cast<size_t>(n));
  const uint8_t label_mode = in.Next() % 4;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t b = in.Next();
    if (label_mode == 0) {
      y[i] = in.Value();  // anything, also out of the objective's domain
    } else if (objective == "binary") {
      y[i] = static_cast<float>(b % 2);
    } else if (objective == "multiclass" || objective == "softmax") {
      y[i] = static_cast<float>(b % classes);
    } else {
      y[i] = static_cast<float>(b % 5);
    }
  }
  std::vector<float> w;
  if (in.Next() % 3 == 0) {
    w.resize(static_cast<size_t>(n));
    for (float& v : w) v = in.Next() % 8 == 0 ? in.Value() : static_cast<float>(in.Next() % 4);
  }
  std::vector<int32_t> groups;
  if (in.Next() % 2 == 0) {
    int32_t left = n;
    while (left > 0) {
      const int32_t g = std::min<int32_t>(left, 1 + in.Next() % 8);
      groups.push_back(g);
      left -= g;
    }
    if (in.Next() % 8 == 0) groups.back() += 1;  // sizes that do not add up
  }
  const int32_t nv = std::max<int32_t>(1, n / 2);

  if (std::getenv("FERROWICK_FUZZ_PRINT") != nullptr) {
    // Triage aid: show what an input stands for.
    for (const auto& kv : p) std::fprintf(stderr, "%s=%s ", kv.first.c_str(), kv.second.c_str());
    std::fprintf(stderr, "\nrows=%d features=%d weights=%zu groups=%zu label_mode=%d\n", n, F, w.size(),
                 groups.size(), label_mode);
  }
  Config config;
  try {
    config = Config::FromMap(p);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  std::shared_ptr<Dataset> train;
  std::shared_ptr<Dataset> valid;
  try {
    train = Dataset::Build(X.data(), n, F, y.data(), w.empty() ? nullptr : w.data(),
                           groups.empty() ? nullptr : groups.data(), static_cast<int32_t>(groups.size()), config);
    const std::vector<int32_t> vgroups = {nv};
    valid = Dataset::BuildLike(*train, X.data(), nv, y.data(), nullptr,
                               groups.empty() ? nullptr : vgroups.data(), groups.empty() ? 0 : 1);
  } catch (const DataError&) {
    return 0;
  }

  std::unique_ptr<Booster> booster;
  try {
    booster = std::make_unique<Booster>(config, train);
  } catch (const ConfigError&) {
    return 0;
  }
  booster->AddValid(valid);
  bool trained = false;
  try {
    booster->Train();
    trained = true;
  } catch (const TrainError&) {
  } catch (const DataError&) {
  } catch (const ConfigError&) {
  }
  std::vector<double> plain;
  std::vector<int32_t> ids;
  std::vector<float> weights;
  if (config.tier == 5) {
    // No contributions at tier 5; an engine whose training threw has nothing to predict from.
    try {
      plain = booster->Predict(X.data(), n, F);
    } catch (const TrainError&) {
      return 0;
    }
    if (trained && !Neighbors(*booster, X, n, F, ids, weights)) {
      std::fprintf(stderr, "neighbours out of range\n");
      std::abort();
    }
  } else {
    std::vector<float> contrib;
    std::vector<double> scores;
    try {
      scores = booster->PredictContrib(X.data(), n, F, &contrib);
    } catch (const ConfigError&) {
      return 0;
    }
    plain = booster->Predict(X.data(), n, F);
    if (plain.size() != scores.size() || std::memcmp(plain.data(), scores.data(), scores.size() * sizeof(double)) != 0) {
      std::fprintf(stderr, "Predict and PredictContrib disagree\n");
      std::abort();
    }
  }

  // A failed run leaves records without the run's mappers and Config; only a finished model is
  // complete enough to travel through a file on its own.
  if (!trained) return 0;
  booster->SaveModel(g_path);
  Booster loaded(Config::FromMap({{"objective", "regression"}}), nullptr);
  loaded.LoadModel(g_path);
  // The file keeps learning_rate and eta_attn to six significant digits; the values picked
  // above are exact in six digits, so the reloaded model predicts the same bits.
  const std::vector<double> again = loaded.Predict(X.data(), n, F);
  if (again.size() != plain.size() || std::memcmp(again.data(), plain.data(), plain.size() * sizeof(double)) != 0) {
    bool all_nan_equal = again.size() == plain.size();
    for (size_t i = 0; all_nan_equal && i < plain.size(); ++i) {
      all_nan_equal = std::isnan(plain[i]) && std::isnan(again[i]);
    }
    if (!all_nan_equal) {
      std::fprintf(stderr, "reloaded model predicts differently\n");
      std::abort();
    }
  }
  if (config.tier == 5) {
    std::vector<int32_t> ids_again;
    std::vector<float> weights_again;
    Neighbors(loaded, X, n, F, ids_again, weights_again);
    if (ids_again != ids || std::memcmp(weights_again.data(), weights.data(), weights.size() * sizeof(float)) != 0) {
      std::fprintf(stderr, "reloaded model reports other neighbours\n");
      std::abort();
    }
  }
  return 0;
}
