#include <gtest/gtest.h>

#include "commands/tray/app_info.h"

namespace nuvari {
namespace {

TEST(AppInfo, AutoUpdateFollowsTheUpdaterKey) {
  struct Case {
    const char* key;
    const char* json;
  };
  const Case cases[] = {
      {"", R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})"},
      {" \t\n", R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})"},
      {"RWQ5bXyzKEY", R"({"version":"0.4.21","isPackaged":true,"autoUpdate":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(serialize_app_info(get_app_info("0.4.21", c.key))), c.json);
}

TEST(AppInfo, PlatformWords) {
  EXPECT_EQ(write_json(serialize_platform(Platform::kMacos)), R"("macos")");
  EXPECT_EQ(write_json(serialize_platform(Platform::kWindows)), R"("windows")");
  EXPECT_EQ(write_json(serialize_platform(kBuildPlatform)), R"("linux")");
}

}  // namespace
}  // namespace nuvari
