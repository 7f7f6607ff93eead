#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_spawn.h"
#include "support/result.h"

namespace nuvari {

// What to start: the program, its arguments after argv[0], its whole environment ("NAME=value").
struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  // Standard output piped to the parent, or sent to /dev/null.
  bool pipe_stdout = true;
  // A descriptor of the parent that the child gets as its descriptor kPassedDescriptor (-1: none).
  // Nothing else of the parent's reaches the child.
  int passed_descriptor = -1;
};

// A child process and its whole life: started by spawn_child (a process group of its own, default
// signals, nothing of the parent's but what it is given) with piped standard streams (its input end
// non-blocking, so that writes can keep a deadline), waited for once, and stopped by closing its
// input, SIGTERM to the group, up to 2 s of grace while any process of the group runs, then SIGKILL
// to the group. The group is what the stop reaches: a process the child started stays in it when
// its parent ends, but one that leaves it (setsid, setpgid) is out of the stop's reach. A child
// that was reaped is never signalled again (its pid may be reused). Dropping the object stops the
// child. Not thread-safe: one owner at a time.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> launch(const ProcessSpec& spec);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's end of the child's input, while the object still holds it.
  int stdin_fd() const { return stdin_.get(); }
  // The pipe ends, moved out to their readers or writer; an empty descriptor when already taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Whether the child has ended, without waiting; an ended child is reaped here.
  bool ended() { return reap_within(std::chrono::milliseconds(0)); }
  // Blocks until the child has ended; its exit code, or 128 + the signal that ended it.
  Result<int> wait();
  // Closes the input, then SIGTERM to the group, SIGKILL to the group once nothing of it runs or
  // after 2 s, and reaps the child. Idempotent.
  void stop();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  // Reaps the child when it ends within `limit`; true when it has been reaped.
  bool reap_within(std::chrono::milliseconds limit);

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> exit_code_;
};

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes and waiting for a full
// pipe, until `deadline` when given. False on a failure or when the deadline passes.
bool write_all(int fd, std::string_view bytes,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace nuvari
