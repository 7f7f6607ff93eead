// An update's restart, a quit or a session's end (a logout, a shutdown, a kill: a signal) right
// after the provider answered a renewal: the provider rotates refresh tokens, so the token sent is
// spent from then on, and the renewed set must reach the disk before the process ends or runs the
// program again, or the next agent renews with the spent token and the user is signed out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_bus_services.h"
#include "infrastructure/sqlite/database.h"
#include "organization_agent.h"
#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// How many times an agent has started in the sandbox, by the line each start writes to its log.
std::size_t starts(const OrganizationAgent& org) {
  std::ifstream log(org.sandbox.agent_folder() / "logs" / "app.log");
  std::size_t count = 0;
  for (std::string line; std::getline(log, line);)
    count += line.find("Nuvari started") != std::string::npos;
  return count;
}

// Whether something listens on 127.0.0.1:`port`.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The agent's end, begun while a renewal's answered set waits for its save: an update's restart,
// the panel's Quit, or the signals a session's end sends (a session scope's stop sends SIGTERM and
// SIGHUP right after it), each `gap` after the one before; after a Quit, they come while it ends.
struct End {
  enum Kind { kUpdateRestart, kQuit, kSignal } kind;
  std::vector<int> signals = {};
  std::chrono::microseconds gap{};
};

// The end asked for: the command's answer (none for a signal) and the moment it was asked.
struct Ending {
  std::future<json> answer;
  std::chrono::steady_clock::time_point asked;
};

// Asks for the end and comes back once it has begun: the callback listener of a sign-in whose
// browser never comes back closes once the application is ending. The save waiting for the lock
// holds nothing of the end back: it begins within the time a quit may take. The call may end
// without an answer: the agent can end before it writes one.
Ending begin_end(OrganizationAgent& org, End end, int listener_port) {
  Ending ending;
  ending.asked = std::chrono::steady_clock::now();
  if (end.kind != End::kSignal) {
    ending.answer =
        org.invoke_async(end.kind == End::kQuit ? "tray_quit" : "plugin:process|restart");
  }
  for (std::size_t i = 0; i < end.signals.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(end.gap);
    EXPECT_TRUE(signal_child(org.agent->process.pid(), end.signals[i]));
  }
  EXPECT_TRUE(eventually([&] { return !listening(listener_port); }, kQuitLimit));
  return ending;
}

// The agent again after the end: the restarted process, or a new start after the quit. False when
// none answers on its control socket. A signal ends the agent as a quit does, within its time.
bool next_agent(OrganizationAgent& org, End end, const Ending& ending, std::size_t starts_before) {
  if (end.kind != End::kUpdateRestart) {
    const auto limit = end.kind == End::kSignal ? kQuitLimit : seconds(30);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        ending.asked + limit - std::chrono::steady_clock::now());
    EXPECT_EQ(org.agent->process.wait(std::max(left, std::chrono::milliseconds(0))), 0)
        << org.agent->process.standard_error();
    org.agent.reset();
    org.start();
    return org.started();
  }
  // The same process runs the program again and answers on its control socket anew.
  return eventually(
      [&] {
        if (starts(org) == starts_before) return false;
        auto connected =
            ControlClient::connect(org.sandbox.control_socket(), org.agent->process, seconds(5));
        if (!connected) return false;
        org.agent->client.reset();
        org.agent->client.emplace(std::move(*connected));
        try {
          return org.control().invoke("plugin:app|version").value("ok", false);
        } catch (const std::exception&) {
          return false;
        }
      },
      seconds(60));
}

// Whether app.log has a line with `message`.
bool logged(const OrganizationAgent& org, const std::string& message) {
  std::ifstream log(org.sandbox.agent_folder() / "logs" / "app.log");
  for (std::string line; std::getline(log, line);)
    if (line.find("\"message\":\"" + message + "\"") != std::string::npos) return true;
  return false;
}

// Where the agent keeps its master key: its file store, or the Secret Service of a gnome-keyring on
// a session bus of the test's own, which refuses every call once the end has begun.
enum class Store { kFile, kSecretService };

// The keyring of a Secret Service case, on its own bus, for as long as the case's agents run: the
// agent running then ends first, so that its last calls of the Secret Service find the keyring,
// and the keyring ends before its bus.
struct SessionKeyring {
  explicit SessionKeyring(OrganizationAgent& org)
      : org(org),
        bus(made(org.sandbox.root() / "session-bus")),
        keyring(bus.address(), org.sandbox.root() / "keyring") {
    org.sandbox.session_bus_address = bus.address();
    org.sandbox.credential_store.clear();
  }
  ~SessionKeyring() { org.agent.reset(); }
  SessionKeyring(const SessionKeyring&) = delete;
  SessionKeyring& operator=(const SessionKeyring&) = delete;
  static std::filesystem::path made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }
  OrganizationAgent& org;
  PrivateBus bus;
  PrivateKeyring keyring;
};

// When another process's write lock on the database goes: the renewal's write waits for it and
// gives up after SQLite's busy wait (5 s), keeping the set unsaved and in use.
enum class LockGoes {
  // Once the end has begun, while the write still waits: the write succeeds.
  kOnceTheEndBegan,
  // Once the write gave up, before the end: the end writes the set.
  kBeforeTheEnd,
};

// A renewal that the provider has answered while another process holds the database's write lock:
// its answered set waits for its save, which gives up after SQLite's busy wait (5 s) and keeps the
// set unsaved and in use unless the lock goes first.
struct WaitingSave {
  json hold_rule;
  std::future<json> renewing;
  std::unique_ptr<DesktopDatabase> database;

  // The other process's write lock goes.
  void let_go() {
    ASSERT_TRUE(database->locked(
        [](sqlite::Connection& connection) { return connection.execute("ROLLBACK"); }));
  }
};

// Has the signed-in agent renew its token, due for renewal, and answers the renewal once the
// database's write lock is taken, so that the save waits. The renewed token lives long: the next
// agent has no reason to renew it again.
void answer_renewal_while_its_save_waits(OrganizationAgent& org, WaitingSave& save) {
  const auto held = org.testbed.control("POST", "/replies",
                                        {{"service", "login"}, {"method", "POST"}, {"hold", true}});
  ASSERT_EQ(held.status, 200) << held.body.dump();
  save.hold_rule = held.body[0]["id"];
  save.renewing = org.invoke_async("auth_get_profile");
  ASSERT_TRUE(eventually([&] { return !org.grants_from_held(save.hold_rule).empty(); }));
  auto database = open_database(org.sandbox.database_path());
  ASSERT_TRUE(database) << database.error();
  save.database = std::move(*database);
  ASSERT_TRUE(save.database->locked(
      [](sqlite::Connection& connection) { return connection.execute("BEGIN IMMEDIATE"); }));
  ASSERT_EQ(
      org.testbed.control("PATCH", "/orgs/acme", {{"tokenLifetimes", {{"accessToken", 3600}}}})
          .status,
      200);
  org.release_held_requests();
  ASSERT_TRUE(
      eventually([&] { return org.grants_from_held(save.hold_rule).at(0)["status"] == 200; }));

  // The panel's reads that run at once answer while the answered set waits for its save.
  for (const char* read : {"get_profile_state", "connection_target_status"}) {
    auto answer = org.invoke_async(read);
    ASSERT_EQ(answer.wait_for(seconds(1)), std::future_status::ready) << read;
    EXPECT_EQ(answer.get()["ok"], true) << read;
  }
}

TEST(RenewalAtEnd, TheNextAgentFindsTheRenewedSet) {
  const struct {
    const char* name;
    End end;
    Store store;
    LockGoes lock_goes;
  } cases[] = {
      {"update_restart", {End::kUpdateRestart}, Store::kFile, LockGoes::kOnceTheEndBegan},
      {"quit", {End::kQuit}, Store::kFile, LockGoes::kOnceTheEndBegan},
      {"sigterm", {End::kSignal, {SIGTERM}}, Store::kFile, LockGoes::kOnceTheEndBegan},
      {"sigint", {End::kSignal, {SIGINT}}, Store::kFile, LockGoes::kOnceTheEndBegan},
      {"sighup", {End::kSignal, {SIGHUP}}, Store::kFile, LockGoes::kOnceTheEndBegan},
      {"sigterm_then_sighup_half_ms", {End::kSignal, {SIGTERM, SIGHUP}, std::chrono::microseconds(500)},
       Store::kFile, LockGoes::kOnceTheEndBegan},
      {"sigterm_then_sighup_2ms", {End::kSignal, {SIGTERM, SIGHUP}, std::chrono::microseconds(2000)},
       Store::kFile, LockGoes::kOnceTheEndBegan},
      {"sigterm_then_sighup_10ms", {End::kSignal, {SIGTERM, SIGHUP}, std::chrono::microseconds(10000)},
       Store::kFile, LockGoes::kOnceTheEndBegan},
      {"quit_then_sigterm_then_sighup", {End::kQuit, {SIGTERM, SIGHUP}, std::chrono::microseconds(2000)},
       Store::kFile, LockGoes::kOnceTheEndBegan},
      {"quit_secret_service_after_a_failed_write", {End::kQuit}, Store::kSecretService,
       LockGoes::kBeforeTheEnd},
      {"update_restart_secret_service_after_a_failed_write", {End::kUpdateRestart},
       Store::kSecretService, LockGoes::kBeforeTheEnd},
      {"sigterm_secret_service_after_a_failed_write", {End::kSignal, {SIGTERM}},
       Store::kSecretService, LockGoes::kBeforeTheEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrganizationAgent org;
    ASSERT_TRUE(org.testbed.ready());
    std::optional<SessionKeyring> keyring;
    if (c.store == Store::kSecretService) keyring.emplace(org);
    // A token that is due for renewal as soon as it is issued.
    ASSERT_EQ(
        org.testbed.control("PATCH", "/orgs/acme", {{"tokenLifetimes", {{"accessToken", 30}}}})
            .status,
        200);
    org.start();
    ASSERT_TRUE(org.started());
    org.sign_in();
    const auto login = org.control().invoke("auth_login");
    ASSERT_EQ(login["ok"], true) << login.dump();
    const auto start_url = login["value"].get<std::string>();
    const int listener_port = std::stoi(start_url.substr(std::string("http://127.0.0.1:").size()));
    ASSERT_TRUE(listening(listener_port));

    WaitingSave save;
    ASSERT_NO_FATAL_FAILURE(answer_renewal_while_its_save_waits(org, save));

    const auto starts_before = starts(org);
    Ending ending;
    switch (c.lock_goes) {
      case LockGoes::kOnceTheEndBegan:
        ending = begin_end(org, c.end, listener_port);
        ASSERT_NO_FATAL_FAILURE(save.let_go());
        save.renewing.wait();
        break;
      case LockGoes::kBeforeTheEnd: {
        const auto renewed = save.renewing.get();
        EXPECT_EQ(renewed["ok"], true) << renewed.dump();
        EXPECT_TRUE(logged(org, "Renewed sign-in tokens not saved"));
        ASSERT_NO_FATAL_FAILURE(save.let_go());
        ending = begin_end(org, c.end, listener_port);
        break;
      }
    }
    if (ending.answer.valid()) ending.answer.wait();

    ASSERT_TRUE(next_agent(org, c.end, ending, starts_before))
        << org.agent->process.standard_error();
    const auto authenticated = org.control().invoke("auth_is_authenticated");
    EXPECT_EQ(authenticated["value"], true) << authenticated.dump();
    // The held grant was the last: the next agent found the renewed set and sent none.
    const auto grants = org.grants_from_held(save.hold_rule);
    EXPECT_EQ(grants.size(), 1u) << json(org.refresh_grants()).dump();
    EXPECT_EQ(grants.at(0)["status"], 200);
  }
}

// A listener of this process's own on 127.0.0.1:`port` until it is let go: the agent cannot bind
// the port meanwhile.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The reserved port waits in TIME_WAIT, which only a listener that reuses addresses may bind.
    const int on = 1;
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~PortHolder() { let_go(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  void let_go() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The runtime's supervisor builds its configuration while a renewed set waits unsaved, and the
// build throws, as an allocation that fails does: the supervisor recovers and tries again, the
// agent answers on, and its quit saves the set for the next agent.
TEST(RenewalAtEnd, ASupervisorWhoseBuildThrowsLeavesTheQuitItsSave) {
  OrganizationAgent org;
  ASSERT_TRUE(org.testbed.ready());
  const auto build_throws = org.sandbox.root() / "runtime-build-throws";
  org.sandbox.extend_test_config({{"runtimeBuildThrowsWhile", build_throws.string()}});
  // The runtime's port is held from the start: the agent's supervisor tries it again and again, and
  // builds the runtime's configuration only once it can bind it.
  const auto config = json::parse(read_whole_file(org.sandbox.root() / "test-config.json"));
  PortHolder port_holder(config["mcpRuntimePort"].get<std::uint16_t>());
  ASSERT_EQ(org.testbed.control("PATCH", "/orgs/acme", {{"tokenLifetimes", {{"accessToken", 30}}}})
                .status,
            200);
  org.start();
  ASSERT_TRUE(org.started());
  org.sign_in();
  WaitingSave save;
  ASSERT_NO_FATAL_FAILURE(answer_renewal_while_its_save_waits(org, save));
  const auto renewed = save.renewing.get();
  EXPECT_EQ(renewed["ok"], true) << renewed.dump();
  EXPECT_TRUE(logged(org, "Renewed sign-in tokens not saved"));
  ASSERT_NO_FATAL_FAILURE(save.let_go());

  std::ofstream(build_throws).close();
  port_holder.let_go();
  const std::string failure = "the runtime's supervision failed: std::bad_alloc";
  const auto recovered = [&] {
    const auto lines = org.sandbox.app_log();
    return std::any_of(lines.begin(), lines.end(), [&](const json& line) {
      return line.value("message", "") ==
                 "MCP HTTP sidecar recovered from a failure; its runtime is started again" &&
             line["level"] == "warn" && line["context"] == json{{"error", failure}};
    });
  };
  // The supervisor's tries come further apart while the port stays held, up to a minute.
  ASSERT_TRUE(eventually([&] { return recovered() || !org.agent->process.running(); },
                         seconds(90)));
  ASSERT_TRUE(org.agent->process.running())
      << "the agent ended with " << org.agent->process.wait(seconds(0)).value_or(-1);
  EXPECT_TRUE(recovered());
  const auto launcher_log =
      read_whole_file(org.sandbox.agent_folder() / "logs" / "mcp-stdio-launcher.log");
  EXPECT_NE(launcher_log.find("[WARN] MCP HTTP sidecar recovered from a failure and is started again: " +
                              failure + "\n"),
            std::string::npos)
      << launcher_log;
  EXPECT_EQ(launcher_log.find("MCP HTTP sidecar listening on"), std::string::npos) << launcher_log;
  // The agent answers on.
  for (const char* command : {"plugin:app|version", "get_profile_state"}) {
    const auto answer = org.control().invoke(command);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
  }

  std::filesystem::remove(build_throws);
  const auto quit = quit_through_panel(*org.agent, seconds(30));
  ASSERT_EQ(quit.exit_code, 0) << org.agent->process.standard_error();
  org.agent.reset();
  org.start();
  ASSERT_TRUE(org.started());
  const auto authenticated = org.control().invoke("auth_is_authenticated");
  EXPECT_EQ(authenticated["value"], true) << authenticated.dump();
  // The held grant was the last: the next agent found the renewed set and sent none.
  const auto grants = org.grants_from_held(save.hold_rule);
  EXPECT_EQ(grants.size(), 1u) << json(org.refresh_grants()).dump();
}

}  // namespace
}  // namespace nuvari::testing
