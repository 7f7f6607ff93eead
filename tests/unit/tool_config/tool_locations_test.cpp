/*
 * Checks where the tools' settings and executables are looked for, when a tool counts as
 * installed, and how the Gemini version is read. The base fixture puts the home folder, the search
 * folders and the variables under the test's control, so results depend on files each test
 * creates. The probe fixture builds on it by writing a small shell script as the executable and
 * running the real probe against it. Those scripts leave logs or process ids behind, from which a
 * test learns how often and in what state the tool was run.
 */
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "application/tool_config/tool_locations.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/inheritable_connection.h"
#include "platform/testing/start_state.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

class ToolLocationsTest : public ::testing::Test {
 protected:
  ToolLocationsTest() : folders_(root_.path()) { fs::create_directories(home()); }

  fs::path home() const { return root_.path() / "home"; }
  // The reader looks into variables_ at each call, so a change made later is seen, and it must not
  // outlive the fixture. An unset variable gives nullopt, which keeps it apart from one set to an
  // empty string.
  EnvironmentReader environment() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = variables_.find(std::string(name));
      if (it == variables_.end()) return std::nullopt;
      return it->second;
    };
  }
  // An executable script (or plain file) at `path`.
  static void make_file(const fs::path& path, const std::string& text = "#!/bin/sh\n",
                        fs::perms mode = fs::perms(0755)) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode is set and before the script is run.
    std::ofstream(path) << text;
    fs::permissions(path, mode);
  }

  // Declared before folders_, which is built from its path: members are initialised in declaration
  // order.
  testing::TempFolder root_;
  testing::FixedFolders folders_;
  std::map<std::string, std::string> variables_;
};

TEST_F(ToolLocationsTest, SettingsPlacesFollowTheHomeAndTheGeminiVariable) {
  auto locations = resolve_tool_paths(folders_, environment());
  ASSERT_TRUE(locations) << locations.error();
  EXPECT_EQ(locations->claude_dir, home() / ".claude");
  EXPECT_EQ(locations->codex_dir, home() / ".codex");
  EXPECT_EQ(locations->gemini_dir, home() / ".gemini");
  EXPECT_EQ(locations->claude_managed_settings.filename(), "managed-settings.json");
  EXPECT_EQ(locations->claude_managed_settings.parent_path().filename(), "claude-code");
  EXPECT_EQ(locations->gemini_system_settings.parent_path().filename(), "gemini-cli");
  EXPECT_EQ(locations->copilot_token_file,
            root_.path() / "data" / "com.nuvari.desktop.v2" / "copilot-otlp-token.json");
  EXPECT_EQ(locations->gemini_version, std::nullopt);

  // Set but empty counts as unset, so the default path stays.
  variables_["GEMINI_CLI_SYSTEM_SETTINGS_PATH"] = "";
  EXPECT_EQ(resolve_tool_paths(folders_, environment())->gemini_system_settings,
            locations->gemini_system_settings);
  variables_["GEMINI_CLI_SYSTEM_SETTINGS_PATH"] = "/srv/gemini system.json";
  EXPECT_EQ(resolve_tool_paths(folders_, environment())->gemini_system_settings, "/srv/gemini system.json");

  const auto without_home = resolve_tool_paths(testing::FixedFolders(std::nullopt), environment());
  ASSERT_FALSE(without_home);
  EXPECT_EQ(without_home.error(), kHomeFolderUnavailable);
}

TEST_F(ToolLocationsTest, ExecutablesAreSearchedInPathThenWhereNpmInstallsThem) {
  const fs::path first = root_.path() / "bin1";
  const fs::path second = root_.path() / "bin2";
  // The first folder holds only decoys, a claude without the execute bit and a folder named codex.
  // Both must be passed over for the files in the second folder.
  make_file(first / "claude", "not executable", fs::perms(0644));
  fs::create_directories(first / "codex");  // a folder is no executable
  make_file(second / "claude");
  make_file(second / "codex");
  // The double colon makes an empty entry in the middle of PATH, which must not end the search.
  variables_["PATH"] = first.string() + "::" + second.string();
  EXPECT_EQ(find_executable("claude", folders_, environment()), second / "claude");
  EXPECT_EQ(find_executable("codex", folders_, environment()), second / "codex");
  EXPECT_EQ(find_executable("gemini", folders_, environment()), std::nullopt);

  // Outside PATH, in order: ~/.local/bin, $NPM_CONFIG_PREFIX/bin, ~/.npm-global/bin, ~/.volta/bin, nvm.
  const std::vector<fs::path> places = {
      home() / ".nvm/versions/node/v20.11.1/bin/gemini", home() / ".volta/bin/gemini",
      home() / ".npm-global/bin/gemini", root_.path() / "prefix/bin/gemini", home() / ".local/bin/gemini"};
  // Decoys for the choice among nvm versions. v20.11.1 must win by number: compared as text,
  // v9.99.0 would beat both others and v20.2.0 would beat v20.11.1.
  make_file(home() / ".nvm/versions/node/v9.99.0/bin/gemini");
  make_file(home() / ".nvm/versions/node/v20.2.0/bin/gemini");
  variables_["NPM_CONFIG_PREFIX"] = (root_.path() / "prefix").string();
  // The places run from the last searched to the first, so each new file outranks those already
  // there and nothing needs deleting between rounds.
  for (const auto& place : places) {
    make_file(place);
    EXPECT_EQ(find_executable("gemini", folders_, environment()), place);
  }
  // A match in PATH beats the other places, and the link's own path is returned, not its target.
  fs::create_symlink(home() / ".local/bin/gemini", second / "gemini");
  EXPECT_EQ(find_executable("gemini", folders_, environment()), second / "gemini");
}

TEST_F(ToolLocationsTest, ToolsCountAsInstalledByTheirFoldersAndExecutables) {
  // A copy whose executables are set and cleared by hand below; the folders are created on disk
  // between the calls.
  auto locations = *resolve_tool_paths(folders_, environment());
  for (ToolId tool : {ToolId::kClaudeCode, ToolId::kCodex, ToolId::kGeminiCli}) {
    EXPECT_FALSE(detect_tool_installed(locations, tool));
  }
  locations.claude_exe = "/usr/bin/claude";
  EXPECT_FALSE(detect_tool_installed(locations, ToolId::kClaudeCode));  // no .claude folder
  locations.claude_exe.reset();
  fs::create_directories(home() / ".claude/projects");
  EXPECT_FALSE(detect_tool_installed(locations, ToolId::kClaudeCode));  // empty projects
  // One entry in projects is enough for Claude, with no executable known at this point.
  make_file(home() / ".claude/projects/session.jsonl", "{}");
  EXPECT_TRUE(detect_tool_installed(locations, ToolId::kClaudeCode));

  fs::create_directories(home() / ".codex/sessions");
  EXPECT_FALSE(detect_tool_installed(locations, ToolId::kCodex));
  // For Codex, an empty sessions folder was not enough, but the executable beside it is.
  locations.codex_exe = "/usr/bin/codex";
  EXPECT_TRUE(detect_tool_installed(locations, ToolId::kCodex));

  // For Gemini either sign is enough alone: first the executable without a folder, then the folder
  // without an executable.
  locations.gemini_exe = "/usr/bin/gemini";
  EXPECT_TRUE(detect_tool_installed(locations, ToolId::kGeminiCli));
  locations.gemini_exe.reset();
  fs::create_directories(home() / ".gemini");
  EXPECT_TRUE(detect_tool_installed(locations, ToolId::kGeminiCli));
  EXPECT_FALSE(dir_has_entries(home() / "missing"));
}

TEST(GeminiVersion, TheFirstTokenThatReadsAsAVersionWins) {
  const std::vector<std::pair<std::string, std::optional<GeminiCliVersion>>> cases = {
      {"gemini 0.66.1-preview.2\n", GeminiCliVersion{0, 66, 1}},
      {"v0.66.1", GeminiCliVersion{0, 66, 1}},
      {"vv1.2.3+build.5 2.0.0", GeminiCliVersion{1, 2, 3}},
      {"0.65\u30000.70.0.4", GeminiCliVersion{0, 70, 0}},
      {"1.2.x 1.2 3.4.5", GeminiCliVersion{3, 4, 5}},
      {"0.-1.2 18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, version] : cases) EXPECT_EQ(parse_gemini_cli_version(output), version) << output;
  // The bound lies at 0.65.0, which is itself still accepted.
  EXPECT_TRUE(is_gemini_cli_too_old({0, 64, 9}));
  EXPECT_FALSE(is_gemini_cli_too_old({0, 65, 0}));
  EXPECT_FALSE(is_gemini_cli_too_old({1, 0, 0}));
}

class GeminiProbeTest : public ToolLocationsTest {
 protected:
  // Each call overwrites the same executable and starts from fresh locations, so no version is
  // carried over in the struct.
  ToolLocations probe(const std::string& script, std::chrono::milliseconds limit = kGeminiVersionProbeLimit) {
    make_file(executable_, "#!/bin/sh\n" + script);
    ToolLocations locations;
    locations.gemini_exe = executable_;
    return probe_gemini_cli_version(locations, limit);
  }
  // Gives an empty string when no run has written the log yet.
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path executable_ = root_.path() / "tools" / "gemini";
  fs::path log_ = root_.path() / "runs.log";
};

TEST_F(GeminiProbeTest, TheVersionIsReadOnceWithTheToolsFolderFirstInPath) {
  // Each run adds two lines to the log, so the log also counts the runs. ${PATH%%:*} cuts
  // everything from the first colon on and leaves the first entry.
  const auto script = "echo run >> '" + log_.string() + "'\n"
                      "echo \"${PATH%%:*}\" >> '" + log_.string() + "'\n"
                      "echo 'gemini v0.66.1-preview.2'\n";
  EXPECT_EQ(probe(script).gemini_version, (GeminiCliVersion{0, 66, 1}));
  EXPECT_EQ(log(), "run\n" + executable_.parent_path().string() + "\n");
  // A fresh struct shows that the remembered version does not travel in the locations passed in.
  ToolLocations again;
  again.gemini_exe = executable_;
  EXPECT_EQ(probe_gemini_cli_version(again).gemini_version, (GeminiCliVersion{0, 66, 1}));
  EXPECT_EQ(log(), "run\n" + executable_.parent_path().string() + "\n");  // cached: no second run
}

// `gemini --version` started while a connection of this process's is open, its sockets without
// close-on-exec (as Debian 12's libcurl opens them on another thread), holds only its standard
// streams: its version is the number of descriptors ls finds, its own (the folder it reads) among
// them.
TEST_F(GeminiProbeTest, TheProbeHoldsOnlyItsStandardStreamsWhileAConnectionIsOpen) {
  const testing::InheritableConnection connection;
  // Three standard streams and the folder ls reads make 4; an inherited socket would raise the
  // number.
  EXPECT_EQ(probe("echo 0.0.$(exec ls /proc/self/fd | wc -l)\n").gemini_version,
            (GeminiCliVersion{0, 0, 4}));
}

// `gemini --version` starts with every signal at its default action, an empty mask, and a process
// group of its own, which the deadline kills as a whole.
TEST_F(GeminiProbeTest, TheProbeStartsWithDefaultSignalsAnEmptyMaskAndAGroupOfItsOwn) {
  const testing::StartStateReport report;
  fs::create_directories(executable_.parent_path());
  // The reporter is linked in as the executable instead of a script from probe(), so no shell sits
  // between the start and the report.
  fs::create_symlink(NUVARI_START_STATE_REPORTER, executable_);
  ToolLocations locations;
  locations.gemini_exe = executable_;
  EXPECT_EQ(probe_gemini_cli_version(locations).gemini_version, (GeminiCliVersion{0, 70, 0}));
  EXPECT_EQ(report.read(), testing::kDefaultStartState);
}

// More error output than a pipe holds never holds the probe up.
TEST_F(GeminiProbeTest, ErrorOutputBeyondAPipesWorthIsNoHindrance) {
  // 1048576 bytes are 1 MiB, while a Linux pipe holds 64 KiB by default. If standard error went to
  // a pipe nobody drained, head would block and the version would never be printed.
  EXPECT_EQ(probe("head -c 1048576 /dev/zero >&2\necho 0.70.0\n").gemini_version, (GeminiCliVersion{0, 70, 0}));
}

TEST_F(GeminiProbeTest, FailuresGiveNoVersion) {
  // A readable version does not count when the exit status is not zero.
  EXPECT_EQ(probe("echo 0.70.0; exit 3\n").gemini_version, std::nullopt);
  // The byte 0xFF never occurs in UTF-8, so the whole output is refused although a version stands
  // before it.
  EXPECT_EQ(probe("printf '0.70.0 \\377'\n").gemini_version, std::nullopt);
  EXPECT_EQ(probe("echo unknown\n").gemini_version, std::nullopt);
  ToolLocations missing;
  missing.gemini_exe = root_.path() / "nothing";
  EXPECT_EQ(probe_gemini_cli_version(missing).gemini_version, std::nullopt);
  EXPECT_EQ(probe_gemini_cli_version(ToolLocations{}).gemini_version, std::nullopt);
}

TEST_F(GeminiProbeTest, AProbeThatHangsIsKilledWithItsChildren) {
  // The script writes its own process id here before it hangs, so the test can ask about that
  // process afterwards.
  const fs::path pid_file = root_.path() / "pid";
  // The background sleep keeps the output open after the script's own end would have closed it.
  const auto locations =
      probe("echo $$ > '" + pid_file.string() + "'\nsleep 60 &\nwait\n", std::chrono::milliseconds(300));
  EXPECT_EQ(locations.gemini_version, std::nullopt);
  std::ifstream pids(pid_file);
  pid_t shell = 0;
  pids >> shell;
  // A failed read leaves 0, and kill with process id 0 would address the test's own process group
  // and succeed.
  ASSERT_GT(shell, 0);
  // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
  // still be found, so an error here shows that it was reaped too.
  EXPECT_NE(::kill(shell, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace nuvari
