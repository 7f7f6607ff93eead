/*
 * Spawns the agent executable inside a sandbox folder and drives it over a Unix stream socket that
 * carries one JSON object per line. The sandbox writes the configuration file and builds the
 * environment, and a process reads both as they stand when it starts, so a test changes them
 * before spawning. AgentProcess follows its child through a pidfd, which lets waiting and
 * connecting sleep in poll until the child ends. TrayAgent joins the pieces: it spawns, connects,
 * and at the end of its scope asks for an exit, with SIGKILL for the process group as the
 * fallback.
 */
#include "agent_session.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../fakes/loopback_port.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/process_group.h"

extern char** environ;

namespace nuvari::testing {
namespace {

using Clock = std::chrono::steady_clock;

// glibc's pidfd_open declaration lacks C linkage in C++ here; the system call is the same.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off, so
// 0.9 ms left already counts as 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

AgentSandbox::AgentSandbox() : executable(NUVARI_AGENT_EXECUTABLE) {
  // Only the default runtime folder is created here: a test that sets `runtime_folder` afterwards
  // names a folder this constructor has not made.
  for (const auto& dir : {config_home(), runtime_dir(), system_root()}) std::filesystem::create_directories(dir);
  // Mode 0700, which the XDG base directory specification demands of a runtime folder.
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  nlohmann::json config{{"systemRoot", system_root().string()},
                        {"headlessControlSocket", control_socket().string()},
                        {"openedUrlsFile", opened_urls_file().string()},
                        {"mcpRuntimePort", unused_loopback_port()},
                        // Tests store the states they start from; a job would race them.
                        {"backgroundJobs", false}};
  // The temporary stream closes at the end of the statement, so the file is complete before an
  // agent can start.
  std::ofstream(root() / "test-config.json") << config.dump();
}

std::filesystem::path AgentSandbox::autostart_entry() const {
  return config_home() / "autostart" / "com.nuvari.desktop.v2.desktop";
}

std::vector<std::string> AgentSandbox::opened_urls() const {
  std::vector<std::string> lines;
  std::istringstream text(read_whole_file(opened_urls_file()));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The old text is read and parsed before the output stream truncates the same file. Only top-level
// keys are merged: a nested object in `keys` replaces the old one whole.
void AgentSandbox::extend_test_config(const nlohmann::json& keys) const {
  const auto path = root() / "test-config.json";
  auto config = nlohmann::json::parse(read_whole_file(path));
  config.update(keys);
  std::ofstream(path) << config.dump();
}

std::vector<nlohmann::json> AgentSandbox::app_log() const {
  std::vector<nlohmann::json> lines;
  std::istringstream text(read_whole_file(agent_folder() / "logs" / "app.log"));
  // A line that is not JSON becomes a discarded value instead of an exception, and stays in the
  // list so that indexes still match the lines of the log.
  for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

bool AgentSandbox::can_write_machine_policy() { return ::geteuid() == 0; }

void AgentSandbox::write_machine_policy(const nlohmann::json& policy) const {
  auto path = system_root() / "etc" / "nuvari" / "desktop-policy.json";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << policy.dump();
  // Sets mode 0644 whatever the umask of the test process is.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

std::vector<std::string> AgentSandbox::session_environment() const {
  auto environment = Sandbox::environment();
  environment.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
  environment.push_back("NUVARI_TEST_CONFIG=" + (root() / "test-config.json").string());
  environment.push_back("NUVARI_UI_BACKEND=" + ui_backend);
  // A variable that the test process lacks is left out rather than passed on empty.
  for (const char* variable : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(variable)) environment.push_back(std::string(variable) + "=" + value);
  }
  // An address set by the test wins over the inherited one; with neither, the variable is left out
  // of the environment.
  const char* session_bus =
      session_bus_address.empty() ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : session_bus_address.c_str();
  if (session_bus != nullptr) environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + session_bus);
  if (!credential_store.empty()) environment.push_back("NUVARI_CREDENTIAL_STORE=" + credential_store);
  // Set in every case, unlike the session bus: without the variable a D-Bus client falls back to
  // the system's standard socket.
  environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" +
                        (system_bus_address.empty() ? "unix:path=" + (root() / "no-system-bus").string()
                                                    : system_bus_address));
  return environment;
}

AgentProcess::AgentProcess(const AgentSandbox& sandbox, std::vector<std::string> args) {
  // Shared by all sandboxes of the test program, so each run gets its own capture files:
  // process-1.out, then process-2.out, even when two agents share a sandbox.
  static int counter = 0;
  const auto stem = sandbox.root() / ("process-" + std::to_string(++counter));
  out_ = stem.string() + ".out";
  err_ = stem.string() + ".err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  args.insert(args.begin(), sandbox.executable.string());
  args = ending_with_the_test(std::move(args));
  // The pointers lead into the strings of `args`, and those of `envp` into `environment`, so
  // neither list may change between here and the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto environment = sandbox.session_environment();
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // A process group of its own, which the WebKit processes it starts join (end_process_group).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, which is why `pid_` can later name the whole
  // group when it is killed or waited for.
  posix_spawnattr_setpgroup(&attributes, 0);
  spawn_with_default_end_signals(attributes);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, while the pidfd call below reports through errno.
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
  // The child has not been reaped yet, so its pid cannot have been reused and the descriptor
  // surely refers to this child.
  pidfd_ = open_pidfd(pid_);
  if (pidfd_ < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
}

AgentProcess::~AgentProcess() {
  // running() reaps a child that has ended by now and stores its exit code, which the message
  // below prints.
  const bool ended_by_itself = exit_code_ || !running();
  if (!ended_by_itself) {
    signal_child_group(pid_, SIGKILL);
    // Collects the killed child, so that it does not stay behind as a zombie.
    wait(std::chrono::seconds(10));
  }
  ::close(pidfd_);
  // A failed test, or one ended by an exception (then not yet recorded as failed), shows what the
  // agent wrote: an agent that ended in the middle of the test says why there.
  if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
    std::cerr << "--- standard error of the agent (pid " << pid_ << ", "
              << (ended_by_itself ? "exit code " + std::to_string(exit_code_.value_or(-1))
                                  : std::string("killed at the test's end"))
              << "):\n"
              << standard_error() << "--- end of the agent's standard error\n";
  }
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (exit_code_) return exit_code_;
  // A pidfd turns readable when the process ends, before it is reaped. A timeout of 0 therefore
  // just looks at the current state.
  pollfd ready{pidfd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Reaped only once its group is gone, so that its number names no other group meanwhile.
  const auto left = end_process_group(pid_, std::chrono::seconds(10));
  if (!left.empty())
    ADD_FAILURE() << "processes of the agent's group did not end on SIGKILL: " << left;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // An agent killed by SIGKILL (9) gives 137, as a shell would report it.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

// More than a query: when the child has ended, this call also ends its group and reaps it.
bool AgentProcess::running() { return !wait(std::chrono::milliseconds(0)); }

std::string AgentProcess::standard_output() const { return read_whole_file(out_); }

std::string AgentProcess::standard_error() const { return read_whole_file(err_); }

std::optional<ControlClient> ControlClient::connect(const std::filesystem::path& path, AgentProcess& process,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The watch is in place before the first attempt, so a socket created between a failed connect
  // and the poll leaves an event queued. Non-blocking mode lets the draining loop below stop when
  // the queue is empty.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  const int pidfd = open_pidfd(process.pid());
  std::optional<ControlClient> client;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The temporary client gives its descriptor up in the move, so its destructor does not close
      // the connection.
      client.emplace(ControlClient(fd));
      break;
    }
    // Read before close, which may overwrite errno.
    const bool bound_but_not_listening = errno == ECONNREFUSED;
    ::close(fd);
    // Wait for a change in the socket's folder (or the process's end) before trying again. A socket
    // that exists but refuses is between bind and listen, which no event announces: try again soon.
    pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int left = remaining_ms(deadline);
    // With 3000 ms left, a refusing socket is tried again after 5 ms; with 3 ms left, after 3.
    const int wait = bound_but_not_listening ? std::min(left, 5) : left;
    // The deadline is checked after an attempt, so at least one is made even with a timeout of 0.
    // A poll that merely times out leads to another attempt.
    if (left == 0 || ::poll(fds, 2, wait) < 0 || (fds[1].revents & POLLIN)) break;
    char events[4096];
    // Events left in the queue would make the next poll return at once and turn the loop into a
    // busy one.
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(pidfd);
  ::close(watch);
  return client;
}

// The source is left with -1, so only one of the two objects closes the descriptor.
ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), next_id_(other.next_id_) {}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

nlohmann::json ControlClient::request(nlohmann::json request, std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  request["id"] = id;
  const auto text = request.dump() + "\n";
  // A stream socket may accept only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
  // peer into an error instead of a SIGPIPE that would end the test program.
  for (std::size_t sent = 0; sent < text.size();) {
    const auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("control socket closed while sending");
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One read can bring several lines or part of one. Complete lines are taken off the front and
    // an unfinished rest stays in `buffer_`, for the next read or even the next request.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      auto answer = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      // Ids start at 1, so the default -1 matches no request. Lines that are not objects and late
      // answers to a request that timed out are dropped here.
      if (answer.is_object() && answer.value("id", -1) == id) return answer;
    }
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, remaining_ms(deadline)) <= 0) throw std::runtime_error("no answer to " + text);
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("control socket closed before the answer to " + text);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json ControlClient::invoke(const std::string& command, nlohmann::json args) {
  return request({{"op", "invoke"}, {"cmd", command}, {"args", std::move(args)}});
}

// An answer without a value, such as an error, gives a null JSON value.
nlohmann::json ControlClient::window_state() { return request({{"op", "windowState"}})["value"]; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    // Checked only after the condition has failed, so the condition is asked at least once.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TrayAgent::TrayAgent(AgentSandbox& sandbox, std::vector<std::string> args) : process(sandbox, std::move(args)) {
  auto connected = ControlClient::connect(sandbox.control_socket(), process, kStartTimeout);
  if (!connected) {
    // The test goes on with `client` empty, and control() requires a connected client.
    ADD_FAILURE() << "no control socket; stderr: " << process.standard_error();
    return;
  }
  client.emplace(std::move(*connected));
}

TrayAgent::~TrayAgent() {
  try {
    // Errors of the request are caught because an exception must not leave a destructor.
    if (client && process.running()) client->request({{"op", "exit"}, {"code", 0}});
  } catch (const std::runtime_error&) {
    // An agent that closed its socket is on its way out already.
  }
  // After this the members are destroyed in reverse order: the client closes its socket, then the
  // process kills what is still running.
  process.wait(kStartTimeout);
}

QuitOutcome quit_through_panel(TrayAgent& agent, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  try {
    agent.control().invoke("tray_quit");
  } catch (const std::runtime_error&) {
    // The agent ended before its answer was written.
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  // The time spent on the request counts against the limit: with 3000 ms allowed and 400 spent,
  // 2600 remain. The floor of 0 matters because a negative timeout would make poll wait forever.
  auto code = agent.process.wait(std::max(limit - spent, std::chrono::milliseconds(0)));
  return {code, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked)};
}

}  // namespace nuvari::testing
