#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/other_account.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// The failure's message, or "ok".
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error(); }

// Where XDG_DATA_HOME, XDG_CONFIG_HOME or XDG_CACHE_HOME lies in a shared place, another account
// can make the agent's folder there first. The agent refuses it instead of keeping its files in it.
class AgentFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::can_act_as_other_account())
      GTEST_SKIP() << "needs root: gives a folder to another account";
  }
  // The agent's folder below `base`, made by the other account, mode 0777 as a shared place would
  // let it.
  fs::path others_folder(const fs::path& base) const {
    const auto folder = base / "com.nuvari.desktop.v2";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0777));
    EXPECT_EQ(::chown(folder.c_str(), testing::kOtherAccount, testing::kOtherAccount), 0);
    return folder;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  testing::TempFolder root_;
  testing::FixedFolders folders_{root_.path()};
};

TEST_F(AgentFoldersTest, AnotherAccountsDataConfigOrCacheFolderStopsTheStart) {
  EXPECT_TRUE(require_own_agent_folders(folders_));
  for (const auto& base : {*folders_.local_app_data(), *folders_.app_data(), *folders_.cache()}) {
    const auto folder = others_folder(base);
    EXPECT_EQ(outcome(require_own_agent_folders(folders_)),
              folder.string() + " is not a folder of this user")
        << base;
    fs::remove(folder);
    fs::create_directories(folder);
    EXPECT_TRUE(require_own_agent_folders(folders_)) << base;
  }
  // A file or a link in its place is no folder of this user either.
  const auto data_folder = *folders_.local_app_data() / "com.nuvari.desktop.v2";
  fs::remove(data_folder);
  fs::create_directory_symlink(others_folder(root_.path() / "shared"), data_folder);
  EXPECT_EQ(outcome(require_own_agent_folders(folders_)),
            data_folder.string() + " is not a folder of this user");
}

TEST_F(AgentFoldersTest, NothingIsCreatedInsideAnotherAccountsFolder) {
  const auto folder = others_folder(*folders_.local_app_data());
  EXPECT_EQ(outcome(create_private_directories(folder / "logs")),
            folder.string() + " is not a folder of this user");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(mode_of(folder), 0777u);
  // The user's own folder left open is closed again, as before.
  fs::remove(folder);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  EXPECT_TRUE(create_private_directories(folder / "logs"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "logs"), 0700u);
}

}  // namespace
}  // namespace nuvari
