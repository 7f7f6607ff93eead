// The confirmation dialog of the GTK shell runs a loop of its own, which would outlast the
// application's until someone answered it: quit dismisses it, and the agent ends. Its default answer
// is the safe one.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// A GTK agent started with the acme connect link, whose confirmation dialog is open on the screen.
class ConnectDialogOpen {
 public:
  ConnectDialogOpen() {
    sandbox.ui_backend = "gtk";
    sandbox.extend_test_config({{"organizationDomain", "orgs.nuvari.test"}});
    agent.emplace(sandbox, std::vector<std::string>{"--hidden-startup", kAcmeLink});
  }
  // Whether the agent started and its dialog was shown.
  bool shown() {
    return agent->client && eventually([&] {
      auto dialog = x_window_geometry(agent->process.pid(), kDialogTitle);
      return dialog && dialog->viewable;
    });
  }

  AgentSandbox sandbox;
  std::optional<TrayAgent> agent;
};

TEST(GtkDialog, QuitWithTheConfirmationOpenEndsTheAgent) {
  ConnectDialogOpen open;
  ASSERT_TRUE(open.shown());
  auto& agent = *open.agent;

  const auto quit = quit_through_panel(agent, kGtkQuitLimit);
  EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count() << " ms after tray_quit; stderr: "
                               << agent.process.standard_error();
  RecordProperty("exit_ms", static_cast<int>(quit.took.count()));
}

// A confirmation posted (as a caller on another thread does) in the same turn of the loop as the
// quit: the quit comes before the dialog could open, so it never opens, and the agent ends.
TEST(GtkDialog, AConfirmationPostedInTheTurnOfTheQuitNeverOpens) {
  XMapRecorder maps;
  ASSERT_TRUE(maps.connected());
  AgentSandbox sandbox;
  sandbox.ui_backend = "gtk";
  TrayAgent agent(sandbox, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);

  const auto asked = std::chrono::steady_clock::now();
  const auto answer = agent.control().request(
      {{"op", "dialogs"},
       {"postThenExit",
        {{"title", kDialogTitle}, {"message", "?"}, {"confirmLabel", "つなぐ"}, {"cancelLabel", "取り消す"}}}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto code = agent.process.wait(kGtkQuitLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(code, 0) << "still running " << took.count() << " ms after the quit; stderr: "
                     << agent.process.standard_error();
  for (const auto& title : maps.mapped_titles()) EXPECT_NE(title, kDialogTitle);
}

// Tasks that keep asking for a confirmation while the agent quits: none opens it, and none reaches
// the dialogs once the shell's parts are going (the pools stop first), which would abort the agent.
// A few rounds, since how far the tasks get depends on the moment.
TEST(GtkDialog, TasksAskingForAConfirmationDuringTheQuitOpenNothingAndTheAgentEnds) {
  XMapRecorder maps;
  ASSERT_TRUE(maps.connected());
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    AgentSandbox sandbox;
    sandbox.ui_backend = "gtk";
    TrayAgent agent(sandbox, {"--hidden-startup"});
    ASSERT_TRUE(agent.client);
    const auto answer = agent.control().request({{"op", "dialogs"},
                                                 {"askFromTasksThenExit",
                                                  {{"title", kDialogTitle},
                                                   {"message", "?"},
                                                   {"confirmLabel", "つなぐ"},
                                                   {"cancelLabel", "取り消す"},
                                                   {"tasks", 4}}}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(agent.process.wait(kGtkQuitLimit), 0) << "stderr: " << agent.process.standard_error();
  }
  for (const auto& title : maps.mapped_titles()) EXPECT_NE(title, kDialogTitle);
}

// A stray Enter (a page that opens connect links again and again, and the user typing) gives the
// dialog's default answer, which is the safe one: the target is not taken.
TEST(GtkDialog, EnterOnTheConnectDialogCancelsIt) {
  ConnectDialogOpen open;
  ASSERT_TRUE(open.shown());
  auto& sandbox = open.sandbox;
  auto& agent = *open.agent;

  ASSERT_TRUE(x_press_key(agent.process.pid(), kDialogTitle, "Return"));
  std::optional<nlohmann::json> received;
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : sandbox.app_log()) {
      if (line.value("message", "") == "Connect link received") received = line["context"];
    }
    return received.has_value();
  }));
  EXPECT_EQ(*received, (nlohmann::json{{"applied", false}, {"managerUrl", "https://acme.orgs.nuvari.test/t/acme"}}));
  EXPECT_EQ(agent.control().invoke("connection_target_status")["value"]["rememberedTarget"], nullptr);
  EXPECT_TRUE(eventually([&] { return !x_window_geometry(agent.process.pid(), kDialogTitle); }));
}

}  // namespace
}  // namespace nuvari::testing
