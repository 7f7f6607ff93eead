// The process id namespace of a test's own: a test skips only where the machine forbids it the
// namespace; a fault of the set-up fails it.

#include "fakes/private_pid_namespace.h"

#include <gtest/gtest-spi.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gmock/gmock.h>

namespace nuvari::testing {
namespace {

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

// A step of the set-up that fails: where its error means that the machine forbids the namespace
// to the test, the test skips with the reason CI allows; any other failure fails it, with the step
// and the kernel's words.
TEST(PrivatePidNamespaceTest, OnlyAMachineThatForbidsTheNamespaceSkipsTheTest) {
  const auto unfailed = reported_when({});
  if (unfailed.starts_with("skipped: ")) GTEST_SKIP() << kNoPrivatePidNamespace;
  ASSERT_EQ(unfailed, "0 results");
  const struct {
    const char* step;
    int error;
    bool absent;
    // A step taken only without root, which the namespaces then need a user namespace for.
    bool without_root = false;
  } cases[] = {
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
  for (const auto& c : cases) {
    if (c.without_root && ::geteuid() == 0) continue;
    const std::string words = std::string(c.step) + ": " + std::strerror(c.error);
    SCOPED_TRACE(words);
    EXPECT_THAT(reported_when({c.step, c.error}),
                c.absent ? ::testing::AllOf(::testing::StartsWith("skipped: "),
                                            ::testing::HasSubstr(kNoPrivatePidNamespace))
                         : ::testing::AllOf(
                               ::testing::StartsWith("failed: "),
                               ::testing::HasSubstr("the process id namespace of the test's own "
                                                    "failed: " +
                                                    words)));
  }
}

}  // namespace
}  // namespace nuvari::testing
