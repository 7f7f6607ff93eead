#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace nuvari {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string(std::strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::string_view variable_name(std::string_view variable) { return variable.substr(0, variable.find('=')); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::launch(const ProcessSpec& spec) {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  Pipe out;
  if (spec.pipe_stdout) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    out = std::move(*made);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
  if (spec.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  // Last, when every pipe end has been taken: one of them may be the target's number. The copy
  // loses close-on-exec (glibc clears it as well when the descriptor already has that number).
  if (spec.passed_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, spec.passed_descriptor, kPassedDescriptor);
  }
  // Then every descriptor above those goes: a library may open one without close-on-exec (Debian
  // 12's libcurl does so for its sockets), and a request in flight on another thread would reach
  // the child otherwise.
  posix_spawn_file_actions_addclosefrom_np(
      &setup.actions, spec.passed_descriptor >= 0 ? kPassedDescriptor + 1 : kPassedDescriptor);
  // The agent ignores SIGPIPE; the child starts with the default dispositions and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &no_mask);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program = spec.program.string();
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = spec.environment;
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (spawned != 0) return fail(std::string(std::strerror(spawned)));
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Writes to the child's input keep a deadline; a stuck child must never block its writer.
  ::fcntl(in->write.get(), F_SETFL, ::fcntl(in->write.get(), F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(pidfd), std::move(in->write), std::move(out.read), std::move(err->read)));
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

void ChildProcess::stop() {
  stdin_.reset();
  if (exit_code_) return;
  ::kill(-pid_, SIGTERM);
  if (reap_within(kStopGrace)) return;
  ::kill(-pid_, SIGKILL);
  (void)wait();
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    bool replaced = false;
    for (const auto& override : overrides) replaced = replaced || variable_name(override) == variable_name(variable);
    if (!replaced) variables.emplace_back(variable);
  }
  variables.insert(variables.end(), overrides.begin(), overrides.end());
  return variables;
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
