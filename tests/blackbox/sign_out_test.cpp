#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "fakes/testbed_process.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/linux/file_credential_store.h"
#include "support/url.h"

namespace nuvari::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kClaudeUnreadable = "~/.claude/settings.json を JSON として読めませんでした";
constexpr const char* kSignOutNotFinished =
    "サインアウトを完了できませんでした。"
    "保存された認証情報はもう使わず、終了時か次の起動時に削除します";

// A signed-in agent against the test organisation: alice signed in through the browser road, and
// the device sync that the sign-in starts has registered the device, stored its tokens and written
// the telemetry settings of Claude Code and Codex, both installed in the sandbox home.
class SignOutTest : public ::testing::Test {
 protected:
  void SetUp() override;

  fs::path home() const { return sandbox_.root() / "home"; }
  fs::path copilot_token_file() const {
    return sandbox_.agent_folder() / "copilot-otlp-token.json";
  }

  void start_agent() {
    agent_.reset();
    agent_ = std::make_unique<TrayAgent>(sandbox_, std::vector<std::string>{"--hidden-startup"});
    ASSERT_TRUE(agent_->client);
  }

  json events() { return agent_->control().request({{"op", "events"}})["value"]; }

  std::size_t count_events(const std::string& name) {
    std::size_t count = 0;
    for (const auto& event : events()) count += event["event"] == name;
    return count;
  }

  json invoke(const std::string& command) {
    auto answer = agent_->control().invoke(command);
    answer.erase("id");
    return answer;
  }

  // The browser road, then the wait for the sign-in's device sync: its notice follows the
  // sign-in's success.
  void sign_in_and_sync(const std::string& username) {
    const auto earlier = events().size();
    const auto login = invoke("auth_login");
    ASSERT_EQ(login["ok"], true) << login.dump();
    const auto browser = testbed_->control(
        "POST", "/sign-in", {{"url", login["value"]}, {"username", username}, {"deliver", true}});
    ASSERT_EQ(browser.status, 200) << browser.body.dump();
    ASSERT_TRUE(eventually(
        [&] {
          const auto all = events();
          bool signed_in = false;
          for (std::size_t i = earlier; i < all.size(); ++i) {
            signed_in = signed_in || all[i]["event"] == "auth-callback-success";
            if (signed_in && all[i]["event"] == "tray-state-changed") return true;
          }
          return false;
        },
        seconds(60)))
        << events().dump();
    ASSERT_EQ(query_text("SELECT state FROM desktop_device_sync"), "ready")
        << invoke("tray_get_status").dump();
  }

  template <class Operation>
  auto with_database(Operation operation) {
    auto database = open_database(sandbox_.database_path());
    EXPECT_TRUE(database) << database.error();
    return operation(**database);
  }

  std::optional<std::string> setting(const std::string& key) {
    return with_database([&](DesktopDatabase& database) {
      auto value = get_setting(database, key);
      EXPECT_TRUE(value) << value.error();
      return value.value_or(std::nullopt);
    });
  }

  std::int64_t count_rows(const std::string& sql) {
    return with_database([&](DesktopDatabase& database) {
      auto count = database.locked(
          [&](sqlite::Connection& connection) { return connection.query_int(sql); });
      EXPECT_TRUE(count) << sql << ": " << count.error();
      return count.value_or(-1);
    });
  }

  std::optional<std::string> query_text(const std::string& sql) {
    return with_database([&](DesktopDatabase& database) -> std::optional<std::string> {
      auto text = database.locked(
          [&](sqlite::Connection& connection) -> Result<std::optional<std::string>> {
            auto statement = connection.prepare(sql);
            if (!statement) return fail(statement.error());
            auto row = statement->step();
            if (!row) return fail(row.error());
            if (!*row) return std::optional<std::string>();
            return statement->column_text(0);
          });
      EXPECT_TRUE(text) << sql << ": " << text.error();
      return text.value_or(std::nullopt);
    });
  }

  std::optional<json> vault_tokens() {
    return with_database([&](DesktopDatabase& database) -> std::optional<json> {
      FileCredentialStore store(sandbox_.agent_folder());
      auto text = database.locked([&](sqlite::Connection& connection) {
        return read_secret(connection, store, "auth", "oidc-tokens");
      });
      EXPECT_TRUE(text) << text.error();
      if (!text || !*text) return std::nullopt;
      return json::parse(**text);
    });
  }

  // What the sign-out leaves, whatever ended it: no session, no device, the profile signed out
  // with the manager remembered, and no OTLP token in the tools' files.
  void expect_everything_reset() {
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM secure_secret WHERE namespace='auth'"), 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM auth_token"), 0);
    EXPECT_EQ(setting("authSubject"), std::nullopt);
    for (const auto* key :
         {"managerUrl", "pendingManagerUrl", "pendingProfile", "organizationProfile",
          "activeProfile", "oidcIssuer", "oidcClientId", "oidcIdpHint"}) {
      EXPECT_EQ(setting(key), std::nullopt) << key;
    }
    EXPECT_EQ(setting("lastManagerUrl"), manager_url_);
    EXPECT_EQ(setting("hasCompletedInitialProfileSetup"), "false");

    EXPECT_EQ(setting("deviceSyncSignOutCount"), "1");
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM desktop_device WHERE device_id IS NOT NULL OR "
                         "manager_url IS NOT NULL "
                         "OR organization_name IS NOT NULL OR registered_at IS NOT NULL"),
              0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM desktop_device_token"), 0);
    EXPECT_EQ(
        count_rows("SELECT COUNT(*) FROM secure_secret WHERE namespace='desktop-device-token'"), 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM desktop_device_sync"), 0);
    EXPECT_FALSE(fs::exists(copilot_token_file()));
    EXPECT_EQ(read_whole_file(home() / ".codex" / "config.toml").find("otel"), std::string::npos)
        << read_whole_file(home() / ".codex" / "config.toml");

    EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(invoke("get_profile_state")["value"]["activeProfile"], nullptr);
  }

  // What is left of the session's stored sign-in: the vault entry and the marker rows.
  std::int64_t stored_session_rows() {
    return count_rows(
        "SELECT (SELECT COUNT(*) FROM secure_secret WHERE namespace='auth') + "
        "(SELECT COUNT(*) FROM auth_token)");
  }



  AgentSandbox sandbox_;
  std::unique_ptr<TestbedProcess> testbed_;
  std::unique_ptr<TrayAgent> agent_;
  std::string manager_url_;
};

void SignOutTest::SetUp() {
  fs::create_directories(home() / ".claude" / "projects" / "demo");
  fs::create_directories(home() / ".codex" / "sessions" / "2026");
  testbed_ = std::make_unique<TestbedProcess>(sandbox_.root() / "test-config.json");
  ASSERT_TRUE(testbed_->ready()) << testbed_->error();
  // The target an earlier connection remembered.
  const auto remembered =
      testbed_->organization("acme")["managerUrl"].get<std::string>() + "/t/acme";
  with_database([&](DesktopDatabase& database) {
    auto stored = set_setting(database, "lastManagerUrl", remembered);
    EXPECT_TRUE(stored) << stored.error();
    return 0;
  });
  start_agent();
  sign_in_and_sync("alice");
  manager_url_ = setting("managerUrl").value_or("");
  ASSERT_FALSE(manager_url_.empty());
}

TEST_F(SignOutTest, EndsTheSessionAtTheProviderResetsEverythingAndReportsTheToolsItCouldNotRevert) {
  const auto tokens = vault_tokens();
  ASSERT_TRUE(tokens);
  ASSERT_GT(count_rows("SELECT COUNT(*) FROM desktop_device_token"), 0);
  ASSERT_NE(read_whole_file(home() / ".codex" / "config.toml").find("otel"), std::string::npos);
  // The user broke Claude Code's settings since the agent wrote them: that revert fails.
  std::ofstream(home() / ".claude" / "settings.json") << "{ broken";
  const auto ended_before = testbed_->control("GET", "/end-sessions").body.size();
  const auto updates_before = count_events("mcp-runtime-update");

  EXPECT_EQ(invoke("tray_sign_out"),
            (json{{"ok", true},
                  {"value",
                   {{"revertFailures",
                     json::array({{{"tool", "claude-code"}, {"message", kClaudeUnreadable}}})}}}}));

  // The provider got the session's own refresh token and ID token, and revoked the grant.
  const auto ended = testbed_->control("GET", "/end-sessions").body;
  ASSERT_EQ(ended.size(), ended_before + 1) << ended.dump();
  EXPECT_EQ(ended.back()["clientId"], "nuvari-desktop");
  EXPECT_EQ(ended.back()["refreshToken"], (*tokens)["refreshToken"]);
  EXPECT_EQ(ended.back()["idTokenHint"], (*tokens)["idToken"]);
  EXPECT_EQ(ended.back()["revoked"], true) << ended.back().dump();
  EXPECT_EQ(ended.back()["subject"], "acme-user-alice");

  expect_everything_reset();
  // The runtime was given the signed-out configuration, without the user's token.
  EXPECT_GT(count_events("mcp-runtime-update"), updates_before);
  json last_update;
  for (const auto& event : events()) {
    if (event["event"] == "mcp-runtime-update") last_update = event["payload"];
  }
  EXPECT_EQ(last_update, (json{{"status", "applied"}}));

  // A second sign-out finds nothing left: no request, the same answer as a clean revert.
  EXPECT_EQ(invoke("tray_sign_out"),
            (json{{"ok", true},
                  {"value",
                   {{"revertFailures",
                     json::array({{{"tool", "claude-code"}, {"message", kClaudeUnreadable}}})}}}}));
  EXPECT_EQ(testbed_->control("GET", "/end-sessions").body.size(), ended_before + 1);
  EXPECT_EQ(setting("lastManagerUrl"), manager_url_);
}

TEST_F(SignOutTest, AnUnreadableTokenSetIsDeletedWithEverythingElseAndItsErrorAnswered) {
  // The stored set damaged while the agent was not running (its cache would serve the old one).
  agent_.reset();
  with_database([&](DesktopDatabase& database) {
    FileCredentialStore store(sandbox_.agent_folder());
    auto stored = database.locked([&](sqlite::Connection& connection) {
      return store_secret(connection, store, "auth", "oidc-tokens", "{\"accessToken\":");
    });
    EXPECT_TRUE(stored) << stored.error();
    return 0;
  });
  std::ofstream(copilot_token_file())
      << R"({"token":"copilot-secret","expiresAt":"2099-01-01T00:00:00+00:00"})";
  ASSERT_EQ(count_rows("SELECT COUNT(*) FROM auth_token"), 1);
  ASSERT_TRUE(setting("authSubject"));
  start_agent();
  const auto ended_before = testbed_->control("GET", "/end-sessions").body.size();

  const auto answer = invoke("tray_sign_out");
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"].get<std::string>().rfind("保存された認証情報が不正です: ", 0), 0u)
      << answer.dump();

  EXPECT_EQ(testbed_->control("GET", "/end-sessions").body.size(), ended_before);
  expect_everything_reset();
  // With the damaged set gone, the next sign-out is a clean one.
  EXPECT_EQ(invoke("tray_sign_out"),
            (json{{"ok", true}, {"value", {{"revertFailures", json::array()}}}}));
}

// Another process holds the database's write lock from the provider's end of the session on, so
// that the token set's delete finds it busy: the user is told that the sign-out is not complete,
// and the set goes at the quit, or, where the agent ended without one, at its next start; the agent
// started again is signed out and sends the ended session's tokens nowhere.
TEST_F(SignOutTest, ASetTheBusyDatabaseKeptIsDeletedAtTheQuitOrTheNextStart) {
  struct Case {
    const char* name;
    bool quits;  // else it is killed, as a power cut would end it
  };
  const Case cases[] = {{"deleted_at_the_quit", true}, {"deleted_at_the_next_start", false}};
  const fs::path mark = sandbox_.database_path().string() + ".tokens-to-delete";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent of the row before runs signed out.
    if (!c.quits) sign_in_and_sync("alice");
    const auto tokens = vault_tokens();
    ASSERT_TRUE(tokens);
    const auto end_session = Url::parse((*tokens)["endSessionEndpoint"].get<std::string>());
    ASSERT_TRUE(end_session);
    const auto rule = testbed_->control("POST", "/replies",
                                        {{"service", "login"},
                                         {"method", "POST"},
                                         {"path", end_session->pathname()},
                                         {"hold", true}});
    ASSERT_EQ(rule.status, 200) << rule.body.dump();

    auto answer = std::async(std::launch::async, [this] {
      auto reply = agent_->control().request(
          {{"op", "invoke"}, {"cmd", "tray_sign_out"}, {"args", json::object()}}, seconds(90));
      reply.erase("id");
      return reply;
    });
    ASSERT_TRUE(eventually([&] {
      for (const auto& entry : testbed_->control("GET", "/requests?service=login").body) {
        if (entry.value("heldBy", json()) == rule.body[0]["id"]) return true;
      }
      return false;
    })) << "the sign-out never reached the provider";
    auto opened =
        sqlite::Connection::open(sandbox_.database_path(), sqlite::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error();
    std::optional<sqlite::Connection> other_process = std::move(*opened);
    ASSERT_TRUE(other_process->execute("BEGIN IMMEDIATE"));
    ASSERT_EQ(testbed_->control("DELETE", "/replies").status, 200);
    EXPECT_EQ(answer.get(), (json{{"ok", false}, {"error", kSignOutNotFinished}}));
    ASSERT_TRUE(other_process->execute("ROLLBACK"));
    other_process.reset();
    EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));

    if (c.quits) {
      ASSERT_EQ(quit_through_panel(*agent_, seconds(30)).exit_code, 0);
      EXPECT_EQ(stored_session_rows(), 0);
    } else {
      ASSERT_EQ(::kill(agent_->process.pid(), SIGKILL), 0);
      ASSERT_TRUE(agent_->process.wait(seconds(30)));
      ASSERT_GT(stored_session_rows(), 0) << "the set was deleted before the agent ended";
    }
    const auto before_start = testbed_->last_request();
    start_agent();
    EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(invoke("desktop_session_get")["ok"], false);
    EXPECT_EQ(stored_session_rows(), 0);
    EXPECT_EQ(setting("authSubject"), std::nullopt);
    EXPECT_FALSE(fs::exists(mark));
    for (const auto* token : {"accessToken", "refreshToken"}) {
      EXPECT_EQ(testbed_->requests_bearing((*tokens)[token].get<std::string>(), before_start), 0u) << token;
    }
  }
}

TEST_F(SignOutTest, APolicyThatForbidsQuittingHoldsUntilTheSignOut) {
  auto organization = testbed_->control("GET", "/orgs/acme").body;
  auto policy = organization["policy"];
  policy["desktop"]["userCanQuit"] = false;
  ASSERT_EQ(testbed_->control("PATCH", "/orgs/acme", {{"policy", policy}}).status, 200);
  sign_in_and_sync("alice");

  const auto status = invoke("tray_get_status")["value"];
  EXPECT_EQ(status["userCanQuit"], false) << status.dump();
  EXPECT_EQ(status["sync"]["state"], "ready");
  EXPECT_EQ(status["sync"]["desktop"], (json{{"userCanQuit", false}}));
  // The two enforced tools, installed in the sandbox home and configured by the sync.
  json rows = json::array();
  for (const auto& row : status["tools"]) rows.push_back({row["id"], row["report"]["state"]});
  EXPECT_EQ(rows, json::parse(R"([["claude-code","configured"],["codex","configured"]])"))
      << status.dump();
  EXPECT_EQ(invoke("tray_quit"),
            (json{{"ok", false}, {"error", "組織の設定で、Nuvari を終了できません"}}));
  EXPECT_TRUE(agent_->process.running());

  ASSERT_EQ(invoke("tray_sign_out")["ok"], true);
  const auto signed_out = invoke("tray_get_status")["value"];
  EXPECT_EQ(signed_out["userCanQuit"], true) << signed_out.dump();
  EXPECT_EQ(signed_out["sync"]["state"], "preparing");
  EXPECT_EQ(signed_out["sync"]["desktop"], nullptr);
  EXPECT_EQ(invoke("tray_quit"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(agent_->process.wait(seconds(30)), 0);
}

}  // namespace
}  // namespace nuvari::testing
