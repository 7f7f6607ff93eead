/*
 * Pins down the exact JSON text built from a Copilot policy, how a settings file on disk is rated
 * against that policy, and what makes Copilot count as present. The rating tests write files that
 * the builder itself produced, so only the test with the literal JSON would notice a change of
 * format. Files live in a temporary folder for each test, and detection gets its folders and
 * environment passed in, so a Copilot installed on the test machine does not sway the result.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "application/tool_config/copilot_settings.h"
#include "failing_listing.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// The protocol here is deliberately not the one expected in the output: "grpc" goes in and
// "http/protobuf" comes out, which shows that the builder does not copy this field.
const CopilotPolicy kPolicy{
    "https://otel.example.com/v1", "grpc", {true, false}, TokenSource::kCopilot, false};
// No test creates this path; it only has to appear as text in the settings.
const fs::path kExecutable = "/opt/nuvari/bin/nuvari_desktop_v2";

// The comparison is on the compact dump, so member order and number format count too: the keys
// come out sorted, and the interval must print as 3600000, not 3600000.0.
TEST(CopilotTelemetrySettings, BuildsTheObjectCopilotReads) {
  auto settings = build_copilot_telemetry_settings(kPolicy, kExecutable);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(
      settings->dump(),
      R"({"telemetry":{"capture":{"identity":false,"prompts":true,"responses":false,"toolArguments":false,)"
      R"("toolOutput":false},"enabled":true,"endpoint":"https://otel.example.com/v1","headersProvider":)"
      R"({"args":["--copilot-otlp-headers"],"path":"/opt/nuvari/bin/nuvari_desktop_v2","refreshIntervalMs":3600000},)"
      R"("protocol":"http/protobuf"}})");
}

// A refusal is an error value with a fixed message. The https address with "?a=1" shows that the
// scheme alone is not enough: a query is refused as well, with the same text.
TEST(CopilotTelemetrySettings, RefusesAnEndpointOrAPathItCannotWrite) {
  // The machine-wide file sends every account's token: https only, plain http to a loopback address
  // included, which the other tools' settings of the user's own may name.
  for (const char* endpoint :
       {"http://otel.example.com", "http://127.0.0.1:4318", "http://[::1]:4318",
        "https://otel.example.com/?a=1", "grpc://otel.example.com"}) {
    auto policy = kPolicy;
    policy.endpoint = endpoint;
    const auto built = build_copilot_telemetry_settings(policy, kExecutable);
    ASSERT_FALSE(built) << endpoint;
    EXPECT_EQ(
        built.error(),
        "方針の送信先（tools.copilot.endpoint）が https の URL ではないため、書き込みませんでした");
  }
  // The byte 0xff never occurs in valid UTF-8, so this path cannot become a JSON string. The
  // policy is the valid one, which leaves the path as the only cause of the error.
  EXPECT_EQ(build_copilot_telemetry_settings(kPolicy, "/opt/nuvari/\xff").error(),
            "Nuvari の実行ファイルの場所を文字列にできません");
}

class CopilotSettingsStatusTest : public ::testing::Test {
 protected:
  fs::path settings_path() const { return root_.path() / "managed-settings.json"; }
  void write_settings(const std::string& text) const {
    std::ofstream(settings_path(), std::ios::binary) << text;
  }
  // The extra member makes the "equal" case prove that members beside the telemetry do not affect
  // the rating. `value()` requires a policy that the builder accepts.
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
    // Without a value no file is written, which is different from an empty file.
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
    // Each case starts without the file of the case before; removing a file that does not exist is
    // no error.
    fs::remove(settings_path());
    if (c.file) write_settings(*c.file);
    EXPECT_EQ(copilot_managed_settings_status(kPolicy, kExecutable, settings_path()), c.status)
        << c.name;
  }
}

TEST_F(CopilotSettingsStatusTest, AnUnreadableFileIsMissingAndAnUnbuildablePolicyHasNoStatus) {
  // A folder at the file's path exists but cannot be read as a file, even when the tests run as
  // root, where permission bits would not stop the read.
  fs::create_directory(settings_path());
  EXPECT_EQ(copilot_managed_settings_status(kPolicy, kExecutable, settings_path()),
            SettingsStatus::kMissing);
  auto policy = kPolicy;
  // The folder is still in place, so the missing status here gives way to no status: a policy that
  // cannot be built decides first.
  policy.endpoint = "http://10.0.0.1";
  EXPECT_EQ(copilot_managed_settings_status(policy, kExecutable, settings_path()), std::nullopt);
}

TEST(CopilotDetection, CommandCopilotFolderOrChatExtension) {
  testing::TempFolder root;
  const testing::FixedFolders folders(root.path());
  const auto home = root.path() / "home";
  const auto bin = root.path() / "bin";
  fs::create_directories(home / ".vscode" / "extensions");
  fs::create_directories(bin);
  // PATH names only the test's own folder, which stays empty until the command is written near the
  // end.
  const EnvironmentReader environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return bin.string();
    return std::nullopt;
  };
  EXPECT_FALSE(detect_copilot(folders, environment));

  // Neither a plain file named .copilot nor the Copilot extension without chat counts.
  std::ofstream(home / ".copilot") << "not a folder";
  fs::create_directory(home / ".vscode" / "extensions" / "github.copilot-1.250.0");
  EXPECT_FALSE(detect_copilot(folders, environment));

  // Mixed case and no version suffix must match, just as the lower-case name with a version does
  // below.
  fs::create_directory(home / ".vscode" / "extensions" / "GitHub.Copilot-Chat");
  EXPECT_TRUE(detect_copilot(folders, environment));
  fs::remove(home / ".vscode" / "extensions" / "GitHub.Copilot-Chat");
  fs::create_directory(home / ".vscode" / "extensions" / "github.copilot-chat-0.30.1");
  EXPECT_TRUE(detect_copilot(folders, environment));
  // Each way of detection is removed before the next is tried, so that every positive result has a
  // single cause.
  fs::remove_all(home / ".vscode");

  // The plain file has to go first, since a folder cannot be created under a name that a file
  // holds.
  fs::remove(home / ".copilot");
  fs::create_directory(home / ".copilot");
  EXPECT_TRUE(detect_copilot(folders, environment));
  fs::remove(home / ".copilot");

  std::ofstream(bin / "copilot") << "#!/bin/sh\n";
  // The stream creates the file without execute permission, which a command on PATH needs.
  fs::permissions(bin / "copilot", fs::perms(0755));
  EXPECT_TRUE(detect_copilot(folders, environment));
  // The command is still on PATH here, yet without a root for the folders the answer is no.
  EXPECT_FALSE(detect_copilot(testing::FixedFolders(std::nullopt), environment));
}

TEST(CopilotDetection, AListingThatFailsPartWayIsNotDetected) {
  testing::TempFolder root;
  const testing::FixedFolders folders(root.path());
  const auto extensions = root.path() / "home" / ".vscode" / "extensions";
  // None of these is the chat extension, so no entry read before the failure can give a positive
  // result.
  for (const char* name :
       {"github.copilot-1.250.0", "ms-python.python-2025.1.0", "redhat.java-1.40.0"}) {
    fs::create_directories(extensions / name);
  }
  const EnvironmentReader no_path = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  // "." and ".." and one extension are read, then the folder fails.
  const testing::FailingListing failing(extensions, 3);
  EXPECT_FALSE(detect_copilot(folders, no_path));
}

}  // namespace
}  // namespace nuvari
