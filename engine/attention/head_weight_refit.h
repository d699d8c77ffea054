#pragma once
// Damped Newton steps on the head-mixing logits (and, at tier >= 2 with pairwise mixing, on the
// pair head logits), followed by a forward pass for the new head weights.
#include <vector>

#include "engine/attention/refit_state.h"

namespace ferrowick {

void RefitHeadLogits(RefitState& state);

// The 64 slice sums of the pair-head-logit gradient and curvature ([slice][h], 64 x H each) that
// RefitHeadLogits steps on, from the buffers as they stand; the token counts 4, 8 and 16 have
// forms of their own, which give the bytes of the general body.
void PairHeadLogitSlices(const RefitState& state, std::vector<double>& gsum,
                         std::vector<double>& csum);

// The same sums by the general body, for any token count.
void PairHeadLogitSlicesGeneral(const RefitState& state, std::vector<double>& gsum,
                                std::vector<double>& csum);

}  // namespace ferrowick
