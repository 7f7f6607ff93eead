#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "infrastructure/sqlite/connection.h"
#include "platform/folders.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace nuvari {

inline constexpr std::string_view kDatabaseFileName = "desktop-v2.sqlite3";
inline constexpr std::string_view kDatabasePathVariable = "NUVARI_DESKTOP_NEXT_DB";
inline constexpr char kDatabaseLockPoisoned[] = "database lock poisoned";
inline constexpr char kDatabaseBusy[] = "the database is busy";

// A read-only connection of the database file of its own, which takes no lock of the agent's: WAL
// readers never wait for a writer, so a read on it never waits behind a save that waits for
// another process's write lock.
Result<sqlite::Connection> open_database_reader(const std::filesystem::path& path);

// The one writable connection of an opener, guarded by a mutex. An operation that unwinds with an
// exception while it holds the mutex marks it failed for good; SQLite errors never do.
class DesktopDatabase {
 public:
  DesktopDatabase(sqlite::Connection connection, std::filesystem::path path)
      : connection_(std::move(connection)), path_(std::move(path)) {}

  // Runs `operation` on the connection with the mutex held from its first statement to its last.
  // `operation` returns a Result; a failed mutex gives "database lock poisoned" without running it.
  template <class Operation>
  auto locked(Operation&& operation) -> std::invoke_result_t<Operation, sqlite::Connection&> {
    auto connection = connection_.lock(kDatabaseLockPoisoned);
    if (!connection) return fail(connection.error());
    return std::forward<Operation>(operation)(**connection);
  }

  // As `locked`, for work that must not wait long: another statement of this process holds the
  // connection for milliseconds, or for SQLite's busy wait when another process holds the file's
  // write lock, and that process a moment's short write only, unless it holds the lock for long.
  // Past a moment of either, fails with kDatabaseBusy, or SQLite's busy error, without running on.
  template <class Operation>
  auto locked_briefly(Operation&& operation)
      -> std::invoke_result_t<Operation, sqlite::Connection&> {
    auto connection =
        connection_.try_lock_until(kDatabaseLockPoisoned, std::chrono::steady_clock::now() + kBriefWait);
    if (!connection) return fail(connection.error());
    if (!*connection) return fail(kDatabaseBusy);
    sqlite::Connection& held = ***connection;
    held.set_busy_timeout(kBriefWait);
    auto outcome = std::forward<Operation>(operation)(held);
    held.set_busy_timeout(std::chrono::milliseconds(sqlite::Connection::kBusyTimeoutMs));
    return outcome;
  }

  // Runs `operation` on a reader of the file, without the mutex: for the main loop, which must
  // never wait. `operation` returns a Result and only reads.
  template <class Operation>
  auto read_unlocked(Operation&& operation) const
      -> std::invoke_result_t<Operation, sqlite::Connection&> {
    auto connection = open_database_reader(path_);
    if (!connection) return fail(connection.error());
    return std::forward<Operation>(operation)(*connection);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::chrono::milliseconds kBriefWait = sqlite::Connection::kBriefBusyWait;

  PoisonableMutex<sqlite::Connection> connection_;
  std::filesystem::path path_;
};

// The database file: NUVARI_DESKTOP_NEXT_DB when set and valid UTF-8 (used unchanged), else the
// agent's folder joined with desktop-v2.sqlite3.
Result<std::filesystem::path> resolve_database_path(const Folders& folders);

// The only way to a writable connection: creates missing folders and the file, refuses a newer
// schema, backs up an older file, switches to WAL, migrates and seeds.
Result<std::unique_ptr<DesktopDatabase>> open_database(const std::filesystem::path& path);

// Copies the database into backups/desktop-v{old}-before-v11-{millis}.sqlite3 beside it with the
// online backup interface and checks the copy's integrity.
Result<void> backup_before_migration(sqlite::Connection& connection,
                                     const std::filesystem::path& path, std::int64_t old_version);

// The stored `activeProfile`, read without a lock, a migration or a write; absent on any failure.
std::optional<std::string> read_active_profile(const Folders& folders);

}  // namespace nuvari
