// The confirmation dialog of the GTK shell runs a loop of its own, which would outlast the
// application's until someone answered it: quit dismisses it, and the agent ends.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "x11_windows.h"

namespace nuvari::testing {
namespace {

constexpr const char* kAcmeLink = "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme";
constexpr const char* kDialogTitle = "接続先の確認";

// The GTK shell's own end (its webviews' processes) takes about 2 s on a busy machine with or without a
// dialog; an undismissed dialog would hold the process for good.
constexpr std::chrono::seconds kGtkQuitLimit{10};

TEST(GtkDialog, QuitWithTheConfirmationOpenEndsTheAgent) {
  AgentSandbox sandbox;
  sandbox.ui_backend = "gtk";
  sandbox.extend_test_config({{"organizationDomain", "orgs.nuvari.test"}});
  TrayAgent agent(sandbox, {"--hidden-startup", kAcmeLink});
  ASSERT_TRUE(agent.client);
  ASSERT_TRUE(eventually([&] {
    auto dialog = x_window_geometry(agent.process.pid(), kDialogTitle);
    return dialog && dialog->viewable;
  }));

  const auto quit = quit_through_panel(agent, kGtkQuitLimit);
  EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count() << " ms after tray_quit; stderr: "
                               << agent.process.standard_error();
  RecordProperty("exit_ms", static_cast<int>(quit.took.count()));
}

}  // namespace
}  // namespace nuvari::testing
