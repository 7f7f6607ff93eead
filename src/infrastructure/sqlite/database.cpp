/*
 * Finds the database file and brings it to the current schema before anyone may write to it.
 * `open_database` creates the folder and the file, then lets `prepare_connection` check the
 * version, copy an older file aside, switch to WAL, migrate and seed, and wraps the connection in
 * a `DesktopDatabase` only when all of that has succeeded. The order carries the guarantees: a
 * newer schema is refused before anything is changed in it, and the backup is complete and checked
 * before the first migration. Readers skip these steps and meet whatever schema the file has.
 */
#include "infrastructure/sqlite/database.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "infrastructure/sqlite/migrations.h"
#include "infrastructure/sqlite/seed.h"
#include "support/time.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

// A database of 1000 pages takes 16 steps (15 of 64 pages and one of 40) with 15 pauses between
// them, about 150 ms of waiting.
constexpr int kBackupPagesPerStep = 64;
constexpr auto kBackupPause = std::chrono::milliseconds(10);
constexpr auto kBusyRetryPause = std::chrono::milliseconds(10);

std::string newer_schema_message(std::int64_t version) {
  return "Desktop v2 DBのスキーマv" + std::to_string(version) + "はこのアプリのv" +
         std::to_string(kLatestSchemaVersion) + "より新しいため開けません";
}

// A missing file or one of 0 bytes is a new database.
bool database_exists(const std::filesystem::path& path) {
  // The error has to be looked at too: for a missing file `file_size` returns the largest value of
  // its type, which alone would pass for a big file.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size != 0;
}

Result<void> copy_with_online_backup(sqlite::Connection& source, sqlite::Connection& destination) {
  // SQLite keeps the errors of a backup on the destination connection, so the error texts in this
  // function are read from there and not from the source.
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (backup == nullptr) return fail(destination.error_text());
  for (;;) {
    const int code = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (code == SQLITE_DONE) break;
    // SQLITE_OK means that pages remain. Busy and locked are passing states: the backup keeps its
    // place and the next step tries again. Any other code ends the copy.
    if (code != SQLITE_OK && code != SQLITE_BUSY && code != SQLITE_LOCKED) {
      // Finishing comes before the error text is read: it frees the backup and leaves the step's
      // error on the destination connection.
      sqlite3_backup_finish(backup);
      return fail(destination.error_text());
    }
    // The pause lets other connections use the file between steps.
    std::this_thread::sleep_for(kBackupPause);
  }
  if (sqlite3_backup_finish(backup) != SQLITE_OK) return fail(destination.error_text());
  return {};
}

// Switching to WAL upgrades the statement's read lock to a write lock; when another opener holds
// one, SQLite answers busy at once instead of waiting (waiting could deadlock), so the wait is
// here, bounded by the same busy time-out.
Result<void> switch_to_wal(sqlite::Connection& connection) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(sqlite::Connection::kBusyTimeoutMs);
  for (;;) {
    auto switched = connection.execute("PRAGMA journal_mode=WAL");
    // The deadline is looked at after a try, so the switch is tried at least once, and on time-out
    // the caller gets SQLite's own busy error. An error other than busy returns at once, since
    // waiting would not cure it.
    if (switched || !connection.last_error_was_busy() ||
        std::chrono::steady_clock::now() >= deadline) {
      return switched;
    }
    std::this_thread::sleep_for(kBusyRetryPause);
  }
}

// Steps of open_database after the connection exists; a failure closes it with the result.
Result<void> prepare_connection(sqlite::Connection& connection, const std::filesystem::path& path,
                                bool existed) {
  auto old_version = connection.user_version();
  if (!old_version) return fail(old_version.error());
  if (*old_version > kLatestSchemaVersion) return fail(newer_schema_message(*old_version));
  // A new file has version 0, which also differs from the latest, so `existed` is what spares an
  // empty database a backup. If the latest version is 11, a file at 12 has been refused above, one
  // at 9 is copied first, and one at 11 goes straight on.
  if (existed && *old_version != kLatestSchemaVersion) {
    if (auto backed_up = backup_before_migration(connection, path, *old_version); !backed_up) {
      return backed_up;
    }
  }
  if (auto journal = switch_to_wal(connection); !journal) return journal;
  // WAL mode is stored in the file, but this setting belongs to the connection and must be made at
  // each opening. Under WAL, NORMAL may lose the last commits in a power cut without harming the
  // file; `in_durable_transaction` raises it for writes that cannot accept that.
  if (auto synchronous = connection.execute("PRAGMA synchronous=NORMAL"); !synchronous)
    return synchronous;
  // Migrations and seeding run at every opening, also for a file already at the latest version.
  // Seeding comes last because it writes into the migrated schema.
  if (auto migrated = run_migrations(connection); !migrated) return migrated;
  return seed_default_servers(connection);
}

}  // namespace

Result<std::filesystem::path> resolve_database_path(const Folders& folders) {
  const char* value = std::getenv(std::string(kDatabasePathVariable).c_str());
  if (value != nullptr && is_valid_utf8(value)) {
    // A relative value names a file in the working directory of the start, and its folder is where
    // backups go: made absolute here, once, it keeps meaning that file.
    std::error_code error;
    auto absolute = std::filesystem::absolute(value, error);
    return error ? std::filesystem::path(value) : absolute;
  }
  auto folder = agent_folder(folders);
  if (!folder) return fail("OS data directory is unavailable");
  return *folder / kDatabaseFileName;
}

Result<sqlite::Connection> open_database_reader(const std::filesystem::path& path) {
  return sqlite::Connection::open(path, sqlite::OpenMode::kReadOnly);
}

Result<std::unique_ptr<DesktopDatabase>> open_database(const std::filesystem::path& path) {
  // A bare file name has no parent and lies in the working directory, so there is no folder to
  // create.
  if (path.has_parent_path()) {
    if (auto created = create_private_directories(path.parent_path()); !created) {
      return fail(created.error());
    }
  }
  const bool existed = database_exists(path);
  // The file is made here, before SQLite opens it, so that `create_private_file` and not SQLite
  // decides how it is created.
  if (auto created = create_private_file(path); !created) return fail(created.error());
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::kReadWriteCreate);
  if (!connection) return fail(connection.error());
  if (auto prepared = prepare_connection(*connection, path, existed); !prepared) {
    return fail(prepared.error());
  }
  return std::make_unique<DesktopDatabase>(std::move(*connection), path);
}

Result<void> backup_before_migration(sqlite::Connection& connection,
                                     const std::filesystem::path& path, std::int64_t old_version) {
  if (!path.has_parent_path()) return fail("DBバックアップ先を解決できません");
  const auto folder = path.parent_path() / "backups";
  if (auto created = create_private_directories(folder); !created) return fail(created.error());
  const auto target =
      folder / ("desktop-v" + std::to_string(old_version) + "-before-v" +
                std::to_string(kLatestSchemaVersion) + "-" +
                std::to_string(unix_millis(std::chrono::system_clock::now())) + ".sqlite3");
  if (auto created = create_private_file(target); !created) return fail(created.error());
  auto destination = sqlite::Connection::open(target, sqlite::OpenMode::kReadWriteCreate);
  if (!destination) return fail(destination.error());
  if (auto copied = copy_with_online_backup(connection, *destination); !copied) return copied;
  // The copy is checked, not the source. A failure here stops `prepare_connection` before the
  // migrations, so the old file keeps its schema.
  auto integrity = destination->integrity_check();
  if (!integrity) return fail(integrity.error());
  if (*integrity != "ok") return fail("DBバックアップの整合性検査に失敗しました: " + *integrity);
  return {};
}

std::optional<std::string> read_active_profile(const Folders& folders) {
  auto path = resolve_database_path(folders);
  if (!path) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::exists(*path, error)) return std::nullopt;
  auto connection = open_database_reader(*path);
  if (!connection) return std::nullopt;
  // The file may be older than this table, as nothing is migrated here; the prepare then fails and
  // the profile counts as absent.
  auto statement = connection->prepare("SELECT value FROM app_setting WHERE key='activeProfile'");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->column_text(0);
}

}  // namespace nuvari
