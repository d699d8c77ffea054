#pragma once
// Row evaluation of one iteration record and its accumulation into a row's scores. The
// Booster's Predict, PredictContrib and PredictNeighbors are defined alongside.
#include <cstdint>

namespace ferrowick {

struct IterationRecord;
struct IterationLut;
struct RowContextCache;
class Booster;

// The record's attention output for one row (K values written to out). token_leaves holds the
// row's leaf in each token tree, gate_leaf its gate leaf. When contributions is given, the
// row's combined token weights are added to it (T floats). lut may be null: scores are then
// computed from the stored queries and keys. pair_table, when given (with lut), holds the pair
// scores [h][p][q][l_p][l_q] with lut's max_leaves, filled by FillPairScores with the per-row
// scale, so that a lookup gives the bits of the per-row computation.
void EvaluateAttentionRow(const Booster& booster, const IterationRecord& record,
                          const int16_t* token_leaves, int gate_leaf, double* out,
                          float* contributions, const IterationLut* lut,
                          const float* pair_table = nullptr);

// Adds learning_rate times the record's output (with the row context blended in when the record
// carries one and cache is given) to the K values of scores.
void AccumulateIteration(const Booster& booster, const IterationRecord& record,
                         const int16_t* token_leaves, int gate_leaf, double* scores,
                         float* contributions, const IterationLut* lut,
                         const RowContextCache* cache, const float* pair_table = nullptr);

// Sets the default thread count of the parallel loops to num_threads when it is positive. The
// count is capped at max(64, 4 x processors): results do not depend on it, and the runtime would
// take the process down trying to start an absurd number of threads.
void ApplyNumThreads(int32_t num_threads);

}  // namespace ferrowick
