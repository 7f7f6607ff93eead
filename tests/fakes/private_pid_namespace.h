#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/child_signals.h"

namespace nuvari::testing {

// Why a test may not have a process id namespace of its own, as it skips with it.
inline constexpr const char* kNoPrivatePidNamespace =
    "needs root or an unprivileged user namespace: the kernel refused a process id namespace of "
    "the test's own";

namespace private_pid_namespace {

// Writes `text` to `file` of this process's /proc; false when it could not.
inline bool write_proc_file(const char* file, const std::string& text) {
  std::ofstream stream(file);
  stream << text << std::flush;
  return static_cast<bool>(stream);
}

// Tells the test that the namespace could not be had, and why, and ends.
[[noreturn]] inline void refused(int told, const char* step) {
  char text[160];
  const int length = std::snprintf(text, sizeof text, "%s: %s", step, std::strerror(errno));
  [[maybe_unused]] const auto written = ::write(told, text, static_cast<std::size_t>(length));
  ::_exit(1);
}

}  // namespace private_pid_namespace

// Runs `body`, with its GoogleTest assertions, as the first process of a process id namespace of
// its own, with that namespace's /proc (in a mount namespace of its own): the numbers given out
// there are the namespace's, placed through its /proc/sys/kernel/ns_last_pid
// (place_next_number_after()) without a change to the machine's. Whatever `body` starts ends with
// it, as the kernel ends every process of a namespace whose first process ended, and `body` ends
// with the test (its parent-death signal). Its failures show as they happen and fail the test; the
// test skips with kNoPrivatePidNamespace where the kernel refuses the namespace, its refusal on
// standard error (as root no user namespace is needed).
inline void in_private_pid_namespace(const std::function<void()>& body) {
  using private_pid_namespace::refused;
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0) << std::strerror(errno);
  const pid_t outer = fork_child_ending_with_the_test();
  if (outer == 0) {
    ::close(told[0]);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0)
      refused(told[1], "unshare");
    if (uid != 0 && !(private_pid_namespace::write_proc_file("/proc/self/setgroups", "deny") &&
                      private_pid_namespace::write_proc_file("/proc/self/uid_map",
                                                             "0 " + std::to_string(uid) + " 1") &&
                      private_pid_namespace::write_proc_file("/proc/self/gid_map",
                                                             "0 " + std::to_string(gid) + " 1")))
      refused(told[1], "the user namespace's map");
    // The namespace's first process; its parent, outside the namespace, is number 0 to it.
    const pid_t first = fork_child();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refused(told[1], "mount --make-rprivate /");
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        refused(told[1], "mount proc");
      ::close(told[1]);
      body();
      std::cout.flush();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(told[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(told[1]);
  std::string refusal;
  char text[160];
  ssize_t size = 0;
  while ((size = ::read(told[0], text, sizeof text)) > 0 || (size < 0 && errno == EINTR))
    refusal.append(text, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
  ::close(told[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (!refusal.empty()) {
    std::cerr << "no process id namespace of the test's own: " << refusal << "\n";
    GTEST_SKIP() << kNoPrivatePidNamespace;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the namespace's first process failed (above) or ended with status " << status;
}

// Makes the next process started in this process's namespace get the first free number above
// `last`; false when it cannot be placed. Only in a namespace of the test's own
// (in_private_pid_namespace()).
inline bool place_next_number_after(pid_t last) {
  return private_pid_namespace::write_proc_file("/proc/sys/kernel/ns_last_pid",
                                                std::to_string(last));
}

}  // namespace nuvari::testing
