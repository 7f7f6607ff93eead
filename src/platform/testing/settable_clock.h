#pragma once

#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace nuvari {

// A clock for tests: both readings stand still until the test sets or advances them. Safe to read
// from other threads while the test moves it.
class SettableClock final : public Clock {
 public:
  explicit SettableClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                             std::chrono::seconds{1'700'000'000}})
      : now_(start) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }

  // Moves the wall clock to `instant`; the steady clock does not follow a jump of the wall clock.
  void set(std::chrono::system_clock::time_point instant) {
    std::lock_guard lock(mutex_);
    now_ = instant;
  }

  // Moves both clocks forward by `step`.
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace nuvari
