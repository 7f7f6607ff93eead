#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvari::testing {

// A program a test starts beside itself (a message bus, a keyring, an X server's wrapper), run as
// the leader of a process group of its own with exactly `environment`. Whatever it starts stays in
// its group, and the group ends with the object: SIGTERM to the group, SIGKILL after a grace, and
// every member gone before the leader is reaped, so that none keeps a pipe of the test's open or
// outlives the test's sandbox. The leader is sent SIGTERM as well when the thread that started it
// ends, so that a test process ended without its destructors (an abort, ctest's time-out) leaves
// no daemon running: start it on the test's own thread.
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
  // ends what is left of its group; the exit code (128 + the signal for a signal), or nothing
  // while the leader still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Ends the group (see above); the leader's exit code.
  int end();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_code_;
};

// HOME, the XDG folders, TMPDIR and a plain PATH, all of them below `folder` (made here, the
// runtime folder private): a daemon of the test's own never sees the home of the user who runs it.
std::vector<std::string> sandboxed_environment(const std::filesystem::path& folder);

}  // namespace nuvari::testing
