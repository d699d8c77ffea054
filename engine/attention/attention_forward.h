#pragma once
// Forward pass of the iteration's attention over all training rows: attention weights, combined
// token weights, mixed token outputs, the row output, the residual and the score derivatives
// that the refits need. Callers choose what to recompute through AttentionForwardFlags.
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_params.h"

namespace ferrowick {

// What a call recomputes; whatever a false flag would compute keeps its previous content.
// token_weights, the leaf values, delta and output_grad are recomputed on every call.
struct AttentionForwardFlags {
  bool token_attention = false;    // attention and log_attention from the ScoreLut
  bool pair_mixing = false;        // pair_attention and the mixed token_outputs
  bool value_weights = false;      // value_weights
  bool score_derivatives = false;  // score_grad and score_curv (never when uniform)
  // The pair-score derivatives are formed by the pair refit, which alone reads them, from what
  // the forward pass leaves (see PairScoreDerivatives in query_key_refit.h); a pass asked for
  // them computes nothing more.
  bool pair_derivatives = false;
  bool accumulate_maps = false;    // rebuild pair_maps at the end
  // With pair_mixing: the stored pair_attention is already that of the current pair table (no
  // pair table was rebuilt since a pass last computed it), so only the mixing is redone.
  bool pair_attention_current = false;
  // False when nothing reads the output_grad this pass leaves before it is written again: the
  // uniform one-token pass then leaves it as it was. Every other pass forms it regardless.
  bool output_grad = true;
};

// Everything the per-row body reads, fixed for one call.
struct AttentionForwardPass {
  const Config* config = nullptr;
  const AttentionParams* params = nullptr;
  const ScoreLut* score_lut = nullptr;
  const PairLut* pair_lut = nullptr;
  const double* grad = nullptr;  // n x K
  const double* hess = nullptr;  // n x K
  AttentionBuffers* buffers = nullptr;
  AttentionForwardFlags flags;
  bool uniform = false;
  bool pair_active = false;      // tier >= 2 and not uniform
  double eta = 0.0;              // eta_attn at tier >= 2, else 0
  double inv_n = 1.0;            // 1 / max(1, n)
  const uint32_t* masks = nullptr;  // T words when masks are active, else null (all allowed)
};

// Rows whose leaves the row driver gathers at a time.
constexpr int kLeafBlockRows = 64;

// Per-thread scratch of the row body, sized once per call.
struct AttentionRowScratch {
  std::vector<float> scores;       // H x T
  std::vector<float> exps;         // H x T
  std::vector<float> maxima;       // H x T (one per softmax)
  std::vector<float> sums;         // H x T (one per softmax)
  std::vector<float> values;       // T x K raw leaf values
  std::vector<float> pair_exps;    // H x T x T
  std::vector<float> pair_by_key;  // H x T x T: the row's pair weights as [h][m][p]
  std::vector<double> head_out;    // H x K
  std::vector<double> token_sums;  // T
  std::vector<float> token_grad;   // T
  std::vector<float> token_curv;   // T
  std::vector<int32_t> leaves;     // (T + 1) x kLeafBlockRows: a block's leaves, [p][row]
  // A trial pass's row values that it does not store (see TrialForwardRowsTerm).
  std::vector<float> trial_attention;       // H x T
  std::vector<float> trial_log_attention;   // H x T
  std::vector<float> trial_token_outputs;   // T x K
  std::vector<double> trial_output_grad;    // K
  std::vector<float> trial_pair_attention;  // H x T x T
  // The token weights of a row that does not store them (see shared_row_weights).
  std::vector<float> row_token_weights;     // T

  void Resize(int num_tokens, int num_heads, int num_outputs);
};

// The pass that AttentionForward runs for these arguments, with its derived switches.
AttentionForwardPass MakeAttentionForwardPass(const AttentionContext& ctx,
                                              const AttentionParams& params,
                                              const ScoreLut& score_lut, const PairLut& pair_lut,
                                              const std::vector<double>& grad,
                                              const std::vector<double>& hess,
                                              AttentionBuffers& buffers, bool uniform,
                                              const AttentionForwardFlags& flags);

// The pass of a line-search trial point after which nothing reads more of the buffers than the
// token weights and delta (as in an iteration's last refit step): every value is formed as
// AttentionForward forms it with token_attention and pair_mixing (not uniform), but only
// token_weights and delta are stored. Returns the rows' part of the refit objective of that
// state, the 64 slice sums added in order, as RefitObjective forms it after the full pass
// (AddRefitRidges completes it).
double TrialForwardRowsTerm(const AttentionContext& ctx, const AttentionParams& params,
                            const ScoreLut& score_lut, const PairLut& pair_lut,
                            const std::vector<double>& grad, const std::vector<double>& hess,
                            AttentionBuffers& buffers);

// The per-row body of the forward pass for row r. It stores row r's own weights, so buffers
// that share their row weights must be expanded first (ExpandSharedRowWeights); it throws
// std::logic_error otherwise.
void AttentionForwardRows(const AttentionForwardPass& pass, int32_t r, AttentionRowScratch& scratch);

// Attention and log-attention of a token that is alone in its softmax, from its score. A finite
// score is its own maximum: expf(0) is exactly 1, S is 1 + 1e-15f = 1 and logf(1) is exactly 0, so
// those calls are left out.
inline __attribute__((always_inline)) void SoleTokenAttention(float sc, float* att, float* log_att) {
  const float mx = sc;
  const bool finite = std::isfinite(sc);
  const float ex = finite ? 1.0f : expf(sc - mx);
  float S = 0.0f;
  S += ex;
  S = S + 1e-15f;
  const float logS = finite ? 0.0f : logf(S);
  const float inv = 1.0f / S;
  *log_att = sc - mx - logS;
  *att = ex * inv;
}

// Adds pair_attention of every row of slice s (of 64) in row order into slice_sum (H x T x T).
void AccumulatePairMaps(const AttentionBuffers& buffers, int slice, double* slice_sum);

// The data part of a score's gradient and curvature, for n scores side by side: with
// e_jk = ((double)x[j][k] - mean[k]) x coef(j), grad[j] = the float sum over outputs k, in order
// from 0, of (float)(e_jk x og_k), and curv[j] likewise of (float)(e_jk x h_k x e_jk). x is
// n x K.
template <typename Coef>
inline __attribute__((always_inline)) void AddGaussNewtonTerms(int n, int K, const float* x,
                                                               const double* mean,
                                                               const double* og,
                                                               const double* hess, float* grad,
                                                               float* curv, Coef coef) {
  for (int j = 0; j < n; ++j) {
    grad[j] = 0.0f;
    curv[j] = 0.0f;
  }
  for (int k = 0; k < K; ++k) {
    const double mk = mean[k];
    const double ogk = og[k];
    const double hk = hess[k];
    for (int j = 0; j < n; ++j) {
      const double e = (static_cast<double>(x[static_cast<size_t>(j) * K + k]) - mk) * coef(j);
      grad[j] += static_cast<float>(e * ogk);
      curv[j] += static_cast<float>(e * hk * e);
    }
  }
}

// What the pair-score derivatives read besides the buffers, fixed while the pair attention, the
// token weights and the residuals stand.
struct PairScoreTerms {
  const AttentionBuffers* buffers = nullptr;
  const float* pair_head_weights = nullptr;  // H
  const double* hess = nullptr;              // n x K
  double eta = 0.0;                          // eta_attn
  double inv_n = 1.0;                        // 1 / max(1, n)
  float eps = 0.0f;                          // (float) eps_damping
  // Head-diversity gradient Y ([h][p][m]) of the mean pair maps; empty when lambda_div is 0,
  // there is one head or no maps have been accumulated yet.
  std::vector<double> div_grad;
};

PairScoreTerms MakePairScoreTerms(const Config& config, const AttentionParams& params,
                                  const AttentionBuffers& buffers, const std::vector<double>& hess);

}  // namespace ferrowick
