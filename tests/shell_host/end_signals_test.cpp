// A session's end comes as a signal (a logout, a shutdown, a kill, Ctrl-C): the application ends as
// a quit does, through its exit handling, with code 0. A second signal while that handling runs
// ends the process at once. The exit gate holds the exit handling for as long as a test keeps it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "host_process.h"

namespace nuvari::testing {
namespace {

TEST(EndSignalsTest, ASignalEndsAsAQuitAndASecondOneWhileEndingAtOnce) {
  struct Case {
    const char* name;
    int signal;
    std::optional<int> second;  // sent while the exit handling is held
    int exit_code;
  };
  const Case cases[] = {
      {"sigterm", SIGTERM, std::nullopt, 0},
      {"sigint", SIGINT, std::nullopt, 0},
      {"sighup", SIGHUP, std::nullopt, 0},
      {"sigterm_then_sigterm", SIGTERM, SIGTERM, 128 + SIGTERM},
      {"sigterm_then_sigint", SIGTERM, SIGINT, 128 + SIGINT},
      {"sighup_then_sigterm", SIGHUP, SIGTERM, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const auto gate = sandbox.root() / "exit-gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
    HostProcess host(sandbox,
                     {{"--exit-gate", gate.string()}, {{"NUVARI_UI_BACKEND", "headless"}}});
    // Answered: the loop runs and the signals are the application's.
    ASSERT_EQ(host.invoke("test_run_id")["ok"], true);

    ASSERT_EQ(::kill(host.pid(), c.signal), 0);
    // The FIFO opens for writing once the exit handling reads it: the application is ending, and
    // stays so until the test closes it.
    int held = -1;
    ASSERT_TRUE(within(30s,
                       [&] {
                         held = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                         return held >= 0;
                       }))
        << "the signal did not start the exit handling: " << host.errors();
    if (c.second) {
      ASSERT_EQ(::kill(host.pid(), *c.second), 0);
      // Ended while the exit handling is still held.
      EXPECT_EQ(host.wait_exit(), c.exit_code);
      ::close(held);
    } else {
      ::close(held);
      EXPECT_EQ(host.wait_exit(), c.exit_code) << host.errors();
    }
  }
}

}  // namespace
}  // namespace nuvari::testing
