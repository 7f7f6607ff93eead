#include "lib/command_dispatch.h"

#include <future>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/page_bridge.h"
#include "platform/headless/headless_shell.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/variable_scope.h"

namespace nuvari::testing {
namespace {

Result<RecordJson> allocation_fails(CommandCall&) { throw std::bad_alloc(); }

// A command that throws (an allocation that fails, say) is answered with what it threw, whether
// it runs at once or as a task; the agent never ends for it.
TEST(CommandDispatch, ACommandThatThrowsIsAnsweredWithItsError) {
  TempFolder folder;
  VariableScope home("HOME", folder.path().string());
  VariableScope data("XDG_DATA_HOME", folder.path().string());
  VariableScope config("XDG_CONFIG_HOME", folder.path().string());
  auto shell =
      make_headless_shell(ApplicationContext{}, ShellOptions{{"lib_tests"}, folder.path()});
  ASSERT_TRUE(shell) << shell.error();
  static constexpr CommandSpec kCommands[] = {
      {"run_at_once", CommandRun::kAtOnce, {}, {}, allocation_fails},
      {"run_as_task", CommandRun::kTask, {}, {}, allocation_fails},
  };
  auto dispatch = make_command_dispatch(**shell, kCommands);
  for (const char* name : {"run_at_once", "run_as_task"}) {
    SCOPED_TRACE(name);
    auto reply = std::make_shared<std::promise<std::string>>();
    Invocation invocation{
        name, nlohmann::json::object(), {}, Responder(name, [reply](std::string text) {
          reply->set_value(std::move(text));
        })};
    ASSERT_TRUE(dispatch(invocation));
    auto answered = reply->get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answered.get(), reply_error("コマンドの実行に失敗しました: std::bad_alloc"));
  }
}

}  // namespace
}  // namespace nuvari::testing
