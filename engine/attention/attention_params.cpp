/*
 * Sizes, seeds and blends the learned attention parameters of one iteration, and provides the
 * float softmax that turns head logits into head weights. Allocate must run first: it fixes the
 * token, head and output counts and builds prefix offsets that locate each token's leaf values and
 * key vectors inside flat arrays. Initialize then sets leaf values by a ridge Newton step and
 * draws small starting queries and keys from one seeded stream. Interpolate blends two parameter
 * sets element by element and recomputes both head-weight vectors from the blended logits.
 */
#include "engine/attention/attention_params.h"

#include <cmath>

#include "core/config.h"
#include "core/vector_exp.h"
#include "core/random.h"
#include "engine/attention/attention_buffers.h"
#include "engine/attention/refit_state.h"

namespace ferrowick {

// Three passes: each row is max-shifted into out, one ExpfArray call exponentiates all rows in
// place, then each row is divided by its sum. Example: row {0, ln 3} shifts to {-ln 3, 0},
// exponentiates to {1/3, 1}, sums to 4/3 and ends as {0.25, 0.75}.
void SoftmaxRows(const float* in, float* out, int32_t rows, int32_t n) {
  if (rows <= 0 || n <= 0) return;
  for (int32_t r = 0; r < rows; ++r) {
    const float* x = in + static_cast<size_t>(r) * n;
    float* y = out + static_cast<size_t>(r) * n;
    // After the shift the largest exponent is exp(0) = 1, so expf cannot overflow and each row's
    // sum is at least 1, which leaves the 1e-15f term almost no effect.
    float mx = x[0];
    for (int32_t i = 1; i < n; ++i) {
      if (x[i] > mx) mx = x[i];
    }
    for (int32_t i = 0; i < n; ++i) y[i] = x[i] - mx;
  }
  // The count is widened to int64 so rows * n cannot overflow int32.
  ExpfArray(out, out, static_cast<int64_t>(rows) * n);
  for (int32_t r = 0; r < rows; ++r) {
    float* y = out + static_cast<size_t>(r) * n;
    float s = 0.0f;
    for (int32_t i = 0; i < n; ++i) s += y[i];
    const float inv = 1.0f / (s + 1e-15f);
    for (int32_t i = 0; i < n; ++i) y[i] = y[i] * inv;
  }
}

void Softmax(const float* in, float* out, int32_t n) { SoftmaxRows(in, out, 1, n); }

void AttentionParams::Allocate(int num_tokens_in, int num_heads_in, int num_outputs_in,
                               int d_attn_in, const std::string& attention_mode_in,
                               int gate_leaves_in, const std::vector<int>& leaves_per_token_in,
                               int tier) {
  num_tokens = num_tokens_in;
  num_heads = num_heads_in;
  num_outputs = num_outputs_in;
  d_attn = d_attn_in;
  gate_leaves = gate_leaves_in;
  attention_mode = attention_mode_in;
  leaves_per_token.assign(leaves_per_token_in.begin(), leaves_per_token_in.end());
  // E is d in "qk_leaf" mode and T otherwise; gate_queries is sized by it.
  query_width = attention_mode == "qk_leaf" ? d_attn : num_tokens;

  const int T = num_tokens;
  const int H = num_heads;
  // T + 1 prefix sums, so entry T is each flat array's total length. Example: T = 2, leaves {3,
  // 5}, d = 4, H = 2 gives key offsets {0, 24, 64}; with K = 1, value offsets {0, 3, 8}.
  key_offsets.assign(static_cast<size_t>(T) + 1, 0);
  value_offsets.assign(static_cast<size_t>(T) + 1, 0);
  for (int p = 0; p < T; ++p) {
    const uint64_t lp = static_cast<uint64_t>(leaves_per_token[p]);
    key_offsets[p + 1] = key_offsets[p] + static_cast<uint64_t>(d_attn) * lp * static_cast<uint64_t>(H);
    value_offsets[p + 1] = value_offsets[p] + static_cast<uint64_t>(num_outputs) * lp;
  }

  leaf_values.assign(value_offsets[T], 0.0f);
  gate_queries.assign(static_cast<size_t>(H) * static_cast<size_t>(query_width) *
                          static_cast<size_t>(gate_leaves),
                      0.0f);
  token_keys.assign(key_offsets[T], 0.0f);
  // Below tier 2 the pair arrays are not touched here, so a fresh object keeps them empty.
  if (tier >= 2) {
    pair_queries.assign(key_offsets[T], 0.0f);
    pair_keys.assign(key_offsets[T], 0.0f);
    pair_bias.assign(static_cast<size_t>(H),
                     std::vector<std::vector<float>>(static_cast<size_t>(T),
                                                     std::vector<float>(static_cast<size_t>(T), 0.0f)));
  }
  token_bias.assign(static_cast<size_t>(H), std::vector<float>(static_cast<size_t>(T), 0.0f));

  // Uniform 1/H equals the softmax of the all-zero logits set below; H = 0 avoids dividing by
  // zero.
  const float w = H > 0 ? 1.0f / static_cast<float>(H) : 0.0f;
  head_weights.assign(static_cast<size_t>(H), w);
  pair_head_weights.assign(static_cast<size_t>(H), w);
  head_logits.assign(static_cast<size_t>(H), 0.0f);
  pair_head_logits.assign(static_cast<size_t>(H), 0.0f);
}

void AttentionParams::Initialize(const AttentionContext& ctx, const std::vector<double>& grad,
                                 const std::vector<double>& hess, const AttentionBuffers& buffers,
                                 const LeafBuckets* buckets, const TokenLeafSums* sums) {
  const Config& config = *ctx.config;
  const int T = num_tokens;
  const int K = num_outputs;
  // n counts the context's rows; stride is the buffers' row count, the step between tokens in
  // leaf_index.
  const size_t n = static_cast<size_t>(ctx.num_rows);
  const size_t stride = static_cast<size_t>(buffers.num_rows);
  const double lambda_v = config.lambda_v;

  // Ridge Newton step per leaf over all training rows.
  std::vector<double> gsum;
  std::vector<double> hsum;
  std::vector<int64_t> count;
  for (int p = 0; p < T; ++p) {
    const int lp = leaves_per_token[p];
    gsum.assign(static_cast<size_t>(lp) * K, 0.0);
    hsum.assign(static_cast<size_t>(lp) * K, 0.0);
    count.assign(static_cast<size_t>(lp), 0);
    // Leaf sums come from precomputed sums, from summing bucketed rows, or from a scan of every
    // row; counts come from bucket offsets or the scan.
    if (buckets != nullptr) {
      const std::vector<int32_t>& off = buckets->offsets[static_cast<size_t>(p)];
      if (sums != nullptr) {
        gsum = sums->grad[static_cast<size_t>(p)];
        hsum = sums->hess[static_cast<size_t>(p)];
      } else {
        SumByBucket(off, buckets->rows[static_cast<size_t>(p)], K, grad.data(), hess.data(),
                    gsum.data(), hsum.data());
      }
      for (int l = 0; l < lp; ++l) count[l] = off[l + 1] - off[l];
    } else {
      const int16_t* leaves = buffers.leaf_index.data() + static_cast<size_t>(p) * stride;
      for (size_t i = 0; i < n; ++i) {
        const int l = leaves[i];
        // Leaf indices outside [0, lp), such as negative ones, add to no leaf.
        if (l < 0 || l >= lp) continue;
        count[l] += 1;
        for (int k = 0; k < K; ++k) {
          gsum[static_cast<size_t>(l) * K + k] += grad[i * K + k];
          hsum[static_cast<size_t>(l) * K + k] += hess[i * K + k];
        }
      }
    }
    for (int l = 0; l < lp; ++l) {
      // A leaf with no rows keeps the value it already holds. Otherwise each value is -G /
      // (lambda_v + H); example: G = -6, H = 2, lambda_v = 1 gives 2.
      if (count[l] == 0) continue;
      for (int k = 0; k < K; ++k) {
        const size_t j = static_cast<size_t>(l) * K + k;
        leaf_values[value_offsets[p] + j] = static_cast<float>(-gsum[j] / (lambda_v + hsum[j]));
      }
    }
  }

  // One stream for every drawn start value. It has no iteration term: every iteration starts
  // from the same sequence.
  Xorshift128Plus rng = SeedStream(config.seed + 0x9E3779B97F4A7C17ULL);
  // Centres each uniform draw on zero and scales it by 0.02.
  auto draw = [&rng] { return static_cast<float>((rng.NextUniform() - 0.5) * 0.02); };
  // Only "qk_leaf" mode draws gate queries and token keys; other modes leave them as they were.
  if (attention_mode == "qk_leaf") {
    const int H = num_heads;
    const int d = d_attn;
    const size_t E = static_cast<size_t>(query_width);
    for (int g = 0; g < gate_leaves; ++g) {
      for (int h = 0; h < H; ++h) {
        for (int c = 0; c < d; ++c) gate_queries[(static_cast<size_t>(g) * H + h) * E + c] = draw();
      }
    }
    // Token p, leaf l, head h, width c is the array's own order.
    for (float& k : token_keys) k = draw();
  }
  // Pair queries and keys must start off zero: the Gauss-Newton step of either is proportional
  // to the other, so from zero neither would ever move. Same order as the token keys, queries
  // first; in "score_tree" mode they are the stream's first draws.
  for (float& q : pair_queries) q = draw();
  for (float& k : pair_keys) k = draw();
}

void AttentionParams::UpdateHeadWeights() {
  // Resizing first keeps the weights the same length as the logits before Softmax writes them.
  head_weights.resize(head_logits.size());
  Softmax(head_logits.data(), head_weights.data(), static_cast<int32_t>(head_logits.size()));
}

void AttentionParams::UpdatePairHeadWeights() {
  pair_head_weights.resize(pair_head_logits.size());
  Softmax(pair_head_logits.data(), pair_head_weights.data(),
          static_cast<int32_t>(pair_head_logits.size()));
}

namespace {

// dst = from * (1 - t) + to * t in double; the element count comes from `to`.
void Blend(std::vector<float>& dst, const std::vector<float>& from, const std::vector<float>& to,
           double t) {
  // from must hold at least as many elements as to. Example: from 2, to 6, t = 0.25 gives 3.
  const double omt = 1.0 - t;
  const size_t count = to.size();
  dst.resize(count);
  for (size_t i = 0; i < count; ++i) {
    dst[i] = static_cast<float>(static_cast<double>(from[i]) * omt + static_cast<double>(to[i]) * t);
  }
}

}  // namespace

// Every array takes its size from `to`, nested biases level by level; t = 0 reproduces from and t
// = 1 reproduces to, up to float rounding.
void AttentionParams::Interpolate(const AttentionParams& from, const AttentionParams& to, double t) {
  Blend(leaf_values, from.leaf_values, to.leaf_values, t);
  Blend(gate_queries, from.gate_queries, to.gate_queries, t);
  Blend(token_keys, from.token_keys, to.token_keys, t);
  Blend(pair_queries, from.pair_queries, to.pair_queries, t);
  Blend(pair_keys, from.pair_keys, to.pair_keys, t);
  token_bias.resize(to.token_bias.size());
  for (size_t h = 0; h < to.token_bias.size(); ++h) {
    Blend(token_bias[h], from.token_bias[h], to.token_bias[h], t);
  }
  Blend(head_logits, from.head_logits, to.head_logits, t);
  pair_bias.resize(to.pair_bias.size());
  for (size_t h = 0; h < to.pair_bias.size(); ++h) {
    pair_bias[h].resize(to.pair_bias[h].size());
    for (size_t p = 0; p < to.pair_bias[h].size(); ++p) {
      Blend(pair_bias[h][p], from.pair_bias[h][p], to.pair_bias[h][p], t);
    }
  }
  Blend(pair_head_logits, from.pair_head_logits, to.pair_head_logits, t);
  // Weights are recomputed from the blended logits rather than blended themselves, so each weight
  // vector stays a softmax that sums to one.
  UpdateHeadWeights();
  UpdatePairHeadWeights();
}

}  // namespace ferrowick
