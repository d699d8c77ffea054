#pragma once
// One iteration record's attention output for a block of prediction rows at once: the per-row
// values lie with the row innermost, so every step of the row evaluation runs across the rows as
// vector lanes. Each lane does exactly the operations of EvaluateAttentionRow, in its order, so
// the scores get the same bits.
#include <cstddef>
#include <cstdint>

namespace ferrowick {

struct IterationRecord;
struct IterationLut;
struct RowContextCache;

// Rows of one block (the prediction loop's block).
constexpr int kAttentionBlockRows = 16;

// Whether the block kernels take their AVX-512 form: where the attention kernels may use AVX2 and
// the exp runs use AVX-512, so capping either level (SetVectorIsaCap, SetExpVectorLevelCap) turns
// it off.
bool BlockUsesAvx512();

// Whether AddAttentionBlock covers the record: token scores from lut's table, pair scores (when
// the record has pairs) from a pair table of the caller's (has_pair_table) or lut's own, and no
// row context to blend. Contributions always take the row path.
bool AttentionBlockApplies(const IterationRecord& record, const IterationLut& lut,
                           bool has_pair_table, const RowContextCache& cache);

// Whether AddAttentionBlock, on the vector level of this CPU, forms the record's pair scores from
// its pair queries and keys when it is given a pair table, instead of reading the table.
bool AttentionBlockFormsPairScores(const IterationRecord& record);

// Adds learning_rate times the record's output to the scores of the m rows of a block (row j's
// values at scores + j * score_stride), as AccumulateIteration does row by row. Token p's leaf of
// row j is at leaves[p * leaf_stride + j] (the walks' output as it stands), row j's gate leaf at
// gates[j]. pair_table is as for
// EvaluateAttentionRow, or, when heads_inner, a table of FillPairScoresHeadsInner; pair_scale is
// the scale it was filled with, and every leaf of the rows lies within its record's leaf counts.
void AddAttentionBlock(const IterationRecord& record, const IterationLut& lut,
                       const float* pair_table, bool heads_inner, float pair_scale, double eta_attn,
                       double learning_rate, const int32_t* leaves, size_t leaf_stride,
                       const int32_t* gates, int m, double* scores, size_t score_stride);

}  // namespace ferrowick
