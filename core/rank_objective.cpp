/*
 * Computes LambdaRank gradients and a 1 − NDCG metric over query groups given as prefix-summed row
 * boundaries. Init fills a discount table and copies the training set's boundaries, which
 * GetGradients and EvalMetric fall back to, so Init must run before either. Each query is handled
 * by GroupGradients or GroupNdcg with thread-local scratch buffers, so queries run in parallel
 * without allocating. Pairs with a higher and a lower label are weighted by the NDCG change from
 * swapping them. When capped, pairs are reservoir-sampled with a stream seeded from seed and the
 * query's first row, so the sample does not depend on thread scheduling.
 */
#include "core/rank_objective.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/random.h"

namespace ferrowick {

namespace {

// Below this many rows the gradient zeroing stays on one thread.
constexpr int32_t kParallelRows = 16384;
// Queries are handed out 16 at a time because their sizes, and so their costs, differ.
constexpr int kQueryChunk = 16;

// Example: label 3 gives gain 7, and label 0 gives gain 0.
double Gain(float label) { return std::pow(2.0, static_cast<double>(label)) - 1.0; }

// NaN ranks below every number so the orderings below stay strict weak orders.
double SortKey(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

// Per-thread buffers, reused across queries so the query loops do not allocate.
struct RankScratch {
  std::vector<int32_t> order;
  std::vector<int32_t> pos;
  std::vector<std::pair<int32_t, int32_t>> kept;
};

// thread_local gives each OpenMP thread its own buffers, so queries processed in parallel never
// share them.
RankScratch& Scratch() {
  thread_local RankScratch scratch;
  return scratch;
}

// Rows [start, start + m) into `order`, the first min(top, m) of them sorted by score descending,
// equal scores by lower row index first.
void OrderByScore(const double* scores, int32_t start, int32_t m, int32_t top,
                  std::vector<int32_t>& order) {
  order.resize(static_cast<size_t>(m));
  for (int32_t r = 0; r < m; ++r) order[r] = start + r;
  auto before = [scores](int32_t a, int32_t b) {
    const double ka = SortKey(scores[a]);
    const double kb = SortKey(scores[b]);
    return ka > kb || (ka == kb && a < b);
  };
  // Only the first top entries need ordering, so a partial sort is enough when top < m.
  if (top < m) {
    std::partial_sort(order.begin(), order.begin() + top, order.end(), before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
}

// Sum of gain x discount over the first min(top, m) rows ordered by label descending. Rows with
// equal labels have equal gains, so their order does not change the sum.
template <typename DiscountFn>
double IdealDcg(const float* labels, int32_t start, int32_t m, int32_t top,
                std::vector<int32_t>& order, DiscountFn discount) {
  const int32_t k = std::min(top, m);
  if (k <= 0) return 0.0;
  order.resize(static_cast<size_t>(m));
  for (int32_t r = 0; r < m; ++r) order[r] = start + r;
  auto before = [labels](int32_t a, int32_t b) {
    const double ka = SortKey(static_cast<double>(labels[a]));
    const double kb = SortKey(static_cast<double>(labels[b]));
    return ka > kb || (ka == kb && a < b);
  };
  if (k < m) {
    std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  double dcg = 0.0;
  for (int32_t i = 0; i < k; ++i) dcg += Gain(labels[order[i]]) * discount(i);
  return dcg;
}

}  // namespace

double LambdaRankObjective::Discount(int64_t i) const {
  // Positions past the table come from queries larger than the training set, and use the same
  // 1/log2(i+2); e.g. i = 0 gives 1, i = 2 gives 0.5.
  if (i < static_cast<int64_t>(discount.size())) return discount[static_cast<size_t>(i)];
  return 1.0 / std::log2(static_cast<double>(i) + 2.0);
}

void LambdaRankObjective::Init(const Dataset& train) {
  // Only positions below the query size are ever read, so the table need not outgrow the data;
  // later positions (larger validation queries) use the same formula directly.
  const int64_t t = Truncation();
  const int64_t rows = train.num_data > 0 ? train.num_data : 0;
  // Example: truncation 10 with 1000 training rows gives a table of 12 entries.
  const int64_t size = std::min(t, rows) + 2;
  discount.assign(static_cast<size_t>(size), 0.0);
  for (int64_t i = 0; i < size; ++i) {
    discount[static_cast<size_t>(i)] = 1.0 / std::log2(static_cast<double>(i) + 2.0);
  }
  group_boundaries = train.group_boundaries;
}

std::vector<double> LambdaRankObjective::InitScores(const Dataset& train) const {
  return std::vector<double>(static_cast<size_t>(train.num_data > 0 ? train.num_data : 0), 0.0);
}

void LambdaRankObjective::GroupGradients(const double* scores, const float* labels,
                                         const float* weights, int32_t start, int32_t end,
                                         double* grad, double* hess) const {
  const int32_t m = end - start;
  // A one-row query has no pairs; returning here also skips the h_min floor, so its gradient and
  // hessian stay 0.
  if (m < 2) return;
  const int32_t T = Truncation();
  RankScratch& sc = Scratch();

  const double max_dcg =
      IdealDcg(labels, start, m, T, sc.order, [this](int32_t i) { return Discount(i); });
  // A query whose ideal DCG is near zero, such as one with all labels 0, adds nothing and also
  // keeps hessians of 0.
  if (max_dcg < 1e-15) return;

  // All m rows are sorted so that every row gets a position; pos maps a row's offset in the query
  // to its rank.
  OrderByScore(scores, start, m, m, sc.order);
  sc.pos.resize(static_cast<size_t>(m));
  for (int32_t p = 0; p < m; ++p) sc.pos[static_cast<size_t>(sc.order[p] - start)] = p;

  const double sigma = sigma_rank;
  // Ranks at or past the truncation have discount 0, so a pair with both rows there gets d_ndcg 0
  // and no update.
  auto D = [this, T](int32_t p) { return p < T ? Discount(p) : 0.0; };
  auto process = [&](int32_t i, int32_t j) {
    // i holds the higher label; rho approaches 1 when j outscores i, so misordered pairs get the
    // largest lambda.
    const double rho = 1.0 / (1.0 + std::exp(sigma * (scores[i] - scores[j])));
    const double d_ndcg =
        std::fabs((Gain(labels[i]) - Gain(labels[j])) *
                  (D(sc.pos[static_cast<size_t>(i - start)]) -
                   D(sc.pos[static_cast<size_t>(j - start)]))) /
        max_dcg;
    const double lambda = sigma * d_ndcg * rho;
    const double h = sigma * sigma * d_ndcg * rho * (1.0 - rho);
    const double wi = weights ? static_cast<double>(weights[i]) : 1.0;
    const double wj = weights ? static_cast<double>(weights[j]) : 1.0;
    // The higher-labelled row i gets a negative gradient and j a positive one of the same lambda,
    // each scaled by its own weight.
    grad[i] -= wi * lambda;
    grad[j] += wj * lambda;
    hess[i] += wi * h;
    hess[j] += wj * h;
  };

  // Without a cap every ordered pair with labels[i] > labels[j] is processed, which is quadratic
  // in the query size; equal labels form no pair.
  if (max_pairs_per_group <= 0) {
    for (int32_t i = start; i < end; ++i) {
      for (int32_t j = start; j < end; ++j) {
        if (labels[i] > labels[j]) process(i, j);
      }
    }
  } else {
    const size_t cap = static_cast<size_t>(max_pairs_per_group);
    // The stream depends only on seed and the query's first row, so a query samples the same pairs
    // whichever thread runs it.
    Xorshift128Plus rng = SeedStream(seed * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(start) +
                                     0x9E3779B97F4A7C17ULL);
    sc.kept.clear();
    uint64_t seen = 0;
    for (int32_t i = start; i < end; ++i) {
      for (int32_t j = start; j < end; ++j) {
        if (!(labels[i] > labels[j])) continue;
        ++seen;
        // Reservoir sampling: the first cap pairs are kept, then the seen-th pair takes a random
        // slot with probability cap/seen. Example: with cap 100, the 200th pair replaces one when
        // trunc(u·200) < 100, half the time.
        if (sc.kept.size() < cap) {
          sc.kept.emplace_back(i, j);
        } else {
          const double u = rng.NextUniform();
          const uint64_t slot = static_cast<uint64_t>(u * static_cast<double>(seen));
          if (slot < cap) sc.kept[static_cast<size_t>(slot)] = std::make_pair(i, j);
        }
      }
    }
    for (const auto& pr : sc.kept) process(pr.first, pr.second);
  }

  // Every row of the query gets a hessian of at least h_min, including rows that joined no pair.
  for (int32_t r = start; r < end; ++r) hess[r] = std::max(hess[r], h_min);
}

void LambdaRankObjective::GetGradients(const double* scores, int32_t n, const float* labels,
                                       const float* weights, double* grad, double* hess) const {
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
  for (int32_t i = 0; i < n; ++i) {
    grad[i] = 0.0;
    hess[i] = 0.0;
  }
  // With no boundaries the whole set is treated as one query.
  if (group_boundaries.size() < 2) {
    GroupGradients(scores, labels, weights, 0, n, grad, hess);
    return;
  }
  const int32_t G = static_cast<int32_t>(group_boundaries.size()) - 1;
  const int32_t* b = group_boundaries.data();
#pragma omp parallel for schedule(dynamic, kQueryChunk)
  for (int32_t g = 0; g < G; ++g) {
    GroupGradients(scores, labels, weights, b[g], b[g + 1], grad, hess);
  }
}

double LambdaRankObjective::GroupNdcg(const double* scores, const float* labels, int32_t start,
                                      int32_t end) const {
  const int32_t m = end - start;
  if (m <= 0) return 0.0;
  const int32_t k = std::min(Truncation(), m);
  RankScratch& sc = Scratch();
  double dcg = 0.0;
  if (k > 0) {
    OrderByScore(scores, start, m, k, sc.order);
    for (int32_t i = 0; i < k; ++i) dcg += Gain(labels[sc.order[i]]) * Discount(i);
  }
  // IdealDcg reuses the same scratch order, so it has to run after the DCG loop has finished
  // reading it.
  const double idcg =
      IdealDcg(labels, start, m, k, sc.order, [this](int32_t i) { return Discount(i); });
  // A query with ideal DCG 0 scores NDCG 0, so it adds a full 1 to the averaged loss.
  return idcg > 0.0 ? dcg / idcg : 0.0;
}

double LambdaRankObjective::EvalMetric(const double* scores, int32_t n, const float* labels,
                                       const std::vector<int32_t>* given) const {
  // Passed boundaries with at least two entries take precedence; otherwise the training boundaries
  // copied in Init are used.
  const std::vector<int32_t>& b =
      (given != nullptr && given->size() >= 2) ? *given : group_boundaries;
  if (b.size() < 2) return 1.0 - GroupNdcg(scores, labels, 0, n);
  // The last boundary is the row count the boundaries describe, so it must equal n.
  if (b.back() != n) {
    throw DataError("EvalMetric: group boundaries do not match the evaluated dataset size");
  }
  const size_t G = b.size() - 1;
  // Fixed-chunk summation keeps the metric bit-identical for any thread count; 64 is the cost hint
  // given per query.
  const double s = DeterministicSum64(G, 64, [&](size_t g) {
    return GroupNdcg(scores, labels, b[g], b[g + 1]);
  });
  // Example: two queries with NDCG 0.8 and 0.6 give 1 − 0.7 = 0.3.
  return 1.0 - s / static_cast<double>(G);
}

}  // namespace ferrowick
