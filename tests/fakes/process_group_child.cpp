#include "fakes/process_group_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/testing/process_group.h"

namespace nuvari::testing {
namespace {

// How long the group has to end on SIGTERM before SIGKILL.
constexpr std::chrono::seconds kGrace{5};

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child between fork and exec, where only async-signal-safe calls may run. An exec that fails
// writes its errno to `failure`, which otherwise closes on exec.
[[noreturn]] void run_child(char* const* argv, char* const* envp, const int streams[3], int failure,
                            pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent (thread) may have ended before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (streams[target] != target && ::dup2(streams[target], target) < 0) ::_exit(127);
  }
  if (failure <= 2) ::_exit(127);
  // Nothing of the test's but what it hands over: no pipe of ctest's stays open in a daemon.
  ::close_range(3, static_cast<unsigned>(failure) - 1, 0);
  ::close_range(static_cast<unsigned>(failure) + 1, ~0U, 0);
  ::execve(argv[0], argv, envp);
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(failure, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

ProcessGroupChild::ProcessGroupChild(const std::vector<std::string>& argv_text,
                                     const std::vector<std::string>& environment_text, Streams streams) {
  if (argv_text.empty() || argv_text[0].empty() || argv_text[0][0] != '/')
    throw std::invalid_argument("a test's child process is named by its absolute path");
  auto argv_copy = argv_text;
  auto environment_copy = environment_text;
  const auto argv = pointers_to(argv_copy);
  const auto envp = pointers_to(environment_copy);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int failure[2];
  if (null < 0 || ::pipe2(failure, O_CLOEXEC) != 0) {
    if (null >= 0) ::close(null);
    throw std::runtime_error(std::string("no descriptors for a child process: ") + std::strerror(errno));
  }
  const int child_streams[3] = {streams.input == kNull ? null : streams.input,
                                streams.output == kNull ? null : streams.output,
                                streams.error == kNull ? null : streams.error};
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) run_child(argv.data(), envp.data(), child_streams, failure[1], parent);
  const int fork_error = errno;
  ::close(null);
  ::close(failure[1]);
  if (pid_ < 0) {
    ::close(failure[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
  }
  // Either side may set the group first; the other then finds it set.
  ::setpgid(pid_, pid_);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  int exec_error = 0;
  const bool exec_failed = ::read(failure[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  ::close(failure[0]);
  if (exec_failed || pidfd_ < 0) {
    end();
    throw std::runtime_error(argv_text[0] + " did not start: " +
                             std::strerror(exec_failed ? exec_error : errno));
  }
}

ProcessGroupChild::~ProcessGroupChild() {
  end();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> ProcessGroupChild::wait(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  if (pidfd_ >= 0) {
    pollfd ended{pidfd_, POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  }
  // The ended leader, not yet reaped, keeps its number naming its group: what is left of the group
  // is told to end, and killed after the grace, before the number is given back.
  signal_child_group(pid_, SIGTERM);
  end_process_group(pid_, kGrace);
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

int ProcessGroupChild::end() {
  if (!exit_code_ && pid_ > 0) {
    signal_child_group(pid_, SIGTERM);
    if (!wait(kGrace)) {
      signal_child_group(pid_, SIGKILL);
      wait(kGrace);
    }
  }
  return exit_code_.value_or(128 + SIGKILL);
}

std::vector<std::string> sandboxed_environment(const std::filesystem::path& folder) {
  const auto home = folder / "home";
  const auto runtime = folder / "runtime";
  for (const auto& made : {home / ".local" / "share", home / ".config", home / ".cache", folder / "tmp", runtime})
    std::filesystem::create_directories(made);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_RUNTIME_DIR=" + runtime.string(),
          "TMPDIR=" + (folder / "tmp").string(),
          "PATH=/usr/bin:/bin"};
}

}  // namespace nuvari::testing
