#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/testing/child_signals.h"
#include "platform/testing/other_account.h"

namespace nuvari::testing {
namespace {

// The signal the cases send. Its default action is to ignore it, so that one sent wider than meant
// (to the test's group, to every process) harms none of the processes it reaches.
constexpr int kProbe = SIGURG;

// Holds kProbe blocked on this thread, so that one sent to this process waits to be seen, and so
// that the children forked meanwhile start with it blocked too; lets go of what came at the end.
class ProbeBlocked {
 public:
  ProbeBlocked() {
    sigset_t probe;
    sigemptyset(&probe);
    sigaddset(&probe, kProbe);
    pthread_sigmask(SIG_BLOCK, &probe, &before_);
  }
  ~ProbeBlocked() {
    sigset_t probe;
    sigemptyset(&probe);
    sigaddset(&probe, kProbe);
    const timespec now{};
    while (sigtimedwait(&probe, nullptr, &now) == kProbe) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  ProbeBlocked(const ProbeBlocked&) = delete;
  ProbeBlocked& operator=(const ProbeBlocked&) = delete;

 private:
  sigset_t before_{};
};

bool probe_came(const sigset_t& pending) { return sigismember(&pending, kProbe) == 1; }

bool probe_came_here() {
  sigset_t pending;
  sigpending(&pending);
  return probe_came(pending);
}

// A child started with kProbe blocked that tells at its end whether one came: in this test's
// process group, or leading a group of its own.
class Witness {
 public:
  enum class Group { kTheTests, kItsOwn };

  explicit Witness(Group group) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    pid_ = fork_child();
    if (pid_ == 0) {
      if (group == Group::kItsOwn) ::setpgid(0, 0);
      ::close(go[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);
      sigset_t pending;
      sigpending(&pending);
      ::_exit(probe_came(pending) ? 1 : 0);
    }
    // Either side may set the group first; the other then finds it set.
    if (group == Group::kItsOwn) ::setpgid(pid_, pid_);
    ::close(go[0]);
    go_ = go[1];
  }
  ~Witness() { (void)probe_came_to_it(); }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  pid_t pid() const { return pid_; }
  // Whether kProbe came to it; ends it.
  bool probe_came_to_it() {
    if (go_ >= 0) {
      ::close(go_);
      go_ = -1;
      int status = 0;
      came_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }
    return came_;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool came_ = false;
};

// A number that names no started child reaches no process: 0 (this test's group), -1 (every
// process it may signal) and 1 (init), as a process or as a group, are refused with a line that
// says so.
TEST(ChildSignalsTest, ANumberOfNoStartedChildIsRefusedAndSignalsNothing) {
  const struct {
    const char* name;
    pid_t pid;
    bool group;
  } cases[] = {
      {"process 0", 0, false}, {"process 1", 1, false}, {"process -1", -1, false},
      {"group of 0", 0, true}, {"group of 1", 1, true}, {"group of -1", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBlocked blocked;
    Witness sibling(Witness::Group::kTheTests);
    ::testing::internal::CaptureStderr();
    const bool sent = c.group ? signal_child_group(c.pid, kProbe) : signal_child(c.pid, kProbe);
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sent);
    EXPECT_NE(said.find("refused to send signal " + std::to_string(kProbe)), std::string::npos)
        << said;
    EXPECT_NE(said.find(" " + std::to_string(c.pid) + ": no child a test started"),
              std::string::npos)
        << said;
    EXPECT_FALSE(probe_came_here()) << "the test process was signalled";
    EXPECT_FALSE(sibling.probe_came_to_it()) << "a child in the test's group was signalled";
  }
}

// The witnesses above can tell: a started child, and the group a started child leads, are
// signalled.
TEST(ChildSignalsTest, AStartedChildAndTheGroupItLeadsAreSignalled) {
  ProbeBlocked blocked;
  Witness child(Witness::Group::kTheTests);
  EXPECT_TRUE(signal_child(child.pid(), kProbe));
  EXPECT_TRUE(child.probe_came_to_it());
  Witness leader(Witness::Group::kItsOwn);
  EXPECT_TRUE(signal_child_group(leader.pid(), kProbe));
  EXPECT_TRUE(leader.probe_came_to_it());
  EXPECT_FALSE(probe_came_here());
}

// A fork refused for real, by a process limit (RLIMIT_NPROC of 0, which binds every account but
// root's), fails the test with the reason instead of handing it -1 as its child.
TEST(ChildSignalsTest, AForkThatFailsThrowsWithTheReason) {
  if (!can_act_as_other_account())
    GTEST_SKIP() << "needs root: forks as another account under a process limit";
  OtherAccountProcess other([] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("cannot set the process limit");
    try {
      const pid_t child = fork_child();
      if (child == 0) ::_exit(0);
      ::waitpid(child, nullptr, 0);
      return "forked " + std::to_string(child);
    } catch (const std::system_error& failed) {
      return std::string(failed.what());
    }
  });
  EXPECT_EQ(other.answer(), std::string("fork: ") + std::strerror(EAGAIN));
}

}  // namespace
}  // namespace nuvari::testing
