#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "application/desktop_runtime/runtime_stream.h"
#include "platform/testing/file_text.h"
#include "platform/testing/inheritable_connection.h"
#include "platform/testing/start_state.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

std::unique_ptr<ChildProcess> shell(const std::string& script) {
  auto child = ChildProcess::launch({"/bin/sh", {"-c", script}, environment_with({}), true});
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

std::string next_line(int fd) {
  LineReader reader(fd);
  std::string line;
  EXPECT_TRUE(reader.next(line));
  return line;
}

TEST(ProcessLauncherTest, TheExitCodeIsTheChildsAndASignalCountsAs128PlusIt) {
  auto exits = shell("exit 3");
  EXPECT_EQ(exits->wait().value_or(-1), 3);
  auto killed = shell("kill -9 $$");
  EXPECT_EQ(killed->wait().value_or(-1), 128 + SIGKILL);
}

TEST(ProcessLauncherTest, ThePassedDescriptorAndNoOtherReachesTheChildAsDescriptor3) {
  int passed[2];
  int kept[2];
  ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  const UniqueFd passed_read(passed[0]);
  const UniqueFd kept_read(kept[0]);
  const std::string kept_fd = "/proc/$$/fd/" + std::to_string(kept[1]);
  auto child = ChildProcess::launch(
      {"/bin/sh",
       {"-c", "echo through >&3; if [ -e " + kept_fd + " ]; then echo kept; else echo closed; fi"},
       environment_with({}),
       true,
       passed[1]});
  ::close(passed[1]);
  ::close(kept[1]);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(next_line(passed_read.get()), "through");
  EXPECT_EQ(next_line((*child)->take_stdout().get()), "closed");
  EXPECT_EQ((*child)->wait().value_or(-1), 0);
}

// A child started while a connection of this process's is open, its sockets without close-on-exec
// (as Debian 12's libcurl opens them on another thread), holds only what it is given: its standard
// streams, and descriptor 3 when one is passed. (The last number listed is ls's own, the folder it
// reads.)
TEST(ProcessLauncherTest, AChildHoldsOnlyItsOwnDescriptorsWhileAConnectionIsOpen) {
  const testing::InheritableConnection connection;
  for (const bool passing : {false, true}) {
    int passed[2];
    ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
    const UniqueFd passed_read(passed[0]);
    const UniqueFd passed_write(passed[1]);
    auto child = ChildProcess::launch({"/bin/sh",
                                       {"-c", "exec ls /proc/self/fd"},
                                       environment_with({}),
                                       true,
                                       passing ? passed[1] : -1});
    ASSERT_TRUE(child) << child.error();
    const UniqueFd output = (*child)->take_stdout();
    LineReader reader(output.get());
    std::string listing;
    for (std::string line; reader.next(line);) listing += line + " ";
    EXPECT_EQ(listing, passing ? "0 1 2 3 4 " : "0 1 2 3 ");
    EXPECT_EQ((*child)->wait().value_or(-1), 0);
  }
}

// The runtime and its kin start with every signal at its default action (not only SIGPIPE: an
// agent under nohup ignores SIGHUP), an empty mask, and a process group of their own.
TEST(ProcessLauncherTest, AChildStartsWithDefaultSignalsAnEmptyMaskAndAGroupOfItsOwn) {
  const testing::StartStateReport report;
  auto child = ChildProcess::launch({NUVARI_START_STATE_REPORTER, {}, environment_with({}), true});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->wait().value_or(-1), 0);
  EXPECT_EQ(report.read(), testing::kDefaultStartState);
}

TEST(ProcessLauncherTest, StopEndsTheWholeGroupWithSigtermWhenTheChildHeedsIt) {
  // The shell starts a grandchild in its group and reports its pid.
  auto child = shell("sleep 600 & echo $!; wait");
  const pid_t grandchild = std::stoi(next_line(child->take_stdout().get()));
  UniqueFd watched(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(watched);
  child->stop();
  EXPECT_EQ(child->wait().value_or(-1), 128 + SIGTERM);
  // The grandchild got SIGTERM too: its pidfd reports its end.
  pollfd ended{watched.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
}

TEST(ProcessLauncherTest, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
  auto child = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
  EXPECT_EQ(next_line(child->take_stdout().get()), "ready");
  child->stop();
  EXPECT_EQ(child->wait().value_or(-1), 128 + SIGKILL);
}

// The child ends on SIGTERM at once, a process of its group ignores it: the stop waits out the
// grace for that one too and kills it, so that nothing of the group runs on after the stop.
TEST(ProcessLauncherTest, StopKillsAMemberOfTheGroupThatOutlivesTheChild) {
  auto child = shell("sh -c 'trap \"\" TERM; echo $$; while :; do sleep 1; done' & wait");
  const pid_t member = std::stoi(next_line(child->take_stdout().get()));
  UniqueFd watched(static_cast<int>(::syscall(SYS_pidfd_open, member, 0)));
  ASSERT_TRUE(watched);
  child->stop();
  EXPECT_EQ(child->wait().value_or(-1), 128 + SIGTERM);
  // The member was sent SIGKILL by the stop: its pidfd reports its end (it cannot outlive that).
  pollfd ended{watched.get(), POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 10'000) == 1;
  EXPECT_TRUE(gone) << "a member of the group runs on after the stop";
  if (!gone) ::syscall(SYS_pidfd_send_signal, watched.get(), SIGKILL, nullptr, 0);
}

// How long a stop takes with its grace of 2 s, and what of the group it waits for, once the group
// says it is ready (a member, once it ignores SIGTERM). A group that heeds SIGTERM is stopped at
// once, well under the grace. A member that ignores SIGTERM and ends
// 0.5 s before the grace is over (its time runs from its ready, before the stop) is waited for: it
// writes its file. One that would end 0.5 s after the grace (its time runs from the stop's close of
// the input) is killed at the grace and writes nothing. The margins are wide, for a loaded machine:
// a stop that waits out the grace for a group already gone, or kills long before the grace is over,
// misses them all the same.
TEST(ProcessLauncherTest, AStopWaitsForTheGroupUntilTheGraceIsOverAndNoLonger) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* script;
    const char* member_wrote;
    milliseconds at_least;
    milliseconds less_than;
  };
  const Case cases[] = {
      {"a group that heeds SIGTERM", "sleep 600 & echo ready; wait", "", milliseconds(0),
       milliseconds(1000)},
      {"a member that ends 0.5 s before the grace is over",
       "(trap '' TERM; echo ready; sleep 1.5; echo ended > \"$0\") & wait", "ended\n",
       milliseconds(0), milliseconds(2000)},
      {"a member that would end 0.5 s after the grace",
       "exec 3<&0; (trap '' TERM; echo ready; cat <&3 >/dev/null; sleep 2.5; echo ended > \"$0\") "
       "& exec 3<&-; wait",
       "", milliseconds(2000), milliseconds(3000)},
  };
  for (const auto& c : cases) {
    testing::TempFolder root;
    const auto written = root.path() / "member";
    auto child = ChildProcess::launch(
        {"/bin/sh", {"-c", c.script, written.string()}, environment_with({}), true});
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(next_line((*child)->take_stdout().get()), "ready") << c.name;
    const auto began = std::chrono::steady_clock::now();
    (*child)->stop();
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.less_than) << c.name;
    EXPECT_EQ(testing::read_whole_file(written), c.member_wrote) << c.name;
  }
}

TEST(ProcessLauncherTest, AReapedChildIsNeverSignalledAgain) {
  // The child ends by itself when its input ends.
  auto child = shell("cat >/dev/null; exit 7");
  child->take_stdin().reset();
  EXPECT_EQ(child->wait().value_or(-1), 7);
  child->stop();
  EXPECT_EQ(child->wait().value_or(-1), 7);
}

TEST(ProcessLauncherTest, TheEnvironmentIsOursWithTheOverridesInPlace) {
  ::setenv("NUVARI_LAUNCHER_TEST", "old", 1);
  auto child = ChildProcess::launch({"/bin/sh",
                                     {"-c", "echo \"$NUVARI_LAUNCHER_TEST $NUVARI_LAUNCHER_ADDED\""},
                                     environment_with({"NUVARI_LAUNCHER_TEST=new", "NUVARI_LAUNCHER_ADDED=1"}),
                                     true});
  ASSERT_TRUE(child);
  EXPECT_EQ(next_line((*child)->take_stdout().get()), "new 1");
}

TEST(ProcessLauncherTest, AProgramThatCannotStartIsAnError) {
  auto child = ChildProcess::launch({"/nonexistent/program", {}, {}, true});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(WriteAllTest, AFullPipeThatNobodyReadsEndsTheWriteAtTheDeadline) {
  auto child = shell("sleep 600");
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(write_all(child->stdin_fd(), big, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace nuvari
