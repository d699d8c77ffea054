/*
 * Backtracks an attention parameter step that raised the refit objective Q. LineSearchState keeps
 * pointers to caller-owned configuration, parameters, tables and buffers, plus the copy that
 * Snapshot takes. Snapshot must run before the proposed step is applied, because LineSearch blends
 * that copy with the current parameters. LineSearch accepts the proposal, tries shorter steps, or
 * restores the snapshot; whenever it changes the parameters it ends with a full forward pass.
 */
#include "engine/line_search.h"

#include <cmath>

#include "core/config.h"
#include "core/log.h"
#include "engine/attention_forward.h"

namespace ferrowick {

// Only addresses are kept, so every referenced object must outlive the state.
LineSearchState::LineSearchState(const Config& config_in, RefitState& refit_in,
                                 AttentionParams& params_in, AttentionBuffers& buffers_in,
                                 const AttentionContext& context_in, ScoreLut& score_lut_in,
                                 PairLut& pair_lut_in, const std::vector<double>& grad_in,
                                 const std::vector<double>& hess_in)
    : config(&config_in),
      refit(&refit_in),
      params(&params_in),
      buffers(&buffers_in),
      context(&context_in),
      score_lut(&score_lut_in),
      pair_lut(&pair_lut_in),
      grad(&grad_in),
      hess(&hess_in) {}

void LineSearchState::Snapshot() { snapshot = *params; }

namespace {

// The pair table is rebuilt only from tier 2 on; below that it is left as it was.
void RebuildTables(LineSearchState& state) {
  BuildScoreLut(*state.context, *state.params, *state.score_lut);
  if (state.config->tier >= 2) BuildPairLut(*state.context, *state.params, *state.pair_lut);
}

// Trial steps run only token attention and pair mixing; value weights and the score and pair
// derivatives are computed for the step finally kept.
void Forward(LineSearchState& state, bool full) {
  AttentionForwardFlags flags;
  flags.token_attention = true;
  flags.pair_mixing = true;
  flags.value_weights = full;
  flags.score_derivatives = full;
  flags.pair_derivatives = full;
  state.context->AttentionForward(*state.params, *state.score_lut, *state.pair_lut, *state.grad,
                                  *state.hess, *state.buffers, false, flags);
}

}  // namespace

bool LineSearch(LineSearchState& state, double q0) {
  const Config& config = *state.config;
  // If the step is accepted here, no forward pass runs, so the buffers stay as the caller left
  // them.
  const double q1 = RefitObjective(*state.refit);
  // Written so that a Q that is not a number counts as an increase.
  if (q1 <= q0 + 1e-12) return true;
  Log(Debug, "LineSearch: Q increased %.6g -> %.6g, backtracking", q0, q1);

  // Copy of the proposed parameters, because each try overwrites *state.params.
  const AttentionParams proposal = *state.params;
  const double beta = config.beta_ls;
  for (int k = 1; k <= config.max_backtrack; ++k) {
    // Step fraction t = beta^k: with beta 0.5 the tries are 0.5, 0.25, 0.125 and so on, up to
    // max_backtrack of them.
    const double t = k == 2 ? beta * beta : std::pow(beta, static_cast<double>(k));
    state.params->Interpolate(state.snapshot, proposal, t);
    RebuildTables(state);
    Forward(state, false);
    const double q = RefitObjective(*state.refit);
    // Same 1e-12 tolerance as above; a Q that is not a number fails this test, so the next,
    // shorter step is tried.
    if (q0 + 1e-12 >= q) {
      Log(Debug, "LineSearch: backtrack %d steps, Q=%.6g", k, q);
      Forward(state, true);
      return true;
    }
  }

  // No fraction lowered Q: the exact snapshot is restored, and false tells the caller the step was
  // undone.
  Log(Debug, "LineSearch: rollback to post-B1 state");
  *state.params = state.snapshot;
  RebuildTables(state);
  Forward(state, true);
  return false;
}

}  // namespace ferrowick
