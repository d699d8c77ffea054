#include "engine/attention/attention_buffers.h"

#include <algorithm>
#include <cmath>

#include "engine/attention/attention_params.h"

namespace ferrowick {

void InitAttentionBuffers(AttentionBuffers& b, int num_rows, int num_tokens, int num_heads,
                          int num_outputs, int tier) {
  b.num_rows = num_rows;
  b.num_tokens = num_tokens;
  b.num_heads = num_heads;
  b.num_outputs = num_outputs;
  b.tier = tier;
  const size_t n = static_cast<size_t>(num_rows);
  const size_t T = static_cast<size_t>(num_tokens);
  const size_t H = static_cast<size_t>(num_heads);
  const size_t K = static_cast<size_t>(num_outputs);
  b.leaf_index.assign((T + 1) * n, 0);
  b.attention.assign(n * H * T, 0.0f);
  b.log_attention.assign(n * H * T, 0.0f);
  b.token_weights.assign(n * T, 0.0f);
  b.value_weights.assign(n * T, 0.0f);
  b.delta.assign(n * K, 0.0);
  b.output_grad.assign(n * K, 0.0);
  b.token_outputs.clear();
  b.score_grad.clear();
  b.score_curv.clear();
  b.score_grad_by_token.clear();
  b.score_curv_by_token.clear();
  if (tier > 0) AllocateRefitInputs(b);
  if (tier >= 2) {
    b.pair_attention.assign(n * H * T * T, 0.0f);
    b.pair_score_grad.assign(n * H * T * T, 0.0f);
    b.pair_score_curv.assign(n * H * T * T, 0.0f);
    b.pair_maps.assign(H * T * T, 0.0);
    b.pair_maps_valid = false;
  }
}

void AllocateRefitInputs(AttentionBuffers& b) {
  const size_t n = static_cast<size_t>(b.num_rows);
  const size_t T = static_cast<size_t>(b.num_tokens);
  const size_t H = static_cast<size_t>(b.num_heads);
  const size_t K = static_cast<size_t>(b.num_outputs);
  b.token_outputs.assign(n * T * K, 0.0f);
  b.score_grad.assign(n * H * T, 0.0f);
  b.score_curv.assign(n * H * T, 0.0f);
  if (H * T > 1) {
    b.score_grad_by_token.assign(n * H * T, 0.0f);
    b.score_curv_by_token.assign(n * H * T, 0.0f);
  }
}

namespace {

int32_t MaxLeaves(const std::vector<int32_t>& leaves) {
  int32_t mx = 0;
  for (int32_t l : leaves) mx = std::max(mx, l);
  return mx;
}

}  // namespace

void BuildScoreLut(const AttentionContext& /*ctx*/, const AttentionParams& params, ScoreLut& lut) {
  const int H = params.num_heads;
  const int T = params.num_tokens;
  const int G = params.gate_leaves;
  lut.num_heads = H;
  lut.num_tokens = T;
  lut.gate_leaves = G;
  lut.leaves_per_token = params.leaves_per_token;
  lut.max_leaves = MaxLeaves(lut.leaves_per_token);
  const size_t maxL = static_cast<size_t>(lut.max_leaves);
  lut.scores.assign(static_cast<size_t>(H) * T * G * maxL, 0.0f);

  if (params.attention_mode == "score_tree") {
    for (int h = 0; h < H; ++h) {
      for (int p = 0; p < T; ++p) {
        const float bias = params.token_bias[h][p];
        const int lp = params.leaves_per_token[p];
        for (int g = 0; g < G; ++g) {
          const float s = params.gate_queries[(static_cast<size_t>(g) * H + h) * T + p] + bias;
          float* row = &lut.scores[((static_cast<size_t>(h) * T + p) * G + g) * maxL];
          for (int l = 0; l < lp; ++l) row[l] = s;
        }
      }
    }
    return;
  }

  const int d = params.d_attn;
  const size_t E = static_cast<size_t>(params.query_width);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < T; ++p) {
      const float bias = params.token_bias[h][p];
      const int lp = params.leaves_per_token[p];
      for (int g = 0; g < G; ++g) {
        const float* q = &params.gate_queries[(static_cast<size_t>(g) * H + h) * E];
        float* row = &lut.scores[((static_cast<size_t>(h) * T + p) * G + g) * maxL];
        for (int l = 0; l < lp; ++l) {
          const float* k =
              &params.token_keys[params.key_offsets[p] + static_cast<size_t>(d) * (static_cast<size_t>(l) * H + h)];
          float dot = 0.0f;
          for (int c = 0; c < d; ++c) dot += q[c] * k[c];
          row[l] = scale * dot + bias;
        }
      }
    }
  }
}

void BuildPairLut(const AttentionContext& /*ctx*/, const AttentionParams& params, PairLut& lut) {
  const int H = params.num_heads;
  const int T = params.num_tokens;
  lut.num_heads = H;
  lut.num_tokens = T;
  lut.leaves_per_token = params.leaves_per_token;
  lut.max_leaves = MaxLeaves(lut.leaves_per_token);
  const size_t maxL = static_cast<size_t>(lut.max_leaves);
  lut.scores.assign(static_cast<size_t>(H) * T * T * maxL * maxL, 0.0f);

  const int d = params.d_attn;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < T; ++p) {
      const int lp = params.leaves_per_token[p];
      for (int m = 0; m < T; ++m) {
        const int lm = params.leaves_per_token[m];
        const float bias = params.pair_bias[h][p][m];
        for (int a = 0; a < lp; ++a) {
          const float* q = &params.pair_queries[params.key_offsets[p] +
                                                static_cast<size_t>(d) * (static_cast<size_t>(a) * H + h)];
          float* row = &lut.scores[(((static_cast<size_t>(h) * T + p) * T + m) * maxL + a) * maxL];
          for (int b = 0; b < lm; ++b) {
            const float* k = &params.pair_keys[params.key_offsets[m] +
                                               static_cast<size_t>(d) * (static_cast<size_t>(b) * H + h)];
            float dot = 0.0f;
            for (int c = 0; c < d; ++c) dot += q[c] * k[c];
            row[b] = scale * dot + bias;
          }
        }
      }
    }
  }
}

}  // namespace ferrowick
