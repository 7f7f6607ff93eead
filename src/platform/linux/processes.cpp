/*
 * Lists processes from /proc and waits for them through pidfds. The stat files become entries,
 * running_group_members narrows these to one group and opens a pidfd for each, and each_ends_by
 * waits on those against one shared deadline. A process may end between two steps, so one that has
 * gone is skipped and not treated as an error.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <sstream>

#include "platform/folders.h"

namespace nuvari {
namespace {

// The state, parent and group from a stat file's text: the first three fields after the command's
// closing parenthesis (the command may hold spaces and parentheses).
std::optional<ProcessEntry> parse_stat(pid_t pid, const std::string& stat) {
  // Searched from the end: "7 (a) b) S 1 7" gives state S, parent 1 and group 7, while the first
  // parenthesis would give b as the state.
  const auto command_end = stat.rfind(')');
  if (command_end == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  int group = 0;
  if (std::sscanf(stat.c_str() + command_end + 1, " %c %d %d", &state, &parent, &group) != 3)
    return std::nullopt;
  return ProcessEntry{pid, parent, group, state};
}

std::optional<pid_t> pid_named(std::string_view name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be digits, so "self" and "12a" are passed over.
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> read_process_file(pid_t pid, std::string_view name) {
  auto content = read_file("/proc/" + std::to_string(pid) + "/" + std::string(name));
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::optional<ProcessEntry> read_process_entry(pid_t pid) {
  const auto stat = read_process_file(pid, "stat");
  if (!stat) return std::nullopt;
  return parse_stat(pid, *stat);
}

std::vector<ProcessEntry> machine_processes(const StatOpened& stat_opened) {
  std::vector<ProcessEntry> processes;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return processes;
  const int proc_fd = ::dirfd(proc.get());
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = pid_named(entry->d_name);
    if (!pid) continue;
    const int stat_fd =
        ::openat(proc_fd, (std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (stat_fd < 0) continue;  // ended since the listing
    // Runs between open and read, while the process may still end; the read below then fails and
    // the entry is dropped.
    if (stat_opened) stat_opened(*pid);
    const auto stat = read_open_file(stat_fd);
    ::close(stat_fd);
    if (!stat) continue;  // ended since the open
    if (const auto process = parse_stat(*pid, *stat)) processes.push_back(*process);
  }
  return processes;
}

std::vector<UniqueFd> running_group_members(pid_t group) {
  std::vector<UniqueFd> members;
  for (const auto& process : machine_processes()) {
    // An ended but unreaped process keeps its group number, and counting it would make the group
    // look alive until it is reaped.
    if (process.group != group || process.state == 'Z' || process.state == 'X') continue;
    UniqueFd member(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
    // When the pidfd fails for a reason other than ESRCH, an empty descriptor still stands for the
    // process, so the group doesn't look empty. each_ends_by skips such entries, so its true says
    // nothing about them.
    if (member || errno != ESRCH) members.push_back(std::move(member));
  }
  return members;
}

bool each_ends_by(const std::vector<UniqueFd>& pidfds,
                  std::chrono::steady_clock::time_point deadline) {
  for (const auto& process : pidfds) {
    if (!process) continue;
    pollfd ended{process.get(), POLLIN, 0};
    int ready = 0;
    do {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Rounded up, so 0.4 ms left waits 1 ms and not 0. Past the deadline the timeout is 0, which
      // still notices a process that has already ended.
      ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return false;
  }
  return true;
}

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(
      ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str()), ::closedir);
  if (!tasks) return children;
  while (const dirent* entry = ::readdir(tasks.get())) {
    // The kernel lists children under the thread that started them, so each thread's list is read;
    // one that can't be read adds none.
    if (!pid_named(entry->d_name)) continue;
    std::istringstream listed(
        read_process_file(pid, "task/" + std::string(entry->d_name) + "/children").value_or(""));
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

}  // namespace nuvari
