#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace nuvari {

// One entry of the credential store, addressed by service (the application identifier) and
// account (the entry's name, such as `master-key-v1`).
struct CredentialEntry {
  std::string service;
  std::string account;
};

// Held by a caller that reads an entry, creates it when missing and stores it. Dropping it
// releases the entry for the next caller.
class CredentialLock {
 public:
  virtual ~CredentialLock() = default;
};

// The operating system's store of the agent's keys. Every error carries the store's own
// description. Implementations are safe to use from several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Names the backend in reports, such as "Secret Service".
  virtual std::string_view backend_name() const = 0;

  // The entry for `service` and `account`, or why this store cannot hold such an entry.
  virtual Result<CredentialEntry> entry(std::string_view service,
                                        std::string_view account) const = 0;

  // The entry's text, or none when the store has no such entry. A store that is missing, locked
  // or does not answer fails: that never reads as "no entry", since a caller would then create a
  // new key in place of one it merely could not see.
  virtual Result<std::optional<std::string>> read(const CredentialEntry& entry) = 0;

  // Stores `text` in the entry, replacing any earlier text.
  virtual Result<void> write(const CredentialEntry& entry, std::string_view text) = 0;

  // Keeps every other thread and process from locking the same entry until the lock is dropped.
  // A caller that may create the entry takes it, reads again and only then creates: two first
  // users could otherwise each store a key of their own and the later one would win.
  virtual Result<std::unique_ptr<CredentialLock>> lock(const CredentialEntry& entry) = 0;
};

}  // namespace nuvari
