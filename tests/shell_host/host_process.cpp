/*
 * Starts the shell host as a child process in a temporary sandbox and drives it over a Unix socket
 * with one JSON message per line. The constructor writes a config that names the socket, spawns
 * the host and retries the connection until the host listens or has ended. Requests carry a rising
 * id by which their replies are picked out, and invoke(), reports() and wait_for_report() build on
 * request(). A child leads a process group of its own, so ending it takes its helper processes
 * along. Its output goes to files in the sandbox, which error messages quote.
 */
#include "host_process.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/file_text.h"
#include "platform/testing/process_group.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace nuvari::testing {
namespace {

using nlohmann::json;

// Starts argv[0], which has to be a path since PATH is not searched, with stdout and stderr sent
// to files. Entries of `env` win over inherited ones of the same name. Returns the child's pid,
// which is also the number of its process group, and throws if the start fails.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err, const std::filesystem::path& cwd = {}) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Splits at the first "=", as values may hold more of them:
    // DBUS_SYSTEM_BUS_ADDRESS=unix:path=/x keeps unix:path=/x as its value.
    auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken after env_text is complete, because a growing vector would move its strings
  // and leave them dangling.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = ending_with_the_test(argv);
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added, so a relative output path is still resolved against the
  // parent's folder, before this change of folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A process group of its own, which the WebKit processes it starts join (end_process_group).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 stands for the child's own pid, which lets callers signal the group with the pid
  // alone.
  posix_spawnattr_setpgroup(&attributes, 0);
  spawn_with_default_end_signals(attributes);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (failed != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(failed));
  return pid;
}

// The exit code of `pid` (128 + the signal that ended it) once it and every process of its group
// ended, within `timeout`.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t ended{};
    // Left unreaped until the group is gone, so that its number names no other group meanwhile.
    if (::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
      const auto left = end_process_group(pid, 10s);
      if (!left.empty())
        ADD_FAILURE() << "processes of the host's group did not end on SIGKILL: " << left;
      int status = 0;
      ::waitpid(pid, &status, 0);
      // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Checked after the look at the process, so a timeout of 0 ms still probes once; connect()
    // relies on that.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The next line that `fd` delivers within `timeout`, read through `buffer`.
std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks in the buffer before the socket, since one read may bring several lines: from "a\nb"
    // it returns "a" and leaves "b" for the next call.
    auto end = buffer.find('\n');
    if (end != std::string::npos) {
      auto line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    // Worked out again in each round, so a peer that sends in small pieces cannot stretch the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[65536];
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    // The peer has closed or the read failed; an unfinished line stays in the buffer and is not
    // returned.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, std::size_t(n));
  }
}

// Whether the peer ends the connection within `timeout`, whatever it still sends before.
bool hung_up(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    // A read of 0 bytes is the orderly end of the stream; data before it is read and dropped.
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-shell-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path from here
  // on.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* dir : {"home", "config", "data", "runtime"}) std::filesystem::create_directories(root_ / dir);
  ::chmod((root_ / "runtime").c_str(), 0700);
}

Sandbox::~Sandbox() {
  std::error_code error;
  // The form with an error code does not throw on a failed removal, which a destructor must not
  // do.
  std::filesystem::remove_all(root_, error);
}

std::map<std::string, std::string> Sandbox::environment() const {
  return {{"HOME", (root_ / "home").string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
          // No test reaches the machine's own system bus.
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-system-bus").string()}};
}

HostProcess::HostProcess(const Sandbox& sandbox, Options options)
    : socket_(sandbox.root() / (options.name + ".sock")),
      stdout_(sandbox.root() / (options.name + ".out")),
      stderr_(sandbox.root() / (options.name + ".err")) {
  auto env = sandbox.environment();
  if (options.control_socket) {
    auto config = sandbox.root() / (options.name + "-test-config.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the host starts.
    std::ofstream(config) << json{{"headlessControlSocket", socket_.string()}}.dump();
    env["NUVARI_TEST_CONFIG"] = config.string();
  }
  // Comes last, so a test's own settings override those of the sandbox and the config path above.
  for (const auto& [key, value] : options.env) env[key] = value;
  // A command in `through` comes first and receives the host's path and arguments as its own.
  std::vector<std::string> argv = options.through;
  argv.push_back(NUVARI_SHELL_HOST);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  pid_ = spawn(argv, env, stdout_, stderr_);
  if (options.control_socket) connect();
}

HostProcess::~HostProcess() {
  if (fd_ >= 0) ::close(fd_);
  // A known exit code means that the pid has been reaped and may belong to another process by now,
  // so nothing is signalled.
  if (pid_ > 0 && !exit_code_) {
    signal_child_group(pid_, SIGKILL);
    wait_pid(pid_, 10s);
  }
}

int HostProcess::try_connect() const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct then keeps a terminator
  // at the end.
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// Tries every 10 ms for up to 30 s, as the host needs time to bind its socket. A host that ends
// meanwhile is noticed at once, and its code and stderr are thrown instead of waiting out the
// time.
void HostProcess::connect() {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    fd_ = try_connect();
    if (fd_ >= 0) return;
    if (auto code = wait_pid(pid_, 0ms)) {
      exit_code_ = code;
      throw std::runtime_error("the host ended with " + std::to_string(*code) + ": " + errors());
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the host's control socket did not appear: " + errors());
}

// Sends one message and returns the reply with the same id. `buffer` belongs to the connection
// `fd` and carries over bytes read past a line.
json HostProcess::exchange(int fd, std::string& buffer, json message) {
  int id = next_id_++;
  message["id"] = id;
  auto text = message.dump() + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error here; otherwise SIGPIPE could end the
  // test program.
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
    throw std::runtime_error("cannot send to the host");
  }
  for (;;) {
    // The 30 s are for each line, so lines with other ids start the wait afresh.
    auto line = read_line(fd, buffer, 30s);
    if (!line) throw std::runtime_error("the host did not answer " + message.dump() + ": " + errors());
    auto reply = json::parse(*line);
    if (reply.value("id", json()) == id) return reply;
  }
}

json HostProcess::request(json message) {
  if (fd_ < 0) throw std::runtime_error("no control socket");
  return exchange(fd_, buffer_, std::move(message));
}

json HostProcess::request_on_new_connection(json message) {
  const int fd = try_connect();
  if (fd < 0) throw std::runtime_error("cannot connect to the host: " + errors());
  std::string buffer;
  try {
    auto reply = exchange(fd, buffer, std::move(message));
    // Ends its side and waits for the host's: the host has let the connection go, its reader
    // finished, before the next request, however slowly the host's threads are scheduled.
    ::shutdown(fd, SHUT_WR);
    if (!hung_up(fd, 30s)) throw std::runtime_error("the host kept a connection its client ended: " + errors());
    ::close(fd);
    return reply;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// `extra` can add fields such as window or origin, but op, cmd and args are set over whatever it
// holds.
json HostProcess::invoke(const std::string& command, json args, json extra) {
  extra["op"] = "invoke";
  extra["cmd"] = command;
  extra["args"] = std::move(args);
  return request(std::move(extra));
}

json HostProcess::reports() { return invoke("test_reports").value("value", json::array()); }

// Fetches the full list every 20 ms and returns the value of the earliest report that fits, so an
// old report can satisfy a new wait; `accept` tells them apart. The list is looked at once even
// with a timeout of 0.
std::optional<json> HostProcess::wait_for_report(const std::string& name, std::function<bool(const json&)> accept,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& report : reports()) {
      if (report["name"] == name && (!accept || accept(report["value"]))) return report["value"];
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped once, so the code is kept for later calls; after a timeout it stays
  // empty and a later call may wait again.
  if (!exit_code_) exit_code_ = wait_pid(pid_, timeout);
  return exit_code_;
}

std::uint64_t HostProcess::control_socket_identity() const {
  // The inode number is no identity: a socket bound right after the old one was unlinked often
  // gets the same one back. Its change time does tell them apart.
  struct stat info {};
  if (::stat(socket_.c_str(), &info) != 0) return 0;
  // Seconds and nanoseconds in one number: 5 s and 7 ns make 5000000007. The 0 returned above
  // means that no socket is there.
  return std::uint64_t(info.st_ctim.tv_sec) * 1'000'000'000u + std::uint64_t(info.st_ctim.tv_nsec);
}

// `replaced` is the identity of the old socket, which has to be read before the restart;
// connecting waits until a different one is there.
void HostProcess::reconnect_after_restart(std::uint64_t replaced) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Bytes left from the old connection would otherwise be put before the new host's first line.
  buffer_.clear();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto now = control_socket_identity();
    if (now != 0 && now != replaced) break;
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the restarted host bound no new control socket");
    std::this_thread::sleep_for(10ms);
  }
  connect();
}

std::string HostProcess::output() const { return read_whole_file(stdout_); }
std::string HostProcess::errors() const { return read_whole_file(stderr_); }

// Tests the condition before the clock, so it is evaluated at least once, and success on a last
// try after the deadline still counts.
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs a host without a control socket until it ends and returns its exit code, or -1 if it had to
// be killed after 60 s. The output files have fixed names, so a second run in the same sandbox
// overwrites those of the first.
int run_host_to_end(const Sandbox& sandbox, std::vector<std::string> args, std::string* out, std::string* err,
                    std::map<std::string, std::string> env, const std::filesystem::path& cwd) {
  auto out_path = sandbox.root() / "run.out";
  auto err_path = sandbox.root() / "run.err";
  auto merged = sandbox.environment();
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> argv{NUVARI_SHELL_HOST};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, merged, out_path, err_path, cwd);
  auto code = wait_pid(pid, 60s);
  if (!code) {
    signal_child_group(pid, SIGKILL);
    // Reaps the killed child; its code is dropped on purpose so that -1 reports the timeout.
    wait_pid(pid, 10s);
  }
  if (out != nullptr) *out = read_whole_file(out_path);
  if (err != nullptr) *err = read_whole_file(err_path);
  return code.value_or(-1);
}

}  // namespace nuvari::testing
