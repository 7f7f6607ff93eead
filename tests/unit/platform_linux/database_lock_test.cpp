#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/database_lock.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

using std::chrono::milliseconds;

// Any other open of the lock file is another holder to the kernel, as another agent's is.
TEST(DatabaseLockTest, TheHolderIsNamedAndTheRefusedClaimWritesNothing) {
  testing::TempFolder sandbox;
  const auto database = sandbox.path() / "agent" / "desktop-v2.sqlite3";
  const auto lock_file = sandbox.path() / "agent" / "desktop-v2.sqlite3.agent-lock";

  auto first = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DatabaseLock>>(*first));
  EXPECT_EQ(std::filesystem::status(database.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  const auto written = testing::read_whole_file(lock_file);
  EXPECT_EQ(written, std::to_string(::getpid()) + "\n");

  auto second = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(second) << second.error();
  const auto* in_use = std::get_if<DatabaseInUse>(&*second);
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->folder, database.parent_path());
  EXPECT_EQ(in_use->holder, ::getpid());
  EXPECT_EQ(testing::read_whole_file(lock_file), written);
  EXPECT_FALSE(std::filesystem::exists(database)) << "the lock opens no database";
}

// An agent that has let go of the single instance at its end lets go of the database's lock when
// its process ends: the next one waits for that.
TEST(DatabaseLockTest, AHolderThatLetsGoWithinThePatienceHandsTheLockOn) {
  testing::TempFolder sandbox;
  const auto database = sandbox.path() / "desktop-v2.sqlite3";
  auto first = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(first) << first.error();
  // The next claim's opening of the lock file comes right before its first try.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (sandbox.path() / "desktop-v2.sqlite3.agent-lock").c_str(),
                                IN_OPEN),
            0);
  auto waiting = std::async(
      std::launch::async, [&] { return claim_database_lock(database, std::chrono::seconds(20)); });
  char event[sizeof(inotify_event) + 256];
  EXPECT_GT(::read(watch, event, sizeof event), 0);
  ::close(watch);
  first->emplace<std::unique_ptr<DatabaseLock>>();
  auto second = waiting.get();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DatabaseLock>>(*second));
}

TEST(DatabaseLockTest, ALinkInPlaceOfTheLockFileIsRefused) {
  testing::TempFolder sandbox;
  const auto database = sandbox.path() / "desktop-v2.sqlite3";
  std::filesystem::create_symlink(sandbox.path() / "elsewhere",
                                  sandbox.path() / "desktop-v2.sqlite3.agent-lock");
  auto claim = claim_database_lock(database, milliseconds(0));
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("cannot open " +
                               (sandbox.path() / "desktop-v2.sqlite3.agent-lock").string()),
            std::string::npos)
      << claim.error();
  EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "elsewhere"));
}

}  // namespace
}  // namespace nuvari
