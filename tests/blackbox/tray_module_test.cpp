// The tray application starts from the module of its shell backend, and only that backend's
// libraries are mapped: the headless agent none of GTK and WebKitGTK, the GTK agent both.

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "platform/processes.h"

namespace nuvari::testing {
namespace {

using std::chrono::seconds;

std::string maps_of(pid_t pid) { return read_process_file(pid, "maps").value_or(""); }

struct BackendCase {
  const char* backend;
  const char* module;
  bool maps_webview;
};

void starts_from_its_module(const BackendCase& backend) {
  AgentSandbox sandbox;
  sandbox.ui_backend = backend.backend;
  AgentProcess agent(sandbox, {});
  auto client = ControlClient::connect(sandbox.control_socket(), agent, seconds(30));
  ASSERT_TRUE(client) << agent.standard_error();
  EXPECT_EQ(client->window_state()["exists"], true);
  const std::string maps = maps_of(agent.pid());
  client->request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(agent.wait(seconds(30)), 0);

  EXPECT_NE(maps.find(std::string("/lib/nuvari/") + backend.module), std::string::npos);
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
    EXPECT_EQ(maps.find(library) != std::string::npos, backend.maps_webview) << library;
  }
}

TEST(TrayModule, TheGtkAgentStartsFromTheGtkModule) {
  starts_from_its_module({"gtk", "libnuvari_tray.so", true});
}

TEST(TrayModule, TheHeadlessAgentStartsFromTheHeadlessModule) {
  starts_from_its_module({"headless", "libnuvari_tray_headless.so", false});
}

}  // namespace
}  // namespace nuvari::testing
