#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/processes.h"
#include "platform/testing/call_within.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/process_group.h"
#include "platform/testing/unanswered_file.h"

namespace nuvari::testing {
namespace {

// A child of this test that waits until it is killed; killed and reaped at the end, and killed
// with the test process when that ends first (an abort), so that it keeps no pipe of ctest's open.
class WaitingChild {
 public:
  WaitingChild() : pid_(fork_child_ending_with_the_test()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~WaitingChild() { end(); }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps it: from here on its /proc folder is gone, and a file of it opened before
  // fails its reads with ESRCH.
  void end() {
    if (reaped_) return;
    signal_child(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::string stat_path(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// What a scan of the processes met: a process that ended (killed and reaped) right between the
// open of its stat file and the read, as a process of the machine may at any moment.
TEST(ProcessFilesTest, AStatFileOpenedBeforeItsProcessEndedReadsAsAnErrorNotAnException) {
  WaitingChild child;
  const int stat = ::open(stat_path(child.pid()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stat, 0) << std::strerror(errno);
  child.end();
  const auto read = read_open_file(stat);
  ::close(stat);
  ASSERT_FALSE(read) << "read: " << *read;
  EXPECT_EQ(read.error(), std::strerror(ESRCH));
}

TEST(ProcessFilesTest, AProcessFileReadsAsNothingOnceTheProcessHasGone) {
  WaitingChild child;
  for (const char* name : {"stat", "comm", "environ", "maps"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_process_file(child.pid(), name).has_value()) << "a running child's file";
  }
  child.end();
  for (const char* name : {"stat", "comm", "environ", "maps"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_process_file(child.pid(), name), std::nullopt);
  }
}

TEST(MachineProcessesTest, AProcessThatEndsBetweenTheOpenOfItsStatAndTheReadIsLeftOut) {
  WaitingChild staying;
  WaitingChild ending;
  bool met = false;
  const auto processes = machine_processes([&](pid_t opened) {
    if (opened != ending.pid()) return;
    ending.end();
    met = true;
  });
  ASSERT_TRUE(met) << "the scan never opened the stat file of " << ending.pid();
  const auto entry_of = [&](pid_t pid) {
    return std::find_if(processes.begin(), processes.end(),
                        [&](const ProcessEntry& entry) { return entry.pid == pid; });
  };
  EXPECT_EQ(entry_of(ending.pid()), processes.end()) << "the ended process was counted";
  const auto found = entry_of(staying.pid());
  ASSERT_NE(found, processes.end()) << "a running process was left out";
  EXPECT_EQ(found->parent, ::getpid());
  EXPECT_EQ(found->group, ::getpgrp());
}

// A group whose leader has ended (not yet reaped) with a member left that waits to be killed, or
// for the test process's end (an abort), when its pipe `test_alive` closes; first, when given one,
// for the file `held_in` (see UnansweredFile).
class GroupWithAMemberLeft {
 public:
  explicit GroupWithAMemberLeft(const std::string& held_in = "") {
    int member_pid[2];
    if (::pipe2(member_pid, O_CLOEXEC) != 0 || ::pipe2(test_alive_, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    leader_ = fork_child();
    if (leader_ == 0) {
      ::setpgid(0, 0);
      const pid_t member = ::fork();
      if (member == 0) {
        ::close(test_alive_[1]);
        if (!held_in.empty()) ::open(held_in.c_str(), O_RDONLY | O_CLOEXEC);
        char byte;
        (void)!::read(test_alive_[0], &byte, 1);
        ::_exit(0);
      }
      (void)!::write(member_pid[1], &member, sizeof member);
      ::_exit(0);
    }
    ::close(member_pid[1]);
    ::close(test_alive_[0]);
    pid_t member = -1;
    const bool told = ::read(member_pid[0], &member, sizeof member) == sizeof member && member > 0;
    ::close(member_pid[0]);
    if (told) {
      member_pid_ = member;
      member_ = int(::syscall(SYS_pidfd_open, member, 0));
    }
    // The leader has ended once it can be waited for; it stays unreaped, its number the group's.
    siginfo_t ended{};
    ::waitid(P_PID, id_t(leader_), &ended, WEXITED | WNOWAIT);
  }
  ~GroupWithAMemberLeft() {
    signal_child_group(leader_, SIGKILL);
    ::waitpid(leader_, nullptr, 0);
    if (member_ >= 0) ::close(member_);
    ::close(test_alive_[1]);
  }
  GroupWithAMemberLeft(const GroupWithAMemberLeft&) = delete;
  GroupWithAMemberLeft& operator=(const GroupWithAMemberLeft&) = delete;

  pid_t leader() const { return leader_; }
  // A pidfd of the member, readable once it has ended; -1 when it could not be had.
  int member() const { return member_; }
  pid_t member_pid() const { return member_pid_; }

 private:
  int test_alive_[2] = {-1, -1};
  pid_t leader_ = -1;
  pid_t member_pid_ = -1;
  int member_ = -1;
};

bool has_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1;
}

// As every agent, host and daemon of the tests ends: the scan of the machine's processes meets a
// process that ends in the middle of it, and the group's end goes on to end the member left.
TEST(ProcessGroupEndTest, AScanThatMeetsAProcessEndingMeanwhileStillEndsTheMembersLeft) {
  GroupWithAMemberLeft group;
  ASSERT_GE(group.member(), 0) << "no member left in the group";
  ASSERT_FALSE(has_ended(group.member()));
  WaitingChild passer_by;
  bool met = false;
  const auto left =
      end_process_group(group.leader(), std::chrono::milliseconds(0), [&](pid_t opened) {
        if (opened != passer_by.pid()) return;
        passer_by.end();
        met = true;
      });
  ASSERT_TRUE(met) << "the scan never opened the stat file of " << passer_by.pid();
  EXPECT_TRUE(has_ended(group.member())) << "the member left outlived the group's end";
  EXPECT_EQ(left, "");
}

// A member that SIGKILL does not end (in uninterruptible sleep): the group's end names it once its
// bound has passed, instead of waiting for it for good.
TEST(ProcessGroupEndTest, AMemberThatSigkillDoesNotEndIsNamedInsteadOfWaitedForForGood) {
  UnansweredFile unanswered;
  if (unanswered.absent()) GTEST_SKIP() << UnansweredFile::kRefused;
  ASSERT_TRUE(unanswered.served()) << unanswered.failure();
  GroupWithAMemberLeft group(unanswered.path());
  ASSERT_GE(group.member(), 0) << "no member left in the group";
  ASSERT_TRUE(unanswered.asked_within(kSigkillBound))
      << "the member never opened " << unanswered.path();
  const auto left = call_within(
      kSigkillBound * 4,
      [&] { return end_process_group(group.leader(), std::chrono::milliseconds(0)); },
      [&] { unanswered.release(); });
  ASSERT_TRUE(left) << "the group's end waited for the held member for good";
  // The member is a fork of this test, named as this test's binary is.
  const auto command = read_process_file(::getpid(), "comm").value_or("");
  EXPECT_EQ(*left, std::to_string(group.member_pid()) + " (" +
                       command.substr(0, command.find('\n')) + ")");
  unanswered.release();
  pollfd ended{group.member(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, int(std::chrono::milliseconds(kSigkillBound).count())), 1)
      << "the released member did not end on its SIGKILL";
}

}  // namespace
}  // namespace nuvari::testing
