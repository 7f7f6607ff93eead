#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/app_context/app_context.h"
#include "platform/headless/headless_shell.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
// The shell's own test page (generated beside this test).
EmbeddedAssetSet shell_test_page_assets();

namespace {

// The exit handling runs however the loop ends, so that what it stops (the runtime child) is
// stopped after a failed setup step too.
TEST(ShellRunTest, AFailedSetupStepStillRunsTheExitHandling) {
  testing::TempFolder data;
  auto shell = make_headless_shell(generate_context(shell_test_page_assets()),
                                   ShellOptions{{"nuvari_shell_host"}, data.path()});
  ASSERT_TRUE(shell) << shell.error();
  std::vector<RunEvent> events;
  (*shell)->set_run_event_handler([&events](RunEvent event) { events.push_back(event); });
  const int code = (*shell)->run([]() -> Result<void> { return fail("setup refused"); });
  EXPECT_EQ(code, 101);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::kReady, RunEvent::kExit}));
}

// A control request or a second launch can arrive while the shell is still being built; it must
// see the application as the setup step leaves it, not the bare windows.
TEST(ShellRunTest, WorkPostedBeforeTheRunFindsTheSetupDone) {
  testing::TempFolder data;
  auto shell = make_headless_shell(generate_context(shell_test_page_assets()),
                                   ShellOptions{{"nuvari_shell_host"}, data.path()});
  ASSERT_TRUE(shell) << shell.error();
  std::vector<std::string> order;
  (*shell)->post([&] { order.push_back("posted first"); });
  (*shell)->post([&] {
    order.push_back("posted second");
    (*shell)->exit(0);
  });
  const int code = (*shell)->run([&order]() -> Result<void> {
    order.push_back("setup");
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "posted first", "posted second"}));
}

// Keeps a task queued on the pool: each run queues the next, as work that keeps coming does.
void keep_queued(TaskPools& tasks, std::atomic<int>& runs) {
  tasks.spawn([&tasks, &runs] {
    ++runs;
    runs.notify_all();
    keep_queued(tasks, runs);
  });
}

// The application ends before any part of the shell goes: the tasks still run for the exit
// handling, then the pools stop (queued work dropped, every thread joined) before the end hooks,
// and run() answers with no thread of the pools left.
TEST(ShellRunTest, ThePoolsStopAfterTheExitHandlingAndBeforeTheEndHooks) {
  testing::TempFolder data;
  auto shell = make_headless_shell(generate_context(shell_test_page_assets()),
                                   ShellOptions{{"nuvari_shell_host"}, data.path()});
  ASSERT_TRUE(shell) << shell.error();
  auto& tasks = (*shell)->tasks();
  std::atomic<int> runs{0};
  for (int i = 0; i < 4; ++i) keep_queued(tasks, runs);
  std::vector<std::string> order;
  (*shell)->set_run_event_handler([&](RunEvent event) {
    if (event != RunEvent::kExit) return;
    // A save that the exit handling hands to the pool still runs, behind the queued work.
    std::promise<void> ran;
    auto done = ran.get_future();
    tasks.spawn([&ran] { ran.set_value(); });
    order.push_back(done.wait_for(std::chrono::seconds(30)) == std::future_status::ready
                        ? "exit, a task ran"
                        : "exit, no task ran");
  });
  (*shell)->on_end([&] {
    order.push_back(tasks.running_threads() == 0 ? "end hook, no tasks"
                                                 : "end hook, tasks running");
  });
  const int code = (*shell)->run([&]() -> Result<void> {
    // The pools have taken up the work before the end comes: on a busy machine their threads may
    // not have been scheduled yet.
    runs.wait(0);
    (*shell)->exit(0);
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"exit, a task ran", "end hook, no tasks"}));
  const int runs_at_the_end = runs;
  EXPECT_EQ(tasks.running_threads(), 0u);
  EXPECT_EQ(runs, runs_at_the_end) << "no task runs once run() has answered";
}

}  // namespace
}  // namespace nuvari
