#include "engine/predict/predict.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/attention/attention_params.h"
#include "engine/booster.h"
#include "engine/model/model.h"
#include "engine/predict/prediction_tables.h"

namespace ferrowick {

namespace {

// Records never exceed these (validated configurations; the model reader refuses more).
constexpr int32_t kMaxTokens = 16;
constexpr int32_t kMaxHeads = 4;

// Grows v to at least n entries; never shrinks, so a thread's scratch settles after first use.
template <typename V>
void GrowTo(V& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

const std::vector<BinMapper>& ChooseMappers(const Booster& booster) {
  static const std::vector<BinMapper> kNone;
  if (!booster.model.bin_mappers.empty()) return booster.model.bin_mappers;
  if (booster.train_data && booster.train_data->bin_mappers) return booster.train_data->GetBinMappers();
  if (!booster.train_data) {
    throw DataError("The booster has no training dataset and its model has no bin mappers; "
                    "load a trained model before predicting.");
  }
  return kNone;
}

void ApplyThreadCount(const Config& config) { ApplyNumThreads(config.num_threads); }

void CheckFeatureCount(const char* what, int32_t F, size_t mapper_count) {
  if (static_cast<size_t>(F) != mapper_count || F < 0) {
    throw DataError(std::string(what) + ": num_features=" + std::to_string(F) +
                    " does not match the " + std::to_string(mapper_count) +
                    " features the model was trained on");
  }
}

// Rough cost of one row through one record, in tree walks: its trees plus its attention scores.
double RowWork(const IterationRecord& record) {
  const double T = record.num_tokens;
  const double H = std::max(1, record.num_heads);
  return T + 1.0 + H * T * (record.tier >= 2 ? T : 1.0);
}

// Below this much work a batch is predicted on the calling thread: waking a sleeping team costs
// about a millisecond, more than a small batch takes on its own.
constexpr double kParallelPredictWork = 100000.0;

// Shared row loop of Predict and PredictContrib. contributions, when given, is n x T.
void PredictRows(const Booster& booster, const std::vector<BinMapper>& mappers, const float* X,
                 int32_t n, int32_t F, double* result, float* contributions, int32_t T) {
  const Model& model = booster.model;
  const LutCache& tables = *booster.lut_cache;
  const int32_t K = model.num_outputs;
  const size_t num_records = model.iterations.size();
  // Accumulators sized for the widest record, so a record with more tokens than the first
  // cannot write past them.
  int32_t widest = 1;
  for (const IterationRecord& record : model.iterations) widest = std::max(widest, record.num_tokens);
  const float record_count = static_cast<float>(num_records);

  // A one-token record's output depends on nothing but its (gate leaf, token leaf) pair, so it
  // is evaluated once per pair here and looked up per row. Records with row context, and
  // contribution requests, take the full path.
  std::vector<std::vector<double>> pair_outputs(num_records);
  if (!contributions) {
    for (size_t r = 0; r < num_records; ++r) {
      const IterationRecord& record = model.iterations[r];
      if (record.num_tokens != 1 || record.token_trees.size() != 1) continue;
      if (record.tier > 2 && record.row_context_step != 0.0f) continue;
      const int32_t G = std::max(1, record.gate_tree.num_leaves);
      const int32_t L = std::max(1, record.token_trees[0].num_leaves);
      std::vector<double>& table = pair_outputs[r];
      table.resize(static_cast<size_t>(G) * L * K);
      for (int32_t g = 0; g < G; ++g) {
        for (int32_t l = 0; l < L; ++l) {
          const int16_t leaf = static_cast<int16_t>(l);
          EvaluateAttentionRow(booster, record, &leaf, g,
                               &table[(static_cast<size_t>(g) * L + l) * K], nullptr, &tables.luts[r]);
        }
      }
    }
  }
  const double lr = booster.config.learning_rate;

  // Rows go in blocks, so that the trees of the one-token records are walked for a block of rows
  // side by side; every row still adds its records in record order.
  constexpr int32_t kBlock = Tree::kWalkRows;
  const size_t stride = static_cast<size_t>(std::max(F, 1));
  const size_t Ks = static_cast<size_t>(std::max(K, 1));
  const int32_t blocks = (n + kBlock - 1) / kBlock;
  double work = 0.0;
  for (const IterationRecord& record : model.iterations) work += RowWork(record);
  const bool parallel = blocks > 1 && work * n >= kParallelPredictWork;
#pragma omp parallel if (parallel)
  {
    std::vector<uint8_t> bins(stride * kBlock);
    std::vector<double> s(Ks * kBlock);
    std::vector<int16_t> leaves(static_cast<size_t>(std::max(widest, kMaxTokens)));
    std::vector<float> acc(contributions ? static_cast<size_t>(widest) * kBlock : 0);
    int32_t gates[kBlock];
    int32_t token_leaves[kBlock];
#pragma omp for schedule(static)
    for (int32_t blk = 0; blk < blocks; ++blk) {
      const int32_t i0 = blk * kBlock;
      const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
      for (int j = 0; j < m; ++j) {
        const float* x = X + static_cast<size_t>(i0 + j) * F;
        uint8_t* row_bins = &bins[static_cast<size_t>(j) * stride];
        for (int32_t f = 0; f < F; ++f) row_bins[f] = mappers[f].ValueToBin(x[f]);
        double* sj = &s[static_cast<size_t>(j) * Ks];
        for (int32_t k = 0; k < K; ++k) {
          sj[k] = static_cast<size_t>(k) < model.init_scores.size() ? model.init_scores[k] : 0.0;
        }
      }
      if (contributions) std::fill(acc.begin(), acc.end(), 0.0f);
      for (size_t r = 0; r < num_records; ++r) {
        const IterationRecord& record = model.iterations[r];
        const std::vector<double>& table = pair_outputs[r];
        if (!table.empty()) {
          Tree::FindLeaves(record.gate_tree, bins.data(), stride, m, gates);
          Tree::FindLeaves(record.token_trees[0], bins.data(), stride, m, token_leaves);
          const size_t L = static_cast<size_t>(std::max(1, record.token_trees[0].num_leaves));
          for (int j = 0; j < m; ++j) {
            const double* d =
                &table[(static_cast<size_t>(gates[j]) * L + static_cast<size_t>(token_leaves[j])) * Ks];
            double* sj = &s[static_cast<size_t>(j) * Ks];
            for (int32_t k = 0; k < K; ++k) sj[k] = d[k] * lr + sj[k];
          }
          continue;
        }
        for (int j = 0; j < m; ++j) {
          const uint8_t* row_bins = &bins[static_cast<size_t>(j) * stride];
          const int32_t gate = Tree::FindLeaf(record.gate_tree, row_bins);
          for (int32_t p = 0; p < record.num_tokens; ++p) {
            leaves[p] = static_cast<int16_t>(Tree::FindLeaf(record.token_trees[p], row_bins));
          }
          float* c = contributions ? &acc[static_cast<size_t>(j) * widest] : nullptr;
          AccumulateIteration(booster, record, leaves.data(), gate, &s[static_cast<size_t>(j) * Ks],
                              c, &tables.luts[r], &tables.row_caches[r]);
        }
      }
      for (int j = 0; j < m; ++j) {
        const size_t i = static_cast<size_t>(i0 + j);
        double* out = result + i * K;
        for (int32_t k = 0; k < K; ++k) out[k] = s[static_cast<size_t>(j) * Ks + k];
        if (contributions && num_records > 0) {
          float* row = contributions + i * T;
          const float* a = &acc[static_cast<size_t>(j) * widest];
          for (int32_t p = 0; p < T; ++p) row[p] = a[p] / record_count;
        }
      }
    }
  }
}

}  // namespace

void ApplyNumThreads(int32_t num_threads) {
  if (num_threads <= 0) return;
  const int32_t cap = std::max(64, 4 * omp_get_num_procs());
  omp_set_num_threads(std::min(num_threads, cap));
}

void EvaluateAttentionRow(const Booster& booster, const IterationRecord& record,
                          const int16_t* token_leaves, int gate_leaf, double* out,
                          float* contributions, const IterationLut* lut) {
  const int32_t T = record.num_tokens;
  const int32_t H = record.num_heads;
  const int32_t K = record.num_outputs;
  const int32_t d = record.d_attn;
  const int32_t g = gate_leaf;

  // v[p][k] in the first half, mixed values m[p][k] in the second.
  static thread_local std::vector<float> values;
  GrowTo(values, static_cast<size_t>(2) * T * K);
  float* v = values.data();
  float* mixed = v + static_cast<size_t>(T) * K;

  float scores[kMaxTokens];
  float alpha[kMaxHeads * kMaxTokens];
  float combined[kMaxTokens];
  uint64_t key_offsets[kMaxTokens];

  uint64_t value_offset = 0;
  uint64_t key_offset = 0;
  for (int32_t p = 0; p < T; ++p) {
    const int32_t L = record.leaves_per_token[p];
    const float* leaf = &record.leaf_values[value_offset + static_cast<uint64_t>(token_leaves[p]) * K];
    for (int32_t k = 0; k < K; ++k) v[static_cast<size_t>(p) * K + k] = leaf[k];
    key_offsets[p] = key_offset;
    value_offset += static_cast<uint64_t>(K) * L;
    key_offset += static_cast<uint64_t>(d) * L * H;
  }

  const float direct_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  const bool use_table = lut != nullptr && !lut->scores.empty();
  const bool score_tree = record.attention_mode == "score_tree";
  const size_t maxL = lut ? static_cast<size_t>(lut->max_leaves) : 0;
  const int32_t G = record.gate_leaves;

  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < T; ++p) {
      const int32_t l = token_leaves[p];
      if (use_table) {
        scores[p] = lut->scores[((static_cast<size_t>(h) * T + p) * G + g) * maxL + l];
      } else if (score_tree) {
        scores[p] = record.gate_queries[(static_cast<size_t>(g) * H + h) * T + p] +
                    record.token_bias[static_cast<size_t>(h) * T + p];
      } else {
        const float* query = &record.gate_queries[(static_cast<size_t>(g) * H + h) * d];
        const float* key = &record.token_keys[key_offsets[p] + static_cast<uint64_t>(d) * (l * H + h)];
        float dot = 0.0f;
        for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
        scores[p] = direct_scale * dot + record.token_bias[static_cast<size_t>(h) * T + p];
      }
    }
    Softmax(scores, &alpha[h * T], T);
  }

  for (int32_t p = 0; p < T; ++p) {
    float a = 0.0f;
    for (int32_t h = 0; h < H; ++h) a += alpha[h * T + p] * record.head_weights[h];
    combined[p] = a;
  }
  if (contributions) {
    for (int32_t p = 0; p < T; ++p) contributions[p] += combined[p];
  }

  const float* token_out = v;
  if (record.tier >= 2 && !record.pair_queries.empty()) {
    const double eta = booster.config.eta_attn;
    const float keep = static_cast<float>(1.0 - eta);
    for (size_t e = 0; e < static_cast<size_t>(T) * K; ++e) mixed[e] = keep * v[e];
    const bool has_masks = !record.token_masks.empty();
    const bool pair_table = lut != nullptr && !lut->pair_scores.empty();
    float z[kMaxTokens];
    float A[kMaxTokens];
    for (int32_t h = 0; h < H; ++h) {
      const float head_eta = static_cast<float>(static_cast<double>(record.pair_head_weights[h]) * eta);
      for (int32_t p = 0; p < T; ++p) {
        const uint32_t mask = has_masks ? record.token_masks[p] : 0xFFFFFFFFu;
        const int32_t lp = token_leaves[p];
        const float* query = pair_table ? nullptr
            : &record.pair_queries[key_offsets[p] + static_cast<uint64_t>(d) * (lp * H + h)];
        for (int32_t q = 0; q < T; ++q) {
          if (((mask >> q) & 1u) == 0) {
            z[q] = -1e30f;
            continue;
          }
          const int32_t lq = token_leaves[q];
          if (pair_table) {
            z[q] = lut->pair_scores[(((static_cast<size_t>(h) * T + p) * T + q) * maxL + lp) * maxL + lq];
          } else {
            const float* key =
                &record.pair_keys[key_offsets[q] + static_cast<uint64_t>(d) * (lq * H + h)];
            float dot = 0.0f;
            for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
            z[q] = direct_scale * dot + record.pair_bias[(static_cast<size_t>(h) * T + p) * T + q];
          }
        }
        Softmax(z, A, T);
        float* mp = &mixed[static_cast<size_t>(p) * K];
        for (int32_t q = 0; q < T; ++q) {
          const float c = head_eta * A[q];
          const float* vq = &v[static_cast<size_t>(q) * K];
          for (int32_t k = 0; k < K; ++k) mp[k] = c * vq[k] + mp[k];
        }
      }
    }
    token_out = mixed;
  }

  for (int32_t k = 0; k < K; ++k) {
    double sum = 0.0;
    for (int32_t p = 0; p < T; ++p) {
      sum += static_cast<double>(token_out[static_cast<size_t>(p) * K + k]) *
             static_cast<double>(combined[p]);
    }
    out[k] = sum;
  }
}

void AccumulateIteration(const Booster& booster, const IterationRecord& record,
                         const int16_t* token_leaves, int gate_leaf, double* scores,
                         float* contributions, const IterationLut* lut,
                         const RowContextCache* cache) {
  const int32_t K = record.num_outputs;
  static thread_local std::vector<double> delta;
  GrowTo(delta, static_cast<size_t>(K));
  EvaluateAttentionRow(booster, record, token_leaves, gate_leaf, delta.data(), contributions, lut);

  // A step that is not a number is not 0 and takes this path.
  if (record.tier > 2 && record.row_context_step != 0.0f && cache != nullptr && cache->num_rows > 0) {
    static thread_local std::vector<uint8_t> counts;       // all 0 between uses
    static thread_local std::vector<int32_t> touched;
    static thread_local std::vector<double> acc;
    const int32_t C = cache->num_rows;
    GrowTo(counts, static_cast<size_t>(C));
    GrowTo(acc, static_cast<size_t>(K));
    if (touched.capacity() < static_cast<size_t>(C)) touched.reserve(static_cast<size_t>(C));
    touched.clear();

    const int32_t T = record.num_tokens;
    for (int32_t t = 0; t <= T; ++t) {
      const int32_t l = t < T ? token_leaves[t] : gate_leaf;
      if (l < 0 || cache->leaf_offsets[t] + l >= cache->leaf_offsets[t + 1]) continue;
      const int32_t b = cache->leaf_offsets[t] + l;
      for (int32_t e = cache->csr_offsets[b]; e < cache->csr_offsets[b + 1]; ++e) {
        const int32_t j = cache->csr_members[e];
        if (counts[j]++ == 0) touched.push_back(j);
      }
    }
    int32_t m = 0;
    for (int32_t j : touched) m = std::max(m, static_cast<int32_t>(counts[j]));

    const double w0 = cache->decay[m];
    for (int32_t k = 0; k < K; ++k) acc[k] = w0 * cache->output_sum[k];
    double W = static_cast<double>(C) * w0;
    for (int32_t j : touched) {
      const double dw = cache->decay[m - counts[j]] - w0;
      const double* oj = &cache->outputs[static_cast<size_t>(j) * K];
      for (int32_t k = 0; k < K; ++k) acc[k] = dw * oj[k] + acc[k];
      W = W + dw;
      counts[j] = 0;
    }
    if (W > 1e-300) {
      const double step = static_cast<double>(record.row_context_step);
      const double inv_w = 1.0 / W;
      for (int32_t k = 0; k < K; ++k) delta[k] = (1.0 - step) * delta[k] + inv_w * acc[k] * step;
    }
  }

  const double lr = booster.config.learning_rate;
  for (int32_t k = 0; k < K; ++k) scores[k] = delta[k] * lr + scores[k];
}

std::vector<double> Booster::Predict(const float* X, int32_t n, int32_t F) {
  ApplyThreadCount(config);
  const std::vector<BinMapper>& mappers = ChooseMappers(*this);
  CheckFeatureCount("Predict", F, mappers.size());
  RefreshLutCache();
  std::vector<double> result(static_cast<size_t>(n) * static_cast<size_t>(model.num_outputs), 0.0);
  PredictRows(*this, mappers, X, n, F, result.data(), nullptr, 0);
  return result;
}

std::vector<double> Booster::PredictContrib(const float* X, int32_t n, int32_t F,
                                            std::vector<float>* contributions) {
  ApplyThreadCount(config);
  if (config.tier == 5) {
    throw ConfigError(
        "predict_contrib is not supported for tier=5; use PredictNeighbors (context_neighbors) "
        "instead");
  }
  const std::vector<BinMapper>& mappers = ChooseMappers(*this);
  CheckFeatureCount("PredictContrib", F, mappers.size());
  RefreshLutCache();
  const int32_t T = model.iterations.empty() ? 0 : model.iterations.front().num_tokens;
  std::vector<double> result(static_cast<size_t>(n) * static_cast<size_t>(model.num_outputs), 0.0);
  float* contrib = nullptr;
  if (contributions) {
    contributions->assign(static_cast<size_t>(n) * static_cast<size_t>(T), 0.0f);
    contrib = contributions->data();
  }
  PredictRows(*this, mappers, X, n, F, result.data(), contrib, T);
  return result;
}

void Booster::PredictNeighbors(const float* /*X*/, int32_t /*n*/, int32_t /*F*/, int32_t /*k*/,
                               int32_t* /*ids*/, float* /*weights*/) {
  // Only the in-context-learning engine of tier 5 keeps training rows to report.
  throw ConfigError("PredictNeighbors is only available for tier=5 models");
}

}  // namespace ferrowick
