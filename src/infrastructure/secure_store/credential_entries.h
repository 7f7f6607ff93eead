#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infrastructure/secure_store/messages.h"
#include "platform/credential_store.h"
#include "support/result.h"
#include "support/secret_bytes.h"

namespace nuvari {

// The agent's keys in the credential store: entries under the application identifier.
inline constexpr std::string_view kMasterKeyAccount = "master-key-v1";
inline constexpr std::string_view kDeviceKeyAccount = "device-key-v1";

// The agent's entry `account`; a failure is the store's own description.
Result<CredentialEntry> agent_credential_entry(const CredentialStore& store,
                                               std::string_view account);

// The entry's text, or none when there is no entry; a failure gives
// "資格情報ストアからの読込に失敗しました: {e}".
Result<std::optional<std::string>> read_credential_text(CredentialStore& store,
                                                         const CredentialEntry& entry);

// Stores `text` in the entry; a failure gives "資格情報ストアへの保存に失敗しました: {e}".
Result<void> write_credential_text(CredentialStore& store, const CredentialEntry& entry,
                                   std::string_view text);

// Stores `bytes` in the entry as standard base64, wiping the encoded copy; failures as above.
Result<void> write_credential_bytes(CredentialStore& store, const CredentialEntry& entry,
                                    const SecretBytes& bytes);

// The value that `read` finds in the entry, or a new one made and stored by `create`. Creation
// runs under the entry's lock and after a second read, so that two threads or processes starting
// at once agree on one value instead of the later writer's silently replacing the other's.
// `read` gives none for a missing entry; its failures, and `create`'s, end the operation.
template <class T, class Read, class Create>
Result<T> read_or_create_credential(CredentialStore& store, const CredentialEntry& entry,
                                    Read&& read, Create&& create) {
  Result<std::optional<T>> found = read();
  if (!found) return fail(std::move(found.error()));
  if (*found) return std::move(**found);
  auto lock = store.lock(entry);
  if (!lock) {
    return fail(std::string(secure_store_messages::kCredentialWriteFailed) + lock.error());
  }
  found = read();
  if (!found) return fail(std::move(found.error()));
  if (*found) return std::move(**found);
  return create();
}

}  // namespace nuvari
