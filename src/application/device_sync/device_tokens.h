#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "application/device_sync/device_api_types.h"
#include "infrastructure/sqlite/connection.h"
#include "platform/credential_store.h"
#include "support/result.h"

// The device's OTLP tokens: each value encrypted in the secret vault (namespace
// desktop-device-token, the token source as account), its expiry and issue time in
// `desktop_device_token`. Each operation runs on the caller's connection (the caller holds the
// database lock) and stops at its first failure, keeping what it already did.
namespace nuvari {

inline constexpr std::string_view kDeviceTokenNamespace = "desktop-device-token";
inline constexpr const char* kTokenExpiryMalformed = "トークンの期限の形が不正です";

// The token values by source; a source without a vault entry is left out.
using DeviceTokenValues = std::map<TokenSource, std::string>;

// Stores every token of the reply in its order, all with one issue time; the expiry is kept in
// UTC. A source the reply does not mention keeps what it had.
Result<void> save_device_token(sqlite::Connection& connection, CredentialStore& store,
                               const OtlpTokenResponse& reply);

// The vault's token values, whether or not a row exists for them.
Result<DeviceTokenValues> device_token_exists(sqlite::Connection& connection, CredentialStore& store);

// Every source's vault entry, then every row; a vault failure leaves the rows.
Result<void> delete_device_tokens(sqlite::Connection& connection);

// The four token sources in their order.
std::optional<TokenSource> token_source_named(std::string_view name);

}  // namespace nuvari
