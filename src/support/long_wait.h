#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace nuvari {

// The text of a wait that gave up because the application is ending.
inline constexpr std::string_view kApplicationEnding = "the application is ending";

// The application's end as the long waits see it (the network, the user, a child process): tripped
// once when the event loop has ended, so that each wait gives up at once instead of holding the
// process, and its single-instance claim, until its own limit.
class EndSignal {
 public:
  void trip();
  bool tripped() const { return tripped_.load(std::memory_order_acquire); }
  // Whether the trip came `span` ago or longer.
  bool tripped_for(std::chrono::steady_clock::duration span) const;
  // Waits up to `timeout` for the trip; answers whether it came.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> tripped_{false};
  // When the first trip came, on the steady clock; written before `tripped_`.
  std::atomic<std::chrono::steady_clock::rep> tripped_at_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The one of this process.
EndSignal& application_end();

// Says that the calling thread is about to wait long: on a thread of the task pool, the pool gives
// the thread's place to a new thread first, so that the tasks behind go on while this one waits.
// Anywhere else it does nothing.
void before_long_wait();

// What `before_long_wait` does on the calling thread (nothing: null); the task pool sets it on
// each of its threads.
using LongWaitHook = void (*)(void* context);
void set_long_wait_hook(LongWaitHook hook, void* context);

// How often a wait that also watches the application's end looks at it.
inline constexpr std::chrono::milliseconds kEndSignalLookStep{20};

// A mutex for what may be held across a long wait (a token renewal's request, a keyring that asks
// for its password). Most holds are short (a database statement), so a taker that finds it held
// waits a moment first; only when the hold outlasts that does it say so with `before_long_wait`
// before it blocks, so that a task waiting behind a long holder holds no task thread either, while
// the short, frequent holds start no thread.
class LongWaitMutex {
 public:
  static constexpr std::chrono::milliseconds kShortHold{5};

  void lock() {
    if (mutex_.try_lock_for(kShortHold)) return;
    before_long_wait();
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  // For the application's end, whose waits share one deadline: false when it passed first.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    return mutex_.try_lock_until(deadline);
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::timed_mutex mutex_;
};

}  // namespace nuvari
