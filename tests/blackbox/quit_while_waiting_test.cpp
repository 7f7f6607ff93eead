// Quit ends the agent at once, whatever it waits for: a browser sign-in's callback, the
// confirmation dialog, held requests of the management server, a keyring that never answers. The
// process ends well within the waits' own limits (300 s, no limit, 30 s, 20 s), gives up its
// single-instance claim, and a start right after it is a new agent.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_bus_services.h"
#include "organization_agent.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Readies the sandbox before the agent starts; what it answers is kept until the agent has ended.
using BeforeStart = std::function<std::shared_ptr<void>(OrganizationAgent&)>;
// Puts the agent into its wait and comes back once the agent waits; the futures are the pending
// calls, kept until the agent has ended.
using IntoTheWait = std::function<void(OrganizationAgent&, std::shared_ptr<void>&, std::vector<std::future<json>>&)>;

// The Secret Service on a bus of the test's own, stood in for by a service that never answers (a
// keyring waiting for its password), and a token set in the vault, so that reading it asks the
// keyring for the master key.
struct SilentKeyring {
  explicit SilentKeyring(const std::filesystem::path& folder) : bus(folder), keyring("org.freedesktop.secrets", bus.address()) {}
  PrivateBus bus;
  SilentBusService keyring;
};

std::shared_ptr<void> with_a_silent_keyring(OrganizationAgent& org) {
  auto silent = std::make_shared<SilentKeyring>(org.sandbox.root());
  org.sandbox.session_bus_address = silent->bus.address();
  org.sandbox.credential_store.clear();
  auto database = open_database(org.sandbox.database_path());
  EXPECT_TRUE(database) << database.error();
  if (database) {
    // A signed-in session's set: only one is read at the start.
    auto stored = (*database)->locked([](sqlite::Connection& connection) {
      return connection.execute(
          "INSERT INTO secure_secret(namespace,account,nonce,ciphertext,created_at,updated_at) "
          "VALUES('auth','oidc-tokens',x'00',x'00','2026-01-01T00:00:00+00:00',"
          "'2026-01-01T00:00:00+00:00');"
          "INSERT INTO app_setting(key,value) VALUES('activeProfile','organization')");
    });
    EXPECT_TRUE(stored) << stored.error();
  }
  return silent;
}

void into_an_unanswered_keyring_call(OrganizationAgent& org, std::shared_ptr<void>& prepared,
                                     std::vector<std::future<json>>& pending) {
  pending.push_back(org.invoke_async("auth_is_authenticated"));
  ASSERT_TRUE(std::static_pointer_cast<SilentKeyring>(prepared)->keyring.wait_for_call(std::chrono::seconds(20)));
}

void into_a_pending_sign_in(OrganizationAgent& org, std::shared_ptr<void>&, std::vector<std::future<json>>&) {
  const auto login = org.control().invoke("auth_login");
  ASSERT_EQ(login["ok"], true) << login.dump();  // the browser never comes back
}

void into_an_open_dialog(OrganizationAgent& org, std::shared_ptr<void>&, std::vector<std::future<json>>& pending) {
  const auto shown_before = org.dialogs({{"hold", true}}).size();
  pending.push_back(org.invoke_async("connect_with_organization_code", {{"code", "acme"}}));
  ASSERT_TRUE(eventually([&] { return org.dialogs().size() > shown_before; }));
}

void into_held_manager_requests(OrganizationAgent& org, std::shared_ptr<void>&, std::vector<std::future<json>>& pending) {
  org.sign_in();
  const auto path = org.session_path();
  ASSERT_FALSE(path.empty());
  org.hold_manager_requests(path);
  for (int i = 0; i < 5; ++i) pending.push_back(org.invoke_async("desktop_session_get"));
  ASSERT_TRUE(eventually([&] { return org.pending_manager_requests(path) == 5; }));
}

TEST(QuitWhileWaiting, TheAgentEndsAtOnceAndTheNextStartIsANewAgent) {
  struct Case {
    const char* name;
    IntoTheWait into_the_wait;
    BeforeStart before_start = nullptr;
  };
  const Case cases[] = {
      {"browser_sign_in_pending", into_a_pending_sign_in},
      {"confirmation_dialog_open", into_an_open_dialog},
      {"manager_requests_held", into_held_manager_requests},
      {"keyring_call_unanswered", into_an_unanswered_keyring_call, with_a_silent_keyring},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives the agent, also when the case fails before its quit.
    std::shared_ptr<void> prepared;
    OrganizationAgent org;
    ASSERT_TRUE(org.testbed.ready());
    if (c.before_start) prepared = c.before_start(org);
    org.start();
    ASSERT_TRUE(org.started());
    std::vector<std::future<json>> pending;
    ASSERT_NO_FATAL_FAILURE(c.into_the_wait(org, prepared, pending));

    const auto quit = quit_through_panel(*org.agent, kQuitLimit);
    EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count() << " ms after tray_quit; stderr: "
                                 << org.agent->process.standard_error();
    RecordProperty(std::string(c.name) + "_exit_ms", static_cast<int>(quit.took.count()));
    for (auto& call : pending) call.wait();

    TrayAgent next(org.sandbox, {"--hidden-startup"});
    ASSERT_TRUE(next.client) << "the start after the quit handed over to a running agent";
    EXPECT_TRUE(next.process.running());
    EXPECT_EQ(next.control().invoke("tray_get_launch_mode")["value"], (json{{"mode", "tray"}}));
  }
}

}  // namespace
}  // namespace nuvari::testing
