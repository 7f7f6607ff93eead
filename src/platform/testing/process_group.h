#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/testing/child_signals.h"
#include "platform/testing/processes.h"

namespace nuvari::testing {

// The processes of group `group` but its leader, each as a pidfd that turns readable once it ended.
// A process that ends during the scan is not among them.
inline std::vector<int> process_group_members(pid_t group,
                                              const StatOpened& stat_opened = nullptr) {
  std::vector<int> members;
  for (const auto& process : machine_processes(stat_opened)) {
    if (process.group != group || process.pid == group) continue;
    const int pidfd = int(::syscall(SYS_pidfd_open, process.pid, 0));
    if (pidfd >= 0) members.push_back(pidfd);
  }
  return members;
}

// Returns once every other process of the group that the ended (not yet reaped) leader `group`
// led has ended, ending them with SIGKILL after `grace`. A GTK program's WebKit processes join its
// group and outlive it: what they write (the website data folder) must be written before the
// test's sandbox is removed, not after. Runs in destructors, so throws nothing: a process of the
// machine that ends while the group is scanned is taken as gone.
inline void end_process_group(pid_t group, std::chrono::milliseconds grace,
                              const StatOpened& stat_opened = nullptr) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const int member : process_group_members(group, stat_opened)) {
    pollfd ended{member, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&ended, 1, int(std::max<std::int64_t>(left.count(), 0))) != 1) {
      signal_child_group(group, SIGKILL);
      ::poll(&ended, 1, -1);
    }
    ::close(member);
  }
}

}  // namespace nuvari::testing
