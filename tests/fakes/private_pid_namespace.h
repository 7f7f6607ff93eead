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
#include <functional>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/child_signals.h"
#include "platform/testing/set_up_steps.h"

namespace nuvari::testing {

// Why a test may not have a process id namespace of its own, as it skips with it.
inline constexpr const char* kNoPrivatePidNamespace =
    "needs root or an unprivileged user namespace: the kernel refused a process id namespace of "
    "the test's own";

// Why a test of root's may not try the namespace's set-up as another account, which takes a user
// namespace (private_pid_namespace_test.cpp), as it skips with it.
inline constexpr const char* kNoUserPidNamespace =
    "the kernel refused an account other than root a process id namespace of the test's own "
    "through a user namespace";

namespace private_pid_namespace {

// Writes `text` to `file` of this process's /proc; false, with errno set, when it could not.
inline bool write_proc_file(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

}  // namespace private_pid_namespace

// Runs `body`, with its GoogleTest assertions, as the first process of a process id namespace of
// its own, with that namespace's /proc (in a mount namespace of its own): the numbers given out
// there are the namespace's, placed through its /proc/sys/kernel/ns_last_pid
// (place_next_number_after()) without a change to the machine's. Whatever `body` starts ends with
// it, as the kernel ends every process of a namespace whose first process ended, and `body` ends
// with the test (its parent-death signal). Its failures show as they happen and fail the test.
// The test skips with kNoPrivatePidNamespace where the machine forbids the namespace to the test,
// its refusal on standard error (as root no user namespace is needed); any other failure of the
// set-up fails the test with the step and the kernel's words. `failed` makes a step of the set-up
// fail, for the tests of that telling apart.
inline void in_private_pid_namespace(const std::function<void()>& body, FailedStep failed = {}) {
  using private_pid_namespace::write_proc_file;
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0) << std::strerror(errno);
  const pid_t outer = fork_child_ending_with_the_test();
  if (outer == 0) {
    ::close(told[0]);
    const SetUpSteps steps(told[1], failed);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Refused where the account may not have the namespaces (EPERM: no unprivileged user
    // namespaces, a container's rules) or the machine allows no more of them (ENOSPC: a limit in
    // /proc/sys/user, 0 where user namespaces are switched off).
    steps.check(::unshare(CLONE_NEWPID | CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) == 0,
                "unshare", {EPERM, ENOSPC});
    if (uid != 0) {
      // Refused where a security module leaves the new user namespace without its capabilities.
      steps.check(write_proc_file("/proc/self/setgroups", "deny"), "setgroups", {EPERM});
      steps.check(write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"),
                  "uid_map", {EPERM});
      steps.check(write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"),
                  "gid_map", {EPERM});
    }
    // The namespace's first process; its parent, outside the namespace, is number 0 to it.
    const pid_t first = fork_child();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Both refused where the namespace has no right to mount (EPERM) or a security module
      // forbids it (EACCES); a /proc of the namespace's own also where the machine's /proc is
      // partly covered (EPERM), as a container's is.
      steps.check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
                  "mount --make-rprivate /", {EPERM, EACCES});
      steps.check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
                  "mount proc", {EPERM, EACCES});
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
  const std::string said = read_to_end(told[0]);
  ::close(told[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  const auto refused = set_up_failure_in(said);
  if (refused && refused->absent) {
    std::cerr << "no process id namespace of the test's own: " << refused->words << "\n";
    GTEST_SKIP() << kNoPrivatePidNamespace;
  }
  ASSERT_TRUE(said.empty()) << "the process id namespace of the test's own failed: "
                            << (refused ? refused->words : said);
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
