#pragma once
// Per-run training state of tiers 0 to 3 and one boosting iteration (`Step`).
#include <cstdint>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/dataset.h"
#include "core/objective.h"
#include "core/random.h"
#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_params.h"
#include "engine/model/model.h"
#include "engine/attention/refit_state.h"
#include "engine/row_context.h"
#include "engine/trees/tree.h"
#include "engine/trees/tree_grower.h"

namespace ferrowick {

class AttentiveTrainer {
 public:
  AttentiveTrainer(const Config& config, const Dataset& train, const Objective& objective);

  // One boosting iteration w (from 1): updates `scores` (n x K) in place and fills `out`.
  // prev_attention (n x T, or empty) may be this trainer's own buffers.token_weights.
  IterationRecord& Step(IterationRecord& out, int32_t w, std::vector<double>& scores,
                        const std::vector<float>& prev_attention);

  std::vector<int32_t> SampleFeatures(Xorshift128Plus& stream,
                                      const std::vector<int32_t>& features) const;
  // Token p's attention-weighted gradients: token_grad, or grad itself when every weight is 1.
  const std::vector<double>& TokenGradients(int32_t p, const std::vector<float>& prev);
  // True when token 0's weight is exactly 1 in every row: one token and equal previous weights.
  bool UnitTokenWeight(const std::vector<float>& prev) const;
  // K = 1: token p's hessians a_i^2 h_i + h_min (use_prev), else (h_i + h_min) / T, into out (n).
  // unit states that UnitTokenWeight(prev) holds.
  void TokenHessians(int32_t p, const std::vector<float>& prev, bool use_prev, bool unit,
                     double* out) const;
  // K = 1: the trees of the tokens listed in side, each grown by its own thread (in list order
  // as threads free up) with the help of the threads that have no tree left, token p's from the
  // weighted gradients and hessians above and features[p], into trees[p]; stored[p] is set when
  // the grower wrote the tree's leaves into the leaf index (no bag).
  void GrowTokenTreesSideBySide(const std::vector<std::vector<int32_t>>& features,
                                const std::vector<int32_t>& side, const std::vector<float>& prev,
                                bool use_prev, std::vector<Tree>& trees,
                                std::vector<uint8_t>& stored);
  // The gate tree's target from the token trees' leaf sums over all rows.
  std::vector<double> TokenDisagreement(const TokenLeafSums& sums) const;
  // True when the target is provably 0 for every row: one token whose term is finite in every
  // row.
  bool SingleTokenDisagreementIsZero(const TokenLeafSums& sums) const;
  void BuildIterationRecord(IterationRecord& record, const std::vector<Tree>& token_trees,
                            const Tree& gate_tree, const AttentionParams& params) const;

  const Config* config = nullptr;
  const Dataset* train_data = nullptr;
  const Objective* objective = nullptr;
  int32_t num_data = 0;
  int32_t num_tokens = 1;
  int32_t num_heads = 1;
  int32_t num_outputs = 1;
  int32_t d_attn = 0;
  std::vector<double> grad;
  std::vector<double> hess;
  int32_t warmup = 1;
  const BinColumns* feature_bins = nullptr;
  std::vector<bool> bag;  // empty: every row
  AttentionBuffers buffers;
  AttentionParams params;
  ScoreLut score_lut;
  PairLut pair_lut;
  std::unique_ptr<GrowerContext> grower;
  std::vector<double> token_grad;
  std::vector<double> unit_hessians;  // the gate tree's hessians: 1 per row
  std::vector<double> token_grad_multi;
  // Per token, when the token trees grow side by side: weighted gradients, hessians and the
  // tree's row memory.
  std::vector<std::vector<double>> side_grad;
  std::vector<std::vector<double>> side_hess;
  std::vector<std::unique_ptr<RowScratch>> side_scratch;
  std::vector<double> token_hess_multi;
  bool diversity_warned = false;
  std::vector<int32_t> context_rows;
  float row_context_step = 0.0f;
  float row_context_tau = 1.0f;
  RowContextState row_context;
  // Set by a Step whose score update also formed the training metric and the finite check of
  // the new scores (binary log-loss): the loop takes them from here instead of a pass of its own.
  bool scores_checked = false;
  double train_metric = 0.0;
  bool scores_finite = true;
  // grad and hess already hold the gradients of the scores at gradients_scores, formed by the
  // last Step's score update; the next Step on those scores starts from them.
  bool gradients_ready = false;
  const double* gradients_scores = nullptr;
  // The largest |grad| (NaN when one is NaN) of the gradients the last score update formed, and
  // whether it holds for grad: set only inside a Step that started from those gradients.
  double next_grad_abs_max = 0.0;
  double grad_abs_max = 0.0;
  bool grad_abs_max_known = false;
  // Tier 0: a refit step after the first takes the line search's last Q as its start (tests
  // clear this to compare with forming it again).
  bool reuse_line_search_objective = true;

 private:
  // Token weight a_i of row i for token p (step 5.3 of an iteration).
  double TokenWeight(int32_t p, int32_t i, const std::vector<float>& prev) const;
  void WarnOnIdenticalHeads(int32_t w);
  void DrawBag(Xorshift128Plus& stream, int32_t w);
  // Leaf of training row i in `tree`, read from the column-major training bins.
  int32_t FindTrainingLeaf(const Tree& tree, int32_t i) const;
  void StoreLeaves(int32_t slot, const Tree& tree);
  // Per token, the ridge leaf values -G / (H + lambda_v) of the disagreement target.
  std::vector<std::vector<double>> DisagreementLeafValues(const TokenLeafSums& sums) const;
};

// Tier-3 context rows of a run: a seeded shuffle of the training rows, taken class by class in
// turn for "binary" and "multiclass" runs without query groups, otherwise its first
// min(n, row_context_size) entries.
std::vector<int32_t> SampleContextRows(const Config& config, const Dataset& train,
                                       const Objective& objective, int32_t num_outputs);

}  // namespace ferrowick
