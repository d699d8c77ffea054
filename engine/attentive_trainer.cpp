#include "engine/attentive_trainer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <omp.h>

#include "core/classification_objectives.h"
#include "core/huge_pages.h"
#include "core/log.h"
#include "engine/attention/attention_forward.h"
#include "engine/attention/head_weight_refit.h"
#include "engine/attention/line_search.h"
#include "engine/trees/multi_output_grower.h"
#include "engine/trees/task_board.h"
#include "engine/attention/query_key_refit.h"
#include "engine/attention/refit_state.h"
#include "icl/parallel_guard.h"

namespace ferrowick {

AttentiveTrainer::AttentiveTrainer(const Config& cfg, const Dataset& train, const Objective& obj)
    : config(&cfg), train_data(&train), objective(&obj), num_data(train.NumData()) {
  num_tokens = cfg.tier == 0 ? 1 : cfg.num_tokens;
  num_heads = cfg.tier == 0 ? 1 : cfg.num_heads;
  num_outputs = cfg.num_class >= 2 ? cfg.num_class : 1;
  d_attn = cfg.d_attn;
  const size_t nk = static_cast<size_t>(num_data) * static_cast<size_t>(num_outputs);
  // The partition gathers gradients and hessians at scattered rows.
  grad.reserve(nk);
  hess.reserve(nk);
  AdviseHugePages(grad.data(), nk * sizeof(double));
  AdviseHugePages(hess.data(), nk * sizeof(double));
  grad.assign(nk, 0.0);
  hess.assign(nk, 0.0);
  warmup = std::min(std::max(1, cfg.num_iterations / 5), cfg.attn_warmup);
  feature_bins = &train.feature_bins;
  InitAttentionBuffers(buffers, num_data, num_tokens, num_heads, num_outputs, cfg.tier);
  grower = std::make_unique<GrowerContext>(&cfg, *feature_bins, num_data, train.NumFeatures());
  row_context_tau = 1.0f;
}

std::vector<int32_t> AttentiveTrainer::SampleFeatures(Xorshift128Plus& stream,
                                                      const std::vector<int32_t>& features) const {
  const double f = config->feature_fraction;
  const size_t c = features.size();
  if (f >= 0.999999999 || c <= 1) return features;
  const long keep = std::lround(f * static_cast<double>(c));
  std::vector<int32_t> list = features;
  FisherYatesShuffle(list.data(), list.size(), stream);
  list.resize(static_cast<size_t>(std::min<long>(std::max<long>(1, keep), static_cast<long>(c))));
  std::sort(list.begin(), list.end());
  return list;
}

double AttentiveTrainer::TokenWeight(int32_t p, int32_t i, const std::vector<float>& prev) const {
  const double inv_t = 1.0 / static_cast<double>(num_tokens);
  if (prev.empty()) return inv_t;
  const double beta = config->beta_uniform_mix;
  // One value stands for every row where the buffers share their row weights.
  const size_t at = prev.size() == 1 ? 0 : static_cast<size_t>(i) * num_tokens + p;
  const double a = static_cast<double>(prev[at]);
  return a * (1.0 - beta) + inv_t * beta;
}

bool AttentiveTrainer::UnitTokenWeight(const std::vector<float>& prev) const {
  if (num_tokens != 1) return false;
  if (prev.size() > 1) {
    const float a0 = prev[0];
    bool same = true;
#pragma omp parallel for schedule(static) reduction(&& : same) if (num_data >= 65536)
    for (int32_t i = 0; i < num_data; ++i) same = same && prev[static_cast<size_t>(i)] == a0;
    if (!same) return false;
  }
  return TokenWeight(0, 0, prev) == 1.0;
}

const std::vector<double>& AttentiveTrainer::TokenGradients(int32_t p, const std::vector<float>& prev) {
  // 1 * g is g itself, so a weight of exactly 1 in every row needs no weighted copy.
  if (UnitTokenWeight(prev)) return grad;
  token_grad.resize(static_cast<size_t>(num_data));
#pragma omp parallel for schedule(static) if (num_data >= 16384)
  for (int32_t i = 0; i < num_data; ++i) token_grad[i] = TokenWeight(p, i, prev) * grad[i];
  return token_grad;
}

void AttentiveTrainer::TokenHessians(int32_t p, const std::vector<float>& prev, bool use_prev,
                                     bool unit, double* out) const {
  const int32_t n = num_data;
  const int32_t T = num_tokens;
  const double h_min = config->h_min;
  if (unit) {
    // One token of weight exactly 1 in every row (or 1/T = 1 without previous weights):
    // a * a * h + h_min and (h + h_min) / T are both h + h_min.
#pragma omp parallel for schedule(static) if (n >= 16384)
    for (int32_t i = 0; i < n; ++i) out[i] = hess[i] + h_min;
    return;
  }
#pragma omp parallel for schedule(static) if (n >= 16384)
  for (int32_t i = 0; i < n; ++i) {
    if (use_prev) {
      const double a = TokenWeight(p, i, prev);
      out[i] = a * a * hess[i] + h_min;
    } else {
      out[i] = (hess[i] + h_min) / T;
    }
  }
}

namespace {

// The order in which the token trees start side by side: longest first, so that the last ones to
// start are short and the threads done with their own trees share the passes of the long ones
// (at 50 features and 8 tokens: 22, 12, 10, 6, 50, 35, 35 and 35 features).
std::vector<int32_t> SideBySideOrder(const std::vector<std::vector<int32_t>>& features) {
  std::vector<int32_t> order(features.size());
  for (size_t p = 0; p < order.size(); ++p) order[p] = static_cast<int32_t>(p);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return features[static_cast<size_t>(a)].size() > features[static_cast<size_t>(b)].size();
  });
  return order;
}

}  // namespace

void AttentiveTrainer::GrowTokenTreesSideBySide(
    const std::vector<std::vector<int32_t>>& features, const std::vector<int32_t>& side,
    const std::vector<float>& prev, bool use_prev, std::vector<Tree>& trees,
    std::vector<uint8_t>& stored) {
  const int32_t n = num_data;
  const int32_t T = num_tokens;
  const size_t ts = static_cast<size_t>(T);
  const double h_min = config->h_min;
  // Everything is allocated before the region, where nothing may throw out of a thread.
  side_grad.resize(ts);
  side_hess.resize(ts);
  side_scratch.resize(ts);
  for (size_t p = 0; p < ts; ++p) {
    side_grad[p].resize(static_cast<size_t>(n));
    side_hess[p].resize(static_cast<size_t>(n));
    if (!side_scratch[p]) side_scratch[p] = std::make_unique<RowScratch>();
  }
  ParallelGuard guard;
  const int32_t count = static_cast<int32_t>(side.size());
  // A thread whose trees are done shares the histogram passes of those still growing.
  TaskBoard board(count);
  std::atomic<int> growing{count};
#pragma omp parallel
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int32_t q = 0; q < count; ++q) {
      const int32_t p = side[static_cast<size_t>(q)];
      guard.Run([&] {
        const size_t ps = static_cast<size_t>(p);
        // The weighted gradients and hessians of TokenGradients and TokenHessians.
        double* g = side_grad[ps].data();
        double* h = side_hess[ps].data();
        for (int32_t i = 0; i < n; ++i) {
          const double a = TokenWeight(p, i, prev);
          g[i] = a * grad[static_cast<size_t>(i)];
          h[i] = use_prev ? a * a * hess[static_cast<size_t>(i)] + h_min
                          : (hess[static_cast<size_t>(i)] + h_min) / T;
        }
        int16_t* leaves = bag.empty() ? buffers.leaf_index.data() + ps * static_cast<size_t>(n)
                                      : nullptr;
        trees[ps] = GrowTree(*grower, side_grad[ps], side_hess[ps], features[ps],
                             config->token_num_leaves, bag, leaves, side_scratch[ps].get(),
                             &board, q);
      });
      growing.fetch_sub(1, std::memory_order_release);
    }
    board.Help(growing);
  }
  guard.Rethrow();
  if (bag.empty()) {
    for (const int32_t p : side) stored[static_cast<size_t>(p)] = 1;
  }
}

int32_t AttentiveTrainer::FindTrainingLeaf(const Tree& tree, int32_t i) const {
  const auto& columns = *feature_bins;
  return Tree::FindLeafBy(tree, [&](int32_t f) { return columns[static_cast<size_t>(f)][i]; });
}

void AttentiveTrainer::StoreLeaves(int32_t slot, const Tree& tree) {
  int16_t* out = buffers.leaf_index.data() + static_cast<size_t>(slot) * num_data;
  if (tree.num_leaves == 1) {
    std::fill(out, out + num_data, static_cast<int16_t>(0));
    return;
  }
#pragma omp parallel for schedule(static) if (num_data >= 16384)
  for (int32_t i = 0; i < num_data; ++i) out[i] = static_cast<int16_t>(FindTrainingLeaf(tree, i));
}

std::vector<std::vector<double>> AttentiveTrainer::DisagreementLeafValues(
    const TokenLeafSums& sums) const {
  const double lambda_v = config->lambda_v;
  // Per-token leaf values from all rows (the bag plays no part), rows in ascending order.
  std::vector<std::vector<double>> values(sums.grad.size());
  for (size_t p = 0; p < values.size(); ++p) {
    const std::vector<double>& G = sums.grad[p];
    const std::vector<double>& H = sums.hess[p];
    values[p].resize(G.size());
    for (size_t j = 0; j < G.size(); ++j) values[p][j] = -G[j] / (H[j] + lambda_v);
  }
  return values;
}

bool AttentiveTrainer::SingleTokenDisagreementIsZero(const TokenLeafSums& sums) const {
  if (num_tokens != 1) return false;
  // A row's target is the spread of its one token term s around the mean s / 1: exactly 0 when
  // s is finite. s = sum over k of g_k v_k is finite when every g and v is and
  // K max|g| max|v| stays well below the largest double.
  const std::vector<double> values = DisagreementLeafValues(sums)[0];
  double max_value = 0.0;
  for (double v : values) {
    if (!(std::fabs(v) <= std::numeric_limits<double>::max())) return false;
    max_value = std::max(max_value, std::fabs(v));
  }
  const double limit = max_value > 0.0 ? std::numeric_limits<double>::max() /
                                             (2.0 * num_outputs * max_value)
                                       : std::numeric_limits<double>::max();
  // |g| <= limit in every row is the largest |g| at most limit, false for NaN either way.
  if (grad_abs_max_known) return grad_abs_max <= limit;
  const int64_t count = static_cast<int64_t>(grad.size());
  const double* g = grad.data();
  bool bounded = true;
#pragma omp parallel for schedule(static) reduction(&& : bounded) if (count >= (1 << 16))
  for (int64_t i = 0; i < count; ++i) bounded = bounded && std::fabs(g[i]) <= limit;
  return bounded;
}

std::vector<double> AttentiveTrainer::TokenDisagreement(const TokenLeafSums& sums) const {
  const int32_t T = num_tokens, K = num_outputs, n = num_data;
  const std::vector<std::vector<double>> values = DisagreementLeafValues(sums);
  std::vector<double> target(static_cast<size_t>(n));
#pragma omp parallel if (static_cast<int64_t>(n) * T >= 16384)
  {
    std::vector<double> s(static_cast<size_t>(T));
#pragma omp for schedule(static)
    for (int32_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int32_t p = 0; p < T; ++p) {
        const size_t l = static_cast<size_t>(buffers.leaf_index[static_cast<size_t>(p) * n + i]);
        const double* v = values[static_cast<size_t>(p)].data() + l * K;
        double sp = 0.0;
        for (int32_t k = 0; k < K; ++k) sp += grad[static_cast<size_t>(i) * K + k] * v[k];
        s[static_cast<size_t>(p)] = sp;
        sum += sp;
      }
      const double mean = sum / T;
      double var = 0.0;
      for (int32_t p = 0; p < T; ++p) {
        const double dev = s[static_cast<size_t>(p)] - mean;
        var += dev * dev;
      }
      target[static_cast<size_t>(i)] = std::sqrt(var / T);
    }
  }
  return target;
}

void AttentiveTrainer::DrawBag(Xorshift128Plus& stream, int32_t w) {
  const double f = config->bagging_fraction;
  if (!(f > 0.0 && f < 0.999999999)) {
    bag.clear();
    return;
  }
  const int32_t freq = std::max(1, config->bagging_freq);
  if (!bag.empty() && (w - 1) % freq != 0) return;
  bag.assign(static_cast<size_t>(num_data), false);
  bool any = false;
  for (int32_t i = 0; i < num_data; ++i) {
    const double u = stream.NextUniform();
    const bool in = f > u;
    bag[static_cast<size_t>(i)] = in;
    any = any || in;
  }
  if (!any) bag.assign(static_cast<size_t>(num_data), true);
}

void AttentiveTrainer::WarnOnIdenticalHeads(int32_t w) {
  const int32_t H = num_heads, T = num_tokens;
  if (diversity_warned || !buffers.pair_maps_valid || H <= 1) return;
  const size_t tt = static_cast<size_t>(T) * T;
  const double inv_t = 1.0 / T;
  for (int32_t a = 0; a + 1 < H; ++a) {
    for (int32_t b = a + 1; b < H; ++b) {
      const double* ma = buffers.pair_maps.data() + static_cast<size_t>(a) * tt;
      const double* mb = buffers.pair_maps.data() + static_cast<size_t>(b) * tt;
      double sab = 0.0, saa = 0.0, sbb = 0.0;
      for (size_t e = 0; e < tt; ++e) {
        const double x = ma[e] - inv_t, y = mb[e] - inv_t;
        sab += x * y;
        saa += x * x;
        sbb += y * y;
      }
      if (saa > 1e-4 && sbb > 1e-4 && sab / std::sqrt(saa * sbb) > 0.99) {
        Log(Warn,
            "attention heads %d/%d are near-identical (cos>0.99) at iteration %d \xE2\x80\x94 "
            "consider fewer heads or larger lambda_div (T6)",
            a, b, w);
        diversity_warned = true;
        return;
      }
    }
  }
}

void AttentiveTrainer::BuildIterationRecord(IterationRecord& record,
                                            const std::vector<Tree>& token_trees,
                                            const Tree& gate_tree,
                                            const AttentionParams& p) const {
  record = IterationRecord();
  record.token_trees = token_trees;
  record.gate_tree = gate_tree;
  record.num_tokens = p.num_tokens;
  record.num_heads = p.num_heads;
  record.num_outputs = p.num_outputs;
  record.d_attn = p.d_attn;
  record.attention_mode = p.attention_mode;
  record.gate_leaves = p.gate_leaves;
  record.leaves_per_token = p.leaves_per_token;
  record.tier = config->tier;
  record.row_context_step = row_context_step;
  record.row_context_tau = row_context_tau;
  record.leaf_values = p.leaf_values;
  record.gate_queries = p.gate_queries;
  record.token_keys = p.token_keys;
  const int32_t T = p.num_tokens, H = p.num_heads;
  record.token_bias.resize(static_cast<size_t>(H) * T);
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t t = 0; t < T; ++t) {
      record.token_bias[static_cast<size_t>(h) * T + t] =
          p.token_bias[static_cast<size_t>(h)][static_cast<size_t>(t)];
    }
  }
  for (int32_t h = 0; h < H && h < 4; ++h) {
    record.head_weights[static_cast<size_t>(h)] = p.head_weights[static_cast<size_t>(h)];
    record.pair_head_weights[static_cast<size_t>(h)] = p.pair_head_weights[static_cast<size_t>(h)];
  }
  if (config->tier > 1 && !p.pair_queries.empty()) {
    record.pair_queries = p.pair_queries;
    record.pair_keys = p.pair_keys;
    record.pair_bias.resize(static_cast<size_t>(H) * T * T);
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t t = 0; t < T; ++t) {
        for (int32_t m = 0; m < T; ++m) {
          record.pair_bias[(static_cast<size_t>(h) * T + t) * T + m] =
              p.pair_bias[static_cast<size_t>(h)][static_cast<size_t>(t)][static_cast<size_t>(m)];
        }
      }
    }
    const auto& masks = train_data->GetTokenPlan().token_masks;
    if (config->attn_mask != "full" && masks.size() == static_cast<size_t>(T)) {
      record.token_masks = masks;
    }
  }
}

IterationRecord& AttentiveTrainer::Step(IterationRecord& out, int32_t w, std::vector<double>& scores,
                                        const std::vector<float>& prev_attention) {
  const Config& cfg = *config;
  const int32_t n = num_data, T = num_tokens, K = num_outputs;
  const int32_t F = train_data->NumFeatures();
  const float* weights = train_data->weights.empty() ? nullptr : train_data->weights.data();
  grad_abs_max_known = gradients_ready && gradients_scores == scores.data();
  grad_abs_max = next_grad_abs_max;
  if (!grad_abs_max_known) {
    objective->GetGradients(scores.data(), n, train_data->labels.data(), weights, grad.data(),
                            hess.data());
  }
  gradients_ready = false;
  scores_checked = false;

  const TokenPlan& plan = train_data->GetTokenPlan();
  const bool use_prev = w > warmup && !prev_attention.empty();
  static const std::vector<float> kNoPrev;
  const std::vector<float>& prev = use_prev ? prev_attention : kNoPrev;
  std::vector<int32_t> all_features(static_cast<size_t>(F));
  for (int32_t f = 0; f < F; ++f) all_features[static_cast<size_t>(f)] = f;

  const uint64_t x = cfg.seed * 0x9E3779B97F4A7C15ULL + 0x9E3779B97F4A7C17ULL +
                     static_cast<uint64_t>(static_cast<int64_t>(w)) * 0x85EBCA6BULL;
  Xorshift128Plus stream;
  stream.s0 = SplitMix64(x);
  stream.s1 = SplitMix64(stream.s0 + 0x9E3779B97F4A7C16ULL);

  DrawBag(stream, w);

  // Token trees on attention-weighted gradients.
  std::vector<Tree> token_trees(static_cast<size_t>(T));
  std::vector<uint8_t> stored(static_cast<size_t>(T), 0);
  // With one output the token hessians are kept in output_grad (n values): nothing reads it
  // before a forward pass rewrites every row of it (or, at tier 0, at all), and the trees grow
  // while the most memory is held.
  std::vector<double>& token_hess = buffers.output_grad;
  const double inv_t = 1.0 / T;
  const double h_min = cfg.h_min;
  // Every token's features are drawn first, in token order: growing the trees draws nothing.
  std::vector<std::vector<int32_t>> token_features(static_cast<size_t>(T));
  for (int32_t p = 0; p < T; ++p) {
    const bool planned = static_cast<size_t>(p) < plan.token_features.size();
    token_features[static_cast<size_t>(p)] =
        SampleFeatures(stream, planned ? plan.token_features[static_cast<size_t>(p)] : all_features);
  }
  // A token's tree has a few features to spread over the threads and waits at every split;
  // with a tree for every thread, each grows its own on one thread, and shares its passes with
  // the threads that are done.
  const int threads = omp_get_max_threads();
  const bool side_by_side = K == 1 && T >= 2 && threads > 1 && T >= threads;
  if (side_by_side) {
    GrowTokenTreesSideBySide(token_features, SideBySideOrder(token_features), prev, use_prev,
                             token_trees, stored);
  }
  // Otherwise one tree after another, each on the whole team.
  for (int32_t p = 0; p < T && !side_by_side; ++p) {
    const std::vector<int32_t>& features = token_features[static_cast<size_t>(p)];
    if (K == 1) {
      const std::vector<double>& weighted = TokenGradients(p, prev);
      // The gradients themselves come back only where every weight is exactly 1.
      TokenHessians(p, prev, use_prev, &weighted == &grad, token_hess.data());
      // Without a bag the grower knows every row's leaf already.
      int16_t* leaves = bag.empty() ? buffers.leaf_index.data() + static_cast<size_t>(p) * n : nullptr;
      token_trees[static_cast<size_t>(p)] =
          GrowTree(*grower, weighted, token_hess, features, cfg.token_num_leaves, bag, leaves);
      if (leaves) stored[static_cast<size_t>(p)] = 1;
    } else {
      const size_t nk = static_cast<size_t>(n) * K;
      token_grad_multi.resize(nk);
      token_hess_multi.resize(nk);
#pragma omp parallel for schedule(static) if (n >= 16384)
      for (int32_t i = 0; i < n; ++i) {
        const double a = TokenWeight(p, i, prev);
        const double c = use_prev ? a * a : inv_t;
        for (int32_t k = 0; k < K; ++k) {
          const size_t j = static_cast<size_t>(i) * K + k;
          token_grad_multi[j] = a * grad[j];
          token_hess_multi[j] = c * hess[j] + h_min;
        }
      }
      token_trees[static_cast<size_t>(p)] = GrowTreeMultiOutput(
          *grower, token_grad_multi, token_hess_multi, K, features, cfg.token_num_leaves, bag);
    }
  }
  std::vector<int32_t> leaf_counts(static_cast<size_t>(T));
  for (int32_t p = 0; p < T; ++p) leaf_counts[static_cast<size_t>(p)] = token_trees[static_cast<size_t>(p)].num_leaves;
  // Rows by leaf of every tree, built once: the disagreement target, the start values and the
  // refits all read them.
  LeafBuckets buckets;
  buckets.num_tokens = T;
  buckets.leaves = leaf_counts;
  buckets.offsets.resize(static_cast<size_t>(T) + 1);
  buckets.rows.resize(static_cast<size_t>(T) + 1);
  // At tier 0 with one output nothing reads the token tree's row lists but its leaf sums and
  // the leaf-value refit, and both stream the leaf-ordered (gradient, hessian) pairs instead.
  const bool leaf_pairs = cfg.tier == 0 && K == 1;
  for (int32_t p = 0; p < T; ++p) {
    if (!stored[static_cast<size_t>(p)]) StoreLeaves(p, token_trees[static_cast<size_t>(p)]);
    if (leaf_pairs) {
      // The trees are grown, so the growers' row memory is free until the gate tree.
      double* pairs = static_cast<double*>(
          grower->row_scratch.Reserve(2 * static_cast<size_t>(n) * sizeof(double)));
      BucketPairsByLeaf(buffers.leaf_index.data(), static_cast<size_t>(n), leaf_counts[0],
                        grad.data(), hess.data(), buckets.offsets[0], pairs, buckets.first_rows);
      buckets.token_pairs = pairs;
    } else {
      BucketRowsByLeaf(buffers.leaf_index.data() + static_cast<size_t>(p) * n,
                       static_cast<size_t>(n), leaf_counts[static_cast<size_t>(p)],
                       buckets.offsets[static_cast<size_t>(p)], buckets.rows[static_cast<size_t>(p)]);
    }
  }

  // Gate tree on the tokens' disagreement.
  const std::vector<int32_t> gate_features = SampleFeatures(stream, all_features);
  TokenLeafSums leaf_sums;
  if (leaf_pairs) {
    const size_t leaves = static_cast<size_t>(leaf_counts[0]);
    leaf_sums.grad.assign(1, std::vector<double>(leaves, 0.0));
    leaf_sums.hess.assign(1, std::vector<double>(leaves, 0.0));
    SumPairsByBucket(buckets.offsets[0], buckets.token_pairs, leaf_sums.grad[0].data(),
                     leaf_sums.hess[0].data());
  } else {
    SumTokenLeaves(buckets, K, grad.data(), hess.data(), leaf_sums);
  }
  Tree gate_tree;
  // With one token the target is 0 for every row, and with a non-negative min_gain_to_split no
  // split of an all-zero target gains: the gate tree is one leaf whatever it is grown on.
  const bool gate_is_one_leaf =
      cfg.min_gain_to_split >= 0.0 && SingleTokenDisagreementIsZero(leaf_sums);
  if (gate_is_one_leaf) {
    int16_t* gate_leaf = buffers.leaf_index.data() + static_cast<size_t>(T) * n;
#pragma omp parallel for schedule(static) if (n >= 65536)
    for (int32_t i = 0; i < n; ++i) gate_leaf[i] = 0;
  } else {
    const std::vector<double> target = TokenDisagreement(leaf_sums);
    if (unit_hessians.size() != static_cast<size_t>(n)) unit_hessians.assign(static_cast<size_t>(n), 1.0);
    int16_t* gate_leaves = bag.empty() ? buffers.leaf_index.data() + static_cast<size_t>(T) * n : nullptr;
    gate_tree = GrowTree(*grower, target, unit_hessians, gate_features, cfg.gate_num_leaves, bag,
                         gate_leaves);
    if (!gate_leaves) StoreLeaves(T, gate_tree);
  }
  const int32_t G = gate_tree.num_leaves;
  buckets.leaves.push_back(G);
  if (leaf_pairs && !gate_is_one_leaf) {
    // Growing the gate tree took the row memory of the pairs, and with several gate leaves a
    // row's attention depends on its gate leaf too: the refit takes the rows one by one.
    buckets.token_pairs = nullptr;
    buckets.first_rows.clear();
    BucketRowsByLeaf(buffers.leaf_index.data(), static_cast<size_t>(n), leaf_counts[0],
                     buckets.offsets[0], buckets.rows[0]);
  }
  // Only the gate-query and gate-score refits read the gate tree's buckets, and a uniform
  // iteration runs neither.
  const bool uniform = w <= warmup || cfg.tier == 0;
  if (!uniform) {
    BucketRowsByLeaf(buffers.leaf_index.data() + static_cast<size_t>(T) * n, static_cast<size_t>(n),
                     G, buckets.offsets[static_cast<size_t>(T)], buckets.rows[static_cast<size_t>(T)]);
  }

  // Attention fit.
  params.Allocate(T, num_heads, K, d_attn, cfg.attention_mode, G, leaf_counts, cfg.tier);
  const AttentionContext context(cfg, n, plan);
  params.Initialize(context, grad, hess, buffers, &buckets, &leaf_sums);
  BuildScoreLut(context, params, score_lut);
  // Rows share their weights only while one score cannot give two rows different attention.
  // Nothing after this moves a score at tier 0.
  if (buffers.shared_row_weights &&
      !std::all_of(score_lut.scores.begin(), score_lut.scores.end(),
                   [](float s) { return std::isfinite(s); })) {
    ExpandSharedRowWeights(buffers);
  }
  if (cfg.tier > 1) BuildPairLut(context, params, pair_lut);
  AttentionForwardFlags all;
  all.token_attention = all.pair_mixing = all.value_weights = true;
  all.score_derivatives = all.pair_derivatives = all.accumulate_maps = true;
  // At tier 0 with the leaf-ordered pairs no block reads output_grad (the refits work from the
  // pairs, and the next iteration's token hessians overwrite it), so this pass need not form it.
  const bool output_grad_needed = buckets.token_pairs == nullptr || cfg.tier != 0;
  all.output_grad = output_grad_needed;
  context.AttentionForward(params, score_lut, pair_lut, grad, hess, buffers, uniform, all);

  RefitState refit(cfg, grad, hess, buffers, params, context, score_lut, pair_lut);
  refit.buckets = std::move(buckets);
  refit.output_grad_needed = output_grad_needed;
  LineSearchState line_search(cfg, refit, params, buffers, context, score_lut, pair_lut, grad, hess);
  // At tier 0 nothing after the leaf values moves a parameter, so the line search leaves either
  // the leaf-value refit's state or a forward pass of the snapshot, and in both cases the last Q
  // it formed is that state's: the next refit step starts from it.
  const bool reuse_objective = cfg.tier == 0 && reuse_line_search_objective;
  for (int32_t step = 0; step < cfg.inner_refit_steps; ++step) {
    refit.derivatives_needed = step + 1 < cfg.inner_refit_steps;
    const double q0 = reuse_objective && step > 0 && refit.has_last_objective
                          ? refit.last_objective
                          : RefitObjective(refit);
    RefitLeafValues(refit);
    line_search.Snapshot();
    if (!uniform) {
      RefitQueryKey(refit);
      if (cfg.tier > 1) RefitPairQueryKey(refit);
      RefitHeadLogits(refit);
    }
    LineSearch(line_search, q0);
  }

  row_context_step = 0.0f;
  row_context_tau = static_cast<float>(cfg.row_tau);
  if (cfg.tier > 2 && !uniform && !context_rows.empty()) {
    std::vector<int32_t> counts = leaf_counts;
    counts.push_back(G);
    RowContextBlend(counts, cfg, context_rows, grad, hess, buffers, row_context, row_context_step,
                    row_context_tau);
  }

  const double lr = cfg.learning_rate;
  const size_t nk = static_cast<size_t>(n) * K;
  if (const auto* binary = dynamic_cast<const BinaryLogloss*>(objective); binary && K == 1) {
    // The update, the training metric, the finite check and the next iteration's gradients share
    // one pass and one exp per row; nothing after this reads this iteration's gradients.
    const bool next = w < cfg.num_iterations;
    scores_finite = true;
    grad_abs_max_known = false;
    train_metric = binary->UpdateScores(buffers.delta.data(), lr, scores.data(), n,
                                        train_data->labels.data(), weights,
                                        next ? grad.data() : nullptr, hess.data(), &scores_finite,
                                        &next_grad_abs_max);
    scores_checked = true;
    gradients_ready = next;
    gradients_scores = scores.data();
  } else {
    grad_abs_max_known = false;
#pragma omp parallel for schedule(static) if (nk >= 16384)
    for (size_t j = 0; j < nk; ++j) scores[j] = buffers.delta[j] * lr + scores[j];
  }

  WarnOnIdenticalHeads(w);
  BuildIterationRecord(out, token_trees, gate_tree, params);
  return out;
}

}  // namespace ferrowick
