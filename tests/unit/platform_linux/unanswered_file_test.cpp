// The file that holds a process in uninterruptible sleep: what it held goes on once the test that
// held it has ended, however that ended, so that no process is left unkillable behind a test.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/child_signals.h"
#include "platform/testing/unanswered_file.h"

namespace nuvari::testing {
namespace {

// Far beyond the moment the kernel takes to end a process once it can, even on a busy machine.
constexpr std::chrono::seconds kEndBound{20};

bool ends_within(int pidfd, std::chrono::milliseconds bound) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(bound.count())) == 1;
}

// A stand-in for a test process holds a process (a child of its own, which outlives it), and is
// killed as ctest kills one at its time-out: the held process, sent SIGKILL before, ends.
TEST(UnansweredFileTest, WhatATestKilledMeanwhileHeldEnds) {
  {
    const UnansweredFile first;
    if (first.absent()) GTEST_SKIP() << UnansweredFile::kRefused;
    ASSERT_TRUE(first.served()) << first.failure();
  }
  int named[2];
  ASSERT_EQ(::pipe2(named, O_CLOEXEC), 0) << std::strerror(errno);
  const pid_t test_process = fork_child_ending_with_the_test();
  if (test_process == 0) {
    UnansweredFile unanswered;
    const pid_t held = fork_child();
    if (held == 0) {
      ::open(unanswered.path().c_str(), O_RDONLY | O_CLOEXEC);
      ::_exit(0);
    }
    if (unanswered.asked_within(kEndBound)) {
      [[maybe_unused]] const auto written = ::write(named[1], &held, sizeof held);
    }
    for (;;) ::pause();
  }
  ::close(named[1]);
  pid_t held = 0;
  const bool told = ::read(named[0], &held, sizeof held) == sizeof held;
  ::close(named[0]);
  const int held_fd = told ? static_cast<int>(::syscall(SYS_pidfd_open, held, 0)) : -1;
  if (held_fd < 0) {
    signal_child(test_process, SIGKILL);
    ::waitpid(test_process, nullptr, 0);
    FAIL() << "the stand-in held no process";
  }
  ::syscall(SYS_pidfd_send_signal, held_fd, SIGKILL, nullptr, 0);
  EXPECT_FALSE(ends_within(held_fd, std::chrono::milliseconds(500)))
      << "SIGKILL ended the held process";
  signal_child(test_process, SIGKILL);
  ::waitpid(test_process, nullptr, 0);
  EXPECT_TRUE(ends_within(held_fd, kEndBound)) << "the held process outlived the test that held it";
  ::close(held_fd);
}

// A step of the set-up that fails: where its error means that the machine gives the test no FUSE
// file system (no device, no file system type, no mount API, root refused the device or the
// mount), the tests that need one skip; any other failure is a fault of the set-up, which fails
// them with the step and the kernel's words.
TEST(UnansweredFileTest, OnlyAMachineWithoutFuseForTheTestSkipsIt) {
  {
    const UnansweredFile first;
    if (first.absent()) GTEST_SKIP() << UnansweredFile::kRefused;
    ASSERT_TRUE(first.served()) << first.failure();
  }
  const struct {
    const char* step;
    int error;
    bool absent;
  } cases[] = {
      {"/dev/fuse", ENOENT, true}, {"/dev/fuse", ENODEV, true},  {"/dev/fuse", EPERM, true},
      {"fsopen", ENOSYS, true},    {"fsopen", ENODEV, true},     {"fsconfig", EACCES, true},
      {"fsmount", EPERM, true},    {"/dev/fuse", EMFILE, false}, {"fsopen", EINVAL, false},
      {"rootmode", EINVAL, false}, {"user_id", EINVAL, false},   {"fsconfig", EINVAL, false},
      {"fsmount", ENOMEM, false},  {"FUSE_INIT", EIO, false},    {"FUSE_INIT reply", EINVAL, false},
  };
  for (const auto& c : cases) {
    const std::string words = std::string(c.step) + ": " + std::strerror(c.error);
    SCOPED_TRACE(words);
    const UnansweredFile unanswered({c.step, c.error});
    EXPECT_FALSE(unanswered.served());
    EXPECT_EQ(unanswered.absent(), c.absent);
    EXPECT_EQ(unanswered.failure(),
              c.absent ? "" : "the FUSE file system of the test's own failed: " + words);
  }
}

// What the set-up makes of a /dev of its own, in a child of the test with a mount namespace of its
// own: an empty tmpfs over /dev, with `made` there (a shell command run in the namespace, nothing
// when empty). "served", "absent", the set-up's failure, or the step of the namespace that failed.
std::string set_up_over_a_dev_of_its_own(const std::string& made) {
  return returned_in_a_child([&] {
    const auto failed = [](const char* step) {
      return std::string(step) + ": " + std::strerror(errno);
    };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return failed("mount --make-rprivate /");
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return failed("mount tmpfs /dev");
    if (!made.empty() && std::system(made.c_str()) != 0) return made + ": failed";
    const UnansweredFile unanswered;
    return unanswered.served()   ? std::string("served")
           : unanswered.absent() ? std::string("absent")
                                 : unanswered.failure();
  });
}

// A machine without /dev/fuse (a system container), or with a file there that is no device (which
// a careless script may have made where there was none), gives the test no FUSE file system: the
// tests that need one skip, as they do where the kernel refuses one, and fail on nothing of
// their own. Each case has a /dev of its own, so that the machine's is never touched.
TEST(UnansweredFileTest, ADevFuseThatIsNoDeviceIsNoFuse) {
  {
    const UnansweredFile first;
    if (first.absent()) GTEST_SKIP() << UnansweredFile::kRefused;
    ASSERT_TRUE(first.served()) << first.failure();
  }
  for (const char* made : {"", ": >/dev/fuse", "mkdir /dev/fuse", "mkfifo /dev/fuse"}) {
    SCOPED_TRACE(*made ? made : "no /dev/fuse");
    EXPECT_EQ(set_up_over_a_dev_of_its_own(made), "absent");
  }
}

}  // namespace
}  // namespace nuvari::testing
