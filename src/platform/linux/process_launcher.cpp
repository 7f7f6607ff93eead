#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/processes.h"

namespace nuvari {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopGrace = std::chrono::milliseconds(2000);
// How soon a stop looks at the child's group again. Each look reads every process's stat file, so
// the looks are few: what a look finds running is waited for through pidfds, the group is looked at
// again only once all of it has ended (one may have started another meanwhile), and the looks'
// least spacing doubles from the first to the longest, for a group whose processes keep starting
// others.
constexpr auto kFirstGroupLook = std::chrono::milliseconds(10);
constexpr auto kLongestGroupLook = std::chrono::milliseconds(100);

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::launch(const ProcessSpec& spec) {
  auto spawned = spawn_child({spec.program, spec.arguments, spec.environment, StreamPlan::pipe(),
                              spec.pipe_stdout ? StreamPlan::pipe() : StreamPlan::null(), StreamPlan::pipe(),
                              spec.passed_descriptor});
  if (!spawned) return fail(spawned.error().message());
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0)));
  // Writes to the child's input keep a deadline; a stuck child must never block its writer.
  const int in = spawned->input.get();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ChildProcess>(new ChildProcess(spawned->pid, std::move(pidfd), std::move(spawned->input),
                                                        std::move(spawned->output), std::move(spawned->error)));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

ChildProcess::~ChildProcess() { stop(); }

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string(std::strerror(errno)));
  }
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

bool ChildProcess::reap_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!exit_code_) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      exit_code_ = exit_code_of(status);
      break;
    }
    if (ended < 0 && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_) {
      pollfd watched{pidfd_.get(), POLLIN, 0};
      (void)::poll(&watched, 1, static_cast<int>(left.count()));
    } else {
      // Without a pidfd (an old kernel) the end can only be polled for.
      ::usleep(10'000);
    }
  }
  return true;
}

// The group's number is the child's pid, its own for as long as the child is not reaped: the grace
// is waited out while any process of the group runs, the ended child left unreaped meanwhile.
void ChildProcess::stop() {
  stdin_.reset();
  if (exit_code_) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  for (auto step = kFirstGroupLook;; step = std::min(step * 2, kLongestGroupLook)) {
    const auto next_look = Clock::now() + step;
    const auto running = running_group_members(pid_);
    if (running.empty() || !each_ends_by(running, deadline)) break;
    std::this_thread::sleep_until(std::min(next_look, deadline));
    if (Clock::now() >= deadline) break;
  }
  ::kill(-pid_, SIGKILL);
  (void)wait();
}

bool write_all(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return false;
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    pollfd watched{fd, POLLOUT, 0};
    if (::poll(&watched, 1, timeout) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace nuvari
