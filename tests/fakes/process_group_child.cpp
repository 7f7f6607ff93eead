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

#include <gtest/gtest.h>

#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

// How long what the watcher ends has to end on SIGTERM before SIGKILL.
constexpr std::chrono::seconds kGrace{5};
// How long it then has to end on SIGKILL: one that does not (in uninterruptible sleep, frozen) is
// named to the test instead of hanging it.
constexpr std::chrono::seconds kKillBound{5};
// Beyond both, how long the test process waits for the watcher's report before it kills the
// watcher: the watcher's own end is bounded by the two above.
constexpr std::chrono::seconds kReportMargin{10};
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

// Whether `fd` has something to read (or its end) within `timeout`.
bool readable_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) return ready == 1;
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

// The fields of /proc/PID/stat that the watcher reads. Whether a process has ended is the
// kernel's answer to waitid(), not the state shown here: a process whose main thread ended shows
// as a zombie while its other threads run.
struct ProcessStat {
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

// Reads the start of file `file` of the folder `name` of /proc (open as `proc`) into `text`; its
// size, or -1 once the process is gone, also when it ended between open and read (the read then
// fails with ESRCH).
ssize_t read_proc_file(int proc, const char* name, const char* file, char* text, std::size_t room) {
  char path[48];
  std::size_t length = 0;
  for (; name[length] != '\0' && length < 16; ++length) path[length] = name[length];
  path[length++] = '/';
  for (; *file != '\0' && length < sizeof path - 1; ++file) path[length++] = *file;
  path[length] = '\0';
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t size = ::read(fd, text, room);
  ::close(fd);
  return size > 0 ? size : -1;
}

// The stat of process `name` (a folder of /proc, open as `proc`); false once it is gone.
bool read_stat(int proc, const char* name, ProcessStat& stat) {
  char text[512];
  const ssize_t size = read_proc_file(proc, name, "stat", text, sizeof text);
  if (size < 0) return false;
  // "PID (COMMAND) STATE PARENT GROUP ...", where the command may hold spaces and parentheses.
  const char* const end = text + size;
  const char* at = nullptr;
  for (const char* c = text; c < end; ++c) {
    if (*c == ')') at = c;
  }
  if (at == nullptr || end - at < 4) return false;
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

// Whether the watcher's child `pid` has ended, as the kernel answers: one whose main thread ended
// while another thread runs has not. It is reaped then, but for the leader, whose unreaped number
// keeps naming its group. A number that names no child of the watcher any more has ended too.
bool has_ended(pid_t pid, pid_t leader) {
  siginfo_t ended{};
  const int options = WEXITED | WNOHANG | (pid == leader ? WNOWAIT : 0);
  return ::waitid(P_PID, static_cast<id_t>(pid), &ended, options) != 0 || ended.si_pid != 0;
}

// One look at the watcher's children. A process that descends from the watcher and runs has an
// ancestor that runs and is the watcher's child (a process that ends gives its children to the
// watcher, a child subreaper, before it is a zombie), so a look that finds none of them running
// has found everything ended, unless one of them ended while the look went through /proc: a child
// of that one, read before it was the watcher's, may run on. Such a look is not trusted.
struct Look {
  // A child that runs, or 0.
  pid_t running;
  bool trusted;
};

// Looks at the watcher `self`'s children (see Look), reaps those but the leader that ended, and
// sends `signal` to each adopted one that runs, once (see Signalled).
Look look_at_children(pid_t self, pid_t leader, int signal, Signalled& signalled) {
  const bool leader_ended_before = has_ended(leader, leader);
  bool one_ended = false;
  pid_t running = 0;
  const bool looked = for_each_process([&](pid_t pid, const ProcessStat& stat) {
    if (stat.parent != self || pid == leader) return;
    if (has_ended(pid, leader)) {
      one_ended = true;
      signalled.remove(pid);
      return;
    }
    if (running == 0) running = pid;
    // A process of the leader's group has its signal from the group's. The watcher's own
    // unreaped child keeps its number, and that of the group it leads.
    if (stat.group != leader && signalled.add(pid)) ::kill(stat.group == pid ? -pid : pid, signal);
  });
  const bool leader_ended = has_ended(leader, leader);
  if (!leader_ended) running = leader;
  // Without /proc, what the leader left cannot be found: its own end decides.
  if (!looked) return {running, true};
  return {running, !one_ended && leader_ended == leader_ended_before};
}

// Ends the leader's group and what the watcher `self` adopted, and returns once all of them
// ended (0), or the number of one that still runs `kKillBound` after SIGKILL. The leader
// (`leader_fd` its pidfd) stays unreaped, so that its number names its group throughout.
pid_t end_everything(pid_t self, pid_t leader, int leader_fd) {
  Signalled signalled;
  int signal = SIGTERM;
  ::kill(-leader, SIGTERM);
  long long deadline = now_ms() + std::chrono::milliseconds(kGrace).count();
  for (;;) {
    const Look look = look_at_children(self, leader, signal, signalled);
    if (look.running == 0) {
      if (look.trusted) return 0;
      continue;
    }
    if (now_ms() >= deadline) {
      if (signal == SIGKILL) return look.running;
      signal = SIGKILL;
      signalled.count = 0;
      deadline = now_ms() + std::chrono::milliseconds(kKillBound).count();
    }
    // Again each time: a process the group's SIGTERM let go on may have started another meanwhile.
    if (signal == SIGKILL) ::kill(-leader, SIGKILL);
    // Woken early by the leader's end.
    pollfd leader_ended{look.running == leader ? leader_fd : -1, POLLIN, 0};
    ::poll(&leader_ended, 1, kLookAgainMs);
  }
}

// The decimal digits of `number` into `text` (room for 12), ended by '\0'.
void write_number(pid_t number, char* text) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) *text++ = digits[--count];
  *text = '\0';
}

// What the watcher tells the test process once it is done.
struct Report {
  // The leader's wait status, once it was reaped.
  int status;
  // The process that did not end on SIGKILL, 0 for none, and its command.
  pid_t left;
  char command[16];
};

// The watcher (see the header): starts the leader, waits for a byte or the end of its socket, ends
// everything, reports the leader's wait status, or what would not end, and ends. It starts with
// every signal blocked and keeps them so.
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
  Report report{};
  report.left = end_everything(self, leader, leader_fd);
  if (report.left != 0) {
    // Left to the process that adopts it once the watcher is gone.
    char name[12];
    write_number(report.left, name);
    char command[sizeof report.command + 1];
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const ssize_t size = read_proc_file(proc, name, "comm", command, sizeof command);
    if (proc >= 0) ::close(proc);
    // The command as the kernel keeps it, up to 15 characters and a line's end.
    for (ssize_t at = 0;
         at < size && at < ssize_t{sizeof report.command} - 1 && command[at] != '\n'; ++at)
      report.command[at] = command[at];
  } else {
    ::waitpid(leader, &report.status, 0);
  }
  sent = ::send(launch.socket, &report, sizeof report, MSG_NOSIGNAL);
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
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    finish();
    const int error = exec_failed ? exec_error : !named ? ECHILD : started < 0 ? -started : pidfd_error;
    throw std::runtime_error(argv_text[0] + " did not start: " + std::strerror(error));
  }
}

ProcessGroupChild::~ProcessGroupChild() {
  // What would not end fails the test that started it, which a destructor cannot throw to.
  try {
    end();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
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
  Report report{};
  const bool answered = readable_within(watcher_socket_, kGrace + kKillBound + kReportMargin);
  const bool reported = answered && receive(watcher_socket_, report);
  if (!answered) signal_child(watcher_, SIGKILL);
  ::close(watcher_socket_);
  watcher_socket_ = -1;
  while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A watcher killed before its report: the leader had its parent-death signal.
  exit_code_ = !reported || report.left != 0 ? 128 + SIGKILL
               : WIFEXITED(report.status)    ? WEXITSTATUS(report.status)
                                             : 128 + WTERMSIG(report.status);
  if (!answered) {
    throw std::runtime_error("the watcher of process " + std::to_string(pid_) +
                             " did not report its end within " +
                             std::to_string((kGrace + kKillBound + kReportMargin).count()) + " s");
  }
  if (reported && report.left != 0) {
    throw std::runtime_error(
        "process " + std::to_string(report.left) + " (" +
        std::string(report.command, ::strnlen(report.command, sizeof report.command)) +
        ") did not end within " + std::to_string(kKillBound.count()) + " s of SIGKILL");
  }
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
