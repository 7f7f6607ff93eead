// A locked keyring asks for its password while the agent renews a connector's tokens after a wake
// from sleep, with a connector secret and a device token in the vault. The panel's quick commands
// (answered on the main thread, or on a task thread of a 2-vCPU desktop) answer meanwhile, and
// quit ends the agent soon, even when the keyring never completes the prompt the agent dismisses.
// That a keyring call holds no task thread is the credential store's own test.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "fakes/fake_bus_services.h"
#include "infrastructure/sqlite/database.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// What the panel allows its quick commands, far below the 20 s a keyring call may take.
constexpr auto kPanelLimit = seconds(1);
// A quit that dismisses a prompt waits a second at most for the keyring to end it.
constexpr auto kQuitAfterDismissedPromptLimit = seconds(5);

// A connector whose OAuth tokens the wake renews (switched off, so that the runtime's start reads
// no key), and the device's Codex token, both in the vault; the rows are never decrypted.
void seed_vault(AgentSandbox& sandbox) {
  auto database = open_database(sandbox.database_path());
  ASSERT_TRUE(database) << database.error();
  auto seeded = (*database)->locked([](sqlite::Connection& connection) {
    return connection.execute(
        "INSERT INTO "
        "mcp_server(id,name,slug,is_enabled,dynamic_search_enabled,created_at,updated_at) "
        "VALUES(500,'s','server-500',1,0,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00');"
        "INSERT INTO mcp_secret(id,credentials,needs_reauth,created_at,updated_at) "
        "VALUES(101,'secure:mcp:mcp-secret-101',0,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+"
        "00:00');"
        "INSERT INTO "
        "mcp_connection(id,server_id,secret_id,name,slug,url,auth_type,is_enabled,created_at,"
        "updated_at) VALUES(601,500,101,'c','connection-601','https://mcp.example/mcp','OAUTH',0,"
        "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00');"
        "INSERT INTO secure_secret(namespace,account,nonce,ciphertext,created_at,updated_at) "
        "VALUES('mcp','mcp-secret-101',x'00',x'00','2026-01-01T00:00:00+00:00','2026-01-01T00:00:"
        "00+00:00'),"
        "('desktop-device-token','codex.otel',x'00',x'00','2026-01-01T00:00:00+00:00','2026-01-"
        "01T00:00:00+00:00');"
        "INSERT INTO desktop_device_token(source,secret_ref,expires_at,issued_at) "
        "VALUES('codex.otel','secure:desktop-device-token:codex.otel','2030-01-01T00:00:00+00:00',"
        "'2026-01-01T00:00:00+00:00')");
  });
  ASSERT_TRUE(seeded) << seeded.error();
}

std::filesystem::path made(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return folder;
}

// The agent of a 2-vCPU desktop with the Secret Service on a session bus of the test's own (a
// keyring whose prompt never completes) and logind on a system bus of its own. The agent ends
// before the services and their buses.
struct KeyringAgent {
  KeyringAgent()
      : session_bus(made(sandbox.root() / "session-bus")),
        system_bus(made(sandbox.root() / "system-bus")),
        logind(system_bus.address()),
        keyring(session_bus.address()) {}

  void start() {
    sandbox.session_bus_address = session_bus.address();
    sandbox.system_bus_address = system_bus.address();
    sandbox.credential_store.clear();
    sandbox.extend_test_config({{"taskThreads", 2}, {"backgroundJobs", false}});
    ASSERT_NO_FATAL_FAILURE(seed_vault(sandbox));
    agent = std::make_unique<TrayAgent>(sandbox, std::vector<std::string>{"--hidden-startup"});
    ASSERT_TRUE(agent->client);
  }

  // Announces wakes until `reached` holds: the agent finds its system bus in the background, and a
  // wake announced before it listens is lost. Each wake it hears starts a recovery pass.
  bool wake_until(const std::function<bool(std::chrono::milliseconds)>& reached) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      logind.prepare_for_sleep(false);
      if (reached(std::chrono::milliseconds(500))) return true;
    }
    return false;
  }

  json ask(const std::string& command) {
    return agent->control().request({{"op", "invoke"}, {"cmd", command}, {"args", json::object()}},
                                    kPanelLimit);
  }

  AgentSandbox sandbox;
  PrivateBus session_bus;
  PrivateBus system_bus;
  FakeLogind logind;
  UnendingPromptKeyring keyring;
  std::unique_ptr<TrayAgent> agent;
};

// The wake's recovery renews the connector: reading the vault's key, the keyring prompts for its
// password and never completes the prompt, not even once the quit dismisses it.
TEST(KeyringWait, ThePanelAnswersAndQuitEndsTheAgentWhileThePromptNeverCompletes) {
  KeyringAgent keyring_agent;
  auto& keyring = keyring_agent.keyring;
  ASSERT_NO_FATAL_FAILURE(keyring_agent.start());

  ASSERT_TRUE(keyring_agent.wake_until([&](auto timeout) {
    return keyring.wait_for_prompts(1, timeout);
  })) << "the keyring never prompted";

  const auto status = keyring_agent.ask("tray_get_status");
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_TRUE(status["value"].contains("tools")) << status.dump();
  const auto profile = keyring_agent.ask("get_profile_state");
  EXPECT_EQ(profile["ok"], true) << profile.dump();
  EXPECT_EQ(profile["value"]["hasCompletedInitialProfileSetup"], false) << profile.dump();
  const auto target = keyring_agent.ask("connection_target_status");
  EXPECT_EQ(target["ok"], true) << target.dump();

  const auto quit = quit_through_panel(*keyring_agent.agent, kQuitAfterDismissedPromptLimit);
  EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count()
                               << " ms after tray_quit; stderr: "
                               << keyring_agent.agent->process.standard_error();
  EXPECT_TRUE(keyring.wait_for_dismissals(1, seconds(0))) << "the quit did not dismiss the prompt";
}

}  // namespace
}  // namespace nuvari::testing
