#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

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

void end_group(pid_t leader) {
  signal_child_group(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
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

// The process found has ended, its parent has reaped it, and its number now names another process,
// which leads a group of its own: that group is not signalled.
TEST(FoundProcessTest, ANumberTakenByAnotherProcessSignalsNothing) {
  std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
  if (::geteuid() != 0 || !last_pid) GTEST_SKIP() << "needs root: gives an ended process's number to another";
  const pid_t number = start_group_of_two();
  const FoundProcess found(number, ::getpid());
  ASSERT_TRUE(found.held());
  end_group(number);

  // The next process started gets the number after the last one given out, unless another process
  // of the machine starts in between.
  pid_t other = 0;
  for (int tries = 0; tries < 100 && other != number; ++tries) {
    if (other != 0) end_group(other);
    last_pid << number - 1 << std::flush;
    other = start_group_of_two();
  }
  ASSERT_EQ(other, number) << "no process took the number again";

  EXPECT_FALSE(found.kill_group());
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the process that took the number was killed";
  end_group(other);
}

}  // namespace
}  // namespace nuvari::testing
