/*
 * Keeps the master key as base64 text in one credential store entry and turns it back into checked
 * bytes. Creation hands a reader and a maker to read_or_create_credential, which calls the maker
 * only when the entry is still empty under its lock.
 */
#include "infrastructure/secure_store/master_key.h"

#include <cstdint>
#include <span>

#include "infrastructure/secure_store/credential_entries.h"
#include "support/base64.h"
#include "support/random.h"

namespace nuvari {

namespace messages = secure_store_messages;

Result<CredentialEntry> master_key_entry(const CredentialStore& store) {
  return agent_credential_entry(store, kMasterKeyAccount);
}

Result<std::optional<SecretBytes>> read_master_key(CredentialStore& store) {
  auto entry = master_key_entry(store);
  if (!entry) return fail(entry.error());
  auto text = read_credential_text(store, *entry);
  if (!text) return fail(text.error());
  // No entry is a success with an empty optional, which is what allows creation; the errors below
  // stop it.
  if (!*text) return std::optional<SecretBytes>{};
  auto bytes = decode_base64(**text);
  // Wiped before the decoding result is looked at, so a malformed text does not linger either.
  wipe(**text);
  if (!bytes) return fail(std::string(messages::kMasterKeyMalformed) + bytes.error());
  SecretBytes key = SecretBytes::take(*bytes);
  if (key.size() != kMasterKeySize) return fail(std::string(messages::kMasterKeyWrongLength));
  return std::optional<SecretBytes>{std::move(key)};
}

Result<void> write_master_key(CredentialStore& store, const SecretBytes& key) {
  auto entry = master_key_entry(store);
  if (!entry) return fail(entry.error());
  return write_credential_bytes(store, *entry, key);
}

Result<SecretBytes> read_or_create_master_key(CredentialStore& store) {
  auto entry = master_key_entry(store);
  if (!entry) return fail(entry.error());
  return read_or_create_credential<SecretBytes>(
      store, *entry, [&] { return read_master_key(store); },
      [&]() -> Result<SecretBytes> {
        SecretBytes key(kMasterKeySize);
        if (auto filled = fill_random_bytes(std::span<std::uint8_t>(key.data(), key.size()));
            !filled) {
          return fail(filled.error());
        }
        // The key is returned only once it is stored; otherwise data could be encrypted under a
        // key that nobody can read again.
        if (auto written = write_master_key(store, key); !written) return fail(written.error());
        return key;
      });
}

}  // namespace nuvari
