#include <sqlite3.h>
#include <stdlib.h>

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/sandbox_database.h"
#include "lib/command_table.h"
#include "platform/core/task_pools.h"
#include "platform/headless/headless_shell.h"

namespace nuvari::testing {
namespace {

// Answers, inside a query, whether the query runs where waiting is allowed: on a thread that holds
// no place in the task pool.
void reading_thread(sqlite3_context* context, int, sqlite3_value**) {
  const bool task_place = TaskPools::holds_task_place();
  sqlite3_result_text(context, task_place ? "task thread" : "blocking thread", -1, SQLITE_STATIC);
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

TEST_F(TrayStatusCommandTest, ReadsTheDatabaseWhereNoTaskThreadWaits) {
  // The device row's organisation name becomes the name of the thread that reads it.
  auto probed = shared_database_->locked([&](sqlite::Connection& c) -> Result<void> {
    if (sqlite3_create_function(c.handle(), "reading_thread", 0, SQLITE_UTF8, nullptr,
                                reading_thread, nullptr, nullptr) != SQLITE_OK)
      return fail(c.error_text());
    return c.execute(
        "CREATE TEMP VIEW desktop_device AS SELECT 1 AS id, reading_thread() AS organization_name");
  });
  ASSERT_TRUE(probed) << probed.error();

  const auto* command = find_command(organization_commands(), "tray_get_status");
  ASSERT_NE(command, nullptr);
  // Run as the dispatch runs it: as a task.
  std::promise<Result<RecordJson>> answered;
  shell_->tasks().spawn([&] {
    CommandCall call{*shell_, "", 0};
    answered.set_value(command->body(call));
  });
  auto status = answered.get_future().get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["sync"]["organizationName"], "blocking thread") << write_json(*status);
}

}  // namespace
}  // namespace nuvari::testing
