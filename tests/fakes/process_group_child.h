#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvari::testing {

// A program a test starts beside itself (a message bus, a keyring, an X server's wrapper), run as
// the leader of a process group of its own with exactly `environment`. Everything it starts ends
// with the object, and with the test process however that ends (an abort, a SIGKILL, ctest's
// time-out, a Ctrl+C), so that no process keeps a pipe of the test's open or outlives its sandbox.
//
// A watcher process, forked here, starts the program and stays its parent. The watcher is in no
// group of the test's (a Ctrl+C or a kill of the test's group does not reach it) and blocks every
// signal; it waits on a socket whose other end only the test process holds. A byte on that socket
// (end(), or wait() once the leader ended), or the socket's end without one (the test process
// died, in whatever way), makes it end everything:
// - SIGTERM to the leader's group and to each process it adopted (see below; to the process's
//   group when it leads one), SIGKILL to them all after a grace, and every one of them gone:
//   ended as the kernel answers waitid() for the watcher's children, in a look through /proc
//   during which none of them ended (a process that ends hands its children to the watcher, and
//   one with a lower number than its parent's may have been read before it was the watcher's);
// - only then is the leader reaped and its exit status reported to the test. While the leader is
//   unreaped its number names no other process and no other group, so no signal of the watcher's
//   or the test's can reach a stranger that was given the number again.
// A process that SIGKILL does not end within a bound (in uninterruptible sleep, frozen) is
// reported instead, and left: end(), wait() and run_to_end() throw std::runtime_error naming its
// number and command, and the destructor fails the running test with that.
// The watcher is a child subreaper: what the program's processes leave behind when they end comes
// to it, also what left the group (the GTK tests' agents, each in a group of its own), and ends
// with the rest. Should the watcher itself be killed, the leader gets SIGTERM (its parent-death
// signal). The watcher is a copy of a test process that may run many threads and never executes
// another program: it makes system calls only, no allocation and no lock.
//
// A test process that forks a child which goes on without executing a program (a death test)
// lends that child its end of the socket: the watcher then sees the test's death once the child
// has ended too.
class ProcessGroupChild {
 public:
  // The descriptors that become the child's standard input, output and error; kNull is /dev/null.
  static constexpr int kNull = -1;
  struct Streams {
    int input = kNull;
    int output = kNull;
    int error = kNull;
  };

  // Throws when the program cannot be started.
  ProcessGroupChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    Streams streams);
  ~ProcessGroupChild();
  ProcessGroupChild(const ProcessGroupChild&) = delete;
  ProcessGroupChild& operator=(const ProcessGroupChild&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` (a negative one: for as long as it takes) for the leader to end, then
  // ends what is left (see above); the exit code (128 + the signal for a signal), or nothing
  // while the leader still runs. Throws what would not end (see above).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Ends everything (see above); the leader's exit code. Throws what would not end (see above).
  int end();

  // For a process whose whole job is this program (the GTK tests' run under xvfb-run): waits for
  // the leader to end, as wait() does, while the calling thread holds SIGINT, SIGTERM and SIGHUP
  // back; one that comes is passed on to the group, the leader is given the grace to end on it,
  // and everything then ends as in end(). The exit code, and the signal passed on (0 for none):
  // the caller cleans up and then ends with it (end_with_signal()), as a Ctrl+C, a kill or a hang-up
  // would have ended it. Call hold_end_signals() before the start and before any other thread,
  // so that no such signal ends the process before it can be passed on.
  struct Ending {
    int exit_code;
    int signal;
  };
  Ending run_to_end();

 private:
  // Asks the watcher to end everything, and takes the leader's exit code from it.
  void finish();

  pid_t pid_ = -1;
  pid_t watcher_ = -1;
  int pidfd_ = -1;
  int watcher_socket_ = -1;
  std::optional<int> exit_code_;
};

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread, and in the threads it starts
// afterwards, for ProcessGroupChild::run_to_end().
void hold_end_signals();
// Ends this process with `signal` as if it had come now, with its default action.
[[noreturn]] void end_with_signal(int signal);

// HOME, the XDG folders, TMPDIR and a plain PATH, all of them below `folder` (made here, the
// runtime folder private): a daemon of the test's own never sees the home of the user who runs it.
std::vector<std::string> sandboxed_environment(const std::filesystem::path& folder);

}  // namespace nuvari::testing
