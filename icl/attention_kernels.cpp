#include "icl/attention_kernels.h"

#include <cmath>
#include <cstring>

#include "icl/simd_kernels.h"

namespace ferrowick {

void AttentionScratch::Reserve(int32_t width, int64_t keys) {
  const size_t packed = static_cast<size_t>(width) * static_cast<size_t>(keys);
  const size_t block = static_cast<size_t>(kAttentionBlock) * static_cast<size_t>(keys + 1);
  if (kt.size() < packed) kt.resize(packed);
  if (vt.size() < packed) vt.resize(packed);
  if (scores.size() < block) scores.resize(block);
  if (dp.size() < block) dp.resize(block);
}

void SoftmaxScores(const float* scores, float* probs, int64_t n) {
  if (n <= 0) return;
  const float m = MaxOf(scores, n);
  for (int64_t j = 0; j < n; ++j) probs[j] = expf(scores[j] - m);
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
  for (int r = 0; r < count; ++r) {
    float* row = sc + r * ld;
    if (n[r] <= 0) continue;
    const float m = MaxOf(row, n[r]);
    for (int64_t j = 0; j < n[r]; ++j) row[j] = expf(row[j] - m);
  }
  double sums[4];
  InterleavedSums(count, n, [&](int r, int64_t j) { return static_cast<double>(sc[r * ld + j]); },
                  sums);
  for (int r = 0; r < count; ++r) {
    if (n[r] <= 0) continue;
    float* row = sc + r * ld;
    const float inv = static_cast<float>(1.0 / (sums[r] + 1e-30));
    for (int64_t j = 0; j < n[r]; ++j) row[j] = row[j] * inv;
  }
}

inline const float* SelfKey(const AttentionTask& t, int64_t i) {
  return t.self_k ? t.self_k + i * t.self_stride : t.k + i * t.k_stride;
}

inline const float* SelfValue(const AttentionTask& t, int64_t i) {
  return t.self_v ? t.self_v + i * t.self_stride : t.v + i * t.v_stride;
}

inline float Dot(const float* x, const float* y, int32_t n) {
  float acc = 0.0f;
  for (int32_t t = 0; t < n; ++t) acc = x[t] * y[t] + acc;
  return acc;
}

// dst[t * n + j] = src[j * stride + t].
void Transpose(const float* src, int64_t stride, int64_t n, int32_t width, float* dst) {
  for (int64_t j = 0; j < n; ++j) {
    const float* row = src + j * stride;
    for (int32_t t = 0; t < width; ++t) dst[t * n + j] = row[t];
  }
}

// Scaled scores of queries [i0, i0 + nb) against the shared keys (transposed in kt) and, where
// due, their own key; then their probabilities in place. Row i - i0 of sc holds query i's keys.
void ScoresAndProbs(const AttentionTask& task, int64_t i0, int64_t nb, const float* kt,
                    float* sc, int64_t ld) {
  const int64_t ns = task.n_shared;
  if (ns > 0) {
    StreamArgs g;
    g.a = task.q + i0 * task.q_stride;
    g.a_row = task.q_stride;
    g.a_step = 1;
    g.b = kt;
    g.ldb = ns;
    g.c = sc;
    g.ldc = ld;
    g.rows = nb;
    g.steps = task.width;
    g.n = ns;
    g.finish_scale = true;
    g.scale = task.scale;
    StreamRows(g);
  }
  for (int64_t i = i0; i < i0 + nb; i += 4) {
    const int count = i0 + nb - i < 4 ? static_cast<int>(i0 + nb - i) : 4;
    int64_t nk[4];
    for (int r = 0; r < count; ++r) {
      nk[r] = ns;
      if (i + r >= task.self_from) {
        sc[(i + r - i0) * ld + ns] =
            Dot(task.q + (i + r) * task.q_stride, SelfKey(task, i + r), task.width) * task.scale;
        nk[r] = ns + 1;
      }
    }
    SoftmaxRows(sc + (i - i0) * ld, ld, nk, count);
  }
}

}  // namespace

void AttentionForwardTask(const AttentionTask& task, int64_t q_begin, int64_t q_end, float* out,
                          int64_t out_stride, AttentionScratch& scratch) {
  const int64_t ns = task.n_shared;
  const int64_t ld = ns + 1;
  const int32_t w = task.width;
  const float* kt = task.kt;
  float* sc = scratch.scores.data();
  if (kt == nullptr) {
    Transpose(task.k, task.k_stride, ns, w, scratch.kt.data());
    kt = scratch.kt.data();
  }
  for (int64_t i0 = q_begin; i0 < q_end; i0 += kAttentionBlock) {
    const int64_t nb = q_end - i0 < kAttentionBlock ? q_end - i0 : kAttentionBlock;
    ScoresAndProbs(task, i0, nb, kt, sc, ld);
    if (task.probs_out != nullptr) {
      for (int64_t i = i0; i < i0 + nb; ++i) {
        const int64_t nk = i >= task.self_from ? ns + 1 : ns;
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
    g.steps = ns;
    g.n = w;
    StreamRows(g);
    for (int64_t i = i0 < task.self_from ? task.self_from : i0; i < i0 + nb; ++i) {
      const float p = sc[(i - i0) * ld + ns];
      const float* v = SelfValue(task, i);
      float* o = out + i * out_stride;
      for (int32_t t = 0; t < w; ++t) o[t] = p * v[t] + o[t];
    }
  }
}

void AttentionBackwardTask(const AttentionTask& task, const AttentionGrads& grads,
                           AttentionScratch& scratch) {
  const int64_t ns = task.n_shared;
  const int64_t ld = ns + 1;
  const int32_t w = task.width;
  float* kt = scratch.kt.data();
  float* vt = scratch.vt.data();
  float* sc = scratch.scores.data();
  float* da = scratch.dp.data();
  Transpose(task.k, task.k_stride, ns, w, kt);
  Transpose(task.v, task.v_stride, ns, w, vt);
  for (int64_t i0 = 0; i0 < task.n_queries; i0 += kAttentionBlock) {
    const int64_t nb =
        task.n_queries - i0 < kAttentionBlock ? task.n_queries - i0 : kAttentionBlock;
    ScoresAndProbs(task, i0, nb, kt, sc, ld);
    // dP_j = v_j · dO in float, ascending t.
    if (ns > 0) {
      StreamArgs g;
      g.a = grads.d_out + i0 * grads.d_stride;
      g.a_row = grads.d_stride;
      g.a_step = 1;
      g.b = vt;
      g.ldb = ns;
      g.c = da;
      g.ldc = ld;
      g.rows = nb;
      g.steps = w;
      g.n = ns;
      StreamRows(g);
    }
    // Score gradients, already times the scale: a_j = ((dP_j - (float) S2) · p_j) · scale.
    for (int64_t i = i0; i < i0 + nb; i += 4) {
      const int count = i0 + nb - i < 4 ? static_cast<int>(i0 + nb - i) : 4;
      int64_t nk[4];
      for (int r = 0; r < count; ++r) {
        nk[r] = ns;
        if (i + r >= task.self_from) {
          da[(i + r - i0) * ld + ns] =
              Dot(SelfValue(task, i + r), grads.d_out + (i + r) * grads.d_stride, w);
          nk[r] = ns + 1;
        }
      }
      const float* p = sc + (i - i0) * ld;
      float* a = da + (i - i0) * ld;
      double s2[4];
      InterleavedSums(count, nk,
                      [&](int r, int64_t j) {
                        return static_cast<double>(a[r * ld + j]) * static_cast<double>(p[r * ld + j]);
                      },
                      s2);
      for (int r = 0; r < count; ++r) {
        const float f2 = static_cast<float>(s2[r]);
        float* ar = a + r * ld;
        const float* pr = p + r * ld;
        for (int64_t j = 0; j < nk[r]; ++j) ar[j] = ((ar[j] - f2) * pr[j]) * task.scale;
      }
    }
    if (ns > 0) {
      StreamArgs g;
      g.init_load = true;
      // dq of the block's queries over the shared keys.
      g.a = da;
      g.a_row = ld;
      g.a_step = 1;
      g.b = task.k;
      g.ldb = task.k_stride;
      g.c = grads.dq + i0 * task.q_stride;
      g.ldc = task.q_stride;
      g.rows = nb;
      g.steps = ns;
      g.n = w;
      StreamRows(g);
      // dk and dv of the shared keys over the block's queries, queries ascending.
      g.a = da;
      g.a_row = 1;
      g.a_step = ld;
      g.b = task.q + i0 * task.q_stride;
      g.ldb = task.q_stride;
      g.c = grads.dk;
      g.ldc = task.k_stride;
      g.rows = ns;
      g.steps = nb;
      StreamRows(g);
      g.a = sc;
      g.b = grads.d_out + i0 * grads.d_stride;
      g.ldb = grads.d_stride;
      g.c = grads.dv;
      g.ldc = task.v_stride;
      StreamRows(g);
    }
    for (int64_t i = i0 < task.self_from ? task.self_from : i0; i < i0 + nb; ++i) {
      const float a = da[(i - i0) * ld + ns];
      const float p = sc[(i - i0) * ld + ns];
      const float* q = task.q + i * task.q_stride;
      const float* k = SelfKey(task, i);
      const float* d = grads.d_out + i * grads.d_stride;
      float* dq = grads.dq + i * task.q_stride;
      float* dk = grads.dk + i * task.k_stride;
      float* dv = grads.dv + i * task.v_stride;
      for (int32_t t = 0; t < w; ++t) {
        dq[t] = a * k[t] + dq[t];
        dk[t] = a * q[t] + dk[t];
        dv[t] = p * d[t] + dv[t];
      }
    }
  }
}

}  // namespace ferrowick
