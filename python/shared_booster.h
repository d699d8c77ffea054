#pragma once
// A Booster that several threads may call. The Booster serves one caller at a time (prediction
// builds its tables lazily, training and loading replace its model), so every call runs under this
// booster's own lock, one after another; calls on different boosters do not wait for each other.
// Kept free of Python so that the C++ tests can drive the same locking from plain threads.
#include <memory>
#include <mutex>
#include <utility>

#include "core/config.h"
#include "core/dataset.h"
#include "engine/booster.h"

namespace ferrowick {

class SharedBooster {
 public:
  // Constructs and validates the Booster; ConfigError leaves here.
  SharedBooster(const Config& config, std::shared_ptr<Dataset> train) : booster_(config, std::move(train)) {}

  SharedBooster(const SharedBooster&) = delete;
  SharedBooster& operator=(const SharedBooster&) = delete;

  // fn(booster) with the lock held; returns what fn returns. The lock is released before the
  // result or an exception leaves.
  template <typename Fn>
  decltype(auto) Run(Fn&& fn) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<Fn>(fn)(booster_);
  }

 private:
  std::mutex mutex_;
  Booster booster_;
};

}  // namespace ferrowick
