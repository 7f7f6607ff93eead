/*
 * Runs the migration smoke check and compares its whole report, then tries the search for a backup
 * file on hand-made folders. Each test has its own temporary folder, which also serves as the
 * system's one, so leftovers show.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/migration_smoke.h"
#include "sandbox.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

class MigrationSmokeTest : public ::testing::Test {
 protected:
  // Has to be set before the check runs: its working folder then lands inside dir_, where the test
  // can see whether it was removed.
  void SetUp() override { ::setenv("TMPDIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  testing::TempFolder dir_;
};

TEST_F(MigrationSmokeTest, ReportsTheMigrationAndLeavesNoFolder) {
  auto report = run_migration_smoke();
  ASSERT_TRUE(report) << report.error();
  // The backup holds the database as it was before migrating, hence version 1 beside 11.
  EXPECT_EQ(
      write_json(*report),
      R"({"backupCreated":true,"backupIntegrity":"ok","backupVersion":1,"currentIntegrity":"ok","currentVersion":11,"preserved":true})");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(MigrationSmokeTest, FindBackupFileSkipsOtherExtensions) {
  fs::create_directories(dir_.path() / "backups");
  EXPECT_EQ(find_backup_file(dir_.path() / "backups").value(), std::nullopt);
  std::ofstream(dir_.path() / "backups" / "notes.txt") << "x";
  // The extension here is .bak, the part after the last dot, although .sqlite3 is in the name.
  std::ofstream(dir_.path() / "backups" / "desktop.sqlite3.bak") << "x";
  EXPECT_EQ(find_backup_file(dir_.path() / "backups").value(), std::nullopt);
  std::ofstream(dir_.path() / "backups" / "desktop-v1-before-v11-1.sqlite3") << "x";
  EXPECT_EQ(find_backup_file(dir_.path() / "backups").value(),
            dir_.path() / "backups" / "desktop-v1-before-v11-1.sqlite3");
}

// The backup step makes the backups folder; without one, no backup was made.
TEST_F(MigrationSmokeTest, FindBackupFileAnswersNoneForAMissingFolderAndFailsForAnUnlistableOne) {
  EXPECT_EQ(find_backup_file(dir_.path() / "missing").value(), std::nullopt);
  // This path exists but cannot be listed, which must not pass for a missing folder.
  std::ofstream(dir_.path() / "backups") << "a file, not a folder";
  auto listed = find_backup_file(dir_.path() / "backups");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace nuvari
