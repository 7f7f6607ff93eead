// The tests' own message bus and the daemons the tests start: a call to a name nobody owns is
// refused and starts no program of the machine's (which would run with the test's environment,
// outlive the bus and keep ctest's output open), and whatever a daemon left running ends with it,
// also when the test process ends without its destructors, by a Ctrl+C, a SIGTERM or a SIGKILL;
// the same for the session of with-private-keyring.sh.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_bus_services.h"
#include "fakes/leftover_processes.h"
#include "fakes/own_test_run.h"
#include "fakes/private_pid_namespace.h"
#include "fakes/process_group_child.h"
#include "platform/testing/call_within.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/unanswered_file.h"

namespace nuvari::testing {
namespace {

// A client connection of the test's own to the bus at `address`.
GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  return bus;
}

// The D-Bus error name of the answer to `call`, or "answered" when it was answered.
std::string refusal(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* method, GVariant* parameters) {
  GError* error = nullptr;
  // The call may start its destination, as any client's call may.
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return "answered";
  }
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string text = name != nullptr ? name : error->message;
  g_free(name);
  g_error_free(error);
  return text;
}

bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  EXPECT_NE(reply, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

bool is_refusal(const std::string& error) {
  return error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// Names nobody owns on a test's bus. The machine's session services (Debian's gnome-keyring, dconf,
// the accessibility bus) have service files in /usr/share/dbus-1/services, from which the
// machine's own session bus would start them.
TEST(PrivateBus, ACallToANameNobodyOwnsIsRefusedAndStartsNothing) {
  TempFolder folder;
  PrivateBus bus(folder.path());
  GDBusConnection* client = connect_to(bus.address());
  ASSERT_NE(client, nullptr);
  for (const char* name : {"org.freedesktop.secrets", "ca.desrt.dconf", "org.a11y.Bus", "org.example.Nobody"}) {
    SCOPED_TRACE(name);
    const auto called = refusal(client, name, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
    EXPECT_TRUE(is_refusal(called)) << called;
    const auto started = refusal(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "StartServiceByName", g_variant_new("(su)", name, 0u));
    EXPECT_TRUE(is_refusal(started)) << started;
    EXPECT_FALSE(has_owner(client, name));
  }
  g_object_unref(client);
}

// Whether `fd` reaches its end (every writer closed) within `timeout`.
bool closes_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[64];
  for (;;) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(0));
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    if (::read(fd, buffer, sizeof buffer) == 0) return true;
  }
}

// Whether "ready" arrives on `fd` before its end.
bool says_ready(int fd) {
  std::string text;
  char byte = 0;
  while (text.size() < 6 && ::read(fd, &byte, 1) == 1) text.push_back(byte);
  return text == "ready\n";
}

// A pipe whose write end a child's group holds as its standard output, as a daemon would hold
// ctest's.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
  void close_write_end() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  int ends[2] = {-1, -1};
};

// Far beyond the grace the group has before SIGKILL, even on a busy machine.
constexpr std::chrono::seconds kGroupEndBound{30};

// A daemon that leaves a process in its group: the process ends with the daemon, whether the
// daemon ended on its own or was ended, and whether that process heeds SIGTERM or not.
TEST(ProcessGroupChild, WhatTheChildLeftInItsGroupEndsWithIt) {
  const struct {
    const char* name;
    const char* script;
    bool ends_on_its_own;
  } cases[] = {
      {"the child ended on its own", "/bin/sleep 600 & echo ready; exit 0", true},
      {"the child is ended", "/bin/sleep 600 & echo ready; exec /bin/sleep 600", false},
      {"what is left ignores SIGTERM", "(trap '' TERM; echo ready; exec /bin/sleep 600) & exec /bin/sleep 600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Pipe output;
    ProcessGroupChild child({"/bin/sh", "-c", c.script}, sandboxed_environment(folder.path()),
                            {ProcessGroupChild::kNull, output.ends[1]});
    output.close_write_end();
    // What is left in the group runs, and heeds or ignores SIGTERM, once it has said so.
    ASSERT_TRUE(says_ready(output.ends[0]));
    if (c.ends_on_its_own) {
      EXPECT_EQ(child.wait(kGroupEndBound), 0);
    } else {
      EXPECT_FALSE(child.wait(std::chrono::milliseconds(0)));
      EXPECT_NE(child.end(), 0);
    }
    EXPECT_TRUE(closes_within(output.ends[0], std::chrono::seconds(0))) << "a process of the group holds the pipe";
  }
}

// The test process ends without running its destructors (an abort, ctest killing it at its
// time-out): its daemons end too.
TEST(ProcessGroupChild, EndsWhenTheTestProcessEndsWithoutItsDestructors) {
  TempFolder folder;
  Pipe output;
  const pid_t test_process = fork_child();
  if (test_process == 0) {
    try {
      ProcessGroupChild daemon({"/bin/sleep", "600"}, sandboxed_environment(folder.path()),
                               {ProcessGroupChild::kNull, output.ends[1]});
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  output.close_write_end();
  int status = 0;
  ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(closes_within(output.ends[0], kGroupEndBound)) << "the daemon outlived the test process";
}

// Whether process `pidfd` ends within `timeout`.
bool ends_within(int pidfd, std::chrono::milliseconds timeout) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

// A stand-in for a test process, forked to be ended in one of the ways a test process ends: in a
// group of its own, as a terminal's job, with the default action of the end signals whatever this
// process ignores (a binary started from a script's `&` ignores SIGINT, one under nohup SIGHUP),
// and ending with this process however that ends (SIGKILL as its parent-death signal), which its
// own group would otherwise outlive.
pid_t fork_test_process() {
  const pid_t pid = fork_child_ending_with_the_test();
  if (pid != 0) {
    ::setpgid(pid, pid);
    return pid;
  }
  ::setpgid(0, 0);
  restore_default_end_signals();
  return 0;
}

// The test process that forked a stand-in (above) is killed: the stand-in ends too.
TEST(ProcessGroupChild, AStandInForATestProcessEndsWithTheProcessThatForkedIt) {
  Pipe named;
  const pid_t test_process = fork_child();
  if (test_process == 0) {
    const pid_t stand_in = fork_test_process();
    if (stand_in == 0) {
      for (;;) ::pause();
    }
    [[maybe_unused]] const auto written = ::write(named.ends[1], &stand_in, sizeof stand_in);
    for (;;) ::pause();
  }
  named.close_write_end();
  pid_t stand_in = 0;
  ASSERT_EQ(::read(named.ends[0], &stand_in, sizeof stand_in),
            static_cast<ssize_t>(sizeof stand_in));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, stand_in, 0));
  ASSERT_GE(pidfd, 0);
  signal_child(test_process, SIGKILL);
  ASSERT_EQ(::waitpid(test_process, nullptr, 0), test_process);
  EXPECT_TRUE(ends_within(pidfd, kGroupEndBound))
      << "the stand-in outlived the process that forked it";
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

// A test process ended in each way that ends one: a Ctrl+C at its terminal (SIGINT to its group),
// a SIGTERM to it alone (a runner's stop), a SIGKILL (ctest's time-out), with no destructor run.
// Either it holds a daemon as the tests do (the signal ends it at once), or its whole job is the
// daemon's run (run_to_end(), as the GTK tests' run under xvfb-run): then it passes the signal on
// and ends with it only once all of the daemon's group has ended. Nothing of the group is left in
// any case: the leader (a shell), the child it started, the watcher.
TEST(ProcessGroupChild, EverythingEndsWithTheTestProcessHoweverThatEnds) {
  const struct {
    const char* name;
    bool runs_it_to_its_end;
    int signal;
    bool to_its_group;
  } cases[] = {
      {"Ctrl+C while it holds the daemon", false, SIGINT, true},
      {"SIGTERM while it holds the daemon", false, SIGTERM, false},
      {"SIGKILL while it holds the daemon", false, SIGKILL, false},
      {"Ctrl+C while it runs the daemon to its end", true, SIGINT, true},
      {"SIGTERM while it runs the daemon to its end", true, SIGTERM, false},
      {"a hang-up while it runs the daemon to its end", true, SIGHUP, false},
      {"SIGKILL while it runs the daemon to its end", true, SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Pipe output;
    const pid_t test_process = fork_test_process();
    if (test_process == 0) {
      if (c.runs_it_to_its_end) hold_end_signals();
      try {
        // The leader names itself, the child it started and its own parent, then waits.
        ProcessGroupChild daemon({"/bin/sh", "-c", "/bin/sleep 600 & echo $$ $! $PPID; wait"},
                                 sandboxed_environment(folder.path()), {ProcessGroupChild::kNull, output.ends[1]});
        if (!c.runs_it_to_its_end) {
          for (;;) ::pause();
        }
        const auto ending = daemon.run_to_end();
        if (ending.signal != 0) end_with_signal(ending.signal);
        ::_exit(ending.exit_code);
      } catch (...) {
        ::_exit(1);
      }
    }
    output.close_write_end();
    std::string line;
    char byte = 0;
    while (::read(output.ends[0], &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    std::istringstream named(line);
    pid_t leader = 0, child = 0, watcher = 0;
    ASSERT_TRUE(named >> leader >> child >> watcher) << line;
    std::vector<std::pair<const char*, int>> pidfds;
    for (const auto& [name, pid] : {std::pair{"the leader", leader}, {"its child", child}, {"the watcher", watcher}})
      pidfds.emplace_back(name, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::kill(c.to_its_group ? -test_process : test_process, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    // Passed on, the signal ends the test process only after all of the group.
    const auto bound = c.runs_it_to_its_end && c.signal != SIGKILL ? std::chrono::seconds(0) : kGroupEndBound;
    for (const auto& [name, pidfd] : pidfds) {
      ASSERT_GE(pidfd, 0) << name;
      EXPECT_TRUE(ends_within(pidfd, bound)) << name << " outlived the test process";
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    }
    EXPECT_TRUE(closes_within(output.ends[0], bound)) << "a process of the group holds the pipe";
  }
}

// How long a run of one of this binary's tests (run_own_test()) may take, far beyond what it takes.
constexpr std::chrono::seconds kOwnTestBound{60};

// The test binary started with the end signals ignored, as from a script's `&` or under nohup: the
// test processes it forks still end on them.
TEST(ProcessGroupChild, ItsTestsEndWhenStartedWithTheEndSignalsIgnored) {
  TempFolder folder;
  const auto run = run_own_test("ProcessGroupChild.EverythingEndsWithTheTestProcessHoweverThatEnds",
                                folder.path(), true);
  EXPECT_EQ(run->wait(kOwnTestBound), std::optional<int>(0))
      << read_whole_file(folder.path() / "run.log");
}

// What `child.end()` came to: its exit code, or what it threw.
struct EndOutcome {
  int exit_code;
  std::string thrown;
};

EndOutcome end_of(ProcessGroupChild& child) {
  try {
    return {child.end(), ""};
  } catch (const std::exception& error) {
    return {-1, error.what()};
  }
}

// Sends SIGKILL to process `pid`, if it still runs.
void kill_process(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

// Traces process `tracee`, a child of this process's (ptrace), runs `start`, holds the tracee as it
// is about to open `path` (relative to a folder it opened), runs `meanwhile`, and lets it go on;
// false when it did not open `path` within `bound`. It is stopped right there, whatever the
// machine's load.
bool hold_at_open(pid_t tracee, const std::string& path, std::chrono::milliseconds bound,
                  const std::function<void()>& start, const std::function<void()>& meanwhile) {
  int status = 0;
  if (::ptrace(PTRACE_SEIZE, tracee, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
      ::ptrace(PTRACE_INTERRUPT, tracee, nullptr, nullptr) != 0 ||
      ::waitpid(tracee, &status, __WALL) != tracee)
    return false;
  start();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool held = false;
  while (WIFSTOPPED(status)) {
    __ptrace_syscall_info call{};
    if (WSTOPSIG(status) == (SIGTRAP | 0x80) &&
        ::ptrace(PTRACE_GET_SYSCALL_INFO, tracee, sizeof call, &call) > 0 &&
        call.op == PTRACE_SYSCALL_INFO_ENTRY && call.entry.nr == SYS_openat) {
      char opened[64] = {};
      iovec local{opened, sizeof opened - 1};
      iovec remote{reinterpret_cast<void*>(call.entry.args[1]), sizeof opened - 1};
      held = ::process_vm_readv(tracee, &local, 1, &remote, 1, 0) > 0 && opened == path;
    }
    if (held) meanwhile();
    if (held || std::chrono::steady_clock::now() >= deadline) {
      ::ptrace(PTRACE_DETACH, tracee, nullptr, nullptr);
      break;
    }
    ::ptrace(PTRACE_SYSCALL, tracee, nullptr, nullptr);
    if (::waitpid(tracee, &status, __WALL) != tracee) break;
  }
  return held;
}

// Once the numbers wrapped, a process may have a lower number than its parent. Here the leader
// starts a process with a lower number that ignores SIGTERM, and ends on the group's SIGTERM while
// the watcher goes through /proc in number order, after it read that process and before it read
// the leader: the process, read while the leader still was its parent, is the watcher's when the
// leader is read as ended. It is found all the same, and ended with SIGKILL. The numbers are
// placed in a process id namespace of the test's own, and the watcher is held at the leader's
// stat file while the leader ends.
TEST(ProcessGroupChild, AProcessNumberedBelowItsParentIsEndedToo) {
  in_private_pid_namespace([] {
    TempFolder folder;
    Pipe input;
    Pipe output;
    ASSERT_TRUE(place_next_number_after(1000));
    // The leader names its parent, the watcher; a line on its input starts the process, another
    // lets it end on its SIGTERM.
    const char* const script =
        "trap 'read ending; exit 143' TERM; echo $PPID; read go;"
        "(trap '' TERM; exec /bin/sh -c 'echo $$; exec /bin/sleep 600') & wait";
    ProcessGroupChild child({"/bin/sh", "-c", script}, sandboxed_environment(folder.path()),
                            {input.ends[0], output.ends[1]});
    output.close_write_end();
    const auto read_number = [&] {
      std::string line;
      char byte = 0;
      while (::read(output.ends[0], &byte, 1) == 1 && byte != '\n') line.push_back(byte);
      return static_cast<pid_t>(std::stol(line));
    };
    const pid_t watcher = read_number();
    ASSERT_TRUE(place_next_number_after(100));
    ASSERT_EQ(::write(input.ends[1], "go\n", 3), 3);
    const pid_t below = read_number();
    ASSERT_LT(below, child.pid()) << "the numbers were not placed";
    const int below_fd = static_cast<int>(::syscall(SYS_pidfd_open, below, 0));
    const int leader_fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    ASSERT_GE(below_fd, 0);
    ASSERT_GE(leader_fd, 0);
    std::future<EndOutcome> ending;
    const bool held = hold_at_open(
        watcher, std::to_string(child.pid()) + "/stat", kGroupEndBound,
        [&] { ending = std::async(std::launch::async, [&] { return end_of(child); }); },
        [&] {
          ASSERT_EQ(::write(input.ends[1], "end\n", 4), 4);
          EXPECT_TRUE(ends_within(leader_fd, kGroupEndBound))
              << "the leader did not end on its SIGTERM";
        });
    EXPECT_TRUE(held) << "the watcher never read the leader's stat file";
    ASSERT_TRUE(ending.valid()) << "the watcher could not be traced";
    if (ending.wait_for(kGroupEndBound) != std::future_status::ready) kill_process(below);
    EXPECT_EQ(ending.get().thrown, "");
    EXPECT_TRUE(ends_within(below_fd, std::chrono::milliseconds(0)))
        << "process " << below << " outlived the end";
    ::syscall(SYS_pidfd_send_signal, below_fd, SIGKILL, nullptr, 0);
    ::close(below_fd);
    ::close(leader_fd);
  });
}

// A process whose main thread ended while another thread runs on shows as a zombie, yet runs: as
// the leader, or adopted by the watcher, it is ended with SIGKILL (it ignores SIGTERM), and the end
// returns once it has ended.
TEST(ProcessGroupChild, AProcessWhoseMainThreadEndedFirstIsEndedToo) {
  const std::string program = NUVARI_MAIN_THREAD_ENDS_FIRST;
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
  } cases[] = {
      {"the leader", {program}, 128 + SIGKILL},
      {"adopted once the leader ended", {"/bin/sh", "-c", "\"$0\" & wait", program}, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Pipe output;
    ProcessGroupChild child(c.argv, sandboxed_environment(folder.path()),
                            {ProcessGroupChild::kNull, output.ends[1]});
    output.close_write_end();
    // The program names itself once its main thread has ended.
    std::string line;
    char byte = 0;
    while (::read(output.ends[0], &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    ASSERT_FALSE(line.empty());
    const pid_t program_pid = static_cast<pid_t>(std::stol(line));
    const auto outcome = call_within(
        kGroupEndBound, [&] { return end_of(child); }, [&] { kill_process(program_pid); });
    ASSERT_TRUE(outcome) << "the end waited for process " << program_pid << " for good";
    EXPECT_EQ(outcome->exit_code, c.exit_code) << outcome->thrown;
    EXPECT_TRUE(closes_within(output.ends[0], std::chrono::seconds(0)))
        << "process " << program_pid << " outlived the end";
  }
}

// A process that SIGKILL does not end, in uninterruptible sleep: the end gives up on it after a
// bound and names it, instead of hanging the test; it ends once it can.
TEST(ProcessGroupChild, AProcessThatSigkillDoesNotEndIsNamedInsteadOfHangingTheTest) {
  UnansweredFile unanswered;
  if (unanswered.absent()) GTEST_SKIP() << UnansweredFile::kRefused;
  ASSERT_TRUE(unanswered.served()) << unanswered.failure();
  TempFolder folder;
  Pipe output;
  ProcessGroupChild child({"/bin/cat", unanswered.path()}, sandboxed_environment(folder.path()),
                          {ProcessGroupChild::kNull, output.ends[1]});
  output.close_write_end();
  ASSERT_TRUE(unanswered.asked_within(kGroupEndBound)) << "cat never opened " << unanswered.path();
  const auto outcome = call_within(
      kGroupEndBound, [&] { return end_of(child); }, [&] { unanswered.release(); });
  ASSERT_TRUE(outcome) << "the end waited for the held process for good";
  EXPECT_THAT(outcome->thrown, ::testing::HasSubstr("process " + std::to_string(child.pid()) +
                                                    " (cat) did not end"));
  unanswered.release();
  EXPECT_TRUE(closes_within(output.ends[0], kGroupEndBound))
      << "the released process did not end on its SIGKILL";
}

// with-private-keyring.sh ended in each way that ends it, a SIGKILL included (none of its traps
// runs then), also with a command that ignores SIGTERM: nothing of the session it started is left
// (dbus-run-session, the bus, the keyring daemon, the command), nor its sandbox. The script's
// TMPDIR, a folder of the test's own, marks what it started.
TEST(PrivateKeyringScript, NothingOfItsSessionOutlivesIt) {
  const struct {
    const char* name;
    int signal;
    bool to_its_group;
    const char* command;
  } cases[] = {
      {"SIGKILL", SIGKILL, false, "echo ready; exec /bin/sleep 600"},
      {"SIGTERM", SIGTERM, false, "echo ready; exec /bin/sleep 600"},
      {"Ctrl+C", SIGINT, true, "echo ready; exec /bin/sleep 600"},
      {"SIGKILL, the command ignoring SIGTERM", SIGKILL, false,
       "trap '' TERM; echo ready; exec /bin/sleep 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Pipe output;
    // It ends with this test too, however the test ends.
    ProcessGroupChild script({NUVARI_WITH_PRIVATE_KEYRING, "/bin/sh", "-c", c.command},
                             {"PATH=/usr/bin:/bin", "TMPDIR=" + folder.path().string()},
                             {ProcessGroupChild::kNull, output.ends[1], STDERR_FILENO});
    output.close_write_end();
    // The command runs: the bus and the keyring daemon serve it.
    ASSERT_TRUE(says_ready(output.ends[0]));
    EXPECT_GE(processes_mentioning(folder.path().string()).size(), 5u);
    if (c.to_its_group) {
      signal_child_group(script.pid(), c.signal);
    } else {
      signal_child(script.pid(), c.signal);
    }
    // The script, unreaped until the end, keeps its group's number meanwhile.
    EXPECT_EQ(processes_mentioning_after(folder.path().string(), kGroupEndBound), std::vector<pid_t>{});
    kill_processes_mentioning(folder.path().string());
    script.end();
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path(), error)) << "the sandbox is left";
  }
}

// The test above ended while the script's session runs, by a Ctrl+C at its terminal or a kill
// (ctest's time-out): nothing the script started is left. The test is held (SIGSTOP) from the
// script's start until the session runs its command, whose "ready" then still has a reader. Its
// run's TMPDIR marks them.
TEST(PrivateKeyringScript, NothingOfItsSessionOutlivesATestStoppedMeanwhile) {
  for (const auto& stop : kTestStops) {
    SCOPED_TRACE(stop.name);
    TempFolder folder;
    const auto mark = folder.path().string();
    const auto run =
        run_own_test("PrivateKeyringScript.NothingOfItsSessionOutlivesIt", folder.path(), false);
    ASSERT_TRUE(starts_within(mark, {NUVARI_WITH_PRIVATE_KEYRING}, kGroupEndBound))
        << read_whole_file(folder.path() / "run.log");
    signal_child(run->pid(), SIGSTOP);
    EXPECT_TRUE(starts_within(mark, {"/bin/sleep", "600"}, kGroupEndBound));
    stop_test_run(*run, stop);
    signal_child(run->pid(), SIGCONT);
    EXPECT_EQ(processes_mentioning_after(mark, kGroupEndBound), std::vector<pid_t>{});
    kill_processes_mentioning(mark);
    EXPECT_EQ(run->end(), 128 + stop.signal);
  }
}

}  // namespace
}  // namespace nuvari::testing
