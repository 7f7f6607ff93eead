/*
 * Finds the children of a process by scanning the process table and holds each through a pidfd, so
 * that a reused process number is noticed. Reads go by number and are followed by ended(): only
 * that order shows that what was read belongs to the held process. Single signals go through the
 * pidfd, and kill_group() alone ends with a signal by number.
 */
#include "child_processes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include "platform/processes.h"
#include "platform/testing/child_signals.h"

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

FoundProcess::FoundProcess(pid_t pid, pid_t parent)
    : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
  if (pidfd_ < 0) return;
  // The entry read after the pidfd's open is the held process's when it has not ended by the
  // check that follows the read: until then its number named no other.
  const auto entry = read_process_entry(pid);
  held_ = entry && entry->parent == parent && !ended();
}

// The source is left with -1, so its destructor closes nothing and its ended() answers true.
FoundProcess::FoundProcess(FoundProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), held_(std::exchange(other.held_, false)) {}

FoundProcess::~FoundProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool FoundProcess::ended() const {
  pollfd ended{pidfd_, POLLIN, 0};
  // A pidfd turns readable when its process ends, and the zero timeout makes poll answer at once:
  // 0 means still running. A poll error counts as ended too.
  return pidfd_ < 0 || ::poll(&ended, 1, 0) != 0;
}

std::optional<std::string> FoundProcess::read_file(std::string_view name) const {
  auto content = read_process_file(pid_, name);
  if (ended()) return std::nullopt;
  return content;
}

bool FoundProcess::send(int signal) const {
  return held_ && ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

bool FoundProcess::kill_group() const {
  if (!send(SIGSTOP)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto entry = read_process_entry(pid_);
    if (ended()) return false;
    // The stop takes effect some time after the signal is sent, so the state is polled until it
    // shows.
    if (entry && entry->state == 'T') {
      if (entry->group == pid_) break;
      send(SIGCONT);  // it leads no group of its own
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return signal_child_group(pid_, SIGKILL);
}

std::vector<FoundProcess> found_children_of(pid_t parent) {
  std::vector<FoundProcess> children;
  for (const pid_t pid : children_of(parent)) {
    FoundProcess child(pid, parent);
    if (child.held()) children.push_back(std::move(child));
  }
  return children;
}

}  // namespace nuvari::testing
