/*
 * Builds per-iteration score lookup tables and the row-context caches that prediction reads
 * instead of recomputing query and key dot products for every row. BuildIterationLut fills one
 * table of gate-to-token scores per record, and optionally a pair table via FillPairScores.
 * BuildRowContextCache then evaluates every context row through that table, and indexes the rows
 * by the leaves they reach. Booster::RefreshLutCache runs both steps for each record and installs
 * the finished set.
 */
#include "engine/predict/prediction_tables.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "engine/booster.h"
#include "engine/model/model.h"
#include "engine/predict/predict.h"

namespace ferrowick {

namespace {

bool IsScoreTreeMode(const IterationRecord& record) {
  return record.attention_mode == "score_tree";
}

// Floored at 1, so a record whose tokens store no leaves still gets a non-zero table stride.
int32_t MaxLeaves(const IterationRecord& record) {
  int32_t max_leaves = 1;
  for (int32_t leaves : record.leaves_per_token) max_leaves = std::max(max_leaves, leaves);
  return max_leaves;
}

}  // namespace

// Every slot l >= leaves_per_token[p] stays 0, because the table is padded to the widest token
// tree.
void BuildIterationLut(const IterationRecord& record, IterationLut& lut, bool with_pairs) {
  const int32_t T = record.num_tokens;
  const int32_t H = record.num_heads;
  const int32_t G = record.gate_leaves;
  const int32_t d = record.d_attn;
  const size_t maxL = static_cast<size_t>(MaxLeaves(record));
  lut.max_leaves = static_cast<int32_t>(maxL);
  // Layout is [h][p][g][l]. For example, with T=3, G=2 and maxL=4, entry (h=1, p=2, g=1) starts at
  // ((1*3+2)*2+1)*4 = 44.
  lut.scores.assign(static_cast<size_t>(H) * T * G * maxL, 0.0f);
  lut.pair_scores.clear();

  // The prediction tables scale in float; the per-row fallback rounds the double reciprocal.
  const float scale = 1.0f / sqrtf(static_cast<float>(d));
  const bool score_tree = IsScoreTreeMode(record);
  const std::vector<uint64_t> key_offsets = KeyOffsets(record);

  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < T; ++p) {
      const float bias = record.token_bias[static_cast<size_t>(h) * T + p];
      const int32_t L = record.leaves_per_token[p];
      for (int32_t g = 0; g < G; ++g) {
        float* row = &lut.scores[((static_cast<size_t>(h) * T + p) * G + g) * maxL];
        // In score_tree mode gate_queries holds one scalar per (g, h, p), not a d-vector, so every
        // leaf of the token gets the same score.
        if (score_tree) {
          const float s = record.gate_queries[(static_cast<size_t>(g) * H + h) * T + p] + bias;
          for (int32_t l = 0; l < L; ++l) row[l] = s;
          continue;
        }
        const float* query = &record.gate_queries[(static_cast<size_t>(g) * H + h) * d];
        for (int32_t l = 0; l < L; ++l) {
          // Within token p's block, keys are laid out [leaf][head][d], starting at key_offsets[p].
          const float* key =
              &record.token_keys[key_offsets[p] + static_cast<uint64_t>(d) * (l * H + h)];
          float dot = 0.0f;
          for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
          row[l] = scale * dot + bias;
        }
      }
    }
  }

  // Pair tables exist only when asked for, for tiers above 1 that store pair queries; otherwise
  // pair_scores stays empty.
  if (!with_pairs || record.tier <= 1 || record.pair_queries.empty()) return;
  lut.pair_scores.assign(static_cast<size_t>(H) * T * T * maxL * maxL, 0.0f);
  FillPairScores(record, scale, static_cast<int32_t>(maxL), 0, H * T, lut.pair_scores.data());
}

namespace {

// The pair scores of the query positions hp in [hp_begin, hp_end); score (h, p, m, l_p, l_m) goes
// to table[at(h, p, m) + l_p * row + l_m * cell].
template <typename At>
void FillPairScoresAt(const IterationRecord& record, float scale, int32_t hp_begin, int32_t hp_end,
                      size_t row, size_t cell, At&& at, float* table) {
  const int32_t T = record.num_tokens;
  const int32_t H = record.num_heads;
  const int32_t d = record.d_attn;
  const std::vector<uint64_t> key_offsets = KeyOffsets(record);
  // hp encodes h*T + p, so the range [0, H*T) covers every head and position and can be split into
  // chunks across callers.
  for (int32_t hp = hp_begin; hp < hp_end; ++hp) {
    const int32_t h = hp / T;
    const int32_t p = hp % T;
    for (int32_t m = 0; m < T; ++m) {
      const float bias = record.pair_bias[(static_cast<size_t>(h) * T + p) * T + m];
      float* block = table + at(h, p, m);
      for (int32_t lp = 0; lp < record.leaves_per_token[p]; ++lp) {
        // Pair queries and keys use the same per-token offsets and [leaf][head][d] layout as
        // token_keys.
        const float* query =
            &record.pair_queries[key_offsets[p] + static_cast<uint64_t>(d) * (lp * H + h)];
        for (int32_t lm = 0; lm < record.leaves_per_token[m]; ++lm) {
          const float* key =
              &record.pair_keys[key_offsets[m] + static_cast<uint64_t>(d) * (lm * H + h)];
          float dot = 0.0f;
          for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
          block[static_cast<size_t>(lp) * row + static_cast<size_t>(lm) * cell] = scale * dot + bias;
        }
      }
    }
  }
}

}  // namespace

// Layout [h][p][m][l_p][l_m]: each (h, p, m) owns a maxL*maxL block, and l_m is contiguous.
void FillPairScores(const IterationRecord& record, float scale, int32_t max_leaves,
                    int32_t hp_begin, int32_t hp_end, float* table) {
  const size_t T = static_cast<size_t>(record.num_tokens);
  const size_t maxL = static_cast<size_t>(max_leaves);
  FillPairScoresAt(record, scale, hp_begin, hp_end, maxL, 1,
                   [&](size_t h, size_t p, size_t m) { return ((h * T + p) * T + m) * maxL * maxL; },
                   table);
}

// Layout [p][m][l_p][l_m][h], with heads innermost. With H=2 and maxL=3, entry (h=1, l_p=2, l_m=1)
// sits at its (p, m) base + 2*6 + 1*2 + 1 = base + 15.
void FillPairScoresHeadsInner(const IterationRecord& record, float scale, int32_t max_leaves,
                              int32_t hp_begin, int32_t hp_end, float* table) {
  const size_t T = static_cast<size_t>(record.num_tokens);
  const size_t H = static_cast<size_t>(record.num_heads);
  const size_t maxL = static_cast<size_t>(max_leaves);
  FillPairScoresAt(record, scale, hp_begin, hp_end, maxL * H, H,
                   [&](size_t h, size_t p, size_t m) { return (p * T + m) * maxL * maxL * H + h; },
                   table);
}

// Leaves the cache empty (num_rows 0) unless the record is above tier 2, has a non-zero step, and
// the model has context rows. A zero step therefore skips all work below.
void BuildRowContextCache(const Booster& booster, const IterationRecord& record,
                          const IterationLut& lut, RowContextCache& cache) {
  cache = RowContextCache();
  const Model& model = booster.model;
  // A step that is not a number does not compare equal to 0 and so keeps its cache.
  if (record.tier <= 2 || record.row_context_step == 0.0f || model.num_context_rows <= 0) return;

  const int32_t C = model.num_context_rows;
  const int32_t T = record.num_tokens;
  const int32_t K = record.num_outputs;
  const int32_t num_trees = T + 1;
  // context_bins holds C rows of F binned features each.
  const size_t F = model.context_bins.size() / static_cast<size_t>(C);
  cache.num_rows = C;
  cache.num_trees = num_trees;
  cache.outputs.assign(static_cast<size_t>(C) * K, 0.0);

  // [context row][tree], gate tree last.
  std::vector<int16_t> leaves(static_cast<size_t>(C) * num_trees, 0);
#pragma omp parallel for schedule(static)
  // Each iteration writes only row j's slice of leaves and of outputs. Passing a null pair table
  // means no pair scores are looked up.
  for (int32_t j = 0; j < C; ++j) {
    const uint8_t* bins = &model.context_bins[static_cast<size_t>(j) * F];
    int16_t* row_leaves = &leaves[static_cast<size_t>(j) * num_trees];
    for (int32_t p = 0; p < T; ++p) {
      row_leaves[p] = static_cast<int16_t>(Tree::FindLeaf(record.token_trees[p], bins));
    }
    const int32_t gate = Tree::FindLeaf(record.gate_tree, bins);
    row_leaves[T] = static_cast<int16_t>(gate);
    EvaluateAttentionRow(booster, record, row_leaves, gate,
                         &cache.outputs[static_cast<size_t>(j) * K], nullptr, &lut);
  }

  // Summed serially in row order after the parallel loop, so the totals do not depend on thread
  // scheduling.
  cache.output_sum.assign(static_cast<size_t>(K), 0.0);
  for (int32_t j = 0; j < C; ++j) {
    for (int32_t k = 0; k < K; ++k) {
      cache.output_sum[k] += cache.outputs[static_cast<size_t>(j) * K + k];
    }
  }

  // Global bucket numbering gives token trees first, then the gate tree. For example, with T=1,
  // leaves_per_token={2} and gate_leaves=3, leaf_offsets is {0, 2, 5}, making 5 buckets.
  cache.leaf_offsets.assign(static_cast<size_t>(num_trees) + 1, 0);
  for (int32_t t = 0; t < num_trees; ++t) {
    const int32_t count = t < T ? record.leaves_per_token[t] : record.gate_leaves;
    cache.leaf_offsets[t + 1] = cache.leaf_offsets[t] + count;
  }
  const int32_t num_buckets = cache.leaf_offsets[num_trees];

  // A leaf outside its tree's stored leaf count has no bucket (and no lookup can reach it).
  auto bucket_of = [&](int32_t j, int32_t t) -> int32_t {
    const int32_t l = leaves[static_cast<size_t>(j) * num_trees + t];
    if (l < 0 || cache.leaf_offsets[t] + l >= cache.leaf_offsets[t + 1]) return -1;
    return cache.leaf_offsets[t] + l;
  };
  // Count per bucket, prefix-sum into offsets, then scatter. The result is a CSR list of the
  // context rows that reached each leaf.
  cache.csr_offsets.assign(static_cast<size_t>(num_buckets) + 1, 0);
  for (int32_t j = 0; j < C; ++j) {
    for (int32_t t = 0; t < num_trees; ++t) {
      const int32_t b = bucket_of(j, t);
      if (b >= 0) ++cache.csr_offsets[b + 1];
    }
  }
  for (int32_t b = 0; b < num_buckets; ++b) cache.csr_offsets[b + 1] += cache.csr_offsets[b];
  cache.csr_members.assign(static_cast<size_t>(cache.csr_offsets[num_buckets]), 0);
  std::vector<int32_t> cursor(cache.csr_offsets.begin(), cache.csr_offsets.end() - 1);
  // Each bucket belongs to one tree, and j runs ascending inside it, so members of a bucket are
  // listed in increasing row order.
  for (int32_t t = 0; t < num_trees; ++t) {
    for (int32_t j = 0; j < C; ++j) {
      const int32_t b = bucket_of(j, t);
      if (b >= 0) cache.csr_members[cursor[b]++] = j;
    }
  }

  // A non-positive or NaN tau falls back to 1. decay[j] = exp(-j/tau) for j in 0..T+1, so with
  // tau=1, decay[1] is about 0.368.
  const double tau = record.row_context_tau > 0.0f ? static_cast<double>(record.row_context_tau) : 1.0;
  cache.decay.resize(static_cast<size_t>(T) + 2);
  for (int32_t j = 0; j <= T + 1; ++j) cache.decay[j] = std::exp(-static_cast<double>(j) / tau);
}

void Booster::RefreshLutCache() {
  const size_t num_records = model.iterations.size();
  // Rebuilds only when there is no cache or the record count differs from the cached table count.
  if (lut_cache && lut_cache->luts.size() == num_records) return;

  auto cache = std::make_unique<LutCache>();
  cache->luts.resize(num_records);
  cache->row_caches.resize(num_records);
  const int64_t R = static_cast<int64_t>(num_records);
  // Small tables (tier 0 has one token and one head) are built faster than a sleeping team wakes.
  double work = 0.0;
  // Estimated cost is the sum of H*T*G*maxL*d, with zero sizes floored to 1. For example, H=4,
  // T=50, G=8, maxL=16 and d=32 gives 819200, which alone stays below the 1e6 threshold and runs
  // serially.
  for (const IterationRecord& record : model.iterations) {
    work += static_cast<double>(std::max(1, record.num_heads)) * record.num_tokens *
            std::max(1, record.gate_leaves) * MaxLeaves(record) * std::max(1, record.d_attn);
  }
#pragma omp parallel for schedule(dynamic, 1) if (R > 1 && work >= 1.0e6)
  // These tables are built without pair scores.
  for (int64_t i = 0; i < R; ++i) {
    BuildIterationLut(model.iterations[i], cache->luts[i], false);
  }
  // Runs after all tables exist, because each row cache evaluates through its record's table. It
  // goes record by record, and the parallelism is inside each build.
  if (model.num_context_rows > 0) {
    for (size_t i = 0; i < num_records; ++i) {
      BuildRowContextCache(*this, model.iterations[i], cache->luts[i], cache->row_caches[i]);
    }
  }
  // The cache is published only once complete, so lut_cache never points at a partly built set.
  lut_cache = std::move(cache);
}

}  // namespace ferrowick
