#pragma once

#include <chrono>
#include <filesystem>

#include "platform/credential_store.h"
#include "support/long_wait.h"

namespace nuvari {

// Credentials in the Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret: one
// item per entry with the attributes `service` and `account` and the label "{account}.{service}",
// in the default collection.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // Callers may hold the database lock while a locked keyring asks the user for its password,
  // so every call gives up after `timeout`, and at once when `end` trips; a call given up on ends
  // within a second even when the keyring never reports its dismissed prompt complete.
  static constexpr std::chrono::milliseconds kDefaultTimeout{20'000};

  // Lock files of the entries sit in `lock_folder` (the agent's folder).
  SecretServiceCredentialStore(std::filesystem::path lock_folder, const EndSignal& end,
                               std::chrono::milliseconds timeout = kDefaultTimeout);

  std::string_view backend_name() const override { return "Secret Service"; }
  Result<CredentialEntry> entry(std::string_view service, std::string_view account) const override;
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, std::string_view text) override;
  Result<std::unique_ptr<CredentialLock>> lock(const CredentialEntry& entry) override;

 private:
  std::filesystem::path lock_folder_;
  const EndSignal& end_;
  std::chrono::milliseconds timeout_;
};

}  // namespace nuvari
