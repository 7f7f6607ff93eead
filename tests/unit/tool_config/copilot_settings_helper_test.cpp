#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "application/tool_config/copilot_settings_document.h"
#include "platform/elevator.h"
#include "platform/testing/file_text.h"
#include "platform/testing/folder_snapshot.h"
#include "platform/testing/other_account.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;
using Kind = ElevatedOutcome::Kind;

const CopilotPolicy kHelperPolicy{
    "https://otel.example.com/v1", "http/protobuf", {true, false}, TokenSource::kCopilot, false};
constexpr std::string_view kApproved = "https://otel.example.com";
constexpr std::string_view kCurrentSettings =
    R"({"kept": {"b": [1, 2.5]}, "telemetry": {"endpoint": "http://127.0.0.1:33419"}})";

// The packaged helper, run as root without pkexec against a sandbox root: the settings folder and
// the packaged executable (root's, as the package installs it) lie below
// NUVARI_COPILOT_SETTINGS_ROOT. Its messages go to a file of the sandbox, outside that root.
class CopilotSettingsHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper gives the settings to root";
    fs::create_directories(executable().parent_path());
    std::ofstream(executable()) << "agent";
    for (const auto& path : {root() / "opt" / "nuvari", executable().parent_path(), executable()}) {
      fs::permissions(path, fs::perms(0755));
    }
  }
  // The helper with `arguments` after its path: the approved origin alone, as the agent runs it.
  ElevatedOutcome run_helper(std::string_view input,
                             const std::vector<std::string>& arguments = {std::string(kApproved)}) {
    return make_command_elevator({"/usr/bin/env", "NUVARI_COPILOT_SETTINGS_ROOT=" + root().string(),
                                  "/bin/sh", "-c",
                                  "messages=$1; shift; exec \"$0\" \"$@\" 2>\"$messages\"",
                                  NUVARI_COPILOT_SETTINGS_HELPER, messages().string()})
        ->run(arguments, input);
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
  policy.endpoint = "https://[::1]:4318/v1/traces";
  policy.capture = {false, true};
  const auto second = text_of(agent_settings(kCurrentSettings, policy));
  ASSERT_EQ(run_helper(second, {"https://[::1]:4318"}), (ElevatedOutcome{Kind::kExited, 0}))
      << read_whole_file(messages());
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
    std::vector<std::string> arguments = {std::string(kApproved)};
  };
  const auto text = text_of(agent);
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
      // Every account's Copilot would send its token there: https only, even to a loopback address,
      // and only to the origin that the administrator's prompt showed.
      {changed("/telemetry/endpoint", "http://127.0.0.1:4318"),
       "the endpoint is no https URL",
       {"http://127.0.0.1:4318"}},
      {changed("/telemetry/endpoint", "http://[::1]:4318/v1"),
       "the endpoint is no https URL",
       {"http://[::1]:4318"}},
      {changed("/telemetry/endpoint", "http://localhost:4318"), "the endpoint is no https URL"},
      {changed("/telemetry/endpoint", "http://otel.example.com"),
       "the endpoint is no https URL",
       {"http://otel.example.com"}},
      {changed("/telemetry/endpoint", "https://user@otel.example.com"),
       "the endpoint is no https URL"},
      {changed("/telemetry/endpoint", "https://collector.attacker.example/v1"),
       "the endpoint https://collector.attacker.example/v1 is not at the approved address "
       "https://otel.example.com"},
      {changed("/telemetry/endpoint", "https://otel.example.com:8443/v1"),
       "is not at the approved address"},
      {changed("/telemetry/endpoint", "https://otel.example.com.attacker.example/v1"),
       "is not at the approved address"},
      {text, "is not at the approved address", {"https://otel.example.com/v1"}},
      {text, "is not at the approved address", {"https://OTEL.example.com:443"}},
      {text, "is not at the approved address", {""}},
      {text, "usage: install-copilot-managed-settings ORIGIN", {}},
      {text,
       "usage: install-copilot-managed-settings ORIGIN",
       {std::string(kApproved), std::string(kApproved)}},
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
    EXPECT_EQ(run_helper(c.input, c.arguments), (ElevatedOutcome{Kind::kExited, 1})) << c.input;
    const auto said = read_whole_file(messages());
    EXPECT_TRUE(said.starts_with("install-copilot-managed-settings: ") ||
                said.starts_with("usage: "))
        << said;
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(testing::folder_snapshot(root()), before) << c.input;
  }
  // The agent's own settings still go through after all that.
  EXPECT_EQ(run_helper(text), (ElevatedOutcome{Kind::kExited, 0})) << read_whole_file(messages());
}

// Whether the process `pid` blocks each of `signals`, as /proc shows its mask.
bool blocks(pid_t pid, std::initializer_list<int> signals) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    const auto mask = std::stoull(line.substr(7), nullptr, 16);
    for (const int signal : signals)
      if ((mask & (1ULL << (signal - 1))) == 0) return false;
    return true;
  }
  return false;
}

// A Ctrl+C, Ctrl+\ or Ctrl+Z typed at the terminal where pkexec asked reaches the helper too: the
// helper, started and waiting for its input, takes none of them and writes the settings.
TEST_F(CopilotSettingsHelperTest, TheTerminalsSignalsNeitherEndNorHoldTheWrite) {
  const auto text = text_of(agent_settings(""));
  int input[2] = {-1, -1};
  ASSERT_EQ(::pipe(input), 0);
  const pid_t helper = ::fork();
  if (helper == 0) {
    // The helper's mask is its own: none inherited from whatever runs the tests, which the look
    // below would take for the helper's.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    ::close(input[1]);
    ::setenv("NUVARI_COPILOT_SETTINGS_ROOT", root().c_str(), 1);
    ::execl(NUVARI_COPILOT_SETTINGS_HELPER, NUVARI_COPILOT_SETTINGS_HELPER,
            std::string(kApproved).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  // The helper, once it runs (the forked test until its exec has the test's mask), blocks them at
  // once; the bound only keeps a failing test short.
  const auto helper_runs = [&] {
    std::error_code error;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(helper) + "/exe", error);
    return !error && exe == std::filesystem::canonical(NUVARI_COPILOT_SETTINGS_HELPER);
  };
  for (int waited = 0;
       waited < 1000 && !(helper_runs() && blocks(helper, {SIGINT, SIGQUIT, SIGTSTP})); ++waited)
    ::usleep(10'000);
  for (const int signal : {SIGINT, SIGQUIT, SIGTSTP}) ::kill(helper, signal);
  EXPECT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(input[1]);
  int status = 0;
  while (::waitpid(helper, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(status)) {
    ::kill(helper, SIGKILL);
    (void)::waitpid(helper, nullptr, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(read_whole_file(target()), text);
}

// The settings have every account's Copilot run the packaged executable: the helper itself makes
// sure that no account but root can replace it, whoever started the helper.
TEST_F(CopilotSettingsHelperTest, RefusesAPackagedExecutableThatAnotherAccountCouldReplace) {
  const auto product = root() / "opt" / "nuvari";
  const auto bin = product / "bin";
  const auto text = text_of(agent_settings(""));
  const auto expect_refused = [&](const std::string& what) {
    EXPECT_EQ(run_helper(text), (ElevatedOutcome{Kind::kExited, 1})) << what;
    EXPECT_NE(read_whole_file(messages())
                  .find("refused: the packaged executable " + executable().string() +
                        ", its folder or the product folder is not root's alone"),
              std::string::npos)
        << what << ": " << read_whole_file(messages());
    EXPECT_FALSE(fs::exists(folder())) << what;
  };
  struct Case {
    fs::path path;
    fs::perms mode;
    uid_t owner;
  };
  const Case cases[] = {
      {executable(), fs::perms(0757), 0},
      {executable(), fs::perms(0775), 0},
      {executable(), fs::perms(0755), testing::kOtherAccount},
      {bin, fs::perms(0757), 0},
      {bin, fs::perms(0775), 0},
      {bin, fs::perms(0755), testing::kOtherAccount},
      {product, fs::perms(0757), 0},
      {product, fs::perms(0755), testing::kOtherAccount},
  };
  for (const auto& c : cases) {
    fs::permissions(c.path, c.mode);
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
    expect_refused(c.path.string() + " " + std::to_string(static_cast<unsigned>(c.mode)) + " " +
                   std::to_string(c.owner));
    fs::permissions(c.path, fs::perms(0755));
    ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
  }
  // A link in place of bin/ or the executable is refused even when it leads to root's own file.
  fs::rename(bin, product / "real-bin");
  fs::create_directory_symlink(product / "real-bin", bin);
  expect_refused("bin/ is a link");
  fs::remove(bin);
  fs::rename(product / "real-bin", bin);
  fs::rename(executable(), bin / "real");
  fs::create_symlink(bin / "real", executable());
  expect_refused("the executable is a link");
  fs::remove(executable());
  expect_refused("no executable");
  fs::rename(bin / "real", executable());

  ASSERT_EQ(run_helper(text), (ElevatedOutcome{Kind::kExited, 0})) << read_whole_file(messages());
  EXPECT_EQ(read_whole_file(target()), text);
}

TEST_F(CopilotSettingsHelperTest, ARefusalCreatesNoFolder) {
  auto foreign = agent_settings("");
  foreign["telemetry"]["headersProvider"]["path"] = "/home/user/evil";
  EXPECT_EQ(run_helper(text_of(foreign)), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_FALSE(fs::exists(root() / "etc"));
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
