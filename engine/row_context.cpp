/*
 * Blends each training row's iteration output with a kernel average over a fixed set of context
 * rows, and picks the blend step and temperature. RowContextBlend rebuilds RowContextState on
 * every call, in order: context positions, a CSR index from each (tree, leaf) bucket to the
 * context rows in it, a copy of the context outputs and their sum, decay tables for up to three
 * temperatures, and signature groups of rows. PredictFromContextRows then fills one prediction per
 * group and a leave-one-out prediction per context row, both read back through PredictionOf.
 * Block-wise second-order sums choose the step and temperature, and the chosen predictions are
 * blended into buffers.delta.
 */
#include "engine/row_context.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>

#include "core/config.h"
#include "engine/attention/attention_buffers.h"

namespace ferrowick {

namespace {

// Leaf signature of one row over all trees, 7 bits per tree: trees 0 to 8 go into word0, later
// trees into word1.
struct Signature {
  uint64_t word0;
  uint64_t word1;
  bool operator==(const Signature& o) const { return word0 == o.word0 && word1 == o.word1; }
};

// Mixes both words into one bucket value for the group map; whether two signatures are equal is
// still decided by operator==.
struct SignatureHash {
  size_t operator()(const Signature& s) const {
    uint64_t h = s.word0 * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
    h -= s.word1 * 0xAE502812AA7333ull;
    h ^= h >> 29;
    return static_cast<size_t>(h);
  }
};

// Rows per block of the step-9 sums. Each block is summed in row order and the blocks are then
// added in block order, so the totals do not depend on how OpenMP shares out the blocks.
constexpr int32_t kRowBlock = 4096;

// The prediction rows i uses for candidate c: its own (leave-one-out) entries when it is a
// context row, else those of its signature group.
inline const double* PredictionOf(const RowContextState& s, int32_t i, int32_t c, int32_t nc,
                                  int32_t K, bool* valid) {
  const int32_t j = s.row_to_context[i];
  if (j >= 0) {
    *valid = s.context_valid[static_cast<size_t>(j) * nc + c] != 0;
    // Both tables are laid out [position or group][candidate][output], so entry (j, c) starts at
    // (j * nc + c) * K.
    return &s.context_predictions[(static_cast<size_t>(j) * nc + c) * K];
  }
  const int32_t g = s.row_group[i];
  *valid = s.group_valid[static_cast<size_t>(g) * nc + c] != 0;
  return &s.group_predictions[(static_cast<size_t>(g) * nc + c) * K];
}

}  // namespace

void PredictFromContextRows(const RowContextState& state, const AttentionBuffers& buffers,
                            int32_t row, int32_t self, uint8_t* counts,
                            std::vector<int32_t>& touched, double* out, uint8_t* valid) {
  const int32_t n = buffers.num_rows;
  const int32_t K = buffers.num_outputs;
  const int32_t N = static_cast<int32_t>(state.leaf_offsets.size()) - 1;
  const int32_t C = K > 0 ? static_cast<int32_t>(state.context_outputs.size() / K) : 0;
  const int32_t nc = state.num_candidates;
  const size_t decay_width = static_cast<size_t>(N) + 1;

  // counts[j] becomes the number of trees, 0 to N, in which context row j shares this row's
  // bucket; touched lists each such row once, in first-seen order.
  touched.clear();
  for (int32_t t = 0; t < N; ++t) {
    const int32_t l = buffers.leaf_index[static_cast<size_t>(t) * n + row];
    // A negative leaf, or one beyond the tree's bucket range, adds no neighbours.
    if (l < 0 || state.leaf_offsets[t] + l >= state.leaf_offsets[t + 1]) continue;
    const int32_t b = state.leaf_offsets[t] + l;
    for (int32_t e = state.csr_offsets[b]; e < state.csr_offsets[b + 1]; ++e) {
      const int32_t j = state.csr_members[e];
      if (counts[j]++ == 0) touched.push_back(j);
    }
  }
  // m is the largest shared count of any other touched row. Weights are decay[m - count] = exp(-(m
  // - count) / tau), so the closest rows weigh 1 and every weight lies in (0, 1]; the shift by m
  // cancels in the normalization.
  int32_t m = 0;
  for (int32_t j : touched) {
    if (j != self) m = std::max(m, static_cast<int32_t>(counts[j]));
  }
  // b is the number of context rows other than self. With none left there is nothing to average,
  // and every candidate stays invalid.
  const int32_t b = self >= 0 ? C - 1 : C;

  for (int32_t c = 0; c < nc; ++c) {
    valid[c] = 0;
    if (b <= 0) continue;
    const double* decay = &state.decay[static_cast<size_t>(c) * decay_width];
    // Every other context row first gets the base weight w0 = decay[m] of a row sharing no tree,
    // through the precomputed output sum; self's share is then taken back out.
    const double w0 = decay[m];
    double* o = out + static_cast<size_t>(c) * K;
    for (int32_t k = 0; k < K; ++k) o[k] = w0 * state.context_output_sum[k];
    if (self >= 0) {
      const double* os = &state.context_outputs[static_cast<size_t>(self) * K];
      for (int32_t k = 0; k < K; ++k) o[k] = o[k] - w0 * os[k];
    }
    double W = static_cast<double>(b) * w0;
    for (int32_t j : touched) {
      if (j == self) continue;
      // Touched rows then add the difference to their own weight. Example: N = 3, tau = 1, four
      // context rows, no self, one row sharing 3 trees and one sharing 1: m = 3, weights 1, e^-2,
      // e^-3, e^-3, and W = 1 + e^-2 + 2e^-3.
      const double d = decay[m - counts[j]] - w0;
      const double* oj = &state.context_outputs[static_cast<size_t>(j) * K];
      for (int32_t k = 0; k < K; ++k) o[k] = d * oj[k] + o[k];
      W = W + d;
    }
    // If all weights have underflowed so that W is at most 1e-300, the candidate stays invalid.
    if (W > 1e-300) {
      const double inv_w = 1.0 / W;
      for (int32_t k = 0; k < K; ++k) o[k] = inv_w * o[k];
      valid[c] = 1;
    }
  }
  // Only touched rows are cleared, so the reset costs as much as the rows visited rather than C.
  for (int32_t j : touched) counts[j] = 0;
}

void RowContextBlend(const std::vector<int32_t>& leaf_counts, const Config& config,
                     const std::vector<int32_t>& context_rows, const std::vector<double>& grad,
                     const std::vector<double>& hess, AttentionBuffers& buffers,
                     RowContextState& state, float& row_context_step, float& row_context_tau) {
  const int32_t n = buffers.num_rows;
  const int32_t K = buffers.num_outputs;
  const int32_t C = static_cast<int32_t>(context_rows.size());
  const int32_t N = static_cast<int32_t>(leaf_counts.size());
  const int16_t* leaf_index = buffers.leaf_index.data();
  std::vector<double>& delta = buffers.delta;

  // 1. Context position of every training row (fixed for the run).
  if (state.row_to_context.empty()) {
    // Built on the first blend of a run only and reused unchanged by later blends.
    state.row_to_context.assign(static_cast<size_t>(n), -1);
    for (int32_t j = 0; j < C; ++j) state.row_to_context[context_rows[j]] = j;
  }

  // 2-3. (tree, leaf) buckets of the context rows.
  state.leaf_offsets.assign(static_cast<size_t>(N) + 1, 0);
  // Prefix sum of leaf counts. For example, counts 3, 2, 4 give offsets 0, 3, 5, 9, which makes 9
  // buckets.
  for (int32_t t = 0; t < N; ++t) state.leaf_offsets[t + 1] = state.leaf_offsets[t] + leaf_counts[t];
  const int32_t num_buckets = state.leaf_offsets[N];
  auto bucket_of = [&](int32_t t, int32_t row) -> int32_t {
    const int32_t l = leaf_index[static_cast<size_t>(t) * n + row];
    // Leaves outside a tree's range map to no bucket; step 6 codes them as 0.
    if (l < 0 || l >= leaf_counts[t]) return -1;
    return state.leaf_offsets[t] + l;
  };
  state.csr_offsets.assign(static_cast<size_t>(num_buckets) + 1, 0);
  for (int32_t t = 0; t < N; ++t) {
    for (int32_t j = 0; j < C; ++j) {
      const int32_t b = bucket_of(t, context_rows[j]);
      // The first pass counts members per bucket into csr_offsets[b + 1]; the prefix sum below
      // turns the counts into start offsets.
      if (b >= 0) ++state.csr_offsets[b + 1];
    }
  }
  for (int32_t b = 0; b < num_buckets; ++b) state.csr_offsets[b + 1] += state.csr_offsets[b];
  state.csr_members.assign(static_cast<size_t>(state.csr_offsets[num_buckets]), 0);
  state.csr_cursor.assign(state.csr_offsets.begin(), state.csr_offsets.end() - 1);
  for (int32_t t = 0; t < N; ++t) {
    for (int32_t j = 0; j < C; ++j) {
      const int32_t b = bucket_of(t, context_rows[j]);
      // The second pass places each context position at its bucket's cursor. j rises within each
      // tree, so each bucket's members come out ascending.
      if (b >= 0) state.csr_members[state.csr_cursor[b]++] = j;
    }
  }

  // 4. Context outputs and their sum.
  state.context_outputs.resize(static_cast<size_t>(C) * K);
  state.context_output_sum.assign(static_cast<size_t>(K), 0.0);
  for (int32_t j = 0; j < C; ++j) {
    for (int32_t k = 0; k < K; ++k) {
      const double v = delta[static_cast<size_t>(context_rows[j]) * K + k];
      state.context_outputs[static_cast<size_t>(j) * K + k] = v;
      // The sum is taken over j in order, so its rounding does not vary from run to run.
      state.context_output_sum[k] += v;
    }
  }

  // 5. Temperature candidates and decay tables.
  const double row_tau = config.row_tau;
  // Without the search only tau[0] is tried, though all three entries are still filled. For
  // example, row_tau 0.8 gives 0.8, 0.4 and 1.6.
  const int32_t nc = config.row_tau_search ? 3 : 1;
  state.num_candidates = nc;
  state.tau[0] = row_tau;
  state.tau[1] = std::max(1e-6, row_tau * 0.5);
  state.tau[2] = row_tau + row_tau;
  const size_t decay_width = static_cast<size_t>(N) + 1;
  state.decay.resize(static_cast<size_t>(nc) * decay_width);
  for (int32_t c = 0; c < nc; ++c) {
    for (int32_t j = 0; j <= N; ++j) {
      // decay[c][j] for j = 0 .. N, the full range of m - count in PredictFromContextRows.
      state.decay[c * decay_width + j] = std::exp(-static_cast<double>(j) / state.tau[c]);
    }
  }

  // 6. Rows with equal leaves in every tree share one kernel prediction.
  state.row_group.resize(static_cast<size_t>(n));
  state.group_rows.clear();
  {
    std::unordered_map<Signature, int32_t, SignatureHash> groups;
    groups.reserve(static_cast<size_t>(n / 4));
    for (int32_t i = 0; i < n; ++i) {
      // Each tree adds its code (leaf + 1, or 0 for no bucket) at 7 bits per tree; rows with equal
      // signatures join one group.
      Signature sig{0, 0};
      for (int32_t t = 0; t < N; ++t) {
        const int32_t l = leaf_index[static_cast<size_t>(t) * n + i];
        const uint64_t code = (l >= 0 && l < leaf_counts[t]) ? static_cast<uint64_t>(l) + 1 : 0;
        if (t < 9) {
          sig.word0 |= code << (7 * t);
        } else {
          sig.word1 |= code << (7 * (t - 9));
        }
      }
      // emplace keeps the existing id when the signature is already present. A new signature takes
      // the next id and records i as the group's representative row.
      auto it = groups.emplace(sig, static_cast<int32_t>(state.group_rows.size()));
      if (it.second) state.group_rows.push_back(i);
      state.row_group[i] = it.first->second;
    }
  }
  const int32_t num_groups = static_cast<int32_t>(state.group_rows.size());

  // 7-8. Kernel predictions per group and per context row (leaving itself out).
  state.group_predictions.assign(static_cast<size_t>(num_groups) * nc * K, 0.0);
  state.group_valid.assign(static_cast<size_t>(num_groups) * nc, 0);
  state.context_predictions.assign(static_cast<size_t>(C) * nc * K, 0.0);
  state.context_valid.assign(static_cast<size_t>(C) * nc, 0);
#pragma omp parallel if (n >= 4096)
  {
    // Per-thread scratch: counts starts all zero, as PredictFromContextRows requires, and each
    // call leaves it zero for the next.
    std::vector<uint8_t> counts(static_cast<size_t>(C), 0);
    std::vector<int32_t> touched;
    touched.reserve(static_cast<size_t>(C));
#pragma omp for schedule(dynamic, 64)
    // Each group is predicted once, from its first row, and every member row reads that entry.
    for (int32_t g = 0; g < num_groups; ++g) {
      PredictFromContextRows(state, buffers, state.group_rows[g], -1, counts.data(), touched,
                             &state.group_predictions[static_cast<size_t>(g) * nc * K],
                             &state.group_valid[static_cast<size_t>(g) * nc]);
    }
#pragma omp for schedule(dynamic, 64)
    // Context rows are predicted with self = j, so a context row's own output never enters its own
    // prediction.
    for (int32_t j = 0; j < C; ++j) {
      PredictFromContextRows(state, buffers, context_rows[j], j, counts.data(), touched,
                             &state.context_predictions[static_cast<size_t>(j) * nc * K],
                             &state.context_valid[static_cast<size_t>(j) * nc]);
    }
  }

  // 9. Second-order model per candidate, in fixed row blocks.
  const int32_t num_blocks = (n + kRowBlock - 1) / kRowBlock;
  std::vector<double> block_sums(static_cast<size_t>(num_blocks) * 2 * nc, 0.0);
#pragma omp parallel for schedule(static) if (n >= 16384)
  for (int32_t blk = 0; blk < num_blocks; ++blk) {
    // Each block holds nc sums G followed by nc sums Q.
    double* G = &block_sums[static_cast<size_t>(blk) * 2 * nc];
    double* Q = G + nc;
    const int32_t end = std::min(n, kRowBlock * (blk + 1));
    for (int32_t i = kRowBlock * blk; i < end; ++i) {
      for (int32_t c = 0; c < nc; ++c) {
        bool valid = false;
        const double* p = PredictionOf(state, i, c, nc, K, &valid);
        // Rows without a valid prediction for this candidate add nothing.
        if (!valid) continue;
        for (int32_t k = 0; k < K; ++k) {
          const size_t e = static_cast<size_t>(i) * K + k;
          const double v = delta[e];
          const double diff = p[k] - v;
          // Take the quadratic grad * x + hess * x * x / 2 in the output x. Moving x from v to v +
          // s * diff changes it by s * G + s * s * Q / 2, where G sums the gradient at v, grad +
          // hess * v, times diff, and Q sums hess times diff squared.
          G[c] += (v * hess[e] + grad[e]) * diff;
          Q[c] += hess[e] * (diff * diff);
        }
      }
    }
  }

  // 10. Newton step per candidate, clipped to [0, 1]; keep the first strictly best value < 0.
  double best_value = 0.0;
  double best_step = 0.0;
  int32_t best = -1;
  for (int32_t c = 0; c < nc; ++c) {
    double G = 0.0;
    double Q = 0.0;
    for (int32_t blk = 0; blk < num_blocks; ++blk) {
      G += block_sums[static_cast<size_t>(blk) * 2 * nc + c];
      Q += block_sums[static_cast<size_t>(blk) * 2 * nc + nc + c];
    }
    // This is the minimizer of s * G + s * s * Q / 2, clipped to [0, 1]. For example, G = -4, Q =
    // 10 give s = 0.4 and value -0.8; G = -20, Q = 10 give s = 2, clipped to 1, with value -15. A
    // Q near zero gives s = 0.
    double s = Q > 1e-30 ? -G / Q : 0.0;
    s = std::min(s, 1.0);
    s = std::max(s, 0.0);
    const double value = s * 0.5 * s * Q + s * G;
    // Only a strictly negative value, a predicted decrease, replaces the best; on a tie the
    // earlier candidate stays.
    if (value < best_value) {
      best_value = value;
      best_step = s;
      best = c;
    }
  }
  // With no improving candidate the step is 0 and the reported temperature is tau[0].
  const int32_t chosen = best >= 0 ? best : 0;
  row_context_step = static_cast<float>(best >= 0 ? best_step : 0.0);
  row_context_tau = static_cast<float>(state.tau[chosen]);

  // 12. Blend.
  if (best >= 0 && best_step > 0.0) {
    const double step = best_step;
#pragma omp parallel for schedule(static) if (n >= 16384)
    for (int32_t i = 0; i < n; ++i) {
      bool valid = false;
      const double* p = PredictionOf(state, i, chosen, nc, K, &valid);
      if (!valid) continue;
      for (int32_t k = 0; k < K; ++k) {
        double& v = delta[static_cast<size_t>(i) * K + k];
        // v + step * (p - v): step 1 replaces the output with the prediction and step 0 leaves it
        // as it was. Rows without a valid prediction keep their output.
        v = (p[k] - v) * step + v;
      }
    }
  }
}

}  // namespace ferrowick
