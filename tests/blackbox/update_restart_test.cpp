#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "fakes/https_fake_server.h"
#include "fakes/test_archive.h"
#include "fakes/update_signing_key.h"

namespace nuvari::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kManifestPath = "/desktop/updater/latest.json";
constexpr const char* kPackagePath = "/packages/nuvari-0.5.0.tar.gz";

// The built agent laid out as a per-user installation: app/<version>/bin/nuvari_desktop_v2 with
// its headless tray module in app/<version>/lib/nuvari/, started through app/current.
class UpdateRestartTest : public HttpsPeerTest {
 protected:
  void SetUp() override {
    const fs::path built = NUVARI_AGENT_EXECUTABLE;
    module_ = built.parent_path().parent_path() / "lib/nuvari/libnuvari_tray_headless.so";
    app_ = sandbox_.agent_folder() / "app";
    fs::create_directories(app_ / "0.4.21/bin");
    fs::create_directories(app_ / "0.4.21/lib/nuvari");
    fs::copy_file(built, app_ / "0.4.21/bin/nuvari_desktop_v2");
    fs::copy_file(module_, app_ / "0.4.21/lib/nuvari" / module_.filename());
    fs::create_directory_symlink("0.4.21", app_ / "current");
    sandbox_.executable = app_ / "current/bin/nuvari_desktop_v2";
  }

  // The package of version 0.5.0: the same program, with a file that tells the versions apart.
  std::string package() const {
    return make_tar_gz(
        {{"./bin/nuvari_desktop_v2", AE_IFREG, slurp(NUVARI_AGENT_EXECUTABLE), 0755},
         {"./lib/nuvari/" + module_.filename().string(), AE_IFREG, slurp(module_), 0755},
         {"./RELEASE", AE_IFREG, "0.5.0\n", 0644}});
  }

  static json value_of(json answer) {
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("value", json());
  }

  static fs::path executable_of(pid_t pid) {
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  }

  AgentSandbox sandbox_;
  fs::path module_;
  fs::path app_;
};

TEST_F(UpdateRestartTest, InstallsTheNewerVersionAndRestartsIntoItAsTheOneInstance) {
  auto& server = start_server();
  UpdateSigningKey key;
  const std::string bytes = package();
  const std::string signature = key.sign(bytes, "0.5.0");
  server.reply("GET", kManifestPath,
               {200, json{{"version", "0.5.0"},
                          {"platforms",
                           {{"linux-x86_64",
                             {{"url", std::string("https://api.nuvari.test") + kPackagePath},
                              {"signature", encode_base64(signature)}}}}}}
                         .dump()});
  server.reply("GET", kPackagePath, {200, bytes, "application/gzip"});
  auto network = json::parse(test_config_json(server));
  network["updateEndpoint"] = std::string("https://api.nuvari.test") + kManifestPath;
  network["updaterPublicKey"] = key.public_key_setting();
  sandbox_.extend_test_config(network);

  AgentProcess process(sandbox_, {"--hidden-startup"});
  auto connected = ControlClient::connect(sandbox_.control_socket(), process, seconds(30));
  ASSERT_TRUE(connected) << process.standard_error();
  ControlClient& control = *connected;
  EXPECT_EQ(value_of(control.invoke("get_metadata"))["autoUpdate"], true);

  const json offered = value_of(control.invoke(
      "plugin:updater|check",
      {{"headers", json::array({json::array({"x-nuvari-profile", "organization"})})}}));
  ASSERT_TRUE(offered.is_object()) << offered.dump();
  EXPECT_EQ(offered["version"], "0.5.0");
  EXPECT_EQ(offered["currentVersion"], "0.4.21");
  EXPECT_EQ(server.requests().at(0).header("x-nuvari-profile"), "organization");

  const json downloaded = value_of(
      control.invoke("plugin:updater|download", {{"rid", offered["rid"]}, {"onEvent", 42}}));
  ASSERT_TRUE(downloaded.is_number_integer()) << downloaded.dump();
  // The channel's messages, numbered in order: Started with the length, the pieces, Finished.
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
    if (messages[i]["message"]["event"] == "Progress")
      received += messages[i]["message"]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(messages[0]["message"],
            (json{{"event", "Started"}, {"data", {{"contentLength", bytes.size()}}}}));
  EXPECT_EQ(received, bytes.size());

  EXPECT_EQ(value_of(control.invoke("plugin:updater|install",
                                    {{"updateRid", offered["rid"]}, {"bytesRid", downloaded}})),
            nullptr);
  EXPECT_EQ(fs::read_symlink(app_ / "current"), "0.5.0");
  EXPECT_TRUE(fs::exists(app_ / "0.4.21/bin/nuvari_desktop_v2")) << "the previous version stays";

  const pid_t pid = process.pid();
  EXPECT_EQ(value_of(control.invoke("plugin:process|restart")), nullptr);
  // The same process comes back running the new version's program. Until the old program's
  // sockets are closed by the exec, a connection may still reach them and be dropped: ask again.
  std::optional<ControlClient> again;
  json version;
  ASSERT_TRUE(eventually(
      [&] {
        auto connected = ControlClient::connect(sandbox_.control_socket(), process, seconds(5));
        if (!connected) return false;
        again.reset();
        again.emplace(std::move(*connected));
        try {
          version = again->invoke("plugin:app|version");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      seconds(30)))
      << process.standard_error();
  EXPECT_EQ(value_of(version), "0.4.21");
  EXPECT_EQ(executable_of(pid), fs::canonical(app_ / "0.5.0/bin/nuvari_desktop_v2"));

  AgentProcess second(sandbox_, {});
  EXPECT_EQ(second.wait(seconds(30)), 0) << "a later launch hands over to the restarted agent";
  EXPECT_TRUE(process.running());

  again->request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(process.wait(seconds(30)), 0);
}

}  // namespace
}  // namespace nuvari::testing
