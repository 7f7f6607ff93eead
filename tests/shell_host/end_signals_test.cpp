// A session's end comes as a signal (a logout, a shutdown, a kill, Ctrl-C): the application ends as
// a quit does, through its exit handling, with code 0. A second signal while that handling runs
// ends the process at once. The exit gate holds the exit handling for as long as a test keeps it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace nuvari::testing {
namespace {

// Whether process `pid` handles `signal` with a handler of its own (its status's SigCgt mask).
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

TEST(EndSignalsTest, ASignalEndsAsAQuitAndASecondOneWhileEndingAtOnce) {
  struct Case {
    const char* name;
    std::optional<int> first;  // none: the end begins with a quit
    std::vector<int> while_ending;  // sent while the exit handling is held
    int exit_code;
  };
  const Case cases[] = {
      {"sigterm", SIGTERM, {}, 0},
      {"sigint", SIGINT, {}, 0},
      {"sighup", SIGHUP, {}, 0},
      {"sigterm_then_sigterm", SIGTERM, {SIGTERM}, 128 + SIGTERM},
      {"sigterm_then_sigint", SIGTERM, {SIGINT}, 128 + SIGINT},
      {"sighup_then_sigterm", SIGHUP, {SIGTERM}, 128 + SIGTERM},
      // A logout while a quit ends the application lets that end finish; a second signal does not.
      {"quit_then_sigterm", std::nullopt, {SIGTERM}, 0},
      {"quit_then_sighup_then_sigterm", std::nullopt, {SIGHUP, SIGTERM}, 128 + SIGTERM},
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

    if (c.first) {
      ASSERT_EQ(::kill(host.pid(), *c.first), 0);
    } else {
      ASSERT_EQ(host.request({{"op", "exit"}, {"code", 0}})["ok"], true);
    }
    // The FIFO opens for writing once the exit handling reads it: the application is ending, and
    // stays so until the test closes it.
    int held = -1;
    ASSERT_TRUE(within(30s,
                       [&] {
                         held = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                         return held >= 0;
                       }))
        << "the end did not start the exit handling: " << host.errors();
    // A signal whose action is to end the process ends it before it runs again, so before the
    // exit handling can see the gate close. Each waits for the one before it to be handled, as
    // signals that arrive together are all handled as the first.
    for (std::size_t i = 0; i < c.while_ending.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(within(30s, [&] { return !catches(host.pid(), c.while_ending[i]); }))
            << "the first signal while ending was not handled";
      }
      ASSERT_EQ(::kill(host.pid(), c.while_ending[i]), 0);
    }
    ::close(held);
    EXPECT_EQ(host.wait_exit(), c.exit_code) << host.errors();
  }
}

}  // namespace
}  // namespace nuvari::testing
