#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "fakes/https_fake_server.h"
#include "fakes/mcp_runtime_fixture.h"
#include "mcp_http_client.h"
#include "fakes/other_account_port.h"
#include "fakes/test_archive.h"
#include "fakes/update_signing_key.h"

namespace nuvari::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kManifestPath = "/desktop/updater/latest.json";
constexpr const char* kPackagePath = "/packages/nuvari-0.5.0.tar.gz";

json value_of(json answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", json());
}

// Empty once the process has ended.
fs::path executable_of(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

// The built agent laid out as a per-user installation: app/<version>/bin/nuvari_desktop_v2 with
// the tray module of its shell in app/<version>/lib/nuvari/, started through app/current, and an
// update endpoint on a loopback peer that offers 0.5.0: the same program, signed for that version.
// The GTK shell runs on the X server and session bus of the test run.
class UpdateRestartTest : public HttpsPeerTest {
 protected:
  void install(const std::string& backend, const std::string& tray_module) {
    const fs::path built = NUVARI_AGENT_EXECUTABLE;
    sandbox_.ui_backend = backend;
    module_ = built.parent_path().parent_path() / "lib/nuvari" / tray_module;
    app_ = sandbox_.agent_folder() / "app";
    fs::create_directories(app_ / "0.4.21/bin");
    fs::create_directories(app_ / "0.4.21/lib/nuvari");
    fs::copy_file(built, app_ / "0.4.21/bin/nuvari_desktop_v2");
    fs::copy_file(module_, app_ / "0.4.21/lib/nuvari" / module_.filename());
    for (const auto& [path, content] : runtime_files()) {
      fs::create_directories((app_ / "0.4.21" / path).parent_path());
      std::ofstream(app_ / "0.4.21" / path) << content;
      fs::permissions(app_ / "0.4.21" / path, fs::perms(0755));
    }
    fs::create_directory_symlink("0.4.21", app_ / "current");
    // A version older than the current one, left by an earlier update.
    fs::create_directories(app_ / "0.4.20/bin");
    fs::copy_file(built, app_ / "0.4.20/bin/nuvari_desktop_v2");
    sandbox_.executable = app_ / "current/bin/nuvari_desktop_v2";
    publish_update();
  }

  // With `with_runtime_`, the build's MCP runtime as each version carries it beside its executable:
  // its script, and a nuvari-node that runs the build's Node.js.
  std::vector<std::pair<std::string, std::string>> runtime_files() const {
    if (!with_runtime_) return {};
    const fs::path built = NUVARI_RUNTIME_FOLDER;
    return {{"bin/nuvari-node", "#!/bin/sh\nexec '" + (built / "nuvari-node").string() + "' \"$@\"\n"},
            {"bin/sidecar/index.mjs", read_whole_file(built / "sidecar" / "index.mjs")}};
  }

  void publish_update() {
    server_ = &start_server();
    std::vector<TestArchiveEntry> items = {
        {"./bin/nuvari_desktop_v2", AE_IFREG, read_whole_file(NUVARI_AGENT_EXECUTABLE), 0755},
        {"./lib/nuvari/" + module_.filename().string(), AE_IFREG, read_whole_file(module_), 0755},
        {"./RELEASE", AE_IFREG, "0.5.0\n", 0644}};
    if (with_runtime_) items.push_back({"./bin/sidecar", AE_IFDIR, "", 0755});
    for (const auto& [path, content] : runtime_files()) items.push_back({"./" + path, AE_IFREG, content, 0755});
    package_ = make_tar_gz(items);
    const std::string signature = key_.sign(package_, "0.5.0");
    const json manifest{{"version", "0.5.0"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", std::string("https://api.nuvari.test") + kPackagePath},
                            {"signature", encode_base64(signature)}}}}}};
    server_->reply("GET", kManifestPath, {200, manifest.dump()});
    server_->reply("GET", kPackagePath, {200, package_, "application/gzip"});
    auto config = json::parse(test_config_json(*server_));
    config["updateEndpoint"] = std::string("https://api.nuvari.test") + kManifestPath;
    config["updaterPublicKey"] = key_.public_key_setting();
    sandbox_.extend_test_config(config);
  }

  // Waits until `process` runs the new version's program and answers on its control socket again.
  // Until the exec has closed the old program's sockets, a connection may still reach them and be
  // dropped: ask again.
  std::optional<ControlClient> wait_for_new_version(AgentProcess& process) {
    std::optional<ControlClient> again;
    const fs::path new_program = fs::canonical(app_) / "0.5.0/bin/nuvari_desktop_v2";
    const bool back = eventually(
        [&] {
          if (!fs::exists(app_ / "0.5.0") || executable_of(process.pid()) != new_program)
            return false;
          auto connected = ControlClient::connect(sandbox_.control_socket(), process, seconds(5));
          if (!connected) return false;
          again.reset();
          again.emplace(std::move(*connected));
          try {
            return value_of(again->invoke("plugin:app|version")) == "0.4.21";
          } catch (const std::exception&) {
            return false;
          }
        },
        seconds(60));
    if (!back) again.reset();
    return again;
  }

  // The restarted agent is still the one instance: a later launch hands over to it and ends.
  void expect_single_instance(AgentProcess& process) {
    AgentProcess second(sandbox_, {});
    EXPECT_EQ(second.wait(seconds(30)), 0) << "a later launch hands over to the restarted agent";
    EXPECT_TRUE(process.running());
    EXPECT_EQ(fs::read_symlink(app_ / "current"), "0.5.0");
    EXPECT_TRUE(fs::exists(app_ / "0.4.21/bin/nuvari_desktop_v2")) << "the previous version stays";
  }

  fs::path updates_folder() const { return sandbox_.root() / "home/.cache/com.nuvari.desktop.v2/updates"; }
  // The downloaded packages in the agent's cache folder.
  std::size_t package_files() const {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator entry(updates_folder(), error), end; !error && entry != end;
         entry.increment(error)) {
      if (entry->path().filename().string().starts_with("update-package-")) ++count;
    }
    return count;
  }

  // Checks for the offered update, downloads and installs it through the bridge.
  void install_offered_update(ControlClient& control) {
    const json headers = json::array({json::array({"x-nuvari-profile", "organization"})});
    const json offered = value_of(control.invoke("plugin:updater|check", {{"headers", headers}}));
    ASSERT_TRUE(offered.is_object()) << offered.dump();
    const json downloaded = value_of(
        control.invoke("plugin:updater|download", {{"rid", offered["rid"]}, {"onEvent", 7}}));
    ASSERT_TRUE(downloaded.is_number_integer()) << downloaded.dump();
    EXPECT_EQ(value_of(control.invoke("plugin:updater|install",
                                      {{"updateRid", offered["rid"]}, {"bytesRid", downloaded}})),
              nullptr);
  }

  std::uint16_t runtime_port() const {
    return json::parse(read_whole_file(sandbox_.root() / "test-config.json"))["mcpRuntimePort"].get<std::uint16_t>();
  }
  // How many times the launcher log holds `line`.
  std::size_t launcher_lines(const std::string& line) const {
    const std::string log =
        read_whole_file(sandbox_.agent_folder() / "logs" / "mcp-stdio-launcher.log");
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }
  // How many times the runtime started serving the port.
  std::size_t runtime_starts() const {
    return launcher_lines(
        "[INFO] MCP HTTP sidecar listening on 127.0.0.1:" + std::to_string(runtime_port()) + "\n");
  }
  // How many times an agent bound the runtime's port; one that took it across a restart binds none.
  std::size_t port_binds() const {
    return launcher_lines("[INFO] MCP HTTP sidecar holds its port 127.0.0.1:" +
                          std::to_string(runtime_port()) + "\n");
  }

  AgentSandbox sandbox_;
  bool with_runtime_ = false;
  UpdateSigningKey key_;
  FakeHttpsServer* server_ = nullptr;
  std::string package_;
  fs::path module_;
  fs::path app_;
};

// Driven through the bridge as the page drives it: the check, the download with its channel, the
// installation, the restart.
TEST_F(UpdateRestartTest, TheBridgeInstallsTheNewerVersionAndTheAgentRestartsIntoIt) {
  install("headless", "libnuvari_tray_headless.so");
  AgentProcess process(sandbox_, {"--hidden-startup"});
  auto connected = ControlClient::connect(sandbox_.control_socket(), process, seconds(30));
  ASSERT_TRUE(connected) << process.standard_error();
  ControlClient& control = *connected;
  EXPECT_EQ(value_of(control.invoke("get_metadata"))["autoUpdate"], true);

  const json headers = json::array({json::array({"x-nuvari-profile", "organization"})});
  const json offered = value_of(control.invoke("plugin:updater|check", {{"headers", headers}}));
  ASSERT_TRUE(offered.is_object()) << offered.dump();
  EXPECT_EQ(offered["version"], "0.5.0");
  EXPECT_EQ(offered["currentVersion"], "0.4.21");
  EXPECT_EQ(server_->requests().at(0).header("x-nuvari-profile"), "organization");

  const json downloaded = value_of(
      control.invoke("plugin:updater|download", {{"rid", offered["rid"]}, {"onEvent", 42}}));
  ASSERT_TRUE(downloaded.is_number_integer()) << downloaded.dump();
  // The channel's messages, numbered in order: Started with the length, the chunks, Finished.
  json messages = json::array();
  ASSERT_TRUE(eventually([&] {
    messages = json::array();
    for (const auto& delivery : value_of(control.request({{"op", "deliveries"}}))) {
      if (delivery.value("channel", 0) == 42) messages.push_back(delivery["message"]);
    }
    return !messages.empty() && messages.back()["message"]["event"] == "Finished";
  }));
  std::size_t received = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["index"], i);
    if (messages[i]["message"]["event"] == "Progress") {
      received += messages[i]["message"]["data"]["chunkLength"].get<std::size_t>();
    }
  }
  EXPECT_EQ(messages[0]["message"],
            (json{{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
  EXPECT_EQ(received, package_.size());

  EXPECT_EQ(value_of(control.invoke("plugin:updater|install",
                                    {{"updateRid", offered["rid"]}, {"bytesRid", downloaded}})),
            nullptr);
  EXPECT_EQ(fs::read_symlink(app_ / "current"), "0.5.0");
  EXPECT_FALSE(fs::exists(app_ / "0.4.20")) << "a version older than the previous one goes";
  // A package that an earlier run downloaded and never installed.
  std::ofstream(updates_folder() / "update-package-Xy12Ab") << "left";
  ASSERT_EQ(package_files(), 1u);

  EXPECT_EQ(value_of(control.invoke("plugin:process|restart")), nullptr);
  auto again = wait_for_new_version(process);
  ASSERT_TRUE(again) << process.standard_error();
  expect_single_instance(process);
  EXPECT_EQ(package_files(), 0u) << "the restarted agent keeps no package of the earlier run";
  EXPECT_EQ(port_binds(), 1u) << "the runtime's port goes across the restart, never bound again";
  again->request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(process.wait(seconds(30)), 0);
}

// Through the update's restart, the runtime's port stays this user's: the listening socket goes
// across the exec into the new version, and another account that tries to listen on the port all
// the while never gets it. Clients are answered by the new version's runtime.
TEST_F(UpdateRestartTest, TheRuntimesPortGoesAcrossTheRestartAndAnotherAccountNeverGetsIt) {
  if (!can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  create_fixture_database(sandbox_.database_path());
  with_runtime_ = true;
  install("headless", "libnuvari_tray_headless.so");
  AgentProcess process(sandbox_, {"--hidden-startup"});
  auto connected = ControlClient::connect(sandbox_.control_socket(), process, seconds(30));
  ASSERT_TRUE(connected) << process.standard_error();
  ASSERT_TRUE(eventually([&] { return runtime_starts() == 1; }, seconds(30))) << process.standard_error();
  ASSERT_NO_FATAL_FAILURE(install_offered_update(*connected));

  OtherAccountPort taker(runtime_port(), OtherAccountPort::Mode::kTake);
  EXPECT_EQ(value_of(connected->invoke("plugin:process|restart")), nullptr);
  auto again = wait_for_new_version(process);
  ASSERT_TRUE(again) << process.standard_error();
  ASSERT_TRUE(eventually([&] { return runtime_starts() == 2; }, seconds(30))) << process.standard_error();
  const auto answer = post_initialize(runtime_port(), "update-restart-test");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  const std::string tries = taker.finish();
  EXPECT_TRUE(tries.starts_with("tries=") && tries.ends_with(" listened=0")) << tries;
  again->request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(process.wait(seconds(30)), 0);
}

// Calls the page's flows never make are answered with the framework's texts and fetch nothing.
TEST_F(UpdateRestartTest, MalformedCallsAndUnknownResourcesAreRefused) {
  install("headless", "libnuvari_tray_headless.so");
  AgentProcess process(sandbox_, {"--hidden-startup"});
  auto connected = ControlClient::connect(sandbox_.control_socket(), process, seconds(30));
  ASSERT_TRUE(connected) << process.standard_error();
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  auto refused = [](std::string message) {
    return json{{"ok", false}, {"error", std::move(message)}};
  };
  const Case cases[] = {
      {"plugin:updater|check",
       {{"headers", "x-nuvari-profile: organization"}},
       refused("invalid args `headers` for command `plugin:updater|check`: expected a sequence of "
               "[name, value] "
               "text pairs")},
      {"plugin:updater|check",
       {{"headers", json::array({json::array({"x-nuvari-profile"})})}},
       refused("invalid args `headers` for command `plugin:updater|check`: expected a sequence of "
               "[name, value] "
               "text pairs")},
      {"plugin:updater|download",
       {{"rid", 99}, {"onEvent", 1}},
       refused("この番号の更新はありません")},
      {"plugin:updater|download",
       {{"rid", -1}, {"onEvent", 1}},
       refused("invalid args `rid` for command `plugin:updater|download`: expected a resource id")},
      {"plugin:updater|install",
       {{"updateRid", 1}},
       refused("invalid args `bytesRid` for command `plugin:updater|install`: command "
               "plugin:updater|install missing "
               "required key bytesRid")},
      {"plugin:updater|install",
       {{"updateRid", 1}, {"bytesRid", 2}},
       refused("この番号の更新はありません")},
      {"plugin:resources|close", {{"rid", 5}}, json{{"ok", true}, {"value", nullptr}}},
      {"plugin:updater|download_and_install", json::object(),
       refused("Command plugin:updater|download_and_install not found")},
  };
  for (const auto& c : cases) {
    auto answer = connected->invoke(c.command, c.args);
    answer.erase("id");
    EXPECT_EQ(answer, c.answer) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(server_->requests().empty());
  connected->request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(process.wait(seconds(30)), 0);
}

// The real page in the GTK shell finds the update by itself at start, installs it between sign-ins
// and restarts the agent into it.
TEST_F(UpdateRestartTest, ThePageInTheGtkShellUpdatesTheAgentOnItsOwn) {
  install("gtk", "libnuvari_tray.so");
  AgentProcess process(sandbox_, {"--hidden-startup"});
  auto again = wait_for_new_version(process);
  ASSERT_TRUE(again) << process.standard_error();
  const auto requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kManifestPath);
  EXPECT_EQ(requests[0].header("x-nuvari-profile"), "organization");
  EXPECT_EQ(requests[1].path, kPackagePath);
  expect_single_instance(process);
  again->request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(process.wait(seconds(30)), 0);
}

}  // namespace
}  // namespace nuvari::testing
