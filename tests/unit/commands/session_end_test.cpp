// Every end of the signed-in session, against the real MCP runtime that serves the session's
// tool-search token: afterwards neither the runtime child's configuration nor the record that a
// restart starts from holds the token, and a child killed then comes back without it.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../application_auth/auth_environment_double.h"
#include "application/auth/access_tokens.h"
#include "application/auth/account.h"
#include "application/auth/ended_tokens_mark.h"
#include "application/auth/token_storage.h"
#include "application/background_jobs/background_jobs.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/desktop_runtime/sidecar_supervision.h"
#include "commands/tray/sign_out.h"
#include "fakes/loopback_port.h"
#include "fakes/mcp_runtime_fixture.h"
#include "infrastructure/sqlite/connection.h"
#include "platform/core/task_pools.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/variable_scope.h"

namespace nuvari::testing {
namespace {

using std::chrono::seconds;

constexpr char kSessionToken[] = "session-access-token";

class SessionEndTest;

// One way a session ends, driven through the operation that meets it; the HTTP status is the
// provider's answer to a renewal (0: no renewal is asked). With the database busy, another
// process holds it until the runtime is told, so that the stored set's delete fails. An end that
// the agent meets, not the user's sign-out, is also told to the page and the tray, once: also where
// a request meets the emptied cache while the runtime is told.
struct SessionEnd {
  const char* name;
  int renewal_status;
  void (*end)(SessionEndTest& test);
  bool database_busy = false;
  bool met_by_the_agent = true;
  bool request_while_the_runtime_is_told = false;
};
void PrintTo(const SessionEnd& row, std::ostream* out) { *out << row.name; }

// A signed-in session whose access token the runtime child serves, the agent's runtime state
// holding that child, and the session's end wired to the runtime as the agent wires it.
class SessionEndTest : public AuthEnvironmentTest,
                       public ::testing::WithParamInterface<SessionEnd> {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AuthEnvironmentTest::SetUp());
    // As at the agent's entry: writing to a child that died is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    create_fixture_database(folder_.path() / "desktop-v2.sqlite3");
    // Valid for 200 s more: served to the runtime, and due for the periodic renewal (without a
    // lifetime of its own, 300 s before its end).
    const StoredTokens tokens{kSessionToken,
                              "refresh-1",
                              std::nullopt,
                              now() + 200,
                              "https://login.nuvari.test/token",
                              std::nullopt,
                              std::nullopt,
                              "nuvari-desktop"};
    auto saved = save_stored_tokens(*database_, *credentials_, *auth_, tokens, true);
    ASSERT_TRUE(saved) << saved.error();

    host_.port = unused_loopback_port();
    host_.log = LogState{folder_.path() / "logs"};
    host_.retry.longest = std::chrono::milliseconds(200);
    host_.build_runtime = [this, app = environment()]() mutable {
      return build_runtime_config_with_tool_search(app, folder_.path() / "logs", {});
    };
    auto started = start_http_sidecar(runtime_, host_);
    ASSERT_TRUE(started && *started) << (started ? "a child was held" : started.error());
    ASSERT_NE(applied_runtime().find(kSessionToken), std::string::npos) << applied_runtime();
  }

  void TearDown() override { stop_http_sidecar(runtime_); }

  // The session's operations as the agent runs them: the end's runtime update awaited on the
  // blocking pool, a sign-out's, whose failure stops the runtime.
  AuthEnvironment session() {
    AuthEnvironment app = environment();
    app.tray_state_changed = [this] { ++tray_state_changes_; };
    app.session_ended = [this] {
      ++runtime_told_;
      if (GetParam().request_while_the_runtime_is_told) {
        auto requests = cloud_request_context(environment());
        auto sent = send_cloud_request(*requests, "GET", "https://api.nuvari.test/v1/ping",
                                       std::nullopt, false);
        EXPECT_FALSE(sent) << "a request after the end found a token";
      }
      if (other_process_) {
        told_while_the_database_was_held_ = true;
        EXPECT_TRUE(other_process_->execute("ROLLBACK"));
        other_process_.reset();
      }
      (void)pools_.run_blocking<Result<void>>([this]() -> Result<Result<void>> {
        return update_http_sidecar_runtime(runtime_, host_, WhenUpdateFails::kStopRuntime);
      });
    };
    return app;
  }

  // The background jobs on this session; the jobs' other work finds nothing to do, and their
  // waits end at once, the first one only.
  BackgroundJobs jobs() {
    auto jobs = std::make_shared<BackgroundJobServices>();
    jobs->refresh_session_if_due = [app = session()]() mutable {
      return refresh_session_if_due(app);
    };
    jobs->refresh_connector_oauth_tokens = []() -> Result<bool> { return false; };
    jobs->upload_audit_logs = []() -> Result<FreeJson> {
      return FreeJson{{"synced", 0}, {"failed", 0}};
    };
    jobs->sync_catalog_pii_policies = []() -> Result<std::uint64_t> { return 0; };
    jobs->log = [](std::string_view, std::string_view, const std::optional<FreeJson>&) {};
    jobs->after = [waited = false](seconds, std::function<void()> next) mutable {
      if (!std::exchange(waited, true)) next();
    };
    return jobs;
  }

  // The held child's applied configuration, as JSON text; empty when none is held.
  std::string applied_runtime() {
    auto held = runtime_.sidecar.lock_even_if_poisoned();
    return *held ? write_json((*held)->last_applied_runtime) : "";
  }

  // The held child that runs, if any.
  std::optional<pid_t> running_child() {
    auto held = runtime_.sidecar.lock_even_if_poisoned();
    if (!runtime_runs(*held)) return std::nullopt;
    return (*held)->child->pid();
  }

  // Another process's write transaction, held from before the end until the runtime is told.
  void hold_the_database() {
    auto opened = sqlite::Connection::open(folder_.path() / "desktop-v2.sqlite3",
                                           sqlite::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->execute("BEGIN IMMEDIATE"));
    other_process_ = std::move(*opened);
  }

  // The session's set as a provider without refresh tokens leaves it: nothing can renew it.
  void drop_the_refresh_token() {
    auto tokens = load_cached_auth_tokens(*auth_, *database_, *credentials_);
    ASSERT_TRUE(tokens && *tokens);
    (*tokens)->refresh_token.reset();
    auto saved = save_stored_tokens(*database_, *credentials_, *auth_, **tokens, true);
    ASSERT_TRUE(saved) << saved.error();
  }

  // The notices the page got.
  std::size_t session_expired_notices() {
    std::size_t notices = 0;
    for (const auto& event : events()) notices += event.name == "auth-session-expired";
    return notices;
  }

  McpHttpSidecarState runtime_;
  SidecarHost host_;
  std::optional<sqlite::Connection> other_process_;
  std::atomic<int> runtime_told_{0};
  std::atomic<bool> told_while_the_database_was_held_{false};
  std::atomic<int> tray_state_changes_{0};
  TaskPools pools_{1};

 private:
  VariableScope database_path_{"NUVARI_DESKTOP_NEXT_DB",
                               (folder_.path() / "desktop-v2.sqlite3").string()};
  // The runtime's configuration reads the servers' secrets from a file store in the sandbox.
  VariableScope data_home_{"XDG_DATA_HOME", folder_.path().string()};
  VariableScope store_{"NUVARI_CREDENTIAL_STORE", "file"};
  VariableScope script_{"NUVARI_MCP_RUNTIME_TEST_SCRIPT", std::nullopt};
};

TEST_P(SessionEndTest, TheRuntimeKeepsNoTokenOfTheEndedSession) {
  const auto& row = GetParam();
  if (row.renewal_status != 0)
    server_->reply("POST", "/token", {row.renewal_status, R"({"error":"invalid_grant"})"});
  const auto session_child = running_child();
  ASSERT_TRUE(session_child);

  if (row.database_busy) {
    ASSERT_NO_FATAL_FAILURE(hold_the_database());
  }
  row.end(*this);

  EXPECT_GT(runtime_told_, 0) << "the runtime was told of the end";
  EXPECT_EQ(told_while_the_database_was_held_, row.database_busy);
  if (row.met_by_the_agent) {
    EXPECT_EQ(session_expired_notices(), 1u) << "the page was told of the end, once";
    EXPECT_GT(tray_state_changes_, 0) << "the tray was told of the end";
  } else {
    EXPECT_EQ(session_expired_notices(), 0u);
  }
  if (row.database_busy) {
    EXPECT_TRUE(read_ended_tokens_mark(database_->path()).has_value()) << "the set that stayed goes later";
  } else {
    EXPECT_FALSE(vault_tokens()) << "the session ended";
  }
  const auto serving = running_child();
  ASSERT_TRUE(serving) << "a runtime runs on without the session";
  EXPECT_EQ(applied_runtime().find(kSessionToken), std::string::npos) << applied_runtime();

  // A child that dies now comes back with what it last applied: nothing of the session.
  ASSERT_TRUE(signal_child_group(*serving, SIGKILL));
  std::optional<pid_t> restarted;
  for (const auto start = std::chrono::steady_clock::now(); !restarted || *restarted == *serving;
       restarted = running_child()) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, seconds(15)) << "no child came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(applied_runtime().find(kSessionToken), std::string::npos) << applied_runtime();
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, SessionEndTest,
    ::testing::Values(
        SessionEnd{"sign_out", 0,
                   [](SessionEndTest& test) {
                     SignOutEnvironment environment{
                         .app = test.session(),
                         .revert_tools = [] { return Result<std::vector<RevertFailure>>{}; },
                         .reset_device = [] {},
                     };
                     auto signed_out = sign_out(environment);
                     EXPECT_TRUE(signed_out) << signed_out.error();
                   },
                   false, false},
        SessionEnd{"manager_revoked_the_session", 0,
                   [](SessionEndTest& test) {
                     auto app = test.session();
                     auto expired = emit_auth_session_expired(app, test.session_generation());
                     ASSERT_TRUE(expired) << expired.error();
                     EXPECT_TRUE(*expired);
                   }},
        // The stored set's delete finds the database busy: the session has ended all the same.
        SessionEnd{"manager_revoked_the_session_while_the_database_is_busy", 0,
                   [](SessionEndTest& test) {
                     auto app = test.session();
                     auto expired = emit_auth_session_expired(app, test.session_generation());
                     ASSERT_TRUE(expired) << expired.error();
                     EXPECT_TRUE(*expired);
                   },
                   true},
        SessionEnd{"manager_revoked_the_session_while_a_request_meets_the_end", 0,
                   [](SessionEndTest& test) {
                     auto app = test.session();
                     auto expired = emit_auth_session_expired(app, test.session_generation());
                     ASSERT_TRUE(expired) << expired.error();
                     EXPECT_TRUE(*expired);
                   },
                   false, true, true},
        // A request that bore the session's token is answered after the end, and the next one
        // meets the emptied cache: the answer after the end lets no second notice out.
        SessionEnd{"manager_revoked_the_session_while_a_request_was_under_way", 0,
                   [](SessionEndTest& test) {
                     constexpr char kPing[] = "https://api.nuvari.test/v1/ping";
                     test.server_->reply("GET", "/v1/ping",
                                         ScriptedReply(200, "{}", "application/json", {},
                                                       ScriptedReply::Hold::kBeforeHead));
                     auto requests = cloud_request_context(test.session());
                     auto under_way = std::async(std::launch::async, [&] {
                       return send_cloud_request(*requests, "GET", kPing, std::nullopt, false);
                     });
                     while (test.server_->requests().empty()) std::this_thread::yield();
                     auto app = test.session();
                     auto expired = emit_auth_session_expired(app, test.session_generation());
                     ASSERT_TRUE(expired) << expired.error();
                     EXPECT_TRUE(*expired);
                     test.server_->release();
                     auto answered = under_way.get();
                     ASSERT_TRUE(answered) << answered.error();
                     EXPECT_EQ(answered->status, 200);
                     auto after = send_cloud_request(*requests, "GET", kPing, std::nullopt, false);
                     ASSERT_FALSE(after);
                     EXPECT_TRUE(is_auth_required_error(after.error())) << after.error();
                   }},
        // The renewal is refused first, and the device pass meets the manager's revocation after
        // it: one end.
        SessionEnd{"periodic_renewal_refused_then_the_manager_revoked_the_session", 401,
                   [](SessionEndTest& test) {
                     // The device pass took its token before the renewal was refused.
                     const auto pass_generation = test.session_generation();
                     run_session_refresh_loop(test.jobs());
                     auto app = test.session();
                     auto expired = emit_auth_session_expired(app, pass_generation);
                     ASSERT_TRUE(expired) << expired.error();
                     EXPECT_TRUE(*expired);
                   }},
        SessionEnd{"periodic_renewal_refused_401", 401,
                   [](SessionEndTest& test) { run_session_refresh_loop(test.jobs()); }},
        SessionEnd{"periodic_renewal_refused_401_while_the_database_is_busy", 401,
                   [](SessionEndTest& test) { run_session_refresh_loop(test.jobs()); }, true},
        SessionEnd{"resume_renewal_refused_403", 403,
                   [](SessionEndTest& test) { run_resume_recovery(*test.jobs()); }},
        // A request's token is renewed 30 s before its end.
        SessionEnd{"cloud_request_renewal_refused_400", 400,
                   [](SessionEndTest& test) {
                     test.clock_.advance(seconds(180));
                     auto requests = cloud_request_context(test.session());
                     auto sent = send_cloud_request(
                         *requests, "GET", "https://api.nuvari.test/v1/ping", std::nullopt, false);
                     ASSERT_FALSE(sent);
                     EXPECT_TRUE(is_auth_required_error(sent.error())) << sent.error();
                   }},
        // The manager refuses the token, and the renewal that follows is refused too.
        SessionEnd{"manager_refused_the_token_and_the_renewal_400", 400,
                   [](SessionEndTest& test) {
                     test.server_->reply("GET", "/v1/ping", {401, R"({"error":"revoked"})"});
                     auto requests = cloud_request_context(test.session());
                     auto sent = send_cloud_request(
                         *requests, "GET", "https://api.nuvari.test/v1/ping", std::nullopt, true);
                     ASSERT_FALSE(sent);
                     EXPECT_TRUE(is_auth_required_error(sent.error())) << sent.error();
                   }},
        // A set without a refresh token lapses (within 30 s of its end): it ends as a refused
        // renewal ends it.
        SessionEnd{"request_met_a_lapsed_set_without_refresh_token", 0,
                   [](SessionEndTest& test) {
                     ASSERT_NO_FATAL_FAILURE(test.drop_the_refresh_token());
                     test.clock_.advance(seconds(180));
                     auto requests = cloud_request_context(test.session());
                     auto sent = send_cloud_request(
                         *requests, "GET", "https://api.nuvari.test/v1/ping", std::nullopt, false);
                     ASSERT_FALSE(sent);
                     EXPECT_TRUE(is_auth_required_error(sent.error())) << sent.error();
                   }},
        SessionEnd{"periodic_job_met_a_lapsed_set_without_refresh_token", 0,
                   [](SessionEndTest& test) {
                     ASSERT_NO_FATAL_FAILURE(test.drop_the_refresh_token());
                     test.clock_.advance(seconds(180));
                     run_session_refresh_loop(test.jobs());
                   }},
        // A request that bore the token before it lapsed is answered 2xx after the end, and the
        // next one meets the emptied cache: the answer re-arms no second notice.
        SessionEnd{"set_without_refresh_token_lapsed_while_a_request_was_under_way", 0,
                   [](SessionEndTest& test) {
                     constexpr char kPing[] = "https://api.nuvari.test/v1/ping";
                     ASSERT_NO_FATAL_FAILURE(test.drop_the_refresh_token());
                     test.server_->reply("GET", "/v1/ping",
                                         ScriptedReply(200, "{}", "application/json", {},
                                                       ScriptedReply::Hold::kBeforeHead));
                     auto requests = cloud_request_context(test.session());
                     auto under_way = std::async(std::launch::async, [&] {
                       return send_cloud_request(*requests, "GET", kPing, std::nullopt, false);
                     });
                     while (test.server_->requests().empty()) std::this_thread::yield();
                     test.clock_.advance(seconds(180));
                     auto lapsed = send_cloud_request(*requests, "GET", kPing, std::nullopt, false);
                     ASSERT_FALSE(lapsed);
                     test.server_->release();
                     auto answered = under_way.get();
                     ASSERT_TRUE(answered) << answered.error();
                     EXPECT_EQ(answered->status, 200);
                     auto after = send_cloud_request(*requests, "GET", kPing, std::nullopt, false);
                     ASSERT_FALSE(after);
                     EXPECT_TRUE(is_auth_required_error(after.error())) << after.error();
                   }},
        SessionEnd{"page_command_renewal_refused_401", 401,
                   [](SessionEndTest& test) {
                     test.clock_.advance(seconds(180));
                     auto app = test.session();
                     auto authenticated = auth_is_authenticated(app);
                     ASSERT_TRUE(authenticated) << authenticated.error();
                     EXPECT_FALSE(*authenticated);
                   }}),
    ::testing::PrintToStringParamName());

// The periodic renewal is refused, and a sign-in completes right after, before the refresh job
// has looked at the refresh's answer: the page is told of the end once, by the end itself, and the
// new session keeps its stored set, its own end still to be told.
class SignInAfterARefusedRenewalTest : public AuthEnvironmentTest {};

TEST_F(SignInAfterARefusedRenewalTest, TheEndAloneIsToldAndTheNewSessionLivesOn) {
  const auto tokens = [this](const char* access) {
    return StoredTokens{
        access,       "refresh-1",  std::nullopt,    now() + 200, "https://login.nuvari.test/token",
        std::nullopt, std::nullopt, "nuvari-desktop"};
  };
  auto saved = save_stored_tokens(*database_, *credentials_, *auth_, tokens("ended"), true);
  ASSERT_TRUE(saved) << saved.error();
  server_->reply("POST", "/token", {401, R"({"error":"invalid_grant"})"});
  AuthEnvironment app = environment();
  app.session_ended = [] {};
  app.tray_state_changed = [] {};
  auto jobs = std::make_shared<BackgroundJobServices>();
  jobs->refresh_session_if_due = [&] {
    auto refreshed = refresh_session_if_due(app);
    auto signed_in =
        save_stored_tokens(*database_, *credentials_, *auth_, tokens("signed-in"), true);
    EXPECT_TRUE(signed_in) << signed_in.error();
    return refreshed;
  };
  jobs->refresh_connector_oauth_tokens = []() -> Result<bool> { return false; };
  jobs->log = [](std::string_view, std::string_view, const std::optional<FreeJson>&) {};
  jobs->after = [waited = false](seconds, std::function<void()> next) mutable {
    if (!std::exchange(waited, true)) next();
  };
  run_session_refresh_loop(jobs);

  std::size_t notices = 0;
  for (const auto& event : events()) notices += event.name == "auth-session-expired";
  EXPECT_EQ(notices, 1u) << "the end was told once";
  auto kept = load_cached_auth_tokens(*auth_, *database_, *credentials_);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, tokens("signed-in"));
  EXPECT_FALSE(auth_->session_expired_notified) << "the new session's end is still to be told";
}

}  // namespace
}  // namespace nuvari::testing
