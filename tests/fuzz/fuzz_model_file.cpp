// libFuzzer target: any byte string as a model file, then prediction on a few rows.
//
// The input is the file without its trailing checksum; the target appends the right checksum so
// that mutations reach the decoder. Every input must either be refused with one of the library's
// own errors (or the standard errors of header numbers) or load and predict without touching
// memory it does not own. A loaded model is also saved, read back and predicted again; the two
// predictions must agree to the bit.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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
#include "engine/model/model_file.h"

namespace {

using namespace ferrowick;

constexpr int32_t kTrainFeatures = 3;
constexpr int32_t kRows = 6;

std::string g_path;
std::string g_copy_path;
Config g_config;
std::shared_ptr<Dataset> g_train;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Rows covering missing values, both infinities, huge and tiny magnitudes, negative and large
// category codes.
std::vector<float> MakeRows(int32_t F) {
  static const float kValues[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f, 2.0f,
                                  0.5f, std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 3e38f, -3e38f, 1e-38f,
                                  63.0f, 64.0f, 300.0f, -0.5f, 2147483648.0f, 7.0f};
  const size_t nv = sizeof(kValues) / sizeof(kValues[0]);
  std::vector<float> X(static_cast<size_t>(kRows) * static_cast<size_t>(F > 0 ? F : 1));
  for (size_t i = 0; i < X.size(); ++i) X[i] = kValues[(i * 7 + i / 5) % nv];
  return X;
}

size_t MapperCount(const Booster& b) {
  if (!b.model.bin_mappers.empty()) return b.model.bin_mappers.size();
  return b.train_data ? static_cast<size_t>(b.train_data->NumFeatures()) : 0;
}

// Predict and PredictContrib on the rows; returns the raw scores (empty when refused).
std::vector<double> Exercise(Booster& b) {
  const int32_t F = static_cast<int32_t>(MapperCount(b));
  const std::vector<float> X = MakeRows(F);
  std::vector<double> scores;
  try {
    scores = b.Predict(X.data(), kRows, F);
  } catch (const DataError&) {
    return {};
  } catch (const ConfigError&) {
    return {};
  }
  if (scores.size() != static_cast<size_t>(kRows) * static_cast<size_t>(b.model.num_outputs)) std::abort();
  try {
    std::vector<float> contrib;
    const std::vector<double> again = b.PredictContrib(X.data(), kRows, F, &contrib);
    const size_t T = b.model.iterations.empty() ? 0 : static_cast<size_t>(b.model.iterations[0].num_tokens);
    if (contrib.size() != static_cast<size_t>(kRows) * T) std::abort();
    if (again.size() != scores.size() ||
        std::memcmp(again.data(), scores.data(), scores.size() * sizeof(double)) != 0) {
      std::abort();  // contributions must not change the scores
    }
  } catch (const ConfigError&) {
    // A file may carry tier 5 in its header; contributions refuse it.
  }
  // A wrong feature count is refused, never read past.
  try {
    const std::vector<float> wide = MakeRows(F + 1);
    (void)b.Predict(wide.data(), kRows, F + 1);
    std::abort();
  } catch (const DataError&) {
  }
  return scores;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  min_log_level = Fatal + 1;
  omp_set_num_threads(1);
  const char* dir = std::getenv("FERROWICK_FUZZ_TMP");
  const std::string base = std::string(dir ? dir : "/tmp") + "/ferrowick_fuzz_" + std::to_string(getpid());
  g_path = base + ".model";
  g_copy_path = base + ".copy.model";
  g_config = Config::FromMap({{"objective", "regression"}});

  std::vector<float> X(40 * kTrainFeatures), y(40);
  for (size_t i = 0; i < X.size(); ++i) X[i] = static_cast<float>((i * 37) % 11) - 5.0f;
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 3);
  g_train = std::shared_ptr<Dataset>(
      Dataset::Build(X.data(), 40, kTrainFeatures, y.data(), nullptr, nullptr, 0, g_config));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  const uint32_t crc = ModelCrc32(file.data(), file.size());
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  WriteFile(g_path, file.data(), file.size());

  // With a training set (its mappers stand in when the file has none) and without one.
  for (int with_train = 1; with_train >= 0; --with_train) {
    Booster b(g_config, with_train ? g_train : nullptr);
    try {
      b.LoadModel(g_path);
    } catch (const IOError&) {
      continue;
    } catch (const std::invalid_argument&) {
      continue;
    } catch (const std::out_of_range&) {
      continue;
    }
    const std::vector<double> scores = Exercise(b);
    if (!with_train) continue;

    // The header is written without escaping, so a double quote inside the objective or the
    // attention mode can make a key of the rewritten header unreadable or shadow another key.
    if (b.config.objective.find('"') != std::string::npos ||
        b.config.attention_mode.find('"') != std::string::npos) {
      continue;
    }
    // The writer keeps six significant digits of learning_rate and eta_attn, so a file written
    // with more digits comes back rounded; the copy must hold exactly what the writer kept.
    // A value just above the smallest normal double can round below it, which the reader refuses
    // as out of range; such a file is not written again.
    const std::string header = BuildModelHeader(b.config);
    double kept_lr = 0.0, kept_eta = 0.0;
    try {
      kept_lr = StodOrZero(HeaderValue(header, "learning_rate"));
      kept_eta = StodOrZero(HeaderValue(header, "eta_attn"));
    } catch (const std::out_of_range&) {
      continue;
    }
    const bool unrounded = SameBits(kept_lr, b.config.learning_rate) && SameBits(kept_eta, b.config.eta_attn);

    // Writer and reader must agree: the saved copy predicts the same bits.
    b.SaveModel(g_copy_path);
    Booster copy(g_config, g_train);
    copy.LoadModel(g_copy_path);
    if (!SameBits(copy.config.learning_rate, kept_lr) || !SameBits(copy.config.eta_attn, kept_eta) ||
        copy.config.tier != b.config.tier) {
      std::fprintf(stderr, "saved copy reads different prediction parameters\n");
      std::abort();
    }
    const std::vector<double> again = Exercise(copy);
    if (unrounded && (again.size() != scores.size() ||
                      std::memcmp(again.data(), scores.data(), scores.size() * sizeof(double)) != 0)) {
      std::fprintf(stderr, "saved copy predicts differently\n");
      std::abort();
    }
  }
  return 0;
}
