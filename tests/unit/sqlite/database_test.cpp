/*
 * Checks how the desktop database file is located, opened, migrated to version 11, backed up and
 * shared between processes and callers. Most tests build a file at a chosen schema version in a
 * temporary folder, call open_database on it, then inspect the result through separate plain
 * connections, so they judge what reached the disk. Refused or failed opens must leave the old
 * contents in place. The path tests go through an environment variable, which is state of the
 * whole process and has to be cleared after each of them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/child_signals.h"
#include "sandbox.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::build_database_at_version;
using testing::query_int;

// Keeps only the permission bits, so the result compares directly with values such as 0600. When
// stat fails, the test is marked failed and the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The error code keeps a missing "backups" folder, or a plain file of that name, from throwing.
// The iterator then starts at its end and the list is empty, which callers read as no backup made.
std::vector<fs::path> backups_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder / "backups", error))
    files.push_back(entry.path());
  return files;
}

struct OpenCase {
  const char* name;
  std::optional<std::int64_t> version;  // absent: no file at all; -1: a 0-byte file
  bool expect_backup;
};

// GoogleTest finds this by argument lookup, and PrintToStringParamName turns its output into the
// test's name. Row names must therefore be unique and hold only letters, digits or underscores.
void PrintTo(const OpenCase& row, std::ostream* out) { *out << row.name; }

// Each row gives the state of the file before the open and tells whether a backup is due.
class OpenDatabaseTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenDatabaseTest, MigratesToTheLatestVersionWithABackupWhenDue) {
  const auto& param = GetParam();
  testing::TempFolder dir;
  const auto path = dir.path() / "nested" / "folder" / "desktop-v2.sqlite3";
  if (param.version) {
    fs::create_directories(path.parent_path());
    // Opening the stream for output is enough to create the 0-byte file.
    if (*param.version < 0) {
      std::ofstream{path};
    } else {
      build_database_at_version(path, *param.version);
      auto connection = testing::open_plain(path);
      // This marker row has to survive the migrations; it is looked up again after the open.
      ASSERT_TRUE(connection.execute("INSERT INTO app_setting VALUES('kept','yes')"));
    }
  }

  auto database = open_database(path);
  ASSERT_TRUE(database) << database.error();
  if (!param.version) {  // what the agent creates is its owner's only
    // These two files must be checked while the database is open, because SQLite normally removes
    // them when the last connection closes.
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
  }
  // Closes the database before the file is examined through other connections.
  database->reset();

  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 11);
  // One row per migration, also for a file that started at version 1, 6 or 10.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM schema_migration"), 11);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM mcp_server WHERE slug='context7'"), 1);
  if (param.version && *param.version > 0) {
    EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM app_setting WHERE key='kept'"), 1);
  }
  if (!param.version) {  // what the agent creates is its owner's only
    EXPECT_EQ(mode_of(path), 0600u);
    // Both folder levels were missing before the open, so both must come out private, not just the
    // innermost one.
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  }

  const auto backups = backups_in(path.parent_path());
  if (!param.expect_backup) {
    EXPECT_TRUE(backups.empty());
    return;
  }
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  // For a file that started at version 6 the name reads desktop-v6-before-v11- followed by
  // thirteen digits.
  EXPECT_TRUE(std::regex_match(name, std::regex("desktop-v" + std::to_string(*param.version) +
                                                "-before-v11-[0-9]{13}\\.sqlite3")))
      << name;
  // The copy still carries the starting version, so it was taken before any migration was
  // committed.
  EXPECT_EQ(query_int(backups[0], "PRAGMA user_version"), *param.version);
  EXPECT_EQ(testing::open_plain(backups[0]).integrity_check().value_or(""), "ok");
  EXPECT_EQ(mode_of(backups[0]), 0600u);
  EXPECT_EQ(mode_of(backups[0].parent_path()), 0700u);

  // The next open finds version 11 and makes no second backup.
  ASSERT_TRUE(open_database(path));
  EXPECT_EQ(backups_in(path.parent_path()).size(), 1u);
}

// A backup is due only when there is older content to keep: versions 1, 6 and 10. A missing or
// empty file has nothing to save, and version 11 needs no migration.
INSTANTIATE_TEST_SUITE_P(
    Versions, OpenDatabaseTest,
    ::testing::Values(OpenCase{"NoFile", std::nullopt, false}, OpenCase{"ZeroBytes", -1, false},
                      OpenCase{"Version1", 1, true}, OpenCase{"Version6", 6, true},
                      OpenCase{"Version10", 10, true}, OpenCase{"Version11", 11, false}),
    ::testing::PrintToStringParamName());

struct RefusedCase {
  const char* name;
  // Prepares the bad input at the given path. An ASSERT inside it returns from this function only,
  // and the test body carries on.
  std::function<void(const fs::path&)> make;
  std::string error;
};

void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }

class RefusedOpenTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOpenTest, LeavesTheFileByteIdenticalWithoutABackup) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  GetParam().make(path);
  // Taken after the input is prepared and before the open, so any byte the refused open writes
  // shows up as a difference.
  const std::string before = testing::file_bytes(path);

  auto database = open_database(path);
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error(), GetParam().error);
  EXPECT_EQ(testing::file_bytes(path), before);
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, RefusedOpenTest,
    ::testing::Values(
        RefusedCase{"NewerSchema",
                    [](const fs::path& path) {
                      build_database_at_version(path, 11);
                      // The tables stay those of version 11; only the number is raised, so the
                      // refusal rests on the version alone.
                      ASSERT_TRUE(testing::open_plain(path).set_user_version(12));
                    },
                    "Desktop v2 DBのスキーマv12はこのアプリのv11より新しいため開けません"},
        RefusedCase{"NotSqlite",
                    [](const fs::path& path) {
                      std::ofstream(path)
                          << "this is a plain text file, long enough to be read as a header.";
                    },
                    "file is not a database"},
        RefusedCase{"BackupFolderIsAFile",
                    [](const fs::path& path) {
                      // Version 6 makes a backup due, and the plain file named "backups" blocks
                      // its folder. The open must then fail before migrating, or the byte
                      // comparison would not hold.
                      build_database_at_version(path, 6);
                      std::ofstream(path.parent_path() / "backups") << "x";
                    },
                    "Not a directory"}),
    ::testing::PrintToStringParamName());

// The parent path runs through a regular file, so no folder can be created below it and the
// system's message comes back as the error.
TEST(OpenDatabaseFailureTest, AFolderThatCannotBeCreatedIsReported) {
  testing::TempFolder dir;
  std::ofstream(dir.path() / "file") << "x";
  auto database = open_database(dir.path() / "file" / "sub" / "desktop-v2.sqlite3");
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error(), "Not a directory");
}

TEST(OpenDatabaseFailureTest, AMigrationFailingHalfWayLeavesTheOldVersionAndNoRows) {
  testing::TempFolder dir;
  const auto path = dir.path() / "desktop-v2.sqlite3";
  build_database_at_version(path, 6);
  // Migrations 7 and 8 apply; 9 meets a column that is already there.
  ASSERT_TRUE(
      testing::open_plain(path).execute("ALTER TABLE audit_log ADD COLUMN owner_issuer TEXT"));

  auto database = open_database(path);
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error(), "duplicate column name: owner_issuer");
  // All pending migrations stand or fall together: the version is still 6 although 7 and 8 had
  // already applied.
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 6);
  EXPECT_EQ(query_int(path, "SELECT MAX(version) FROM schema_migration"), 6);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE name='ai_coding_metric'"), 1);
  // In LIKE the underscore matches any single character, so this finds every name ending in "next"
  // with something before it. None may be left over.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_next'"), 0);
  // The seed must not be recorded either, or a later successful open could take it as done.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM app_setting WHERE key='context7Seeded'"), 0);
}

TEST(OpenDatabaseConcurrencyTest, ProcessesOpeningANewFileAtOnceAllSucceedWithOneSeed) {
  testing::TempFolder dir;
  const auto path = dir.path() / "shared" / "desktop-v2.sqlite3";
  constexpr int kProcesses = 6;
  // The pipe is a starting gate. Nothing is ever written to it; a blocked read returns at end of
  // file once every copy of the write end is closed, so the children reach the open at nearly the
  // same time.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = testing::fork_child();
    // Each child inherits the write end and must close its own copy, otherwise its read would wait
    // forever. It leaves through _exit so that it does not go on to run the parent's tests or exit
    // handlers.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // returns when the parent closes the gate
      auto database = open_database(path);
      if (!database) std::fprintf(stderr, "child %d: %s\n", i, database.error().c_str());
      ::_exit(database ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Six processes race to create, migrate and seed the file, yet the seed rows and the eleven
  // migration rows must exist once.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM mcp_server"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM mcp_connection"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM app_setting WHERE key='context7Seeded'"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM schema_migration"), 11);
}

TEST(DesktopDatabaseTest, AFaultInsideAnOperationPoisonsTheLock) {
  testing::TempFolder dir;
  auto database = open_database(dir.path() / "desktop-v2.sqlite3");
  ASSERT_TRUE(database);
  // The exception has to pass through to the caller as well as leave the lock poisoned for later
  // calls.
  EXPECT_THROW((*database)->locked(
                   [](sqlite::Connection&) -> Result<void> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  bool ran = false;
  auto after = (*database)->locked([&](sqlite::Connection&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "database lock poisoned");
  // The second operation must be refused before it starts, not run and then reported as failed.
  EXPECT_FALSE(ran);
  EXPECT_EQ(get_setting(**database, "context7Seeded").error(), "database lock poisoned");
}

// An SQLite failure comes back as an error value instead of an exception, so the lock stays usable
// and the next read succeeds.
TEST(DesktopDatabaseTest, SqliteErrorsDoNotPoisonTheLock) {
  testing::TempFolder dir;
  auto database = open_database(dir.path() / "desktop-v2.sqlite3");
  ASSERT_TRUE(database);
  auto bad = (*database)->locked(
      [](sqlite::Connection& c) { return c.execute("SELECT nope FROM missing_table"); });
  EXPECT_EQ(bad.error(), "no such table: missing_table");
  EXPECT_TRUE(get_setting(**database, "context7Seeded"));
}

// Lists the numbers in /proc/self/fd, which include the descriptor the listing itself holds open
// at that moment.
std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

TEST(DesktopDatabaseTest, EveryDescriptorOfTheDatabaseIsCloseOnExec) {
  testing::TempFolder dir;
  // The descriptors already open are left out of the check, since the test answers only for those
  // that appear with the database.
  const auto before = open_descriptors();
  auto database = open_database(dir.path() / "desktop-v2.sqlite3");
  ASSERT_TRUE(database);
  ASSERT_TRUE(get_or_create_installation_id(**database));
  int checked = 0;
  for (int fd : open_descriptors()) {
    if (before.count(fd) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor, closed by now
    EXPECT_TRUE(flags & FD_CLOEXEC)
        << "fd " << fd << " -> " << fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    ++checked;
  }
  // Guards against passing without having checked anything, for example if no new descriptor were
  // found.
  EXPECT_GE(checked, 2) << "at least the database and its WAL";
}

class DatabasePathTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process. Clearing it here also covers a test that stops
  // early at an ASSERT, so the next one does not inherit its path.
  void TearDown() override { ::unsetenv("NUVARI_DESKTOP_NEXT_DB"); }
};

TEST_F(DatabasePathTest, TheVariableWinsUnchangedAndInvalidUtf8FallsBack) {
  const testing::FixedFolders folders(fs::path("/r"));
  ::unsetenv("NUVARI_DESKTOP_NEXT_DB");
  EXPECT_EQ(resolve_database_path(folders).value(),
            "/r/data/com.nuvari.desktop.v2/desktop-v2.sqlite3");
  ::setenv("NUVARI_DESKTOP_NEXT_DB", "/abs/ spaced /db ", 1);
  // The spaces inside and at the end must be kept, so the value is not trimmed.
  EXPECT_EQ(resolve_database_path(folders).value(), "/abs/ spaced /db ");
  ::setenv("NUVARI_DESKTOP_NEXT_DB", " relative/db ", 1);
  // A relative value is joined to the working directory, leading space included.
  EXPECT_EQ(resolve_database_path(folders).value(), fs::current_path() / " relative/db ");
  ::setenv("NUVARI_DESKTOP_NEXT_DB", "/tmp/\xff.sqlite3", 1);
  // The byte 0xff never occurs in valid UTF-8, so the variable is passed over and the default
  // under the data folder is used.
  EXPECT_EQ(resolve_database_path(folders).value(),
            "/r/data/com.nuvari.desktop.v2/desktop-v2.sqlite3");
  ::unsetenv("NUVARI_DESKTOP_NEXT_DB");
  EXPECT_EQ(resolve_database_path(testing::FixedFolders(std::nullopt)).error(),
            "OS data directory is unavailable");
}

TEST_F(DatabasePathTest, ABareFileNameIsAFileInTheWorkingDirectoryWithItsBackupsBeside) {
  testing::TempFolder dir;
  build_database_at_version(dir.path() / "desktop.sqlite3", 6);
  // Remembers the working directory when constructed, before it is changed below, and puts it back
  // on every way out. Being declared after the temporary folder, it is destroyed first, so the
  // process has left that folder before the folder object goes.
  struct WorkingDirectory {
    fs::path previous = fs::current_path();
    ~WorkingDirectory() { fs::current_path(previous); }
  } restore;
  fs::current_path(dir.path());
  ::setenv("NUVARI_DESKTOP_NEXT_DB", "desktop.sqlite3", 1);
  // No data directory is given, which shows that the variable alone is enough to resolve the path.
  auto path = resolve_database_path(testing::FixedFolders(std::nullopt));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.path() / "desktop.sqlite3");

  auto opened = open_database(*path);
  ASSERT_TRUE(opened) << opened.error();
  // The file starts at version 6, so the open owes one backup, and it must land next to the
  // database.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "backups"), fs::directory_iterator()), 1);
}

TEST_F(DatabasePathTest, ReadActiveProfileNeverCreatesOrFails) {
  testing::TempFolder dir;
  const testing::FixedFolders folders(dir.path());
  // With no file present the answer is simply empty, and the lookup must not create the data
  // folder on the way.
  EXPECT_EQ(read_active_profile(folders), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "data"));

  const auto path = dir.path() / "db.sqlite3";
  ::setenv("NUVARI_DESKTOP_NEXT_DB", path.c_str(), 1);
  build_database_at_version(path, 11);
  EXPECT_EQ(read_active_profile(folders), std::nullopt);
  {
    auto connection = testing::open_plain(path);
    ASSERT_TRUE(connection.execute("INSERT INTO app_setting VALUES('activeProfile','personal')"));
    // Version 12 is one that open_database refuses, yet the profile must still be readable from
    // it.
    ASSERT_TRUE(connection.set_user_version(12));
  }
  EXPECT_EQ(read_active_profile(folders), "personal");

  std::ofstream(path, std::ios::trunc) << "not a database at all, just text in the file";
  // Content that is not a database also gives an empty answer, not an error.
  EXPECT_EQ(read_active_profile(folders), std::nullopt);
}

}  // namespace
}  // namespace nuvari
