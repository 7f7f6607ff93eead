#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/credential_store.h"
#include "support/result.h"

namespace nuvari {

// The entry for `service` and `account` when both can name a file: not empty, no "/" and no NUL,
// neither "." nor "..". Both Linux stores keep a lock file per entry, the file store its text too.
Result<CredentialEntry> address_file_safe_entry(std::string_view service, std::string_view account);

// Locks `entry` against the other threads of this process (a mutex) and against other processes
// (an exclusive flock on `{folder}/{account}.lock`, created 0600 in a 0700 folder). Blocks until
// both are held.
Result<std::unique_ptr<CredentialLock>> lock_credential_entry(const std::filesystem::path& folder,
                                                              const CredentialEntry& entry);

}  // namespace nuvari
