#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvari::testing {

// /proc/PID.
std::filesystem::path proc_entry(pid_t pid);

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

// A process that a scan of /proc found, held from then on by a pidfd. Its number names another
// process once it has ended and its parent has reaped it, which its parent may do at any moment;
// the pidfd names the process found and no other, and tells when it has ended.
class FoundProcess {
 public:
  // Holds `pid` if it is still a child of `parent` once the pidfd is open (see held()).
  FoundProcess(pid_t pid, pid_t parent);
  FoundProcess(FoundProcess&& other) noexcept;
  FoundProcess& operator=(FoundProcess&&) = delete;
  FoundProcess(const FoundProcess&) = delete;
  FoundProcess& operator=(const FoundProcess&) = delete;
  ~FoundProcess();

  // Whether the process was that parent's child, still running, when it was found.
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Whether it has ended (reaped or not).
  bool ended() const;
  // Its file `name` below /proc/PID; nothing once it has ended, when the number may name another.
  std::optional<std::string> read_file(std::string_view name) const;
  // Kills it and every other process of the group it leads. A pidfd signals one process only on
  // the kernel the tests run on (Debian 12's 6.1), so the group is signalled by its number: the
  // leader is stopped first, through the pidfd, and then cannot end but by SIGKILL, so that no
  // reaping frees the number for another group before the signal. Answers whether it was sent.
  bool kill_group() const;

 private:
  bool send(int signal) const;

  pid_t pid_;
  int pidfd_;
  bool held_ = false;
};

// The children of `parent`, each held from the scan on; those that ended meanwhile are left out.
std::vector<FoundProcess> found_children_of(pid_t parent);

}  // namespace nuvari::testing
