/*
 * Wraps the credential store's calls so that read and write failures carry the vault's own message
 * in front of the store's description. Byte values pass through base64 and then take the same path
 * as text.
 */
#include "infrastructure/secure_store/credential_entries.h"

#include "support/app_identity.h"
#include "support/base64.h"

namespace nuvari {

namespace messages = secure_store_messages;

Result<CredentialEntry> agent_credential_entry(const CredentialStore& store,
                                               std::string_view account) {
  return store.entry(kAppIdentifier, account);
}

Result<std::optional<std::string>> read_credential_text(CredentialStore& store,
                                                        const CredentialEntry& entry) {
  auto text = store.read(entry);
  if (!text) return fail(std::string(messages::kCredentialReadFailed) + text.error());
  return text;
}

Result<void> write_credential_text(CredentialStore& store, const CredentialEntry& entry,
                                   std::string_view text) {
  auto written = store.write(entry, text);
  if (!written) return fail(std::string(messages::kCredentialWriteFailed) + written.error());
  return {};
}

Result<void> write_credential_bytes(CredentialStore& store, const CredentialEntry& entry,
                                    const SecretBytes& bytes) {
  std::string text = encode_base64(bytes.view());
  auto written = write_credential_text(store, entry, text);
  // The encoded text reveals the bytes as plainly as the bytes themselves, so it is wiped after a
  // failed write too; the outcome waits in `written` until then.
  wipe(text);
  return written;
}

}  // namespace nuvari
