// Prediction from hand-built models: lookup tables against direct evaluation, contributions,
// untrained boosters, table caching, errors and thread-count independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "core/errors.h"
#include "core/vector_exp.h"
#include "engine/attention/vector_isa.h"
#include "engine/booster.h"
#include "engine/model/model.h"
#include "engine/predict/predict.h"
#include "engine/predict/prediction_tables.h"

namespace ferrowick {
namespace {

constexpr int kFeatures = 5;

// The vector levels of the prediction kernels: the attention kernels' level, and the exp runs'
// level, which the block kernels' AVX-512 form follows.
struct PredictLevel {
  VectorIsa isa;
  int exp_cap;
  const char* name;
};
constexpr PredictLevel kPredictLevels[] = {{VectorIsa::kBaseline, 0, "baseline"},
                                           {VectorIsa::kAvx2, 1, "avx2"},
                                           {VectorIsa::kAvx2, 2, "avx512"}};

// Sets the caps of a level; false when this CPU lacks it.
bool UsePredictLevel(const PredictLevel& level) {
  SetVectorIsaCap(level.isa);
  SetExpVectorLevelCap(level.exp_cap);
  return ActiveVectorIsa() == level.isa && ExpVectorLevel() == level.exp_cap;
}

void ResetPredictLevel() {
  SetVectorIsaCap(VectorIsa::kAvx2);
  SetExpVectorLevelCap(2);
}

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double Uniform() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  int Int(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  float Sym(double scale) { return static_cast<float>((Uniform() * 2.0 - 1.0) * scale); }
};

std::vector<BinMapper> Mappers() {
  std::vector<BinMapper> mappers(kFeatures);
  for (BinMapper& m : mappers) m.upper_bounds = {-0.5f, 0.0f, 0.5f, 1.0f};  // bins 1..4
  return mappers;
}

// A chain: node i sends its left rows to leaf i and its right rows on to node i + 1.
Tree ChainTree(int leaves, Rng& rng) {
  Tree t;
  t.num_leaves = leaves;
  for (int i = 0; i + 1 < leaves; ++i) {
    t.split_feature.push_back(rng.Int(kFeatures));
    t.threshold_bin.push_back(static_cast<uint8_t>(1 + rng.Int(3)));
    t.default_left.push_back(static_cast<uint8_t>(rng.Int(2)));
    t.left_child.push_back(~i);
    t.right_child.push_back(i + 2 < leaves ? i + 1 : ~(i + 1));
    t.is_categorical.push_back(0);
    t.cat_mask.push_back(0);
  }
  return t;
}

struct Shape {
  int T, H, K, d, tier;
  std::string mode;
  int G;
  bool masks;
  float step;
  float tau;
  int max_leaves = 4;  // token trees have 1 to max_leaves leaves
};

IterationRecord RandomRecord(const Shape& s, Rng& rng) {
  IterationRecord r;
  r.num_tokens = s.T;
  r.num_heads = s.H;
  r.num_outputs = s.K;
  r.d_attn = s.d;
  r.attention_mode = s.mode;
  r.tier = s.tier;
  r.gate_leaves = s.G;
  r.gate_tree = ChainTree(s.G, rng);
  for (int p = 0; p < s.T; ++p) {
    const int leaves = 1 + rng.Int(s.max_leaves);
    r.token_trees.push_back(ChainTree(leaves, rng));
    r.leaves_per_token.push_back(leaves);
  }
  const size_t values = ValueOffsets(r).back();
  const size_t keys = KeyOffsets(r).back();
  for (size_t i = 0; i < values; ++i) r.leaf_values.push_back(rng.Sym(1.0));
  const size_t width = s.mode == "score_tree" ? s.T : s.d;
  for (size_t i = 0; i < static_cast<size_t>(s.G) * s.H * width; ++i) r.gate_queries.push_back(rng.Sym(1.5));
  for (size_t i = 0; i < keys; ++i) r.token_keys.push_back(s.mode == "score_tree" ? 0.0f : rng.Sym(1.5));
  for (int i = 0; i < s.H * s.T; ++i) r.token_bias.push_back(rng.Sym(0.5));
  float sum = 0.0f;
  for (int h = 0; h < s.H; ++h) sum += (r.head_weights[h] = 0.2f + static_cast<float>(rng.Uniform()));
  for (int h = 0; h < s.H; ++h) r.head_weights[h] /= sum;
  for (int h = 0; h < s.H; ++h) r.pair_head_weights[h] = 1.0f / s.H;
  if (s.tier >= 2) {
    for (size_t i = 0; i < keys; ++i) r.pair_queries.push_back(rng.Sym(1.5));
    for (size_t i = 0; i < keys; ++i) r.pair_keys.push_back(rng.Sym(1.5));
    for (int i = 0; i < s.H * s.T * s.T; ++i) r.pair_bias.push_back(rng.Sym(0.5));
    if (s.masks) {
      for (int p = 0; p < s.T; ++p) r.token_masks.push_back((1u << p) | static_cast<uint32_t>(rng.Next() & 0xFFFFu));
    }
  }
  r.row_context_step = s.step;
  r.row_context_tau = s.tau;
  return r;
}

std::vector<float> RandomRows(int n, Rng& rng) {
  std::vector<float> X(static_cast<size_t>(n) * kFeatures);
  for (float& x : X) x = rng.Int(20) == 0 ? NAN : rng.Sym(1.4);
  return X;
}

std::unique_ptr<Booster> MakeBooster() {
  Config config;
  config.objective = "regression";
  config.tier = 1;
  auto booster = std::make_unique<Booster>(config, nullptr);
  booster->config.learning_rate = 0.3;
  booster->config.eta_attn = 0.4;
  booster->model.bin_mappers = Mappers();
  return booster;
}

// Adds tier-3 context rows: their bins are drawn like prediction rows.
void AddContext(Booster& b, int C, Rng& rng) {
  const std::vector<float> X = RandomRows(C, rng);
  b.model.num_context_rows = C;
  b.model.context_bins.resize(static_cast<size_t>(C) * kFeatures);
  for (size_t i = 0; i < X.size(); ++i) b.model.context_bins[i] = b.model.bin_mappers[i % kFeatures].ValueToBin(X[i]);
}

void Leaves(const IterationRecord& r, const uint8_t* bins, std::vector<int16_t>& leaves, int& gate) {
  leaves.assign(16, 0);
  for (int p = 0; p < r.num_tokens; ++p) leaves[p] = static_cast<int16_t>(Tree::FindLeaf(r.token_trees[p], bins));
  gate = Tree::FindLeaf(r.gate_tree, bins);
}

// Prediction without tables, with the row-context kernel written as its closed form: the mean of
// all context outputs weighted by exp(-(m - s_j) / tau).
std::vector<double> DirectPredict(const Booster& b, const std::vector<float>& X, int n) {
  const Model& model = b.model;
  const int K = model.num_outputs;
  std::vector<double> out(static_cast<size_t>(n) * K);
  std::vector<uint8_t> bins(kFeatures);
  std::vector<int16_t> leaves, cleaves;
  for (int i = 0; i < n; ++i) {
    for (int f = 0; f < kFeatures; ++f) bins[f] = model.bin_mappers[f].ValueToBin(X[i * kFeatures + f]);
    std::vector<double> s(K, 0.0);
    for (int k = 0; k < K && k < static_cast<int>(model.init_scores.size()); ++k) s[k] = model.init_scores[k];
    for (const IterationRecord& r : model.iterations) {
      int gate = 0;
      Leaves(r, bins.data(), leaves, gate);
      std::vector<double> delta(K);
      EvaluateAttentionRow(b, r, leaves.data(), gate, delta.data(), nullptr, nullptr);
      if (r.tier > 2 && r.row_context_step != 0.0f && model.num_context_rows > 0) {
        const int C = model.num_context_rows;
        std::vector<int> shared(C, 0);
        std::vector<double> outputs(static_cast<size_t>(C) * K);
        int m = 0;
        for (int j = 0; j < C; ++j) {
          int cgate = 0;
          Leaves(r, &model.context_bins[static_cast<size_t>(j) * kFeatures], cleaves, cgate);
          EvaluateAttentionRow(b, r, cleaves.data(), cgate, &outputs[static_cast<size_t>(j) * K], nullptr, nullptr);
          for (int p = 0; p < r.num_tokens; ++p) shared[j] += cleaves[p] == leaves[p];
          shared[j] += cgate == gate;
          m = std::max(m, shared[j]);
        }
        std::vector<double> acc(K, 0.0);
        double W = 0.0;
        for (int j = 0; j < C; ++j) {
          const double w = std::exp(-(m - shared[j]) / static_cast<double>(r.row_context_tau));
          W += w;
          for (int k = 0; k < K; ++k) acc[k] += w * outputs[static_cast<size_t>(j) * K + k];
        }
        const double step = r.row_context_step;
        for (int k = 0; k < K; ++k) delta[k] = (1.0 - step) * delta[k] + step * acc[k] / W;
      }
      for (int k = 0; k < K; ++k) s[k] = delta[k] * b.config.learning_rate + s[k];
    }
    for (int k = 0; k < K; ++k) out[static_cast<size_t>(i) * K + k] = s[k];
  }
  return out;
}

void FillModel(Booster& b, const Shape& shape, int records, uint64_t seed) {
  Rng rng(seed);
  b.model.num_outputs = shape.K;
  for (int k = 0; k < shape.K; ++k) b.model.init_scores.push_back(rng.Sym(2.0));
  for (int r = 0; r < records; ++r) {
    Shape s = shape;
    if (r == 0) s.step = 0.0f;  // a warm-up record carries no row context
    b.model.iterations.push_back(RandomRecord(s, rng));
  }
  if (shape.tier == 3) AddContext(b, 37, rng);
}

// Tables give exactly the direct per-row evaluation (d = 3 and 4 round the score scale alike in
// float and double); the row context agrees with its closed form up to summation order.
TEST(Predict, TablesMatchDirectEvaluation) {
  const std::vector<Shape> shapes = {
      {1, 1, 1, 4, 0, "qk_leaf", 1, false, 0.0f, 1.0f},
      {3, 2, 1, 4, 1, "qk_leaf", 4, false, 0.0f, 1.0f},
      {4, 2, 1, 3, 1, "score_tree", 3, false, 0.0f, 1.0f},
      {4, 3, 3, 3, 2, "qk_leaf", 5, false, 0.0f, 1.0f},
      {5, 4, 1, 4, 2, "qk_leaf", 4, true, 0.0f, 1.0f},
      {3, 2, 2, 4, 3, "qk_leaf", 4, true, 0.7f, 0.5f},
      {4, 2, 1, 3, 3, "score_tree", 3, false, 1.0f, 2.0f},
  };
  for (size_t c = 0; c < shapes.size(); ++c) {
    SCOPED_TRACE("shape " + std::to_string(c));
    auto b = MakeBooster();
    FillModel(*b, shapes[c], 4, 100 + c);
    Rng rng(7 + c);
    const int n = 200;
    const std::vector<float> X = RandomRows(n, rng);
    const std::vector<double> got = b->Predict(X.data(), n, kFeatures);
    const std::vector<double> want = DirectPredict(*b, X, n);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (shapes[c].tier < 3) {
        ASSERT_EQ(got[i], want[i]) << "entry " << i;
      } else {
        ASSERT_NEAR(got[i], want[i], 1e-12 * (1.0 + std::fabs(want[i]))) << "entry " << i;
      }
    }
  }
}

// The pair table of the validation path gives the same row outputs as per-row pair scores.
TEST(Predict, PairTableMatchesPerRowPairScores) {
  auto b = MakeBooster();
  Rng rng(3);
  const IterationRecord r = RandomRecord({4, 3, 2, 4, 2, "qk_leaf", 4, true, 0.0f, 1.0f}, rng);
  IterationLut plain, with_pairs;
  BuildIterationLut(r, plain, false);
  BuildIterationLut(r, with_pairs, true);
  EXPECT_TRUE(plain.pair_scores.empty());
  ASSERT_FALSE(with_pairs.pair_scores.empty());
  const std::vector<float> X = RandomRows(100, rng);
  std::vector<uint8_t> bins(kFeatures);
  std::vector<int16_t> leaves;
  for (int i = 0; i < 100; ++i) {
    for (int f = 0; f < kFeatures; ++f) bins[f] = b->model.bin_mappers[f].ValueToBin(X[i * kFeatures + f]);
    int gate = 0;
    Leaves(r, bins.data(), leaves, gate);
    double a[2], c[2], d[2];
    EvaluateAttentionRow(*b, r, leaves.data(), gate, a, nullptr, nullptr);
    EvaluateAttentionRow(*b, r, leaves.data(), gate, c, nullptr, &plain);
    EvaluateAttentionRow(*b, r, leaves.data(), gate, d, nullptr, &with_pairs);
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(a[k], c[k]);
      ASSERT_EQ(a[k], d[k]);
    }
  }
  // The heads-inner layout holds the same values, entry for entry, with the heads innermost.
  const int T = r.num_tokens, H = r.num_heads, L = with_pairs.max_leaves;
  std::vector<float> inner(with_pairs.pair_scores.size(), 0.0f);
  FillPairScoresHeadsInner(r, 1.0f / sqrtf(static_cast<float>(r.d_attn)), L, 0, H * T, inner.data());
  for (int h = 0; h < H; ++h) {
    for (int pm = 0; pm < T * T; ++pm) {
      for (int cell = 0; cell < L * L; ++cell) {
        const float got = inner[(static_cast<size_t>(pm) * L * L + cell) * H + h];
        const float want = with_pairs.pair_scores[(static_cast<size_t>(h) * T * T + pm) * L * L + cell];
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "h " << h << " pair " << pm << " cell " << cell;
      }
    }
  }
}

TEST(Predict, TableEntries) {
  Rng rng(11);
  // d = 6: the table scales by the float reciprocal of sqrtf(6).
  IterationRecord r = RandomRecord({2, 2, 1, 6, 1, "qk_leaf", 3, false, 0.0f, 1.0f}, rng);
  IterationLut lut;
  BuildIterationLut(r, lut, false);
  const std::vector<uint64_t> ko = KeyOffsets(r);
  const int T = 2, H = 2, G = 3, d = 6, maxL = lut.max_leaves;
  for (int h = 0; h < H; ++h)
    for (int p = 0; p < T; ++p)
      for (int g = 0; g < G; ++g)
        for (int l = 0; l < maxL; ++l) {
          float want = 0.0f;
          if (l < r.leaves_per_token[p]) {
            float dot = 0.0f;
            for (int c = 0; c < d; ++c) dot += r.gate_queries[(g * H + h) * d + c] * r.token_keys[ko[p] + d * (l * H + h) + c];
            want = (1.0f / sqrtf(6.0f)) * dot + r.token_bias[h * T + p];
          }
          ASSERT_EQ(lut.scores[((h * T + p) * G + g) * maxL + l], want);
        }

  // "score_tree": every leaf of a token shares one score per head and gate leaf.
  IterationRecord st = RandomRecord({3, 2, 1, 4, 1, "score_tree", 2, false, 0.0f, 1.0f}, rng);
  st.leaves_per_token = {4, 4, 4};
  st.token_trees = {ChainTree(4, rng), ChainTree(4, rng), ChainTree(4, rng)};
  BuildIterationLut(st, lut, false);
  for (int h = 0; h < 2; ++h)
    for (int p = 0; p < 3; ++p)
      for (int g = 0; g < 2; ++g)
        for (int l = 0; l < 4; ++l)
          ASSERT_EQ(lut.scores[((h * 3 + p) * 2 + g) * 4 + l], st.gate_queries[(g * 2 + h) * 3 + p] + st.token_bias[h * 3 + p]);
}

TEST(Predict, ContributionsAndScores) {
  // Tier 0: one token, one head: every contribution is exactly 1.
  {
    auto b = MakeBooster();
    FillModel(*b, {1, 1, 1, 4, 0, "qk_leaf", 1, false, 0.0f, 1.0f}, 5, 1);
    for (IterationRecord& r : b->model.iterations) r.head_weights = {1.0f, 0.0f, 0.0f, 0.0f};
    Rng rng(2);
    const std::vector<float> X = RandomRows(50, rng);
    std::vector<float> contrib;
    const std::vector<double> scores = b->PredictContrib(X.data(), 50, kFeatures, &contrib);
    ASSERT_EQ(contrib.size(), 50u);
    for (float c : contrib) EXPECT_EQ(c, 1.0f);
    EXPECT_EQ(scores, b->Predict(X.data(), 50, kFeatures));
  }
  // Tier 3 with context: scores equal Predict, each row's contributions sum to about 1.
  {
    auto b = MakeBooster();
    FillModel(*b, {4, 3, 2, 4, 3, "qk_leaf", 4, true, 0.6f, 1.0f}, 3, 2);
    Rng rng(3);
    const std::vector<float> X = RandomRows(80, rng);
    std::vector<float> contrib;
    const std::vector<double> scores = b->PredictContrib(X.data(), 80, kFeatures, &contrib);
    EXPECT_EQ(scores, b->Predict(X.data(), 80, kFeatures));
    EXPECT_EQ(b->PredictContrib(X.data(), 80, kFeatures, nullptr), scores);
    ASSERT_EQ(contrib.size(), 80u * 4u);
    for (int i = 0; i < 80; ++i) {
      float sum = 0.0f;
      for (int p = 0; p < 4; ++p) sum += contrib[i * 4 + p];
      EXPECT_NEAR(sum, 1.0f, 1e-5f);
    }
  }
}

TEST(Predict, UntrainedBooster) {
  Config config;
  config.objective = "regression";
  config.tier = 1;
  auto train = std::make_shared<Dataset>();
  train->num_features = 3;
  train->bin_mappers = std::make_shared<const std::vector<BinMapper>>(3);
  Booster b(config, train);
  const std::vector<float> X(4 * 3, 0.5f);
  EXPECT_EQ(b.Predict(X.data(), 4, 3), std::vector<double>(4, 0.0));
  std::vector<float> contrib(7, 1.0f);
  EXPECT_EQ(b.PredictContrib(X.data(), 4, 3, &contrib), std::vector<double>(4, 0.0));
  EXPECT_TRUE(contrib.empty());
  // The training set's mapper count still decides the accepted feature count.
  try {
    b.Predict(X.data(), 3, 4);
    FAIL() << "expected DataError";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Predict: num_features=4 does not match the 3 features the model was trained on");
  }
  // Initial scores without records.
  b.model.num_outputs = 2;
  b.model.init_scores = {1.5, -2.0};
  EXPECT_EQ(b.PredictContrib(X.data(), 2, 3, &contrib), (std::vector<double>{1.5, -2.0, 1.5, -2.0}));
  EXPECT_TRUE(contrib.empty());
}

TEST(Predict, Errors) {
  auto b = MakeBooster();
  FillModel(*b, {2, 1, 1, 4, 1, "qk_leaf", 2, false, 0.0f, 1.0f}, 2, 5);
  const std::vector<float> X(3 * 6, 0.0f);
  try {
    b->PredictContrib(X.data(), 3, 6, nullptr);
    FAIL() << "expected DataError";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "PredictContrib: num_features=6 does not match the 5 features the model was trained on");
  }
  EXPECT_THROW(b->Predict(X.data(), 3, 6), DataError);
  std::vector<int32_t> ids(3);
  std::vector<float> weights(3);
  try {
    b->PredictNeighbors(X.data(), 3, 5, 1, ids.data(), weights.data());
    FAIL() << "expected ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "PredictNeighbors is only available for tier=5 models");
  }
  b->config.tier = 5;
  try {
    b->PredictContrib(X.data(), 3, 5, nullptr);
    FAIL() << "expected ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "predict_contrib is not supported for tier=5; use PredictNeighbors (context_neighbors) instead");
  }
}

TEST(Predict, TablesBuiltOnceAndRefreshedOnRecordCount) {
  auto b = MakeBooster();
  FillModel(*b, {3, 2, 1, 4, 3, "qk_leaf", 3, false, 0.5f, 1.0f}, 3, 9);
  Rng rng(4);
  const std::vector<float> X = RandomRows(20, rng);
  EXPECT_EQ(b->lut_cache, nullptr);
  const std::vector<double> first = b->Predict(X.data(), 20, kFeatures);
  const LutCache* cache = b->lut_cache.get();
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->luts.size(), 3u);
  // The warm-up record (step 0) and the stepped ones.
  EXPECT_EQ(cache->row_caches[0].num_rows, 0);
  EXPECT_TRUE(cache->row_caches[0].outputs.empty());
  EXPECT_EQ(cache->row_caches[1].num_rows, 37);
  EXPECT_EQ(b->Predict(X.data(), 20, kFeatures), first);
  EXPECT_EQ(b->lut_cache.get(), cache);
  std::vector<float> contrib;
  b->PredictContrib(X.data(), 20, kFeatures, &contrib);
  EXPECT_EQ(b->lut_cache.get(), cache);

  b->model.iterations.push_back(b->model.iterations.back());
  b->Predict(X.data(), 20, kFeatures);
  EXPECT_EQ(b->lut_cache->luts.size(), 4u);
}

TEST(Predict, RowContextCacheOnlyForSteppedTier3Records) {
  auto b = MakeBooster();
  Rng rng(21);
  AddContext(*b, 10, rng);
  struct Case { int tier; float step; bool filled; };
  const Case cases[] = {{1, 0.5f, false}, {2, 0.5f, false}, {3, 0.0f, false}, {3, 0.5f, true}, {3, NAN, true}};
  for (const Case& c : cases) {
    const IterationRecord r = RandomRecord({3, 2, 2, 4, c.tier, "qk_leaf", 3, false, c.step, 0.0f}, rng);
    IterationLut lut;
    BuildIterationLut(r, lut, false);
    RowContextCache cache;
    cache.num_rows = 99;
    BuildRowContextCache(*b, r, lut, cache);
    EXPECT_EQ(cache.num_rows > 0, c.filled) << "tier " << c.tier << " step " << c.step;
    if (!c.filled) {
      EXPECT_TRUE(cache.outputs.empty() && cache.csr_members.empty() && cache.decay.empty());
      continue;
    }
    EXPECT_EQ(cache.num_trees, 4);
    // Every context row sits in exactly one bucket per tree; tau 0 falls back to 1.
    EXPECT_EQ(cache.csr_members.size(), 10u * 4u);
    ASSERT_EQ(cache.decay.size(), 5u);
    EXPECT_EQ(cache.decay[2], std::exp(-2.0));
    for (size_t bkt = 0; bkt + 1 < cache.csr_offsets.size(); ++bkt)
      for (int e = cache.csr_offsets[bkt] + 1; e < cache.csr_offsets[bkt + 1]; ++e)
        EXPECT_LT(cache.csr_members[e - 1], cache.csr_members[e]);
  }
}

// A row that shares no leaf with any context row gets the plain mean of all context outputs.
TEST(Predict, RowContextWithoutSharedLeaves) {
  auto b = MakeBooster();
  Rng rng(5);
  IterationRecord r = RandomRecord({1, 1, 1, 4, 3, "qk_leaf", 2, false, 0.25f, 1.0f}, rng);
  Tree split;  // bin 1 left (leaf 0), higher bins right (leaf 1)
  split.num_leaves = 2;
  split.split_feature = {0};
  split.threshold_bin = {1};
  split.default_left = {1};
  split.left_child = {~0};
  split.right_child = {~1};
  split.is_categorical = {0};
  split.cat_mask = {0};
  r.token_trees = {split};
  r.leaves_per_token = {2};
  r.gate_tree = split;
  r.leaf_values = {0.25f, -1.0f};
  r.token_keys.assign(static_cast<size_t>(4 * 2 * 1), 0.1f);
  b->model.iterations = {r};
  b->model.num_context_rows = 3;
  b->model.context_bins = std::vector<uint8_t>(3 * kFeatures, 3);  // all go right
  const float x[kFeatures] = {-1.0f, 0, 0, 0, 0};                     // goes left
  const std::vector<double> got = b->Predict(x, 1, kFeatures);
  // Token weight is 1 with one token and one head; context outputs are all -1.
  const double delta = 0.25;
  const double want = ((1.0 - 0.25) * delta + (1.0 / 3.0) * -3.0 * 0.25) * 0.3;
  EXPECT_NEAR(got[0], want, 1e-15);
}

// Masked pair keys get no weight: with every token allowed only itself, the pair mixing returns
// each token's own value and the row output equals that of the unmixed record.
TEST(Predict, MaskedPairKeysHaveNoWeight) {
  auto b = MakeBooster();
  Rng rng(8);
  IterationRecord mixed = RandomRecord({4, 1, 2, 4, 2, "qk_leaf", 3, false, 0.0f, 1.0f}, rng);
  mixed.pair_head_weights = {1.0f, 0, 0, 0};
  mixed.token_masks = {1u, 2u, 4u, 8u};
  IterationRecord plain = mixed;
  plain.tier = 1;
  const std::vector<float> X = RandomRows(50, rng);
  std::vector<uint8_t> bins(kFeatures);
  std::vector<int16_t> leaves;
  for (int i = 0; i < 50; ++i) {
    for (int f = 0; f < kFeatures; ++f) bins[f] = b->model.bin_mappers[f].ValueToBin(X[i * kFeatures + f]);
    int gate = 0;
    Leaves(mixed, bins.data(), leaves, gate);
    double a[2], c[2];
    EvaluateAttentionRow(*b, mixed, leaves.data(), gate, a, nullptr, nullptr);
    EvaluateAttentionRow(*b, plain, leaves.data(), gate, c, nullptr, nullptr);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(a[k], c[k], 1e-6);
  }
  // Without masks the same record mixes, and the outputs move.
  mixed.token_masks.clear();
  double moved = 0.0;
  for (int i = 0; i < 50; ++i) {
    for (int f = 0; f < kFeatures; ++f) bins[f] = b->model.bin_mappers[f].ValueToBin(X[i * kFeatures + f]);
    int gate = 0;
    Leaves(mixed, bins.data(), leaves, gate);
    double a[2], c[2];
    EvaluateAttentionRow(*b, mixed, leaves.data(), gate, a, nullptr, nullptr);
    EvaluateAttentionRow(*b, plain, leaves.data(), gate, c, nullptr, nullptr);
    moved += std::fabs(a[0] - c[0]) + std::fabs(a[1] - c[1]);
  }
  EXPECT_GT(moved, 1e-3);
}

// Row by row as the prediction loop's definition reads: bins, FindLeaf on every tree, the
// record's token table and per-row pair scores, records in order.
std::vector<double> RowByRowPredict(const Booster& b, const std::vector<float>& X, int n,
                                    std::vector<float>* contrib) {
  const Model& model = b.model;
  const int K = model.num_outputs;
  const int T = model.iterations.front().num_tokens;
  std::vector<IterationLut> luts(model.iterations.size());
  for (size_t r = 0; r < luts.size(); ++r) BuildIterationLut(model.iterations[r], luts[r], false);
  std::vector<double> out(static_cast<size_t>(n) * K);
  if (contrib) contrib->assign(static_cast<size_t>(n) * T, 0.0f);
  std::vector<uint8_t> bins(kFeatures);
  std::vector<int16_t> leaves;
  for (int i = 0; i < n; ++i) {
    for (int f = 0; f < kFeatures; ++f) bins[f] = model.bin_mappers[f].ValueToBin(X[i * kFeatures + f]);
    std::vector<double> s(model.init_scores.begin(), model.init_scores.end());
    std::vector<float> c(16, 0.0f);
    for (size_t r = 0; r < luts.size(); ++r) {
      int gate = 0;
      Leaves(model.iterations[r], bins.data(), leaves, gate);
      std::vector<double> delta(K);
      EvaluateAttentionRow(b, model.iterations[r], leaves.data(), gate, delta.data(), c.data(), &luts[r]);
      for (int k = 0; k < K; ++k) s[k] = delta[k] * b.config.learning_rate + s[k];
    }
    for (int k = 0; k < K; ++k) out[static_cast<size_t>(i) * K + k] = s[k];
    if (contrib) {
      for (int p = 0; p < T; ++p) (*contrib)[static_cast<size_t>(i) * T + p] = c[p] / luts.size();
    }
  }
  return out;
}

// Some nodes of every tree become categorical: rows of listed bins go left.
void MakeSomeNodesCategorical(Booster& b, Rng& rng) {
  for (IterationRecord& r : b.model.iterations) {
    std::vector<Tree*> trees = {&r.gate_tree};
    for (Tree& t : r.token_trees) trees.push_back(&t);
    for (Tree* t : trees) {
      for (size_t k = 0; k < t->split_feature.size(); ++k) {
        if (rng.Int(3) != 0) continue;
        t->is_categorical[k] = 1;
        t->cat_mask[k] = rng.Next() & 0x3Eu;
      }
    }
  }
}

TEST(Predict, BlockWalksAndPairTablesGiveTheRowByRowResult) {
  // More rows than one chunk of the pair-table loop; d = 6, where the token table's scale and
  // the per-row scale differ in the last bit; categorical nodes and missing bins; one-token
  // records (tier 0), records without pairs (tier 1) and with pairs and masks (tier 2).
  const Shape shapes[] = {{1, 1, 1, 4, 0, "qk_leaf", 1, false, 0.0f, 1.0f},
                          {1, 2, 2, 4, 1, "qk_leaf", 5, false, 0.0f, 1.0f},
                          {3, 2, 1, 4, 1, "score_tree", 4, false, 0.0f, 1.0f},
                          {4, 2, 2, 6, 2, "qk_leaf", 6, true, 0.0f, 1.0f},
                          {3, 1, 1, 4, 2, "score_tree", 3, false, 0.0f, 1.0f}};
  const int n = 40000;
  Rng rows(21);
  const std::vector<float> X = RandomRows(n, rows);
  for (const Shape& shape : shapes) {
    for (const bool categorical : {false, true}) {
      auto b = MakeBooster();
      FillModel(*b, shape, 4, 31 + shape.T);
      Rng rng(8);
      if (categorical) MakeSomeNodesCategorical(*b, rng);
      std::vector<float> want_contrib, contrib;
      const std::vector<double> want = RowByRowPredict(*b, X, n, &want_contrib);
      const std::vector<double> got = b->Predict(X.data(), n, kFeatures);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
          << "tier " << shape.tier << " T " << shape.T;
      const std::vector<double> with = b->PredictContrib(X.data(), n, kFeatures, &contrib);
      EXPECT_EQ(std::memcmp(with.data(), want.data(), with.size() * sizeof(double)), 0);
      ASSERT_EQ(contrib.size(), want_contrib.size());
      EXPECT_EQ(std::memcmp(contrib.data(), want_contrib.data(), contrib.size() * sizeof(float)), 0);
      // A short batch takes the same paths on the calling thread.
      const std::vector<double> few = b->Predict(X.data(), 21, kFeatures);
      EXPECT_EQ(std::memcmp(few.data(), want.data(), few.size() * sizeof(double)), 0);
    }
  }
}

// Mappers whose bins the raw-value walks must reproduce: plain bounds, infinite bounds and a
// single bound (decided on values), a categorical feature and repeated bounds (read as bins).
std::vector<BinMapper> EdgeMappers() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<BinMapper> m(kFeatures);
  m[0].upper_bounds = {-0.5f, 0.0f, 0.5f, 1.0f};
  m[1].upper_bounds = {-inf, -1.0f, 0.0f, 2.0f, inf};
  m[2].type = BinType::Categorical;
  m[2].category_bins = {3, 1, 0, 2, 4};
  m[2].max_category = 4;
  m[3].upper_bounds = {0.0f, 0.0f, 1.0f};
  m[4].upper_bounds = {0.25f};
  return m;
}

// Values on every bound and one step either side of it, infinities, both zeros, NaN and a few
// ordinary numbers.
std::vector<float> EdgeRows(const std::vector<BinMapper>& mappers, int n, Rng& rng) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> pool = {NAN, inf, -inf, 0.0f, -0.0f, 3.0f, 1.5f, 2.0f, 4.0f, -7.0f, 0.7f};
  for (const BinMapper& m : mappers) {
    for (const float u : m.upper_bounds) {
      pool.push_back(u);
      pool.push_back(std::nextafter(u, inf));
      pool.push_back(std::nextafter(u, -inf));
    }
  }
  std::vector<float> X(static_cast<size_t>(n) * kFeatures);
  for (float& x : X) x = rng.Int(4) == 0 ? rng.Sym(2.5) : pool[static_cast<size_t>(rng.Int(static_cast<int>(pool.size())))];
  return X;
}

// A tree of the given leaf count in a random shape (leaves split in random order), with
// thresholds from none to every bin and every missing direction (2 sends missing right too).
// by_value: only the features of EdgeMappers that are decided on values; else any feature, and
// some categorical nodes.
Tree RandomShapeTree(int leaves, bool by_value, Rng& rng) {
  const int value_features[] = {0, 1, 4};
  Tree t;
  t.num_leaves = leaves;
  t.split_feature.reserve(static_cast<size_t>(leaves));
  for (int node = 0; node + 1 < leaves; ++node) {
    t.split_feature.push_back(by_value ? value_features[rng.Int(3)] : rng.Int(kFeatures));
    t.threshold_bin.push_back(static_cast<uint8_t>(rng.Int(7)));
    t.default_left.push_back(static_cast<uint8_t>(rng.Int(3)));
    t.is_categorical.push_back(!by_value && rng.Int(4) == 0 ? 1 : 0);
    t.cat_mask.push_back(rng.Next() & 0x3Eu);
    t.left_child.push_back(-1);
    t.right_child.push_back(-1);
  }
  // Node k > 0 replaces a random open slot of the nodes before it.
  std::vector<std::pair<int, int>> slots;  // (node, 0 left / 1 right)
  if (leaves > 1) slots = {{0, 0}, {0, 1}};
  for (int k = 1; k + 1 < leaves; ++k) {
    const size_t pick = static_cast<size_t>(rng.Int(static_cast<int>(slots.size())));
    const auto [node, side] = slots[pick];
    (side == 0 ? t.left_child : t.right_child)[static_cast<size_t>(node)] = k;
    slots[pick] = {k, 0};
    slots.push_back({k, 1});
  }
  for (size_t leaf = 0; leaf < slots.size(); ++leaf) {
    const auto [node, side] = slots[leaf];
    (side == 0 ? t.left_child : t.right_child)[static_cast<size_t>(node)] = ~static_cast<int32_t>(leaf);
  }
  return t;
}

TEST(Predict, RawValueWalksGiveTheBinnedResult) {
  // Tier 0 (one output and three), tier 1 with three tokens, tier 2 with pairs; trees of up to
  // 100 leaves in random shapes (the AVX2 and AVX-512 walks test leaf masks of one word up to 32
  // leaves and of two up to 64; past 64 the AVX-512 walk gathers the entries, as the AVX2 walk
  // does); every tree decided on values, or
  // half of them read as bins (some with categorical nodes); 1 and 8 threads; the vector walk and
  // the baseline walk; a row count that leaves a partial block.
  const Shape shapes[] = {{1, 1, 1, 4, 0, "qk_leaf", 1, false, 0.0f, 1.0f, 40},
                          {1, 1, 3, 4, 0, "qk_leaf", 31, false, 0.0f, 1.0f, 31},
                          {3, 2, 2, 4, 1, "qk_leaf", 5, false, 0.0f, 1.0f, 20},
                          {3, 2, 2, 4, 1, "qk_leaf", 5, false, 0.0f, 1.0f, 100},
                          {3, 2, 1, 4, 2, "qk_leaf", 4, true, 0.0f, 1.0f, 9}};
  const int n = 4099;
  Rng rows(5);
  const std::vector<float> X = EdgeRows(EdgeMappers(), n, rows);
  for (const Shape& shape : shapes) {
    for (const bool mixed : {false, true}) {
      auto b = MakeBooster();
      b->model.bin_mappers = EdgeMappers();
      FillModel(*b, shape, 6, 90 + shape.K);
      Rng rng(17);
      int sizes[3] = {0, 0, 0};  // trees of up to 32 leaves, up to 64, more
      for (IterationRecord& r : b->model.iterations) {
        r.gate_tree = RandomShapeTree(r.gate_tree.num_leaves, !mixed || rng.Int(2) == 0, rng);
        for (Tree& t : r.token_trees) {
          t = RandomShapeTree(t.num_leaves, !mixed || rng.Int(2) == 0, rng);
          ++sizes[t.num_leaves <= 32 ? 0 : t.num_leaves <= 64 ? 1 : 2];
        }
      }
      if (shape.max_leaves == 100) {
        EXPECT_GT(sizes[1], 0);
        EXPECT_GT(sizes[2], 0);
      }
      const std::vector<double> want = RowByRowPredict(*b, X, n, nullptr);
      for (const PredictLevel& level : kPredictLevels) {
        if (!UsePredictLevel(level)) continue;  // the CPU has no wider level
        for (const int threads : {1, 8}) {
          b->config.num_threads = threads;
          const std::vector<double> got = b->Predict(X.data(), n, kFeatures);
          ASSERT_EQ(got.size(), want.size());
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
              << "tier " << shape.tier << " K " << shape.K << " mixed " << mixed << " level "
              << level.name << " threads " << threads;
        }
      }
      ResetPredictLevel();
    }
  }
}

TEST(Predict, WideModelsOfFewTreesWalkGatheredRows) {
  // With many more features than trees the rows are not laid out feature-major: trees of up to
  // 32 leaves take the AVX-512 walk over entries held in registers, and trees past that the
  // gathers. A trained tier-0 model of 80 features and two iterations, on rows with missing
  // values, against the baseline walk; 1 and 8 threads.
  const int n = 3001, F = 80;
  Rng rng(29);
  std::vector<float> X(static_cast<size_t>(n) * F);
  std::vector<float> y(n);
  for (int i = 0; i < n; ++i) {
    for (int f = 0; f < F; ++f) {
      X[static_cast<size_t>(i) * F + f] = rng.Int(13) == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                            : static_cast<float>(rng.Uniform() * 4.0 - 2.0);
    }
    y[i] = X[static_cast<size_t>(i) * F] + 0.5f * X[static_cast<size_t>(i) * F + 1];
    if (std::isnan(y[i])) y[i] = 1.0f;
  }
  for (const char* leaves : {"31", "60"}) {
    Config config = Config::FromMap({{"objective", "regression"}, {"tier", "0"}, {"num_iterations", "2"},
                                     {"token_num_leaves", leaves}, {"min_data_in_leaf", "5"},
                                     {"verbosity", "-1"}});
    std::shared_ptr<Dataset> ds(Dataset::Build(X.data(), n, F, y.data(), nullptr, nullptr, 0, config).release());
    Booster b(config, ds);
    b.Train();
    ASSERT_TRUE(UsePredictLevel(kPredictLevels[0]));
    const std::vector<double> want = b.Predict(X.data(), n, F);
    for (const PredictLevel& level : kPredictLevels) {
      if (!UsePredictLevel(level)) continue;  // the CPU has no wider level
      for (const int threads : {1, 8}) {
        b.config.num_threads = threads;
        const std::vector<double> got = b.Predict(X.data(), n, F);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
            << "leaves " << leaves << " level " << level.name << " threads " << threads;
      }
    }
    ResetPredictLevel();
  }
}

TEST(Predict, ThreadCountDoesNotChangeResults) {
  const Shape shapes[] = {{4, 3, 2, 4, 3, "qk_leaf", 4, true, 0.6f, 0.7f},
                          {5, 2, 1, 3, 2, "score_tree", 5, true, 0.0f, 1.0f}};
  for (const Shape& shape : shapes) {
    Rng rng(13);
    const int n = 3000;
    const std::vector<float> X = RandomRows(n, rng);
    std::vector<double> scores[2];
    std::vector<float> contrib[2];
    const int threads[2] = {1, 8};
    for (int t = 0; t < 2; ++t) {
      auto b = MakeBooster();
      FillModel(*b, shape, 6, 77);
      b->config.num_threads = threads[t];
      scores[t] = b->PredictContrib(X.data(), n, kFeatures, &contrib[t]);
      EXPECT_EQ(omp_get_max_threads(), threads[t]);
    }
    ASSERT_EQ(scores[0].size(), scores[1].size());
    EXPECT_EQ(std::memcmp(scores[0].data(), scores[1].data(), scores[0].size() * sizeof(double)), 0);
    ASSERT_EQ(contrib[0].size(), contrib[1].size());
    EXPECT_EQ(std::memcmp(contrib[0].data(), contrib[1].data(), contrib[0].size() * sizeof(float)), 0);
  }
}

TEST(Predict, AttentionBlocksGiveTheRowPathBits) {
  // Token counts up to the largest, every head count, one and three outputs, masks, both modes,
  // records with and without pairs; 1007 rows end on a short block, 9 rows are one short block.
  const Shape shapes[] = {{1, 1, 1, 4, 1, "qk_leaf", 3, false, 0.0f, 1.0f},
                          {2, 4, 3, 4, 2, "qk_leaf", 5, false, 0.0f, 1.0f},
                          {8, 2, 1, 6, 2, "qk_leaf", 4, true, 0.0f, 1.0f},
                          {8, 2, 3, 4, 2, "score_tree", 6, false, 0.0f, 1.0f},
                          {16, 4, 1, 4, 2, "qk_leaf", 3, true, 0.0f, 1.0f},
                          {16, 1, 3, 3, 2, "score_tree", 2, true, 0.0f, 1.0f},
                          {5, 4, 3, 4, 1, "score_tree", 4, false, 0.0f, 1.0f},
                          {8, 2, 1, 4, 3, "qk_leaf", 4, true, 0.0f, 1.0f}};
  Rng rows(5);
  const std::vector<float> X = RandomRows(1007, rows);
  for (const Shape& shape : shapes) {
    auto b = MakeBooster();
    FillModel(*b, shape, 3, 90 + shape.T * 7 + shape.H);
    const std::vector<double> want = RowByRowPredict(*b, X, 1007, nullptr);
    for (const int n : {1007, 9}) {
      for (const int threads : {1, 8}) {
        for (const PredictLevel& level : kPredictLevels) {
          if (!UsePredictLevel(level)) continue;  // the CPU has no wider level
          b->config.num_threads = threads;
          const std::vector<double> got = b->Predict(X.data(), n, kFeatures);
          ASSERT_EQ(got.size(), static_cast<size_t>(n) * shape.K);
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
              << "T " << shape.T << " H " << shape.H << " K " << shape.K << " tier " << shape.tier
              << " " << shape.mode << " n " << n << " threads " << threads << " level "
              << level.name;
        }
        ResetPredictLevel();
      }
    }
  }
}

TEST(Predict, PairTablesFilledInSeveralBatches) {
  // Six records with pair tables of about a million floats each do not share one scratch: their
  // tables are filled in batches, and rows carry their scores and contributions across them.
  const Shape shape{16, 4, 2, 4, 2, "qk_leaf", 3, true, 0.0f, 1.0f, 32};
  auto b = MakeBooster();
  FillModel(*b, shape, 6, 3);
  Rng rows(9);
  const int n = 4100;
  const std::vector<float> X = RandomRows(n, rows);
  std::vector<float> want_contrib;
  const std::vector<double> want = RowByRowPredict(*b, X, n, &want_contrib);
  for (const int threads : {1, 8}) {
    b->config.num_threads = threads;
    const std::vector<double> got = b->Predict(X.data(), n, kFeatures);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << threads;
    std::vector<float> contrib;
    const std::vector<double> with = b->PredictContrib(X.data(), n, kFeatures, &contrib);
    EXPECT_EQ(std::memcmp(with.data(), want.data(), with.size() * sizeof(double)), 0) << threads;
    ASSERT_EQ(contrib.size(), want_contrib.size());
    EXPECT_EQ(std::memcmp(contrib.data(), want_contrib.data(), contrib.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace ferrowick
