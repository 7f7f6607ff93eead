#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "child_processes.h"
#include "fakes/private_pid_namespace.h"
#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

using std::chrono::seconds;

// A pipe whose write end only the test process holds: its read end reaches its end when the test
// process ends, however that ends.
const int* test_alive() {
  static int ends[2] = {-1, -1};
  [[maybe_unused]] static const bool made = ::pipe2(ends, O_CLOEXEC) == 0;
  return ends;
}

// Waits until this child is killed, or until the test process has ended.
[[noreturn]] void wait_for_the_test() {
  ::close(test_alive()[1]);
  char byte = 0;
  while (::read(test_alive()[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// A child of this process that leads a group of its own with one more process in it, the leader's
// child, both waiting to be signalled and ending with the test however it ends. (A parent-death
// signal from the leader would end the other with the leader, as the group's kill ought to.)
pid_t start_group_of_two() {
  test_alive();
  const pid_t leader = fork_child();
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) wait_for_the_test();
    wait_for_the_test();
  }
  ::setpgid(leader, leader);
  return leader;
}

// Kills the group and reaps both: its number stays taken while a zombie of the group is left. The
// leader's child is the test's once the leader has ended: the test is the first process of its
// namespace (see the test).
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

// The process found has ended, its parent has reaped it, and its number now names another process,
// which leads a group of its own: that group is not signalled. The numbers are placed in a
// process id namespace of the test's own, where no other process takes one meanwhile.
TEST(FoundProcessTest, ANumberTakenByAnotherProcessSignalsNothing) {
  in_private_pid_namespace([] {
    const pid_t number = start_group_of_two();
    const FoundProcess found(number, ::getpid());
    ASSERT_TRUE(found.held());
    end_group(number);

    ASSERT_TRUE(place_next_number_after(number - 1));
    const pid_t other = start_group_of_two();
    ASSERT_EQ(other, number) << "the number was not given out again";
    EXPECT_FALSE(found.kill_group());
    EXPECT_EQ(::waitpid(number, nullptr, WNOHANG), 0)
        << "the process that took the number was killed";
    end_group(other);
  });
}

}  // namespace
}  // namespace nuvari::testing
