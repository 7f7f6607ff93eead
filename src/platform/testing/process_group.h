#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/testing/child_signals.h"

namespace nuvari::testing {

// How long what was sent SIGKILL has to end before a test names it instead of waiting for it for
// good: a process in uninterruptible sleep, or frozen, does not end on it.
inline constexpr std::chrono::seconds kSigkillBound{5};

// A process of a group, and a pidfd of it that turns readable once it ended.
struct GroupMember {
  pid_t pid;
  int pidfd;
};

// The processes of group `group` but its leader. A process that ends during the scan is not among
// them.
inline std::vector<GroupMember> process_group_members(pid_t group,
                                                      const StatOpened& stat_opened = nullptr) {
  std::vector<GroupMember> members;
  for (const auto& process : machine_processes(stat_opened)) {
    if (process.group != group || process.pid == group) continue;
    const int pidfd = int(::syscall(SYS_pidfd_open, process.pid, 0));
    if (pidfd >= 0) members.push_back({process.pid, pidfd});
  }
  return members;
}

// Whether `pidfd` turns readable (its process ended) by `deadline`.
inline bool ends_by(int pidfd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, int(std::max<std::int64_t>(left.count(), 0))) == 1;
}

// Returns once every other process of the group that the ended (not yet reaped) leader `group`
// led has ended, ending them with SIGKILL after `grace`, or `kSigkillBound` after that SIGKILL:
// what did not end by then, each as "PID (COMMAND)", which the test fails with instead of hanging;
// empty when everything ended. A GTK program's WebKit processes join its group and outlive it:
// what they write (the website data folder) must be written before the test's sandbox is
// removed, not after. Runs in destructors, so throws nothing: a process of the machine that ends
// while the group is scanned is taken as gone.
[[nodiscard]] inline std::string end_process_group(
    pid_t group, std::chrono::milliseconds grace,
    const StatOpened& stat_opened = nullptr) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::optional<std::chrono::steady_clock::time_point> killed;
  std::string left;
  for (const auto& member : process_group_members(group, stat_opened)) {
    if (!ends_by(member.pidfd, deadline)) {
      signal_child_group(group, SIGKILL);
      if (!killed) killed = std::chrono::steady_clock::now() + kSigkillBound;
      if (!ends_by(member.pidfd, *killed)) {
        const auto command = read_process_file(member.pid, "comm").value_or("?\n");
        left += (left.empty() ? "" : ", ") + std::to_string(member.pid) + " (" +
                command.substr(0, command.find('\n')) + ")";
      }
    }
    ::close(member.pidfd);
  }
  return left;
}

}  // namespace nuvari::testing
