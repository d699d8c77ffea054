#pragma once
// Per-record tables that make prediction cheap: every possible token score of an iteration
// (IterationLut) and, for the cross-sample row context, the context rows' outputs with their
// (tree, leaf) buckets (RowContextCache). The booster keeps both in a LutCache.
#include <cstdint>
#include <vector>

namespace ferrowick {

struct IterationRecord;
class Booster;

struct IterationLut {
  // [h][p][g][l]: H x T x G x max_leaves; cells with l >= L_p are 0.
  std::vector<float> scores;
  // [h][p][m][l_p][l_m]: H x T x T x max_leaves x max_leaves, or empty.
  std::vector<float> pair_scores;
  int32_t max_leaves = 0;
};

// Empty (num_rows 0, vectors empty) = no row context for this record.
struct RowContextCache {
  int32_t num_rows = 0;   // C
  int32_t num_trees = 0;  // T + 1, the gate tree last
  std::vector<double> outputs;         // C x K: attention output of each context row
  std::vector<double> output_sum;      // K: sum of outputs over the context rows, in order
  std::vector<int32_t> leaf_offsets;   // T + 2: bucket (t, l) is leaf_offsets[t] + l
  std::vector<int32_t> csr_offsets;    // buckets + 1
  std::vector<int32_t> csr_members;    // context positions per bucket, ascending
  std::vector<double> decay;           // T + 2: exp(-j / tau)
};

struct LutCache {
  std::vector<IterationLut> luts;             // one per record
  std::vector<RowContextCache> row_caches;    // one per record
};

// Token score table of a record; the pair table only when with_pairs (and the record has pairs).
void BuildIterationLut(const IterationRecord& record, IterationLut& lut, bool with_pairs);

// Pair scores [h][p][m][l_p][l_m] = scale x (pair query . pair key) + pair bias, for the query
// positions hp = h * T + p in [hp_begin, hp_end), into a table of max_leaves leaves per side.
void FillPairScores(const IterationRecord& record, float scale, int32_t max_leaves,
                    int32_t hp_begin, int32_t hp_end, float* table);

// FillPairScores into the layout [p][m][l_p][l_m][h], the heads of a (token, leaf) pair side by
// side: the same values, for the attention block's gathers of several heads at once.
void FillPairScoresHeadsInner(const IterationRecord& record, float scale, int32_t max_leaves,
                              int32_t hp_begin, int32_t hp_end, float* table);

// Row-context cache of a record from the booster's model context rows; lut is the record's table.
void BuildRowContextCache(const Booster& booster, const IterationRecord& record,
                          const IterationLut& lut, RowContextCache& cache);

}  // namespace ferrowick
