#include "child_processes.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "platform/testing/file_text.h"

namespace nuvari::testing {

namespace fs = std::filesystem;

fs::path proc_entry(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the 4th field, after the command name in parentheses (which may hold spaces).
    const auto stat = read_whole_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

}  // namespace nuvari::testing
