/*
 * Exercises the schema migration end to end on a throwaway database. run_migration_smoke makes a
 * randomly named folder and calls run_in, which writes a version 1 file, opens it through
 * open_database so that it gets migrated, and then reads the migrated file and its backup over
 * plain connections. The report is returned only when both files pass; the first failing step
 * returns its error instead. The folder is deleted once run_in has returned, on either path.
 */
#include "infrastructure/sqlite/migration_smoke.h"

#include <system_error>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/migrations.h"
#include "infrastructure/sqlite/settings.h"
#include "support/random.h"

namespace nuvari {
namespace {

// build_version_one writes the same text as a literal in its INSERT, so the two must change
// together or the comparison in run_in fails.
constexpr std::string_view kMarkerValue = "preserved";
constexpr std::string_view kNoBackup = "DB移行バックアップが作成されませんでした";
constexpr std::string_view kMismatch = "DB移行スモークの検証結果が一致しません";

struct FileFacts {
  std::int64_t version = 0;
  std::string integrity;
};

Result<FileFacts> read_facts(sqlite::Connection& connection) {
  auto version = connection.user_version();
  if (!version) return fail(version.error());
  auto integrity = connection.integrity_check();
  if (!integrity) return fail(integrity.error());
  return FileFacts{*version, *integrity};
}

// Uses a plain connection because open_database would migrate the file at once.
Result<void> build_version_one(const std::filesystem::path& database) {
  auto connection = sqlite::Connection::open(database, sqlite::OpenMode::kReadWriteCreate);
  if (!connection) return fail(connection.error());
  if (auto built = connection->execute(migrations().front().sql); !built) return built;
  if (auto marked = connection->execute(
          "INSERT INTO app_setting(key,value) VALUES('migrationSmoke','preserved')");
      !marked) {
    return marked;
  }
  // A new SQLite file has user_version 0. Left at that, the migration would run the baseline again
  // and fail on CREATE TABLE app_setting, which already exists.
  return connection->set_user_version(1);
}

// The opened database is a local, released on return, before run_in opens the same file itself.
Result<std::optional<std::string>> marker_after_open(const std::filesystem::path& database) {
  auto opened = open_database(database);
  if (!opened) return fail(opened.error());
  return get_setting(**opened, "migrationSmoke");
}

Result<FreeJson> run_in(const std::filesystem::path& folder) {
  const auto database = folder / "desktop-v2.sqlite3";
  if (auto built = build_version_one(database); !built) return fail(built.error());
  auto marker = marker_after_open(database);
  if (!marker) return fail(marker.error());

  auto current_connection = sqlite::Connection::open(database, sqlite::OpenMode::kReadWriteCreate);
  if (!current_connection) return fail(current_connection.error());
  auto current = read_facts(*current_connection);
  if (!current) return fail(current.error());

  auto backup_path = find_backup_file(folder / "backups");
  if (!backup_path) return fail(backup_path.error());
  if (!*backup_path) return fail(std::string(kNoBackup));
  // A plain connection leaves the backup at version 1; open_database would migrate it and spoil
  // the version check.
  auto backup_connection =
      sqlite::Connection::open(**backup_path, sqlite::OpenMode::kReadWriteCreate);
  if (!backup_connection) return fail(backup_connection.error());
  auto backup = read_facts(*backup_connection);
  if (!backup) return fail(backup.error());
  auto backup_marker =
      backup_connection->query_text("SELECT value FROM app_setting WHERE key='migrationSmoke'");
  if (!backup_marker) return fail(backup_marker.error());

  // A setting that is absent after the migration is an empty optional, which compares unequal to
  // the marker text, so a lost row ends as a mismatch.
  const bool matches = backup->version == 1 && current->version == kLatestSchemaVersion &&
                       *marker == kMarkerValue && *backup_marker == kMarkerValue &&
                       current->integrity == "ok" && backup->integrity == "ok";
  if (!matches) return fail(std::string(kMismatch));
  return FreeJson{{"backupCreated", true},
                  {"backupIntegrity", backup->integrity},
                  {"backupVersion", backup->version},
                  {"currentIntegrity", current->integrity},
                  {"currentVersion", current->version},
                  {"preserved", true}};
}

}  // namespace

Result<std::optional<std::filesystem::path>> find_backup_file(const std::filesystem::path& folder) {
  using Found = std::optional<std::filesystem::path>;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // The backup step makes the folder: without it no backup was made.
  if (error == std::errc::no_such_file_or_directory) return Found{};
  if (error) return fail(error.message());
  // A failed step of the listing ends it (the iterator cannot step past it); what was not listed
  // counts as absent, like an entry that cannot be read.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".sqlite3") return Found{it->path()};
  }
  return Found{};
}

Result<FreeJson> run_migration_smoke() {
  auto suffix = random_hex(16);
  if (!suffix) return fail(suffix.error());
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) return fail(error.message());
  const auto folder = temp / ("nuvari-next-migration-smoke-" + *suffix);
  if (auto created = create_private_directories(folder); !created) return fail(created.error());
  auto result = run_in(folder);
  std::filesystem::remove_all(folder, error);
  // A failed removal is reported only when the run succeeded; otherwise the run's own error is
  // kept, since it says more.
  if (error && result) return fail(error.message());
  return result;
}

}  // namespace nuvari
