/*
 * Holds one process-wide end flag that wakes sleeping waits, and a per-thread callback run before
 * a long block. The flag only goes from untripped to tripped, so a wait begun after the trip
 * returns at once.
 */
#include "support/long_wait.h"

namespace nuvari {
namespace {

struct ThreadHook {
  LongWaitHook hook = nullptr;
  void* context = nullptr;
};

thread_local ThreadHook thread_hook;

}  // namespace

void EndSignal::trip() {
  std::lock_guard lock(mutex_);
  // A repeated trip keeps the first time, and a reader that sees the flag set also sees that time.
  if (!tripped()) tripped_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  tripped_.store(true, std::memory_order_release);
  changed_.notify_all();
}

bool EndSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return tripped(); });
}

bool EndSignal::tripped_for(std::chrono::steady_clock::duration span) const {
  if (!tripped()) return false;
  const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(tripped_at_.load())};
  return std::chrono::steady_clock::now() - at >= span;
}

EndSignal& application_end() {
  static EndSignal signal;
  return signal;
}

void before_long_wait() {
  if (thread_hook.hook != nullptr) thread_hook.hook(thread_hook.context);
}

void set_long_wait_hook(LongWaitHook hook, void* context) { thread_hook = ThreadHook{hook, context}; }

}  // namespace nuvari
