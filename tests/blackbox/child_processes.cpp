#include "child_processes.h"

#include "platform/testing/processes.h"

namespace nuvari::testing {

namespace fs = std::filesystem;

fs::path proc_entry(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& process : machine_processes()) {
    if (process.parent == parent) children.push_back(process.pid);
  }
  return children;
}

}  // namespace nuvari::testing
