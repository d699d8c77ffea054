#pragma once
// Shared state of the attention refits of one boosting iteration: the objects every refit block
// reads and writes, the training rows bucketed by leaf, the second-order refit objective Q and
// the leaf-value block.
#include <cstdint>
#include <vector>

#include "engine/attention/attention_buffers.h"
#include "engine/attention/attention_params.h"

namespace ferrowick {

struct Config;

// Rows of every tree grouped by leaf. Tree b (0..T-1 the token trees, T the gate tree) lists the
// rows of leaf l at rows[b][offsets[b][l]] .. rows[b][offsets[b][l + 1] - 1], ascending.
struct LeafBuckets {
  int32_t num_tokens = 0;
  std::vector<int32_t> leaves;                // L_0 .. L_{T-1}, then G
  std::vector<std::vector<int32_t>> offsets;  // per tree: L_b + 1 prefix entries
  std::vector<std::vector<int32_t>> rows;     // per tree: n entries (tree 0: none with pairs)
  // With one token and one output, optionally: token tree 0's (gradient, hessian) pairs in bucket
  // order (leaf by leaf, rows ascending; 2 entries per row; not owned) and the first row of each
  // leaf (-1 when empty). Given only while every row's value weight and delta are those of its
  // token leaf (one token, one head, one gate leaf, no pair mixing); the leaf-value refit then
  // forms a leaf's sums from its pairs and one of its rows.
  const double* token_pairs = nullptr;
  std::vector<int32_t> first_rows;
};

// Stable counting sort of rows 0 .. n-1 by leaf[i]: offsets gets num_leaves + 1 prefix entries,
// rows (n entries) the row ids of each leaf in ascending order. Rows whose leaf is outside
// [0, num_leaves) are left out, and the entries they would take stay 0.
void BucketRowsByLeaf(const int16_t* leaf, size_t n, int num_leaves, std::vector<int32_t>& offsets,
                      std::vector<int32_t>& rows);

// The offsets of BucketRowsByLeaf; pairs (room for 2 n entries) gets (grad[i], hess[i]) of each
// bucketed row i in bucket order and first_rows the lowest row of each leaf (-1 when empty).
void BucketPairsByLeaf(const int16_t* leaf, size_t n, int num_leaves, const double* grad,
                       const double* hess, std::vector<int32_t>& offsets, double* pairs,
                       std::vector<int32_t>& first_rows);

// SumByBucket for one output over leaf-ordered (gradient, hessian) pairs: the same sums.
void SumPairsByBucket(const std::vector<int32_t>& offsets, const double* pairs, double* grad_sums,
                      double* hess_sums);

// Per leaf of one bucketed tree, the sums of the K gradients and hessians of its rows in
// ascending row order; grad_sums and hess_sums hold L x K entries (L = offsets.size() - 1).
void SumByBucket(const std::vector<int32_t>& offsets, const std::vector<int32_t>& rows, int K,
                 const double* grad, const double* hess, double* grad_sums, double* hess_sums);

// Per token tree, the sums over all rows of each leaf, in ascending row order, of the K gradients
// and hessians: grad[p][l x K + k] and hess[p][l x K + k]. The disagreement target and the leaf
// values' start both use them.
struct TokenLeafSums {
  std::vector<std::vector<double>> grad;
  std::vector<std::vector<double>> hess;
};

// The sums of the buckets' token trees (entries 0 .. num_tokens - 1).
void SumTokenLeaves(const LeafBuckets& buckets, int K, const double* grad, const double* hess,
                    TokenLeafSums& sums);

// Stable counting sort of the rows of every tree by the leaf stored in buffers.leaf_index.
// Rows whose leaf is outside [0, L_b) are left out.
void BuildLeafBuckets(LeafBuckets& buckets, const AttentionBuffers& buffers, int num_tokens,
                      int gate_leaves, const std::vector<int32_t>& leaves_per_token, int num_rows);

// The token leaves of every row, row-major (n x T) from the buffers' leaf_index: a row's leaves
// are then one load away.
void RowMajorLeaves(const AttentionBuffers& buffers, int num_tokens, std::vector<int16_t>& out);

// Non-owning view of the objects of one iteration plus the leaf buckets. Lives on the stack of
// one boosting iteration; every referenced object outlives it.
struct RefitState {
  const Config* config = nullptr;
  const std::vector<double>* grad = nullptr;  // n x K
  const std::vector<double>* hess = nullptr;  // n x K
  AttentionBuffers* buffers = nullptr;
  AttentionParams* params = nullptr;
  const AttentionContext* context = nullptr;
  ScoreLut* score_lut = nullptr;
  PairLut* pair_lut = nullptr;
  LeafBuckets buckets;
  std::vector<int16_t> row_leaves;  // n x T, formed on first use in the iteration
  // For the leaf-value refit with one output and a team: one token's row terms of its leaf sums,
  // 2 per row, by row.
  std::vector<double, UninitializedAllocator<double>> leaf_terms;
  int32_t num_rows = 0;
  // Whether a later block reads the value weights and score derivatives that the forward passes
  // of this refit step leave; false in the iteration's last refit step, whose passes then skip
  // them (nothing after the step reads them).
  bool derivatives_needed = true;
  // Whether anything reads the output_grad that the leaf-value refit's row update leaves. With
  // leaf-ordered pairs its sums do not, so a caller whose later blocks do not either (tier 0:
  // each forward pass forms it anew) clears this and the update writes delta alone.
  bool output_grad_needed = true;
  // The value the last RefitObjective call returned (set once there was one).
  mutable double last_objective = 0.0;
  mutable bool has_last_objective = false;

  RefitState(const Config& config, const std::vector<double>& grad, const std::vector<double>& hess,
             AttentionBuffers& buffers, AttentionParams& params, const AttentionContext& context,
             ScoreLut& score_lut, PairLut& pair_lut);

  // Fills the buckets from the buffers' leaf assignment (fixed for the whole iteration).
  void BucketRows();
};

// Q = data and entropy terms over rows (64 fixed slices added in order) plus the ridge terms on
// leaf values, gate queries or scores, token keys and pair queries and keys. Uses the buffers as
// they stand.
double RefitObjective(const RefitState& state);

// One row's data term (K outputs) and, with lambda_ent > 0, its entropy term (HT weights): the
// value that Q adds into the row's slice.
inline double RefitRowTerm(size_t K, size_t HT, double lambda_ent, const double* delta,
                           const double* grad, const double* hess, const float* att,
                           const float* log_att) {
  double data = 0.0;
  for (size_t k = 0; k < K; ++k) {
    const double d = delta[k];
    const double h = hess[k];
    const double g = grad[k];
    data += 0.5 * h * (d * d) + d * g;
  }
  double row = data;
  if (lambda_ent > 0.0) {
    double ent = 0.0;
    for (size_t j = 0; j < HT; ++j) {
      ent += static_cast<double>(att[j]) * lambda_ent * static_cast<double>(log_att[j]);
    }
    row += ent;
  }
  return row;
}

// Q from its rows' part (the 64 slice sums added in order): the ridge terms of the state's
// parameters added to rows_term in Q's order.
double AddRefitRidges(const RefitState& state, double rows_term);

// With leaf-ordered pairs (see LeafBuckets), at one gate leaf, without pair mixing, score
// derivatives or stored token outputs, and when nothing reads output_grad: the forward pass that
// AttentionForward makes with token_attention (not uniform) and value_weights as given, followed
// by RefitObjective, in one row pass. Every row of a leaf carries that leaf's values, so they are
// formed once per leaf; delta and token_weights are stored for every row, attention,
// log_attention and value_weights only at each leaf's first row (the only row the by-leaf forms
// read), and output_grad not at all. Returns false, changing nothing, where those conditions do
// not hold.
bool SingleTokenForwardObjective(const RefitState& state, bool value_weights, double* q);

// One Newton step per token leaf, token after token, keeping delta and output_grad exact.
void RefitLeafValues(RefitState& state);

}  // namespace ferrowick
