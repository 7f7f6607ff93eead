/*
 * Starts an agent in a sandbox, drives sign-ins with a scripted browser, and compares what the
 * agent says with what it leaves behind. Commands and events go through the agent's control
 * channel, while the token set, settings and audit rows are read from its database by connections
 * the test opens itself. The static helpers reach the sandbox, testbed and agent through static
 * pointers, so they work only between SetUp and TearDown. Event checks count from a number taken
 * earlier in the case and wait with a limit, since a sign-in ends some time after the command that
 * began it has answered.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "browser_sign_in.h"
#include "fakes/testbed_process.h"
#include "infrastructure/sqlite/audit_records.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/linux/file_credential_store.h"
#include "support/url.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

const std::string kAuthRequired =
    "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。";

// The whole road of a sign-in, against the test organisation's real provider and management
// server over TLS: the agent runs headless in a sandbox, the testbed's scripted browser signs in.
// Each case has an agent of its own that nobody signed in to: whoever a case before signed in, and
// any wait it left running, are no other case's start.
class SignInTest : public ::testing::Test {
 protected:
  // The order matters: the testbed is given a path inside the sandbox, remember_acme needs both,
  // and the agent starts last so that it comes up with the organisation already in place. If a
  // step fails, agent_ stays null and the case's body does not run, but GoogleTest still calls
  // TearDown.
  void SetUp() override {
    sandbox_ = new AgentSandbox;
    testbed_ = new TestbedProcess(sandbox_->root() / "test-config.json");
    ASSERT_TRUE(testbed_->ready()) << testbed_->error();
    remember_acme(*sandbox_, *testbed_);
    // A fatal failure inside a helper returns only from that helper, so without this check the
    // agent would be started over a half-prepared sandbox.
    if (::testing::Test::HasFatalFailure()) return;
    agent_ = new TrayAgent(*sandbox_, {"--hidden-startup"});
    ASSERT_TRUE(agent_->client);
  }
  // Deletes in the reverse order of SetUp, so the agent goes before the testbed it talks to and
  // the sandbox it runs in. Deleting a null pointer does nothing, which covers a SetUp that
  // stopped early.
  void TearDown() override {
    delete agent_;
    delete testbed_;
    delete sandbox_;
    agent_ = nullptr;
    testbed_ = nullptr;
    sandbox_ = nullptr;
  }

  // Drops the answer's id, so that a case can compare the whole answer with ok(...) in one
  // equality.
  static json invoke(const std::string& command) {
    auto answer = agent_->control().invoke(command);
    answer.erase("id");
    return answer;
  }
  static json ok(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }

  static std::size_t count_events(const std::string& name) {
    // The qualifier is needed: the member has the same name and would hide the free function.
    return testing::count_events(agent_->control(), name);
  }

  // Signs `username` in through the browser road; answers the callback URL the browser delivered.
  static std::string sign_in(const std::string& username) {
    return sign_in_through_browser(agent_->control(), *testbed_, username);
  }

  // Opens the agent's database anew for each call, from the test's own process and beside the
  // running agent, so an operation sees what is stored at that moment and not what the agent holds
  // in memory.
  template <class Operation>
  static auto with_database(Operation operation) {
    auto database = open_database(sandbox_->database_path());
    EXPECT_TRUE(database) << database.error();
    return operation(**database);
  }

  // The read has two levels: the outer result says whether it worked, the inner optional whether a
  // secret is there. Both a failed read and an absent secret give nullopt, but only the failed
  // read is recorded as a test failure, so callers assert on the value before they use it.
  static std::optional<json> vault_tokens() {
    return with_database([](DesktopDatabase& database) -> std::optional<json> {
      FileCredentialStore store(sandbox_->agent_folder());
      auto text = database.locked([&](sqlite::Connection& connection) {
        return read_secret(connection, store, "auth", "oidc-tokens");
      });
      EXPECT_TRUE(text) << text.error();
      if (!text || !*text) return std::nullopt;
      return json::parse(**text);
    });
  }

  static void execute(const std::string& sql) {
    with_database([&](DesktopDatabase& database) {
      auto done =
          database.locked([&](sqlite::Connection& connection) { return connection.execute(sql); });
      EXPECT_TRUE(done) << done.error();
      return 0;
    });
  }

  static std::int64_t audit_rows_without_owner() {
    return with_database([](DesktopDatabase& database) {
      return database
          .locked([](sqlite::Connection& connection) {
            // An error becomes -1, which no count can be, so it fails the caller's comparison
            // instead of passing for zero rows.
            return connection.query_int(
                "SELECT COUNT(*) FROM audit_log WHERE owner_subject IS NULL");
          })
          .value_or(-1);
    });
  }

  static std::int64_t audit_rows_of(const std::string& subject) {
    return with_database([&](DesktopDatabase& database) {
      // The return type is spelled out because the lambda returns both fail(...) and a plain
      // integer, from which no single type could be deduced. COUNT(*) yields one row even when
      // nothing matches, so column 0 can be read after a step that succeeded.
      auto count = database.locked([&](sqlite::Connection& connection) -> Result<std::int64_t> {
        auto statement =
            connection.prepare("SELECT COUNT(*) FROM audit_log WHERE owner_subject = ?1");
        if (!statement) return fail(statement.error());
        statement->bind(1, subject);
        auto row = statement->step();
        if (!row) return fail(row.error());
        return statement->column_int(0);
      });
      EXPECT_TRUE(count) << count.error();
      return count.value_or(-1);
    });
  }

  // Static so that the static helpers and lambdas without a capture can use them. They are still
  // replaced for each case by SetUp and TearDown.
  static AgentSandbox* sandbox_;
  static TestbedProcess* testbed_;
  static TrayAgent* agent_;
};

AgentSandbox* SignInTest::sandbox_ = nullptr;
TestbedProcess* SignInTest::testbed_ = nullptr;
TrayAgent* SignInTest::agent_ = nullptr;

TEST_F(SignInTest, SignsInThroughTheProviderAndAnswersTheAccountCommands) {
  EXPECT_EQ(invoke("auth_is_authenticated"), ok(false));
  const auto callback = sign_in("alice");
  const auto organization = testbed_->organization("acme");

  const auto tokens = vault_tokens();
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)["clientId"], "nuvari-desktop");
  EXPECT_TRUE((*tokens)["refreshToken"].is_string());
  EXPECT_TRUE((*tokens)["idToken"].is_string());
  // rfind with position 0 matches only at the start, so a result of 0 means that the stored token
  // endpoint begins with the organisation's issuer.
  EXPECT_EQ((*tokens)["tokenEndpoint"].get<std::string>().rfind(
                organization["issuer"].get<std::string>(), 0),
            0u);

  const auto profile_state = invoke("get_profile_state");
  EXPECT_EQ(profile_state["value"]["activeProfile"], "organization");
  EXPECT_EQ(profile_state["value"]["organizationProfile"]["managerUrl"],
            organization["managerUrl"].get<std::string>() + "/t/acme");
  EXPECT_EQ(profile_state["value"]["organizationProfile"]["organizationSlug"], "acme");
  EXPECT_EQ(profile_state["value"]["hasCompletedInitialProfileSetup"], true);

  EXPECT_EQ(invoke("auth_is_authenticated"), ok(true));
  // The nested braces become a JSON object, because each inner pair starts with a string. The
  // equality covers the whole answer, so an additional or missing field fails as well.
  EXPECT_EQ(invoke("auth_get_profile"), ok({{"name", "山田 花子"},
                                            {"email", "alice@acme.example"},
                                            {"preferredUsername", "alice"},
                                            {"subject", "acme-user-alice"}}));
  const auto session = invoke("desktop_session_get");
  ASSERT_TRUE(session.value("ok", false)) << session.dump();
  EXPECT_EQ(session["value"]["user"]["sub"], "acme-user-alice");
  EXPECT_TRUE(session["value"]["policyVersion"].is_string());
  with_database([](DesktopDatabase& database) {
    EXPECT_EQ(get_setting(database, "desktopManagerUserSub").value(), "acme-user-alice");
    EXPECT_EQ(get_setting(database, "oidcIssuer").value(),
              testbed_->organization("acme")["issuer"].get<std::string>());
    EXPECT_EQ(get_setting(database, "authSubject").value(), "acme-user-alice");
    return 0;
  });

  // No log line carries a token, the code or the callback's query.
  const auto log = read_whole_file(sandbox_->agent_folder() / "logs" / "app.log");
  // Only the first 20 characters of the code, and below the first 40 of each token, are searched
  // for, so a log line that cut the value short after that point is found too.
  const std::string code = callback.substr(callback.find("code=") + 5, 20);
  for (const auto* key : {"accessToken", "refreshToken", "idToken"}) {
    EXPECT_EQ(log.find((*tokens)[key].get<std::string>().substr(0, 40)), std::string::npos) << key;
  }
  EXPECT_EQ(log.find(code), std::string::npos);
}

TEST_F(SignInTest, AnotherUsersSignInDiscardsTheFirstUsersUnsentAuditRows) {
  // Tool calls recorded as the runtime's reader records them, into the agent's own database: one
  // before anybody signed in, three while alice is.
  const auto record = [](const char* tool_name) {
    with_database([&](DesktopDatabase& database) {
      auto recorded = record_audit_event(database, {{"toolName", tool_name}, {"isSuccess", true}});
      // Two outcomes are told apart: an error while recording, and a call that worked but stored
      // nothing, reported as "dropped".
      EXPECT_TRUE(recorded && *recorded) << (recorded ? "dropped" : recorded.error());
      return 0;
    });
  };
  record("context7__resolve-library-id");
  EXPECT_EQ(audit_rows_without_owner(), 1);
  sign_in("alice");
  EXPECT_EQ(audit_rows_without_owner(), 0);  // the ownerless row is nobody's to send
  for (int i = 0; i < 3; ++i) record("context7__get-library-docs");
  ASSERT_EQ(audit_rows_of("acme-user-alice"), 3);
  // MIN and MAX run over the whole table and hit alice's rows only because the ownerless row is
  // gone by now. Of her three rows the first becomes SYNCED, the last FAILED, and the middle one
  // keeps the status it was recorded with.
  execute("UPDATE audit_log SET sync_status='SYNCED' WHERE id=(SELECT MIN(id) FROM audit_log)");
  execute(
      "UPDATE audit_log SET sync_status='FAILED',retry_count=10 "
      "WHERE id=(SELECT MAX(id) FROM audit_log)");

  sign_in("bob");
  EXPECT_EQ(audit_rows_of("acme-user-alice"), 1);  // the sent one stays; pending and failed go
  EXPECT_EQ(invoke("auth_get_profile")["value"]["subject"], "acme-user-bob");
  const auto log = read_whole_file(sandbox_->agent_folder() / "logs" / "app.log");
  // The log spans both sign-ins: alice's discarded the 1 ownerless row, and bob's discarded 2 of
  // alice's 3, the untouched one and the failed one.
  EXPECT_NE(log.find("\"discardedAuditRecords\":1"), std::string::npos) << log;
  EXPECT_NE(log.find("別の持ち主の未送信の監査記録を2件捨てました"), std::string::npos) << log;
  EXPECT_NE(log.find("\"discardedAuditRecords\":2"), std::string::npos) << log;
}

TEST_F(SignInTest, AShortLivedAccessTokenIsRenewedWithTheRotatedRefreshToken) {
  // Only the access token is short-lived. The refresh token must outlive it, or there would be
  // nothing to renew with.
  const json short_lived = {
      {"tokenLifetimes", {{"accessToken", 20}, {"idToken", 3600}, {"refreshToken", 86400}}}};
  ASSERT_EQ(testbed_->control("PATCH", "/orgs/acme", short_lived).status, 200);
  sign_in("alice");
  const auto before = vault_tokens();
  ASSERT_TRUE(before);
  // 20 s of life is within the 30 s margin: the command renews first.
  EXPECT_EQ(invoke("auth_is_authenticated"), ok(true));
  const auto after = vault_tokens();
  ASSERT_TRUE(after);
  // Both tokens must differ: a renewal that stored the new access token but kept the old refresh
  // token would pass this line and fail the next.
  EXPECT_NE((*after)["accessToken"], (*before)["accessToken"]);
  EXPECT_NE((*after)["refreshToken"], (*before)["refreshToken"]);
  EXPECT_EQ(invoke("auth_get_profile")["value"]["subject"], "acme-user-alice");
  const json defaults = {
      {"tokenLifetimes", {{"accessToken", 300}, {"idToken", 3600}, {"refreshToken", 86400}}}};
  ASSERT_EQ(testbed_->control("PATCH", "/orgs/acme", defaults).status, 200);
}

TEST_F(SignInTest, BytesThatAreNoCallbackLeaveTheSignInWaiting) {
  const auto successes = count_events("auth-callback-success");
  const auto errors = count_events("auth-callback-error");
  const auto login = invoke("auth_login");
  ASSERT_TRUE(login.value("ok", false)) << login.dump();
  const auto start_page = login.value("value", std::string());
  const auto listener = Url::parse(start_page);
  // The start page is served by the agent's own listener, so its port is where the stray bytes
  // below have to go.
  ASSERT_TRUE(listener && listener->port()) << start_page;
  const auto port = std::to_string(*listener->port());
  const auto run = [&](const std::string& program, const std::vector<std::string>& arguments) {
    return wait_agent(
        spawn_agent(*sandbox_, arguments, {std::nullopt, std::nullopt, program, "probe-"}));
  };
  // Any web page that fetches https://127.0.0.1:{port} while it probes loopback ports: a real TLS
  // handshake, which fails.
  const auto probe = run("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + port});
  EXPECT_NE(probe.exit_code, 0) << probe.out;
  // A request line without a target, and binary junk, each sent as it is: both refused.
  for (const char* bytes : {R"(GET\r\n\r\n)", R"(\x16\x03\x01 \xff\xfe\x01\r\n)"}) {
    const auto raw =
        run("/bin/bash",
            {"-c", R"(exec 3<>"/dev/tcp/127.0.0.1/$0" && printf "$1" >&3 && head -c 12 <&3)", port,
             bytes});
    EXPECT_EQ(raw.out, "HTTP/1.1 400") << bytes << raw.err;
  }
  EXPECT_EQ(count_events("auth-callback-error"), errors);
  // Uses the start page from before the stray bytes, so success shows that the same wait lived
  // through them.
  const auto browser = testbed_->control(
      "POST", "/sign-in", {{"url", start_page}, {"username", "alice"}, {"deliver", true}});
  EXPECT_EQ(browser.status, 200) << browser.body.dump();
  EXPECT_EQ(browser.body.value("/delivered/status"_json_pointer, 0), 200) << browser.body.dump();
  ASSERT_TRUE(eventually([&] { return count_events("auth-callback-success") > successes; },
                         std::chrono::seconds(60)))
      << agent_->control().request({{"op", "events"}}).dump();
  EXPECT_EQ(count_events("auth-callback-error"), errors);
  EXPECT_EQ(invoke("auth_get_profile")["value"]["subject"], "acme-user-alice");
}

TEST_F(SignInTest, CancellingAndASecondSignInEndTheWait) {
  const auto errors = count_events("auth-callback-error");
  ASSERT_TRUE(invoke("auth_login").value("ok", false));
  EXPECT_EQ(invoke("update_install_begin"), ok(false));  // a sign-in is pending
  ASSERT_TRUE(invoke("auth_login").value("ok", false));
  // Waiting here, before the cancel, fixes the order: the first new error belongs to the wait that
  // the second auth_login replaced, the next one to the cancelled wait.
  ASSERT_TRUE(eventually([&] { return count_events("auth-callback-error") == errors + 1; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(invoke("auth_cancel_login"), ok(nullptr));
  ASSERT_TRUE(eventually([&] { return count_events("auth-callback-error") == errors + 2; },
                         std::chrono::seconds(60)));
  // Both waits ended as cancelled. The agent's own events (the runtime's update after the start's
  // tool-search warm-up, late on a busy machine) may come between them.
  const auto events = agent_->control().request({{"op", "events"}})["value"];
  std::vector<json> ended;
  for (const auto& event : events) {
    if (event["event"] == "auth-callback-error") ended.push_back(event["payload"]);
  }
  // Fatal, because the lines below index into the list. With errors at 0, the two new payloads are
  // ended[0] and ended[1].
  ASSERT_EQ(ended.size(), errors + 2);
  EXPECT_EQ(ended[errors], "認証がキャンセルされました");
  EXPECT_EQ(ended[errors + 1], "認証がキャンセルされました");
  // The same command answered false while a sign-in was pending, so true shows that neither wait
  // is left.
  EXPECT_EQ(invoke("update_install_begin"), ok(true));
  EXPECT_EQ(invoke("update_install_abort"), ok(nullptr));
}

}  // namespace
}  // namespace nuvari::testing
