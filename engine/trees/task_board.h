#pragma once
// Work that the threads growing trees side by side hand to each other. A tree's histogram pass
// is cut into tasks that any thread may run; a thread whose own trees are done runs the tasks
// that the others post instead of waiting for them. What a task computes never depends on the
// thread that runs it.
#include <atomic>
#include <cstddef>
#include <memory>

namespace ferrowick {

class TaskBoard {
 public:
  // One slot for every tree that may grow at a time.
  explicit TaskBoard(int slots);
  TaskBoard(const TaskBoard&) = delete;
  TaskBoard& operator=(const TaskBoard&) = delete;

  // Runs body(i) for every i below count, on the calling thread and on any helping one, and
  // returns once every call has returned. Only one thread posts to a slot; body must not throw.
  template <typename Body>
  void Run(int slot, int count, Body& body) {
    Post(slot, count, [](void* b, int i) { (*static_cast<Body*>(b))(i); }, &body);
  }

  // Runs posted tasks until `busy` reaches zero.
  void Help(const std::atomic<int>& busy);

 private:
  struct alignas(64) Job {
    std::atomic<int> next{0};
    std::atomic<int> users{0};  // helpers inside the slot
    std::atomic<bool> open{false};
    int count = 0;
    void (*call)(void*, int) = nullptr;
    void* body = nullptr;
  };

  void Post(int slot, int count, void (*call)(void*, int), void* body);
  // Claims and runs the job's tasks until none is left; true when it ran one.
  static bool Drain(Job& job);

  int num_slots_;
  std::unique_ptr<Job[]> jobs_;
};

}  // namespace ferrowick
