#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "application/auth/auth_state.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/tool_search/tool_search_state.h"
#include "application/tool_search/tool_search_warm.h"
#include "fakes/loopback_port.h"
#include "fakes/mcp_runtime_fixture.h"
#include "fakes/testbed_session.h"
#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/runtime_config.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/headless/headless_shell.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/test_config_scope.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

// The warm-up as the running agent schedules it: a shell with the agent's shared objects, alice's
// token from the test organisation, the fixture's server with three tools, and the test
// configuration that sends the cloud API and the runtime's port to loopback. One testbed serves the
// whole suite.
class ToolSearchScheduleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_folder_ = new TempFolder;
    config_ = new TestConfigScope(json{{"mcpRuntimePort", unused_loopback_port()}}.dump());
    testbed_ = new TestbedProcess(config_->path());
    if (!testbed_->ready()) return;
    // With the testbed's keys, which it merged into the file.
    reload_test_config();
    TestbedSession session(*testbed_, suite_folder_->path());
    if (session.ready()) token_ = new std::string(*session.access_token_for_request());
  }
  static void TearDownTestSuite() {
    delete token_;
    delete testbed_;
    delete config_;
    delete suite_folder_;
  }

  void SetUp() override {
    ASSERT_TRUE(testbed_->ready()) << testbed_->error();
    ASSERT_NE(token_, nullptr) << "alice could not sign in";
    // As at the agent's entry: writing to a child that died is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    ::setenv("NUVARI_DESKTOP_NEXT_DB", database_path().c_str(), 1);
    ::setenv("NUVARI_CREDENTIAL_STORE", "file", 1);
    create_fixture_database(database_path());
    execute_sql(database_path(),
                "INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at) "
                "VALUES(102,10,'json','gives json','t','t')");

    auto shell = make_headless_shell(ApplicationContext{},
                                     ShellOptions{{"tool_search_tests"}, folder_.path()});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    auto auth = std::make_shared<AuthState>();
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
        (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch());
    ASSERT_TRUE(cache_auth_tokens(
        *auth, StoredTokens{*token_, {}, {}, expiry.count(), "", {}, {}, "nuvari-desktop"}));
    auto database = open_database(database_path());
    ASSERT_TRUE(database) << database.error();
    database_ = std::shared_ptr<DesktopDatabase>(std::move(*database));
    shell_->state().manage(auth);
    shell_->state().manage(database_);
    shell_->state().manage(
        std::shared_ptr<CredentialStore>(std::make_shared<MemoryCredentialStore>()));
    shell_->state().manage(std::make_shared<LogState>(LogState{folder_.path() / "logs"}));
    shell_->state().manage(std::make_shared<ToolSearchState>());
    shell_->state().manage(sidecar_);
    shell_->add_emit_observer([this](const std::string& event, const json& payload) {
      if (event != kRuntimeUpdateEvent) return;
      std::lock_guard lock(mutex_);
      updates_.push_back(payload.value("status", ""));
      updated_.notify_all();
    });
    // The loop delivers the shell's events; nothing else in this process uses it.
    loop_ = std::thread([this] { shell_->main_loop().run(); });
    ASSERT_EQ(testbed_->control("DELETE", "/requests").status, 200);
  }

  void TearDown() override {
    if (loop_.joinable()) {
      shell_->main_loop().quit(0);
      loop_.join();
    }
    // The shell lets running warm-ups finish; the runtime child they started goes after them.
    shell_.reset();
    stop_http_sidecar(*sidecar_);
    for (const char* name : {"XDG_DATA_HOME", "NUVARI_DESKTOP_NEXT_DB", "NUVARI_CREDENTIAL_STORE"})
      ::unsetenv(name);
  }

  std::filesystem::path database_path() const { return folder_.path() / "desktop-v2.sqlite3"; }

  // The statuses of the runtime updates once there are `count` of them (fewer after a minute).
  std::vector<std::string> await_updates(std::size_t count) {
    std::unique_lock lock(mutex_);
    updated_.wait_for(lock, std::chrono::minutes(1), [&] { return updates_.size() >= count; });
    return updates_;
  }

  json embedding_requests() {
    return testbed_->control("GET", "/requests?service=api&path=/v1/tool-search/embeddings").body;
  }

  std::optional<std::string> last_error() {
    return get_setting(*database_, kToolSearchLastWarmError).value();
  }

  static TempFolder* suite_folder_;
  static TestConfigScope* config_;
  static TestbedProcess* testbed_;
  static std::string* token_;

  TempFolder folder_;
  std::unique_ptr<ShellBase> shell_;
  std::shared_ptr<DesktopDatabase> database_;
  std::shared_ptr<McpHttpSidecarState> sidecar_ = std::make_shared<McpHttpSidecarState>();
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable updated_;
  std::vector<std::string> updates_;
};

// Whether `condition` holds within `timeout`, asked again every few milliseconds.
bool holds_within(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TempFolder* ToolSearchScheduleTest::suite_folder_ = nullptr;
TestConfigScope* ToolSearchScheduleTest::config_ = nullptr;
TestbedProcess* ToolSearchScheduleTest::testbed_ = nullptr;
std::string* ToolSearchScheduleTest::token_ = nullptr;

TEST_F(ToolSearchScheduleTest, OneRequestForThreeToolsCachesTheirVectorsAndPutsThemInForce) {
  ASSERT_TRUE(set_setting(*database_, kToolSearchLastWarmError, "old"));
  schedule_tool_search_warm(*shell_, 10);
  EXPECT_EQ(await_updates(1), std::vector<std::string>{"applied"});

  const auto requests = embedding_requests();
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0]["status"], 200);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + *token_);
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
            (json{{"model", "text-embedding-3-small"},
                  {"texts", {"echo echoes", "add adds", "json gives json"}}}));
  EXPECT_EQ(query_number(database_path(), "SELECT count(*) FROM mcp_tool_embedding_cache"), 3);
  EXPECT_FALSE(last_error());

  // The configuration the runtime now runs carries the service's vectors: unit vectors, one per
  // tool.
  MemoryCredentialStore store;
  auto runtime = build_runtime_config(*database_, store, std::nullopt, LogState{folder_.path()});
  ASSERT_TRUE(runtime) << runtime.error();
  const auto& embeddings = (*runtime)["toolEmbeddings"];
  ASSERT_EQ(embeddings.size(), 3u) << embeddings.dump();
  for (const auto& name : {"localtools__echo", "localtools__add", "localtools__json"}) {
    ASSERT_TRUE(embeddings.contains(name)) << name;
    double norm = 0;
    for (const auto& value : embeddings[name]) norm += value.get<double>() * value.get<double>();
    EXPECT_EQ(embeddings[name].size(), 64u) << name;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5) << name;
  }
  EXPECT_NE(embeddings["localtools__echo"], embeddings["localtools__add"]);
}

// A server asked for again while its warm-up asks the service (a sync changed its tools meanwhile)
// is warmed once more after that one, never beside it: the tool added during the request gets its
// vector too. Asks during one request make one more warm-up.
TEST_F(ToolSearchScheduleTest, AServerAskedForDuringItsWarmUpIsWarmedAgainAfterIt) {
  ASSERT_EQ(testbed_
                ->control("POST", "/replies",
                          {{"service", "api"},
                           {"path", "/v1/tool-search/embeddings"},
                           {"hold", true},
                           {"times", 1}})
                .status,
            200);
  schedule_tool_search_warm(*shell_, 10);
  ASSERT_TRUE(
      holds_within(std::chrono::seconds(20), [&] { return embedding_requests().size() == 1; }));
  execute_sql(database_path(),
              "INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at) "
              "VALUES(103,10,'sum','sums','t','t')");
  schedule_tool_search_warm(*shell_, 10);
  schedule_tool_search_warm(*shell_, 10);
  EXPECT_EQ(embedding_requests().size(), 1u) << "nothing asks beside the running warm-up";

  ASSERT_EQ(testbed_->control("DELETE", "/replies").status, 200);
  EXPECT_EQ(await_updates(2), (std::vector<std::string>{"applied", "applied"}));
  const auto requests = embedding_requests();
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(json::parse(requests[1]["body"].get<std::string>())["texts"],
            json::array({"sum sums"}));
  EXPECT_EQ(query_number(database_path(), "SELECT count(*) FROM mcp_tool_embedding_cache"), 4);

  // Once it has finished, scheduling starts a new warm-up: everything is cached, so it asks
  // nothing and still updates the runtime.
  ASSERT_TRUE(set_setting(*database_, kToolSearchLastWarmError, "old"));
  schedule_tool_search_warm(*shell_, 10);
  EXPECT_EQ(await_updates(3), (std::vector<std::string>{"applied", "applied", "applied"}));
  EXPECT_EQ(embedding_requests().size(), 2u);
  EXPECT_FALSE(last_error());
}

// Every dynamic-search server warms at start: at most `kWarmUpsAtOnce` ask the service at once,
// the others take their places as those end, and each server is warmed.
TEST_F(ToolSearchScheduleTest, WarmUpsAskTheServiceAFewAtATimeAndAllFinish) {
  constexpr int kMoreServers = 6;
  for (int i = 0; i < kMoreServers; ++i) {
    const auto id = std::to_string(11 + i);
    add_fixture_server(database_path(), 11 + i, "server" + id, "local" + id);
    execute_sql(database_path(), "INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at) "
                                 "VALUES(1" + id + "," + id + ",'tool" + id + "','tool " + id + "','t','t')");
  }
  ASSERT_EQ(testbed_
                ->control("POST", "/replies",
                          {{"service", "api"}, {"path", "/v1/tool-search/embeddings"}, {"hold", true}, {"times", 100}})
                .status,
            200);
  for (int id = 10; id <= 10 + kMoreServers; ++id) schedule_tool_search_warm(*shell_, id);
  const auto in_flight = [&] {
    std::size_t pending = 0;
    for (const auto& request : embedding_requests()) pending += request["status"].is_null();
    return pending;
  };
  ASSERT_TRUE(holds_within(std::chrono::seconds(20), [&] { return in_flight() == kWarmUpsAtOnce; }));
  // The others stay queued while the service holds the first ones.
  EXPECT_FALSE(holds_within(std::chrono::seconds(1), [&] { return embedding_requests().size() > kWarmUpsAtOnce; }))
      << embedding_requests().dump();

  ASSERT_EQ(testbed_->control("DELETE", "/replies").status, 200);
  EXPECT_TRUE(holds_within(std::chrono::minutes(1), [&] {
    return query_number(database_path(), "SELECT count(*) FROM mcp_tool_embedding_cache") == 3 + kMoreServers;
  }));
  EXPECT_EQ(embedding_requests().size(), 1u + kMoreServers);
  EXPECT_FALSE(last_error());
}

}  // namespace
}  // namespace nuvari::testing
