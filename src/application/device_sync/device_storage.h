#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "application/device_sync/device_requests.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "platform/credential_store.h"
#include "support/result.h"

// The device's registration row and the stored OTLP token expiries. Each operation runs on the
// caller's connection (the caller holds the database lock) and stops at its first failure.
namespace nuvari {

inline constexpr std::string_view kSignOutCountSetting = "deviceSyncSignOutCount";
inline constexpr std::string_view kReplacedInstallationIdSetting = "deviceSyncReplacedInstallationId";

struct DeviceRecord {
  std::string installation_id;
  std::optional<std::string> manager_url;
  std::optional<std::string> device_id;
  std::optional<std::string> revoked_at;
};

// Creates the row with a fresh installation id the first time; an existing row stays as it is.
Result<DeviceRecord> ensure_device_row(sqlite::Connection& connection);

// The installation id given up after the server said another installation replaced this one.
Result<std::optional<std::string>> read_replaced_installation_id(sqlite::Connection& connection);

// The expiry of each stored token; rows of an unknown source or an unreadable expiry are left out.
Result<TokenExpiries> list_device_tokens(sqlite::Connection& connection);

// When the newest token was stored; none with no tokens or an unreadable time.
Result<std::optional<std::chrono::system_clock::time_point>> last_token_issued_at(sqlite::Connection& connection);

// The sign-out counter; only a database failure is an error.
Result<std::int64_t> read_sign_out_count(sqlite::Connection& connection);

// Raises the counter by one: from then on every guarded write of a pass that began earlier is
// refused.
Result<void> raise_sign_out_count(sqlite::Connection& connection);

// Deletes the stored tokens, then forgets the registration; the installation id stays.
Result<void> clear_device_registration(sqlite::Connection& connection);

// Another installation took over this device's registration: the installation id is kept aside
// to be named once at the next registration, the tokens and the registration are forgotten, and a
// fresh installation id takes its place.
Result<void> replace_installation_id(sqlite::Connection& connection);

template <class T>
using DeviceSyncResult = tl::expected<T, DeviceSyncError>;

// Runs `write` under one hold of the lock only when no sign-out happened since the pass read
// `start_count`: a sign-out either ends before the write (refused as signed out) or starts after it
// (and then removes what the write stored). Other failures are messages.
DeviceSyncResult<void> guarded_device_write(DesktopDatabase& database, std::int64_t start_count,
                                            const std::function<Result<void>(sqlite::Connection&)>& write);

// Stores the registration for the pass's base URL (clearing a revocation), forgets the replaced
// installation id and the tokens of the earlier registration.
DeviceSyncResult<void> save_registration_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                 std::string_view manager_url, const RegisterResponse& reply);

// Stores the reply's tokens (save_device_token) under the guard.
DeviceSyncResult<void> save_tokens_guarded(DesktopDatabase& database, CredentialStore& store,
                                           std::int64_t start_count, const OtlpTokenResponse& reply);

// Whether no sign-out happened since the pass read `start_count`.
Result<bool> sign_out_count_unchanged(DesktopDatabase& database, std::int64_t start_count);

}  // namespace nuvari
