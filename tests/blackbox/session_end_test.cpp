// Every end of the session that the agent meets by itself, in the running agent against the test
// organisation: the manager's revocation (met by the device pass), a renewal that the provider
// refuses (met after the manager refused the revoked session's token), each also while another
// process holds the agent's database, the two one after the other, the end of a session stored
// before the agent's restart, and a sign-in that fails half-way. The panel is told at once, and
// once, the MCP runtime's configuration holds no token of the session afterwards, a set that the
// held database kept goes while the agent runs, and the agent started again is signed out and
// sends the session's tokens nowhere. An agent started with nobody signed in tells no end.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "browser_sign_in.h"
#include "fakes/fake_bus_services.h"
#include "fakes/mcp_runtime_fixture.h"
#include "fakes/testbed_process.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "platform/testing/file_text.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr char kPolicyPath[] = "/api/desktop/v1/policy";

class SessionEndTest;

// One end, brought about in the signed-in agent. `before_sign_in` prepares what the end needs of
// the sign-in itself; `end` brings it about and comes back once it is under way.
struct AgentEnd {
  const char* name;
  void (*before_sign_in)(SessionEndTest& test);
  void (*end)(SessionEndTest& test);
  bool database_busy = false;
  // The agent is quit and started again before the end: the session it ends is the stored one.
  bool restart_before_end = false;
  // Once the end is told, the agent is quit from the panel while the database is still held: the
  // quit waits for no other process, and the next start, the database free, is signed out.
  bool quit_while_held = false;
};
void PrintTo(const AgentEnd& row, std::ostream* out) { *out << row.name; }

// The agent of the test organisation over the runtime fixture's database (one MCP server whose
// tools are searched, so that the runtime holds the session's token for its tool search), with
// logind on a system bus of the test's own and no background job running by itself.
class SessionEndTest : public ::testing::TestWithParam<AgentEnd> {
 public:
  void SetUp() override {
    create_fixture_database(sandbox_.database_path());
    ASSERT_NO_FATAL_FAILURE(execute("UPDATE mcp_server SET dynamic_search_enabled=1 WHERE id=10"));
    testbed_ = std::make_unique<TestbedProcess>(sandbox_.root() / "test-config.json");
    ASSERT_TRUE(testbed_->ready()) << testbed_->error();
    sandbox_.extend_test_config({{"backgroundJobs", false}});
    ASSERT_NO_FATAL_FAILURE(remember_acme(sandbox_, *testbed_));
    sandbox_.system_bus_address = system_bus_.address();
    start_agent();
  }

  void start_agent() {
    agent_.reset();
    agent_ = std::make_unique<TrayAgent>(sandbox_, std::vector<std::string>{"--hidden-startup"});
    ASSERT_TRUE(agent_->client);
  }

  json events() { return agent_->control().request({{"op", "events"}})["value"]; }

  // How often `name` was emitted after the first `after` events.
  std::size_t emitted_count_since(const std::string& name, std::size_t after) {
    const auto all = events();
    std::size_t count = 0;
    for (std::size_t i = after; i < all.size(); ++i) count += all[i]["event"] == name;
    return count;
  }
  bool emitted_since(const std::string& name, std::size_t after) {
    return emitted_count_since(name, after) > 0;
  }

  json invoke(const std::string& command) {
    auto answer = agent_->control().invoke(command);
    answer.erase("id");
    return answer;
  }

  // alice through the browser road, then the sign-in's device pass, which ends with the tray's
  // state, or waits where `before_sign_in` holds it.
  void sign_in(bool device_pass_held) {
    const auto earlier = events().size();
    sign_in_through_browser(agent_->control(), *testbed_, "alice");
    if (!device_pass_held) {
      ASSERT_TRUE(
          eventually([&] { return emitted_since("tray-state-changed", earlier); }, seconds(60)))
          << events().dump();
      return;
    }
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& entry : testbed_->control("GET", "/requests?service=manager").body) {
            if (entry.value("heldBy", json()) == held_rule_) return true;
          }
          return false;
        },
        seconds(60)))
        << "the device pass never asked for the policy";
  }

  // The configurations the runtime applied, in order, as its log lines (kept across the agent's
  // starts) say: whether its tool search was on, which it is only with the session's token.
  std::vector<bool> runtime_search_applied() {
    std::istringstream log(
        read_whole_file(sandbox_.agent_folder() / "logs" / "mcp-stdio-launcher.log"));
    std::vector<bool> applied;
    for (std::string line; std::getline(log, line);) {
      if (line.find(" applied: ") == std::string::npos) continue;
      applied.push_back(line.find("dynamic search on") != std::string::npos);
    }
    return applied;
  }
  // The last of them; none before the runtime applied anything.
  std::optional<bool> runtime_search_on() {
    const auto applied = runtime_search_applied();
    if (applied.empty()) return std::nullopt;
    return applied.back();
  }

  // Whether the runtime holds no token of the session: it applied a configuration without it
  // last, or it was stopped after the end, whose app.log lines follow the first `log_lines_before`,
  // as it is when it cannot take one (its configuration is read from the database, which another
  // process may hold).
  bool runtime_holds_no_token(std::size_t log_lines_before) {
    if (runtime_search_on() == false) return true;
    const auto lines = sandbox_.app_log();
    if (lines.size() <= log_lines_before) return false;
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(log_lines_before), lines.end(),
                       [](const json& line) {
                         return line.value("message", "") ==
                                "MCP runtime update failed; no runtime is running";
                       });
  }

  // Another process's write transaction on the agent's database.
  void hold_the_database() {
    auto opened =
        sqlite::Connection::open(sandbox_.database_path(), sqlite::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->execute("BEGIN IMMEDIATE"));
    other_process_ = std::move(*opened);
  }
  void let_the_database_go() {
    if (!other_process_) return;
    EXPECT_TRUE(other_process_->execute("ROLLBACK"));
    other_process_.reset();
  }

  // Every token and grant of alice's session ends at the organisation.
  void revoke_the_session() {
    const auto revoked =
        testbed_->control("POST", "/orgs/acme/sessions/revoke", {{"username", "alice"}});
    ASSERT_EQ(revoked.status, 200) << revoked.body.dump();
  }

  // Runs SQL on the agent's database from this process.
  void execute(const std::string& sql) {
    auto database = open_database(sandbox_.database_path());
    ASSERT_TRUE(database) << database.error();
    auto done = (*database)->locked(
        [&](sqlite::Connection& connection) { return connection.execute(sql); });
    ASSERT_TRUE(done) << done.error();
  }

  // The number that `sql` counts on the agent's database; -1 (and a failure) when it cannot.
  std::int64_t count(const std::string& sql) {
    auto database = open_database(sandbox_.database_path());
    EXPECT_TRUE(database) << database.error();
    if (!database) return -1;
    auto counted = (*database)->locked(
        [&](sqlite::Connection& connection) { return connection.query_int(sql); });
    EXPECT_TRUE(counted) << counted.error();
    return counted.value_or(-1);
  }

  std::int64_t stored_session_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM secure_secret WHERE namespace='auth') + "
        "(SELECT COUNT(*) FROM auth_token)");
  }

  // Whether app.log has `message` after its first `after` lines.
  bool logged(const std::string& message, std::size_t after = 0) {
    const auto lines = sandbox_.app_log();
    if (lines.size() <= after) return false;
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(after), lines.end(),
                       [&](const json& line) { return line.value("message", "") == message; });
  }

  // A wake, and the recovery pass that follows it, whose first step is the session's refresh run.
  // The agent finds its system bus in the background: a wake announced before it listens is lost,
  // so the wake is announced until a pass has run.
  void wake_for_a_recovery_pass() {
    const auto passes = [&] {
      std::size_t count = 0;
      for (const auto& line : sandbox_.app_log())
        count += line.value("message", "") == "Resume recovery completed";
      return count;
    };
    const auto before = passes();
    bool ran = false;
    for (int attempt = 0; attempt < 30 && !ran; ++attempt) {
      logind_.prepare_for_sleep(false);
      ran = eventually([&] { return passes() > before; }, seconds(2));
    }
    ASSERT_TRUE(ran) << "no recovery pass after the wake";
  }

  // The session's access tokens, as the manager received them.
  std::vector<std::string> bearer_tokens_received() {
    std::vector<std::string> tokens;
    for (const auto& entry : testbed_->control("GET", "/requests?service=manager").body) {
      const auto authorization = entry["headers"].value("authorization", std::string());
      if (authorization.rfind("Bearer ", 0) == 0) tokens.push_back(authorization.substr(7));
    }
    return tokens;
  }



  AgentSandbox sandbox_;
  PrivateBus system_bus_{sandbox_.root()};
  FakeLogind logind_{system_bus_.address()};
  std::unique_ptr<TestbedProcess> testbed_;
  std::unique_ptr<TrayAgent> agent_;
  std::optional<sqlite::Connection> other_process_;
  json held_rule_;
};

// The sign-in's device pass waits at its policy request, which is answered once the session is
// revoked: SESSION_REVOKED.
void hold_the_device_pass(SessionEndTest& test) {
  const auto rule = test.testbed_->control(
      "POST", "/replies",
      {{"service", "manager"}, {"method", "GET"}, {"path", kPolicyPath}, {"hold", true}});
  ASSERT_EQ(rule.status, 200) << rule.body.dump();
  test.held_rule_ = rule.body[0]["id"];
}

void release_the_device_pass(SessionEndTest& test) {
  const auto& id = test.held_rule_;
  const auto released = test.testbed_->control(
      "POST", "/replies/" + (id.is_string() ? id.get<std::string>() : id.dump()) + "/release");
  ASSERT_EQ(released.status, 200) << released.body.dump();
}

void revoke_while_the_device_pass_waits(SessionEndTest& test) {
  ASSERT_NO_FATAL_FAILURE(test.revoke_the_session());
  ASSERT_NO_FATAL_FAILURE(release_the_device_pass(test));
}

// The wake's recovery pass asks the manager with the revoked token, which it refuses; the renewal
// that follows at once is refused by the provider.
void revoke_and_wake(SessionEndTest& test) {
  ASSERT_NO_FATAL_FAILURE(test.revoke_the_session());
  ASSERT_NO_FATAL_FAILURE(test.wake_for_a_recovery_pass());
}

// The renewal is refused first (the wake's recovery pass), and then the sign-in's device pass,
// held until now, meets the revocation as well: the same end. The pass has ended once the tray's
// state changes after its answer.
void refuse_the_renewal_then_let_the_device_pass_meet_the_revocation(SessionEndTest& test) {
  ASSERT_NO_FATAL_FAILURE(revoke_and_wake(test));
  const auto released_at = test.events().size();
  ASSERT_NO_FATAL_FAILURE(release_the_device_pass(test));
  ASSERT_TRUE(eventually([&] { return test.emitted_since("tray-state-changed", released_at); },
                         seconds(60)))
      << test.events().dump();
}

TEST_P(SessionEndTest, ThePanelIsToldTheRuntimeHoldsNoTokenAndTheNextStartIsSignedOut) {
  const auto& row = GetParam();
  if (row.before_sign_in) {
    ASSERT_NO_FATAL_FAILURE(row.before_sign_in(*this));
  }
  ASSERT_NO_FATAL_FAILURE(sign_in(row.before_sign_in != nullptr));
  // The sign-in's warm-up gives the runtime the session's token for its tool search.
  ASSERT_TRUE(eventually([&] { return runtime_search_on() == true; }, seconds(60)))
      << read_whole_file(sandbox_.agent_folder() / "logs" / "mcp-stdio-launcher.log");
  const auto session_tokens = bearer_tokens_received();
  ASSERT_FALSE(session_tokens.empty()) << "the manager got no token of the session";
  if (row.restart_before_end) {
    const auto applied_before_restart = runtime_search_applied().size();
    ASSERT_NO_FATAL_FAILURE(start_agent());
    // The new agent's runtime holds the stored session's token.
    ASSERT_TRUE(eventually(
        [&] {
          const auto applied = runtime_search_applied();
          return applied.size() > applied_before_restart && applied.back();
        },
        seconds(60)))
        << read_whole_file(sandbox_.agent_folder() / "logs" / "mcp-stdio-launcher.log");
  }

  const auto before_end = events().size();
  const auto log_lines_before_end = sandbox_.app_log().size();
  if (row.database_busy) {
    ASSERT_NO_FATAL_FAILURE(hold_the_database());
  }
  ASSERT_NO_FATAL_FAILURE(row.end(*this));

  // Told while the database is still held.
  EXPECT_TRUE(eventually([&] { return emitted_since("auth-session-expired", before_end); },
                         seconds(60)))
      << events().dump();
  EXPECT_TRUE(eventually([&] { return emitted_since("tray-state-changed", before_end); },
                         seconds(60)))
      << events().dump();
  EXPECT_TRUE(eventually([&] { return runtime_holds_no_token(log_lines_before_end); }, seconds(60)))
      << read_whole_file(sandbox_.agent_folder() / "logs" / "app.log");
  if (row.quit_while_held) {
    EXPECT_EQ(emitted_count_since("auth-session-expired", before_end), 1u)
        << "the end is told once: " << events().dump();
    const auto quit = quit_through_panel(*agent_, kQuitLimit);
    ASSERT_EQ(quit.exit_code, 0) << "still running " << quit.took.count() << " ms after tray_quit";
    let_the_database_go();
    ASSERT_NO_FATAL_FAILURE(start_agent());
    EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(stored_session_rows(), 0) << "the ended set outlived the quit";
    EXPECT_EQ(emitted_count_since("auth-session-expired", 0), 0u)
        << "the ended session is told again: " << events().dump();
    return;
  }
  let_the_database_go();
  EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(emitted_count_since("auth-session-expired", before_end), 1u)
      << "the end is told once: " << events().dump();
  if (row.database_busy) {
    // The set that the held database kept goes while the agent runs, at the session's next
    // refresh run once the database is free, and not only at the agent's end or next start.
    ASSERT_NO_FATAL_FAILURE(wake_for_a_recovery_pass());
    EXPECT_EQ(stored_session_rows(), 0) << "the ended set stays while the agent runs";
  }

  // Ended without its quit, as a power cut would end it: nothing of the agent's end helps.
  ASSERT_EQ(::kill(agent_->process.pid(), SIGKILL), 0);
  ASSERT_TRUE(agent_->process.wait(seconds(30)));
  const auto before_start = testbed_->last_request();
  const auto applied_before_start = runtime_search_applied().size();
  const auto log_lines_before_start = sandbox_.app_log().size();
  // With its jobs at work: the organisation's profile stays, so the start-up PII sync asks the
  // manager, and meets no session.
  sandbox_.extend_test_config({{"backgroundJobs", true}});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(invoke("desktop_session_get")["ok"], false);
  EXPECT_TRUE(eventually(
      [&] { return logged("Startup PII policy synchronization failed", log_lines_before_start); },
      seconds(60)))
      << read_whole_file(sandbox_.agent_folder() / "logs" / "app.log");
  EXPECT_EQ(emitted_count_since("auth-session-expired", 0), 0u)
      << "the ended session is told again: " << events().dump();
  EXPECT_EQ(stored_session_rows(), 0);
  // The new agent's runtime serves without the session.
  EXPECT_TRUE(eventually(
      [&] {
        const auto applied = runtime_search_applied();
        return applied.size() > applied_before_start && !applied.back();
      },
      seconds(60)));
  for (const auto& token : session_tokens) EXPECT_EQ(testbed_->requests_bearing(token, before_start), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AgentEnds, SessionEndTest,
    ::testing::Values(
        AgentEnd{"manager_revoked_the_session", hold_the_device_pass,
                 revoke_while_the_device_pass_waits},
        AgentEnd{"manager_revoked_the_session_while_the_database_is_busy", hold_the_device_pass,
                 revoke_while_the_device_pass_waits, true},
        AgentEnd{"renewal_refused_after_the_manager_refused_the_token", nullptr, revoke_and_wake},
        AgentEnd{"renewal_refused_while_the_database_is_busy", nullptr, revoke_and_wake, true},
        AgentEnd{"renewal_refused_then_quit_while_the_database_is_busy", nullptr, revoke_and_wake,
                 true, false, true},
        AgentEnd{"renewal_refused_then_the_device_pass_met_the_revocation", hold_the_device_pass,
                 refuse_the_renewal_then_let_the_device_pass_meet_the_revocation},
        AgentEnd{"renewal_refused_for_the_session_stored_before_a_restart", nullptr,
                 revoke_and_wake, false, true}),
    ::testing::PrintToStringParamName());

// An agent started with nobody ever signed in, its start-up jobs at work: the device pass and the
// tool search's warm-up meet no session, and no end of one is told. (The start after an end, whose
// PII sync asks the manager too, is the last step of every end above.)
TEST_F(SessionEndTest, AStartWithNobodySignedInTellsNoEnd) {
  agent_.reset();
  sandbox_.extend_test_config({{"backgroundJobs", true}});
  ASSERT_NO_FATAL_FAILURE(execute("DELETE FROM app_setting WHERE key='toolSearchLastWarmError'"));
  ASSERT_NO_FATAL_FAILURE(start_agent());
  EXPECT_TRUE(
      eventually([&] { return invoke("tray_get_status")["value"]["sync"]["state"] == "signedOut"; },
                 seconds(60)))
      << "the device pass did not run";
  EXPECT_TRUE(eventually(
      [&] {
        return count(
                   "SELECT COUNT(*) FROM app_setting WHERE key='toolSearchLastWarmError' "
                   "AND value LIKE '%AUTH_REQUIRED%'") == 1;
      },
      seconds(60)))
      << "the tool search's warm-up did not run";
  EXPECT_EQ(emitted_count_since("auth-session-expired", 0), 0u) << events().dump();
}

// A sign-in over a running session that fails once its token set is in the vault (the token marker
// is refused): the agent is signed out, the runtime holds no token (neither the new set's nor the
// one it replaced), and the next start is signed out.
TEST_F(SessionEndTest, ASignInThatFailsHalfWayLeavesNothingServing) {
  ASSERT_NO_FATAL_FAILURE(sign_in(false));
  ASSERT_TRUE(eventually([&] { return runtime_search_on() == true; }, seconds(60)));
  ASSERT_NO_FATAL_FAILURE(
      execute("CREATE TRIGGER refuse_marker BEFORE INSERT ON auth_token "
              "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));

  const auto before = events().size();
  const auto login = invoke("auth_login");
  ASSERT_EQ(login["ok"], true) << login.dump();
  const auto browser = testbed_->control(
      "POST", "/sign-in", {{"url", login["value"]}, {"username", "alice"}, {"deliver", true}});
  ASSERT_EQ(browser.status, 200) << browser.body.dump();
  ASSERT_TRUE(eventually([&] { return emitted_since("auth-callback-error", before); }, seconds(60)))
      << events().dump();
  EXPECT_FALSE(emitted_since("auth-callback-success", before));
  const auto session_tokens = bearer_tokens_received();
  ASSERT_FALSE(session_tokens.empty()) << "the manager got no token of the session";

  EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));
  EXPECT_TRUE(eventually([&] { return runtime_search_on() == false; }, seconds(60)))
      << read_whole_file(sandbox_.agent_folder() / "logs" / "mcp-stdio-launcher.log");

  ASSERT_EQ(::kill(agent_->process.pid(), SIGKILL), 0);
  ASSERT_TRUE(agent_->process.wait(seconds(30)));
  const auto before_start = testbed_->last_request();
  ASSERT_NO_FATAL_FAILURE(start_agent());
  EXPECT_EQ(invoke("auth_is_authenticated"), (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(stored_session_rows(), 0);
  for (const auto& token : session_tokens) EXPECT_EQ(testbed_->requests_bearing(token, before_start), 0u);
}

}  // namespace
}  // namespace nuvari::testing
