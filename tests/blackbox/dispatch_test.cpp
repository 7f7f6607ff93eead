/*
 * Sends commands to one running agent over its control socket and compares whole answers, success
 * values and error texts alike. The agent, its sandbox and the client are created once for the
 * suite and shared by its tests, so settings, files and opened URLs carry over from one test to
 * the next. Most checks are tables of rows passed through call(), which builds the request and
 * strips the part of the answer that is not compared. Where an answer alone is not enough, the
 * tests also look at the window state or at the URLs the sandbox recorded.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// One organisation-mode agent shared by the table: the commands here change nothing that a later
// row depends on, except where a row says so.
class DispatchTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The sandbox comes first because the process runs in it, and
  // the client last because it connects to that process's socket, waiting up to 30 seconds. If the
  // connection fails, client_ stays null and the agent's error output is shown.
  static void SetUpTestSuite() {
    sandbox_ = new AgentSandbox;
    process_ = new AgentProcess(*sandbox_, {"--hidden-startup"});
    auto connected = ControlClient::connect(sandbox_->control_socket(), *process_, seconds(30));
    ASSERT_TRUE(connected) << process_->standard_error();
    client_ = new ControlClient(std::move(*connected));
  }
  static void TearDownTestSuite() {
    // The null checks cover a setup that stopped halfway: without a client no exit request can be
    // sent. Normally the agent is asked to exit and waited for before anything is deleted, and the
    // sandbox goes last because the other two depend on it.
    if (client_ != nullptr) client_->request({{"op", "exit"}, {"code", 0}});
    if (process_ != nullptr) process_->wait(seconds(30));
    delete client_;
    delete process_;
    delete sandbox_;
  }

  // Sends one invoke request and returns the answer without its id, so that it can be compared as
  // a whole with ok_answer or error_answer. The fields of extra are merged into the top level of
  // the request, beside cmd and args, and replace fields of the same name: {"window": "other"}
  // sets the calling window, not an argument of the command.
  json call(const std::string& command, json args = json::object(), json extra = json::object()) {
    json request{{"op", "invoke"}, {"cmd", command}, {"args", std::move(args)}};
    request.update(extra);
    auto answer = client_->request(request);
    answer.erase("id");
    return answer;
  }

  static AgentSandbox* sandbox_;
  static AgentProcess* process_;
  static ControlClient* client_;
};

AgentSandbox* DispatchTest::sandbox_ = nullptr;
AgentProcess* DispatchTest::process_ = nullptr;
ControlClient* DispatchTest::client_ = nullptr;

// One call and the complete answer it must give; the name only labels a failure.
struct Row {
  const char* name;
  std::string command;
  json args;
  json expected;
};

TEST_F(DispatchTest, AnswersEveryCommandOfTheTable) {
  // The rows run from top to bottom against the same agent, so their order is part of the test.
  // The update rows abort with nothing begun, begin twice and abort twice, showing that a repeated
  // call gives the same answer, and they end with an abort. Rows such as connection_target and
  // login expect that no manager URL is stored, so lastManagerUrl must be absent from the shared
  // database when this table runs.
  const Row rows[] = {
      {"metadata", "get_metadata", json::object(),
       ok_answer({{"version", "0.4.21"}, {"isPackaged", true}, {"autoUpdate", false}})},
      {"launch_mode", "tray_get_launch_mode", json::object(), ok_answer({{"mode", "tray"}})},
      {"platform", "system_get_platform", json::object(), ok_answer("linux")},
      {"platform_ignores_arguments", "system_get_platform", {{"x", 1}}, ok_answer("linux")},
      {"profile_state", "get_profile_state", json::object(),
       ok_answer({{"activeProfile", nullptr}, {"organizationProfile", nullptr}, {"hasCompletedInitialProfileSetup", false}})},
      {"connection_target", "connection_target_status", json::object(),
       ok_answer({{"canChangeTarget", true}, {"rememberedTarget", nullptr}})},
      {"manager_without_url", "tray_open_manager", json::object(), error_answer("管理画面の URL がありません")},
      {"cancel_login", "auth_cancel_login", json::object(), ok_answer(nullptr)},
      {"hide_panel", "tray_hide_panel", json::object(), ok_answer(nullptr)},
      {"panel_height", "tray_set_panel_height", {{"height", 480.4}}, ok_answer(nullptr)},
      {"cowork_profile", "tray_install_cowork_profile", json::object(),
       error_answer("構成プロファイルを入れられるのは macOS だけです")},
      {"abort_without_begin", "update_install_abort", json::object(), ok_answer(nullptr)},
      {"update_begin", "update_install_begin", json::object(), ok_answer(true)},
      {"update_begin_again", "update_install_begin", json::object(), ok_answer(true)},
      {"update_abort", "update_install_abort", json::object(), ok_answer(nullptr)},
      {"update_abort_again", "update_install_abort", json::object(), ok_answer(nullptr)},
      {"login", "auth_login", json::object(), error_answer("管理サーバーのURLが設定されていません。管理者に確認してください")},
      {"is_authenticated", "auth_is_authenticated", json::object(), ok_answer(false)},
      {"profile", "auth_get_profile", json::object(),
       error_answer("AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。")},
      {"sign_out", "tray_sign_out", json::object(), ok_answer({{"revertFailures", json::array()}})},
      // Before any sync: no tool in the sandbox home, the preparing status, quitting allowed.
      {"status", "tray_get_status", json::object(),
       ok_answer({{"tools", json::array()},
           {"userCanQuit", true},
           {"deviceLabel", "端末"},
           {"sync",
            {{"state", "preparing"},
             {"detail", nullptr},
             {"organizationName", nullptr},
             {"tools", json::object()},
             {"lastCheckedAt", nullptr},
             {"preparing", true},
             {"desktop", nullptr}}},
           {"runtime", "up"}})},
      {"session", "desktop_session_get", json::object(), error_answer("管理サーバーURLが設定されていません")},
      {"copilot", "tray_install_copilot_settings", json::object(),
       error_answer("組織の方針に GitHub Copilot の設定がありません。しばらくしてからお試しください")},
      {"organization_code_no_slug", "connect_with_organization_code", {{"code", "acme_corp"}},
       ok_answer({{"result", "notFound"}})},
      // Argument errors: the framework's texts, and the body does not run.
      {"url_missing", "open_external", json::object(),
       error_answer("invalid args `url` for command `open_external`: command open_external missing required key url")},
      {"height_as_text", "tray_set_panel_height", {{"height", "480"}},
       error_answer("invalid args `height` for command `tray_set_panel_height`: invalid type: string \"480\", expected f64")},
      {"height_null", "tray_set_panel_height", {{"height", nullptr}},
       error_answer("invalid args `height` for command `tray_set_panel_height`: invalid type: null, expected f64")},
      {"code_missing", "connect_with_organization_code", json::object(),
       error_answer("invalid args `code` for command `connect_with_organization_code`: command "
             "connect_with_organization_code missing required key code")},
      {"code_as_number", "connect_with_organization_code", {{"code", 5}},
       error_answer("invalid args `code` for command `connect_with_organization_code`: invalid type: integer `5`, expected "
             "a string")},
      // Names match exactly.
      {"other_case", "Tray_quit", json::object(), error_answer("Command Tray_quit not found")},
      {"trailing_space", "tray_quit ", json::object(), error_answer("Command tray_quit  not found")},
      {"unknown", "tray_reboot", json::object(), error_answer("Command tray_reboot not found")},
  };
  // A mismatch does not stop the loop, so one run reports every row that differs.
  for (const auto& row : rows) EXPECT_EQ(call(row.command, row.args), row.expected) << row.name;
}

TEST_F(DispatchTest, OpensOnlyCheckedUrlsExactlyAsSent) {
  // Scheme and host are accepted in capitals, while a leading space or a line break makes the URL
  // invalid instead of being trimmed away. A well-formed URL with another scheme gets a different
  // error from text that is no URL.
  const Row rows[] = {
      {"https", "open_external", {{"url", "HTTPS://Example.COM/a?b=c"}}, ok_answer(nullptr)},
      {"http", "open_external", {{"url", "http://127.0.0.1:9/x"}}, ok_answer(nullptr)},
      {"mailto", "open_external", {{"url", "mailto:a@example.com"}}, error_answer("http または https のURLのみ開けます")},
      {"no_scheme", "open_external", {{"url", "example.com/path"}}, error_answer("無効なURLです")},
      {"surrounding_space", "open_external", {{"url", " https://example.com/"}}, error_answer("無効なURLです")},
      {"line_break", "open_external", {{"url", "https://example.com/\nx"}}, error_answer("無効なURLです")},
      {"url_as_number", "open_external", {{"url", 1}},
       error_answer("invalid args `url` for command `open_external`: invalid type: integer `1`, expected a string")},
  };
  for (const auto& row : rows) EXPECT_EQ(call(row.command, row.args), row.expected) << row.name;
  // The record covers the whole life of the shared sandbox, so this holds only while no other test
  // opens a URL successfully. It shows that the refused rows opened nothing, and that the capitals
  // of the first URL were passed on unchanged.
  EXPECT_EQ(sandbox_->opened_urls(), (std::vector<std::string>{"HTTPS://Example.COM/a?b=c", "http://127.0.0.1:9/x"}));
}

TEST_F(DispatchTest, RefusesCallsFromElsewhere) {
  EXPECT_EQ(call("plugin:app|version", json::object(), {{"window", "other"}}),
            error_answer("Command plugin:app|version not allowed by ACL"));
  EXPECT_EQ(call("plugin:app|version", json::object(), {{"origin", "https://evil.example/"}}),
            error_answer("Command plugin:app|version not allowed by ACL"));
  // The same command without the extra field succeeds, so the two refusals above come from the
  // window and the origin, not from the command.
  EXPECT_EQ(call("plugin:app|version"), ok_answer("0.4.21"));
}

TEST_F(DispatchTest, ResizesThePanelWithinItsLimits) {
  // Pairs of requested and resulting height: 50 is raised to 120 and 1000 lowered to 720, while
  // 480.4 and 120.5 lie between and keep their fractions.
  for (const auto& [height, expected] : {std::pair{50.0, 120.0}, {1000.0, 720.0}, {480.4, 480.4}, {120.5, 120.5}}) {
    ASSERT_EQ(call("tray_set_panel_height", {{"height", height}}), ok_answer(nullptr));
    auto window = client_->window_state();
    EXPECT_EQ(window["logicalSize"]["width"], 360.0);
    // Compares with a tolerance of a few units in the last place, since a fractional height may be
    // rounded slightly on its way through the window.
    EXPECT_DOUBLE_EQ(window["logicalSize"]["height"].get<double>(), expected) << height;
  }
}

// The agent is not restarted between these calls, so each answer must reflect the policy file and
// the setting as they stand at that moment.
TEST_F(DispatchTest, ConnectionTargetFollowsThePolicyFileAndTheSettings) {
  {
    // The inner block closes the database again before the agent is asked.
    auto database = open_database(sandbox_->database_path());
    ASSERT_TRUE(database);
    ASSERT_TRUE(set_setting(**database, "lastManagerUrl", "  https://acme.orgs.nuvari.example/t/acme  "));
  }
  // The setting was stored with spaces on both ends, and the answer must have them trimmed. The
  // organisation code is the part of the URL after /t/, here acme.
  const json remembered{{"managerUrl", "https://acme.orgs.nuvari.example/t/acme"}, {"organizationCode", "acme"}};
  EXPECT_EQ(call("connection_target_status"), ok_answer({{"canChangeTarget", true}, {"rememberedTarget", remembered}}));
  // Placed after the first check, so the part that needs only the database still runs where the
  // policy file cannot be written.
  if (!AgentSandbox::can_write_machine_policy()) GTEST_SKIP() << kMachinePolicyNeedsRoot;
  // A manager URL in the policy takes away the choice of target, but the remembered one still
  // comes from the setting: it stays acme and does not become corp.
  sandbox_->write_machine_policy({{"managerUrl", "https://corp.orgs.nuvari.example"}});
  EXPECT_EQ(call("connection_target_status"), ok_answer({{"canChangeTarget", false}, {"rememberedTarget", remembered}}));
  // A URL of blanks only counts as none, so the target can be changed again although the file
  // still exists.
  sandbox_->write_machine_policy({{"managerUrl", "   "}});
  EXPECT_EQ(call("connection_target_status"), ok_answer({{"canChangeTarget", true}, {"rememberedTarget", remembered}}));
  // Removes the policy file here and the setting below, which puts the shared sandbox back to
  // having neither; the last call confirms it with a null target.
  std::filesystem::remove(sandbox_->system_root() / "etc" / "nuvari" / "desktop-policy.json");
  {
    auto database = open_database(sandbox_->database_path());
    ASSERT_TRUE(database);
    ASSERT_TRUE(delete_setting(**database, "lastManagerUrl"));
  }
  EXPECT_EQ(call("connection_target_status"), ok_answer({{"canChangeTarget", true}, {"rememberedTarget", nullptr}}));
}

}  // namespace
}  // namespace nuvari::testing
