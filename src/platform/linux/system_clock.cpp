/*
 * Answers wall-clock and monotonic time straight from the standard clocks, through one stateless
 * object built on first use and shared by its callers.
 */
#include "platform/clock.h"

namespace nuvari {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace nuvari
