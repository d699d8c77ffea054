#pragma once
// Offsets of every tensor a pass reads, looked up by name once per call; the same offsets index
// the parameter vector and a gradient vector laid out like it.
#include <cstddef>
#include <vector>

#include "icl/icl_model.h"

namespace ferrowick {

struct IclAttentionOffsets {
  size_t ln_g = 0, ln_b = 0, wq = 0, wk = 0, wv = 0, wo = 0;
};

struct IclFfnOffsets {
  size_t ln_g = 0, ln_b = 0, w1 = 0, b1 = 0, w2 = 0, b2 = 0;
};

struct IclGridOffsets {
  IclAttentionOffsets fa, sa;
  IclFfnOffsets ff;
};

struct IclRowLayerOffsets {
  IclAttentionOffsets at;
  IclFfnOffsets ff;
};

struct IclTensorOffsets {
  size_t emb_w_col = 0, emb_b_col = 0, emb_u_miss = 0;
  std::vector<IclGridOffsets> grid;
  size_t rc_ln_g = 0, rc_ln_b = 0, rc_u = 0, rc_wc = 0, rc_wz = 0, rc_bz = 0;
  // "lb.Wy" for classification, "lb.wy" for regression.
  size_t lb_w = 0;
  size_t lb_by = 0;  // regression only
  size_t lb_u_null = 0;
  std::vector<IclRowLayerOffsets> icl;
  size_t hd_ln_g = 0, hd_ln_b = 0, hd_w = 0, hd_b = 0;

  IclTensorOffsets() = default;
  // The tensors that dims call for; a name the model lacks throws TrainError.
  IclTensorOffsets(const IclDims& dims, const IclModel& model);
};

}  // namespace ferrowick
