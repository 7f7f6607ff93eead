// The panel on GTK under a real X server: its window takes the height the page asks for, and a
// panel above the tray icon is placed with that height at once, although GTK applies the size
// of a shown window only later; a panel reopened right after a hide stays open. Sizes, places and
// whether the window is shown are read from the X server itself.

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "support/app_identity.h"
#include "x11_windows.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

constexpr unsigned kFirstPanelHeight = 480;

class GtkPanelTest : public ::testing::Test {
 protected:
  GtkPanelTest() { sandbox_.ui_backend = "gtk"; }

  std::optional<XWindowGeometry> panel() {
    return x_window_geometry(agent_->process.pid(), std::string(kProductName));
  }
  double requested_height() { return agent_->control().window_state()["logicalSize"]["height"].get<double>(); }

  // Starts the agent; false when its control socket did not come up.
  bool start(std::vector<std::string> args) {
    agent_.emplace(sandbox_, std::move(args));
    return agent_->client.has_value();
  }

  // Waits until the panel is shown with the size the page (or a test) asked for last, and that
  // size is one that `requested` accepts.
  std::optional<XWindowGeometry> wait_for_requested_size(const std::function<bool(double)>& requested) {
    std::optional<XWindowGeometry> last;
    eventually([&] {
      last = panel();
      const double height = requested_height();
      return last && last->viewable && requested(height) && last->height == static_cast<unsigned>(std::lround(height));
    });
    return last;
  }

  AgentSandbox sandbox_;
  std::optional<TrayAgent> agent_;
};

TEST_F(GtkPanelTest, AtTheFirstStartTheWindowTakesTheHeightOfThePage) {
  // The panel opens by itself and the page reports the height of its content, shorter than the
  // window's first height: no empty band below it.
  ASSERT_TRUE(start({}));
  auto shown = wait_for_requested_size([](double height) { return height < kFirstPanelHeight; });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->viewable) << *shown;
  EXPECT_EQ(shown->width, 360u);
  EXPECT_EQ(shown->height, static_cast<unsigned>(std::lround(requested_height()))) << *shown;
}

TEST_F(GtkPanelTest, AShownPanelTakesEachRequestedHeightAndStaysAboveItsIcon) {
  ASSERT_TRUE(start({"--hidden-startup"}));
  ControlClient& control = agent_->control();
  // An icon in the lower half of the 1280 × 800 screen: the panel opens above it.
  const json icon{{"x", 1000}, {"y", 770}, {"width", 24}, {"height", 24}};
  ASSERT_TRUE(eventually([&] { return !control.request({{"op", "shellState"}})["value"]["trays"].empty(); }));
  control.request({{"op", "tray"}, {"event", "click"}, {"button", "left"}, {"state", "up"}, {"rect", icon}});
  ASSERT_TRUE(wait_for_requested_size([](double) { return true; }));

  struct Case {
    const char* name;
    double height;
  };
  for (const auto& c : {Case{"smaller_than_the_page", 200}, Case{"larger_than_the_first_height", 650}}) {
    const unsigned height = static_cast<unsigned>(c.height);
    // Centred on the icon; its bottom edge 4 pixels above the icon's top.
    const XWindowGeometry expected{832, 770 - static_cast<int>(height) - 4, 360, height, true};
    std::optional<XWindowGeometry> last;
    const bool placed = eventually([&] {
      // The page may still report its own height once more; the latest request is the one to check.
      if (requested_height() != c.height) {
        EXPECT_EQ(control.invoke("tray_set_panel_height", {{"height", c.height}})["ok"], true) << c.name;
      }
      last = panel();
      return last == expected;
    });
    EXPECT_TRUE(placed) << c.name << ": expected " << expected << ", the window is "
                        << (last ? ::testing::PrintToString(*last) : "none");
  }
}

TEST_F(GtkPanelTest, APanelReopenedRightAfterItsHideStaysOpen) {
  // Hiding the focused panel makes the X server send it a focus loss, which can arrive after a
  // click that opens the panel again; that old loss must not hide the reopened panel.
  ASSERT_TRUE(start({}));
  ControlClient& control = agent_->control();
  ASSERT_TRUE(eventually([&] { return control.window_state()["focused"] == true; }));
  const json icon{{"x", 1000}, {"y", 770}, {"width", 24}, {"height", 24}};
  const json click{{"op", "tray"}, {"event", "click"}, {"button", "left"}, {"state", "up"}, {"rect", icon}};
  for (int round = 0; round < 5; ++round) {
    control.request(click);  // hides the shown panel
    control.request(click);  // and opens it again at once
    ASSERT_TRUE(eventually([&] {
      auto shown = panel();
      return shown && shown->viewable;
    })) << "round " << round;
    // A late focus loss would arrive within moments; the panel must still be open after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto shown = panel();
    ASSERT_TRUE(shown && shown->viewable) << "round " << round << ": the reopened panel was hidden again";
  }
}

}  // namespace
}  // namespace nuvari::testing
