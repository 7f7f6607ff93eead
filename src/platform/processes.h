#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace nuvari {

// The content of process `pid`'s file `name` below /proc/PID ("comm", "maps", "task/TID/stat");
// nothing when it cannot be read, as when the process has ended: its folder is gone, or (a file
// opened before the end) the read fails with ESRCH. Never throws: destructors scan processes that
// may end at any moment.
std::optional<std::string> read_process_file(pid_t pid, std::string_view name);

// One process of the machine, from its /proc/PID/stat.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;  // 'R', 'S', 'T' (stopped), 'Z' (ended, not yet reaped), …
};

// Process `pid`'s entry; nothing once it has ended and been reaped. Never throws (see above).
std::optional<ProcessEntry> read_process_entry(pid_t pid);

// Runs for each process of a scan between the open of its stat file and the read: a test's seam,
// where a process can end exactly there.
using StatOpened = std::function<void(pid_t)>;

// Every process of the machine whose stat file could be read; one that ends during the scan is
// left out. Never throws (see above).
std::vector<ProcessEntry> machine_processes(const StatOpened& stat_opened = nullptr);

// The processes of group `group` that have not ended yet (an ended one not yet reaped counts as
// ended), each as a pidfd that turns readable once it ends; an empty one for a process that runs
// but could not be opened so. Never throws (see above).
std::vector<UniqueFd> running_group_members(pid_t group);

// Whether each process of `pidfds` has ended by `deadline`; an empty pidfd is passed over.
bool each_ends_by(const std::vector<UniqueFd>& pidfds,
                  std::chrono::steady_clock::time_point deadline);

// The children that process `pid`'s threads started, as /proc/PID/task/TID/children lists them;
// complete only while `pid` can start no other (it is stopped, or has a stop pending).
std::vector<pid_t> child_processes(pid_t pid);

}  // namespace nuvari
