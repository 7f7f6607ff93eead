/*
 * Checks the exact JSON written for the app info and for the platform names. For the app info, an
 * endpoint and a key become updater settings, these are weighed against the executable's path, and
 * the answer ends up as autoUpdate.
 */
#include <gtest/gtest.h>

#include "application/update_service/app_installation.h"
#include "commands/tray/app_info.h"
#include "support/base64.h"

namespace nuvari {
namespace {

TEST(AppInfo, AutoUpdateFollowsTheUpdaterKeyAndThePlaceOfInstallation) {
  // A key file as minisign writes it: the comment line, then "Ed", the key id and the key, in base64.
  const std::string key_file = "untrusted comment: minisign public key 0102030405060708\n" +
                               encode_base64("Ed" + std::string(8, '\x01') + std::string(32, '\x02')) + "\n";
  const std::string user_copy = "/home/u/.local/share/com.nuvari.desktop.v2/app/0.4.21/nuvari_desktop_v2";
  struct Case {
    std::string key;
    std::string endpoint;
    std::string executable;
    const char* json;
  };
  const std::string endpoint = "https://updates.nuvari.example/desktop/updater/latest.json";
  // One row allows updates: a whole key file in base64, an https endpoint and a copy under the
  // user's home. The others break one condition each: a blank key, a text that is no key file,
  // plain http, or a place under /opt. The file is encoded as a whole although its second line is
  // already base64.
  const Case cases[] = {
      {"", endpoint, user_copy, R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})"},
      {" \t\n", endpoint, user_copy, R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})"},
      {"RWQ5bXyzKEY", endpoint, user_copy, R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})"},
      {encode_base64(key_file), endpoint, user_copy, R"({"version":"0.4.21","isPackaged":true,"autoUpdate":true})"},
      {encode_base64(key_file), "http://updates.nuvari.example/latest.json", user_copy,
       R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})"},
      {encode_base64(key_file), endpoint, "/opt/nuvari/nuvari_desktop_v2",
       R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})"},
  };
  for (const auto& c : cases) {
    const bool allowed = automatic_updates_allowed(read_updater_settings(c.endpoint, c.key), c.executable);
    EXPECT_EQ(write_json(serialize_app_info(get_app_info("0.4.21", allowed))), c.json) << c.key << " " << c.executable;
  }
}

TEST(AppInfo, PlatformWords) {
  EXPECT_EQ(write_json(serialize_platform(Platform::kMacos)), R"("macos")");
  EXPECT_EQ(write_json(serialize_platform(Platform::kWindows)), R"("windows")");
  // Ties this test to a Linux build, as kBuildPlatform has to be written as "linux".
  EXPECT_EQ(write_json(serialize_platform(kBuildPlatform)), R"("linux")");
}

}  // namespace
}  // namespace nuvari
