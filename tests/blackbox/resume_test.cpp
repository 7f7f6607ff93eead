#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "fakes/fake_bus_services.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

std::optional<json> recovery_line(const AgentSandbox& sandbox) {
  for (const auto& line : sandbox.app_log()) {
    if (line.is_object() && line.value("message", "") == "Resume recovery completed") return line;
  }
  return std::nullopt;
}

// logind announces the wake on the system bus (a private one here); the agent answers with one
// recovery pass, which for a user who has not signed in finds nothing to do and nothing failing.
TEST(Resume, AWakeAnnouncedByLogindRunsARecoveryPass) {
  AgentSandbox sandbox;
  PrivateBus system_bus(sandbox.root());
  FakeLogind logind(system_bus.address());
  sandbox.system_bus_address = system_bus.address();
  TrayAgent agent(sandbox, {});
  ASSERT_TRUE(agent.client);
  EXPECT_FALSE(recovery_line(sandbox)) << "no pass before a wake";

  // The agent finds its system bus in the background: a wake announced before it listens is lost,
  // so announce again until one pass has been logged.
  std::optional<json> line;
  for (int attempt = 0; attempt < 20 && !line; ++attempt) {
    logind.prepare_for_sleep(false);
    eventually([&] { return (line = recovery_line(sandbox)).has_value(); },
               std::chrono::seconds(1));
  }
  ASSERT_TRUE(line) << "no recovery pass after the wake";
  EXPECT_EQ((*line)["level"], "info");
  EXPECT_EQ((*line)["context"], nullptr);
}

}  // namespace
}  // namespace nuvari::testing
