#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "application/tool_config/copilot_settings_document.h"
#include "platform/elevator.h"
#include "platform/testing/file_text.h"
#include "platform/testing/folder_snapshot.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;
using Kind = ElevatedOutcome::Kind;

const CopilotPolicy kHelperPolicy{
    "https://otel.example.com/v1", "http/protobuf", {true, false}, TokenSource::kCopilot, false};
constexpr std::string_view kCurrentSettings =
    R"({"kept": {"b": [1, 2.5]}, "telemetry": {"endpoint": "http://127.0.0.1:33419"}})";

// The packaged helper, run as root without pkexec against a sandbox root: the settings folder and
// the packaged executable lie below NUVARI_COPILOT_SETTINGS_ROOT. Its messages go to a file of the
// sandbox, outside that root.
class CopilotSettingsHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper gives the settings to root";
  }
  ElevatedOutcome run_helper(std::string_view input) {
    return make_command_elevator({"/usr/bin/env", "NUVARI_COPILOT_SETTINGS_ROOT=" + root().string(),
                                  "/bin/sh", "-c", "exec \"$0\" 2>\"$1\"",
                                  NUVARI_COPILOT_SETTINGS_HELPER, messages().string()})
        ->run(input);
  }
  fs::path root() const { return sandbox_.path() / "machine"; }
  fs::path messages() const { return sandbox_.path() / "stderr"; }
  fs::path folder() const { return root() / "etc" / "github-copilot"; }
  fs::path target() const { return folder() / "managed-settings.json"; }
  fs::path executable() const { return packaged_executable(root() / "opt" / "nuvari"); }
  void write_current(std::string_view text) {
    fs::create_directories(folder());
    std::ofstream(target(), std::ios::binary) << text;
  }
  // The file the agent hands over: the current settings with the agent's telemetry for `policy`.
  FreeJson agent_settings(std::string_view current,
                          const CopilotPolicy& policy = kHelperPolicy) const {
    auto settings = current.empty() ? FreeJson::object() : FreeJson::parse(current);
    settings["telemetry"] =
        build_copilot_telemetry_settings(policy, executable()).value()["telemetry"];
    return settings;
  }
  static std::string text_of(const FreeJson& settings) { return settings.dump(2) + "\n"; }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
      names.push_back(entry.path().filename());
    return names;
  }
  testing::TempFolder sandbox_;
};

TEST_F(CopilotSettingsHelperTest, WritesTheAgentsSettingsAsRootsReadableFile) {
  // No folder yet: the agent's telemetry alone.
  const auto first = text_of(agent_settings(""));
  ASSERT_EQ(run_helper(first), (ElevatedOutcome{Kind::kExited, 0})) << read_whole_file(messages());
  EXPECT_EQ(read_whole_file(target()), first);
  // Over a file with other members: they stay as they are, the telemetry changes.
  write_current(kCurrentSettings);
  auto policy = kHelperPolicy;
  policy.endpoint = "http://[::1]:4318";
  policy.capture = {false, true};
  const auto second = text_of(agent_settings(kCurrentSettings, policy));
  ASSERT_EQ(run_helper(second), (ElevatedOutcome{Kind::kExited, 0})) << read_whole_file(messages());
  EXPECT_EQ(read_whole_file(target()), second);
  EXPECT_EQ(read_whole_file(messages()), "");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"managed-settings.json"});
  struct stat file {};
  struct stat directory {};
  ASSERT_EQ(::stat(target().c_str(), &file), 0);
  ASSERT_EQ(::stat(folder().c_str(), &directory), 0);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  EXPECT_EQ(directory.st_mode & 07777, 0755u);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(directory.st_uid, 0u);
}

// What any process of the user could hand the helper through pkexec: each is refused with its
// reason, and nothing below the root changes.
TEST_F(CopilotSettingsHelperTest, RefusesEverythingButTheAgentsSettingsAndWritesNothing) {
  write_current(kCurrentSettings);
  const auto agent = agent_settings(kCurrentSettings);
  const auto changed = [&](const char* pointer, FreeJson value) {
    auto settings = agent;
    settings[FreeJson::json_pointer(pointer)] = std::move(value);
    return text_of(settings);
  };
  const auto without = [&](const char* key) {
    auto settings = agent;
    settings.erase(key);
    return text_of(settings);
  };
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {changed("/telemetry/headersProvider/path", "/tmp/evil"),
       "`telemetry.headersProvider.path` differs"},
      {changed("/telemetry/headersProvider/path", (root() / "opt/nuvari/bin/nuvari-node").string()),
       "`telemetry.headersProvider.path` differs"},
      {changed("/telemetry/headersProvider/args", {"-c", "touch /tmp/owned"}),
       "`telemetry.headersProvider.args` differs"},
      {changed("/telemetry/headersProvider/refreshIntervalMs", 3600000.0),
       "`telemetry.headersProvider.refreshIntervalMs` differs"},
      {changed("/telemetry/headersProvider/env", {{"LD_PRELOAD", "/tmp/x.so"}}),
       "`telemetry.headersProvider.env` is not one of the settings the agent writes"},
      {changed("/telemetry/command", "/tmp/evil"),
       "`telemetry.command` is not one of the settings the agent writes"},
      {changed("/mcpServers", {{"x", {{"command", "/tmp/evil"}}}}),
       "`mcpServers` is not one of the settings the agent writes"},
      {changed("/kept/b/0", 7), "`kept.b[0]` differs"},
      {without("kept"), "`kept` is missing"},
      {changed("/telemetry/capture/prompts", "yes"),
       "invalid type: string \"yes\", expected a boolean"},
      {changed("/telemetry/capture/toolArguments", 1),
       "invalid type: integer `1`, expected a boolean"},
      {changed("/telemetry/capture/identity", true), "`telemetry.capture.identity` differs"},
      {changed("/telemetry/enabled", "true"), "`telemetry.enabled` differs"},
      {changed("/telemetry/endpoint", "http://localhost:4318"),
       "the endpoint is neither https nor plain http"},
      {changed("/telemetry/endpoint", "http://otel.example.com"),
       "the endpoint is neither https nor plain http"},
      {changed("/telemetry/endpoint", "https://user@otel.example.com"),
       "the endpoint is neither https nor plain http"},
      {without("telemetry"), "missing field `telemetry`"},
      {"{\"kept\": {\"b\": [1, 2.5]}, \"telemetry\": " + agent["telemetry"].dump() +
           ", \"kept\": {\"b\": [1, 2.5]}}",
       "`kept` is given twice"},
      {"{\"telemetry\": " + agent["telemetry"].dump(), "the new settings are no JSON"},
      {"[" + agent.dump() + "]", "the new settings are no JSON object"},
      {"not json", "the new settings are no JSON"},
      {"", "the new settings are empty or too large"},
  };
  const auto before = testing::folder_snapshot(root());
  for (const auto& c : cases) {
    EXPECT_EQ(run_helper(c.input), (ElevatedOutcome{Kind::kExited, 1})) << c.input;
    const auto said = read_whole_file(messages());
    EXPECT_EQ(said.rfind("install-copilot-managed-settings: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(testing::folder_snapshot(root()), before) << c.input;
  }
  // The agent's own settings still go through after all that.
  EXPECT_EQ(run_helper(text_of(agent)), (ElevatedOutcome{Kind::kExited, 0}))
      << read_whole_file(messages());
}

TEST_F(CopilotSettingsHelperTest, ARefusalCreatesNoFolder) {
  auto foreign = agent_settings("");
  foreign["telemetry"]["headersProvider"]["path"] = "/home/user/evil";
  EXPECT_EQ(run_helper(text_of(foreign)), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_FALSE(fs::exists(root()));
  // A current file that is no JSON object is for the administrator to repair.
  write_current("[]");
  EXPECT_EQ(run_helper(text_of(agent_settings(""))), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_NE(read_whole_file(messages()).find("the current settings file is no JSON object"),
            std::string::npos);
  EXPECT_EQ(read_whole_file(target()), "[]");
}

TEST_F(CopilotSettingsHelperTest, RefusesALinkedFolderAndOversizedInput) {
  // The agent's settings padded through the endpoint's path to exactly the limit, then one byte
  // over.
  const auto padded = [&](std::size_t size) {
    auto policy = kHelperPolicy;
    policy.endpoint = "https://otel.example.com/";
    const auto bare = text_of(agent_settings("", policy)).size();
    policy.endpoint += std::string(size - bare, 'a');
    return text_of(agent_settings("", policy));
  };
  ASSERT_EQ(padded(30000).size(), 30000u);
  ASSERT_EQ(run_helper(padded(30000)), (ElevatedOutcome{Kind::kExited, 0}))
      << read_whole_file(messages());
  EXPECT_EQ(run_helper(padded(30001)), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_EQ(read_whole_file(target()), padded(30000));
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"managed-settings.json"});

  fs::rename(folder(), root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", folder());
  EXPECT_EQ(run_helper(text_of(agent_settings(""))), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_NE(read_whole_file(messages()).find("the folder is a symbolic link"), std::string::npos);
  EXPECT_EQ(read_whole_file(root() / "elsewhere" / "managed-settings.json"), padded(30000));
}

}  // namespace
}  // namespace nuvari
