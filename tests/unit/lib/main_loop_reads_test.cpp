// The page's commands that run at once on the main loop read the database without its lock: while
// a save holds the lock and waits for another process's write lock (up to SQLite's busy time-out),
// they still answer, with what they answer when nothing waits, and the save then goes through.

#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/sqlite/settings.h"
#include "lib/command_table.h"
#include "platform/headless/headless_shell.h"
#include "platform/testing/temp_folder.h"
#include "support/start_thread.h"

namespace nuvari::testing {
namespace {

class MainLoopReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kFolderVariables) ::setenv(name, folder_.path().c_str(), 1);
    auto opened = open_database(path_);
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::shared_ptr<DesktopDatabase>(std::move(*opened));
    auto shell =
        make_headless_shell(ApplicationContext{}, ShellOptions{{"lib_tests"}, folder_.path()});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->state().manage(database_);
    const std::pair<const char*, const char*> settings[] = {
        {"activeProfile", "organization"},
        {"organizationProfile",
         R"({"managerUrl":"https://acme.example/","organizationSlug":"acme","connectedAt":"2026-01-01T00:00:00+00:00"})"},
        {"hasCompletedInitialProfileSetup", "true"},
        {"lastManagerUrl", " https://acme.example/ "},
        {"lastOrganizationCode", "acme"},
    };
    for (const auto& [key, value] : settings) ASSERT_TRUE(set_setting(*database_, key, value));
  }

  void TearDown() override {
    shell_.reset();
    for (const char* name : kFolderVariables) ::unsetenv(name);
  }

  std::string run(const char* name) {
    const auto* command = find_command(organization_commands(), name);
    EXPECT_NE(command, nullptr) << name;
    if (command == nullptr) return "no command";
    CommandCall call{*shell_, "", 0};
    auto answer = command->body(call);
    return answer ? answer->dump() : "error: " + answer.error();
  }

  static constexpr const char* kFolderVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                     "XDG_CACHE_HOME"};
  TempFolder folder_;
  const std::filesystem::path path_ = folder_.path() / "desktop-v2.sqlite3";
  std::shared_ptr<DesktopDatabase> database_;
  std::unique_ptr<ShellBase> shell_;
};

TEST_F(MainLoopReadsTest, AnswerTheSameWhileASaveWaitsForAnotherProcesssLock) {
  for (const char* name : {"get_profile_state", "connection_target_status"}) {
    SCOPED_TRACE(name);
    const auto expected = run(name);
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << expected;

    // Another process's connection takes the write lock; the save then waits under the agent's
    // lock.
    auto other = sqlite::Connection::open(path_, sqlite::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
    std::promise<void> holding;
    std::promise<Result<void>> saved;
    auto save_done = saved.get_future();
    auto saver = start_thread([&] {
      saved.set_value(database_->locked([&](sqlite::Connection& connection) {
        holding.set_value();
        return connection.execute(
            "INSERT INTO app_setting(key, value) VALUES('savedWhileRead', 'yes')");
      }));
    });
    ASSERT_TRUE(saver) << saver.error();
    holding.get_future().wait();

    const auto started = std::chrono::steady_clock::now();
    const auto answer = run(name);
    const auto took = std::chrono::steady_clock::now() - started;
    // The save still waits: the answer did not come from behind it.
    const bool save_waiting =
        save_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    ASSERT_TRUE(other->execute("ROLLBACK"));
    saver->join();

    EXPECT_TRUE(save_waiting);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(answer, expected);
    // The save goes through once the other process lets go.
    const auto stored = save_done.get();
    EXPECT_TRUE(stored) << stored.error();
    EXPECT_EQ(get_setting(*database_, "savedWhileRead").value(), "yes");
    ASSERT_TRUE(delete_setting(*database_, "savedWhileRead"));
  }
}

}  // namespace
}  // namespace nuvari::testing
