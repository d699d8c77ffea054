/*
 * Sizes and zeroes the per-row attention buffers for a tier, expands a one-row weight layout into
 * per-row copies, and precomputes score lookup tables from the attention parameters.
 * InitAttentionBuffers records the dimensions, zeroes leaf indices and weight arrays, calls
 * AllocateRefitInputs when tier is above 0, and zeroes the pair arrays for tier 2 and up. Large
 * arrays go through AssignStridedZeros, which can free and re-reserve storage with huge-page
 * advice before threads zero it. BuildScoreLut fills one score per (head, token, gate, leaf), and
 * BuildPairLut one per (head, query token, key token, query leaf, key leaf), plus packed query and
 * key rows when the key width is small.
 */
#include "engine/attention/attention_buffers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/huge_pages.h"
#include "engine/attention/attention_params.h"

namespace ferrowick {

namespace {

// Fills v with count zeros, every thread zeroing stretches of its own: the first touch of fresh
// pages is most of the cost of a large array, and the kernel serves the threads' faults side by
// side. The tier-2 pair arrays are read and written a row block (H x T x T floats) apart, so
// every few rows touch a new 4 KB page; asked for 2 MB pages before their first touch, they miss
// the TLB far less often. Small arrays are zeroed by the calling thread.
void AssignStridedZeros(PairArray& v, size_t count) {
  // Only an array of at least four huge pages that must grow is handled here: swapping with an
  // empty PairArray frees the old storage, so the reserve gets fresh, untouched pages and the
  // advice takes effect before resize writes them. An array whose capacity already suffices keeps
  // its pages and gets no advice.
  if (count * sizeof(float) >= 4 * kHugePageBytes && v.capacity() < count) {
    PairArray().swap(v);
    v.reserve(count);
    AdviseHugePages(v.data(), count * sizeof(float));
  }
  v.resize(count);
  float* const data = v.data();
  // Stretches of 2 MB, so that each huge page is first touched by one thread or two.
  constexpr size_t kStretch = kHugePageBytes / sizeof(float);
  // Rounded up, so a partial last stretch still counts: count = 2 kStretch + 1 gives 3 stretches.
  const int64_t stretches = static_cast<int64_t>((count + kStretch - 1) / kStretch);
#pragma omp parallel for schedule(static) if (stretches >= 4)
  for (int64_t s = 0; s < stretches; ++s) {
    const size_t begin = static_cast<size_t>(s) * kStretch;
    // Clips the last stretch to count.
    const size_t end = std::min(count, begin + kStretch);
    std::fill(data + begin, data + end, 0.0f);
  }
}

}  // namespace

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
  // T + 1 entries per row.
  b.leaf_index.assign((T + 1) * n, 0);
  // At ten million rows the four arrays would hold 160 MB of one repeated value.
  b.shared_row_weights = tier == 0 && T == 1 && H == 1 && n > 0;
  const size_t weight_rows = b.shared_row_weights ? 1 : n;
  AssignStridedZeros(b.attention, weight_rows * H * T);
  AssignStridedZeros(b.log_attention, weight_rows * H * T);
  b.token_weights.assign(weight_rows * T, 0.0f);
  AssignStridedZeros(b.value_weights, weight_rows * T);
  b.delta.assign(n * K, 0.0);
  b.output_grad.assign(n * K, 0.0);
  // Refit inputs are emptied here and refilled only when tier > 0, so tier 0 leaves them empty.
  b.token_outputs.clear();
  b.score_grad.clear();
  b.score_curv.clear();
  b.score_grad_by_token.clear();
  b.score_curv_by_token.clear();
  if (tier > 0) AllocateRefitInputs(b);
  if (tier >= 2) {
    // H T T floats per row: T = 8 and H = 4 give 256 per row, which is why these arrays get the
    // huge-page path.
    AssignStridedZeros(b.pair_attention, n * H * T * T);
    AssignStridedZeros(b.pair_score_grad, n * H * T * T);
    AssignStridedZeros(b.pair_score_curv, n * H * T * T);
    b.pair_maps.assign(H * T * T, 0.0);
    b.pair_maps_valid = false;
  }
}

void ExpandSharedRowWeights(AttentionBuffers& b) {
  // Does nothing unless the layout is shared; clearing the flag at the end makes a second call a
  // no-op.
  if (!b.shared_row_weights) return;
  const size_t n = static_cast<size_t>(b.num_rows);
  const size_t HT = static_cast<size_t>(b.num_heads) * static_cast<size_t>(b.num_tokens);
  const size_t T = static_cast<size_t>(b.num_tokens);
  // Builds a new array of n rows, each a copy of the first per_row entries, and swaps it in so the
  // one-row storage is released; decay_t keeps each array's own type.
  auto expand = [n](auto& v, size_t per_row) {
    using Array = std::decay_t<decltype(v)>;
    Array rows(n * per_row);
    for (size_t r = 0; r < n; ++r) std::copy(v.begin(), v.begin() + per_row, rows.begin() + r * per_row);
    v.swap(rows);
  };
  expand(b.attention, HT);
  expand(b.log_attention, HT);
  expand(b.token_weights, T);
  expand(b.value_weights, T);
  b.shared_row_weights = false;
}

void AllocateRefitInputs(AttentionBuffers& b) {
  const size_t n = static_cast<size_t>(b.num_rows);
  const size_t T = static_cast<size_t>(b.num_tokens);
  const size_t H = static_cast<size_t>(b.num_heads);
  const size_t K = static_cast<size_t>(b.num_outputs);
  AssignStridedZeros(b.token_outputs, n * T * K);
  AssignStridedZeros(b.score_grad, n * H * T);
  AssignStridedZeros(b.score_curv, n * H * T);
  // With one head and one token the by-token arrays are left as they are, empty after
  // InitAttentionBuffers.
  if (H * T > 1) {
    AssignStridedZeros(b.score_grad_by_token, n * H * T);
    AssignStridedZeros(b.score_curv_by_token, n * H * T);
  }
}

namespace {

// Returns 0 for an empty list, and for one whose counts are all at most 0.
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
  // Each (h, p, g) row is padded to max_leaves; entries at or past leaves_per_token[p] stay 0.
  lut.scores.assign(static_cast<size_t>(H) * T * G * maxL, 0.0f);

  // In score_tree mode the score does not depend on the leaf: every leaf of token p gets
  // gate_queries indexed (g, h, p) plus the token bias.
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

  // Otherwise the gate query for (g, h) is a query_width-long row, and the key for token p, leaf
  // l, head h starts at key_offsets[p] + d (l H + h). The scale is 1/sqrt(d): d = 16 gives 0.25.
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
  // Every (head, query token, key token) block is its own: the blocks are built side by side
  // once the table is large enough to repay a team (it is rebuilt after every pair refit).
  const int blocks = H * T * T;
  // The threshold estimates multiply-adds as table entries times d: H = 2, T = 4, maxL = 8, d = 4
  // gives 2048 entries and 8192, far below 2^18, so the build stays serial.
  const bool parallel = lut.scores.size() * static_cast<size_t>(d) >= (size_t{1} << 18);
#pragma omp parallel for schedule(static) if (parallel)
  for (int hpm = 0; hpm < blocks; ++hpm) {
    // Decodes hpm = (h T + p) T + m.
    const int h = hpm / (T * T);
    const int p = hpm / T % T;
    const int m = hpm % T;
    const int lp = params.leaves_per_token[p];
    const int lm = params.leaves_per_token[m];
    const float bias = params.pair_bias[h][p][m];
    for (int a = 0; a < lp; ++a) {
      const float* q = &params.pair_queries[params.key_offsets[p] +
                                            static_cast<size_t>(d) * (static_cast<size_t>(a) * H + h)];
      // The block for hpm holds maxL rows of maxL; key leaves past lm in each row stay 0.
      float* row = &lut.scores[(static_cast<size_t>(hpm) * maxL + a) * maxL];
      for (int b = 0; b < lm; ++b) {
        const float* k = &params.pair_keys[params.key_offsets[m] +
                                           static_cast<size_t>(d) * (static_cast<size_t>(b) * H + h)];
        float dot = 0.0f;
        for (int c = 0; c < d; ++c) dot += q[c] * k[c];
        row[b] = scale * dot + bias;
      }
    }
  }

  const size_t hd = static_cast<size_t>(H) * static_cast<size_t>(d);
  constexpr size_t W = PairLut::kPairRowWidth;
  lut.scale = scale;
  // Packed rows exist only for d from 1 to 4 with H d fitting kPairRowWidth; otherwise key_width 0
  // and empty arrays mark them absent.
  if (d <= 0 || d > 4 || hd > W) {
    lut.key_width = 0;
    lut.query_rows.clear();
    lut.key_rows.clear();
    lut.bias_by_key.clear();
    return;
  }
  lut.key_width = d;
  lut.query_rows.assign(static_cast<size_t>(T) * maxL * W, 0.0f);
  lut.key_rows.assign(static_cast<size_t>(T) * maxL * W, 0.0f);
  for (int p = 0; p < T; ++p) {
    for (int a = 0; a < params.leaves_per_token[p]; ++a) {
      const size_t from = params.key_offsets[p] + hd * static_cast<size_t>(a);
      // Each (token, leaf) gets a W-wide row with all H heads' d values side by side, zero-padded
      // past H d, so queries and keys share one layout.
      const size_t to = (static_cast<size_t>(p) * maxL + a) * W;
      std::copy(params.pair_queries.begin() + from, params.pair_queries.begin() + from + hd,
                lut.query_rows.begin() + to);
      std::copy(params.pair_keys.begin() + from, params.pair_keys.begin() + from + hd,
                lut.key_rows.begin() + to);
    }
  }
  lut.bias_by_key.assign(static_cast<size_t>(H) * T * T, 0.0f);
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < T; ++p) {
      for (int m = 0; m < T; ++m) {
        // Stored transposed, indexed (h, m, p), so one key token's biases over all query tokens
        // lie contiguous.
        lut.bias_by_key[(static_cast<size_t>(h) * T + m) * T + p] = params.pair_bias[h][p][m];
      }
    }
  }
}

}  // namespace ferrowick
