/*
 * Keeps the device's registration state in SQLite: one row with id 1 for the installation and its
 * registration, a token table, and settings for the sign-out counter and a replaced installation
 * id. The functions given a connection take no lock themselves. The guarded ones lock the
 * database, compare the sign-out counter with the value the caller passes from its start, and
 * write only if it is unchanged. A registration is saved by updating the row, so
 * `ensure_device_row` has to come first.
 */
#include "application/device_sync/device_storage.h"

#include "application/device_sync/device_tokens.h"
#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/settings.h"
#include "support/time.h"
#include "support/uuid.h"

namespace nuvari {
namespace {

std::string now_text() { return format_db_timestamp(std::chrono::system_clock::now()); }

Result<void> upsert_setting(sqlite::Connection& connection, std::string_view key, std::string_view value) {
  auto statement = connection.prepare_cached(
      "INSERT INTO app_setting(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!statement) return fail(statement.error());
  statement->bind(1, key).bind(2, value);
  return statement->run();
}

// Deleting a key that is not there succeeds, which lets a first registration call this without a
// check.
Result<void> delete_setting_unlocked(sqlite::Connection& connection, std::string_view key) {
  auto statement = connection.prepare_cached("DELETE FROM app_setting WHERE key=?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, key);
  return statement->run();
}

// Forgets the registration (not the installation id) as of `now`.
Result<void> clear_registration_columns(sqlite::Connection& connection, const std::string& now) {
  auto statement = connection.prepare_cached(
      "UPDATE desktop_device SET manager_url=NULL, device_id=NULL, organization_id=NULL, organization_name=NULL,\n"
      "owner_email=NULL, registered_at=NULL, revoked_at=NULL, updated_at=?1 WHERE id=1");
  if (!statement) return fail(statement.error());
  statement->bind(1, now);
  return statement->run();
}

}  // namespace

// Makes sure that row 1 exists and returns its state. A new id is generated on each call but lands
// only in a missing row; OR IGNORE leaves an existing installation id as it is.
Result<DeviceRecord> ensure_device_row(sqlite::Connection& connection) {
  auto insert =
      connection.prepare_cached("INSERT OR IGNORE INTO desktop_device(id, installation_id, updated_at) VALUES(1, ?1, ?2)");
  if (!insert) return fail(insert.error());
  const std::string installation_id = new_uuid_v4();
  insert->bind(1, installation_id).bind(2, now_text());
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
  // A failed column read is not the same as a NULL: the outer result carries the failure, the
  // inner optional the NULL.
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
    // A row with an unknown source or unreadable expiry is left out rather than failing the list;
    // `needs_otlp_tokens` then treats that source as missing.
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
  // MAX over an empty table still gives one row, holding NULL, so "no tokens" shows up here and
  // not as a missing row.
  auto text = statement->nullable_text_at(0);
  if (!text || !*text) return std::optional<std::chrono::system_clock::time_point>();
  return parse_rfc3339(**text);
}

Result<std::int64_t> read_sign_out_count(sqlite::Connection& connection) {
  auto stored = read_setting_unlocked(connection, kSignOutCountSetting);
  if (!stored) return fail(stored.error());
  return parse_sign_out_count(*stored);
}

// The new value stops guarded writes that started under the old one. A stored text that is no
// number reads as 0, so it becomes 1.
Result<void> raise_sign_out_count(sqlite::Connection& connection) {
  auto count = read_sign_out_count(connection);
  if (!count) return fail(count.error());
  return upsert_setting(connection, kSignOutCountSetting, std::to_string(*count + 1));
}

Result<void> clear_device_registration(sqlite::Connection& connection) {
  // Tokens go first: if that fails, the registration columns are still untouched and the caller
  // gets the error.
  if (auto deleted = delete_device_tokens(connection); !deleted) return deleted;
  return clear_registration_columns(connection, now_text());
}

// Gives the device a new identity while remembering the old one. Only the latest old id is kept:
// going from A to B to C leaves B in the setting. It stays there until a registration is saved.
Result<void> replace_installation_id(sqlite::Connection& connection) {
  auto old_id = connection.prepare_cached("SELECT installation_id FROM desktop_device WHERE id=1");
  if (!old_id) return fail(old_id.error());
  auto row = old_id->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("desktop_device has no row");
  auto installation_id = old_id->text_at(0);
  if (!installation_id) return fail(installation_id.error());
  // The old id must be stored before the update below overwrites it in the row.
  if (auto kept = upsert_setting(connection, kReplacedInstallationIdSetting, *installation_id); !kept) return kept;
  if (auto deleted = delete_device_tokens(connection); !deleted) return deleted;
  const std::string now = now_text();
  if (auto cleared = clear_registration_columns(connection, now); !cleared) return cleared;
  auto update = connection.prepare_cached("UPDATE desktop_device SET installation_id=?1, updated_at=?2 WHERE id=1");
  if (!update) return fail(update.error());
  update->bind(1, new_uuid_v4()).bind(2, now);
  return update->run();
}

// Runs `write` only if the sign-out counter still equals `start_count`. For example, a pass that
// began at 4 and finds 5 writes nothing and ends as kSignedOut. Database errors, and those of
// `write`, become message errors.
DeviceSyncResult<void> guarded_device_write(DesktopDatabase& database, std::int64_t start_count,
                                            const std::function<Result<void>(sqlite::Connection&)>& write) {
  auto outcome = database.locked([&](sqlite::Connection& connection) -> Result<bool> {
    // Check and write share one lock, so a sign-out that raises the count under that lock cannot
    // fall between them.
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

DeviceSyncResult<void> save_registration_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                 std::string_view manager_url, const RegisterResponse& reply) {
  return guarded_device_write(database, start_count, [&](sqlite::Connection& connection) -> Result<void> {
    // One timestamp serves both registered_at and updated_at, and an earlier revocation is
    // cleared.
    auto statement = connection.prepare_cached(
        "UPDATE desktop_device SET manager_url=?1, device_id=?2, organization_id=?3, organization_name=?4,\n"
        "owner_email=?5, registered_at=?6, revoked_at=NULL, updated_at=?6 WHERE id=1");
    if (!statement) return fail(statement.error());
    statement->bind(1, manager_url)
        .bind(2, reply.device_id)
        .bind(3, reply.organization_id)
        .bind(4, reply.organization_name)
        .bind(5, reply.owner_email)
        .bind(6, now_text());
    if (auto stored = statement->run(); !stored) return stored;
    // The replaced id is forgotten only once the new registration is in the row.
    if (auto forgotten = delete_setting_unlocked(connection, kReplacedInstallationIdSetting); !forgotten) {
      return forgotten;
    }
    // Tokens stored so far predate this registration; with the table empty, `needs_otlp_tokens`
    // asks for new ones.
    return delete_device_tokens(connection);
  });
}

DeviceSyncResult<void> save_tokens_guarded(DesktopDatabase& database, CredentialStore& store,
                                           std::int64_t start_count,
                                           const OtlpTokenResponse& reply) {
  // The key before the guard's lock (see device_tokens.h).
  auto master_key = read_or_create_master_key(store);
  if (!master_key) return tl::unexpected(DeviceSyncError::text(master_key.error()));
  return guarded_device_write(database, start_count, [&](sqlite::Connection& connection) {
    return save_device_token(connection, *master_key, reply);
  });
}

// The lock is not held after the return, so the answer is a snapshot; a write that depends on it
// still has to go through `guarded_device_write`.
Result<bool> sign_out_count_unchanged(DesktopDatabase& database, std::int64_t start_count) {
  return database.locked([&](sqlite::Connection& connection) -> Result<bool> {
    auto count = read_sign_out_count(connection);
    if (!count) return fail(count.error());
    return *count == start_count;
  });
}

}  // namespace nuvari
