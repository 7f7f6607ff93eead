#include <gtest/gtest.h>

#include "agent_session.h"

namespace nuvari::testing {
namespace {

// The running agent's jobs with their real operations: for a user who has not signed in, device
// sync runs at once and finds nobody, and no job reports a failure.
TEST(BackgroundJobs, RunAtStartForASignedOutUserWithoutFailures) {
  AgentSandbox sandbox;
  sandbox.extend_test_config({{"backgroundJobs", true}});
  TrayAgent agent(sandbox, {});
  ASSERT_TRUE(agent.client);
  EXPECT_TRUE(eventually([&] {
    return agent.control().invoke("tray_get_status")["value"]["sync"]["state"] == "signedOut";
  })) << "the device policy loop did not run at start";
  for (const auto& line : sandbox.app_log())
    EXPECT_NE(line.value("level", ""), "warn") << line.dump();
}

}  // namespace
}  // namespace nuvari::testing
