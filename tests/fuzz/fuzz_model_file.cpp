// libFuzzer target: any byte string as a model file, then prediction (and, for tier 5, neighbours)
// on a few rows.
//
// The input is the file without its trailing checksum; the target appends the right checksum so
// that mutations reach the decoder. Every input must either be refused with one of the library's
// own errors (or the standard errors of header numbers) or load and predict without touching
// memory it does not own. A loaded model is also saved, read back and predicted again; the two
// predictions (and neighbours) must agree to the bit. Training then starts from the loaded
// configuration, as a booster does after loading, and the new model predicts.
//
// Besides libFuzzer's byte mutations, a custom mutator rewrites what a damaged file would most
// likely get wrong: one value of the header text (numbers, special values, other texts, or the key
// removed) and one size field of the body (record counts, leaf counts, vector lengths, section
// counts; for tier 5 the dimensions, the parameter count and the snapshot's shape) set to a
// boundary value.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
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
#include "icl/icl_engine.h"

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

// The neighbours of the rows, for a tier-5 model: the first min(k, context rows) slots of a row
// name stored context rows with weights that are not negative, the rest are -1 with weight 0. A
// file may store any int32 as a context row's number, -1 included, and it is reported as stored.
std::vector<int32_t> Neighbors(Booster& b, const std::vector<float>& X, int32_t F) {
  constexpr int32_t k = 3;
  std::vector<int32_t> ids(static_cast<size_t>(kRows) * k, -7);
  std::vector<float> weights(ids.size(), -7.0f);
  try {
    b.PredictNeighbors(X.data(), kRows, F, k, ids.data(), weights.data());
  } catch (const ConfigError&) {
    return {};  // no engine
  }
  const std::vector<int32_t>& stored = b.icl_engine->saved->context.row_ids;
  const size_t filled = std::min(static_cast<size_t>(k), stored.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % static_cast<size_t>(k) >= filled) {
      if (ids[i] != -1 || weights[i] != 0.0f) std::abort();
    } else if (weights[i] < 0.0f || std::find(stored.begin(), stored.end(), ids[i]) == stored.end()) {
      std::abort();
    }
  }
  return ids;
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
    // Contributions refuse tier 5 (a tier-5 model, or tier 5 in a version-5 header).
  }
  const std::vector<int32_t> neighbors = Neighbors(b, X, F);
  if (!neighbors.empty() && neighbors != Neighbors(b, X, F)) std::abort();  // the cache is reused as built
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

// Training from the configuration a file brought, shortened so that an input stays quick.
void TrainFromLoadedConfig(Booster& b) {
  // Validate puts no upper bound on num_class; that is not the file's doing.
  if (b.config.num_class > 16) return;
  b.config.num_iterations = 2;
  // A tier-5 model brings the default transformer; a small one trains the same code paths.
  b.config.icl_epochs = 1;
  b.config.icl_d_model = 8;
  b.config.icl_row_dim = 8;
  b.config.icl_grid_layers = 1;
  b.config.icl_icl_layers = 1;
  b.config.context_size = 8;
  b.config.icl_episode_rows = 16;
  try {
    b.Train();
  } catch (const ConfigError&) {
    return;  // an objective the file names but no factory knows, or a class count it does not fit
  } catch (const TrainError&) {
    return;  // scores or a tier-5 loss that are not finite
  } catch (const DataError&) {
    return;
  }
  (void)Exercise(b);
}

// ---------------------------------------------------------------------------------- mutator

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Offsets of the uint32 size fields of a well-formed version-4 body: the ten dimensions, the
// parameter count, the snapshot's row and column counts and the bin-mapper count.
std::vector<size_t> IclSizeFields(const uint8_t* data, size_t size, size_t p) {
  std::vector<size_t> fields;
  if (p + 62 > size) return fields;
  for (size_t i = 0; i < 10; ++i) fields.push_back(p + 1 + 4 * i);
  fields.push_back(p + 58);
  const uint64_t snapshot = p + 62 + 4ull * GetU32(data + p + 58);
  if (snapshot + 8 > size) return fields;
  fields.push_back(static_cast<size_t>(snapshot));
  fields.push_back(static_cast<size_t>(snapshot + 4));
  const uint64_t rows = GetU32(data + snapshot), cols = GetU32(data + snapshot + 4);
  const uint64_t mappers = snapshot + 8 + 5 * rows * cols + 8 * rows;
  if (rows < (1u << 20) && cols < (1u << 20) && mappers + 5 <= size && data[mappers] == 0x42) {
    fields.push_back(static_cast<size_t>(mappers + 1));
  }
  return fields;
}

// Offsets of the uint32 size fields of a well-formed body, as far as the bytes allow walking it.
std::vector<size_t> SizeFields(const uint8_t* data, size_t size) {
  std::vector<size_t> fields;
  if (size < 12) return fields;
  const uint32_t version = GetU32(data + 4);
  if (version < 2 || version > 5) return fields;
  size_t p = 12 + static_cast<size_t>(GetU32(data + 8));
  if (version == 4) return IclSizeFields(data, size, p);
  auto field = [&](uint32_t* value) {
    if (p + 4 > size) return false;
    fields.push_back(p);
    *value = GetU32(data + p);
    p += 4;
    return true;
  };
  auto skip = [&](uint64_t n) {
    if (n > size - std::min(p, size)) return false;
    p += static_cast<size_t>(n);
    return true;
  };
  uint32_t v = 0, init = 0, records = 0;
  if (!field(&v) || !field(&init) || !skip(8ull * init) || !field(&records)) return fields;
  const uint64_t node_bytes = version == 2 ? 27 : 23;
  for (uint32_t r = 0; r < records && r < 64; ++r) {
    uint32_t counts[6], mode = 0;
    for (uint32_t& c : counts) {
      if (!field(&c)) return fields;
    }
    if (!field(&mode) || !skip(mode)) return fields;
    const uint32_t T = counts[0], H = counts[1];
    for (uint32_t t = 0; t < T; ++t) {
      if (!field(&v)) return fields;
    }
    for (uint32_t t = 0; t <= T; ++t) {
      if (!field(&v) || v < 1 || !skip((v - 1ull) * node_bytes)) return fields;
    }
    for (int k = 0; k < 7; ++k) {
      if (!skip(1) || !field(&v) || !skip(4ull * v)) return fields;
    }
    if (!skip(8ull * H)) return fields;
    if (version >= 3 && (!field(&v) || !skip(4ull * v))) return fields;
    if (version == 5 && !skip(8)) return fields;
  }
  if (version == 5) {
    uint32_t bytes = 0;
    if (!field(&v) || !field(&bytes) || !skip(bytes)) return fields;
  }
  if (p < size && data[p] == 0x42) {
    ++p;
    field(&v);
  }
  return fields;
}

const char* const kHeaderKeys[] = {"objective", "num_class",      "tier",     "num_tokens",   "num_heads",
                                   "d_attn",    "attention_mode", "eta_attn", "learning_rate"};
const char* const kHeaderValues[] = {
    "0",   "1",    "-1",   "2",    "3",      "4",          "5",           "7",           "8",
    "9",   "16",   "17",   "64",   "100",    "1000",       "2147483647",  "-2147483648", "2147483648",
    "0.5", "1e-7", "1.5",  "-0.0", "nan",    "-nan",       "inf",         "-inf",        "1e-320",
    "",    "x",    "\"\"", "\"qk_leaf\"", "\"score_tree\"", "\"lambdarank\"", "\"multiclass\"", "\"regression\"",
    "\"binary\"", "\"\xff\xfe\"", "\"a,b\"", "\"a}\""};
const uint32_t kSizeValues[] = {0u,  1u,   2u,   3u,   4u,         5u,          8u,          9u,
                                16u, 17u,  63u,  64u,  65u,        255u,        256u,        1000u,
                                0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};

template <typename T, size_t N>
const T& Pick(const T (&values)[N], std::minstd_rand& rng) {
  return values[rng() % N];
}

// Replaces (or removes) the value of one header key and rewrites the header length.
size_t MutateHeader(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& rng) {
  const size_t n = GetU32(data + 8);
  if (12 + n > size) return 0;
  std::string header(reinterpret_cast<const char*>(data + 12), n);
  const std::string key = std::string("\"") + Pick(kHeaderKeys, rng) + "\":";
  const size_t at = header.find(key);
  if (at == std::string::npos) {
    header.insert(header.empty() ? 0 : 1, key + Pick(kHeaderValues, rng) + ",");
  } else {
    const size_t start = at + key.size();
    size_t stop = header.find_first_of(",}", start);
    if (stop == std::string::npos) stop = header.size();
    if (rng() % 8 == 0) {
      header.erase(at, stop + (stop < header.size() && header[stop] == ',' ? 1 : 0) - at);
    } else {
      header.replace(start, stop - start, Pick(kHeaderValues, rng));
    }
  }
  const size_t body = size - 12 - n;
  if (12 + header.size() + body > max_size) return 0;
  std::memmove(data + 12 + header.size(), data + 12 + n, body);
  std::memcpy(data + 12, header.data(), header.size());
  const uint32_t len = static_cast<uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) data[8 + i] = static_cast<uint8_t>(len >> (8 * i));
  return 12 + header.size() + body;
}

// Sets one size field of the body to a boundary value or nudges it by one.
size_t MutateSizeField(uint8_t* data, size_t size, std::minstd_rand& rng) {
  const std::vector<size_t> fields = SizeFields(data, size);
  if (fields.empty()) return 0;
  const size_t at = fields[rng() % fields.size()];
  uint32_t v = GetU32(data + at);
  const unsigned how = rng() % 3;
  v = how == 0 ? Pick(kSizeValues, rng) : (how == 1 ? v + 1 : v - 1);
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return size;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  const bool model_file = size >= 12 && std::memcmp(data, "FWKM", 4) == 0;
  const unsigned choice = rng() % 4;
  if (model_file && choice == 0) {
    const size_t n = MutateHeader(data, size, max_size, rng);
    if (n > 0) return n;
  } else if (model_file && choice == 1) {
    const size_t n = MutateSizeField(data, size, rng);
    if (n > 0) return n;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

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
    {
      Booster retrained(g_config, g_train);
      retrained.LoadModel(g_path);
      TrainFromLoadedConfig(retrained);
    }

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
    const std::vector<float> X = MakeRows(static_cast<int32_t>(MapperCount(b)));
    if (Neighbors(copy, X, static_cast<int32_t>(MapperCount(b))) != Neighbors(b, X, static_cast<int32_t>(MapperCount(b)))) {
      std::fprintf(stderr, "saved copy reports other neighbours\n");
      std::abort();
    }
  }
  return 0;
}
