/*
 * Checks how a tool's config file is replaced: a backup of the old content, a temporary file, then
 * a rename over the target. The tests work on real files in a temporary folder, through a file
 * system object that fixes the backup time stamp and can make chosen calls fail. Each test then
 * looks at contents, modes and the exact set of names in the folder, so a leftover file shows up
 * as well as a missing one.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "application/tool_config/config_file_writer.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;

// The machine's file system with a chosen time stamp, and chosen calls failing with an errno.
class ScriptedFiles final : public ConfigFileSystem {
 public:
  // `call` must be spelled like the name that the matching override passes to scripted(). An empty
  // path_part matches any path.
  struct Failure {
    std::string call;
    std::string path_part;  // the failure applies to paths containing this
    int error;
  };
  // Ends up in the backup's name after ".bak.", so a fixed value makes that name predictable.
  std::string stamp = "20250131-235959";
  std::vector<Failure> failures;
  // Makes list() report failure with std::nullopt, which is not the same as an empty folder.
  bool unlistable = false;

  int make_folder(const fs::path& folder, mode_t mode) override {
    if (int error = scripted("make_folder", folder)) return error;
    return ConfigFileSystem::make_folder(folder, mode);
  }
  int create_new(const fs::path& path, mode_t mode, int& fd) override {
    if (int error = scripted("create_new", path)) return error;
    return ConfigFileSystem::create_new(path, mode, fd);
  }
  // There is no path to match here, just a descriptor, so a failure for write_all needs an empty
  // path_part.
  int write_all(int fd, std::string_view content) override {
    if (int error = scripted("write_all", "")) return error;
    return ConfigFileSystem::write_all(fd, content);
  }
  // Matched on the destination: a rule for "config.toml" hits the final rename, whatever the
  // temporary file is called.
  int rename(const fs::path& from, const fs::path& to) override {
    if (int error = scripted("rename", to)) return error;
    return ConfigFileSystem::rename(from, to);
  }
  int open_for_reading(const fs::path& path, int& fd) override {
    if (int error = scripted("open_for_reading", path)) return error;
    return ConfigFileSystem::open_for_reading(path, fd);
  }
  std::optional<std::vector<std::string>> list(const fs::path& folder) override {
    if (unlistable) return std::nullopt;
    return ConfigFileSystem::list(folder);
  }
  std::string backup_stamp() override { return stamp; }

 private:
  // Returns the errno of the first matching rule, or 0 to let the override go on to the real call.
  // A scripted failure comes before that call, so the call itself leaves nothing on disk. The
  // match is by substring: "config.toml" also fits "config.toml.bak.20250131-235959".
  int scripted(std::string_view call, const fs::path& path) const {
    for (const auto& failure : failures) {
      if (failure.call == call && path.string().find(failure.path_part) != std::string::npos) {
        return failure.error;
      }
    }
    return 0;
  }
};

void write_text(const fs::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // caller goes on. The parent folder must already exist.
  std::ofstream(path, std::ios::binary) << text;
}

// Masks out the file type bits and keeps the permission, set-id and sticky bits. stat follows
// links, so for a link this is the mode of the file it names.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// A set makes the comparison independent of the order in which the folder is listed. Hidden files
// are included.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class ConfigFileWriterTest : public ::testing::Test {
 protected:
  // Nothing creates this folder up front: a test that needs an existing target makes the folder
  // first, and the others see the writer make it.
  fs::path folder() const { return root_.path() / "home" / ".codex"; }
  fs::path target() const { return folder() / "config.toml"; }

  testing::TempFolder root_;
  ScriptedFiles files_;
};

TEST_F(ConfigFileWriterTest, ANewFileGetsItsFoldersNoBackupAndNoTemporaryLeftBehind) {
  auto backup = write_config_file(target(), "a = 1\n", ConfigContent::kPlain, files_);
  ASSERT_TRUE(backup) << backup.error();
  // There are two layers here: the outer result says that the write succeeded, and the empty
  // optional inside says that there was no old file to back up.
  EXPECT_EQ(*backup, std::nullopt);
  EXPECT_EQ(read_whole_file(target()), "a = 1\n");
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"config.toml"});
  EXPECT_EQ(mode_of(target()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
}

// The backup gets 0600 although the original was 0644, so old content is not left readable to
// others, while the replaced file itself stays 0644.
TEST_F(ConfigFileWriterTest, AnExistingFileIsBackedUpOwnerOnlyAndReplaced) {
  fs::create_directories(folder());
  write_text(target(), "old\n");
  fs::permissions(target(), fs::perms(0644));
  auto backup = write_config_file(target(), "new\n", ConfigContent::kPlain, files_);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(*backup, fs::path(target().string() + ".bak.20250131-235959"));
  EXPECT_EQ(read_whole_file(**backup), "old\n");
  EXPECT_EQ(mode_of(**backup), 0600u);
  EXPECT_EQ(read_whole_file(target()), "new\n");
  EXPECT_EQ(mode_of(target()), 0644u);  // a plain file keeps its mode
  EXPECT_EQ(names_in(folder()),
            (std::set<std::string>{"config.toml", "config.toml.bak.20250131-235959"}));
}

// The same write as kPlain would keep 0664. With kSecret the group and other bits go, which leaves
// 0600.
TEST_F(ConfigFileWriterTest, AFileHoldingASecretLosesItsGroupAndOtherPermissions) {
  fs::create_directories(folder());
  write_text(target(), "old\n");
  fs::permissions(target(), fs::perms(0664));
  ASSERT_TRUE(write_config_file(target(), "token\n", ConfigContent::kSecret, files_));
  EXPECT_EQ(mode_of(target()), 0600u);
}

// The new backup counts towards the five. Six earlier ones and the new one make seven, so the
// stamps ending in 000001 and 000002 go. ".bak.old" and ".bak.1" do not have the shape of a stamp,
// so they are neither counted nor removed.
TEST_F(ConfigFileWriterTest, TheFiveNewestBackupsStayAndAUsersOwnCopiesAreNotBackups) {
  fs::create_directories(folder());
  write_text(target(), "current\n");
  const std::vector<std::string> earlier = {"20240101-000001", "20240101-000002", "20240101-000003",
                                            "20240101-000004", "20240101-000005", "20240101-000006"};
  for (const auto& stamp : earlier) write_text(target().string() + ".bak." + stamp, stamp);
  write_text(target().string() + ".bak.old", "mine");
  write_text(target().string() + ".bak.1", "mine too");
  files_.stamp = "20250101-120000";
  ASSERT_TRUE(write_config_file(target(), "next\n", ConfigContent::kPlain, files_));
  EXPECT_EQ(names_in(folder()),
            (std::set<std::string>{"config.toml", "config.toml.bak.old", "config.toml.bak.1",
                                   "config.toml.bak.20240101-000003", "config.toml.bak.20240101-000004",
                                   "config.toml.bak.20240101-000005", "config.toml.bak.20240101-000006",
                                   "config.toml.bak.20250101-120000"}));
}

// Both writes use the same stamp and so the same backup name. The second write backs up what the
// first one left, so "second\n" remains and "first\n" is gone.
TEST_F(ConfigFileWriterTest, ASecondBackupInTheSameSecondReplacesTheFirst) {
  fs::create_directories(folder());
  write_text(target(), "first\n");
  ASSERT_TRUE(write_config_file(target(), "second\n", ConfigContent::kPlain, files_));
  ASSERT_TRUE(write_config_file(target(), "third\n", ConfigContent::kPlain, files_));
  EXPECT_EQ(names_in(folder()),
            (std::set<std::string>{"config.toml", "config.toml.bak.20250131-235959"}));
  EXPECT_EQ(read_whole_file(target().string() + ".bak.20250131-235959"), "second\n");
}

TEST_F(ConfigFileWriterTest, AnUnlistableFolderSkipsPruningButNotTheBackup) {
  fs::create_directories(folder());
  write_text(target(), "x\n");
  for (int i = 0; i < 6; ++i) write_text(target().string() + ".bak.2024010" + std::to_string(i) + "-000000", "");
  files_.unlistable = true;
  ASSERT_TRUE(write_config_file(target(), "y\n", ConfigContent::kPlain, files_));
  // The target, six earlier backups and the new one make 8. With pruning there would be 6.
  EXPECT_EQ(names_in(folder()).size(), 8u);
}

// The cases also fix the order of the steps. The backup is complete before the temporary file is
// created, so it remains when that file or the rename is refused. With a full disk the backup's
// own write fails first, and no partial backup may stay. EACCES and EPERM share one message, while
// ENOSPC gives the system's text.
TEST_F(ConfigFileWriterTest, FailuresGiveOneMessageAndLeaveTheTargetAsItWas) {
  struct Case {
    const char* name;
    ScriptedFiles::Failure failure;
    std::string message;
    bool backup_remains;
  };
  const std::vector<Case> cases = {
      {"refused temporary file", {"create_new", ".tmp.", EACCES}, std::string(kConfigWritePermissionDenied), true},
      {"refused rename", {"rename", "config.toml", EPERM}, std::string(kConfigWritePermissionDenied), true},
      {"full disk", {"write_all", "", ENOSPC}, std::strerror(ENOSPC), false},
      {"refused backup", {"create_new", ".bak.", EACCES}, std::string(kConfigWritePermissionDenied), false},
      {"unreadable target", {"open_for_reading", "config.toml", EACCES}, std::string(kConfigWritePermissionDenied), false},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, because the name count below would otherwise include files
    // from earlier cases.
    testing::TempFolder root;
    const fs::path target = root.path() / "config.toml";
    write_text(target, "kept\n");
    ScriptedFiles files;
    files.failures = {c.failure};
    auto written = write_config_file(target, "lost\n", ConfigContent::kPlain, files);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), c.message) << c.name;
    EXPECT_EQ(read_whole_file(target), "kept\n") << c.name;
    const auto names = names_in(root.path());
    EXPECT_EQ(names.count("config.toml.bak.20250131-235959"), c.backup_remains ? 1u : 0u) << c.name;
    // Two names are the target and its backup, and one is the target alone.
    EXPECT_EQ(names.size(), c.backup_remains ? 2u : 1u) << c.name;  // no temporary file
  }
}

TEST_F(ConfigFileWriterTest, ARefusedFolderCreationTouchesNothing) {
  // The rule matches ".codex" and not its missing parent "home", so the check below is about the
  // config folder alone.
  files_.failures = {{"make_folder", ".codex", EACCES}};
  auto written = write_config_file(target(), "x", ConfigContent::kPlain, files_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kConfigWritePermissionDenied);
  EXPECT_FALSE(fs::exists(folder()));
}

// A rename onto the link itself would put a regular file in its place and leave the real file old.
// The link must survive, with the backup beside the real file and not beside the link.
TEST_F(ConfigFileWriterTest, ALinkIsWrittenThroughToTheFileItNames) {
  const fs::path real_folder = root_.path() / "dotfiles";
  fs::create_directories(real_folder);
  fs::create_directories(folder());
  write_text(real_folder / "config.toml", "old\n");
  // A relative link is resolved from the folder that holds it: home/.codex/../../dotfiles is
  // dotfiles in the temporary root.
  fs::create_symlink("../../dotfiles/config.toml", target());
  auto backup = write_config_file(target(), "new\n", ConfigContent::kPlain, files_);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_EQ(read_whole_file(real_folder / "config.toml"), "new\n");
  ASSERT_TRUE(*backup);
  // Compares the files and not the spelling of their paths, since the returned path may reach the
  // folder by another route.
  EXPECT_TRUE(fs::equivalent(**backup, real_folder / "config.toml.bak.20250131-235959"));
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"config.toml"});

  // A link to a file that does not exist yet makes that file.
  fs::create_symlink(real_folder / "new.toml", folder() / "dangling.toml");
  ASSERT_TRUE(write_config_file(folder() / "dangling.toml", "made\n", ConfigContent::kPlain, files_));
  EXPECT_TRUE(fs::is_symlink(folder() / "dangling.toml"));
  EXPECT_EQ(read_whole_file(real_folder / "new.toml"), "made\n");
}

// A stamp is eight digits, a dash and six digits, with nothing after them: five or seven digits at
// the end are refused, and so is "_" for the dash. The prefix is case-sensitive. Pruning deletes
// files, so a name that is merely similar must not pass.
TEST(ConfigBackupNames, OnlyTheWritersOwnStampsCount) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"settings.json.bak.20250131-235959", true},  {"settings.json.bak.old", false},
      {"settings.json.bak.1", false},               {"settings.json.bak.20250131-23595", false},
      {"settings.json.bak.20250131-2359590", false}, {"settings.json.bak.20250131_235959", false},
      {"Settings.json.bak.20250131-235959", false},  {"settings.json.tmp.1.0123456789abcdef", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_config_backup_name(name, "settings.json.bak."), expected) << name;
  }
}

}  // namespace
}  // namespace nuvari
