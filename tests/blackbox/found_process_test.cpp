#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "child_processes.h"
#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

using std::chrono::seconds;

// A child of this process that leads a group of its own with one more process in it, both waiting
// to be signalled.
pid_t start_group_of_two() {
  const pid_t leader = fork_child();
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) ::pause();
    ::pause();
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  return leader;
}

// Kills the group and reaps both: its number stays taken while a zombie of the group is left, and
// this machine's init may reap none. The test process is a child subreaper (see the test), so the
// leader's child is the test's once the leader has ended.
void end_group(pid_t leader) {
  signal_child_group(leader, SIGKILL);
  while (::waitpid(-leader, nullptr, 0) > 0 || errno == EINTR) {
  }
}

TEST(FoundProcessTest, KillingTheGroupEndsTheProcessAndTheOthersOfItsGroup) {
  const pid_t leader = start_group_of_two();
  ASSERT_TRUE(eventually([&] { return !children_of(leader).empty(); }));
  const FoundProcess found(leader, ::getpid());
  auto members = found_children_of(leader);
  ASSERT_TRUE(found.held());
  ASSERT_EQ(members.size(), 1u);

  EXPECT_TRUE(found.kill_group());
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(eventually([&] { return members[0].ended(); }, seconds(10)));
}

// A group of two (start_group_of_two()) that ends with the test, however the test fails: a group
// left running would keep ctest's pipe open until its time-out.
struct GroupOfTwo {
  GroupOfTwo() : leader(start_group_of_two()) {}
  ~GroupOfTwo() { end_group(leader); }
  GroupOfTwo(const GroupOfTwo&) = delete;
  GroupOfTwo& operator=(const GroupOfTwo&) = delete;
  const pid_t leader;
};

// Makes `number` the last process number given out, so that the next process started gets the one
// after it. Written anew each time: the kernel ignores a write past the file's start.
bool give_out_next(pid_t number) {
  std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
  last_pid << number << std::flush;
  return static_cast<bool>(last_pid);
}

// The process found has ended, its parent has reaped it, and its number now names another process,
// which leads a group of its own: that group is not signalled.
TEST(FoundProcessTest, ANumberTakenByAnotherProcessSignalsNothing) {
  if (::geteuid() != 0 || !std::ofstream("/proc/sys/kernel/ns_last_pid"))
    GTEST_SKIP() << "needs root: gives an ended process's number to another";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t number = start_group_of_two();
  const FoundProcess found(number, ::getpid());
  ASSERT_TRUE(found.held());
  end_group(number);

  // Unless another process of the machine starts in between.
  std::unique_ptr<GroupOfTwo> other;
  for (int tries = 0; tries < 100 && (!other || other->leader != number); ++tries) {
    other.reset();
    ASSERT_TRUE(give_out_next(number - 1));
    other = std::make_unique<GroupOfTwo>();
  }
  ASSERT_EQ(other->leader, number) << "no process took the number again";

  EXPECT_FALSE(found.kill_group());
  EXPECT_EQ(::waitpid(number, nullptr, WNOHANG), 0) << "the process that took the number was killed";
}

}  // namespace
}  // namespace nuvari::testing
