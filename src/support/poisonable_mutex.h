#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/long_wait.h"
#include "support/result.h"

namespace nuvari {

// Shared objects lock with this (the database, the auth state, the tool search state).
// A mutex over a value that marks itself failed when a holder unwinds through it (an exception
// escaping while the lock is held), so that later takers get the lock's named message instead of
// data that may be half-changed. Some holders wait long (the token cache across its first load's
// keyring read, the database across SQLite's busy wait while another process holds its write
// lock), so a taker that finds it held waits as a long wait does.
template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    Guard(std::unique_lock<LongWaitMutex> lock, PoisonableMutex* owner)
        : lock_(std::move(lock)), owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

    std::unique_lock<LongWaitMutex> lock_;
    PoisonableMutex* owner_;
    int exceptions_at_lock_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // The locked value, or `poisoned_message` when an earlier holder failed.
  Result<Guard> lock(const char* poisoned_message) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return fail(poisoned_message);
    return Guard(std::move(lock), this);
  }

  // The locked value, none when the lock stayed held until `deadline`, or `poisoned_message`.
  Result<std::optional<Guard>> try_lock_until(const char* poisoned_message,
                                              std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return std::optional<Guard>{};
    if (poisoned_) return fail(poisoned_message);
    return std::optional<Guard>{Guard(std::move(lock), this)};
  }

  // The locked value even when an earlier holder failed: only for a holder that must act whatever
  // state the value was left in, as a stop that nothing may skip.
  Guard lock_even_if_poisoned() { return Guard(std::unique_lock(mutex_), this); }

 private:
  LongWaitMutex mutex_;
  bool poisoned_ = false;  // written and read under mutex_
  T value_{};
};

}  // namespace nuvari
