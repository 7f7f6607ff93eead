#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace nuvari::testing {

// /proc/PID.
std::filesystem::path proc_entry(pid_t pid);

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

}  // namespace nuvari::testing
