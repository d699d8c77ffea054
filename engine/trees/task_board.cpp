#include "engine/trees/task_board.h"

#include <thread>

#include <immintrin.h>

namespace ferrowick {

namespace {

// Spins a while, then gives the processor up between looks, so that a waiting thread does not
// hold up the ones it waits for where threads outnumber processors.
class Backoff {
 public:
  void Wait() {
    if (++spins_ < 4096) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  void Reset() { spins_ = 0; }

 private:
  int spins_ = 0;
};

}  // namespace

TaskBoard::TaskBoard(int slots) : num_slots_(slots), jobs_(new Job[static_cast<size_t>(slots)]) {}

bool TaskBoard::Drain(Job& job) {
  // Looking costs less than claiming, which takes the line from the threads at work.
  if (job.next.load(std::memory_order_relaxed) >= job.count) return false;
  bool ran = false;
  for (int i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.count;
       i = job.next.fetch_add(1, std::memory_order_relaxed)) {
    job.call(job.body, i);
    ran = true;
  }
  return ran;
}

void TaskBoard::Post(int slot, int count, void (*call)(void*, int), void* body) {
  Job& job = jobs_[static_cast<size_t>(slot)];
  // No helper is inside the slot now (the last post waited for them), so its fields are the
  // owner's until it opens.
  job.count = count;
  job.call = call;
  job.body = body;
  job.next.store(0, std::memory_order_relaxed);
  job.open.store(true);
  Drain(job);
  // Every task is claimed now, and a helper that claimed one stays in the slot until it has run
  // it. The close and the look at the helpers are ordered against a helper's coming in and its
  // look at the slot (all sequentially consistent): either the helper sees the slot closed, or
  // the owner sees the helper and waits for it, so no helper reads a later post's fields.
  job.open.store(false);
  Backoff backoff;
  while (job.users.load() != 0) backoff.Wait();
}

void TaskBoard::Help(const std::atomic<int>& busy) {
  Backoff backoff;
  while (busy.load(std::memory_order_acquire) > 0) {
    bool ran = false;
    for (int s = 0; s < num_slots_; ++s) {
      Job& job = jobs_[static_cast<size_t>(s)];
      if (!job.open.load(std::memory_order_relaxed)) continue;
      job.users.fetch_add(1);
      // Open once this thread is in: its fields are those of the open job, and the owner waits
      // for this thread before it reuses them.
      if (job.open.load()) ran = Drain(job) || ran;
      // Releases the tasks' results to the owner.
      job.users.fetch_sub(1, std::memory_order_release);
    }
    if (ran) {
      backoff.Reset();
    } else {
      backoff.Wait();
    }
  }
}

}  // namespace ferrowick
