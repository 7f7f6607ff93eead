#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"
#include "support/long_wait.h"

namespace nuvari {

// A credential store in memory for tests: entries can be seeded and inspected, and every
// operation can be made to fail with a given description. As the Secret Service store does, it
// refuses every read and write once `end` has tripped.
class MemoryCredentialStore final : public CredentialStore {
 public:
  explicit MemoryCredentialStore(const EndSignal& end = application_end()) : end_(end) {}

  std::string_view backend_name() const override { return "Memory store"; }
  Result<CredentialEntry> entry(std::string_view service, std::string_view account) const override;
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, std::string_view text) override;
  Result<std::unique_ptr<CredentialLock>> lock(const CredentialEntry& entry) override;

  // The stored text of an entry, without counting as a read.
  std::optional<std::string> stored(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, const std::string& text);
  std::size_t entry_count() const;
  int read_count() const;
  int write_count() const;

  // Forgets every entry, count and injected failure.
  void reset();

  // Failures to inject: each operation fails with the given description while it is set.
  void fail_entry(std::optional<std::string> description);
  void fail_reads(std::optional<std::string> description);
  void fail_writes(std::optional<std::string> description);
  void fail_locks(std::optional<std::string> description);

 private:
  using Key = std::pair<std::string, std::string>;

  // The failure of a read or write, injected or at the end; called with mutex_ held.
  std::optional<std::string> refusal(const std::optional<std::string>& injected) const;

  const EndSignal& end_;
  mutable std::mutex mutex_;
  std::mutex entry_lock_;
  std::map<Key, std::string> entries_;
  int reads_ = 0;
  int writes_ = 0;
  std::optional<std::string> entry_failure_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> lock_failure_;
};

}  // namespace nuvari
