#include <fstream>

#include <gtest/gtest.h>

#include "application/tool_config/copilot_settings.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

const CopilotPolicy kPolicy{"https://otel.example.com/v1", "grpc", {true, false}, TokenSource::kCopilot, false};
const fs::path kExecutable = "/opt/nuvari/nuvari_desktop_v2";

TEST(CopilotTelemetrySettings, BuildsTheObjectCopilotReads) {
  auto settings = build_copilot_telemetry_settings(kPolicy, kExecutable);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->dump(),
            R"({"telemetry":{"capture":{"identity":false,"prompts":true,"responses":false,"toolArguments":false,)"
            R"("toolOutput":false},"enabled":true,"endpoint":"https://otel.example.com/v1","headersProvider":)"
            R"({"args":["--copilot-otlp-headers"],"path":"/opt/nuvari/nuvari_desktop_v2","refreshIntervalMs":3600000},)"
            R"("protocol":"http/protobuf"}})");
}

TEST(CopilotTelemetrySettings, RefusesAnEndpointOrAPathItCannotWrite) {
  auto policy = kPolicy;
  policy.endpoint = "http://otel.example.com";
  EXPECT_EQ(build_copilot_telemetry_settings(policy, kExecutable).error(),
            "方針の送信先（tools.copilot.endpoint）が https の URL ではないため、書き込みませんでした");
  EXPECT_EQ(build_copilot_telemetry_settings(kPolicy, "/opt/nuvari/\xff").error(),
            "Nuvari の実行ファイルの場所を文字列にできません");
}

class CopilotSettingsStatusTest : public ::testing::Test {
 protected:
  fs::path settings_path() const { return root_.path() / "managed-settings.json"; }
  void write_settings(const std::string& text) const { std::ofstream(settings_path(), std::ios::binary) << text; }
  std::string installed_text(const fs::path& executable) const {
    auto settings = build_copilot_telemetry_settings(kPolicy, executable).value();
    settings["otherPolicy"] = {{"kept", true}};
    return settings.dump(2) + "\n";
  }
  testing::TempFolder root_;
};

TEST_F(CopilotSettingsStatusTest, ComparesTheFileWithThePolicy) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<SettingsStatus> status;
  };
  const fs::path moved = "/home/user/nuvari/nuvari_desktop_v2";
  const Case cases[] = {
      {"missing", std::nullopt, SettingsStatus::kMissing},
      {"equal", installed_text(kExecutable), SettingsStatus::kOk},
      {"moved_executable", installed_text(moved), SettingsStatus::kMismatch},
      {"not_json", "telemetry = on", SettingsStatus::kMismatch},
      {"not_an_object", "[]", SettingsStatus::kMismatch},
      {"no_telemetry", R"({"other":1})", SettingsStatus::kMismatch},
      {"other_endpoint",
       R"({"telemetry":{"enabled":true,"endpoint":"https://elsewhere","protocol":"http/protobuf"}})",
       SettingsStatus::kMismatch},
  };
  for (const auto& c : cases) {
    fs::remove(settings_path());
    if (c.file) write_settings(*c.file);
    EXPECT_EQ(copilot_managed_settings_status(kPolicy, kExecutable, settings_path()), c.status) << c.name;
  }
}

TEST_F(CopilotSettingsStatusTest, AnUnreadableFileIsMissingAndAnUnbuildablePolicyHasNoStatus) {
  fs::create_directory(settings_path());
  EXPECT_EQ(copilot_managed_settings_status(kPolicy, kExecutable, settings_path()), SettingsStatus::kMissing);
  auto policy = kPolicy;
  policy.endpoint = "http://10.0.0.1";
  EXPECT_EQ(copilot_managed_settings_status(policy, kExecutable, settings_path()), std::nullopt);
}

}  // namespace
}  // namespace nuvari
