// A session's end comes as a signal (a logout, a shutdown, a kill, Ctrl-C): the application ends as
// a quit does, through its exit handling, with code 0. No other end signal cuts that end short, not
// even the SIGHUP a session scope's stop sends right after its SIGTERM; only the same SIGINT or
// SIGTERM again ends the process at once. The exit gate holds the exit handling for as long as a
// test keeps it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "platform/processes.h"
#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

// Whether `signal` waits, sent to process `pid` and taken by none of its threads yet (its status's
// ShdPnd mask). Once it no longer waits, a thread has begun to handle it.
bool pending(pid_t pid, int signal) {
  std::istringstream status(read_process_file(pid, "status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

// How the end begins: with a signal, a quit or a restart (an update's).
enum class Begin { kSignal, kQuit, kRestart };

struct Sent {
  int signal;
  std::chrono::microseconds gap;  // after what was sent before it
};

struct Case {
  const char* name;
  Begin begin;
  int first_signal;  // with Begin::kSignal
  std::vector<Sent> right_after;  // sent as the end begins, each after its gap
  std::vector<int> while_ending;  // sent while the exit handling is held, each once the one before is taken
  int exit_code;
};

TEST(EndSignalsTest, ASignalEndsAsAQuitAndOnlyTheSameInterruptOrTerminateAgainEndsAtOnce) {
  using std::chrono::microseconds;
  const Case cases[] = {
      {"sigterm", Begin::kSignal, SIGTERM, {}, {}, 0},
      {"sigint", Begin::kSignal, SIGINT, {}, {}, 0},
      {"sighup", Begin::kSignal, SIGHUP, {}, {}, 0},
      // A session scope's stop: SIGTERM, and SIGHUP right after it.
      {"sigterm_then_sighup_at_once", Begin::kSignal, SIGTERM, {{SIGHUP, microseconds(0)}}, {}, 0},
      {"sigterm_then_sighup_1ms", Begin::kSignal, SIGTERM, {{SIGHUP, microseconds(1000)}}, {}, 0},
      {"sigterm_then_sighup_10ms", Begin::kSignal, SIGTERM, {{SIGHUP, microseconds(10000)}}, {}, 0},
      {"sigterm_then_sighup_while_ending", Begin::kSignal, SIGTERM, {}, {SIGHUP}, 0},
      {"sigterm_then_sigint", Begin::kSignal, SIGTERM, {}, {SIGINT}, 0},
      {"sighup_then_sigterm", Begin::kSignal, SIGHUP, {}, {SIGTERM}, 0},
      {"sighup_then_sighup", Begin::kSignal, SIGHUP, {}, {SIGHUP}, 0},
      // A person who asks twice.
      {"sigint_then_sigint", Begin::kSignal, SIGINT, {}, {SIGINT}, 128 + SIGINT},
      {"sigterm_then_sigterm", Begin::kSignal, SIGTERM, {}, {SIGTERM}, 128 + SIGTERM},
      {"sigterm_then_sighup_then_sigterm", Begin::kSignal, SIGTERM, {}, {SIGHUP, SIGTERM}, 128 + SIGTERM},
      // A logout while a quit ends the application lets that end finish.
      {"quit_then_sigterm_then_sighup", Begin::kQuit, 0, {}, {SIGTERM, SIGHUP}, 0},
      {"quit_then_sigterm_then_sigterm", Begin::kQuit, 0, {}, {SIGTERM, SIGTERM}, 128 + SIGTERM},
      // A signal while a restart is pending ends the process instead: no second program runs.
      {"restart_then_sigterm", Begin::kRestart, 0, {}, {SIGTERM}, 0},
      {"restart_then_sighup", Begin::kRestart, 0, {}, {SIGHUP}, 0},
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

    switch (c.begin) {
      case Begin::kSignal:
        ASSERT_TRUE(signal_child(host.pid(), c.first_signal));
        break;
      case Begin::kQuit:
        ASSERT_EQ(host.request({{"op", "exit"}, {"code", 0}})["ok"], true);
        break;
      case Begin::kRestart:
        ASSERT_EQ(host.invoke("plugin:process|restart")["ok"], true);
        break;
    }
    for (const auto& sent : c.right_after) {
      if (sent.gap.count() > 0) std::this_thread::sleep_for(sent.gap);
      ASSERT_TRUE(signal_child(host.pid(), sent.signal));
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
    // Each waits for the one before it to be taken, as the same signal sent twice before either is
    // taken arrives once. A signal whose action is to end the process ends it before the exit
    // handling can see the gate close.
    for (int signal : c.while_ending) {
      ASSERT_TRUE(signal_child(host.pid(), signal));
      ASSERT_TRUE(within(30s, [&] { return !pending(host.pid(), signal); })) << "the signal was not taken";
    }
    ::close(held);
    EXPECT_EQ(host.wait_exit(10s), c.exit_code) << host.errors();
  }
}

// `nohup` and `&` in a non-interactive shell start a program with the signal ignored: it stays so.
TEST(EndSignalsTest, AHangUpIgnoredAtStartStaysIgnored) {
  Sandbox sandbox;
  HostProcess host(sandbox, {.args = {}, .env = {{"NUVARI_UI_BACKEND", "headless"}}, .through = {"/usr/bin/nohup"}});
  ASSERT_EQ(host.invoke("test_run_id")["ok"], true);
  ASSERT_TRUE(signal_child(host.pid(), SIGHUP));
  // A handled one would end the application within this second.
  EXPECT_EQ(host.wait_exit(1s), std::nullopt) << "the hang-up ended the application";
  EXPECT_EQ(host.invoke("test_run_id")["ok"], true);
  // The other end signals are still the application's.
  ASSERT_TRUE(signal_child(host.pid(), SIGTERM));
  EXPECT_EQ(host.wait_exit(), 0) << host.errors();
}

// Ignores the end signals in this process while it lives, as a test binary started from a script's
// `&` (SIGINT) or under nohup (SIGHUP) does.
class EndSignalsIgnored {
 public:
  EndSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &ignore, &before_[i]);
  }
  ~EndSignalsIgnored() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &before_[i], nullptr);
  }
  EndSignalsIgnored(const EndSignalsIgnored&) = delete;
  EndSignalsIgnored& operator=(const EndSignalsIgnored&) = delete;

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

 private:
  struct sigaction before_[std::size(kSignals)]{};
};

// Whatever the test binary ignores, the host it starts gets the end signals with their default
// action, and so handles each: the agent keeps only an end signal it inherits as ignored.
TEST(EndSignalsTest, AHostStartedByATestThatIgnoresTheEndSignalsEndsOnEach) {
  for (const int signal : EndSignalsIgnored::kSignals) {
    SCOPED_TRACE(::strsignal(signal));
    Sandbox sandbox;
    std::optional<HostProcess> host;
    {
      EndSignalsIgnored ignored;
      host.emplace(sandbox,
                   HostProcess::Options{.args = {}, .env = {{"NUVARI_UI_BACKEND", "headless"}}});
    }
    ASSERT_EQ(host->invoke("test_run_id")["ok"], true);
    ASSERT_TRUE(signal_child(host->pid(), signal));
    EXPECT_EQ(host->wait_exit(10s), 0) << host->errors();
  }
}

}  // namespace
}  // namespace nuvari::testing
