#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.h"
#include "platform/processes.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

class HeadlessShellTest : public ::testing::Test {
 protected:
  HostProcess start(std::vector<std::string> args = {"--tray"}) {
    return HostProcess(sandbox_, {std::move(args), {{"NUVARI_UI_BACKEND", "headless"}}});
  }
  Sandbox sandbox_;
};

struct CallCase {
  std::string name;
  std::string command;
  json args;
  json extra;  // window, origin
  json expected;  // {"ok": true, "value": V} or {"ok": false, "error": "..."}
};

TEST_F(HeadlessShellTest, AdmitsAndDispatchesCallsAsThePageWould) {
  auto host = start();
  const std::vector<CallCase> cases = {
      {"own command", "test_echo", {{"text", "日本語"}}, json::object(), {{"ok", true}, {"value", "日本語"}}},
      {"framework version", "plugin:app|version", json::object(), json::object(), {{"ok", true}, {"value", "0.4.21"}}},
      {"granted key without handler", "plugin:updater|check", json::object(), json::object(),
       {{"ok", false}, {"error", "Command plugin:updater|check not found"}}},
      {"dialog is not granted", "plugin:dialog|message", json::object(), json::object(),
       {{"ok", false}, {"error", "Command plugin:dialog|message not allowed by ACL"}}},
      {"process exit is not granted", "plugin:process|exit", json::object(), json::object(),
       {{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}},
      {"other window", "plugin:app|version", json::object(), {{"window", "main2"}},
       {{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}}},
      {"window label in capitals", "plugin:app|version", json::object(), {{"window", "MAIN"}},
       {{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}}},
      {"foreign origin, own command", "test_echo", {{"text", "x"}}, {{"origin", "https://evil.example/"}},
       {{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}},
      {"foreign origin, granted key", "plugin:app|version", json::object(), {{"origin", "https://evil.example/"}},
       {{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}}},
      {"unknown own command", "tray_unknown", json::object(), json::object(),
       {{"ok", false}, {"error", "Command tray_unknown not found"}}},
      {"own command in capitals", "TEST_ECHO", {{"text", "x"}}, json::object(),
       {{"ok", false}, {"error", "Command TEST_ECHO not found"}}},
      {"missing argument", "test_echo", json::object(), json::object(),
       {{"ok", false},
        {"error", "invalid args `text` for command `test_echo`: command test_echo missing required key text"}}},
      {"argument of another type", "test_echo", {{"text", 3}}, json::object(),
       {{"ok", false}, {"error", "invalid args `text` for command `test_echo`: invalid type: integer `3`, expected a string"}}},
  };
  for (const auto& c : cases) {
    auto reply = host.invoke(c.command, c.args, c.extra);
    reply.erase("id");
    EXPECT_EQ(reply, c.expected) << c.name;
  }
}

TEST_F(HeadlessShellTest, EventsReachListenersUntilTheyUnlisten) {
  auto host = start();
  auto listened = host.invoke("plugin:event|listen", {{"event", "tray-state-changed"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(listened["ok"]) << listened;
  auto id = listened["value"];
  ASSERT_TRUE(id.is_number_integer());
  host.request({{"op", "emit"}, {"event", "tray-state-changed"}, {"payload", {{"n", 1}}}});
  host.request({{"op", "emit"}, {"event", "other-event"}, {"payload", nullptr}});
  auto deliveries = host.request({{"op", "deliveries"}})["value"];
  ASSERT_EQ(deliveries.size(), 1u) << deliveries;
  EXPECT_EQ(deliveries[0]["handler"], 7);
  EXPECT_EQ(deliveries[0]["event"], (json{{"event", "tray-state-changed"}, {"id", id}, {"payload", {{"n", 1}}}}));

  auto unlistened = host.invoke("plugin:event|unlisten", {{"event", "tray-state-changed"}, {"eventId", id}});
  EXPECT_EQ(unlistened["value"], nullptr);
  host.request({{"op", "emit"}, {"event", "tray-state-changed"}, {"payload", {{"n", 2}}}});
  EXPECT_EQ(host.request({{"op", "deliveries"}})["value"].size(), 1u);
  auto emitted = host.request({{"op", "events"}})["value"];
  EXPECT_EQ(emitted.size(), 3u) << emitted;

  auto bad = host.invoke("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}});
  EXPECT_FALSE(bad["ok"]);
}

TEST_F(HeadlessShellTest, TrayClicksCarryTheirRectangleAndUpdateTheIconsPlace) {
  auto host = start();
  json rect{{"x", 1800.0}, {"y", 1050.0}, {"width", 24.0}, {"height", 24.0}};
  host.request({{"op", "tray"}, {"event", "click"}, {"button", "right"}, {"state", "up"}, {"rect", rect}});
  auto report = host.wait_for_report("tray");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["button"], "right");
  EXPECT_EQ((*report)["rect"], rect);
  auto state = host.request({{"op", "shellState"}})["value"];
  EXPECT_EQ(state["backend"], "headless");
  EXPECT_EQ(state["trays"][0]["rect"], rect);
  EXPECT_EQ(state["trays"][0]["tooltip"], "Nuvari");
  EXPECT_EQ(state["trays"][0]["hasIcon"], true);
}

TEST_F(HeadlessShellTest, ThePanelWindowStartsHiddenWithTheConfiguredShape) {
  auto host = start();
  auto state = host.request({{"op", "windowState"}, {"label", "main"}})["value"];
  EXPECT_EQ(state["exists"], true);
  EXPECT_EQ(state["visible"], false);
  EXPECT_EQ(state["skipTaskbar"], true);
  EXPECT_EQ(state["size"], (json{{"width", 360}, {"height", 480}}));
  host.invoke("test_show_panel");
  state = host.request({{"op", "windowState"}, {"label", "main"}})["value"];
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["focused"], true);
  // Without a handler that prevents it, a close request ends the window, and with the last window
  // the application.
  auto closed = host.request({{"op", "window"}, {"label", "main"}, {"event", "closeRequested"}});
  EXPECT_EQ(closed["value"]["closePrevented"], false);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HeadlessShellTest, DialogsAnswerFromTheScriptAndCancelWithoutOne) {
  auto host = start();
  host.request({{"op", "dialogs"}, {"answers", {true}}});
  EXPECT_EQ(host.invoke("test_confirm", {{"message", "first"}})["value"], true);
  EXPECT_EQ(host.invoke("test_confirm", {{"message", "second"}})["value"], false);
  auto requests = host.request({{"op", "dialogs"}})["value"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (json{{"title", "接続先の確認"}, {"message", "first"}, {"confirmLabel", "つなぐ"}, {"cancelLabel", "取り消す"}}));
}

// The number of entries of a /proc folder of a process, such as its descriptors ("fd").
std::size_t count_entries(pid_t pid, const char* folder) {
  const auto path = std::filesystem::path("/proc") / std::to_string(pid) / folder;
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error))
    ++count;
  return count;
}

// The number of a process's memory mappings.
std::size_t count_mappings(pid_t pid) {
  std::istringstream maps(read_process_file(pid, "maps").value_or(""));
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// Long black-box runs and soaks open a connection per request: each is let go at its end, so the
// host's descriptors come back to where they were, and the thread that read it is joined (a
// thread left unjoined keeps its stack and guard page mapped: two more mappings per connection).
TEST_F(HeadlessShellTest, AConnectionItsClientClosedIsClosedToo) {
  auto host = start();
  const auto requests_on_new_connections = [&](int count) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(host.request_on_new_connection({{"op", "shellState"}})["ok"], true);
  };
  host.request({{"op", "shellState"}});
  requests_on_new_connections(10);  // the first readers' threads set up what later ones reuse
  // Each request on a new connection returns once the host has let that connection go, so these
  // are the host's own, and the readers of all but the last connection are joined.
  const auto mappings = count_mappings(host.pid());
  const auto descriptors = count_entries(host.pid(), "fd");
  constexpr int kConnections = 40;
  requests_on_new_connections(kConnections);
  EXPECT_EQ(count_entries(host.pid(), "fd"), descriptors);
  // Fewer than one more per connection: room for the stacks that the C library keeps for reuse
  // and for malloc arenas, which threads make when they meet in the allocator.
  EXPECT_LT(count_mappings(host.pid()), mappings + kConnections);
}

TEST_F(HeadlessShellTest, ExitEndsTheProcessWithTheRequestedCode) {
  auto host = start();
  host.request({{"op", "exit"}, {"code", 3}});
  EXPECT_EQ(host.wait_exit(), 3);
}

}  // namespace
}  // namespace nuvari::testing
