#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "application/device_sync/device_api_types.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "platform/credential_store.h"
#include "support/result.h"
#include "support/secret_bytes.h"

// The device's OTLP tokens: each value encrypted in the secret vault (namespace
// desktop-device-token, the token source as account), its expiry and issue time in
// `desktop_device_token`. Each operation runs on the caller's connection (the caller holds the
// database lock) and stops at its first failure, keeping what it already did. The vault's master
// key is read before the lock is taken: the credential store may wait long (a keyring asking for
// its password), and every other user of the database would wait behind it.
namespace nuvari {

inline constexpr std::string_view kDeviceTokenNamespace = "desktop-device-token";
inline constexpr const char* kTokenExpiryMalformed = "トークンの期限の形が不正です";

// The token values by source; a source without a vault entry is left out.
using DeviceTokenValues = std::map<TokenSource, std::string>;

// Stores every token of the reply in its order, all with one issue time; the expiry is kept in
// UTC. A source the reply does not mention keeps what it had.
Result<void> save_device_token(sqlite::Connection& connection, const SecretBytes& master_key,
                               const OtlpTokenResponse& reply);

// The master key for device_token_exists, read without the database lock: none when the vault holds
// no token.
Result<std::optional<SecretBytes>> read_device_token_key(DesktopDatabase& database,
                                                         CredentialStore& store);

// The vault's token values, whether or not a row exists for them; none without a key.
Result<DeviceTokenValues> device_token_exists(sqlite::Connection& connection,
                                              const std::optional<SecretBytes>& master_key);

// Every source's vault entry, then every row; a vault failure leaves the rows.
Result<void> delete_device_tokens(sqlite::Connection& connection);

// The four token sources in their order.
std::optional<TokenSource> token_source_named(std::string_view name);

}  // namespace nuvari
