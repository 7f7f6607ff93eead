#include "application/device_sync/device_storage.h"

#include <array>

#include "infrastructure/sqlite/settings.h"
#include "support/time.h"
#include "support/uuid.h"

namespace nuvari {
namespace {

constexpr std::array kTokenSources{TokenSource::kClaudeCode, TokenSource::kCodex, TokenSource::kGeminiCli,
                                   TokenSource::kCopilot};

std::optional<TokenSource> token_source_named(std::string_view name) {
  for (auto source : kTokenSources) {
    if (token_source_name(source) == name) return source;
  }
  return std::nullopt;
}

}  // namespace

Result<DeviceRecord> ensure_device_row(sqlite::Connection& connection) {
  auto insert =
      connection.prepare_cached("INSERT OR IGNORE INTO desktop_device(id, installation_id, updated_at) VALUES(1, ?1, ?2)");
  if (!insert) return fail(insert.error());
  const std::string installation_id = new_uuid_v4();
  const std::string now = format_db_timestamp(std::chrono::system_clock::now());
  insert->bind(1, installation_id).bind(2, now);
  if (auto done = insert->run(); !done) return fail(done.error());

  auto select =
      connection.prepare_cached("SELECT installation_id, manager_url, device_id, revoked_at FROM desktop_device WHERE id=1");
  if (!select) return fail(select.error());
  auto row = select->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("desktop_device has no row");
  DeviceRecord record;
  auto installation = select->text_at(0);
  auto manager_url = select->nullable_text_at(1);
  auto device_id = select->nullable_text_at(2);
  auto revoked_at = select->nullable_text_at(3);
  for (const auto* column : {&manager_url, &device_id, &revoked_at}) {
    if (!*column) return fail(column->error());
  }
  if (!installation) return fail(installation.error());
  record.installation_id = std::move(*installation);
  record.manager_url = std::move(*manager_url);
  record.device_id = std::move(*device_id);
  record.revoked_at = std::move(*revoked_at);
  return record;
}

Result<std::optional<std::string>> read_replaced_installation_id(sqlite::Connection& connection) {
  return read_setting_unlocked(connection, kReplacedInstallationIdSetting);
}

Result<TokenExpiries> list_device_tokens(sqlite::Connection& connection) {
  auto statement = connection.prepare_cached("SELECT source, expires_at FROM desktop_device_token");
  if (!statement) return fail(statement.error());
  TokenExpiries expiries;
  while (true) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto source_name = statement->text_at(0);
    auto expires_at = statement->text_at(1);
    if (!source_name) return fail(source_name.error());
    if (!expires_at) return fail(expires_at.error());
    auto source = token_source_named(*source_name);
    auto expiry = parse_rfc3339(*expires_at);
    if (source && expiry) expiries[*source] = *expiry;
  }
  return expiries;
}

Result<std::optional<std::chrono::system_clock::time_point>> last_token_issued_at(sqlite::Connection& connection) {
  auto statement = connection.prepare_cached("SELECT MAX(issued_at) FROM desktop_device_token");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::chrono::system_clock::time_point>();
  auto text = statement->nullable_text_at(0);
  if (!text || !*text) return std::optional<std::chrono::system_clock::time_point>();
  return parse_rfc3339(**text);
}

Result<std::int64_t> read_sign_out_count(sqlite::Connection& connection) {
  auto stored = read_setting_unlocked(connection, kSignOutCountSetting);
  if (!stored) return fail(stored.error());
  return parse_sign_out_count(*stored);
}

Result<void> raise_sign_out_count(sqlite::Connection& connection) {
  auto count = read_sign_out_count(connection);
  if (!count) return fail(count.error());
  auto statement = connection.prepare_cached(
      "INSERT INTO app_setting(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!statement) return fail(statement.error());
  statement->bind(1, kSignOutCountSetting).bind(2, std::to_string(*count + 1));
  return statement->run();
}

DeviceSyncResult<void> guarded_device_write(DesktopDatabase& database, std::int64_t start_count,
                                            const std::function<Result<void>(sqlite::Connection&)>& write) {
  auto outcome = database.locked([&](sqlite::Connection& connection) -> Result<bool> {
    auto count = read_sign_out_count(connection);
    if (!count) return fail(count.error());
    if (*count != start_count) return false;
    if (auto written = write(connection); !written) return fail(written.error());
    return true;
  });
  if (!outcome) return tl::unexpected(DeviceSyncError::text(outcome.error()));
  if (!*outcome) return tl::unexpected(DeviceSyncError::of(DeviceSyncError::Kind::kSignedOut));
  return {};
}

Result<bool> sign_out_count_unchanged(DesktopDatabase& database, std::int64_t start_count) {
  return database.locked([&](sqlite::Connection& connection) -> Result<bool> {
    auto count = read_sign_out_count(connection);
    if (!count) return fail(count.error());
    return *count == start_count;
  });
}

}  // namespace nuvari
