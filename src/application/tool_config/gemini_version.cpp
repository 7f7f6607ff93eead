// The Gemini CLI version probe: `gemini --version` run once per executable and last-write time.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "application/tool_config/tool_locations.h"
#include "platform/child_spawn.h"
#include "support/unicode.h"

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
  const fs::path folder = executable.parent_path();
  if (folder.empty()) return environment_with({});
  const char* path = std::getenv("PATH");
  return environment_with({"PATH=" + folder.string() + (path != nullptr ? ":" + std::string(path) : "")});
}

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

// The output of `gemini --version`. Its error output goes to /dev/null, so that no amount of it
// can hold the child up; whatever still runs at the deadline is killed.
std::optional<std::string> run_version_command(const fs::path& executable, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto child = spawn_child({executable, {"--version"}, child_environment(executable), StreamPlan::null(),
                            StreamPlan::pipe(), StreamPlan::null()});
  if (!child) return std::nullopt;
  std::string output;
  const bool complete = read_output(child->output.get(), deadline, output);
  child->output.reset();
  if (!complete) {
    kill_and_reap(child->pid);
    return std::nullopt;
  }
  const auto status = wait_for_exit(child->pid, deadline);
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
