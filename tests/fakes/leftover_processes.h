#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes.h"

namespace nuvari::testing {

// Whether process `pid` runs with `mark` in its command line or environment; not once it ended,
// also when it ends while it is read, nor as a zombie, which holds nothing any more.
inline bool process_mentions(pid_t pid, const std::string& mark) {
  for (const char* file : {"cmdline", "environ"}) {
    const auto text = read_process_file(pid, file);
    if (text && text->find(mark) != std::string::npos) return true;
  }
  return false;
}

// The processes but this one that mention `mark` (see above): given a folder of the test's own as
// TMPDIR or HOME, what a program that the test started started in turn, however far it left its
// parent's group or session.
inline std::vector<pid_t> processes_mentioning(const std::string& mark) {
  std::vector<pid_t> found;
  for (const auto& process : machine_processes()) {
    if (process.pid != ::getpid() && process_mentions(process.pid, mark)) found.push_back(process.pid);
  }
  return found;
}

// processes_mentioning(mark) once it is empty, or when `timeout` has passed.
inline std::vector<pid_t> processes_mentioning_after(const std::string& mark, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = processes_mentioning(mark);
    if (found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Kills the processes that mention `mark`, so that a test that found some leaves none running.
// Each is signalled through a pidfd, opened before it is checked again: the signal reaches the
// process that was checked, never one that got its number later.
inline void kill_processes_mentioning(const std::string& mark) {
  for (const pid_t pid : processes_mentioning(mark)) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (process_mentions(pid, mark)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
}

}  // namespace nuvari::testing
