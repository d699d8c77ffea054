#pragma once
// LambdaRank: pairwise gradients inside each query group, weighted by the NDCG change of swapping
// the pair. Metric: 1 - mean NDCG@T over the queries.
#include <cstdint>
#include <vector>

#include "core/objective.h"

namespace ferrowick {

class LambdaRankObjective : public Objective {
 public:
  LambdaRankObjective(double sigma_rank, int32_t ndcg_truncation, int32_t max_pairs_per_group,
                      double h_min, uint64_t seed)
      : sigma_rank(sigma_rank),
        ndcg_truncation(ndcg_truncation),
        max_pairs_per_group(max_pairs_per_group),
        h_min(h_min),
        seed(seed) {}

  // Builds the discount table and copies the training query boundaries.
  void Init(const Dataset& train) override;
  std::vector<double> InitScores(const Dataset& train) const override;
  void GetGradients(const double* scores, int32_t n, const float* labels, const float* weights,
                    double* grad, double* hess) const override;
  // Uses the given boundaries when they hold at least 2 entries, else the training ones.
  // Throws DataError when the last boundary is not n.
  double EvalMetric(const double* scores, int32_t n, const float* labels,
                    const std::vector<int32_t>* group_boundaries) const override;
  std::string MetricName() const override { return "ndcg"; }
  bool NeedsGroups() const override { return true; }

  // Adds the pairwise gradients of rows [start, end) into grad and hess (weights may be null).
  void GroupGradients(const double* scores, const float* labels, const float* weights,
                      int32_t start, int32_t end, double* grad, double* hess) const;
  // NDCG@T of rows [start, end); 0 when the range is empty or has no ideal gain.
  double GroupNdcg(const double* scores, const float* labels, int32_t start, int32_t end) const;

  double sigma_rank;
  int32_t ndcg_truncation;
  int32_t max_pairs_per_group;
  double h_min;
  uint64_t seed;
  std::vector<double> discount;  // 1 / log2(i + 2)
  std::vector<int32_t> group_boundaries;

 private:
  // Cut-off actually used: a negative truncation behaves as 0.
  int32_t Truncation() const { return ndcg_truncation > 0 ? ndcg_truncation : 0; }
  double Discount(int64_t i) const;
};

}  // namespace ferrowick
