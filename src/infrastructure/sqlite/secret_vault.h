#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "platform/credential_store.h"
#include "support/result.h"
#include "support/secret_bytes.h"

namespace nuvari {

// The secret vault: every secret of the agent, encrypted in the table `secure_secret` under the
// master key of the credential store. A secret's address is a namespace and an account; other
// tables hold only its reference "secure:{namespace}:{account}". The vault keeps no state: each
// operation works on its caller's connection (whose lock the caller holds) and reads the master
// key again, wiping its copy before it returns.
//
// The credential store may wait long (a keyring asking for its password), so the agent's database
// lock is never held across a call to it: the main thread takes that lock for the panel's commands
// that answer at once, quit among them. Its users read the key first (`read_vault_secret`,
// `read_master_key_for_namespace`, or the master-key functions) and pass it to the `_with_key` and
// `load_secret` operations; `store_secret` and `read_secret`, which call the store themselves, are
// for a connection of the caller's own.

struct SecretAddress {
  std::string secret_namespace;
  std::string account;
};

inline constexpr std::string_view kSecretReferencePrefix = "secure:";

// Both parts non-empty, without ":" and without Unicode White_Space; else "資格情報参照が不正です".
Result<void> validate_secret_address(std::string_view secret_namespace, std::string_view account);

// The address of "secure:{namespace}:{account}" (prefix matched case-sensitively); a malformed
// reference gives "資格情報参照が不正です".
Result<SecretAddress> parse_secret_reference(std::string_view reference);

// Encrypts and upserts the secret, creating the master key on the first write; returns the
// address's reference.
Result<std::string> store_secret(sqlite::Connection& connection, CredentialStore& store,
                                 std::string_view secret_namespace, std::string_view account,
                                 std::string_view secret);

// Encrypts and upserts the secret under a master key the caller already read or created; returns
// the address's reference.
Result<std::string> store_secret_with_key(sqlite::Connection& connection, const SecretBytes& master_key,
                                          std::string_view secret_namespace, std::string_view account,
                                          std::string_view secret);

// The secret, or none when the address has no row (then the credential store is not consulted).
// The database lock is held only around the rows: the master key is read in between, since the
// credential store may wait long (a keyring asking for its password) and every other user of the
// database would wait behind it.
Result<std::optional<std::string>> read_vault_secret(DesktopDatabase& database, CredentialStore& store,
                                                     std::string_view secret_namespace,
                                                     std::string_view account);

// The master key for reading the namespace's secrets, read while the database lock is released
// (as above): none when the namespace has no row, and then the credential store is not consulted;
// a namespace with rows but no key in the store fails.
Result<std::optional<SecretBytes>> read_master_key_for_namespace(DesktopDatabase& database,
                                                                 CredentialStore& store,
                                                                 std::string_view secret_namespace);

// The secret, or none when the address has no row (then the credential store is not consulted).
Result<std::optional<std::string>> read_secret(sqlite::Connection& connection,
                                               CredentialStore& store,
                                               std::string_view secret_namespace,
                                               std::string_view account);

// The secret under a master key the caller already read, or none when the address has no row.
Result<std::optional<std::string>> load_secret(sqlite::Connection& connection,
                                               std::string_view secret_namespace,
                                               std::string_view account,
                                               const SecretBytes& master_key);

// Whether the address has a row; neither decrypts nor consults the credential store.
Result<bool> has_secret(sqlite::Connection& connection, std::string_view secret_namespace,
                        std::string_view account);

// Removes the address's row; succeeds also when there was none.
Result<void> delete_secret(sqlite::Connection& connection, std::string_view secret_namespace,
                           std::string_view account);

// The nonce of the address's row, or none when it has no row. Every write draws a new one, so it
// names one write of the secret: a later write of the address is never taken for it.
Result<std::optional<std::string>> secret_write_id(sqlite::Connection& connection,
                                                   std::string_view secret_namespace,
                                                   std::string_view account);

// The credentials object of an `mcp_secret` row from its `credentials` text: none for "none" or an
// empty JSON object, else the decrypted object behind the reference secure:mcp:mcp-secret-{id}.
// `master_key` is the caller's read of the master key (none when the store has none).
Result<std::optional<nlohmann::json>> resolve_credential_reference(
    sqlite::Connection& connection, std::int64_t secret_id, std::string_view credentials,
    const std::optional<SecretBytes>& master_key);

}  // namespace nuvari
