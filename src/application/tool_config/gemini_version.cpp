// The Gemini CLI version probe: `gemini --version` run once per executable and last-write time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "application/tool_config/tool_locations.h"
#include "support/unicode.h"

extern char** environ;

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr auto kWaitStep = std::chrono::milliseconds(50);

struct CachedVersion {
  timespec written_at;
  GeminiCliVersion version;
};

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, CachedVersion>& version_cache() {
  static std::map<std::string, CachedVersion> cache;
  return cache;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<GeminiCliVersion> version_of_token(std::string_view token) {
  while (!token.empty() && token.front() == 'v') token.remove_prefix(1);
  token = token.substr(0, token.find_first_of("-+"));
  std::uint64_t parts[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    auto number = decimal(token.substr(0, dot));
    if (!number) return std::nullopt;
    parts[i] = *number;
    token = dot == std::string_view::npos ? std::string_view{} : token.substr(dot + 1);
  }
  return GeminiCliVersion{parts[0], parts[1], parts[2]};
}

// The environment for the child: ours, with PATH led by the executable's own folder so that a
// script's `#!/usr/bin/env node` finds the Node.js installed beside it.
std::vector<std::string> child_environment(const fs::path& executable) {
  std::vector<std::string> variables;
  const fs::path folder = executable.parent_path();
  bool path_seen = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string variable = *entry;
    if (!folder.empty() && variable.rfind("PATH=", 0) == 0) {
      variable = "PATH=" + folder.string() + ":" + variable.substr(5);
      path_seen = true;
    }
    variables.push_back(std::move(variable));
  }
  if (!folder.empty() && !path_seen) variables.push_back("PATH=" + folder.string());
  return variables;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Kills the child's whole process group (a wrapper script and the program it started) and reaps it.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the child's output until it closes it or the deadline passes. False on a time-out, a read
// error or an output beyond reason.
bool read_output(int fd, Clock::time_point deadline, std::string& output) {
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    output.append(buffer, static_cast<std::size_t>(count));
    if (output.size() > kMaxOutput) return false;
  }
}

// The child's exit status once it ends before the deadline; none (and the child killed) otherwise.
std::optional<int> wait_for_exit(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kWaitStep);
  }
}

std::optional<std::string> run_version_command(const fs::path& executable, std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours: a descriptor opened without close-on-exec on another thread (a libcurl
  // socket) would reach the child otherwise.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
  posix_spawnattr_setpgroup(&setup.attributes_, 0);
  posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  const std::string program = executable.string();
  std::string version_flag = "--version";
  char* argv[] = {const_cast<char*>(program.c_str()), version_flag.data(), nullptr};
  auto variables = child_environment(executable);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const auto deadline = Clock::now() + limit;
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attributes_, argv, envp.data());
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  const bool complete = read_output(pipe_fds[0], deadline, output);
  ::close(pipe_fds[0]);
  if (!complete) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  const auto status = wait_for_exit(pid, deadline);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  if (!is_valid_utf8(output)) return std::nullopt;
  return output;
}

}  // namespace

std::optional<GeminiCliVersion> parse_gemini_cli_version(std::string_view output) {
  std::size_t pos = 0;
  std::optional<std::size_t> token_start;
  while (pos < output.size()) {
    const std::size_t at = pos;
    const auto scalar = next_scalar_value(output, pos);
    if (!scalar || !is_white_space(*scalar)) {
      if (!token_start) token_start = at;
      continue;
    }
    if (token_start) {
      if (auto version = version_of_token(output.substr(*token_start, at - *token_start))) return version;
      token_start.reset();
    }
  }
  if (token_start) return version_of_token(output.substr(*token_start));
  return std::nullopt;
}

ToolLocations probe_gemini_cli_version(ToolLocations locations, std::chrono::milliseconds limit) {
  locations.gemini_version.reset();
  if (!locations.gemini_exe) return locations;
  const std::string key = locations.gemini_exe->string();
  struct stat info {};
  if (::stat(key.c_str(), &info) != 0) return locations;
  {
    std::lock_guard lock(cache_mutex());
    const auto cached = version_cache().find(key);
    if (cached != version_cache().end() && same_time(cached->second.written_at, info.st_mtim)) {
      locations.gemini_version = cached->second.version;
      return locations;
    }
  }
  const auto output = run_version_command(*locations.gemini_exe, limit);
  if (!output) return locations;
  const auto version = parse_gemini_cli_version(*output);
  if (!version) return locations;
  {
    std::lock_guard lock(cache_mutex());
    version_cache().insert_or_assign(key, CachedVersion{info.st_mtim, *version});
  }
  locations.gemini_version = version;
  return locations;
}

}  // namespace nuvari
