#include "fakes/process_group_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

// How long what the watcher ends has to end on SIGTERM before SIGKILL.
constexpr std::chrono::seconds kGrace{5};
// How often the watcher looks again whether it has.
constexpr int kLookAgainMs = 20;

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads exactly one `value` from `socket`; false at its end.
template <typename Value>
bool receive(int socket, Value& value) {
  for (;;) {
    const ssize_t size = ::recv(socket, &value, sizeof value, MSG_WAITALL);
    if (size == static_cast<ssize_t>(sizeof value)) return true;
    if (size >= 0 || errno != EINTR) return false;
  }
}

// What the watcher and the leader need, made before the fork: after it they may not allocate.
struct Launch {
  char* const* argv;
  char* const* envp;
  int streams[3];
  int null;
  // An exec that fails writes its errno here; the exec closes it otherwise.
  int failure;
  // The watcher's end of its socket to the test process.
  int socket;
};

// From here to the end of the namespace: the watcher and the leader between fork and exec, where
// only async-signal-safe calls may run.

// The leader: the program, in a group of its own, with no signal blocked or ignored.
[[noreturn]] void run_leader(const Launch& launch, pid_t watcher) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The watcher may have been killed before the line above took effect.
  if (::getppid() != watcher) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (launch.streams[target] != target && ::dup2(launch.streams[target], target) < 0) ::_exit(127);
  }
  if (launch.failure <= 2) ::_exit(127);
  // Nothing of the test's but what it hands over: no pipe of ctest's stays open in a daemon.
  ::close_range(3, static_cast<unsigned>(launch.failure) - 1, 0);
  ::close_range(static_cast<unsigned>(launch.failure) + 1, ~0U, 0);
  ::execve(launch.argv[0], launch.argv, launch.envp);
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(launch.failure, &error, sizeof error);
  ::_exit(127);
}

long long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The fields of /proc/PID/stat that the watcher reads.
struct ProcessStat {
  bool ended;  // a zombie
  pid_t parent;
  pid_t group;
};

// The decimal number at `at` (up to a space or `end`), moving `at` past it and the space.
bool parse_number(const char*& at, const char* end, pid_t& value) {
  value = 0;
  const char* const start = at;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) value = value * 10 + (*at - '0');
  if (at == start) return false;
  if (at < end) ++at;
  return true;
}

// The stat of process `name` (a folder of /proc, open as `proc`); false once it is gone, also
// when it ended between open and read (the read then fails with ESRCH).
bool read_stat(int proc, const char* name, ProcessStat& stat) {
  char path[32];
  std::size_t length = 0;
  for (; name[length] != '\0' && length < 16; ++length) path[length] = name[length];
  for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[length++] = *tail;
  path[length] = '\0';
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t size = ::read(fd, text, sizeof text);
  ::close(fd);
  if (size <= 0) return false;
  // "PID (COMMAND) STATE PARENT GROUP ...", where the command may hold spaces and parentheses.
  const char* const end = text + size;
  const char* at = nullptr;
  for (const char* c = text; c < end; ++c) {
    if (*c == ')') at = c;
  }
  if (at == nullptr || end - at < 4) return false;
  stat.ended = at[2] == 'Z' || at[2] == 'X';
  at += 4;
  return parse_number(at, end, stat.parent) && parse_number(at, end, stat.group);
}

// Calls `visit(pid, stat)` for each process of /proc; false when /proc could not be read whole.
template <typename Visit>
bool for_each_process(Visit&& visit) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  alignas(dirent64) char entries[4096];
  ssize_t size = 0;
  while ((size = ::getdents64(proc, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      pid_t pid = 0;
      if (!parse_number(name, name + std::strlen(entry->d_name), pid) || *name != '\0') continue;
      ProcessStat stat{};
      if (read_stat(proc, entry->d_name, stat)) visit(pid, stat);
    }
  }
  ::close(proc);
  return size == 0;
}

// The adopted processes signalled in one round, so that each gets its SIGTERM once: a second
// one may cut its end short. Beyond the room here, one may get it again.
struct Signalled {
  bool add(pid_t pid) {
    for (int i = 0; i < count; ++i) {
      if (pids[i] == pid) return false;
    }
    if (count < kRoom) pids[count++] = pid;
    return true;
  }
  void remove(pid_t pid) {
    for (int i = 0; i < count; ++i) {
      if (pids[i] == pid) pids[i] = pids[--count];
    }
  }
  static constexpr int kRoom = 128;
  pid_t pids[kRoom];
  int count = 0;
};

// Ends the leader's group and what the watcher `self` adopted, and returns once all of them
// ended; the leader (`leader_fd` its pidfd) stays unreaped, so that its number names its group
// throughout.
void end_everything(pid_t self, pid_t leader, int leader_fd) {
  Signalled signalled;
  int signal = SIGTERM;
  ::kill(-leader, SIGTERM);
  const long long deadline = now_ms() + std::chrono::milliseconds(kGrace).count();
  for (;;) {
    // Every process that descends from the watcher and runs has an ancestor that runs and is the
    // watcher's child: the leader, or one that the watcher adopted.
    bool running = false;
    bool leader_runs = false;
    const bool looked = for_each_process([&](pid_t pid, const ProcessStat& stat) {
      if (stat.parent != self) return;
      if (pid == leader) {
        leader_runs = !stat.ended;
        running = running || leader_runs;
      } else if (stat.ended) {
        ::waitpid(pid, nullptr, WNOHANG);
        signalled.remove(pid);
      } else {
        running = true;
        // A process of the leader's group has its signal from the group's. The watcher's own
        // unreaped child keeps its number, and that of the group it leads.
        if (stat.group != leader && signalled.add(pid)) ::kill(stat.group == pid ? -pid : pid, signal);
      }
    });
    if (!looked) {
      siginfo_t ended{};
      leader_runs = ::waitid(P_PID, static_cast<id_t>(leader), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    ended.si_pid == 0;
      running = leader_runs;
    }
    if (!running) return;
    if (signal == SIGTERM && now_ms() >= deadline) {
      signal = SIGKILL;
      signalled.count = 0;
    }
    // Again each time: a process the group's SIGTERM let go on may have started another meanwhile.
    if (signal == SIGKILL) ::kill(-leader, SIGKILL);
    // Woken early by the leader's end.
    pollfd leader_ended{leader_runs ? leader_fd : -1, POLLIN, 0};
    ::poll(&leader_ended, 1, kLookAgainMs);
  }
}

// The watcher (see the header): starts the leader, waits for a byte or the end of its socket, ends
// everything, reports the leader's wait status and ends. It starts with every signal blocked and
// keeps them so.
[[noreturn]] void watch(const Launch& launch) {
  // Out of the test's group, and no signal ignored that the program would inherit: an ignored
  // SIGCHLD would even reap the leader at once.
  ::setpgid(0, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (launch.socket <= 2) ::_exit(1);
  const pid_t self = ::getpid();
  const pid_t leader = ::_Fork();
  if (leader == 0) run_leader(launch, self);
  const pid_t started = leader > 0 ? leader : -errno;
  [[maybe_unused]] auto sent = ::send(launch.socket, &started, sizeof started, MSG_NOSIGNAL);
  if (leader < 0) ::_exit(1);
  // Nothing of the test's from here on: no stream or pipe of its stays open, no folder in use.
  for (int fd = 0; fd < 3; ++fd) ::dup2(launch.null, fd);
  ::close_range(3, static_cast<unsigned>(launch.socket) - 1, 0);
  ::close_range(static_cast<unsigned>(launch.socket) + 1, ~0U, 0);
  [[maybe_unused]] const int moved = ::chdir("/");
  const int leader_fd = static_cast<int>(::syscall(SYS_pidfd_open, leader, 0));
  char request = 0;
  [[maybe_unused]] const auto received = ::read(launch.socket, &request, 1);
  end_everything(self, leader, leader_fd);
  int status = 0;
  ::waitpid(leader, &status, 0);
  sent = ::send(launch.socket, &status, sizeof status, MSG_NOSIGNAL);
  ::_exit(0);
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
  int failure[2] = {-1, -1};
  int sockets[2] = {-1, -1};
  if (null < 0 || ::pipe2(failure, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    const int error = errno;
    for (const int fd : {null, failure[0], failure[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error(std::string("no descriptors for a child process: ") + std::strerror(error));
  }
  const Launch launch{argv.data(),
                      envp.data(),
                      {streams.input == kNull ? null : streams.input, streams.output == kNull ? null : streams.output,
                       streams.error == kNull ? null : streams.error},
                      null,
                      failure[1],
                      sockets[1]};
  // The watcher starts with every signal blocked: none reaches it before it keeps them so.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  watcher_ = ::fork();
  if (watcher_ == 0) watch(launch);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(null);
  ::close(failure[1]);
  ::close(sockets[1]);
  watcher_socket_ = sockets[0];
  if (watcher_ < 0) {
    ::close(failure[0]);
    ::close(watcher_socket_);
    throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
  }
  // The watcher names the leader once it has started it, or says why it could not.
  pid_t started = 0;
  const bool named = receive(watcher_socket_, started);
  if (named && started > 0) {
    pid_ = started;
    // The watcher keeps the leader unreaped, so the number names it until finish().
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  const int pidfd_error = errno;
  int exec_error = 0;
  const bool exec_failed = ::read(failure[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  ::close(failure[0]);
  if (pidfd_ < 0 || exec_failed) {
    finish();
    if (pidfd_ >= 0) ::close(pidfd_);
    const int error = exec_failed ? exec_error : !named ? ECHILD : started < 0 ? -started : pidfd_error;
    throw std::runtime_error(argv_text[0] + " did not start: " + std::strerror(error));
  }
}

ProcessGroupChild::~ProcessGroupChild() {
  end();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> ProcessGroupChild::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd_, POLLIN, 0};
    const int ready = ::poll(&ended, 1, timeout.count() < 0 ? -1 : static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready == 1) break;
    if (ready == 0 || errno != EINTR) return std::nullopt;
  }
  finish();
  return exit_code_;
}

int ProcessGroupChild::end() {
  if (!exit_code_) finish();
  return *exit_code_;
}

void ProcessGroupChild::finish() {
  const char request = 'e';
  [[maybe_unused]] const auto sent = ::send(watcher_socket_, &request, 1, MSG_NOSIGNAL);
  int status = 0;
  const bool reported = receive(watcher_socket_, status);
  ::close(watcher_socket_);
  watcher_socket_ = -1;
  while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A watcher killed before its report: the leader had its parent-death signal.
  exit_code_ = !reported              ? 128 + SIGKILL
               : WIFEXITED(status)    ? WEXITSTATUS(status)
                                      : 128 + WTERMSIG(status);
}

ProcessGroupChild::Ending ProcessGroupChild::run_to_end() {
  const sigset_t end_signals = end_signal_set();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &end_signals, &before);
  const int signals = ::signalfd(-1, &end_signals, SFD_CLOEXEC);
  int passed_on = 0;
  if (signals < 0) {
    wait(std::chrono::milliseconds(-1));
  } else if (!exit_code_) {
    pollfd events[2] = {{pidfd_, POLLIN, 0}, {signals, POLLIN, 0}};
    while (::poll(events, 2, -1) < 0 && errno == EINTR) {
    }
    signalfd_siginfo received{};
    if ((events[1].revents & POLLIN) != 0 && ::read(signals, &received, sizeof received) == sizeof received) {
      passed_on = static_cast<int>(received.ssi_signo);
      // The leader, unreaped until finish(), still names its group.
      signal_child_group(pid_, passed_on);
      wait(kGrace);
    }
  }
  if (signals >= 0) ::close(signals);
  const int code = end();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return {code, passed_on};
}

void hold_end_signals() {
  const sigset_t end_signals = end_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
}

void end_with_signal(int signal) {
  ::signal(signal, SIG_DFL);
  // Held back, it waits until it is let through below.
  ::raise(signal);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal);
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
