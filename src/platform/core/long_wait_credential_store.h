#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace nuvari {

// The application's credential store as its task threads use it: every call that may reach the
// keyring (a read or write that waits for the user's password, a lock held by another process)
// first says it is about to wait long, so that the task pool hands the thread's place on. The
// Secret Service store cannot say so itself: it lives in a module of its own, whose copy of the
// support code knows nothing of this process's task pool.
class LongWaitCredentialStore final : public CredentialStore {
 public:
  explicit LongWaitCredentialStore(std::unique_ptr<CredentialStore> inner)
      : inner_(std::move(inner)) {}

  std::string_view backend_name() const override { return inner_->backend_name(); }
  Result<CredentialEntry> entry(std::string_view service, std::string_view account) const override {
    return inner_->entry(service, account);
  }
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, std::string_view text) override;
  Result<std::unique_ptr<CredentialLock>> lock(const CredentialEntry& entry) override;

 private:
  std::unique_ptr<CredentialStore> inner_;
};

}  // namespace nuvari
