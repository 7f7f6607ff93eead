// A 2-vCPU desktop: the agent's task pool runs two threads. Calls that wait for the management
// server or for the user hold none of them, so the panel's quick commands answer while more such
// waits than task threads are pending, and every waiting call answers once its wait ends.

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

// Far below the 30 s that a held request takes to time out: an answer within it came while the
// waits were pending.
constexpr auto kAtOnce = seconds(10);

TEST(WaitingTasks, QuickCommandsAnswerWhileMoreCallsWaitThanThereAreTaskThreads) {
  OrganizationAgent org;
  ASSERT_TRUE(org.testbed.ready());
  org.start();
  ASSERT_TRUE(org.started());

  // The confirmation of a typed organisation code stands open (only before the first sign-in does
  // the agent ask).
  const auto shown_before = org.dialogs({{"hold", true}}).size();
  auto connecting = org.invoke_async("connect_with_organization_code", {{"code", "acme"}});
  ASSERT_TRUE(eventually([&] { return org.dialogs().size() > shown_before; }));

  org.sign_in();
  const auto path = org.session_path();
  ASSERT_FALSE(path.empty());
  org.hold_manager_requests(path);
  // More held calls than this machine's cores, so that they would take every task thread even of an
  // agent that ignored its two-thread setting.
  const std::size_t held = std::max<std::size_t>(3 * OrganizationAgent::kTaskThreads, std::thread::hardware_concurrency() + 1);
  std::vector<std::future<json>> sessions;
  for (std::size_t i = 0; i < held; ++i) sessions.push_back(org.invoke_async("desktop_session_get"));
  ASSERT_TRUE(eventually([&] { return org.pending_manager_requests(path) == held; }))
      << org.pending_manager_requests(path);

  auto signed_in = org.control().request({{"op", "invoke"}, {"cmd", "auth_is_authenticated"}, {"args", json::object()}},
                                         kAtOnce);
  EXPECT_EQ(signed_in["value"], true) << signed_in.dump();
  auto status = org.control().request({{"op", "invoke"}, {"cmd", "tray_get_status"}, {"args", json::object()}},
                                      kAtOnce);
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_TRUE(status["value"].contains("tools")) << status.dump();

  // Each held call answers once its wait ends, as it would have without the others.
  org.dialogs({{"hold", false}, {"answers", {false}}});
  EXPECT_EQ(connecting.get(), ok_answer({{"result", "cancelled"}}));
  org.release_held_requests();
  for (auto& session : sessions) {
    const auto answer = session.get();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["user"]["sub"], "acme-user-alice") << answer.dump();
  }
}

}  // namespace
}  // namespace nuvari::testing
