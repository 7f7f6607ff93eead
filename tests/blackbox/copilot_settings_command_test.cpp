#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "application/device_sync/sync_status.h"
#include "build_package.h"
#include "child_processes.h"
#include "platform/elevator.h"
#include "platform/processes.h"

namespace nuvari::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEndpoint = "https://otlp.acme.orgs.nuvari.test";

// The agent installed from the Debian package of this build (the package's own layout, owners and
// modes), with a stored policy that has a Copilot part. The elevation runs nothing: each agent ends
// it as its test configuration scripts.
class CopilotSettingsCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only root unpacks the package with its owners, and the install refuses a product folder
    // that is not root's.
    if (::geteuid() != 0) return;
    sandbox_ = new AgentSandbox;
    auto installed = install_build_package(*sandbox_, sandbox_->system_root());
    ASSERT_TRUE(installed) << installed.error();
    sandbox_->executable = *installed;

    auto database = open_database(sandbox_->database_path());
    ASSERT_TRUE(database) << database.error();
    DeviceSyncRecord record;
    record.state = DeviceSyncState::kReady;
    record.checked_at = "2026-12-01T09:00:00+00:00";
    record.desktop = DesktopBehavior{true};
    record.copilot_policy =
        CopilotPolicy{kEndpoint, "http/protobuf", {true, false}, TokenSource::kCopilot, false};
    auto saved = (*database)->locked([&](sqlite::Connection& connection) {
      return save_device_sync_status(connection, record);
    });
    ASSERT_TRUE(saved) << saved.error();
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: unpacks the package with its owners";
    // Never the build's own executable after a failed set-up.
    ASSERT_NE(sandbox_, nullptr);
    ASSERT_EQ(sandbox_->executable, sandbox_->system_root() / "opt/nuvari/bin/nuvari_desktop_v2");
  }

  static fs::path helper_input() { return sandbox_->root() / "helper-input.json"; }
  static fs::path helper_arguments() { return sandbox_->root() / "helper-arguments"; }
  // Where the unpacked package holds the helper that the agent has pkexec run.
  static fs::path installed_helper() {
    return sandbox_->system_root() / fs::path(kCopilotSettingsHelper).relative_path();
  }
  static fs::path managed_settings() {
    return sandbox_->system_root() / "etc" / "github-copilot" / "managed-settings.json";
  }

  // The notices emitted so far. Events reach the record through the main loop: a marker event
  // posted now arrives after every event emitted before it.
  static std::size_t count_tray_state_changed(ControlClient& control) {
    static int markers = 0;
    const std::string marker = "test-marker-" + std::to_string(++markers);
    control.request({{"op", "emit"}, {"event", marker}});
    std::size_t count = 0;
    EXPECT_TRUE(eventually([&] {
      count = 0;
      bool arrived = false;
      const auto events = control.request({{"op", "events"}});
      for (const auto& event : events["value"]) {
        count += event["event"] == "tray-state-changed";
        arrived = arrived || event["event"] == marker;
      }
      return arrived;
    }));
    return count;
  }

  static json copilot_row(ControlClient& control) {
    const auto status = control.invoke("tray_get_status");
    for (const auto& row : status["value"]["tools"]) {
      if (row["id"] == "copilot") return row;
    }
    return nullptr;
  }

  static AgentSandbox* sandbox_;
};

AgentSandbox* CopilotSettingsCommandTest::sandbox_ = nullptr;

TEST_F(CopilotSettingsCommandTest, TheElevationsEndIsThePagesAnswer) {
  struct Row {
    const char* name;
    json elevation;
    json expected;
    std::size_t notices;
  };
  const Row rows[] = {
      {"installed", {{"result", "exited"}, {"code", 0}}, ok_answer("installed"), 1},
      {"declined", {{"result", "cancelled"}, {"code", 0}}, ok_answer("cancelled"), 0},
      {"helper_failed",
       {{"result", "exited"}, {"code", 3}},
       error_answer("設定を書き込めませんでした（pkexec の終了コード 3）"),
       0},
      {"not_authorised",
       {{"result", "launchFailed"}, {"code", 127}},
       error_answer("管理者の確認を開けませんでした（pkexec のエラー 127）"),
       0},
      {"end_unknown",
       {{"result", "noResult"}, {"code", 9}},
       error_answer("管理者の確認の結果を受け取れませんでした（pkexec のエラー "
                    "9）。設定が入ったかは、パネルを開き直して GitHub "
                    "Copilot の行で確かめてください"),
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(helper_input());
    json elevation = row.elevation;
    elevation["inputFile"] = helper_input().string();
    sandbox_->extend_test_config({{"elevation", elevation}});
    TrayAgent agent(*sandbox_, {"--hidden-startup"});
    ASSERT_TRUE(agent.client);

    const auto notices = count_tray_state_changed(agent.control());
    auto answer = agent.control().invoke("tray_install_copilot_settings");
    answer.erase("id");
    EXPECT_EQ(answer, row.expected);
    EXPECT_EQ(count_tray_state_changed(agent.control()), notices + row.notices);

    // Whatever the end, the helper was handed the policy's telemetry settings.
    const auto input = json::parse(read_whole_file(helper_input()), nullptr, false);
    ASSERT_TRUE(input.is_object()) << read_whole_file(helper_input());
    EXPECT_EQ(input["telemetry"]["endpoint"], kEndpoint);
    EXPECT_EQ(input["telemetry"]["capture"]["prompts"], true);
    EXPECT_EQ(input["telemetry"]["headersProvider"]["path"], sandbox_->executable.string());
  }
}

// The administrator's prompt stands open (a program that would wait five minutes in its place);
// quit closes it and ends the agent at once, and the next start is a new agent.
TEST_F(CopilotSettingsCommandTest, QuitWhileThePromptIsOpenEndsTheAgentAtOnce) {
  // The helper's argument, the endpoint's origin, goes to the shell as its $0.
  sandbox_->extend_test_config(
      {{"elevation", nullptr},
       {"elevationCommand", json::array({"/bin/sh", "-c", "exec /bin/sleep 300"})}});
  TrayAgent agent(*sandbox_, {"--hidden-startup"});
  sandbox_->extend_test_config({{"elevationCommand", nullptr}});
  ASSERT_TRUE(agent.client);
  auto other =
      ControlClient::connect(sandbox_->control_socket(), agent.process, std::chrono::seconds(10));
  ASSERT_TRUE(other);
  auto installing = std::async(std::launch::async, [&] {
    try {
      return other->invoke("tray_install_copilot_settings");
    } catch (const std::runtime_error& ended) {
      return json{{"ok", false}, {"error", ended.what()}};
    }
  });
  auto prompts = [&] {
    std::vector<pid_t> found;
    for (pid_t child : children_of(agent.process.pid())) {
      if (read_process_file(child, "comm") == "sleep\n") found.push_back(child);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !prompts().empty(); }));
  const pid_t prompt = prompts().front();

  const auto quit = quit_through_panel(agent, kQuitLimit);
  EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count() << " ms after tray_quit";
  RecordProperty("exit_ms", static_cast<int>(quit.took.count()));
  installing.wait();
  EXPECT_FALSE(std::filesystem::exists(proc_entry(prompt))) << "the prompt was left open";

  TrayAgent next(*sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(next.client) << "the start after the quit handed over to a running agent";
  EXPECT_EQ(next.control().invoke("tray_get_launch_mode")["value"], (json{{"mode", "tray"}}));
}

TEST_F(CopilotSettingsCommandTest, TheStatusRowAsksForTheSettingsUntilTheyAreInstalled) {
  sandbox_->extend_test_config({{"elevation",
                                 {{"result", "exited"},
                                  {"code", 0},
                                  {"inputFile", helper_input().string()},
                                  {"argumentsFile", helper_arguments().string()}}}});
  fs::remove_all(managed_settings().parent_path());
  TrayAgent agent(*sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);

  // Installed from the product folder: nothing blocks the install, the row asks for it.
  const auto before = copilot_row(agent.control());
  EXPECT_EQ(before["settingsNeeded"], true) << before.dump();
  EXPECT_EQ(before["settings"], "missing");
  EXPECT_EQ(before["policyCapturesPrompts"], true);
  EXPECT_FALSE(before.contains("settingsBlocked")) << before.dump();

  EXPECT_EQ(agent.control().invoke("tray_install_copilot_settings")["value"], "installed");
  // The helper's command line, which the administrator's prompt shows, names where every account's
  // telemetry will go.
  EXPECT_EQ(read_whole_file(helper_arguments()), "https://otlp.acme.orgs.nuvari.test\n");
  // pkexec's part: the packaged helper as root, in a cleared environment, with what the agent
  // handed it; only the machine it looks at is moved below the sandbox's system root.
  auto helper = make_command_elevator(
      {"/usr/bin/env", "-i", "NUVARI_COPILOT_SETTINGS_ROOT=" + sandbox_->system_root().string(),
       installed_helper().string()});
  ASSERT_EQ(helper->run({"https://otlp.acme.orgs.nuvari.test"}, read_whole_file(helper_input())),
            (ElevatedOutcome{ElevatedOutcome::Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(managed_settings()), read_whole_file(helper_input()));
  const auto after = copilot_row(agent.control());
  EXPECT_FALSE(after.contains("settingsNeeded")) << after.dump();
  EXPECT_FALSE(after.contains("settings")) << after.dump();
  EXPECT_EQ(after["tokenMissing"], true);  // device sync has left no token in this sandbox
}

TEST_F(CopilotSettingsCommandTest, ThePolkitActionAllowsTheHelperThatTheAgentRuns) {
  const auto policy = read_whole_file(sandbox_->system_root() /
                                      "usr/share/polkit-1/actions/com.nuvari.desktop.v2.policy");
  const std::string key = "<annotate key=\"org.freedesktop.policykit.exec.path\">";
  std::vector<std::string> paths;
  for (auto at = policy.find(key); at != std::string::npos; at = policy.find(key, at + 1)) {
    const auto start = at + key.size();
    paths.push_back(policy.substr(start, policy.find('<', start) - start));
  }
  EXPECT_EQ(paths, std::vector<std::string>{std::string(kCopilotSettingsHelper)});

  struct stat info {};
  ASSERT_EQ(::lstat(installed_helper().c_str(), &info), 0) << installed_helper();
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST_F(CopilotSettingsCommandTest,
       AnAgentOutsideTheProductFolderAsksForTheSettingsButMayNotInstallThem) {
  sandbox_->extend_test_config({{"elevation",
                                 {{"result", "exited"},
                                  {"code", 0},
                                  {"inputFile", helper_input().string()},
                                  {"argumentsFile", helper_arguments().string()}}}});
  fs::remove(helper_input());
  const auto installed = sandbox_->executable;
  sandbox_->executable = NUVARI_AGENT_EXECUTABLE;
  TrayAgent agent(*sandbox_, {"--hidden-startup"});
  sandbox_->executable = installed;
  ASSERT_TRUE(agent.client);

  const std::string reinstall =
      "Nuvari を Debian "
      "パッケージ（nuvari-desktop-v2_amd64.deb）で入れ直してから、もう一度お試しください"
      "（いまの場所からは設定に書けません）";
  EXPECT_EQ(copilot_row(agent.control())["settingsBlocked"], reinstall);
  auto answer = agent.control().invoke("tray_install_copilot_settings");
  answer.erase("id");
  EXPECT_EQ(answer, error_answer(reinstall));
  EXPECT_FALSE(fs::exists(helper_input()));  // no prompt was shown
}

}  // namespace
}  // namespace nuvari::testing
