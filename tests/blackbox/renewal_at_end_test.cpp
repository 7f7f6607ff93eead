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

    // The provider holds the next renewal's reply; meanwhile another process takes the database's
    // write lock, so that the renewal's save waits once the reply is let go.
    const auto held = org.testbed.control(
        "POST", "/replies", {{"service", "login"}, {"method", "POST"}, {"hold", true}});
    ASSERT_EQ(held.status, 200) << held.body.dump();
    const auto hold_rule = held.body[0]["id"];
    auto renewing = org.invoke_async("auth_get_profile");
    ASSERT_TRUE(eventually([&] { return !org.grants_from_held(hold_rule).empty(); }));
    auto database = open_database(org.sandbox.database_path());
    ASSERT_TRUE(database) << database.error();
    ASSERT_TRUE((*database)->locked(
        [](sqlite::Connection& connection) { return connection.execute("BEGIN IMMEDIATE"); }));
    // The renewed token lives long: the next agent has no reason to renew it again.
    ASSERT_EQ(
        org.testbed.control("PATCH", "/orgs/acme", {{"tokenLifetimes", {{"accessToken", 3600}}}})
            .status,
        200);
    org.release_held_requests();
    ASSERT_TRUE(eventually([&] { return org.grants_from_held(hold_rule).at(0)["status"] == 200; }));

    // The panel's reads that run at once answer while the answered set waits for its save.
    for (const char* read : {"get_profile_state", "connection_target_status"}) {
      auto answer = org.invoke_async(read);
      ASSERT_EQ(answer.wait_for(seconds(1)), std::future_status::ready) << read;
      EXPECT_EQ(answer.get()["ok"], true) << read;
    }

    const auto starts_before = starts(org);
    const auto let_go = [&] {
      ASSERT_TRUE((*database)->locked(
          [](sqlite::Connection& connection) { return connection.execute("ROLLBACK"); }));
    };
    Ending ending;
    switch (c.lock_goes) {
      case LockGoes::kOnceTheEndBegan:
        ending = begin_end(org, c.end, listener_port);
        ASSERT_NO_FATAL_FAILURE(let_go());
        renewing.wait();
        break;
      case LockGoes::kBeforeTheEnd: {
        const auto renewed = renewing.get();
        EXPECT_EQ(renewed["ok"], true) << renewed.dump();
        EXPECT_TRUE(logged(org, "Renewed sign-in tokens not saved"));
        ASSERT_NO_FATAL_FAILURE(let_go());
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
    const auto grants = org.grants_from_held(hold_rule);
    EXPECT_EQ(grants.size(), 1u) << json(org.refresh_grants()).dump();
    EXPECT_EQ(grants.at(0)["status"], 200);
  }
}

}  // namespace
}  // namespace nuvari::testing
