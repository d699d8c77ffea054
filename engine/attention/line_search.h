#pragma once
// Backtracking line search of one refit step: accept the refitted attention parameters when the
// refit objective has not risen, else try points on the line from the post-leaf-value snapshot
// towards them, else restore the snapshot. Leaves the buffers consistent with the parameters.
#include <vector>

#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_params.h"
#include "engine/attention/refit_state.h"

namespace ferrowick {

struct Config;

struct LineSearchState {
  const Config* config = nullptr;
  RefitState* refit = nullptr;
  AttentionParams* params = nullptr;
  AttentionBuffers* buffers = nullptr;
  const AttentionContext* context = nullptr;
  ScoreLut* score_lut = nullptr;
  PairLut* pair_lut = nullptr;
  const std::vector<double>* grad = nullptr;
  const std::vector<double>* hess = nullptr;
  AttentionParams snapshot;

  LineSearchState(const Config& config, RefitState& refit, AttentionParams& params,
                  AttentionBuffers& buffers, const AttentionContext& context, ScoreLut& score_lut,
                  PairLut& pair_lut, const std::vector<double>& grad,
                  const std::vector<double>& hess);

  // snapshot := the current parameters.
  void Snapshot();
};

// Returns true when the refitted parameters or a trial point were accepted, false after the
// rollback to the snapshot. q0 is the objective measured before the step's leaf-value block.
// When the refit state says no later block reads the derivatives (an iteration's last step), an
// accepted trial point brings only token_weights and delta up to date, which is all the score
// update and the next iteration read.
bool LineSearch(LineSearchState& state, double q0);

}  // namespace ferrowick
