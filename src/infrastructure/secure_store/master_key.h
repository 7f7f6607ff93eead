#pragma once

#include <optional>

#include "platform/credential_store.h"
#include "support/result.h"
#include "support/secret_bytes.h"

namespace nuvari {

// The vault's master key: 32 bytes, kept in the credential store as canonical padded base64
// (44 characters) and read again for every operation that needs it, never cached.
inline constexpr std::size_t kMasterKeySize = 32;

// The entry `master-key-v1` under the application identifier; a failure is the store's own
// description.
Result<CredentialEntry> master_key_entry(const CredentialStore& store);

// The stored key, or none when there is no entry. A text that is not canonical base64 or not 32
// bytes is an error, never a missing key: a new key would make every stored secret unreadable.
Result<std::optional<SecretBytes>> read_master_key(CredentialStore& store);

// Stores `key` (32 bytes), replacing any earlier text.
Result<void> write_master_key(CredentialStore& store, const SecretBytes& key);

// The stored key, or a new random one that is stored first (under the entry's lock, after a
// second read). Only a vault write and the vault self-test create the key.
Result<SecretBytes> read_or_create_master_key(CredentialStore& store);

}  // namespace nuvari
