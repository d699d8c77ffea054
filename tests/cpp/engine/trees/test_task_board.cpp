#include "engine/trees/task_board.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <vector>

using namespace ferrowick;

// Owners post job after job, of every size from none to more tasks than threads, while helpers
// take what they can: when Run returns, each of its tasks has run exactly once, and no task of an
// earlier job runs late into a reused slot.
TEST(TaskBoard, EveryTaskRunsOnceBeforeRunReturns) {
  constexpr int kOwners = 3;
  constexpr int kHelpers = 3;
  constexpr int kJobs = 300;
  TaskBoard board(kOwners);
  std::atomic<int> busy{kOwners};
  std::vector<int> failures(kOwners, 0);
#pragma omp parallel num_threads(kOwners + kHelpers)
  {
    const int t = omp_get_thread_num();
    if (t < kOwners) {
      for (int j = 0; j < kJobs; ++j) {
        const int count = (j * 7 + t) % 23;
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        for (auto& r : runs) r.store(0);
        // Long enough that a helper is often still at a task when the owner runs out of them.
        auto body = [&runs](int i) {
          volatile int spin = 0;
          for (int k = 0; k < 2000; ++k) spin = spin + k;
          runs[static_cast<size_t>(i)].fetch_add(1);
        };
        board.Run(t, count, body);
        for (auto& r : runs) failures[static_cast<size_t>(t)] += r.load() != 1;
      }
      busy.fetch_sub(1);
    }
    board.Help(busy);
  }
  for (int t = 0; t < kOwners; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "owner " << t;
}
