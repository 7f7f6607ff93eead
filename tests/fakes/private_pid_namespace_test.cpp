// The process id namespace of a test's own: a test skips only where the machine forbids it the
// namespace; a fault of the set-up fails it. The set-up through a user namespace, which every
// account but root takes, is tried in a run of root's too, as another account.

#include "fakes/private_pid_namespace.h"

#include <grp.h>
#include <sys/prctl.h>

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>

namespace nuvari::testing {
namespace {

// nobody's uid and gid, as which a run of root's tries the set-up through a user namespace.
constexpr uid_t kNobody = 65534;

// The one skip or failure that in_private_pid_namespace() reports to the test when `failed` fails
// a step of its set-up, as "skipped: …" or "failed: …"; anything else as it came.
std::string reported_when(FailedStep failed) {
  ::testing::TestPartResultArray reported;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
    in_private_pid_namespace([] {}, failed);
  }
  if (reported.size() != 1) return std::to_string(reported.size()) + " results";
  const auto& result = reported.GetTestPartResult(0);
  return std::string(result.skipped()  ? "skipped: "
                     : result.failed() ? "failed: "
                                       : "passed: ") +
         result.message();
}

// reported_when() for each of `failed`, in a child of the test that runs as nobody, as a test of
// another account's runs: dumpable, so that its /proc files are its own. The step that made the
// child nobody's, when that failed.
std::vector<std::string> reported_as_nobody(const std::vector<FailedStep>& failed) {
  const std::string reported = returned_in_a_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 1) != 0)
      return std::string("becoming nobody: ") + std::strerror(errno);
    std::string each;
    for (const auto& step : failed) each += reported_when(step) + '\0';
    return each;
  });
  std::vector<std::string> each;
  for (std::size_t start = 0, end = 0; start < reported.size(); start = end + 1) {
    end = std::min(reported.find('\0', start), reported.size());
    each.push_back(reported.substr(start, end - start));
  }
  return each;
}

// A step of the set-up made to fail, and whether its error means that the machine forbids the
// namespace to the test.
struct Row {
  const char* step;
  int error;
  bool absent;
  // A step taken only through a user namespace, as every account but root does.
  bool through_user_namespace = false;
};
constexpr Row kRows[] = {
    {"unshare", EPERM, true},
    {"unshare", ENOSPC, true},
    {"mount --make-rprivate /", EPERM, true},
    {"mount proc", EPERM, true},
    {"mount proc", EACCES, true},
    {"unshare", EINVAL, false},
    {"unshare", ENOMEM, false},
    {"mount --make-rprivate /", EINVAL, false},
    {"mount proc", EINVAL, false},
    {"mount proc", ENODEV, false},
    {"setgroups", EPERM, true, true},
    {"uid_map", EPERM, true, true},
    {"gid_map", EINVAL, false, true},
};

// What the test reports where `row` fails: a skip with the reason CI allows where the machine
// forbids the namespace, else a failure with the step and the kernel's words.
::testing::Matcher<std::string> reported_for(const Row& row) {
  const std::string words = std::string(row.step) + ": " + std::strerror(row.error);
  return row.absent
             ? ::testing::AllOf(::testing::StartsWith("skipped: "),
                                ::testing::HasSubstr(kNoPrivatePidNamespace))
             : ::testing::AllOf(::testing::StartsWith("failed: "),
                                ::testing::HasSubstr(
                                    "the process id namespace of the test's own failed: " + words));
}

// A step of the set-up that fails, as this test's account takes it: where its error means that
// the machine forbids the namespace to the test, the test skips with the reason CI allows; any
// other failure fails it, with the step and the kernel's words.
TEST(PrivatePidNamespaceTest, OnlyAMachineThatForbidsTheNamespaceSkipsTheTest) {
  const auto unfailed = reported_when({});
  if (unfailed.starts_with("skipped: ")) GTEST_SKIP() << kNoPrivatePidNamespace;
  ASSERT_EQ(unfailed, "0 results");
  for (const auto& row : kRows) {
    if (row.through_user_namespace && ::geteuid() == 0) continue;
    SCOPED_TRACE(std::string(row.step) + ": " + std::strerror(row.error));
    EXPECT_THAT(reported_when({row.step, row.error}), reported_for(row));
  }
}

// The same, through a user namespace, in a run of root's: as nobody, so that a fault of the steps
// that only another account takes fails the run that alone runs every test.
TEST(PrivatePidNamespaceTest, ThroughAUserNamespaceOnlyAMachineThatForbidsItSkipsTheTest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: takes the set-up as another account";
  std::vector<FailedStep> failed{{}};
  for (const auto& row : kRows) failed.push_back({row.step, row.error});
  const auto reported = reported_as_nobody(failed);
  ASSERT_EQ(reported.size(), failed.size()) << (reported.empty() ? "" : reported.front());
  if (reported.front().starts_with("skipped: ")) GTEST_SKIP() << kNoUserPidNamespace;
  ASSERT_EQ(reported.front(), "0 results");
  for (std::size_t row = 0; row < std::size(kRows); ++row) {
    SCOPED_TRACE(std::string(kRows[row].step) + ": " + std::strerror(kRows[row].error));
    EXPECT_THAT(reported[row + 1], reported_for(kRows[row]));
  }
}

}  // namespace
}  // namespace nuvari::testing
