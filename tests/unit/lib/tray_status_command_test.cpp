#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/sandbox_database.h"
#include "lib/command_table.h"
#include "platform/core/task_pools.h"
#include "platform/headless/headless_shell.h"

namespace nuvari::testing {
namespace {

// Answers, inside a query, whether the query runs on the shell's blocking pool.
void reading_thread(sqlite3_context* context, int, sqlite3_value**) {
  auto* pools = static_cast<TaskPools*>(sqlite3_user_data(context));
  const bool blocking = pools->blocking_pool().get_executor().running_in_this_thread();
  sqlite3_result_text(context, blocking ? "blocking pool" : "elsewhere", -1, SQLITE_STATIC);
}

// The panel's status command in a headless shell whose HOME and XDG folders are a sandbox.
class TrayStatusCommandTest : public SandboxDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SandboxDatabaseTest::SetUp());
    for (const char* name : kFolderVariables) ::setenv(name, folder_.path().c_str(), 1);
    auto shell =
        make_headless_shell(ApplicationContext{}, ShellOptions{{"lib_tests"}, folder_.path()});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shared_database_ = std::shared_ptr<DesktopDatabase>(std::move(database_));
    shell_->state().manage(shared_database_);
  }

  void TearDown() override {
    shell_.reset();
    for (const char* name : kFolderVariables) ::unsetenv(name);
  }

  static constexpr const char* kFolderVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                     "XDG_CACHE_HOME"};
  std::unique_ptr<ShellBase> shell_;
  std::shared_ptr<DesktopDatabase> shared_database_;
};

TEST_F(TrayStatusCommandTest, ReadsTheDatabaseOnTheBlockingPool) {
  // The device row's organisation name becomes the name of the thread that reads it.
  auto probed = shared_database_->locked([&](sqlite::Connection& c) -> Result<void> {
    if (sqlite3_create_function(c.handle(), "reading_thread", 0, SQLITE_UTF8, &shell_->tasks(),
                                reading_thread, nullptr, nullptr) != SQLITE_OK)
      return fail(c.error_text());
    return c.execute(
        "CREATE TEMP VIEW desktop_device AS SELECT 1 AS id, reading_thread() AS organization_name");
  });
  ASSERT_TRUE(probed) << probed.error();

  const auto* command = find_command(organization_commands(), "tray_get_status");
  ASSERT_NE(command, nullptr);
  CommandCall call{*shell_, "", 0};
  auto status = command->body(call);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["sync"]["organizationName"], "blocking pool") << write_json(*status);
}

}  // namespace
}  // namespace nuvari::testing
