#pragma once

#include <atomic>
#include <memory>

namespace nuvari {

// One browser sign-in waiting for its callback: a shared cancel flag. The sign-in start keeps one
// handle in `AuthState` and gives one to the callback wait, which polls it. Handles compare equal
// when they name the same sign-in.
class PendingLogin {
 public:
  static PendingLogin create() { return PendingLogin(std::make_shared<std::atomic<bool>>(false)); }

  void cancel() const { cancelled_->store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_->load(std::memory_order_acquire); }

  friend bool operator==(const PendingLogin& a, const PendingLogin& b) { return a.cancelled_ == b.cancelled_; }

 private:
  explicit PendingLogin(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace nuvari
