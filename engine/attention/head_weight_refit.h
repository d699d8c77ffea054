#pragma once
// Damped Newton steps on the head-mixing logits (and, at tier >= 2 with pairwise mixing, on the
// pair head logits), followed by a forward pass for the new head weights.
#include <vector>

#include "engine/attention/refit_state.h"

namespace ferrowick {

void RefitHeadLogits(RefitState& state);

// The 64 slice sums ([slice][h], 64 x H each) of the head-logit gradient and curvature and, when
// asked for, of the pair-head-logit ones, that RefitHeadLogits steps on.
struct HeadLogitSlices {
  std::vector<double> head_grad;
  std::vector<double> head_curv;
  std::vector<double> pair_grad;  // empty without the pair sums
  std::vector<double> pair_curv;
};

// The sums from the buffers as they stand, in one pass over the rows; the token counts 4, 8 and
// 16 have forms of their own, which give the bytes of the general bodies.
void SumHeadLogitSlices(const RefitState& state, bool pairs, HeadLogitSlices& out);

// The same sums by the general bodies, for any token count.
void SumHeadLogitSlicesGeneral(const RefitState& state, bool pairs, HeadLogitSlices& out);

}  // namespace ferrowick
