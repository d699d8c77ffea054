// Fingerprint of every result of the tier-5 transformer: forward outputs and kept activations,
// gradients, context-cache keys and values, single-row and blocked row outputs and neighbour
// weights, for binary, regression and 3-class models of the default dimensions (and one small
// model with a single column), at 1, 5 and 8 threads and every instruction set this CPU runs.
// Speed work must leave the printed hashes unchanged; the program also fails when thread counts
// or instruction sets disagree. Usage: bench_icl_hash
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "icl/context_cache.h"
#include "icl/episode_backward.h"
#include "icl/episode_forward.h"
#include "icl/simd_kernels.h"
#include "tests/cpp/icl/icl_test_fixture.h"

using namespace ferrowick;
using namespace ferrowick::icl_test;

namespace {

// Each byte is xored in and then multiplied, so the hash depends on every bit and on the order of
// bytes; 0 and -0 or two NaN payloads hash apart.
struct Fnv {
  uint64_t h = 1469598103934665603ULL;
  void Bytes(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  }
  // Hashes only the first n elements, so buffers sized beyond the part in use do not enter.
  template <typename T>
  void Vec(const std::vector<T>& v, size_t n) {
    Bytes(v.data(), n * sizeof(T));
  }
};

// rows counts all episode rows and ctx the context rows among them; the rest are query rows.
struct Case {
  const char* name;
  IclDims dims;
  int32_t rows, ctx;
  float dropout;
  double label_mean, label_std;
};

// Sets only columns, classes, outputs and task; every other dimension keeps its default.
IclDims Default(int32_t cols, int32_t classes, int32_t outputs, bool classification) {
  IclDims d;
  d.n_cols = cols;
  d.n_classes = classes;
  d.n_out = outputs;
  d.is_classification = classification;
  return d;
}

// The comparison leaves out blocks_agree, which main checks on its own.
struct Hashes {
  uint64_t forward = 0, grad = 0, cache = 0, rows = 0;
  bool blocks_agree = true;  // rows in blocks give exactly the single-row results
  bool operator!=(const Hashes& o) const {
    return forward != o.forward || grad != o.grad || cache != o.cache || rows != o.rows;
  }
};

// Model and episode come from fixed seeds, so runs of one case differ only in thread count and
// instruction set.
Hashes Run(const Case& c) {
  const IclDims& d = c.dims;
  const IclModel model = RandomModel(d, 11, c.label_mean, c.label_std);
  EpisodeData data = RandomEpisode(d, c.rows, c.ctx, 17, 0.07);
  IclWorkspace ws;
  Hashes out;
  const size_t n = static_cast<size_t>(c.rows);
  const size_t cells = n * d.n_cols;
  const size_t D = d.d_model, R = d.row_dim, MD = D * d.ffn_mult, MR = R * d.ffn_mult;

  // Forward and backward receive the same dropout and trailing arguments.
  ForwardEpisode(d, model, data.episode, ws, c.dropout, 5, 3);
  Fnv f;
  // Only the n * n_out outputs in use, then every kept activation of each layer at its shape.
  f.Vec(ws.outputs, n * d.n_out);
  for (const IclGridLayerCache& g : ws.grid) {
    for (const std::vector<float>* v : {&g.fa_xhat, &g.fa_q, &g.fa_k, &g.fa_v, &g.fa_attn,
                                        &g.sa_xhat, &g.sa_q, &g.sa_k, &g.sa_v, &g.sa_attn,
                                        &g.ff_xhat}) {
      f.Vec(*v, cells * D);
    }
    f.Vec(g.ff_pre, cells * MD);
    // One value per cell for each of the three layer norms.
    for (const std::vector<float>* v : {&g.fa_rstd, &g.sa_rstd, &g.ff_rstd}) f.Vec(*v, cells);
  }
  f.Vec(ws.rc_probs, n * d.cls_queries * d.n_cols);
  f.Vec(ws.rc_pooled, n * d.cls_queries * D);
  for (const IclLayerCache& t : ws.icl) {
    for (const std::vector<float>* v :
         {&t.at_xhat, &t.at_q, &t.at_k, &t.at_v, &t.at_attn, &t.ff_xhat}) {
      f.Vec(*v, n * R);
    }
    f.Vec(t.ff_pre, n * MR);
  }
  f.Vec(ws.hd_xhat, n * R);
  out.forward = f.h;

  std::vector<float> d_out;
  QueryLoss(d, model, data.episode, ws.outputs.data(), &d_out);
  std::vector<float> grad(model.params.size(), 0.0f);
  BackwardEpisode(d, model, data.episode, ws, d_out.data(), grad, c.dropout, 5, 3);
  Fnv g;
  // The whole gradient, every parameter.
  g.Vec(grad, grad.size());
  out.grad = g.h;

  IclContextSnapshot snap;
  snap.n_rows = c.ctx;
  snap.n_cols = d.n_cols;
  // The snapshot takes the episode's first ctx rows, the same context the episode used.
  snap.x.assign(data.x.begin(), data.x.begin() + static_cast<size_t>(c.ctx) * d.n_cols);
  snap.missing.assign(data.missing.begin(),
                      data.missing.begin() + static_cast<size_t>(c.ctx) * d.n_cols);
  snap.labels.assign(data.labels.begin(), data.labels.begin() + c.ctx);
  IclContextCache cache;
  BuildContextCache(d, model, snap, ws, cache);
  Fnv k;
  // Keys and values of every layer, each vector whole.
  for (const auto* set : {&cache.grid_k, &cache.grid_v, &cache.icl_k, &cache.icl_v}) {
    for (const std::vector<float>& v : *set) k.Vec(v, v.size());
  }
  out.cache = k.h;

  // The query rows one at a time and in blocks, from a parallel loop as the callers run them.
  const int32_t q = c.rows - c.ctx;
  const size_t O = d.n_out;
  std::vector<double> single(q * O), blocked(q * O);
  // One neighbour weight per context row for each query row.
  std::vector<float> w_single(static_cast<size_t>(q) * c.ctx), w_blocked(w_single.size());
  const float* qx = data.x.data() + static_cast<size_t>(c.ctx) * d.n_cols;
  const uint8_t* qm = data.missing.data() + static_cast<size_t>(c.ctx) * d.n_cols;
#pragma omp parallel
  {
    IclRowScratch scratch;
#pragma omp for schedule(static)
    for (int32_t r = 0; r < q; ++r) {
      ForwardQueryRow(d, model, cache, qx + static_cast<size_t>(r) * d.n_cols,
                      qm + static_cast<size_t>(r) * d.n_cols, scratch, &single[r * O],
                      &w_single[static_cast<size_t>(r) * c.ctx]);
    }
    // With 64 query rows, calls start at 0, 13, 26, 39 and 52, and the last holds 12 rows.
    constexpr int32_t kCall = 13;  // not a multiple of the row block
#pragma omp for schedule(static)
    // Each call writes only its own slice of outputs and weights, so threads share no result.
    for (int32_t r = 0; r < q; r += kCall) {
      const int32_t m = q - r < kCall ? q - r : kCall;
      ForwardQueryRows(d, model, cache, qx + static_cast<size_t>(r) * d.n_cols,
                       qm + static_cast<size_t>(r) * d.n_cols, m, scratch, &blocked[r * O],
                       &w_blocked[static_cast<size_t>(r) * c.ctx]);
    }
  }
  Fnv r;
  r.Vec(single, single.size());
  r.Vec(w_single, w_single.size());
  // Only the single-row results enter the hash; the blocked ones are compared byte for byte
  // instead.
  out.rows = r.h;
  out.blocks_agree = SameBytes(single, blocked) && SameBytes(w_single, w_blocked);
  return out;
}

}  // namespace

int main() {
  IclDims tiny = SmallDims(1, 3, 3, true);
  const Case cases[] = {
      {"binary, 10 columns", Default(10, 2, 1, true), 256, 192, 0.1f, 0.0, 1.0},
      {"regression, 7 columns", Default(7, 0, 1, false), 301, 200, 0.1f, 0.4, 1.7},
      {"3 classes, 2 columns, 1024 rows", Default(2, 3, 3, true), 1024, 768, 0.0f, 0.0, 1.0},
      {"3 classes, small, 1 column", tiny, 40, 29, 0.2f, 0.0, 1.0},
  };
  // The highest level this CPU supports; levels run from it down to the baseline.
  const int32_t best = IclSimdSupported();
  bool ok = true;
  Fnv all;
  for (const Case& c : cases) {
    Hashes ref;
    bool first = true;
    // The first run, at the best level and 1 thread, becomes the reference for all others of the
    // case.
    for (int32_t level = best; level >= kIclSimdBaseline; --level) {
      SetIclSimdLevel(level);
      for (int threads : {1, 5, 8}) {
        omp_set_num_threads(threads);
        const Hashes h = Run(c);
        // Checked on every run, reference included.
        if (!h.blocks_agree) {
          ok = false;
          std::printf("  BLOCKED ROWS DIFFER at level %d, %d threads\n", level, threads);
        }
        if (first) {
          ref = h;
          first = false;
          std::printf("%-34s forward %016llx grad %016llx cache %016llx rows %016llx\n", c.name,
                      static_cast<unsigned long long>(h.forward),
                      static_cast<unsigned long long>(h.grad),
                      static_cast<unsigned long long>(h.cache),
                      static_cast<unsigned long long>(h.rows));
        } else if (h != ref) {
          ok = false;
          std::printf("  MISMATCH at level %d, %d threads\n", level, threads);
        }
      }
    }
    // ALL folds in the four reference hashes of every case, in case order.
    for (uint64_t v : {ref.forward, ref.grad, ref.cache, ref.rows}) all.Bytes(&v, sizeof(v));
  }
  // Leaves the best level active on exit.
  SetIclSimdLevel(best);
  std::printf("ALL %016llx %s\n", static_cast<unsigned long long>(all.h),
              ok ? "(threads and instruction sets agree)" : "MISMATCH");
  return ok ? 0 : 1;
}
