#pragma once
// Carries an exception out of an OpenMP parallel region: the first failure of any thread is kept,
// the other threads skip their remaining work, and the calling thread rethrows it after the region
// (an allocation failure as std::bad_alloc). An exception must never leave a region on its own:
// that would terminate the process.
#include <atomic>
#include <exception>
#include <mutex>
#include <new>

namespace ferrowick {

class ParallelGuard {
 public:
  // Runs body, recording what it throws; false when this or another thread has failed.
  template <typename Body>
  bool Run(Body&& body) {
    if (failed_.load(std::memory_order_relaxed)) return false;
    try {
      body();
      return true;
    } catch (const std::bad_alloc&) {
      Record(nullptr, true);
    } catch (...) {
      Record(std::current_exception(), false);
    }
    return false;
  }

  bool Failed() const { return failed_.load(std::memory_order_relaxed); }

  // On the calling thread, after the region.
  void Rethrow() const {
    if (!failed_.load()) return;
    if (bad_alloc_) throw std::bad_alloc();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void Record(std::exception_ptr error, bool bad_alloc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_.load()) {
      error_ = error;
      bad_alloc_ = bad_alloc;
      failed_.store(true);
    }
  }

  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
  bool bad_alloc_ = false;
};

}  // namespace ferrowick
