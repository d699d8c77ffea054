#pragma once
// Vector inner loops of the transformer kernels, compiled for the baseline x86-64 instruction set
// and for AVX2 and AVX-512, chosen at run time. Every path performs, per output element, the same
// float multiplies and adds in the same order (never fused), so all give the same bits.
#include <cstddef>
#include <cstdint>

namespace ferrowick {

// C rows (row r of C at c + r * ldc, n columns) from a row-streaming product:
//   acc = 0 (init_load: the old C row); for each step j ascending, s = a[r * a_row + j * a_step],
//   skipped when skip_zero and s == 0 (either sign; NaN is not skipped), acc[l] = s * B[j][l] + acc[l]
//   with B row j at b + j * ldb; then C = acc, C = acc + C_old (finish_add) or C = acc * scale
//   (finish_scale).
struct StreamArgs {
  const float* a = nullptr;
  int64_t a_row = 0;
  int64_t a_step = 0;
  const float* b = nullptr;
  int64_t ldb = 0;
  float* c = nullptr;
  int64_t ldc = 0;
  int64_t rows = 0;
  int64_t steps = 0;
  int64_t n = 0;
  bool skip_zero = false;
  bool init_load = false;
  bool finish_add = false;
  bool finish_scale = false;
  float scale = 1.0f;
};

// Several one-query products over key lists, side by side: for product h and t < width,
//   out[h * width + t] = sum over keys j ascending of p[h * ldp + j] * v[h][j * ldv + t],
// accumulated from 0 with a float multiply and a float add per term.
struct HeadsArgs {
  const float* p = nullptr;
  int64_t ldp = 0;
  const float* const* v = nullptr;  // heads pointers
  int64_t ldv = 0;
  float* out = nullptr;
  int32_t heads = 0;
  int32_t width = 0;
  int64_t keys = 0;
};

// A group of queries of one attention head over shared keys and, optionally, each query's own key
// after them, with the vector lanes running across the queries: the scores of one key for every
// query of the group are one vector, so the maximum, the double sums and the probability products
// of the softmax are vector operations too, and every query keeps exactly its scalar order:
//   score_j = (sum over t ascending of q[t]·k_j[t] from 0) · scale; m = the largest score;
//   e_j = expf(score_j - m); S = sum of e_j in double, key order; p_j = e_j · (float)(1 / (S + 1e-30));
//   forward: out[t] = sum over keys of p_j · v_j[t] from 0, key order;
//   backward: dP_j = sum over t of dO[t]·v_j[t] from 0; S2 = sum of (double) dP_j · (double) p_j;
//   a_j = ((dP_j - (float) S2) · p_j) · scale; then in key order dq[t] = a_j·k_j[t] + dq[t] and, for
//   the shared keys over the group's queries in ascending order, dk_j[t] = a_j·q[t] + dk_j[t] and
//   dv_j[t] = p_j·dO[t] + dv_j[t].
struct AttentionGroupArgs {
  int32_t width = 0;
  int64_t n_shared = 0;
  const float* keys = nullptr;    // packed: shared key j at keys + j * width
  const float* values = nullptr;  // packed likewise
  float scale = 1.0f;
  int32_t count = 0;              // queries, 1 .. AttentionGroupLanes()
  const float* q = nullptr;       // query g at q + g * q_stride
  int64_t q_stride = 0;
  const float* self_k = nullptr;  // null, or query g's own key at self_k + g * self_stride
  const float* self_v = nullptr;
  int64_t self_stride = 0;
  float* out = nullptr;           // forward: query g's output at out + g * out_stride
  int64_t out_stride = 0;
  const float* d_out = nullptr;   // backward: gradient of query g's output at d_out + g * d_stride
  int64_t d_stride = 0;
  float* dq = nullptr;            // added to; query g's at dq + g * q_stride
  float* dk = nullptr;            // added to; packed like keys
  float* dv = nullptr;
  float* dk_self = nullptr;       // added to; query g's own key's at dk_self + g * self_stride
  float* dv_self = nullptr;
  float* scratch = nullptr;       // AttentionGroupScratchFloats(width, n_shared) floats
};

// Queries per group at the active instruction set (at most kAttentionGroupMaxLanes).
constexpr int32_t kAttentionGroupMaxLanes = 32;
int32_t AttentionGroupLanes();
size_t AttentionGroupScratchFloats(int32_t width, int64_t n_shared);
void AttentionGroupForward(const AttentionGroupArgs& args);
void AttentionGroupBackward(const AttentionGroupArgs& args);

enum IclSimdLevel : int32_t { kIclSimdBaseline = 0, kIclSimdAvx2 = 1, kIclSimdAvx512 = 2 };

// The best level this CPU runs.
int32_t IclSimdSupported();
// The level in use; starts at IclSimdSupported().
int32_t IclSimdActive();
// Chooses a level (clamped to what the CPU runs) for the whole process; for tests that compare
// the paths. Not to be called while a pass runs.
void SetIclSimdLevel(int32_t level);

// Row-streaming product on the calling thread (the callers split the rows).
void StreamRows(const StreamArgs& args);
void StreamHeads(const HeadsArgs& args);
// The largest of x[0 .. n-1], n >= 1 (exact; with a NaN present the result is unspecified, and so
// is every probability formed from it).
float MaxOf(const float* x, int64_t n);

}  // namespace ferrowick
