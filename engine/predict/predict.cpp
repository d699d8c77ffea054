#include "engine/predict/predict.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "engine/attention/attention_params.h"
#include "engine/booster.h"
#include "engine/model/model.h"
#include "engine/predict/attention_block.h"
#include "engine/predict/prediction_tables.h"
#include "icl/icl_engine.h"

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

// The score scale of the per-row evaluation, which rounds the double reciprocal.
float RowScoreScale(const IterationRecord& record) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(record.d_attn)));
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

// Rows of a block: their bins are held feature-major (feature f of row j at f * kBlock + j), and
// their trees are walked side by side.
constexpr int32_t kBlock = 16;

// A tree laid out for walking blocks of rows: one record per node, children as in Tree.
struct WalkNode {
  int32_t left;
  int32_t right;
  int32_t bin_offset;  // split feature x kBlock
  uint8_t threshold;
  uint8_t missing_left;  // 1 when bin 0 goes left
};

struct WalkTree {
  const Tree* tree = nullptr;
  std::vector<WalkNode> nodes;
  bool numeric = true;  // no categorical node: the compact rule applies
};

WalkTree MakeWalkTree(const Tree& tree) {
  WalkTree w;
  w.tree = &tree;
  if (tree.num_leaves <= 1) return w;
  const size_t nodes = tree.split_feature.size();
  w.nodes.resize(nodes);
  for (size_t k = 0; k < nodes; ++k) {
    w.numeric = w.numeric && tree.is_categorical[k] == 0;
    w.nodes[k] = WalkNode{tree.left_child[k], tree.right_child[k], tree.split_feature[k] * kBlock,
                          tree.threshold_bin[k], static_cast<uint8_t>(tree.default_left[k] == 1)};
  }
  return w;
}

// Tree::FindLeaf for the `count` rows of a block. In a numerical node a row goes left iff its bin
// b is 1 to the threshold, or b is 0 and the missing bin goes left; b - 1 as a byte is 255 for
// b = 0, never below a threshold, so the rule needs no branch. The rows still walking are kept
// in a list that shrinks as rows reach their leaves, so the rows' paths overlap and no step is
// spent on a finished row.
void WalkBlock(const WalkTree& w, const uint8_t* bins, int count, int32_t* leaves) {
  const Tree& tree = *w.tree;
  if (tree.num_leaves <= 1) {
    for (int j = 0; j < count; ++j) leaves[j] = 0;
    return;
  }
  if (!w.numeric) {
    for (int j = 0; j < count; ++j) {
      leaves[j] = Tree::FindLeafBy(tree, [&](int32_t f) { return bins[f * kBlock + j]; });
    }
    return;
  }
  const WalkNode* nodes = w.nodes.data();
  int32_t at[kBlock];
  int32_t active[kBlock];
  for (int j = 0; j < count; ++j) {
    at[j] = 0;
    active[j] = j;
  }
  int walking = count;
  while (walking > 0) {
    int still = 0;
    for (int a = 0; a < walking; ++a) {
      const int32_t j = active[a];
      const WalkNode& nd = nodes[at[j]];
      const uint8_t b = bins[nd.bin_offset + j];
      const bool left = (static_cast<uint8_t>(b - 1) < nd.threshold) |
                        ((b == 0) & (nd.missing_left != 0));
      const int32_t next = Tree::Select(nd.left, nd.right, left);
      at[j] = next;
      active[still] = j;
      still += next >= 0 ? 1 : 0;
    }
    walking = still;
  }
  for (int j = 0; j < count; ++j) leaves[j] = ~at[j];
}

// Everything a prediction call derives from the model once, before its row loop.
struct PredictPlan {
  // Per feature: the mapper's bounds allow the fixed-step search.
  std::vector<uint8_t> increasing;
  // Per record: its gate tree, then its token trees.
  std::vector<std::vector<WalkTree>> walks;
  // Per record: the output of every (gate leaf, token leaf) pair of a one-token record, K values
  // each, or empty.
  std::vector<std::vector<double>> pair_outputs;
  // Per record: its pair scores are looked up from a table built per chunk of rows.
  std::vector<uint8_t> pair_lookup;
  size_t pair_table_floats = 0;  // the largest such table
};

// A record's pair scores come from a table when the table costs less than a quarter of the dot
// products that the rows of one chunk would compute, and fits a bounded scratch.
constexpr int32_t kChunkRows = 1 << 15;
constexpr size_t kMaxPairTableFloats = size_t{4} << 20;

// Records of the chunked path whose pair tables are filled together (tables at consecutive
// offsets, floats in all), with the (record, query position) fill tasks.
struct RecordBatch {
  size_t begin;
  size_t end;
  size_t floats;
  std::vector<std::pair<int32_t, int32_t>> fills;
};

// Largest span of blocks in the chunked path: its bins and scores stay in a core's caches.
constexpr int32_t kSpanBlocks = 128;

PredictPlan MakePlan(const Booster& booster, const std::vector<BinMapper>& mappers, int32_t n,
                     bool contributions) {
  const Model& model = booster.model;
  const LutCache& tables = *booster.lut_cache;
  const int32_t K = model.num_outputs;
  const size_t num_records = model.iterations.size();
  PredictPlan plan;
  plan.increasing.resize(mappers.size());
  for (size_t f = 0; f < mappers.size(); ++f) plan.increasing[f] = mappers[f].HasIncreasingBounds();
  plan.walks.resize(num_records);
  plan.pair_outputs.resize(num_records);
  plan.pair_lookup.assign(num_records, 0);
  const int64_t chunk = std::min<int64_t>(n, kChunkRows);
  for (size_t r = 0; r < num_records; ++r) {
    const IterationRecord& record = model.iterations[r];
    std::vector<WalkTree>& walks = plan.walks[r];
    walks.push_back(MakeWalkTree(record.gate_tree));
    for (const Tree& t : record.token_trees) walks.push_back(MakeWalkTree(t));

    // A one-token record's output depends on nothing but its (gate leaf, token leaf) pair, so it
    // is evaluated once per pair here and looked up per row. Records with row context, and
    // contribution requests, take the full path.
    if (!contributions && record.num_tokens == 1 && record.token_trees.size() == 1 &&
        !(record.tier > 2 && record.row_context_step != 0.0f)) {
      const int32_t G = std::max(1, record.gate_tree.num_leaves);
      const int32_t L = std::max(1, record.token_trees[0].num_leaves);
      std::vector<double>& table = plan.pair_outputs[r];
      table.resize(static_cast<size_t>(G) * L * K);
      for (int32_t g = 0; g < G; ++g) {
        for (int32_t l = 0; l < L; ++l) {
          const int16_t leaf = static_cast<int16_t>(l);
          EvaluateAttentionRow(booster, record, &leaf, g,
                               &table[(static_cast<size_t>(g) * L + l) * K], nullptr, &tables.luts[r]);
        }
      }
      continue;
    }
    const IterationLut& lut = tables.luts[r];
    const int32_t T = record.num_tokens;
    if (record.tier < 2 || record.pair_queries.empty() || !lut.pair_scores.empty() || T < 1) continue;
    // Every leaf a tree can reach must lie inside the table.
    bool fits = static_cast<int32_t>(record.token_trees.size()) == T;
    for (int32_t p = 0; fits && p < T; ++p) {
      fits = record.token_trees[p].num_leaves <= record.leaves_per_token[p] &&
             record.leaves_per_token[p] <= lut.max_leaves;
    }
    const size_t maxL = static_cast<size_t>(lut.max_leaves);
    const size_t floats = static_cast<size_t>(record.num_heads) * T * T * maxL * maxL;
    if (!fits || floats > kMaxPairTableFloats || chunk < static_cast<int64_t>(4 * maxL * maxL)) continue;
    plan.pair_lookup[r] = 1;
    plan.pair_table_floats = std::max(plan.pair_table_floats, floats);
  }
  return plan;
}

// Bins the m rows of a block, feature-major; rows beyond m get bin 0, so that walks may read them.
void BinBlock(const std::vector<BinMapper>& mappers, const PredictPlan& plan, const float* X,
              int32_t F, int32_t i0, int m, uint8_t* bins) {
  float values[kBlock];
  for (int32_t f = 0; f < F; ++f) {
    for (int j = 0; j < m; ++j) values[j] = X[static_cast<size_t>(i0 + j) * F + f];
    uint8_t* out = bins + static_cast<size_t>(f) * kBlock;
    if (plan.increasing[static_cast<size_t>(f)]) {
      mappers[f].BinIncreasing(values, out, m);
    } else {
      for (int j = 0; j < m; ++j) out[j] = mappers[f].ValueToBin(values[j]);
    }
    for (int j = m; j < kBlock; ++j) out[j] = 0;
  }
}

// Per-thread buffers of the row loops.
struct BlockScratch {
  std::vector<uint8_t> bins;     // kBlock x F, feature-major (rows binned by this thread)
  std::vector<int16_t> leaves;   // kBlock x max(widest, 16): each row's token leaves
  std::vector<float> acc;        // contributions: kBlock x widest
  int32_t walk[kBlock];
  int32_t gates[kBlock];
};

// One record for the m rows of a block: scores (row j's K values at s + j * Ks) and contribution
// accumulators are updated.
void AddRecord(const Booster& booster, const PredictPlan& plan, size_t r, int m, size_t Ks,
               size_t leaf_stride, size_t widest, const uint8_t* bins, BlockScratch& b, double* s,
               float* acc, const float* pair_table) {
  const Model& model = booster.model;
  const LutCache& tables = *booster.lut_cache;
  const IterationRecord& record = model.iterations[r];
  const std::vector<WalkTree>& walks = plan.walks[r];
  const int32_t K = model.num_outputs;
  WalkBlock(walks[0], bins, m, b.gates);
  const std::vector<double>& table = plan.pair_outputs[r];
  if (!table.empty()) {
    WalkBlock(walks[1], bins, m, b.walk);
    const double lr = booster.config.learning_rate;
    const size_t L = static_cast<size_t>(std::max(1, record.token_trees[0].num_leaves));
    for (int j = 0; j < m; ++j) {
      const double* d = &table[(static_cast<size_t>(b.gates[j]) * L + static_cast<size_t>(b.walk[j])) * Ks];
      double* sj = s + static_cast<size_t>(j) * Ks;
      for (int32_t k = 0; k < K; ++k) sj[k] = d[k] * lr + sj[k];
    }
    return;
  }
  for (int32_t p = 0; p < record.num_tokens; ++p) {
    WalkBlock(walks[static_cast<size_t>(p) + 1], bins, m, b.walk);
    for (int j = 0; j < m; ++j) b.leaves[static_cast<size_t>(j) * leaf_stride + p] = static_cast<int16_t>(b.walk[j]);
  }
  static_assert(kBlock == kAttentionBlockRows, "the attention block takes whole prediction blocks");
  const float* pairs = plan.pair_lookup[r] ? pair_table : nullptr;
  if (acc == nullptr && AttentionBlockApplies(record, tables.luts[r], pairs, tables.row_caches[r])) {
    AddAttentionBlock(record, tables.luts[r], pairs, booster.config.eta_attn,
                      booster.config.learning_rate, b.leaves.data(), leaf_stride, b.gates, m, s, Ks);
    return;
  }
  for (int j = 0; j < m; ++j) {
    float* c = acc ? acc + static_cast<size_t>(j) * widest : nullptr;
    AccumulateIteration(booster, record, &b.leaves[static_cast<size_t>(j) * leaf_stride], b.gates[j],
                        s + static_cast<size_t>(j) * Ks, c, &tables.luts[r], &tables.row_caches[r],
                        pairs);
  }
}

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
  if (K < 1 || n < 1) return;
  const PredictPlan plan = MakePlan(booster, mappers, n, contributions != nullptr);
  const bool chunked = plan.pair_table_floats > 0;

  const size_t stride = static_cast<size_t>(std::max(F, 1));
  const size_t Ks = static_cast<size_t>(std::max(K, 1));
  const size_t leaf_stride = static_cast<size_t>(std::max(widest, kMaxTokens));
  const size_t wide = static_cast<size_t>(widest);
  double work = 0.0;
  for (const IterationRecord& record : model.iterations) work += RowWork(record);
  const int32_t blocks = (n + kBlock - 1) / kBlock;
  const bool parallel = blocks > 1 && work * n >= kParallelPredictWork;

  auto start_rows = [&](int32_t i0, int m) {
    for (int j = 0; j < m; ++j) {
      double* out = result + static_cast<size_t>(i0 + j) * K;
      for (int32_t k = 0; k < K; ++k) {
        out[k] = static_cast<size_t>(k) < model.init_scores.size() ? model.init_scores[k] : 0.0;
      }
    }
  };
  auto finish_rows = [&](int32_t i0, int m, const float* acc) {
    if (!contributions || num_records == 0) return;
    for (int j = 0; j < m; ++j) {
      float* row = contributions + static_cast<size_t>(i0 + j) * T;
      const float* a = acc + static_cast<size_t>(j) * wide;
      for (int32_t p = 0; p < T; ++p) row[p] = a[p] / record_count;
    }
  };
  // Scores accumulate in the result rows themselves (K values per row, as s was), records in
  // record order, so every row's sums are those of a row-by-row evaluation.
  // Consecutive records whose pair tables fit the scratch together form a batch: its tables
  // are filled in one parallel loop, then spans of rows run through all of its records.
  std::vector<RecordBatch> batches;
  std::vector<size_t> table_at(num_records, 0);
  size_t table_floats = 0;
  if (chunked) {
    for (size_t r = 0; r < num_records; ++r) {
      const IterationRecord& record = model.iterations[r];
      const size_t maxL = static_cast<size_t>(tables.luts[r].max_leaves);
      const size_t floats = plan.pair_lookup[r]
          ? static_cast<size_t>(record.num_heads) * record.num_tokens * record.num_tokens * maxL * maxL
          : 0;
      if (batches.empty() || batches.back().floats + floats > kMaxPairTableFloats) {
        batches.push_back(RecordBatch{r, r, 0, {}});
      }
      RecordBatch& batch = batches.back();
      table_at[r] = batch.floats;
      batch.floats += floats;
      batch.end = r + 1;
      const int32_t HT = plan.pair_lookup[r] ? record.num_heads * record.num_tokens : 0;
      for (int32_t hp = 0; hp < HT; ++hp) batch.fills.push_back({static_cast<int32_t>(r), hp});
      table_floats = std::max(table_floats, batch.floats);
    }
  }
  std::vector<float> pair_table(table_floats);
  // A span's blocks run record after record; about four spans per thread, at most kSpanBlocks
  // blocks each. How rows are cut into spans changes no row's sums.
  const int32_t threads = parallel ? omp_get_max_threads() : 1;
  const int32_t span_blocks = std::max<int32_t>(1, std::min<int32_t>(kSpanBlocks, blocks / (4 * threads)));
  const int32_t spans = (blocks + span_blocks - 1) / span_blocks;
  std::vector<float> row_acc(chunked && contributions ? static_cast<size_t>(n) * wide : 0);
#pragma omp parallel if (parallel)
  {
    BlockScratch b;
    b.bins.resize(stride * kBlock);
    b.leaves.resize(static_cast<size_t>(kBlock) * leaf_stride);
    b.acc.resize(contributions ? wide * kBlock : 0);
    if (!chunked) {
      // Each block of rows runs through every record before the next block starts.
#pragma omp for schedule(static)
      for (int32_t blk = 0; blk < blocks; ++blk) {
        const int32_t i0 = blk * kBlock;
        const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
        BinBlock(mappers, plan, X, F, i0, m, b.bins.data());
        start_rows(i0, m);
        if (contributions) std::fill(b.acc.begin(), b.acc.end(), 0.0f);
        double* s = result + static_cast<size_t>(i0) * Ks;
        for (size_t r = 0; r < num_records; ++r) {
          AddRecord(booster, plan, r, m, Ks, leaf_stride, wide, b.bins.data(), b, s,
                    contributions ? b.acc.data() : nullptr, nullptr);
        }
        finish_rows(i0, m, b.acc.data());
      }
    } else {
      // Per batch: one barrier after its table fills and one after its spans. Within a span each
      // record's table stays in cache while the span's rows read it, and each row's records still
      // add in record order.
      std::vector<uint8_t> span_bins(static_cast<size_t>(span_blocks) * kBlock * stride);
      for (const RecordBatch& batch : batches) {
        const int32_t fills = static_cast<int32_t>(batch.fills.size());
#pragma omp for schedule(dynamic, 1)
        for (int32_t f = 0; f < fills; ++f) {
          const size_t r = static_cast<size_t>(batch.fills[f].first);
          const int32_t hp = batch.fills[f].second;
          const IterationRecord& record = model.iterations[r];
          FillPairScores(record, RowScoreScale(record), tables.luts[r].max_leaves, hp, hp + 1,
                         pair_table.data() + table_at[r]);
        }
        const bool first = batch.begin == 0;
        const bool last = batch.end == num_records;
#pragma omp for schedule(dynamic, 1)
        for (int32_t span = 0; span < spans; ++span) {
          const int32_t b0 = span * span_blocks;
          const int32_t b1 = std::min(blocks, b0 + span_blocks);
          for (int32_t blk = b0; blk < b1; ++blk) {
            const int32_t i0 = blk * kBlock;
            const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
            BinBlock(mappers, plan, X, F, i0, m, &span_bins[static_cast<size_t>(blk - b0) * kBlock * stride]);
            if (first) start_rows(i0, m);
          }
          for (size_t r = batch.begin; r < batch.end; ++r) {
            for (int32_t blk = b0; blk < b1; ++blk) {
              const int32_t i0 = blk * kBlock;
              const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
              float* acc = contributions ? &row_acc[static_cast<size_t>(i0) * wide] : nullptr;
              AddRecord(booster, plan, r, m, Ks, leaf_stride, wide,
                        &span_bins[static_cast<size_t>(blk - b0) * kBlock * stride], b,
                        result + static_cast<size_t>(i0) * Ks, acc, pair_table.data() + table_at[r]);
            }
          }
          if (last && contributions) {
            for (int32_t blk = b0; blk < b1; ++blk) {
              const int32_t i0 = blk * kBlock;
              const int m = static_cast<int>(std::min<int32_t>(kBlock, n - i0));
              finish_rows(i0, m, &row_acc[static_cast<size_t>(i0) * wide]);
            }
          }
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
                          float* contributions, const IterationLut* lut,
                          const float* pair_table) {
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

  float scores[kMaxHeads * kMaxTokens];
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

  const float direct_scale = RowScoreScale(record);
  const bool use_table = lut != nullptr && !lut->scores.empty();
  const bool score_tree = record.attention_mode == "score_tree";
  const size_t maxL = lut ? static_cast<size_t>(lut->max_leaves) : 0;
  const int32_t G = record.gate_leaves;

  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < T; ++p) {
      const int32_t l = token_leaves[p];
      if (use_table) {
        scores[h * T + p] = lut->scores[((static_cast<size_t>(h) * T + p) * G + g) * maxL + l];
      } else if (score_tree) {
        scores[h * T + p] = record.gate_queries[(static_cast<size_t>(g) * H + h) * T + p] +
                    record.token_bias[static_cast<size_t>(h) * T + p];
      } else {
        const float* query = &record.gate_queries[(static_cast<size_t>(g) * H + h) * d];
        const float* key = &record.token_keys[key_offsets[p] + static_cast<uint64_t>(d) * (l * H + h)];
        float dot = 0.0f;
        for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
        scores[h * T + p] = direct_scale * dot + record.token_bias[static_cast<size_t>(h) * T + p];
      }
    }
  }
  SoftmaxRows(scores, alpha, H, T);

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
    // The caller's table, else the record's own pair table, else the stored queries and keys.
    const float* pairs = pair_table != nullptr && lut != nullptr ? pair_table
                         : lut != nullptr && !lut->pair_scores.empty() ? lut->pair_scores.data()
                                                                        : nullptr;
    // Every (head, token) row of pair scores first, so that their exponentials run together.
    float zs[kMaxHeads * kMaxTokens * kMaxTokens];
    float As[kMaxHeads * kMaxTokens * kMaxTokens];
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t p = 0; p < T; ++p) {
        float* z = &zs[(static_cast<size_t>(h) * T + p) * T];
        const uint32_t mask = has_masks ? record.token_masks[p] : 0xFFFFFFFFu;
        const int32_t lp = token_leaves[p];
        const float* query = pairs ? nullptr
            : &record.pair_queries[key_offsets[p] + static_cast<uint64_t>(d) * (lp * H + h)];
        for (int32_t q = 0; q < T; ++q) {
          if (((mask >> q) & 1u) == 0) {
            z[q] = -1e30f;
            continue;
          }
          const int32_t lq = token_leaves[q];
          if (pairs) {
            z[q] = pairs[(((static_cast<size_t>(h) * T + p) * T + q) * maxL + lp) * maxL + lq];
          } else {
            const float* key =
                &record.pair_keys[key_offsets[q] + static_cast<uint64_t>(d) * (lq * H + h)];
            float dot = 0.0f;
            for (int32_t c = 0; c < d; ++c) dot += query[c] * key[c];
            z[q] = direct_scale * dot + record.pair_bias[(static_cast<size_t>(h) * T + p) * T + q];
          }
        }
      }
    }
    SoftmaxRows(zs, As, H * T, T);
    for (int32_t h = 0; h < H; ++h) {
      const float head_eta = static_cast<float>(static_cast<double>(record.pair_head_weights[h]) * eta);
      for (int32_t p = 0; p < T; ++p) {
        const float* A = &As[(static_cast<size_t>(h) * T + p) * T];
        float c[kMaxTokens];
        for (int32_t q = 0; q < T; ++q) c[q] = head_eta * A[q];
        // Each output's sum runs over q in a register, not through memory.
        float* mp = &mixed[static_cast<size_t>(p) * K];
        for (int32_t k = 0; k < K; ++k) {
          float acc = mp[k];
          for (int32_t q = 0; q < T; ++q) acc = c[q] * v[static_cast<size_t>(q) * K + k] + acc;
          mp[k] = acc;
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
                         const RowContextCache* cache, const float* pair_table) {
  const int32_t K = record.num_outputs;
  static thread_local std::vector<double> delta;
  GrowTo(delta, static_cast<size_t>(K));
  EvaluateAttentionRow(booster, record, token_leaves, gate_leaf, delta.data(), contributions, lut,
                       pair_table);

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
  if (icl_engine) {
    std::vector<double> result;
    icl_engine->Predict(result, X, n, F, &mappers);
    return result;
  }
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

void Booster::PredictNeighbors(const float* X, int32_t n, int32_t F, int32_t k, int32_t* ids,
                               float* weights) {
  // Only the in-context-learning engine of tier 5 keeps training rows to report.
  if (!icl_engine) throw ConfigError("PredictNeighbors is only available for tier=5 models");
  ApplyThreadCount(config);
  const std::vector<BinMapper>& mappers = ChooseMappers(*this);
  icl_engine->PredictNeighbors(X, n, F, &mappers, k, ids, weights);
}

}  // namespace ferrowick
