#include "engine/attention/line_search.h"

#include <cmath>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "engine/attention/attention_forward.h"

namespace ferrowick {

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

void RebuildTables(LineSearchState& state) {
  BuildScoreLut(*state.context, *state.params, *state.score_lut);
  if (state.config->tier >= 2) BuildPairLut(*state.context, *state.params, *state.pair_lut);
}

void Forward(LineSearchState& state, const AttentionForwardFlags& flags) {
  state.context->AttentionForward(*state.params, *state.score_lut, *state.pair_lut, *state.grad,
                                  *state.hess, *state.buffers, false, flags);
}

// A trial point: the attention, the pair mixing and what they feed, for Q.
constexpr AttentionForwardFlags kTrial{true, true, false, false, false, false, false};

// The pass that leaves the buffers as a full pass of the current parameters would. When the
// buffers already hold a trial pass of exactly these parameters, its attention, pair attention,
// token outputs, token weights, delta and residual are what a full pass would compute again, so
// only the value weights and score derivatives are added; and those only when a later block reads
// them.
AttentionForwardFlags CompleteFlags(const LineSearchState& state, bool have_trial) {
  const bool derivatives = state.refit->derivatives_needed;
  AttentionForwardFlags flags;
  flags.token_attention = !have_trial;
  flags.pair_mixing = !have_trial;
  flags.value_weights = derivatives;
  flags.score_derivatives = derivatives;
  flags.pair_derivatives = derivatives;
  return flags;
}

void Complete(LineSearchState& state, bool have_trial) {
  if (have_trial && !state.refit->derivatives_needed) return;
  Forward(state, CompleteFlags(state, have_trial));
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// True when every value that a blend writes is bitwise the same in a and b.
bool SameBlendedValues(const AttentionParams& a, const AttentionParams& b) {
  if (!SameBits(a.leaf_values, b.leaf_values) || !SameBits(a.gate_queries, b.gate_queries) ||
      !SameBits(a.token_keys, b.token_keys) || !SameBits(a.pair_queries, b.pair_queries) ||
      !SameBits(a.pair_keys, b.pair_keys) || !SameBits(a.head_logits, b.head_logits) ||
      !SameBits(a.pair_head_logits, b.pair_head_logits) ||
      !SameBits(a.head_weights, b.head_weights) ||
      !SameBits(a.pair_head_weights, b.pair_head_weights) ||
      a.token_bias.size() != b.token_bias.size() || a.pair_bias.size() != b.pair_bias.size()) {
    return false;
  }
  for (size_t h = 0; h < a.token_bias.size(); ++h) {
    if (!SameBits(a.token_bias[h], b.token_bias[h])) return false;
  }
  for (size_t h = 0; h < a.pair_bias.size(); ++h) {
    if (a.pair_bias[h].size() != b.pair_bias[h].size()) return false;
    for (size_t p = 0; p < a.pair_bias[h].size(); ++p) {
      if (!SameBits(a.pair_bias[h][p], b.pair_bias[h][p])) return false;
    }
  }
  return true;
}

}  // namespace

bool LineSearch(LineSearchState& state, double q0) {
  const Config& config = *state.config;
  const double q1 = RefitObjective(*state.refit);
  // Written so that a Q that is not a number counts as an increase.
  if (q1 <= q0 + 1e-12) return true;
  Log(Debug, "LineSearch: Q increased %.6g -> %.6g, backtracking", q0, q1);

  const AttentionParams proposal = *state.params;
  const double beta = config.beta_ls;
  // A blend that gives bitwise the parameters of the step before would rebuild its tables and
  // repeat its forward pass and Q, which failed, so it is skipped. This is the common case when
  // nothing after the leaf values moved a parameter: the snapshot and the proposal agree.
  AttentionParams evaluated;
  bool have_evaluated = false;
  for (int k = 1; k <= config.max_backtrack; ++k) {
    const double t = k == 2 ? beta * beta : std::pow(beta, static_cast<double>(k));
    state.params->Interpolate(state.snapshot, proposal, t);
    if (have_evaluated && SameBlendedValues(*state.params, evaluated)) continue;
    RebuildTables(state);
    // A trial point that is the snapshot itself (nothing after the leaf values moved it, as in a
    // warm-up iteration) is where the search ends whether it is accepted or rolls back, unless a
    // later, different point is accepted; its pass takes the value weights and score derivatives
    // at once.
    if (SameBlendedValues(*state.params, state.snapshot)) {
      double q;
      if (!SingleTokenForwardObjective(*state.refit, state.refit->derivatives_needed, &q)) {
        Forward(state, CompleteFlags(state, false));
        q = RefitObjective(*state.refit);
      }
      evaluated = *state.params;
      have_evaluated = true;
      if (q0 + 1e-12 >= q) {
        Log(Debug, "LineSearch: backtrack %d steps, Q=%.6g", k, q);
        return true;
      }
      continue;
    }
    // When nothing after this step reads the derivatives, an accepted trial leaves only what the
    // score update and the next iteration read (delta and the token weights), so its pass stores
    // nothing else and forms Q's rows as it goes.
    double q;
    if (state.refit->derivatives_needed) {
      Forward(state, kTrial);
      q = RefitObjective(*state.refit);
    } else {
      q = AddRefitRidges(*state.refit,
                         TrialForwardRowsTerm(*state.context, *state.params, *state.score_lut,
                                              *state.pair_lut, *state.grad, *state.hess,
                                              *state.buffers));
    }
    evaluated = *state.params;
    have_evaluated = true;
    if (q0 + 1e-12 >= q) {
      Log(Debug, "LineSearch: backtrack %d steps, Q=%.6g", k, q);
      Complete(state, true);
      return true;
    }
  }

  Log(Debug, "LineSearch: rollback to post-B1 state");
  *state.params = state.snapshot;
  RebuildTables(state);
  // When the last trial was the snapshot itself, its pass already is the full one.
  if (!(have_evaluated && SameBlendedValues(*state.params, evaluated))) Complete(state, false);
  return false;
}

}  // namespace ferrowick
