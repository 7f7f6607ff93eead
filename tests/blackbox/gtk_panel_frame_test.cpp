// The panel's frame under a real window manager (Metacity on the test's own X server): the window
// asks for no maximising and no minimising, and the window manager offers neither; it can still be
// closed, which the shell turns into hiding. Hints and actions are read from the X server itself.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "platform/process_launcher.h"
#include "support/app_identity.h"
#include "x11_windows.h"

namespace nuvari::testing {
namespace {

constexpr const char* kWindowManager = "/usr/bin/metacity";

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class GtkPanelFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.ui_backend = "gtk";
    ASSERT_TRUE(std::filesystem::exists(kWindowManager)) << kWindowManager
                                                         << " is missing: scripts/install-deps.sh installs it";
    ASSERT_TRUE(x_server_.connected());
    // Its configuration and cache go to the sandbox's home.
    auto started = ChildProcess::launch({kWindowManager, {"--sm-disable", "--no-composite"}, window_manager_environment(), false});
    ASSERT_TRUE(started) << started.error();
    window_manager_ = std::move(*started);
    ASSERT_TRUE(eventually([] { return x_window_manager_name() == "Metacity"; })) << "the window manager did not come up";
  }

  // The sandbox's session; its settings kept in memory.
  std::vector<std::string> window_manager_environment() const {
    auto environment = sandbox_.session_environment();
    environment.push_back("GSETTINGS_BACKEND=memory");
    return environment;
  }

  void TearDown() override {
    agent_.reset();
    if (window_manager_) window_manager_->stop();
  }

  // The panel's hints once the window manager manages the shown window.
  std::optional<XWindowHints> managed_panel() {
    std::optional<XWindowHints> hints;
    eventually([&] {
      auto geometry = x_window_geometry(agent_->process.pid(), std::string(kProductName));
      hints = x_window_hints(agent_->process.pid(), std::string(kProductName));
      return geometry && geometry->viewable && hints && !hints->allowed_actions.empty();
    });
    return hints;
  }

  AgentSandbox sandbox_;
  XServerHold x_server_;
  std::unique_ptr<ChildProcess> window_manager_;
  std::optional<TrayAgent> agent_;
};

TEST_F(GtkPanelFrameTest, TheWindowManagerOffersNeitherMaximisingNorMinimisingNorResizing) {
  // At the first start the panel opens by itself.
  agent_.emplace(sandbox_, std::vector<std::string>{});
  ASSERT_TRUE(agent_->client);
  const auto hints = managed_panel();
  ASSERT_TRUE(hints) << "the panel was not shown under the window manager";

  // What the window asks for: no title bar or border, and of the functions moving and closing only.
  ASSERT_TRUE(hints->motif);
  ASSERT_GE(hints->motif->size(), 3u);
  const long flags = (*hints->motif)[0];
  const long functions = (*hints->motif)[1];
  const long decorations = (*hints->motif)[2];
  EXPECT_TRUE(flags & kMotifFunctionsFlag) << "no functions in the Motif hints";
  EXPECT_TRUE(flags & kMotifDecorationsFlag);
  EXPECT_EQ(decorations, 0);
  EXPECT_EQ(functions, kMotifFunctionMove | kMotifFunctionClose);
  EXPECT_TRUE(holds(hints->window_type, "_NET_WM_WINDOW_TYPE_UTILITY"));

  // What the window manager makes of it.
  struct Case {
    const char* action;
    bool allowed;
  };
  const Case cases[] = {
      {"_NET_WM_ACTION_MAXIMIZE_HORZ", false}, {"_NET_WM_ACTION_MAXIMIZE_VERT", false},
      {"_NET_WM_ACTION_MINIMIZE", false},      {"_NET_WM_ACTION_RESIZE", false},
      {"_NET_WM_ACTION_FULLSCREEN", false},    {"_NET_WM_ACTION_CLOSE", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds(hints->allowed_actions, c.action), c.allowed)
        << c.action << "; the window manager allows: " << ::testing::PrintToString(hints->allowed_actions);
  }
}

}  // namespace
}  // namespace nuvari::testing
