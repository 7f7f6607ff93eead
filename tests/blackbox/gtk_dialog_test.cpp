// The confirmation dialog of the GTK shell runs a loop of its own, which would outlast the
// application's: quit dismisses it, and the agent ends at once, the dialog still open before.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "x11_windows.h"

namespace nuvari::testing {
namespace {

constexpr const char* kAcmeLink = "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme";
constexpr const char* kDialogTitle = "接続先の確認";

TEST(GtkDialog, QuitWithTheConfirmationOpenEndsTheAgentAtOnce) {
  AgentSandbox sandbox;
  sandbox.ui_backend = "gtk";
  sandbox.extend_test_config({{"organizationDomain", "orgs.nuvari.test"}});
  TrayAgent agent(sandbox, {"--hidden-startup", kAcmeLink});
  ASSERT_TRUE(agent.client);
  ASSERT_TRUE(eventually([&] {
    auto dialog = x_window_geometry(agent.process.pid(), kDialogTitle);
    return dialog && dialog->viewable;
  }));

  const auto quit = quit_through_panel(agent, kQuitLimit);
  EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count() << " ms after tray_quit; stderr: "
                               << agent.process.standard_error();
  RecordProperty("exit_ms", static_cast<int>(quit.took.count()));
}

}  // namespace
}  // namespace nuvari::testing
