#pragma once
// The training loss of an episode: the weighted mean over its query rows of the halved squared
// error on standardised labels (regression), the logistic loss of one logit (binary) or the
// softmax cross-entropy (multiclass). Context rows carry no loss.
#include "icl/episode_forward.h"
#include "icl/icl_model.h"

namespace ferrowick {

// The loss of the episode whose forward pass the workspace holds. When d_out is given it receives
// the loss gradient of the raw outputs (n_rows x n_out; 0 on context rows). An episode whose query
// weights do not sum to a positive value has loss 0 and a zero gradient.
double EpisodeLoss(const IclDims& dims, const IclModel& model, const IclEpisode& episode,
                   const IclWorkspace& workspace, float* d_out);

}  // namespace ferrowick
