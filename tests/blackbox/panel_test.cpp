/*
 * Drives a running agent through its control socket and checks when its tray panel shows and where
 * it stands. The fixture starts one hidden agent per test, and the helpers turn JSON into tray
 * events and read the window state back. A test sends an event, then compares the reported
 * visibility or position. Cases in a table share that agent, so each one starts from the state the
 * previous one left.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Takes doubles, unlike the integer monitor fields, because one geometry case needs an icon at y
// 473.5.
json rect(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

json monitor(int x, int y, unsigned width, unsigned height, json work_area) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"workArea", std::move(work_area)}};
}

json area(int x, int y, unsigned width, unsigned height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_.emplace(sandbox_, std::vector<std::string>{"--hidden-startup"});
    auto connected = ControlClient::connect(sandbox_.control_socket(), *process_, seconds(30));
    ASSERT_TRUE(connected) << process_->standard_error();
    client_.emplace(std::move(*connected));
  }
  // Runs even when SetUp's assertion failed, so either optional may still be empty.
  void TearDown() override {
    if (client_) client_->request({{"op", "exit"}, {"code", 0}});
    if (process_) process_->wait(seconds(30));
  }

  // Works on its own copy of the event and adds the op, so it carries enter, move and leave events
  // as well as clicks.
  json click(json event) {
    event["op"] = "tray";
    return client_->request(event);
  }
  json window() { return client_->window_state(); }

  // Destroyed in reverse order: the client goes before the process, and the process before the
  // sandbox it was started in.
  AgentSandbox sandbox_;
  std::optional<AgentProcess> process_;
  std::optional<ControlClient> client_;
};

struct GeometryCase {
  const char* name;
  json monitors;
  json icon;
  json position;
};

TEST_F(PanelTest, AnchorsThePanelAtTheClickedIcon) {
  const json full_hd = json::array({monitor(0, 0, 1920, 1080, area(0, 0, 1920, 1040))});
  // The expected values fit a panel 360 wide and 480 high, centred on the icon with a gap of 4: x
  // = 1000 + 12 − 180 = 832, y = 1010 − 480 − 4 = 526. Sideways it keeps 8 from the work area's
  // edges (1920 − 360 − 8 = 1552), and the left limit wins when the area is too narrow (50 + 8 =
  // 58). An icon centred in the upper half gets the panel below it (500 + 24 + 4 = 528); one
  // exactly at the middle, 520, still gets it above.
  const GeometryCase cases[] = {
      {"centred_above_icon", full_hd, rect(1000, 1010, 24, 24), {{"x", 832}, {"y", 526}}},
      {"right_limit", full_hd, rect(1800, 1010, 24, 24), {{"x", 1552}, {"y", 526}}},
      {"left_limit", full_hd, rect(0, 1010, 24, 24), {{"x", 8}, {"y", 526}}},
      {"narrow_work_area", json::array({monitor(0, 0, 400, 1080, area(50, 0, 300, 1040))}), rect(100, 500, 24, 24),
       {{"x", 58}, {"y", 528}}},
      {"exact_vertical_centre", full_hd, rect(500, 508, 24, 24), {{"x", 332}, {"y", 24}}},
      {"task_bar_at_top", json::array({monitor(0, 0, 1920, 1080, area(0, 32, 1920, 1048))}), rect(1000, 4, 24, 24),
       {{"x", 832}, {"y", 32}}},
      {"halves_away_from_zero", json::array({monitor(-2000, -2000, 4000, 4000, area(-2000, -2000, 4000, 4000))}),
       rect(190, 473.5, 1, 0), {{"x", 11}, {"y", -11}}},
      // The icon's corner lies on no monitor: the primary monitor's work area is used.
      {"primary_monitor_fallback", full_hd, rect(5000, 5000, 24, 24), {{"x", 1552}, {"y", 560}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(client_->request({{"op", "monitors"}, {"monitors", c.monitors}})["ok"], true) << c.name;
    // A release toggles the panel, so one left open by the previous case would be hidden by this
    // click instead of placed.
    client_->invoke("tray_hide_panel");
    click({{"event", "click"}, {"button", "left"}, {"state", "up"}, {"rect", c.icon}});
    auto state = window();
    EXPECT_EQ(state["visible"], true) << c.name;
    EXPECT_EQ(state["position"], c.position) << c.name;
  }
}

TEST_F(PanelTest, ReleasesOfLeftAndRightToggleAndNothingElseDoes) {
  struct Case {
    const char* name;
    json event;
    bool toggles;
  };
  const json icon = rect(1000, 1010, 24, 24);
  const Case cases[] = {
      {"left_release", {{"event", "click"}, {"button", "left"}, {"state", "up"}, {"rect", icon}}, true},
      {"right_release", {{"event", "click"}, {"button", "right"}, {"state", "up"}, {"rect", icon}}, true},
      {"left_press", {{"event", "click"}, {"button", "left"}, {"state", "down"}, {"rect", icon}}, false},
      {"middle_release", {{"event", "click"}, {"button", "middle"}, {"state", "up"}, {"rect", icon}}, false},
      {"double_click", {{"event", "doubleClick"}, {"button", "left"}, {"state", "up"}, {"rect", icon}}, false},
      {"enter", {{"event", "enter"}, {"rect", icon}}, false},
      {"move", {{"event", "move"}, {"rect", icon}}, false},
      {"leave", {{"event", "leave"}, {"rect", icon}}, false},
  };
  // Visibility is read afresh for each case: the left release opens the panel, the right one
  // closes it, and the remaining events must leave it hidden.
  for (const auto& c : cases) {
    const bool before = window()["visible"].get<bool>();
    click(c.event);
    EXPECT_EQ(window()["visible"].get<bool>(), c.toggles ? !before : before) << c.name;
  }
}

TEST_F(PanelTest, HidesOnFocusLossAndCloseRequest) {
  // Names neither button nor state, and the panel must still open.
  click({{"event", "click"}, {"rect", rect(1000, 1010, 24, 24)}});
  ASSERT_EQ(window()["visible"], true);
  // A close request must only hide the panel; the window itself has to survive for the next click.
  auto closed = client_->request({{"op", "window"}, {"event", "closeRequested"}});
  EXPECT_EQ(closed["value"]["closePrevented"], true);
  EXPECT_EQ(window()["visible"], false);
  EXPECT_EQ(window()["exists"], true);

  // The checks above don't stop the test, so this makes sure the next click opens the panel even
  // if one of them failed.
  client_->invoke("tray_hide_panel");
  click({{"event", "click"}, {"rect", rect(1000, 1010, 24, 24)}});
  ASSERT_EQ(window()["visible"], true);
  client_->request({{"op", "window"}, {"event", "blur"}});
  EXPECT_EQ(window()["visible"], false);
}

TEST_F(PanelTest, AResizeKeepsThePanelAtItsIcon) {
  // Before any click there is no anchor: the size changes, the place does not.
  const auto before = window()["position"];
  ASSERT_EQ(client_->invoke("tray_set_panel_height", {{"height", 200}})["ok"], true);
  EXPECT_EQ(window()["position"], before);

  click({{"event", "click"}, {"rect", rect(1000, 1010, 24, 24)}});
  // At height 200 the click puts the panel at y 1010 − 200 − 4 = 806; growing by 100 must move its
  // top up by 100 and leave x alone.
  ASSERT_EQ(client_->invoke("tray_set_panel_height", {{"height", 300}})["ok"], true);
  // Above the icon, the panel grows upwards: 1010 − 300 − 4.
  EXPECT_EQ(window()["position"], (json{{"x", 832}, {"y", 706}}));
}

}  // namespace
}  // namespace nuvari::testing
