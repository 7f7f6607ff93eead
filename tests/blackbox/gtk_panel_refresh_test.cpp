// The panel page under WebKitGTK on a real X server asks for its state again each time the panel
// opens: the window's focus reaches the page as its `focus` event, on which the page asks whether
// the user is still signed in and for the tray status.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// How often the page has called each command so far.
std::map<std::string, int> page_calls(ControlClient& control) {
  return control.window_state().value("pageCalls", json::object()).get<std::map<std::string, int>>();
}

int calls_of(const std::map<std::string, int>& calls, const std::string& command) {
  auto it = calls.find(command);
  return it == calls.end() ? 0 : it->second;
}

TEST(GtkPanelRefreshTest, EachOpeningOfThePanelMakesThePageAskForItsStateAgain) {
  AgentSandbox sandbox;
  sandbox.ui_backend = "gtk";
  TrayAgent agent(sandbox, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  ControlClient& control = agent.control();

  // The page's calls once they have settled: nothing more comes while the panel stays closed. Like
  // a user's next click, an opening waits for this: WebKit passes the view's focus to the page on
  // a later turn of the main loop, and sends only where it ended, so a panel hidden and shown
  // again within one turn would never have been blurred for the page.
  std::map<std::string, int> settled;
  const auto settle = [&] {
    return eventually([&] {
      auto before = page_calls(control);
      std::this_thread::sleep_for(milliseconds(1500));
      settled = page_calls(control);
      return !settled.empty() && settled == before;
    });
  };
  // The hidden page loads and makes its first calls.
  ASSERT_TRUE(settle()) << "the page made no calls";
  EXPECT_EQ(control.window_state()["focused"], false);

  const json icon{{"x", 1000}, {"y", 770}, {"width", 24}, {"height", 24}};
  const json click{{"op", "tray"}, {"event", "click"}, {"button", "left"}, {"state", "up"}, {"rect", icon}};
  ASSERT_TRUE(eventually([&] { return !control.request({{"op", "shellState"}})["value"]["trays"].empty(); }));
  for (int opening = 1; opening <= 2; ++opening) {
    control.request(click);
    ASSERT_TRUE(eventually([&] { return control.window_state()["focused"] == true; })) << "opening " << opening;
    std::map<std::string, int> now;
    const bool asked = eventually([&] {
      now = page_calls(control);
      return calls_of(now, "tray_get_status") > calls_of(settled, "tray_get_status") &&
             calls_of(now, "auth_is_authenticated") > calls_of(settled, "auth_is_authenticated");
    });
    EXPECT_TRUE(asked) << "opening " << opening << ": before " << json(settled).dump() << ", now " << json(now).dump();
    // Closed again: a click on the icon hides the shown panel.
    control.request(click);
    ASSERT_TRUE(eventually([&] { return control.window_state()["visible"] == false; })) << "opening " << opening;
    ASSERT_TRUE(settle()) << "the page's calls went on after closing " << opening;
  }
}

}  // namespace
}  // namespace nuvari::testing
