#include "application/desktop_runtime/http_sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "application/desktop_runtime/runtime_launch.h"
#include "application/desktop_runtime/runtime_port.h"
#include "application/desktop_runtime/runtime_stream.h"
#include "application/desktop_runtime/sidecar_supervision.h"
#include "application/tray/tray_events.h"
#include "fakes/loopback_port.h"
#include "fakes/mcp_runtime_fixture.h"
#include "fakes/other_account_port.h"
#include "platform/folders.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// What the tests' configuration builds answer when told to fail, as a busy database would.
constexpr std::string_view kBuildFailure = "database is locked";

// A minimal Streamable HTTP MCP client: JSON or one SSE message per reply.
class HttpMcpClient {
 public:
  explicit HttpMcpClient(std::uint16_t port,
                         std::chrono::seconds read_timeout = std::chrono::seconds(5))
      : client_("127.0.0.1", port) {
    client_.set_read_timeout(read_timeout);
  }

  nlohmann::json post(const nlohmann::json& message) {
    httplib::Headers headers = {{"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) headers.emplace("Mcp-Session-Id", session_);
    auto reply = client_.Post("/mcp", headers, message.dump(), "application/json");
    if (!reply) return nullptr;
    if (reply->has_header("Mcp-Session-Id")) session_ = reply->get_header_value("Mcp-Session-Id");
    std::string body = reply->body;
    if (const auto data = body.find("data: "); data != std::string::npos) {
      body = body.substr(data + 6, body.find('\n', data) - data - 6);
    }
    return nlohmann::json::parse(body, nullptr, false);
  }

  nlohmann::json request(int id, const std::string& method, const nlohmann::json& params) {
    return post({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  }

  void initialize() {
    auto reply = request(1, "initialize",
                         {{"protocolVersion", "2025-03-26"},
                          {"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", "sidecar-test"}, {"version", "1"}}}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

 private:
  httplib::Client client_;
  std::string session_;
};

class HttpSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As at the agent's entry: writing to a child that died is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    ::setenv("NUVARI_DESKTOP_NEXT_DB", database().c_str(), 1);
    ::setenv("NUVARI_CREDENTIAL_STORE", "file", 1);
    ::unsetenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT");
    testing::create_fixture_database(database());
    host_.port = testing::unused_loopback_port();
    host_.log = LogState{logs()};
    host_.emit = [this](std::string_view event, FreeJson payload) {
      if (event == kTrayStateChanged) {
        ++tray_state_changes_;
        return;
      }
      EXPECT_EQ(event, kRuntimeUpdateEvent);
      statuses_.push_back(payload["status"]);
    };
    host_.build_runtime = [this]() -> Result<FreeJson> {
      if (build_throws_) throw std::bad_alloc();
      if (build_fails_) return fail(std::string(kBuildFailure));
      auto database = open_agent_database();
      if (!database) return fail(database.error());
      auto runtime = build_runtime_config_from(**database, std::nullopt, logs());
      if (!runtime) return runtime;
      (*runtime)["revision"] = revision_.load();
      if (signed_in_) add_session_parts(*runtime);
      return runtime;
    };
  }
  void TearDown() override {
    stop_http_sidecar(state_);
    for (const char* name : {"XDG_DATA_HOME", "NUVARI_DESKTOP_NEXT_DB", "NUVARI_CREDENTIAL_STORE",
                             "NUVARI_MCP_RUNTIME_TEST_SCRIPT"}) {
      ::unsetenv(name);
    }
  }

  // What a signed-in session adds: the tool-search block with the user's token and a connector
  // whose credentials are the session's (its upstream is never called here).
  static void add_session_parts(FreeJson& runtime) {
    runtime["toolSearch"] = FreeJson{{"bearerToken", "session-access-token"},
                                     {"endpoint", "http://127.0.0.1:9/v1/tool-search/embeddings"},
                                     {"model", "text-embedding-3-small"}};
    runtime["configs"].push_back(FreeJson{{"name", "connector"},
                                          {"transportType", "STREAMABLE_HTTP"},
                                          {"url", "http://127.0.0.1:9/mcp"},
                                          {"authType", "BEARER"},
                                          {"headers", {{"Authorization", "Bearer session-connector-token"}}},
                                          {"sensitiveValues", {"session-connector-token"}}});
  }
  // The held child's configuration holds nothing of a signed-in session.
  void expect_no_session_parts() {
    held([](std::optional<McpHttpSidecar>& sidecar) {
      ASSERT_TRUE(sidecar);
      expect_nothing_of_the_session_in(sidecar);
    });
  }
  // Whatever the slot keeps, a stopped child's record included, holds nothing of a signed-in
  // session.
  static void expect_nothing_of_the_session_in(const std::optional<McpHttpSidecar>& sidecar) {
    if (!sidecar) return;
    const std::string applied = write_json(sidecar->last_applied_runtime);
    EXPECT_EQ(applied.find("session-"), std::string::npos) << applied;
  }
  // Waits until the launcher log holds `line`, for at most `limit`.
  void await_launcher_line(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto start = std::chrono::steady_clock::now();
    while (file("mcp-stdio-launcher.log").find(line) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, limit) << file("mcp-stdio-launcher.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // How many times the log `name` holds `part`.
  std::size_t count_in(const std::string& name, const std::string& part) const {
    const std::string text = file(name);
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  fs::path database() const { return folder_.path() / "desktop-v2.sqlite3"; }
  fs::path logs() const { return folder_.path() / "com.nuvari.desktop.v2" / "logs"; }
  std::string file(const std::string& name) const { return read_file(logs() / name).value_or(""); }

  // Looks at the held child under the state's lock.
  template <class Look>
  void held(Look look) {
    auto sidecar = state_.sidecar.lock(kSidecarStatePoisoned);
    ASSERT_TRUE(sidecar);
    look(**sidecar);
  }

  pid_t held_pid() {
    pid_t pid = -1;
    held([&](std::optional<McpHttpSidecar>& sidecar) {
      ASSERT_TRUE(sidecar);
      pid = sidecar->child->pid();
    });
    return pid;
  }

  void expect_listening() {
    HttpMcpClient client(host_.port);
    client.initialize();
    auto listed = client.request(2, "tools/list", nlohmann::json::object());
    EXPECT_EQ(listed["result"]["tools"].size(), 2u) << listed.dump();
  }

  // Kills the held child's whole group with SIGKILL and waits for the agent's side to have reaped
  // it; then a client connects while the next child may not be there yet and must be answered all
  // the same, within 10 s of the kill.
  void kill_and_expect_served_again(int revision = 1) {
    const pid_t first = held_pid();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::signal_child_group(first, SIGKILL));
    const std::string ended =
        "[WARN] MCP HTTP sidecar ended unexpectedly: the runtime child ended with exit code 137";
    while (file("mcp-stdio-launcher.log").find(ended) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10))
          << file("mcp-stdio-launcher.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HttpMcpClient client(host_.port, std::chrono::seconds(10));
    client.initialize();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
    EXPECT_NE(held_pid(), first);
    held([&](std::optional<McpHttpSidecar>& sidecar) {
      EXPECT_EQ(sidecar->last_applied_runtime["revision"], revision);
    });
  }

  testing::TempFolder folder_;
  McpHttpSidecarState state_;
  SidecarHost host_;
  std::vector<std::string> statuses_;
  // The `tray-state-changed` events, emitted by the supervisor's thread as well.
  std::atomic<int> tray_state_changes_ = 0;
  // Read by the supervisor's starts as well.
  std::atomic<bool> build_fails_ = false;
  // As an allocation that fails while the lock is held.
  std::atomic<bool> build_throws_ = false;
  std::atomic<int> revision_ = 1;
  std::atomic<bool> signed_in_ = false;
};

TEST_F(HttpSidecarTest, StartsOnceServesClientsAndRecordsEachCallAsOneAuditRow) {
  ASSERT_EQ(start_http_sidecar(state_, host_).value_or(false), true);
  const pid_t pid = held_pid();
  EXPECT_EQ(start_http_sidecar(state_, host_).value_or(true), false);
  held([&](std::optional<McpHttpSidecar>& sidecar) {
    EXPECT_EQ(sidecar->child->pid(), pid);
    EXPECT_EQ(sidecar->next_generation, 2u);
    EXPECT_EQ(sidecar->last_applied_runtime["revision"], 1);
  });

  HttpMcpClient client(host_.port);
  client.initialize();
  auto called = client.request(2, "tools/call", {{"name", "localtools__echo"}, {"arguments", {{"text", "hi"}}}});
  EXPECT_EQ(called["result"]["content"][0]["text"], "hi") << called.dump();
  client.request(3, "tools/call", {{"name", "localtools__add"}, {"arguments", {{"a", 1}, {"b", 2}}}});
  // The audit lines come through the reader thread: once the child has stopped, the closing of
  // the acknowledgement channel tells that the reader has handled its last line.
  held([](std::optional<McpHttpSidecar>& sidecar) {
    sidecar->child->stop();
    while (sidecar->acks.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
    }
  });
  EXPECT_EQ(testing::query_number(database(), "SELECT count(*) FROM audit_log"), 2);
  const std::string launcher = file("mcp-stdio-launcher.log");
  EXPECT_NE(launcher.find("[INFO] MCP HTTP sidecar listening on 127.0.0.1:" + std::to_string(host_.port) + "\n"),
            std::string::npos)
      << launcher;
  EXPECT_NE(launcher.find("[INFO] Desktop v2 MCP HTTP proxy listening on "), std::string::npos);
}

TEST_F(HttpSidecarTest, AnUpdateAppliesTheNextGenerationOrStartsAChildWhenNoneIsHeld) {
  ASSERT_TRUE(update_http_sidecar_runtime(state_, host_));
  revision_ = 2;
  ASSERT_TRUE(update_http_sidecar_runtime(state_, host_));
  held([&](std::optional<McpHttpSidecar>& sidecar) {
    EXPECT_EQ(sidecar->next_generation, 3u);
    EXPECT_EQ(sidecar->last_applied_runtime["revision"], 2);
  });
  EXPECT_EQ(statuses_, (std::vector<std::string>{"applied", "applied"}));
  expect_listening();
}

TEST_F(HttpSidecarTest, ARefusedConfigurationRestoresTheLastAppliedOneInANewChild) {
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "refuse:2", 1);
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const pid_t first = held_pid();
  revision_ = 2;
  auto updated = update_http_sidecar_runtime(state_, host_);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), kRuntimeRejected);
  EXPECT_NE(held_pid(), first);
  held([&](std::optional<McpHttpSidecar>& sidecar) {
    EXPECT_EQ(sidecar->next_generation, 2u);
    EXPECT_EQ(sidecar->last_applied_runtime["revision"], 1);
  });
  EXPECT_EQ(statuses_, (std::vector<std::string>{"failed"}));
  const std::string app_log = file("app.log");
  EXPECT_NE(app_log.find(R"("context":{"error":"MCP runtimeの検証に失敗しました"},"level":"warn",)"
                         R"("message":"MCP runtime update failed; previous runtime remains active")"),
            std::string::npos)
      << app_log;
  expect_listening();
}

TEST_F(HttpSidecarTest, ARestoreThatFailsTooGivesBothMessagesAndTheNextUpdateStartsItsOwnConfiguration) {
  // The first child refuses the new configuration; every child started after it refuses its first.
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "refuse:2", 1);
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const pid_t first = held_pid();
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "refuse:*", 1);
  revision_ = 2;
  auto updated = update_http_sidecar_runtime(state_, host_);
  ASSERT_FALSE(updated);
  const std::string combined =
      std::string(kRuntimeRejected) + "; 旧runtimeの復元にも失敗しました: " + std::string(kRuntimeRejected);
  EXPECT_EQ(updated.error(), combined);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"failed"}));
  // No runtime runs now, and app.log does not claim that one does.
  const std::string app_log = file("app.log");
  EXPECT_NE(app_log.find(R"("context":{"error":")" + combined + R"("},"level":"warn",)"
                         R"("message":"MCP runtime update failed; no runtime is running")"),
            std::string::npos)
      << app_log;
  EXPECT_EQ(app_log.find("previous runtime remains active"), std::string::npos) << app_log;
  // The record of the stopped child stays: a start changes nothing.
  EXPECT_EQ(held_pid(), first);
  EXPECT_NE(::kill(first, 0), 0) << "the first child still runs";
  EXPECT_EQ(start_http_sidecar(state_, host_).value_or(true), false);

  // The next update finds the child gone and starts one with its own configuration.
  ::unsetenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT");
  revision_ = 3;
  auto next = update_http_sidecar_runtime(state_, host_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(held_pid(), first);
  held([&](std::optional<McpHttpSidecar>& sidecar) { EXPECT_EQ(sidecar->last_applied_runtime["revision"], 3); });
  EXPECT_EQ(statuses_, (std::vector<std::string>{"failed", "applied"}));
  expect_listening();
}

TEST_F(HttpSidecarTest, ARestoreAfterARefusedConfigurationKeepsThePortFromAnotherAccount) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another uid";
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "refuse:2", 1);
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const pid_t first = held_pid();
  revision_ = 2;
  testing::OtherAccountPort taker(host_.port, testing::OtherAccountPort::Mode::kTake);
  EXPECT_FALSE(update_http_sidecar_runtime(state_, host_));
  const std::string tries = taker.finish();
  EXPECT_NE(held_pid(), first);
  EXPECT_TRUE(tries.starts_with("tries=") && tries.ends_with(" listened=0")) << tries;
  expect_listening();
}

TEST_F(HttpSidecarTest, AChildKilledWithSigkillIsStartedAgainAndTheClientsMeanwhileWaitForIt) {
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  kill_and_expect_served_again();
  expect_listening();
  // And again: the delay grows, the child still comes back.
  kill_and_expect_served_again();
  EXPECT_TRUE(statuses_.empty());
}

TEST_F(HttpSidecarTest, AChildThatCannotBeStartedAgainIsGivenUpAfterFiveTriesInARowAndLogged) {
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  // Every child started from here on ends as its configuration arrives.
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "exit:1:4", 1);
  ASSERT_TRUE(testing::signal_child_group(held_pid(), SIGKILL));
  // The tries wait 0.25, 0.5, 1, 2 and 4 s before they start.
  const std::string given_up =
      "[WARN] MCP HTTP sidecar is not running: started again 5 times in a row "
      "without staying up: " +
      std::string(kRuntimeAckTimedOut) + "\n";
  const auto killed = std::chrono::steady_clock::now();
  while (file("mcp-stdio-launcher.log").find(given_up) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(60))
        << file("mcp-stdio-launcher.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(
      count_in("mcp-stdio-launcher.log", "[WARN] MCP HTTP sidecar could not be started again: "),
      5u)
      << file("mcp-stdio-launcher.log");
  EXPECT_NE(file("app.log").find(R"("message":"MCP HTTP sidecar ended and was not started again")"),
            std::string::npos)
      << file("app.log");
  // The next update finds no child running and starts one with the new configuration.
  ::unsetenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT");
  revision_ = 2;
  EXPECT_TRUE(update_http_sidecar_runtime(state_, host_));
  held([&](std::optional<McpHttpSidecar>& sidecar) { EXPECT_EQ(sidecar->last_applied_runtime["revision"], 2); });
  expect_listening();
}

// Given up, the supervisor starts a child again on its own, after the longest wait (here short),
// with a configuration built then.
TEST_F(HttpSidecarTest, AfterTheRestartsAreGivenUpAChildIsStartedAgainWithoutAnUpdate) {
  host_.retry.first_restart = std::chrono::milliseconds(10);
  host_.retry.restarts_in_row = 2;
  host_.retry.longest = std::chrono::milliseconds(300);
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "exit:1:4", 1);
  revision_ = 2;  // only a start with a configuration built anew has it
  ASSERT_TRUE(testing::signal_child_group(held_pid(), SIGKILL));
  await_launcher_line("[WARN] MCP HTTP sidecar is not running: started again 2 times in a row");
  ::unsetenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT");
  // The clients that connected meanwhile wait in the port's queue until a child serves them.
  HttpMcpClient client(host_.port, std::chrono::seconds(30));
  client.initialize();
  held([&](std::optional<McpHttpSidecar>& sidecar) {
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->last_applied_runtime["revision"], 2);
  });
  EXPECT_TRUE(statuses_.empty()) << "no update ran";
}

// A runtime that ends soon after each start, as one that crashes on some input would: once its
// restarts are given up, each of the supervisor's tries starts one child, which is given up at once
// when it ends early again, and the launcher log and app.log have the give-up once. A child that
// stays up for `steady_run` earns the next one its restarts again.
TEST_F(HttpSidecarTest, AfterAGiveUpEachTryStartsOneChildUntilOneStaysUp) {
  host_.retry.first_restart = std::chrono::milliseconds(10);
  host_.retry.restarts_in_row = 2;
  // Longer than the longest start that succeeds (5 s for the configuration's answer, 5 s for the
  // listening line, from the launch), so that a child killed as soon as it serves has never stayed
  // up for it, however loaded the machine.
  host_.retry.steady_run = std::chrono::seconds(15);
  host_.retry.longest = std::chrono::milliseconds(200);
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const std::string ended = "[WARN] MCP HTTP sidecar ended unexpectedly: ";
  const std::string given_up =
      "[WARN] MCP HTTP sidecar is not running: started again 2 times in a row";
  // Each child is killed as soon as it serves, until six have ended: the first child and its two
  // restarts, then one child for each of three tries. The row of restarts a child started with
  // tells a restart (one more than the child before it) from a try's child, which goes on with
  // the row given up at. The supervisor logs a child's end and its give-up under the state's lock,
  // so that what the loop reads there is whole.
  std::set<pid_t> killed;
  std::vector<unsigned> rows;
  const auto begun = std::chrono::steady_clock::now();
  for (bool six_ended = false; !six_ended;) {
    ASSERT_LT(std::chrono::steady_clock::now() - begun, std::chrono::minutes(2))
        << file("mcp-stdio-launcher.log");
    held([&](std::optional<McpHttpSidecar>& sidecar) {
      six_ended = count_in("mcp-stdio-launcher.log", ended) >= 6;
      if (six_ended || !sidecar || killed.contains(sidecar->child->pid())) return;
      ASSERT_LT(std::chrono::steady_clock::now() - sidecar->started_at, host_.retry.steady_run);
      ASSERT_TRUE(testing::signal_child_group(sidecar->child->pid(), SIGKILL));
      killed.insert(sidecar->child->pid());
      rows.push_back(sidecar->restarts_in_row);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rows, (std::vector<unsigned>{0, 1, 2, 2, 2, 2})) << file("mcp-stdio-launcher.log");
  // Given up four times, the same way: one line in each log.
  EXPECT_EQ(count_in("mcp-stdio-launcher.log", given_up), 1u) << file("mcp-stdio-launcher.log");
  EXPECT_EQ(count_in("app.log", R"("message":"MCP HTTP sidecar ended and was not started again")"),
            1u)
      << file("app.log");

  // Once it stops ending, the next try's child serves, without an update.
  HttpMcpClient client(host_.port, std::chrono::seconds(30));
  client.initialize();
  EXPECT_TRUE(statuses_.empty()) << "no update ran";
  std::chrono::steady_clock::time_point started{};
  held([&](std::optional<McpHttpSidecar>& sidecar) {
    ASSERT_TRUE(sidecar);
    EXPECT_FALSE(killed.contains(sidecar->child->pid()));
    started = sidecar->started_at;
  });
  std::this_thread::sleep_until(started + host_.retry.steady_run + std::chrono::milliseconds(100));
  // Up for `steady_run`, it has earned a restart: it is started again with a fresh row, not given
  // up for a try's child.
  const pid_t steady = held_pid();
  ASSERT_TRUE(testing::signal_child_group(steady, SIGKILL));
  HttpMcpClient again(host_.port, std::chrono::seconds(30));
  again.initialize();
  EXPECT_NE(held_pid(), steady);
  held([](std::optional<McpHttpSidecar>& sidecar) { EXPECT_EQ(sidecar->restarts_in_row, 1u); });
  EXPECT_EQ(count_in("mcp-stdio-launcher.log", given_up), 1u) << file("mcp-stdio-launcher.log");
}

// An update that cannot build its configuration (a locked keyring, a busy database) never starts
// the ended child again from the configuration it had, and a sign-out's update that fails in any
// way (its build, or a living child that refuses the signed-out configuration) stops the child:
// the signed-out session's token and connector credentials serve no more, and the slot keeps none
// of them. The supervisor's next try starts a child with a configuration built then.
struct FailedUpdateCase {
  const char* name;
  WhenUpdateFails when_failed;
  bool child_ended;  // the child ended on its own just before the update
  bool refused;      // the living child refuses the configuration (else the build fails)
};

void PrintTo(const FailedUpdateCase& c, std::ostream* out) { *out << c.name; }

class FailedUpdateTest : public HttpSidecarTest,
                         public ::testing::WithParamInterface<FailedUpdateCase> {};

TEST_P(FailedUpdateTest, NothingServesTheOldConfigurationAndTheNextTryBuildsItsOwn) {
  const FailedUpdateCase& c = GetParam();
  // As in the running agent, the ended child's restart would come before the supervisor's try.
  host_.retry.first_restart = std::chrono::seconds(2);
  host_.retry.longest = std::chrono::seconds(3);
  if (c.refused) ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "refuse:2", 1);
  signed_in_ = true;
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const pid_t first = held_pid();
  if (c.child_ended) {
    ASSERT_TRUE(testing::signal_child_group(first, SIGKILL));
    await_launcher_line("[WARN] MCP HTTP sidecar ended unexpectedly: ");
  }
  signed_in_ = false;
  revision_ = 2;
  build_fails_ = !c.refused;
  auto updated = update_http_sidecar_runtime(state_, host_, c.when_failed);
  build_fails_ = false;
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), c.refused ? kRuntimeRejected : kBuildFailure);
  held([&](std::optional<McpHttpSidecar>& sidecar) {
    EXPECT_FALSE(runtime_runs(sidecar)) << "a runtime still runs";
    if (c.when_failed == WhenUpdateFails::kStopRuntime) expect_nothing_of_the_session_in(sidecar);
  });
  EXPECT_NE(::kill(first, 0), 0) << "the first child still runs";
  EXPECT_NE(file("app.log").find(R"("message":"MCP runtime update failed; no runtime is running")"),
            std::string::npos)
      << file("app.log");

  HttpMcpClient client(host_.port, std::chrono::seconds(30));
  client.initialize();
  EXPECT_NE(held_pid(), first);
  held([](std::optional<McpHttpSidecar>& sidecar) {
    EXPECT_EQ(sidecar->last_applied_runtime["revision"], 2);
  });
  expect_no_session_parts();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"failed"}));
}

INSTANTIATE_TEST_SUITE_P(
    HttpSidecarTest, FailedUpdateTest,
    ::testing::Values(
        FailedUpdateCase{"SignOutWithTheChildRunning", WhenUpdateFails::kStopRuntime, false, false},
        FailedUpdateCase{"SignOutWithTheChildEnded", WhenUpdateFails::kStopRuntime, true, false},
        FailedUpdateCase{"OtherUpdateWithTheChildEnded", WhenUpdateFails::kKeepRuntime, true,
                         false},
        FailedUpdateCase{"SignOutRefusedByTheRunningChild", WhenUpdateFails::kStopRuntime, false,
                         true}),
    [](const ::testing::TestParamInfo<FailedUpdateCase>& info) {
      return std::string(info.param.name);
    });

// A throw under the state's lock (an allocation that fails in the build: std::bad_alloc here) is
// recovered before the lock is let go, wherever it comes: at a start, at an update (a sign-out's
// among them) or at the supervisor's try. The child that was held is stopped with its
// configuration, the lock stays usable, the launcher log and app.log say so once, and the
// supervisor starts a child with a configuration built then: it serves, and once killed it is
// started again.
struct ThrowCase {
  const char* name;
  enum class Holder { kStart, kUpdate, kSignOut, kSupervisorTry } holder;
  const char* error;
};

void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }

class ThrowUnderTheLockTest : public HttpSidecarTest,
                              public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowUnderTheLockTest, IsRecoveredAndTheRuntimeServesAgain) {
  const ThrowCase& c = GetParam();
  using Holder = ThrowCase::Holder;
  host_.retry.first_restart = std::chrono::milliseconds(10);
  host_.retry.longest = std::chrono::milliseconds(200);
  signed_in_ = true;
  pid_t first = -1;
  if (c.holder == Holder::kUpdate || c.holder == Holder::kSignOut) {
    ASSERT_TRUE(start_http_sidecar(state_, host_));
    first = held_pid();
  }
  revision_ = 2;
  signed_in_ = c.holder != Holder::kSignOut;
  switch (c.holder) {
    case Holder::kStart: {
      build_throws_ = true;
      auto started = start_http_sidecar(state_, host_);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
      break;
    }
    case Holder::kUpdate:
    case Holder::kSignOut: {
      build_throws_ = true;
      auto updated = update_http_sidecar_runtime(
          state_, host_,
          c.holder == Holder::kSignOut ? WhenUpdateFails::kStopRuntime : WhenUpdateFails::kKeepRuntime);
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), c.error);
      EXPECT_EQ(statuses_, (std::vector<std::string>{"failed"}));
      break;
    }
    case Holder::kSupervisorTry:
      // A start that builds nothing has the supervisor try again: its build throws.
      build_fails_ = true;
      ASSERT_FALSE(start_http_sidecar(state_, host_));
      build_throws_ = true;
      build_fails_ = false;
      break;
  }
  await_launcher_line("[WARN] MCP HTTP sidecar recovered from a failure and is started again: " +
                      std::string(c.error) + "\n");
  build_throws_ = false;
  EXPECT_TRUE(state_.sidecar.lock(kSidecarStatePoisoned)) << "the lock has failed";
  if (first != -1) {
    EXPECT_NE(::kill(first, 0), 0) << "the child held at the throw still runs";
  }
  EXPECT_EQ(count_in("app.log", R"({"context":{"error":")" + std::string(c.error) +
                                    R"("},"level":"warn","message":"MCP HTTP sidecar recovered )"
                                    R"(from a failure; its runtime is started again")"),
            1u)
      << file("app.log");

  HttpMcpClient client(host_.port, std::chrono::seconds(30));
  client.initialize();
  held([&](std::optional<McpHttpSidecar>& sidecar) {
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->last_applied_runtime["revision"], 2);
    if (c.holder == Holder::kSignOut) expect_nothing_of_the_session_in(sidecar);
  });
  kill_and_expect_served_again(2);
  EXPECT_FALSE(state_.down);
}

INSTANTIATE_TEST_SUITE_P(
    HttpSidecarTest, ThrowUnderTheLockTest,
    ::testing::Values(
        ThrowCase{"AtTheStart", ThrowCase::Holder::kStart,
                  "MCP HTTP sidecar起動タスクに失敗しました: std::bad_alloc"},
        ThrowCase{"AtAnUpdate", ThrowCase::Holder::kUpdate,
                  "MCP runtime更新タスクに失敗しました: std::bad_alloc"},
        ThrowCase{"AtASignOutsUpdate", ThrowCase::Holder::kSignOut,
                  "MCP runtime更新タスクに失敗しました: std::bad_alloc"},
        ThrowCase{"AtTheSupervisorsTry", ThrowCase::Holder::kSupervisorTry,
                  "the runtime's supervision failed: std::bad_alloc"}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

// The error of a bind to 127.0.0.1:`port` with SO_REUSEADDR, as a server that comes after another
// would bind (a TIME_WAIT left on the port does not stop it); 0 when it bound.
int bind_error(std::uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// A state that cannot be recovered (its recovery threw, and the lock stays failed) is taken down:
// the child is stopped and the port refuses clients, so that a client is refused at once instead of
// waiting in its queue, while the agent keeps the port from any other socket; both logs say why
// once and the pages are told once that the tray's state changed; the state says it is down, and
// nothing starts a runtime with it again. A sign-out's update still stops whatever is held.
TEST_F(HttpSidecarTest, ARuntimeTakenDownRefusesClientsAtOnceAndSaysWhy) {
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const pid_t first = held_pid();
  ASSERT_FALSE(testing::refused_at_once(host_.port));
  ASSERT_EQ(tray_state_changes_, 0);
  const std::string why = "MCP runtime更新タスクに失敗しました: std::bad_alloc";
  take_runtime_down(state_, why);
  take_runtime_down(state_, why);
  EXPECT_TRUE(state_.down);
  EXPECT_EQ(tray_state_changes_, 1);
  EXPECT_NE(::kill(first, 0), 0) << "the child still runs";
  EXPECT_TRUE(testing::refused_at_once(host_.port));
  EXPECT_EQ(bind_error(host_.port), EADDRINUSE) << "another socket took the port";
  EXPECT_EQ(count_in("mcp-stdio-launcher.log",
                     "[WARN] MCP HTTP sidecar is down and its port refuses clients: " + why + "\n"),
            1u)
      << file("mcp-stdio-launcher.log");
  EXPECT_EQ(count_in("app.log", R"({"context":{"error":")" + why +
                                    R"("},"level":"warn","message":"MCP HTTP sidecar is down; its port )"
                                    R"(refuses clients until the agent starts again")"),
            1u)
      << file("app.log");

  for (const auto when_failed : {WhenUpdateFails::kKeepRuntime, WhenUpdateFails::kStopRuntime}) {
    auto updated = update_http_sidecar_runtime(state_, host_, when_failed);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), kSidecarStatePoisoned);
  }
  EXPECT_EQ(start_http_sidecar(state_, host_).error(), kSidecarStatePoisoned);
  EXPECT_EQ(count_in("app.log", R"("message":"MCP runtime update failed; no runtime is running")"), 2u)
      << file("app.log");
  held([](std::optional<McpHttpSidecar>& sidecar) { EXPECT_FALSE(sidecar); });
  EXPECT_TRUE(testing::refused_at_once(host_.port));
  EXPECT_EQ(bind_error(host_.port), EADDRINUSE);
  EXPECT_EQ(tray_state_changes_, 1);
}

// Another account that goes after the port of a runtime taken down, as one that wants the AI
// clients' requests would, cannot bind it while the agent runs.
TEST_F(HttpSidecarTest, ARuntimeTakenDownKeepsItsPortFromAnotherAccount) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another uid";
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  take_runtime_down(state_, "the runtime's supervision failed: std::bad_alloc");
  testing::OtherAccountPort taker(host_.port, testing::OtherAccountPort::Mode::kHold);
  EXPECT_EQ(taker.finish(), "refused");
  EXPECT_TRUE(testing::refused_at_once(host_.port));
}

// A start or an update that leaves no runtime running is tried again by the supervisor, with no
// further start or update.
TEST_F(HttpSidecarTest, AStartOrAnUpdateThatLeavesNoRuntimeIsTriedAgainOnItsOwn) {
  host_.retry.longest = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    std::function<bool()> call;  // whether it succeeded
  };
  const Case cases[] = {
      {"a start", [this] { return start_http_sidecar(state_, host_).has_value(); }},
      {"an update", [this] { return update_http_sidecar_runtime(state_, host_).has_value(); }},
  };
  for (const auto& c : cases) {
    build_fails_ = true;
    EXPECT_FALSE(c.call()) << c.name;
    build_fails_ = false;
    HttpMcpClient client(host_.port, std::chrono::seconds(10));
    client.initialize();
    held([&](std::optional<McpHttpSidecar>& sidecar) {
      EXPECT_TRUE(runtime_runs(sidecar)) << c.name;
    });
    stop_http_sidecar(state_);
  }
}

TEST_F(HttpSidecarTest, AnotherAccountNeverListensOnThePortWhileAKilledChildIsStartedAgain) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another uid";
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  testing::OtherAccountPort taker(host_.port, testing::OtherAccountPort::Mode::kTake);
  kill_and_expect_served_again();
  const std::string tries = taker.finish();
  EXPECT_TRUE(tries.starts_with("tries=") && tries.ends_with(" listened=0")) << tries;
}

TEST_F(HttpSidecarTest, APortThatAnotherAccountHoldsIsNamedWithThatAccountInTheErrorAndAppLogOnce) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another uid";
  testing::OtherAccountPort holder(host_.port, testing::OtherAccountPort::Mode::kHold);
  // As the running agent's, made at its start.
  fs::create_directories(logs());
  const passwd* account = ::getpwuid(testing::kOtherAccount);
  ASSERT_NE(account, nullptr);
  const std::string endpoint = "127.0.0.1:" + std::to_string(host_.port);
  const std::string expected = "cannot listen on " + endpoint +
                               ": the port is held by the local account " + account->pw_name +
                               " (uid 65534); AI clients set up for http://" + endpoint +
                               "/mcp would reach that account, not this user's runtime";
  auto started = start_http_sidecar(state_, host_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), expected);
  held([](std::optional<McpHttpSidecar>& sidecar) { EXPECT_FALSE(sidecar); });
  const std::string logged = R"("context":{"error":")" + expected +
                             R"("},"level":"warn",)"
                             R"("message":"MCP HTTP sidecar cannot listen on its port")";
  EXPECT_NE(file("app.log").find(logged), std::string::npos) << file("app.log");
  // Each periodic update tries the port again: the same holder is logged once, not at every try.
  EXPECT_FALSE(start_http_sidecar(state_, host_));
  EXPECT_FALSE(update_http_sidecar_runtime(state_, host_));
  const std::string log = file("app.log");
  EXPECT_EQ(log.find(logged), log.rfind(logged)) << log;
  EXPECT_EQ(holder.finish(), "listened");
  // Once the other account lets the port go, the next start takes it.
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  expect_listening();
}

// An update that finds its child dead (before the supervisor started it again) restores nothing:
// it starts a child with the new configuration. After a sign-out, nothing of the old session comes
// back: neither its tool-search token nor its connector's credentials.
TEST_F(HttpSidecarTest, AnUpdateThatFindsItsChildDeadStartsOneWithTheNewConfiguration) {
  host_.retry.first_restart = std::chrono::hours(1);
  signed_in_ = true;
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const pid_t first = held_pid();
  ASSERT_TRUE(testing::signal_child_group(first, SIGKILL));
  signed_in_ = false;  // the sign-out's update
  revision_ = 2;
  auto updated = update_http_sidecar_runtime(state_, host_);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_NE(held_pid(), first);
  held([&](std::optional<McpHttpSidecar>& sidecar) { EXPECT_EQ(sidecar->last_applied_runtime["revision"], 2); });
  expect_no_session_parts();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"applied"}));
  expect_listening();
}

// A living child that refuses an update's configuration that no longer holds the session's parts
// (its token within 30 s of its end, its connector removed) is restored with its last one, less
// those parts. A sign-out's update stops the child instead (FailedUpdateTest).
TEST_F(HttpSidecarTest, ARestoreBringsBackNothingThatTheRefusedConfigurationLeftOut) {
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "refuse:2", 1);
  signed_in_ = true;
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  signed_in_ = false;
  auto updated = update_http_sidecar_runtime(state_, host_);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), kRuntimeRejected);
  expect_no_session_parts();
  expect_listening();
}

// What a restore keeps of the last applied configuration.
TEST(RestorableRuntimeTest, ARestoreKeepsOnlyWhatTheRefusedConfigurationStillHolds) {
  const auto server = [](const char* name, FreeJson secrets) {
    return FreeJson{{"name", name}, {"transportType", "STDIO"}, {"command", "x"}, {"sensitiveValues", secrets}};
  };
  const FreeJson search_a{{"bearerToken", "a"}, {"endpoint", "http://e"}, {"model", "m"}};
  const FreeJson search_b{{"bearerToken", "b"}, {"endpoint", "http://e"}, {"model", "m"}};
  const FreeJson last{{"configs", {server("plain", FreeJson::array()), server("kept", {"k1", "k2"}),
                                   server("renewed", {"old"})}},
                      {"tools", FreeJson::array()},
                      {"revision", 1},
                      {"toolSearch", search_a}};
  struct Case {
    const char* name;
    FreeJson refused;
    FreeJson tool_search;  // null: none
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"signed out, every secret gone", FreeJson{{"configs", FreeJson::array()}}, nullptr, {"plain"}},
      {"the same session",
       FreeJson{{"configs", {server("kept", {"k2", "k1"}), server("renewed", {"old"})}}, {"toolSearch", search_a}},
       search_a,
       {"plain", "kept", "renewed"}},
      {"a renewed token and a new sign-in",
       FreeJson{{"configs", {server("kept", {"k1", "k2"}), server("renewed", {"new"})}}, {"toolSearch", search_b}},
       search_b,
       {"plain", "kept"}},
      {"one secret of two left", FreeJson{{"configs", {server("kept", {"k1"})}}}, nullptr, {"plain"}},
  };
  for (const auto& c : cases) {
    const FreeJson restored = restorable_runtime(last, c.refused);
    EXPECT_EQ(restored["revision"], 1) << c.name;
    if (c.tool_search.is_null()) {
      EXPECT_FALSE(restored.contains("toolSearch")) << c.name;
    } else {
      EXPECT_EQ(restored["toolSearch"], c.tool_search) << c.name;
    }
    std::vector<std::string> names;
    for (const auto& kept : restored["configs"]) names.push_back(kept["name"]);
    EXPECT_EQ(names, c.servers) << c.name;
  }
}

// A port that another socket holds when the runtime is first started is tried again on its own,
// the holder named in app.log once, and once the holder lets go, the runtime serves without a
// start or an update.
TEST_F(HttpSidecarTest, APortHeldAtTheStartIsServedOnceItsHolderLetsGoWithoutAnUpdate) {
  host_.retry.first_port_try = std::chrono::milliseconds(20);
  host_.retry.longest = std::chrono::milliseconds(200);
  fs::create_directories(logs());
  auto holder = listen_on_runtime_port(host_.port);
  ASSERT_TRUE(holder) << holder.error();
  auto started = start_http_sidecar(state_, host_);
  ASSERT_FALSE(started);
  // Tried until the wait is the longest: enough to have named the holder again, were it named at
  // every try.
  const auto refused = std::chrono::steady_clock::now();
  for (bool longest = false; !longest;) {
    held([&](std::optional<McpHttpSidecar>&) { longest = state_.home.port_wait == host_.retry.longest; });
    ASSERT_LT(std::chrono::steady_clock::now() - refused, std::chrono::seconds(30)) << "the port is not tried again";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  holder->reset();

  const std::string endpoint = "127.0.0.1:" + std::to_string(host_.port);
  await_launcher_line("[INFO] MCP HTTP sidecar listening on " + endpoint + "\n");
  HttpMcpClient client(host_.port);
  client.initialize();
  const std::string app_log = file("app.log");
  const std::string named = R"("context":{"error":")" + started.error() + R"("})";
  EXPECT_NE(app_log.find(named), std::string::npos) << app_log;
  EXPECT_EQ(app_log.find(named), app_log.rfind(named)) << app_log;
  EXPECT_NE(app_log.find(R"("message":"MCP HTTP sidecar holds its port")"), std::string::npos) << app_log;
  EXPECT_NE(file("mcp-stdio-launcher.log").find("[INFO] MCP HTTP sidecar holds its port " + endpoint + "\n"),
            std::string::npos)
      << file("mcp-stdio-launcher.log");
  EXPECT_TRUE(statuses_.empty()) << "no update ran";
}

TEST_F(HttpSidecarTest, AFailedBuildLeavesTheRunningChildAlone) {
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  const pid_t first = held_pid();
  build_fails_ = true;
  auto updated = update_http_sidecar_runtime(state_, host_);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), kBuildFailure);
  EXPECT_EQ(held_pid(), first);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"failed"}));
}

TEST_F(HttpSidecarTest, AChildThatNeverSaysItListensIsStoppedAndNothingIsHeld) {
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "no-ready", 1);
  auto started = start_http_sidecar(state_, host_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "MCP HTTP sidecar did not listen on 127.0.0.1:" + std::to_string(host_.port));
  held([](std::optional<McpHttpSidecar>& sidecar) { EXPECT_FALSE(sidecar); });
}

TEST_F(HttpSidecarTest, AChildThatEndsBeforeItAcknowledgesFailsTheStart) {
  ::setenv("NUVARI_MCP_RUNTIME_TEST_SCRIPT", "exit:1:4", 1);
  auto started = start_http_sidecar(state_, host_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error() == kRuntimeAckTimedOut || started.error() == kRuntimeSendFailed) << started.error();
}

TEST_F(HttpSidecarTest, StopEmptiesTheStateAndStopsNothingTwice) {
  stop_http_sidecar(state_);
  ASSERT_TRUE(start_http_sidecar(state_, host_));
  stop_http_sidecar(state_);
  held([](std::optional<McpHttpSidecar>& sidecar) { EXPECT_FALSE(sidecar); });
  stop_http_sidecar(state_);
}

}  // namespace
}  // namespace nuvari
