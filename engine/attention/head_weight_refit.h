#pragma once
// Damped Newton steps on the head-mixing logits (and, at tier >= 2 with pairwise mixing, on the
// pair head logits), followed by a forward pass for the new head weights.
#include "engine/attention/refit_state.h"

namespace ferrowick {

void RefitHeadLogits(RefitState& state);

}  // namespace ferrowick
