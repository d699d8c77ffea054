/*
 * Computes scaled dot-product attention, forward and backward, of queries against a run of shared
 * keys, plus each query's own key for queries at or past self_from. AttentionForwardTask has two
 * paths. With no pretransposed keys and no probability output, it packs keys and values and hands
 * groups of queries to the vector kernel. Otherwise it scores blocks of kAttentionBlock queries,
 * takes their softmax, streams the probabilities over the values and then adds the own-value term.
 * AttentionForwardHeads batches many one-query heads the same way. AttentionBackwardTask packs
 * keys, values and their gradients, runs the group kernel and unpacks. Each path writes into
 * AttentionScratch, so Reserve must first size it for the task's width and keys.
 */
#include "icl/attention_kernels.h"

#include <cmath>
#include <cstring>

#include "core/vector_exp.h"
#include "icl/simd_kernels.h"

namespace ferrowick {

// Buffers only grow, so one scratch serves tasks of differing sizes. scores holds kAttentionBlock
// rows of keys + 1 floats, the extra column being the own key. For example, width 8 and 100 keys
// give packed = 800 floats and block = kAttentionBlock * 101.
void AttentionScratch::Reserve(int32_t width, int64_t keys) {
  const size_t packed = static_cast<size_t>(width) * static_cast<size_t>(keys);
  const size_t block = static_cast<size_t>(kAttentionBlock) * static_cast<size_t>(keys + 1);
  const size_t groups = AttentionGroupScratchFloats(width, keys);
  for (std::vector<float>* v : {&kt, &kp, &vp, &dkp, &dvp}) {
    if (v->size() < packed) v->resize(packed);
  }
  if (scores.size() < block) scores.resize(block);
  if (group.size() < groups) group.resize(groups);
}

// Subtracting the maximum keeps every exponent argument at or below zero. The sum is taken in
// double, and the 1e-30 keeps the divisor above zero.
void SoftmaxScores(const float* scores, float* probs, int64_t n) {
  if (n <= 0) return;
  const float m = MaxOf(scores, n);
  ExpfShiftedArray(scores, m, probs, n);
  double s = 0.0;
  for (int64_t j = 0; j < n; ++j) s += static_cast<double>(probs[j]);
  const float inv = static_cast<float>(1.0 / (s + 1e-30));
  for (int64_t j = 0; j < n; ++j) probs[j] = probs[j] * inv;
}

namespace {

// Sums of up to four rows in double, each in ascending order; the rows' chains are interleaved so
// that their additions overlap. terms(r, j) gives term j of row r; n[r] is its length.
template <typename Term>
inline void InterleavedSums(int count, const int64_t* n, Term&& terms, double* sums) {
  // The loop runs over the length shared by all rows, then finishes each row alone, so every row
  // is still summed in ascending order. For example, with n = {5, 3, 3, 3}, common is 3 and row 0
  // then adds terms 3 and 4.
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  int64_t common = n[0];
  for (int r = 1; r < count; ++r) common = n[r] < common ? n[r] : common;
  if (count == 4) {
    for (int64_t j = 0; j < common; ++j) {
      s[0] += terms(0, j);
      s[1] += terms(1, j);
      s[2] += terms(2, j);
      s[3] += terms(3, j);
    }
  } else {
    for (int64_t j = 0; j < common; ++j)
      for (int r = 0; r < count; ++r) s[r] += terms(r, j);
  }
  for (int r = 0; r < count; ++r) {
    for (int64_t j = common; j < n[r]; ++j) s[r] += terms(r, j);
    sums[r] = s[r];
  }
}

// Softmax of rows [0, count) of sc (row r at sc + r * ld, n[r] scores) in place, as SoftmaxScores.
void SoftmaxRows(float* sc, int64_t ld, const int64_t* n, int count) {
  // Each row is exponentiated in place first, so the interleaved sums read the shifted
  // exponentials. Rows with no scores are skipped, and their sums are never used.
  for (int r = 0; r < count; ++r) {
    float* row = sc + r * ld;
    if (n[r] <= 0) continue;
    const float m = MaxOf(row, n[r]);
    ExpfShiftedArray(row, m, row, n[r]);
  }
  double sums[4];
  InterleavedSums(count, n, [&](int r, int64_t j) { return static_cast<double>(sc[r * ld + j]); },
                  sums);
  for (int r = 0; r < count; ++r) {
    if (n[r] <= 0) continue;
    float* row = sc + r * ld;
    // Same reciprocal as SoftmaxScores, so a row here matches that function's result for the same
    // scores.
    const float inv = static_cast<float>(1.0 / (sums[r] + 1e-30));
    for (int64_t j = 0; j < n[r]; ++j) row[j] = row[j] * inv;
  }
}

// Without separate own keys, query i's own key is row i of the shared keys k.
inline const float* SelfKey(const AttentionTask& t, int64_t i) {
  return t.self_k ? t.self_k + i * t.self_stride : t.k + i * t.k_stride;
}

inline const float* SelfValue(const AttentionTask& t, int64_t i) {
  return t.self_v ? t.self_v + i * t.self_stride : t.v + i * t.v_stride;
}

inline float Dot(const float* x, const float* y, int32_t n) {
  float acc = 0.0f;
  // Accumulated strictly left to right, so the own-key score does not depend on the vector width.
  for (int32_t t = 0; t < n; ++t) acc = x[t] * y[t] + acc;
  return acc;
}

// dst[t * n + j] = src[j * stride + t].
void Transpose(const float* src, int64_t stride, int64_t n, int32_t width, float* dst) {
  // After this, each dimension t holds all n keys contiguously, the layout SharedScores reads as
  // kt with row length n_shared.
  for (int64_t j = 0; j < n; ++j) {
    const float* row = src + j * stride;
    for (int32_t t = 0; t < width; ++t) dst[t * n + j] = row[t];
  }
}

// Scaled scores of queries [i0, i0 + nb) against the shared keys (transposed in kt), query i's at
// row i - i0 of sc.
void SharedScores(const AttentionTask& task, int64_t i0, int64_t nb, const float* kt, float* sc,
                  int64_t ld) {
  StreamArgs g;
  g.a = task.q + i0 * task.q_stride;
  g.a_row = task.q_stride;
  g.a_step = 1;
  g.b = kt;
  g.ldb = task.n_shared;
  g.c = sc;
  g.ldc = ld;
  g.rows = nb;
  g.steps = task.width;
  g.n = task.n_shared;
  g.finish_scale = true;
  g.scale = task.scale;
  StreamRows(g);
}

// Scaled scores of queries [i0, i0 + nb) against the shared keys (transposed in kt) and, where
// due, their own key; then their probabilities in place. Row i - i0 of sc holds query i's keys.
void ScoresAndProbs(const AttentionTask& task, int64_t i0, int64_t nb, const float* kt,
                    float* sc, int64_t ld) {
  // Column ns of each row of sc holds the own-key score, so ld must be at least ns + 1.
  const int64_t ns = task.n_shared;
  if (ns > 0) SharedScores(task, i0, nb, kt, sc, ld);
  // Rows go to SoftmaxRows four at a time. For example, i0 = 0 and nb = 10 give groups at 0, 4 and
  // 8, the last with count 2.
  for (int64_t i = i0; i < i0 + nb; i += 4) {
    const int count = i0 + nb - i < 4 ? static_cast<int>(i0 + nb - i) : 4;
    int64_t nk[4];
    for (int r = 0; r < count; ++r) {
      nk[r] = ns;
      // Queries before self_from see only the shared keys, and their column ns is neither written
      // nor normalised.
      if (i + r >= task.self_from) {
        sc[(i + r - i0) * ld + ns] =
            Dot(task.q + (i + r) * task.q_stride, SelfKey(task, i + r), task.width) * task.scale;
        nk[r] = ns + 1;
      }
    }
    SoftmaxRows(sc + (i - i0) * ld, ld, nk, count);
  }
}

// Rows [0, n) of src (stride floats apart, width floats each) packed one after another, or back.
void Pack(const float* src, int64_t stride, int64_t n, int32_t width, float* dst) {
  for (int64_t j = 0; j < n; ++j) std::memcpy(dst + j * width, src + j * stride, width * sizeof(float));
}

void Unpack(const float* src, int64_t n, int32_t width, float* dst, int64_t stride) {
  for (int64_t j = 0; j < n; ++j) std::memcpy(dst + j * stride, src + j * width, width * sizeof(float));
}

// Queries [begin, end) in groups of at most the vector lanes, none straddling self_from:
// body(first query, count, whether they see their own key).
template <typename Body>
void ForEachGroup(const AttentionTask& task, int64_t begin, int64_t end, Body&& body) {
  // Example: lanes 8, begin 0, end 20 and self_from 5 give groups [0, 5) without and [5, 13) and
  // [13, 20) with their own key.
  const int64_t lanes = AttentionGroupLanes();
  for (int64_t i = begin; i < end;) {
    int64_t stop = end < i + lanes ? end : i + lanes;
    if (i < task.self_from && stop > task.self_from) stop = task.self_from;
    body(i, static_cast<int32_t>(stop - i), i >= task.self_from);
    i = stop;
  }
}

AttentionGroupArgs GroupArgs(const AttentionTask& task, AttentionScratch& scratch, int64_t i,
                             int32_t count, bool self) {
  AttentionGroupArgs g;
  g.width = task.width;
  g.n_shared = task.n_shared;
  g.keys = scratch.kp.data();
  g.values = scratch.vp.data();
  g.scale = task.scale;
  g.count = count;
  g.q = task.q + i * task.q_stride;
  g.q_stride = task.q_stride;
  if (self) {
    g.self_k = SelfKey(task, i);
    g.self_v = SelfValue(task, i);
    // When own keys come from k itself, the group kernel steps through them at k's stride.
    g.self_stride = task.self_k ? task.self_stride : task.k_stride;
  }
  g.scratch = scratch.group.data();
  return g;
}

}  // namespace

void AttentionForwardTask(const AttentionTask& task, int64_t q_begin, int64_t q_end, float* out,
                          int64_t out_stride, AttentionScratch& scratch) {
  const int64_t ns = task.n_shared;
  const int64_t ld = ns + 1;
  const int32_t w = task.width;
  // This path needs neither the probabilities nor a key transpose, so keys and values are packed
  // contiguous for the group kernel instead.
  if (task.kt == nullptr && task.probs_out == nullptr) {
    Pack(task.k, task.k_stride, ns, w, scratch.kp.data());
    Pack(task.v, task.v_stride, ns, w, scratch.vp.data());
    ForEachGroup(task, q_begin, q_end, [&](int64_t i, int32_t count, bool self) {
      AttentionGroupArgs g = GroupArgs(task, scratch, i, count, self);
      g.out = out + i * out_stride;
      g.out_stride = out_stride;
      AttentionGroupForward(g);
    });
    return;
  }
  const float* kt = task.kt;
  float* sc = scratch.scores.data();
  // A task that brings its own transposed keys saves this transpose on every call.
  if (kt == nullptr) {
    Transpose(task.k, task.k_stride, ns, w, scratch.kt.data());
    kt = scratch.kt.data();
  }
  // Blocks of at most kAttentionBlock queries, the number of score rows Reserve provides.
  for (int64_t i0 = q_begin; i0 < q_end; i0 += kAttentionBlock) {
    const int64_t nb = q_end - i0 < kAttentionBlock ? q_end - i0 : kAttentionBlock;
    ScoresAndProbs(task, i0, nb, kt, sc, ld);
    if (task.probs_out != nullptr) {
      for (int64_t i = i0; i < i0 + nb; ++i) {
        const int64_t nk = i >= task.self_from ? ns + 1 : ns;
        // Row i of probs_out gets ns + 1 probabilities when query i sees its own key, else ns.
        std::memcpy(task.probs_out + i * task.probs_ld, sc + (i - i0) * ld, nk * sizeof(float));
      }
    }
    StreamArgs g;
    g.a = sc;
    g.a_row = ld;
    g.a_step = 1;
    g.b = task.v;
    g.ldb = task.v_stride;
    g.c = out + i0 * out_stride;
    g.ldc = out_stride;
    g.rows = nb;
    // The streamed product covers only the shared keys. The own key's probability in column ns is
    // applied just below.
    g.steps = ns;
    g.n = w;
    StreamRows(g);
    // Only queries at or past self_from get the own-value term.
    for (int64_t i = i0 < task.self_from ? task.self_from : i0; i < i0 + nb; ++i) {
      const float p = sc[(i - i0) * ld + ns];
      const float* v = SelfValue(task, i);
      float* o = out + i * out_stride;
      for (int32_t t = 0; t < w; ++t) o[t] = p * v[t] + o[t];
    }
  }
}

void AttentionForwardHeads(const AttentionTask* heads, int32_t count, float* out,
                           AttentionScratch& scratch) {
  const AttentionTask& first = heads[0];
  const int64_t ns = first.n_shared;
  const int64_t ld = ns + 1;
  const int32_t w = first.width;
  // Batching needs at most kAttentionBlock heads, matching the values array and score rows below.
  // Every head must have one query, pretransposed keys, and the first head's key count, width and
  // value stride.
  bool side_by_side = count <= kAttentionBlock && ns > 0;
  for (int32_t h = 0; h < count && side_by_side; ++h) {
    const AttentionTask& t = heads[h];
    side_by_side = t.n_queries == 1 && t.kt != nullptr && t.n_shared == ns && t.width == w &&
                   t.v_stride == first.v_stride;
  }
  if (!side_by_side) {
    for (int32_t h = 0; h < count; ++h) {
      // Fallback: each head is one query, written at out + h * width, so an out_stride of 0 is
      // never stepped.
      AttentionForwardTask(heads[h], 0, 1, out + static_cast<int64_t>(h) * w, 0, scratch);
    }
    return;
  }
  float* sc = scratch.scores.data();
  for (int32_t h0 = 0; h0 < count; h0 += 4) {
    const int n4 = count - h0 < 4 ? count - h0 : 4;
    int64_t nk[4];
    for (int r = 0; r < n4; ++r) {
      const AttentionTask& t = heads[h0 + r];
      // Head h's scores sit at row h of sc, and heads are softmaxed four at a time.
      float* row = sc + (h0 + r) * ld;
      // The scores exactly as ScoresAndProbs forms them for a block of one query.
      SharedScores(t, 0, 1, t.kt, row, ld);
      nk[r] = ns;
      // Query 0 sees its own key exactly when self_from is at most 0.
      if (t.self_from <= 0) {
        row[ns] = Dot(t.q, SelfKey(t, 0), w) * t.scale;
        nk[r] = ns + 1;
      }
    }
    SoftmaxRows(sc + h0 * ld, ld, nk, n4);
  }
  for (int32_t h = 0; h < count; ++h) {
    const AttentionTask& t = heads[h];
    if (t.probs_out != nullptr) {
      const int64_t nk = t.self_from <= 0 ? ns + 1 : ns;
      std::memcpy(t.probs_out, sc + h * ld, nk * sizeof(float));
    }
  }
  const float* values[kAttentionBlock];
  for (int32_t h = 0; h < count; ++h) values[h] = heads[h].v;
  HeadsArgs g;
  g.p = sc;
  g.ldp = ld;
  g.v = values;
  g.ldv = first.v_stride;
  g.out = out;
  g.heads = count;
  g.width = w;
  g.keys = ns;
  StreamHeads(g);
  // As in AttentionForwardTask, the own-value term is added after the shared keys are streamed.
  for (int32_t h = 0; h < count; ++h) {
    const AttentionTask& t = heads[h];
    if (t.self_from > 0) continue;
    const float p = sc[h * ld + ns];
    const float* v = SelfValue(t, 0);
    float* o = out + static_cast<int64_t>(h) * w;
    for (int32_t i = 0; i < w; ++i) o[i] = p * v[i] + o[i];
  }
}

void AttentionBackwardTask(const AttentionTask& task, const AttentionGrads& grads,
                           AttentionScratch& scratch) {
  const int64_t ns = task.n_shared;
  const int32_t w = task.width;
  // The shared keys' gradients are summed in packed rows over all queries, then written back.
  Pack(task.k, task.k_stride, ns, w, scratch.kp.data());
  Pack(task.v, task.v_stride, ns, w, scratch.vp.data());
  Pack(grads.dk, task.k_stride, ns, w, scratch.dkp.data());
  Pack(grads.dv, task.v_stride, ns, w, scratch.dvp.data());
  ForEachGroup(task, 0, task.n_queries, [&](int64_t i, int32_t count, bool self) {
    AttentionGroupArgs g = GroupArgs(task, scratch, i, count, self);
    g.d_out = grads.d_out + i * grads.d_stride;
    g.d_stride = grads.d_stride;
    g.dq = grads.dq + i * task.q_stride;
    g.dk = scratch.dkp.data();
    g.dv = scratch.dvp.data();
    if (self) {
      // Own-key gradients go straight to query i's row of dk and dv, outside the packed copies.
      g.dk_self = grads.dk + i * task.k_stride;
      g.dv_self = grads.dv + i * task.v_stride;
    }
    AttentionGroupBackward(g);
  });
  Unpack(scratch.dkp.data(), ns, w, grads.dk, task.k_stride);
  Unpack(scratch.dvp.data(), ns, w, grads.dv, task.v_stride);
}

}  // namespace ferrowick
