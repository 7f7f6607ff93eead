// The GTK tests' binary, stopped by a Ctrl+C at its terminal while its tests run: it ends by the
// Ctrl+C and leaves nothing that it started running: the X server and xvfb-run, the run of the
// tests under them, the agents that run started, the private bus. Its TMPDIR, a folder of the
// test's own, marks all of them. The binary itself ends with the test, however the test ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/leftover_processes.h"
#include "fakes/own_test_run.h"
#include "fakes/process_group_child.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {
namespace {

// Whether one of `processes` is an agent that the tests started (its command as the kernel keeps
// it, cut to 15 characters).
bool an_agent_among(const std::vector<pid_t>& processes) {
  for (const pid_t pid : processes) {
    if (read_whole_file("/proc/" + std::to_string(pid) + "/comm") == "nuvari_shell_ho\n") return true;
  }
  return false;
}

// How long the binary and what it started have to end, far beyond what they take.
constexpr std::chrono::seconds kEndBound{30};

TEST(UnderXvfb, ACtrlCEndsTheRunAndEverythingItStarted) {
  TempFolder folder;
  const auto mark = folder.path().string();
  const auto log = folder.path() / "run.log";
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  // One test again and again, each time with an agent of its own, until the Ctrl+C; in a group of
  // its own, as a terminal's foreground job, that ends with this test however this test ends.
  ProcessGroupChild run(
      {NUVARI_SHELL_HOST_GTK_TESTS,
       "--gtest_filter=GtkShellTest.ThePageLoadsUnderThePolicyAndTalksThroughTheBridge",
       "--gtest_repeat=-1"},
      environment_marked_by(folder.path()), {ProcessGroupChild::kNull, output, output});
  ::close(output);
  // The binary, unreaped until the end, keeps its number.
  const int binary = static_cast<int>(::syscall(SYS_pidfd_open, run.pid(), 0));
  ASSERT_GE(binary, 0);

  // Its X server is up once an agent runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!an_agent_among(processes_mentioning(mark)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = processes_mentioning(mark);
  EXPECT_TRUE(an_agent_among(started)) << read_whole_file(log);
  EXPECT_GE(started.size(), 5u) << read_whole_file(log);

  signal_child_group(run.pid(), SIGINT);
  // The binary ends, and all it started, on its own: not by the ending of what it left.
  pollfd ended{binary, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kEndBound).count())), 1)
      << "the binary did not end on the Ctrl+C";
  ::close(binary);
  EXPECT_EQ(processes_mentioning_after(mark, std::chrono::seconds(3)), std::vector<pid_t>{}) << read_whole_file(log);
  kill_processes_mentioning(mark);
  EXPECT_EQ(run.end(), 128 + SIGINT);
}

// The test above stopped the moment after it started the GTK tests' binary, by a Ctrl+C at its
// terminal or a kill (ctest's time-out): the binary, its X server, its bus and the agents of its
// run end with it. Its run's TMPDIR marks them all.
TEST(UnderXvfb, NothingOutlivesTheTestStoppedWhileTheBinaryRuns) {
  for (const auto& stop : kTestStops) {
    SCOPED_TRACE(stop.name);
    TempFolder folder;
    const auto mark = folder.path().string();
    const auto run =
        run_own_test("UnderXvfb.ACtrlCEndsTheRunAndEverythingItStarted", folder.path(), false);
    ASSERT_TRUE(starts_within(mark, {NUVARI_SHELL_HOST_GTK_TESTS}, kEndBound))
        << read_whole_file(folder.path() / "run.log");
    stop_test_run(*run, stop);
    EXPECT_EQ(processes_mentioning_after(mark, kEndBound), std::vector<pid_t>{})
        << read_whole_file(folder.path() / "run.log");
    kill_processes_mentioning(mark);
    EXPECT_EQ(run->end(), 128 + stop.signal);
  }
}

// The first test above in a binary started with the end signals ignored, as from a script's `&` or
// under nohup: its Ctrl+C still ends the GTK tests' binary, and the test ends.
TEST(UnderXvfb, TheCtrlCEndsTheRunAlsoWhenTheEndSignalsWereIgnored) {
  TempFolder folder;
  const auto run =
      run_own_test("UnderXvfb.ACtrlCEndsTheRunAndEverythingItStarted", folder.path(), true);
  EXPECT_EQ(run->wait(kEndBound * 2), std::optional<int>(0))
      << read_whole_file(folder.path() / "run.log");
}

}  // namespace
}  // namespace nuvari::testing
