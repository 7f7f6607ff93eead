#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/credential_store.h"

namespace nuvari {

// A credential store that passes every call on to `inner`, and while holding keeps each read and
// write waiting until released, as a locked keyring does while it asks the user for its password.
class HoldingCredentialStore final : public CredentialStore {
 public:
  explicit HoldingCredentialStore(CredentialStore& inner) : inner_(inner) {}

  std::string_view backend_name() const override { return inner_.backend_name(); }
  Result<CredentialEntry> entry(std::string_view service, std::string_view account) const override {
    return inner_.entry(service, account);
  }
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override {
    wait_while_holding();
    return inner_.read(entry);
  }
  Result<void> write(const CredentialEntry& entry, std::string_view text) override {
    wait_while_holding();
    return inner_.write(entry, text);
  }
  Result<std::unique_ptr<CredentialLock>> lock(const CredentialEntry& entry) override {
    return inner_.lock(entry);
  }

  void hold() {
    std::lock_guard guard(mutex_);
    holding_ = true;
  }
  // Lets every held call and every later one through.
  void release() {
    std::lock_guard guard(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Whether `count` calls are held at once, waiting for them up to `timeout`.
  bool wait_until_held(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return held_ >= count; });
  }

 private:
  void wait_while_holding() {
    std::unique_lock guard(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !holding_; });
    --held_;
  }

  CredentialStore& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::size_t held_ = 0;
};

}  // namespace nuvari
