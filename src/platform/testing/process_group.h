#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/child_signals.h"
#include "platform/testing/file_text.h"

namespace nuvari::testing {

// The processes of group `group` but its leader, each as a pidfd that turns readable once it ended.
inline std::vector<int> process_group_members(pid_t group) {
  std::vector<int> members;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == group)
      continue;
    // The group is the third field after the command's closing parenthesis.
    const auto stat = read_whole_file(entry.path() / "stat");
    const auto command_end = stat.rfind(')');
    if (command_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(command_end + 1));
    std::string state;
    pid_t parent = 0, member_of = 0;
    if (!(fields >> state >> parent >> member_of) || member_of != group) continue;
    const int pidfd = int(::syscall(SYS_pidfd_open, std::stol(name), 0));
    if (pidfd >= 0) members.push_back(pidfd);
  }
  return members;
}

// Returns once every other process of the group that the ended (not yet reaped) leader `group`
// led has ended, ending them with SIGKILL after `grace`. A GTK program's WebKit processes join its
// group and outlive it: what they write (the website data folder) must be written before the
// test's sandbox is removed, not after.
inline void end_process_group(pid_t group, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const int member : process_group_members(group)) {
    pollfd ended{member, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&ended, 1, int(std::max<std::int64_t>(left.count(), 0))) != 1) {
      signal_child_group(group, SIGKILL);
      ::poll(&ended, 1, -1);
    }
    ::close(member);
  }
}

}  // namespace nuvari::testing
