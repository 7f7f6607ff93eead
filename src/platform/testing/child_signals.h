#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace nuvari::testing {

// The one way a test signals a process it started, or that process's group. A number that never
// named a started child must not reach kill(2): a fork or spawn that failed leaves -1, a number
// never set is 0; kill(0, …) signals the test's own process group, and kill(-1, …), which is also
// what the group of 1 would be, every process the tester may signal (under sudo, every process of
// the machine); 1 itself is init. A number of 1 or less is therefore refused, with a line on
// standard error that says so; the answer is whether the signal was sent (false as well when the
// process is gone).
inline bool names_a_started_child(pid_t pid, int signal, const char* target) noexcept {
  if (pid > 1) return true;
  std::fprintf(stderr,
               "refused to send signal %d to %s %d: no child a test started has that number\n",
               signal, target, static_cast<int>(pid));
  return false;
}

// Sends `signal` to the started child `child`.
inline bool signal_child(pid_t child, int signal) noexcept {
  return names_a_started_child(child, signal, "process") && ::kill(child, signal) == 0;
}

// Sends `signal` to every process of the group that the started child `leader` leads.
inline bool signal_child_group(pid_t leader, int signal) noexcept {
  return names_a_started_child(leader, signal, "the process group of") &&
         ::kill(-leader, signal) == 0;
}

// fork(2), whose failure (a pids or process limit reached) throws std::system_error naming the
// reason, so that the test fails there instead of going on with -1 as its child.
inline pid_t fork_child() {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  return pid;
}

// fork_child() for a child that ends with the thread that forks it, however that thread ends (a
// test killed at ctest's time-out, a Ctrl+C): SIGKILL is its parent-death signal, and a child
// whose parent was gone before that took effect ends at once. The signal comes when the forking
// thread ends, so a child meant to last as long as the test is forked on the test's main thread.
inline pid_t fork_child_ending_with_the_test() {
  const pid_t parent = ::getpid();
  const pid_t pid = fork_child();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
  }
  return pid;
}

// The signals that end the agent, and that a terminal or a service manager sends to end a run:
// SIGINT, SIGTERM, SIGHUP.
inline sigset_t end_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

// Gives the child that `attributes` spawn the default action of the end signals (above), whatever
// this process ignores: a test binary started from a script's `&` ignores SIGINT, one under nohup
// SIGHUP, and the agent keeps an end signal it inherits as ignored, so that a test sending one
// would wait in vain.
inline void spawn_with_default_end_signals(posix_spawnattr_t& attributes) {
  short flags = 0;
  posix_spawnattr_getflags(&attributes, &flags);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
  const sigset_t end_signals = end_signal_set();
  posix_spawnattr_setsigdefault(&attributes, &end_signals);
}

// The same for a child just forked that goes on without executing a program: the default action
// of the end signals, whatever the test process ignores.
inline void restore_default_end_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  const sigset_t end_signals = end_signal_set();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&end_signals, signal) == 1) sigaction(signal, &default_action, nullptr);
  }
}

// `argv` run with SIGTERM as its parent-death signal: util-linux's setpriv sets it and executes
// `argv` in its own process, so the number spawned is the program's. A test process that dies
// without its destructors (ctest's time-out kills it, a Ctrl+C at its terminal ends it) then leaves
// no such program running, which the program's own group (a group of its own) would otherwise
// outlive. The kernel sends the signal when the thread that spawned the program ends, so only a
// program spawned on the test's main thread, which ends with the process, gets it; one that a
// helper thread spawns (a launch that waits, started on a thread of its own) is run as it is.
// `argv` that is itself setpriv (acting as another account) gets the option: the kernel clears a
// parent-death signal when a process's ids change, and setpriv sets its own after changing them.
inline std::vector<std::string> ending_with_the_test(std::vector<std::string> argv) {
  if (::gettid() != ::getpid()) return argv;
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (!argv.empty() && argv[0] == kSetpriv) {
    argv.insert(argv.begin() + 1, {"--pdeathsig", "TERM"});
  } else {
    argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
  }
  return argv;
}

}  // namespace nuvari::testing
