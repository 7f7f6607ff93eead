#pragma once

#include <chrono>

namespace nuvari {

// The time as the agent reads it: the wall clock for timestamps and expiry checks, the steady clock
// for waits and durations. Code that decides by time takes a Clock so that tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The machine's clocks.
const Clock& system_clock();

}  // namespace nuvari
