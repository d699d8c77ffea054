#pragma once
// Vector inner loops of the transformer kernels, compiled for the baseline x86-64 instruction set
// and for AVX2 and AVX-512, chosen at run time. Every path performs, per output element, the same
// float multiplies and adds in the same order (never fused), so all give the same bits.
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

// One query's head outputs over a shared key list: for head h and t < width,
//   out[h * width + t] = sum over keys j ascending of p[h * ldp + j] * v[j * ldv + h * width + t],
// accumulated from 0 with a float multiply and a float add per term.
struct HeadsArgs {
  const float* p = nullptr;
  int64_t ldp = 0;
  const float* v = nullptr;
  int64_t ldv = 0;
  float* out = nullptr;
  int32_t heads = 0;
  int32_t width = 0;
  int64_t keys = 0;
};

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
