/*
 * Announces a possibly long wait before each read, write or lock goes to the wrapped store. The
 * announcement must come first, as the inner call may block; its result is returned unchanged.
 */
#include "platform/core/long_wait_credential_store.h"

#include "support/long_wait.h"

namespace nuvari {

Result<std::optional<std::string>> LongWaitCredentialStore::read(const CredentialEntry& entry) {
  before_long_wait();
  return inner_->read(entry);
}

Result<void> LongWaitCredentialStore::write(const CredentialEntry& entry, std::string_view text) {
  before_long_wait();
  return inner_->write(entry, text);
}

Result<std::unique_ptr<CredentialLock>> LongWaitCredentialStore::lock(
    const CredentialEntry& entry) {
  before_long_wait();
  return inner_->lock(entry);
}

}  // namespace nuvari
