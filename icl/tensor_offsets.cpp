/*
 * Turns every tensor name that the dimensions call for into an offset into the model's parameter
 * vector, in a fixed walk: embedding, grid layers, the rc tensors, label tensors, row layers, then
 * the head. Names are a layer prefix plus a block and tensor suffix, so grid layer 1's second
 * attention query weight is "g1.sa.Wq".
 */
#include "icl/tensor_offsets.h"

#include <string>

namespace ferrowick {

namespace {

// Shared by the grid layers' two attention blocks and the row layers' one, so every attention
// block is looked up under the same six suffixes.
IclAttentionOffsets AttentionOffsets(const IclModel& model, const std::string& p) {
  IclAttentionOffsets o;
  o.ln_g = model.TensorOffset(p + ".ln_g");
  o.ln_b = model.TensorOffset(p + ".ln_b");
  o.wq = model.TensorOffset(p + ".Wq");
  o.wk = model.TensorOffset(p + ".Wk");
  o.wv = model.TensorOffset(p + ".Wv");
  o.wo = model.TensorOffset(p + ".Wo");
  return o;
}

IclFfnOffsets FfnOffsets(const IclModel& model, const std::string& p) {
  IclFfnOffsets o;
  o.ln_g = model.TensorOffset(p + ".ln_g");
  o.ln_b = model.TensorOffset(p + ".ln_b");
  o.w1 = model.TensorOffset(p + ".W1");
  o.b1 = model.TensorOffset(p + ".b1");
  o.w2 = model.TensorOffset(p + ".W2");
  o.b2 = model.TensorOffset(p + ".b2");
  return o;
}

}  // namespace

IclTensorOffsets::IclTensorOffsets(const IclDims& dims, const IclModel& model) {
  emb_w_col = model.TensorOffset("emb.w_col");
  emb_b_col = model.TensorOffset("emb.b_col");
  emb_u_miss = model.TensorOffset("emb.u_miss");
  for (int32_t i = 0; i < dims.grid_layers; ++i) {
    const std::string p = "g" + std::to_string(i);
    // Each grid layer holds two attention blocks, "fa" and "sa", and one feed-forward block, "ff",
    // all under the prefix "g<i>".
    grid.push_back(IclGridOffsets{AttentionOffsets(model, p + ".fa"),
                                  AttentionOffsets(model, p + ".sa"), FfnOffsets(model, p + ".ff")});
  }
  rc_ln_g = model.TensorOffset("rc.ln_g");
  rc_ln_b = model.TensorOffset("rc.ln_b");
  rc_u = model.TensorOffset("rc.u");
  rc_wc = model.TensorOffset("rc.Wc");
  rc_wz = model.TensorOffset("rc.Wz");
  rc_bz = model.TensorOffset("rc.bz");
  // Classification looks up only "lb.Wy", so lb_by stays 0 there; regression needs both "lb.wy"
  // and "lb.by".
  if (dims.is_classification) {
    lb_w = model.TensorOffset("lb.Wy");
  } else {
    lb_w = model.TensorOffset("lb.wy");
    lb_by = model.TensorOffset("lb.by");
  }
  lb_u_null = model.TensorOffset("lb.u_null");
  for (int32_t i = 0; i < dims.icl_layers; ++i) {
    const std::string p = "t" + std::to_string(i);
    // Row layer i takes its attention from "t<i>.at" and its feed-forward block from "t<i>.ff".
    icl.push_back(IclRowLayerOffsets{AttentionOffsets(model, p + ".at"), FfnOffsets(model, p + ".ff")});
  }
  hd_ln_g = model.TensorOffset("hd.ln_g");
  hd_ln_b = model.TensorOffset("hd.ln_b");
  hd_w = model.TensorOffset("hd.W");
  hd_b = model.TensorOffset("hd.b");
}

}  // namespace ferrowick
