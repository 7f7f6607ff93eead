// Quit ends the agent at once, whatever it waits for: a browser sign-in's callback, the
// confirmation dialog, held requests of the management server. The process ends well within the
// waits' own limits (300 s, no limit, 30 s), gives up its single-instance claim, and a start right
// after it is a new agent.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "organization_agent.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Puts the agent into its wait and comes back once the agent waits; the futures are the pending
// calls, kept until the agent has ended.
using IntoTheWait = std::function<void(OrganizationAgent&, std::vector<std::future<json>>&)>;

void into_a_pending_sign_in(OrganizationAgent& org, std::vector<std::future<json>>&) {
  const auto login = org.control().invoke("auth_login");
  ASSERT_EQ(login["ok"], true) << login.dump();  // the browser never comes back
}

void into_an_open_dialog(OrganizationAgent& org, std::vector<std::future<json>>& pending) {
  const auto shown_before = org.dialogs({{"hold", true}}).size();
  pending.push_back(org.invoke_async("connect_with_organization_code", {{"code", "acme"}}));
  ASSERT_TRUE(eventually([&] { return org.dialogs().size() > shown_before; }));
}

void into_held_manager_requests(OrganizationAgent& org, std::vector<std::future<json>>& pending) {
  org.sign_in();
  const auto path = org.session_path();
  ASSERT_FALSE(path.empty());
  org.hold_manager_requests(path);
  for (int i = 0; i < 5; ++i) pending.push_back(org.invoke_async("desktop_session_get"));
  ASSERT_TRUE(eventually([&] { return org.pending_manager_requests(path) == 5; }));
}

TEST(QuitWhileWaiting, TheAgentEndsAtOnceAndTheNextStartIsANewAgent) {
  struct Case {
    const char* name;
    IntoTheWait into_the_wait;
  };
  const Case cases[] = {
      {"browser_sign_in_pending", into_a_pending_sign_in},
      {"confirmation_dialog_open", into_an_open_dialog},
      {"manager_requests_held", into_held_manager_requests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrganizationAgent org;
    ASSERT_TRUE(org.testbed.ready());
    org.start();
    ASSERT_TRUE(org.started());
    std::vector<std::future<json>> pending;
    ASSERT_NO_FATAL_FAILURE(c.into_the_wait(org, pending));

    const auto quit = quit_through_panel(*org.agent, kQuitLimit);
    EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count() << " ms after tray_quit; stderr: "
                                 << org.agent->process.standard_error();
    RecordProperty(std::string(c.name) + "_exit_ms", static_cast<int>(quit.took.count()));
    for (auto& call : pending) call.wait();

    TrayAgent next(org.sandbox, {"--hidden-startup"});
    ASSERT_TRUE(next.client) << "the start after the quit handed over to a running agent";
    EXPECT_TRUE(next.process.running());
    EXPECT_EQ(next.control().invoke("tray_get_launch_mode")["value"], (json{{"mode", "tray"}}));
  }
}

}  // namespace
}  // namespace nuvari::testing
