// A 2-vCPU desktop while the identity provider is slow: one call renews the session's tokens and
// waits for the provider, every other call that needs a token waits for that renewal. None of them
// holds a task thread, so the panel's quick commands answer meanwhile, and each waiting call gets
// the one renewed token once the provider answers.

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "organization_agent.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Far below the 10 s the renewal's request may take: an answer within it came while it waited.
constexpr auto kBeforeTheRenewal = seconds(5);

TEST(TokenRenewalWait, CallsBehindARenewalHoldNoTaskThreadAndAllGetTheRenewedToken) {
  OrganizationAgent org;
  ASSERT_TRUE(org.testbed.ready());
  // A token that is due for renewal as soon as it is issued.
  ASSERT_EQ(org.testbed.control("PATCH", "/orgs/acme", {{"tokenLifetimes", {{"accessToken", 30}}}})
                .status,
            200);
  org.start();
  ASSERT_TRUE(org.started());
  org.sign_in();

  // The provider holds the next renewal's reply until the test releases it: the renewal the
  // callers wait for is the grant the rule holds, whoever sent it.
  ASSERT_EQ(org.testbed.control("DELETE", "/requests").status, 200);
  const auto held = org.testbed.control("POST", "/replies",
                                        {{"service", "login"}, {"method", "POST"}, {"hold", true}});
  ASSERT_EQ(held.status, 200) << held.body.dump();
  const auto hold_rule = held.body[0]["id"];
  auto renewing = org.invoke_async("auth_get_profile");
  ASSERT_TRUE(eventually([&] { return !org.grants_from_held(hold_rule).empty(); }));

  // More callers behind the renewal than this machine's cores, so that they would take every task
  // thread even of an agent that ignored its two-thread setting.
  const std::size_t waiting = std::max<std::size_t>(2 * OrganizationAgent::kTaskThreads,
                                                    std::thread::hardware_concurrency() + 1);
  std::vector<std::future<json>> behind;
  for (std::size_t i = 0; i < waiting; ++i) {
    behind.push_back(org.invoke_async(i % 2 == 0 ? "auth_is_authenticated" : "auth_get_profile"));
  }
  auto status = org.control().request(
      {{"op", "invoke"}, {"cmd", "tray_get_status"}, {"args", json::object()}}, kBeforeTheRenewal);
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_TRUE(status["value"].contains("tools")) << status.dump();

  // The renewed token lives long.
  ASSERT_EQ(
      org.testbed.control("PATCH", "/orgs/acme", {{"tokenLifetimes", {{"accessToken", 3600}}}})
          .status,
      200);
  org.release_held_requests();
  const auto profile = renewing.get();
  EXPECT_EQ(profile["ok"], true) << profile.dump();
  EXPECT_EQ(profile["value"]["subject"], "acme-user-alice") << profile.dump();
  for (std::size_t i = 0; i < behind.size(); ++i) {
    const auto answer = behind[i].get();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    if (i % 2 == 0) {
      EXPECT_EQ(answer["value"], true) << answer.dump();
    } else {
      EXPECT_EQ(answer["value"]["subject"], "acme-user-alice") << answer.dump();
    }
  }
  // The held renewal is the one every caller waited for: none sent a grant of its own.
  const auto grants = org.grants_from_held(hold_rule);
  ASSERT_EQ(grants.size(), 1u) << json(org.refresh_grants()).dump();
  EXPECT_EQ(grants[0]["status"], 200) << grants[0].dump();
}

}  // namespace
}  // namespace nuvari::testing
