#include "commands/tray/sign_out.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "application/auth/ended_tokens_mark.h"
#include "application/auth/token_storage.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/desktop_runtime/sidecar_supervision.h"
#include "fakes/loopback_port.h"
#include "fakes/mcp_runtime_fixture.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/core/task_pools.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/variable_scope.h"

namespace nuvari {
namespace {

constexpr const char* kEndSession = "https://login.example/realms/acme/session/end";
constexpr const char* kManagerUrl = "https://acme.orgs.example/t/acme";
// An unsigned ID token whose payload is {"sub":"user-1"}: enough for the subject reader.
constexpr const char* kIdToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.";

StoredTokens signed_in_tokens() {
  StoredTokens tokens;
  tokens.access_token = "access-1";
  tokens.refresh_token = "refresh 1/+";
  tokens.id_token = kIdToken;
  tokens.expires_at = 4'000'000'000;
  tokens.token_endpoint = "https://login.example/realms/acme/token";
  tokens.end_session_endpoint = kEndSession;
  tokens.client_id = "nuvari-desktop";
  return tokens;
}

// Answers every request with `outcome` and keeps what it was asked.
class RecordingHttpClient final : public HttpClient {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<HttpRequest> requests;
    Result<HttpResponse> outcome = HttpResponse{{204, {}}, ""};
  };
  explicit RecordingHttpClient(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  Result<HttpResponse> send(const HttpRequest& request) const override {
    std::lock_guard lock(record_->mutex);
    record_->requests.push_back(request);
    return record_->outcome;
  }

 private:
  std::shared_ptr<Record> record_;
};

// A signed-in session over a fresh database and a memory credential store; the revert, the device
// reset and the runtime update are recorded stand-ins.
class SignOutTest : public ::testing::Test {
 protected:
  void SetUp() override { open_session("desktop-v2"); }

  // A fresh agent state: its own database file, token cache, store and records.
  void open_session(const std::string& name) {
    auto opened = open_database(folder_.path() / (name + ".sqlite3"));
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::shared_ptr<DesktopDatabase>(std::move(*opened));
    auth_ = std::make_shared<AuthState>();
    credentials_ = std::make_shared<MemoryCredentialStore>();
    http_ = std::make_shared<RecordingHttpClient::Record>();
    device_resets_ = runtime_updates_ = 0;
    ASSERT_TRUE(set_setting(*database_, "managerUrl", kManagerUrl));
    ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
  }

  void sign_in(const StoredTokens& tokens) {
    auto saved = save_stored_tokens(*database_, *credentials_, *auth_, tokens, true);
    ASSERT_TRUE(saved) << saved.error();
  }

  SignOutEnvironment environment() {
    SignOutEnvironment environment;
    environment.app.auth = auth_;
    environment.app.database = database_;
    environment.app.credentials = credentials_;
    environment.app.http_client = [record = http_] {
      return std::make_unique<RecordingHttpClient>(record);
    };
    environment.revert_tools = [this] { return revert_outcome_; };
    environment.reset_device = [this] {
      ++device_resets_;
      tokens_at_device_reset_ = stored_token_set();
    };
    environment.app.session_ended = [this] { ++runtime_updates_; };
    return environment;
  }

  // Makes SQLite refuse deleting the rows that `when` selects in `table`.
  void refuse_deleting(const std::string& table, const std::string& when = "1") {
    auto done = database_->locked([&](sqlite::Connection& connection) {
      return connection.execute("CREATE TRIGGER refuse_" + table + " BEFORE DELETE ON " + table +
                                " WHEN " + when +
                                " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    });
    ASSERT_TRUE(done) << done.error();
  }

  bool stored_token_set() {
    auto count = database_->locked([](sqlite::Connection& connection) {
      return connection.query_int("SELECT COUNT(*) FROM secure_secret WHERE namespace='auth'");
    });
    return count.value_or(-1) > 0;
  }

  std::int64_t marker_rows() {
    return database_
        ->locked([](sqlite::Connection& connection) {
          return connection.query_int("SELECT COUNT(*) FROM auth_token");
        })
        .value_or(-1);
  }

  std::optional<std::string> setting(std::string_view key) {
    return get_setting(*database_, key).value_or("unreadable");
  }

  // The agent started again over `database` after a sign-out that left the token set stored: its
  // start deletes the set, and the runtime it starts serves the user's connections (a sign-out
  // keeps them) without the ended session's token.
  void expect_started_again_without_the_session(AuthEnvironment app,
                                                const std::filesystem::path& database,
                                                const std::filesystem::path& logs) {
    auto reopened = open_database(database);
    ASSERT_TRUE(reopened) << reopened.error();
    app.database = std::shared_ptr<DesktopDatabase>(std::move(*reopened));
    app.auth = std::make_shared<AuthState>();
    auto deleted = delete_ended_auth_tokens(*app.database, *app.auth);
    EXPECT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(stored_token_set());
    EXPECT_EQ(load_cached_auth_tokens(*app.auth, *app.database, *app.credentials).value(),
              std::nullopt);

    SidecarHost host;
    host.port = testing::unused_loopback_port();
    host.log = LogState{logs};
    host.build_runtime = [app, logs]() mutable {
      return build_runtime_config_with_tool_search(app, logs, {});
    };
    McpHttpSidecarState runtime;
    ASSERT_TRUE(start_http_sidecar(runtime, host));
    {
      auto held = runtime.sidecar.lock(kSidecarStatePoisoned);
      ASSERT_TRUE(held && **held);
      const auto& applied = (**held)->last_applied_runtime;
      EXPECT_FALSE(applied.contains("toolSearch")) << write_json(applied);
      ASSERT_EQ(applied["configs"].size(), 1u) << write_json(applied);
      EXPECT_EQ(applied["configs"][0]["name"], testing::kFixtureServer);
    }
    stop_http_sidecar(runtime);
  }

  std::vector<HttpRequest> requests() {
    std::lock_guard lock(http_->mutex);
    return http_->requests;
  }

  testing::TempFolder folder_;
  std::shared_ptr<DesktopDatabase> database_;
  std::shared_ptr<AuthState> auth_;
  std::shared_ptr<MemoryCredentialStore> credentials_;
  std::shared_ptr<RecordingHttpClient::Record> http_;
  Result<std::vector<RevertFailure>> revert_outcome_ = std::vector<RevertFailure>{};
  int device_resets_ = 0;
  bool tokens_at_device_reset_ = false;
  int runtime_updates_ = 0;
};

TEST_F(SignOutTest, TheProviderGetsTheSessionsFormOnlyWhenItCanEndIt) {
  struct Case {
    const char* name;
    void (*change)(StoredTokens&);
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"all_tokens", [](StoredTokens&) {},
       "client_id=nuvari-desktop&refresh_token=refresh+1%2F%2B&id_token_hint=" +
           std::string(kIdToken)},
      {"no_id_token", [](StoredTokens& t) { t.id_token.reset(); },
       "client_id=nuvari-desktop&refresh_token=refresh+1%2F%2B"},
      {"no_refresh_token", [](StoredTokens& t) { t.refresh_token.reset(); }, std::nullopt},
      {"no_end_session_endpoint", [](StoredTokens& t) { t.end_session_endpoint.reset(); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(c.name);
    StoredTokens tokens = signed_in_tokens();
    c.change(tokens);
    sign_in(tokens);
    auto environment = this->environment();
    auto result = sign_out(environment);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->revert_failures.empty());
    const auto sent = requests();
    if (!c.body) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].url, kEndSession);
      EXPECT_EQ(sent[0].body, c.body);
      EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(10'000));
      EXPECT_TRUE(std::holds_alternative<std::monostate>(sent[0].auth));
    }
    EXPECT_FALSE(stored_token_set());
    EXPECT_EQ(marker_rows(), 0);
    EXPECT_EQ(setting("authSubject"), std::nullopt);
  }
}

TEST_F(SignOutTest, AProviderThatCannotBeReachedDoesNotStopTheSignOut) {
  sign_in(signed_in_tokens());
  const auto login = PendingLogin::create();
  ASSERT_TRUE(begin_pending_login(*auth_, login));
  http_->outcome = fail("Couldn't connect to server");
  revert_outcome_ = std::vector<RevertFailure>{{"codex", "書けませんでした"}};
  auto environment = this->environment();

  auto result = sign_out(environment);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->revert_failures.size(), 1u);
  EXPECT_EQ(result->revert_failures[0].tool, "codex");
  EXPECT_TRUE(login.cancelled());
  EXPECT_FALSE(stored_token_set());
  EXPECT_EQ(setting("lastManagerUrl"), kManagerUrl);
  EXPECT_EQ(setting("managerUrl"), std::nullopt);
  EXPECT_EQ(setting("hasCompletedInitialProfileSetup"), "false");
  EXPECT_EQ(device_resets_, 1);
  EXPECT_FALSE(tokens_at_device_reset_);  // the device side goes after the session's tokens
  EXPECT_EQ(runtime_updates_, 1);
}

TEST_F(SignOutTest, AFailedRevertLeavesTheUserSignedIn) {
  sign_in(signed_in_tokens());
  revert_outcome_ = fail("database lock poisoned");
  auto environment = this->environment();

  auto result = sign_out(environment);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "database lock poisoned");
  EXPECT_TRUE(stored_token_set());
  EXPECT_EQ(marker_rows(), 1);
  EXPECT_EQ(setting("managerUrl"), kManagerUrl);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(device_resets_, 0);
  EXPECT_EQ(runtime_updates_, 0);
}

// Each failing step: what still happens, and which error is answered.
TEST_F(SignOutTest, TheFirstFailingStepIsAnsweredAfterEveryStepThatStillRuns) {
  struct Case {
    const char* name;
    const char* table;
    const char* when;
    bool token_set_left;
    bool marker_and_subject_left;
    // What the answer holds: the sign-out's own words (and nothing else) where the set stays for
    // a later delete.
    const char* error;
    // The mark beside the database cannot be written either (its name is too long here).
    bool mark_unwritable = false;
  };
  const Case cases[] = {
      // The set is kept, so nothing that would let a later sign-in mistake it for its own is
      // forgotten either.
      {"tokens_not_deleted", "secure_secret", "OLD.namespace='auth'", true, true,
       kSignOutNotFinished},
      {"tokens_not_deleted_nor_marked", "secure_secret", "OLD.namespace='auth'", true, true,
       kSignOutNotFinished, true},
      // The set goes with its records in one transaction, or stays with them.
      {"marker_not_deleted", "auth_token", "1", true, true, kSignOutNotFinished},
      {"profile_not_reset", "app_setting", "OLD.key='managerUrl'", false, false,
       "refused by the test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark_suffix = std::string(".sqlite3.tokens-to-delete");
    open_session(c.mark_unwritable ? std::string(NAME_MAX - mark_suffix.size() + 1, 'u') : c.name);
    sign_in(signed_in_tokens());
    refuse_deleting(c.table, c.when);
    auto environment = this->environment();

    auto result = sign_out(environment);
    ASSERT_FALSE(result);
    if (c.error == std::string_view(kSignOutNotFinished)) {
      EXPECT_EQ(result.error(), kSignOutNotFinished);
      EXPECT_EQ(read_ended_tokens_mark(database_->path()).has_value(), !c.mark_unwritable);
    } else {
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
    EXPECT_EQ(stored_token_set(), c.token_set_left);
    EXPECT_EQ(marker_rows() == 1, c.marker_and_subject_left);
    EXPECT_EQ(setting("authSubject").has_value(), c.marker_and_subject_left);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(device_resets_, 1);
    EXPECT_EQ(setting("lastManagerUrl"), kManagerUrl);
    EXPECT_EQ(runtime_updates_, 1);
    if (!c.token_set_left) continue;
    // The agent's end deletes the set that stayed, marked or not.
    auto done = database_->locked([&](sqlite::Connection& connection) {
      return connection.execute(std::string("DROP TRIGGER refuse_") + c.table);
    });
    ASSERT_TRUE(done) << done.error();
    auto deleted = delete_ended_auth_tokens(*database_, *auth_);
    EXPECT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(stored_token_set());
  }
}

// A sign-out against the real MCP runtime, serving the signed-in session's tool-search token before
// it: whatever fails on the sign-out's way, neither a runtime left running nor the record of the
// one that was stopped holds that token afterwards.
TEST_F(SignOutTest, TheRuntimeKeepsNothingOfTheSessionWhateverFails) {
  // As at the agent's entry: writing to a child that died is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    // The sign-out's configuration build throws, as an allocation that fails does.
    bool build_throws;
    // Another process holds the database's write lock while the token set is deleted.
    bool database_busy;
    // The step after the delete (the device's reset) throws, as an allocation that fails does.
    bool step_throws;
    // What the sign-out answers: none for success, else a part of its error.
    std::optional<std::string> error;
    // Whether a runtime runs once the sign-out is over.
    bool runtime_runs_after;
  };
  const Case cases[] = {
      // The exception fails the state's lock: the runtime is stopped, and none starts again.
      {"the_runtime_build_throws", true, false, false, std::nullopt, false},
      // The set stays stored until the next start, and the sign-out says so in its own words, yet
      // the runtime goes on without its token.
      {"the_token_delete_finds_the_database_busy", false, true, false, kSignOutNotFinished, true},
      // The exception is the command's error answer (as its dispatch makes it), and the session
      // it cut short has ended in the runtime all the same.
      {"a_step_after_the_delete_throws", false, false, true, "std::bad_alloc", true},
  };
  const std::filesystem::path logs = folder_.path() / "com.nuvari.desktop.v2" / "logs";
  // The runtime's configuration reads the servers' secrets from a file store in the sandbox.
  testing::VariableScope data_home("XDG_DATA_HOME", folder_.path().string());
  testing::VariableScope store("NUVARI_CREDENTIAL_STORE", "file");
  testing::VariableScope script("NUVARI_MCP_RUNTIME_TEST_SCRIPT", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(c.name);
    const std::filesystem::path database = folder_.path() / (std::string(c.name) + ".sqlite3");
    // The runtime's configuration is built from this session's database.
    testing::VariableScope database_variable("NUVARI_DESKTOP_NEXT_DB", database.string());
    testing::create_fixture_database(database);
    sign_in(signed_in_tokens());

    auto environment = this->environment();
    std::atomic<bool> build_throws = false;
    SidecarHost host;
    host.port = testing::unused_loopback_port();
    host.log = LogState{logs};
    host.retry.longest = std::chrono::milliseconds(200);
    host.build_runtime = [&build_throws, app = environment.app,
                          &logs]() mutable -> Result<FreeJson> {
      if (build_throws) throw std::bad_alloc();
      return build_runtime_config_with_tool_search(app, logs, {});
    };
    TaskPools pools(1);
    McpHttpSidecarState runtime;
    ASSERT_TRUE(start_http_sidecar(runtime, host));
    pid_t session_child = -1;
    {
      auto held = runtime.sidecar.lock(kSidecarStatePoisoned);
      ASSERT_TRUE(held && **held);
      session_child = (**held)->child->pid();
      ASSERT_EQ((**held)->last_applied_runtime["toolSearch"]["bearerToken"], "access-1");
    }
    // As the agent runs it: awaited on the blocking pool, its answer dropped (app.log has it).
    environment.app.session_ended = [&pools, &runtime, &host] {
      (void)pools.run_blocking<Result<void>>([&runtime, &host]() -> Result<Result<void>> {
        return update_http_sidecar_runtime(runtime, host, WhenUpdateFails::kStopRuntime);
      });
    };
    std::optional<sqlite::Connection> other_process;
    if (c.database_busy) {
      auto opened = sqlite::Connection::open(database, sqlite::OpenMode::kReadWriteCreate);
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_TRUE(opened->execute("BEGIN IMMEDIATE"));
      other_process = std::move(*opened);
    }
    // The device's reset comes right after the token set's delete: the other process lets go
    // then, so that only the delete finds the database busy.
    environment.reset_device = [&other_process, &c, reset = environment.reset_device] {
      if (other_process) {
        EXPECT_TRUE(other_process->execute("ROLLBACK"));
      }
      if (c.step_throws) throw std::bad_alloc();
      reset();
    };
    build_throws = c.build_throws;
    auto result = [&environment]() -> Result<SignOutResult> {
      try {
        return sign_out(environment);
      } catch (const std::exception& error) {
        return fail(error.what());
      }
    }();
    build_throws = false;

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(*c.error), std::string::npos) << result.error();
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    {
      auto held = runtime.sidecar.lock_even_if_poisoned();
      const std::string kept = *held ? write_json((*held)->last_applied_runtime) : "";
      EXPECT_EQ(kept.find("access-1"), std::string::npos) << kept;
      EXPECT_EQ(runtime_runs(*held), c.runtime_runs_after);
      // A runtime that still runs is the one whose configuration was just looked at.
      if (::kill(session_child, 0) == 0) {
        EXPECT_TRUE(*held && (*held)->child->pid() == session_child) << "an unheld child runs";
      }
    }
    stop_http_sidecar(runtime);
    if (c.database_busy) expect_started_again_without_the_session(environment.app, database, logs);
  }
}

}  // namespace
}  // namespace nuvari
