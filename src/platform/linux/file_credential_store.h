#pragma once

#include <filesystem>

#include "platform/credential_store.h"

namespace nuvari {

// Credentials as files, for machines without a Secret Service (chosen explicitly with
// NUVARI_CREDENTIAL_STORE=file). Weaker than the keyring: the files are protected only by their
// 0600 mode in a 0700 folder, readable by root and by anything that runs as the user.
class FileCredentialStore final : public CredentialStore {
 public:
  // Entries are the files `{folder}/credentials/{account}.{service}`; lock files sit in `folder`.
  explicit FileCredentialStore(std::filesystem::path folder);

  std::string_view backend_name() const override { return "File store"; }
  Result<CredentialEntry> entry(std::string_view service, std::string_view account) const override;
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, std::string_view text) override;
  Result<std::unique_ptr<CredentialLock>> lock(const CredentialEntry& entry) override;

  std::filesystem::path entry_path(const CredentialEntry& entry) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace nuvari
