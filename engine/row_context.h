#pragma once
// Cross-sample row context of training: every training row's iteration output is blended with a
// kernel prediction from a fixed set of context rows. The kernel weights a context row by the
// number of the iteration's trees (token trees, then the gate tree) in which it shares the
// row's leaf; one blend step and one temperature per iteration come from a Newton step on the
// objective's second-order model.
#include <cstdint>
#include <vector>

namespace ferrowick {

struct Config;
struct AttentionBuffers;

// Working state of the row context for one training run; the trainer keeps it between
// iterations. row_to_context is built by the first blend of a run, the rest by every blend.
struct RowContextState {
  std::vector<int32_t> row_to_context;      // n: position in the context rows, or -1
  std::vector<int32_t> leaf_offsets;        // N + 1: bucket (t, l) = leaf_offsets[t] + l
  std::vector<int32_t> csr_offsets;         // buckets + 1
  std::vector<int32_t> csr_members;         // context positions per bucket, ascending
  std::vector<int32_t> csr_cursor;          // fill positions while csr_members is built
  std::vector<double> context_outputs;      // C x K: delta of each context row
  std::vector<double> context_output_sum;   // K
  std::vector<int32_t> row_group;           // n: signature group of each row
  std::vector<int32_t> group_rows;          // first row of each group
  std::vector<double> group_predictions;    // groups x nc x K
  std::vector<double> context_predictions;  // C x nc x K (each without itself)
  std::vector<uint8_t> group_valid;         // groups x nc
  std::vector<uint8_t> context_valid;       // C x nc

  // Temperature candidates of the current blend and their decay tables exp(-j / tau[c]),
  // [c][j] for j = 0 .. N.
  int32_t num_candidates = 0;
  double tau[3] = {1.0, 1.0, 1.0};
  std::vector<double> decay;
};

// Blends the row context into buffers.delta and sets the iteration's step and temperature.
// leaf_counts: the token trees' leaf counts followed by the gate tree's (N entries). Reads the
// buffers' leaf_index and delta and the objective's grad and hess (row-major n x K); uses the
// config's row_tau and row_tau_search. context_rows must not be empty.
void RowContextBlend(const std::vector<int32_t>& leaf_counts, const Config& config,
                     const std::vector<int32_t>& context_rows, const std::vector<double>& grad,
                     const std::vector<double>& hess, AttentionBuffers& buffers,
                     RowContextState& state, float& row_context_step, float& row_context_tau);

// Kernel prediction of training row `row` for every temperature candidate of the current blend,
// leaving out context position self (-1: none). out: nc x K, valid: nc bytes. counts (one byte
// per context row) must be all zero on entry and is all zero again on return; touched is scratch.
void PredictFromContextRows(const RowContextState& state, const AttentionBuffers& buffers,
                            int32_t row, int32_t self, uint8_t* counts,
                            std::vector<int32_t>& touched, double* out, uint8_t* valid);

}  // namespace ferrowick
