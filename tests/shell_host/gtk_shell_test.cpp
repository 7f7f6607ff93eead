/*
 * Runs the shell host with its GTK backend and checks it from outside: over the control socket,
 * through the reports its page sends, and over D-Bus for the tray item and the colour scheme. A
 * test starts a host, waits for a report that shows the page has got far enough, then sends
 * requests and compares the JSON replies. Fakes on the session bus are created before the host
 * when it must find them at its start, and after it when their late arrival is what is tested.
 * State that changes on its own time is polled against a deadline.
 */
#include <gio/gio.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/fake_bus_services.h"
#include "host_process.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

// Laid over the sandbox's environment for the hosts of this fixture; the headless tests set the
// same variable to "headless".
const std::map<std::string, std::string> kGtk{{"NUVARI_UI_BACKEND", "gtk"}};

class GtkShellTest : public ::testing::Test {
 protected:
  // The name becomes the stem of the host's socket and log files, so two hosts in one sandbox need
  // different names, as in the restart test.
  HostProcess start(std::vector<std::string> args, std::string name = "host") {
    return HostProcess(sandbox_, {std::move(args), kGtk, std::move(name)});
  }
  std::string data_dir() const { return (sandbox_.root() / "webview").string(); }
  // Outlives the hosts, which are locals of the test bodies: a host is ended before its folders
  // are removed.
  Sandbox sandbox_;
};

// The height of a PNG picture, from its header.
int png_height(const std::filesystem::path& png) {
  // A PNG starts with an 8-byte signature, then the IHDR chunk's length, type and width at 4 bytes
  // each, so the height is at offset 20, highest byte first. Bytes 00 00 01 E0 give 256 + 224 =
  // 480. If the file cannot be read, the zeroed header gives 0.
  std::ifstream file(png, std::ios::binary);
  unsigned char header[24] = {};
  file.read(reinterpret_cast<char*>(header), sizeof header);
  return (header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23];
}

bool contains(const json& list, const std::string& text) {
  return std::find(list.begin(), list.end(), json(text)) != list.end();
}

TEST_F(GtkShellTest, ThePageLoadsUnderThePolicyAndTalksThroughTheBridge) {
  auto host = start({"--data-dir", data_dir()});
  auto loaded = host.wait_for_report("module-loaded");
  // ASSERT leaves the test here, before the optional is dereferenced below; the host's stderr goes
  // into the failure message.
  ASSERT_TRUE(loaded) << host.errors();
  EXPECT_EQ((*loaded)["href"], "nuvari://localhost/index.html");

  auto inline_script = host.wait_for_report("inline-script");
  ASSERT_TRUE(inline_script);
  EXPECT_EQ((*inline_script)["ran"], false) << "the policy must block inline scripts";

  auto calls = host.wait_for_report("calls");
  ASSERT_TRUE(calls) << host.reports();
  EXPECT_EQ((*calls)["version"], "0.4.21");
  EXPECT_EQ((*calls)["denied"], "Command plugin:dialog|message not allowed by ACL");
  EXPECT_EQ((*calls)["echo"], "日本語のテキスト");
  ASSERT_TRUE(host.wait_for_report("ready"));

  // An event reaches its listener; after the listener unlistens, only the other one hears.
  host.request({{"op", "emit"}, {"event", "ping"}, {"payload", {{"n", 1}}}});
  auto ping = host.wait_for_report("ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["payload"], (json{{"n", 1}}));
  EXPECT_EQ((*ping)["event"], "ping");
  // The second ping may go out only after this report; sent earlier, it could still reach the
  // listener that is about to leave.
  ASSERT_TRUE(host.wait_for_report("unlistened"));
  host.request({{"op", "emit"}, {"event", "ping"}, {"payload", {{"n", 2}}}});
  // Sent behind the second ping, so the count that comes back with it would already show a ping
  // delivered to the listener that left: 2 instead of 1.
  host.request({{"op", "emit"}, {"event", "after"}, {"payload", "first"}});
  auto after = host.wait_for_report("after");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["pings"], 1);

  // Navigation away and new windows are refused; the page stays and still answers.
  host.request({{"op", "emit"}, {"event", "navigate"}});
  auto attempted = host.wait_for_report("navigation-attempted");
  ASSERT_TRUE(attempted);
  EXPECT_EQ((*attempted)["opened"], false);
  host.request({{"op", "emit"}, {"event", "after"}, {"payload", "second"}});
  // The report for "first" is still in the host's list and would match by name alone, so the
  // payload picks out the new one.
  ASSERT_TRUE(host.wait_for_report("after", [](const json& v) { return v["payload"] == "second"; }));
  // Read after the page has answered again, which places it behind the attempted navigation: the
  // refused address is listed and the window's own address is unchanged.
  auto window = host.request({{"op", "windowState"}, {"label", "main"}})["value"];
  EXPECT_TRUE(contains(window["refusedNavigations"], "https://example.com/")) << window;
  EXPECT_EQ(window["uri"], "nuvari://localhost/index.html");
  EXPECT_EQ(window["visible"], false);
  EXPECT_EQ(window["decorated"], false);
  EXPECT_EQ(window["resizable"], false);
  EXPECT_EQ(window["skipTaskbar"], true);
  EXPECT_EQ(window["logicalSize"], (json{{"width", 360.0}, {"height", 480.0}}));

  // The panel, shown, as a picture for the record.
  host.invoke("test_show_panel");
  std::filesystem::create_directories(NUVARI_TEST_ARTIFACTS);
  auto png = std::filesystem::path(NUVARI_TEST_ARTIFACTS) / "panel.png";
  auto shot = host.request({{"op", "screenshot"}, {"label", "main"}, {"path", png.string()}});
  EXPECT_TRUE(shot["ok"]) << shot;
  // The size tells a real picture from an empty or barely started file.
  EXPECT_GT(std::filesystem::file_size(png), 1000u);

  // What the page drew, element by element: its text, its data attributes and its box within that
  // picture, below the page's header.
  auto lead = host.request({{"op", "pageElements"}, {"label", "main"}, {"selector", "p.lead"}});
  ASSERT_TRUE(lead["ok"]) << lead;
  ASSERT_EQ(lead["value"].size(), 1u) << lead;
  EXPECT_EQ(lead["value"][0]["text"], "シェルの試験ページ");
  EXPECT_EQ(lead["value"][0]["data"], (json{{"role", "lead"}}));
  // The box is measured from the top of the picture: with y 60 and height 24, say, its lower edge
  // is at 84 and must not exceed the picture's height.
  const auto box = lead["value"][0]["rect"];
  EXPECT_GT(box["y"].get<int>(), 0) << box;
  EXPECT_GT(box["height"].get<int>(), 0) << box;
  EXPECT_LE(box["y"].get<int>() + box["height"].get<int>(), png_height(png)) << box;
  // A selector that matches nothing is a success with an empty list, while the malformed "p["
  // below is an error that quotes the selector.
  EXPECT_EQ(host.request({{"op", "pageElements"}, {"selector", "p.missing"}})["value"],
            json::array());
  auto refused = host.request({{"op", "pageElements"}, {"selector", "p["}});
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_NE(refused["error"].get<std::string>().find("p["), std::string::npos) << refused;
  // GDK's display class for X11; under Wayland the type would have another name.
  EXPECT_EQ(host.request({{"op", "shellState"}})["value"]["display"], "GdkX11Display");
}

// A page busy longer than the agent reads it for: the agent gives up on its elements after a while,
// says so, and goes on answering what it answers itself. Once the page is free again, WebKit's late
// answer to the request given up on reaches nothing, and the next request gets its own answer.
// The page is busy 24 s from the moment it says so, 9 s past the agent's 15 s: the first request
// goes once the page has said that it is busy, the next once it has said that it is free again.
TEST_F(GtkShellTest, APageBusyPastTheWaitIsGivenUpOnAndThenAnswersTheNextRequest) {
  auto host = start({"--data-dir", data_dir()});
  ASSERT_TRUE(host.wait_for_report("ready")) << host.errors();
  host.request({{"op", "emit"}, {"event", "busy"}, {"payload", {{"seconds", 24}}}});
  ASSERT_TRUE(host.wait_for_report("busy-started")) << host.reports();
  auto elements = host.request({{"op", "pageElements"}, {"selector", "p.lead"}});
  EXPECT_EQ(elements["ok"], false) << elements;
  EXPECT_EQ(elements["error"], "the page's elements p.lead: the page did not answer within 15 s") << elements;
  EXPECT_EQ(host.request({{"op", "windowState"}, {"label", "main"}})["value"]["exists"], true);
  // About 9 of the page's 24 busy seconds are left once the first request has failed at 15 s; the
  // 60 s leave room for a slow machine.
  ASSERT_TRUE(host.wait_for_report("busy-ended", nullptr, 60s)) << host.reports();
  // Asks for something with an empty answer on purpose: if the late reply to p.lead were taken for
  // this one, the list would hold an element.
  auto next = host.request({{"op", "pageElements"}, {"selector", "p.missing"}});
  EXPECT_EQ(next["ok"], true) << next;
  EXPECT_EQ(next["value"], json::array()) << "the late answer, p.lead's, is not the next one's: " << next;
}

// The --panel-events flag makes the difference to the headless test, where the same close request
// is not prevented and ends the host.
TEST_F(GtkShellTest, ThePanelReportsFocusChangesAndMayPreventItsClose) {
  auto host = start({"--data-dir", data_dir(), "--panel-events"});
  ASSERT_TRUE(host.wait_for_report("ready")) << host.errors();
  host.invoke("test_show_panel");
  auto focused = host.wait_for_report("window", [](const json& v) { return v["focused"] == true; });
  ASSERT_TRUE(focused) << host.reports();
  EXPECT_EQ(host.request({{"op", "windowState"}, {"label", "main"}})["value"]["focused"], true);

  host.invoke("test_hide_panel");
  // The filter passes over the earlier report with focused true, which stays in the list.
  ASSERT_TRUE(host.wait_for_report("window", [](const json& v) { return v["focused"] == false; })) << host.reports();
  EXPECT_EQ(host.request({{"op", "windowState"}, {"label", "main"}})["value"]["visible"], false);
  auto closed = host.request({{"op", "window"}, {"label", "main"}, {"event", "closeRequested"}});
  EXPECT_EQ(closed["value"]["closePrevented"], true);
  EXPECT_EQ(host.request({{"op", "windowState"}, {"label", "main"}})["value"]["exists"], true);
}

// Two hosts run one after the other on the same data folder. The page reports the run id it finds
// stored: null in the first run, "first" in the second.
TEST_F(GtkShellTest, LocalStorageSurvivesARestart) {
  {
    auto host = start({"--data-dir", data_dir(), "--run-id", "first"}, "first");
    auto storage = host.wait_for_report("storage");
    ASSERT_TRUE(storage) << host.errors();
    EXPECT_EQ((*storage)["previous"], nullptr);
    // Ends the host by its own exit rather than the destructor's SIGKILL, and wait_exit() returns
    // after its whole process group is gone, so nothing of the first run still holds the storage
    // when the second starts.
    host.request({{"op", "exit"}, {"code", 0}});
    EXPECT_EQ(host.wait_exit(), 0);
  }
  auto host = start({"--data-dir", data_dir(), "--run-id", "second"}, "second");
  auto storage = host.wait_for_report("storage");
  ASSERT_TRUE(storage) << host.errors();
  EXPECT_EQ((*storage)["previous"], "first");
}

// Calls a method of the tray item and waits up to 5 s for the reply. Gives true on success and the
// D-Bus error's text otherwise, so a failed comparison with true prints the reason. The call takes
// over the floating `parameters`, which the caller therefore must not free.
json call_item(const std::string& service, const char* method, GVariant* parameters) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  json result = error != nullptr ? json(error->message) : json(true);
  g_clear_error(&error);
  if (reply != nullptr) g_variant_unref(reply);
  // Drops the reference taken above; the session connection is shared within the process and is
  // not closed by this.
  g_object_unref(bus);
  return result;
}

// Reads a property of the tray item in GVariant's text form, so a string arrives in quotes: main
// is returned as 'main'. A failed call gives "", which none of the expectations accepts.
std::string item_property(const std::string& service, const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  // Unpacks the variant into a reference of its own, released separately from the reply.
  g_variant_get(reply, "(v)", &value);
  gchar* text = g_variant_print(value, FALSE);
  std::string printed = text;
  g_free(text);
  g_variant_unref(value);
  g_variant_unref(reply);
  return printed;
}

TEST_F(GtkShellTest, TheTrayItemReportsClicksWithTheirPlace) {
  // Present before the host starts, so the item can register with it straight away.
  FakeStatusNotifierWatcher watcher;
  auto host = start({"--tray", "--data-dir", data_dir()});
  auto item = watcher.wait_for_item(std::chrono::seconds(30));
  ASSERT_TRUE(item) << host.errors();

  EXPECT_EQ(item_property(*item, "Id"), "'main'");
  EXPECT_EQ(item_property(*item, "ToolTip").find("'Nuvari'") != std::string::npos, true);
  // Counts characters of the printed value; an item without pixel data would print as a few
  // brackets.
  EXPECT_GT(item_property(*item, "IconPixmap").size(), 1000u);

  // A click carries a point, not an area: (1700, 1060) is reported as a rectangle of 1 by 1 at
  // that place.
  EXPECT_EQ(call_item(*item, "Activate", g_variant_new("(ii)", 1700, 1060)), true);
  auto left = host.wait_for_report("tray");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (json{{"kind", "click"}, {"button", "left"}, {"state", "up"},
                          {"rect", {{"x", 1700.0}, {"y", 1060.0}, {"width", 1.0}, {"height", 1.0}}}}));

  // (0, 0) means that the host does not know the place: no rectangle, and the last one stays.
  EXPECT_EQ(call_item(*item, "ContextMenu", g_variant_new("(ii)", 0, 0)), true);
  auto right = host.wait_for_report("tray", [](const json& v) { return v["button"] == "right"; });
  ASSERT_TRUE(right);
  EXPECT_EQ((*right)["rect"], nullptr);
  EXPECT_EQ(call_item(*item, "SecondaryActivate", g_variant_new("(ii)", 5, 6)), true);
  ASSERT_TRUE(host.wait_for_report("tray", [](const json& v) { return v["button"] == "middle"; }));

  auto tray = host.request({{"op", "shellState"}})["value"]["trays"][0];
  EXPECT_EQ(tray["backend"], "status-notifier-item");
  // The place of the middle click, (5, 6), has replaced (1700, 1060) from the left click.
  EXPECT_EQ(tray["rect"], (json{{"x", 5.0}, {"y", 6.0}, {"width", 1.0}, {"height", 1.0}}));
}

TEST_F(GtkShellTest, WithoutAWatcherTheStatusIconStandsInUntilOneAppears) {
  auto host = start({"--tray", "--data-dir", data_dir()});
  // Asks the host anew at every use, so the loops below see the change as it happens.
  auto backend = [&] { return host.request({{"op", "shellState"}})["value"]["trays"][0]["backend"]; };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backend() != "status-icon" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends quietly at its deadline; this fresh query decides whether the test passes.
  ASSERT_EQ(backend(), "status-icon");

  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.wait_for_item(std::chrono::seconds(30)));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backend() != "status-notifier-item" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(backend(), "status-notifier-item");
}

TEST_F(GtkShellTest, ThePageFollowsTheDesktopsColourScheme) {
  // Starts at 1, which the page sees as dark, and must be there before the host so that its first
  // load already reports it.
  FakeColourSchemePortal portal(1);
  auto host = start({"--data-dir", data_dir()});
  auto loaded = host.wait_for_report("module-loaded");
  ASSERT_TRUE(loaded) << host.errors();
  EXPECT_EQ((*loaded)["dark"], true);
  EXPECT_EQ(host.request({{"op", "shellState"}})["value"]["preferDark"], true);

  portal.change(2);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The change travels as a D-Bus signal, with nothing here to wait on, so the state is asked for
  // every 20 ms.
  while (host.request({{"op", "shellState"}})["value"]["preferDark"] != false && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(host.request({{"op", "shellState"}})["value"]["preferDark"], false);
}

}  // namespace
}  // namespace nuvari::testing
