/*
 * Checks how Copilot's managed settings are installed for the whole machine. An install first
 * requires that the running agent is the packaged, root-owned executable, then merges the policy's
 * telemetry into the existing settings, and hands the finished text to an elevated helper. Most
 * tests use a scripted elevator that records its input and arguments, so they can see what would
 * be written and that a refusal comes before the administrator is asked. The last test runs the
 * real helper inside the sandbox. The sandbox needs root, so other test runs skip these tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "application/tool_config/copilot_install.h"
#include "application/tool_config/copilot_settings.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scripted_elevator.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;
using Kind = ElevatedOutcome::Kind;

// Expected word for word wherever the executable's place, type, owner or mode is refused, so the
// user gets one instruction whatever the cause.
constexpr std::string_view kReinstall =
    "Nuvari を Debian "
    "パッケージ（nuvari-desktop-v2_amd64.deb）で入れ直してから、もう一度お試しください"
    "（いまの場所からは設定に書けません）";
constexpr std::string_view kUnreadable =
    "既存の managed-settings.json を読めないため、書き込みませんでした";

// The settings built from this carry "http/protobuf" although the policy says "grpc", and
// toolArguments is the one capture flag that comes out true. Tests that need another value change
// a copy.
const CopilotPolicy kInstalledPolicy{
    "https://otel.example.com", "grpc", {false, true}, TokenSource::kCopilot, false};

// A sandbox machine: the agent where the package installs it (opt/nuvari/bin), Copilot's settings
// in etc/github-copilot.
class CopilotInstallTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so paths_ is ready. The constructor also runs
  // for a test that is about to be skipped.
  CopilotInstallTest() { place_root_file(paths_.executable); }
  void SetUp() override {
    // The product folder must be root's: only a root test run can build one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: owns the sandbox's product folder";
  }
  // A file of root's at `path`, mode 0755 like the folders leading to it from the sandbox's root.
  void place_root_file(const fs::path& path) {
    // `path` must lie inside the sandbox: the loop climbs until it meets root_, and a path outside
    // would stay at "/" without end. Setting each mode explicitly keeps the umask out of the
    // result. The owner is root because the test process is.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "agent";
    for (auto part = path; part != root_.path(); part = part.parent_path()) {
      fs::permissions(part, fs::perms(0755));
    }
  }
  // Also creates the settings folder. A test that does not call this starts with no settings file.
  void write_settings(const std::string& text) {
    fs::create_directories(paths_.managed_settings.parent_path());
    std::ofstream(paths_.managed_settings, std::ios::binary) << text;
  }
  // Reads paths_ at the time of the call, so a test can change paths_.executable and install
  // again.
  Result<CopilotInstallResult> install(const CopilotPolicy& policy = kInstalledPolicy) {
    return install_copilot_managed_settings(policy, paths_, elevator_);
  }

  // Must stay above paths_: members are initialised in the order of declaration, and paths_ is
  // built from root_.
  testing::TempFolder root_;
  CopilotInstallPaths paths_{root_.path() / "opt" / "nuvari" / "bin" / "nuvari_desktop_v2",
                             root_.path() / "opt" / "nuvari",
                             root_.path() / "etc" / "github-copilot" / "managed-settings.json"};
  testing::ScriptedElevator elevator_;
};

TEST_F(CopilotInstallTest, OnlyTheExecutableInTheProductFoldersBinMayInstall) {
  const auto& product = paths_.product_folder;
  EXPECT_TRUE(require_program_files_install(paths_.executable, product));

  // Each a root-owned executable like the packaged one: only its place refuses it.
  const fs::path elsewhere[] = {
      product / "nuvari_desktop_v2",  // directly in the product folder
      product / "bin" / "sidecar" / "nuvari_desktop_v2",
      product / "lib" / "nuvari" / "nuvari_desktop_v2",
      product / "libexec" / "nuvari_desktop_v2",
      root_.path() / "opt" / "bin" / "nuvari_desktop_v2",
      root_.path() / "usr" / "bin" / "nuvari_desktop_v2",
      root_.path() / "home" / "user" / "bin" / "nuvari_desktop_v2",
  };
  for (const auto& path : elsewhere) {
    place_root_file(path);
    EXPECT_EQ(require_program_files_install(path, product).error(), kReinstall) << path;
  }
  // Root's too, but not the agent's executable.
  place_root_file(product / "bin" / "nuvari-node");
  EXPECT_EQ(require_program_files_install(product / "bin" / "nuvari-node", product).error(),
            kReinstall);
  // The second path ends in a slash, which gives it an empty file name.
  const fs::path not_files[] = {product / "bin", product / "bin" / ""};
  for (const auto& path : not_files) {
    EXPECT_EQ(require_program_files_install(path, product).error(), kReinstall) << path;
  }

  // The loop above placed a root-owned file here, so the install is refused for its place and not
  // for a missing file. The empty inputs show that the refusal came before any prompt.
  paths_.executable = product / "nuvari_desktop_v2";
  EXPECT_EQ(install().error(), kReinstall);
  EXPECT_TRUE(elevator_.inputs().empty());
}

// 0775 lets the group write, 0757 lets everyone write, and uid 1000 is an owner other than root.
// The folders matter as much as the file: whoever can write to bin can put another file under the
// executable's name, and whoever can write to the product folder can swap bin itself.
TEST_F(CopilotInstallTest, NoInstallWhenAnotherUserCouldReplaceTheExecutable) {
  const auto& product = paths_.product_folder;
  const auto bin = product / "bin";
  struct Case {
    fs::path path;
    fs::perms mode;
    uid_t owner;
  };
  const Case cases[] = {
      {paths_.executable, fs::perms(0775), 0},
      {paths_.executable, fs::perms(0757), 0},
      {paths_.executable, fs::perms(0755), 1000},
      {bin, fs::perms(0775), 0},
      {bin, fs::perms(0757), 0},
      {bin, fs::perms(0755), 1000},
      {product, fs::perms(0775), 0},
      {product, fs::perms(0757), 0},
      {product, fs::perms(0755), 1000},
  };
  for (const auto& c : cases) {
    fs::permissions(c.path, c.mode);
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(require_program_files_install(paths_.executable, product).error(), kReinstall)
        << c.path << " " << static_cast<unsigned>(c.mode) << " " << c.owner;
    // Undoes the change, and the check below then passes again. That ties the refusal to this one
    // change and keeps it out of the next case.
    fs::permissions(c.path, fs::perms(0755));
    ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
    EXPECT_TRUE(require_program_files_install(paths_.executable, product)) << c.path;
  }

  // Links in place of the packaged files, even to root's own ones.
  fs::rename(bin, product / "real-bin");
  fs::create_directory_symlink(product / "real-bin", bin);
  // Behind the link are the same root-owned files with the same modes, so the link itself is the
  // reason for the refusal.
  EXPECT_EQ(require_program_files_install(paths_.executable, product).error(), kReinstall);
  // Removes the link and not the folder behind it, so the real bin can move back before the
  // executable is tried as a link.
  fs::remove(bin);
  fs::rename(product / "real-bin", bin);
  fs::rename(paths_.executable, bin / "real");
  fs::create_symlink(bin / "real", paths_.executable);
  EXPECT_EQ(require_program_files_install(paths_.executable, product).error(), kReinstall);
  EXPECT_EQ(install().error(), kReinstall);
  EXPECT_TRUE(elevator_.inputs().empty());
}

// After a package upgrade replaced the file under the running agent, the kernel names the running
// image "<path> (deleted)": the file now at the path decides, and the settings name the path.
TEST_F(CopilotInstallTest, AnExecutableReplacedByAnUpgradeIsStillThePackagedOne) {
  const auto& product = paths_.product_folder;
  const fs::path deleted = paths_.executable.string() + " (deleted)";
  // Success returns the path to use, here with the " (deleted)" suffix taken off.
  EXPECT_EQ(require_program_files_install(deleted, product), paths_.executable);
  // Copied because paths_.executable is about to hold the suffixed name, while the cases below
  // still change the file at the real path.
  const auto packaged = paths_.executable;
  paths_.executable = deleted;
  ASSERT_EQ(install(), CopilotInstallResult::kInstalled);
  // Copilot runs the program at this path to get its headers, so the suffix must not end up in the
  // settings.
  EXPECT_EQ(FreeJson::parse(elevator_.inputs().back())["telemetry"]["headersProvider"]["path"],
            packaged.string());

  struct Case {
    const char* what;
    fs::path running;
    // Returns void because ASSERT_EQ needs that. A failed assertion inside ends this function and
    // not the whole test.
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the new file is group-writable", deleted,
       [&] { fs::permissions(packaged, fs::perms(0775)); }},
      {"the new file is another user's", deleted,
       [&] { ASSERT_EQ(::chown(packaged.c_str(), 1000, 1000), 0); }},
      {"the new file is a link", deleted,
       [&] {
         fs::rename(packaged, product / "bin" / "real");
         fs::create_symlink(product / "bin" / "real", packaged);
       }},
      {"no file is left at the path", deleted, [&] { fs::remove(packaged); }},
      {"another executable of bin/ was replaced", product / "bin" / "nuvari-node (deleted)", [] {}},
      {"a copy elsewhere was replaced",
       root_.path() / "home" / "user" / "nuvari_desktop_v2 (deleted)", [] {}},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(require_program_files_install(c.running, product).error(), kReinstall) << c.what;
    paths_.executable = c.running;
    EXPECT_EQ(install().error(), kReinstall) << c.what;
    // Rebuilds the packaged file for the next case. The old entry is removed first, since writing
    // through a leftover link would change the file behind it, and writing to an existing file
    // would keep its owner. Removing a name that does not exist is not an error.
    fs::remove(product / "bin" / "real");
    fs::remove(packaged);
    place_root_file(packaged);
    ASSERT_EQ(::chown(packaged.c_str(), 0, 0), 0);
  }
  // The one entry is from the successful install at the start, so none of the refused cases
  // reached the elevator.
  EXPECT_EQ(elevator_.inputs().size(), 1u);
}

TEST_F(CopilotInstallTest, AMissingFileBecomesOneWithOnlyTelemetry) {
  ASSERT_EQ(install(), CopilotInstallResult::kInstalled);
  ASSERT_EQ(elevator_.inputs().size(), 1u);
  // The helper's one argument, which the administrator's prompt shows: where the telemetry goes.
  EXPECT_EQ(elevator_.arguments(),
            std::vector<std::vector<std::string>>{{"https://otel.example.com"}});
  // Spelled out in full because these are the exact bytes for the file: sorted keys, two spaces of
  // indentation and a final newline. The refresh interval of 3600000 ms is one hour.
  EXPECT_EQ(elevator_.inputs()[0],
            "{\n  \"telemetry\": {\n    \"capture\": {\n      \"identity\": false,\n"
            "      \"prompts\": false,\n      \"responses\": false,\n"
            "      \"toolArguments\": true,\n      \"toolOutput\": false\n    },\n"
            "    \"enabled\": true,\n    \"endpoint\": \"https://otel.example.com\",\n"
            "    \"headersProvider\": {\n      \"args\": [\n        \"--copilot-otlp-headers\"\n"
            "      ],\n      \"path\": \"" +
                paths_.executable.string() +
                "\",\n"
                "      \"refreshIntervalMs\": 3600000\n    },\n"
                "    \"protocol\": \"http/protobuf\"\n  }\n}\n");
}

// The telemetry member is replaced as a whole, so "old" is gone and "enabled" is true again. The
// other members keep their values, but zeta, telemetry, alpha come out as alpha, telemetry, zeta,
// and the keys inside zeta are sorted too.
TEST_F(CopilotInstallTest, OtherMembersSurviveSortedAndReindented) {
  write_settings(
      R"({"zeta": {"b": 1, "a": [true]}, "telemetry": {"enabled": false, "old": 1}, "alpha": "日本語"})");
  ASSERT_EQ(install(), CopilotInstallResult::kInstalled);
  auto expected = build_copilot_telemetry_settings(kInstalledPolicy, paths_.executable).value();
  expected["alpha"] = "日本語";
  expected["zeta"] = {{"a", {true}}, {"b", 1}};
  EXPECT_EQ(elevator_.inputs().at(0), expected.dump(2, ' ', false) + "\n");
  // Looks for literal text, so the order and the unescaped Japanese are checked without relying on
  // the same dump call as the expected value.
  EXPECT_NE(elevator_.inputs().at(0).find(
                "\n  \"alpha\": \"日本語\",\n  \"telemetry\": {\n    \"capture\""),
            std::string::npos);
}

// "[]" is valid JSON but not an object, and "telemetry on" is not JSON. Both give the same
// message, because replacing either would lose content that the merge cannot carry over. The third
// file is readable but sends to an endpoint that is not the policy's.
TEST_F(CopilotInstallTest, RefusesWhatItCannotMergeAndLeavesTheFileAlone) {
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"[]", std::string(kUnreadable)},
      {"telemetry on", std::string(kUnreadable)},
      {R"({"telemetry": {"endpoint": "https://other.example.com"}})",
       "ほかの送信先が設定されているため、書き込みませんでした"},
  };
  for (const auto& c : cases) {
    write_settings(c.file);
    EXPECT_EQ(install().error(), c.message) << c.file;
    EXPECT_EQ(read_whole_file(paths_.managed_settings), c.file);
  }
  fs::remove(paths_.managed_settings);
  // A folder at the file's path makes the read itself fail, and the system's reason is then added
  // to the message.
  fs::create_directory(paths_.managed_settings);
  EXPECT_EQ(install().error(), std::string(kUnreadable) + ": Is a directory");
  EXPECT_TRUE(elevator_.inputs().empty());
}

// Every account's Copilot would send its telemetry and its own token there: plain http is refused
// before the administrator is asked, even to a loopback address that the other tools may use.
TEST_F(CopilotInstallTest, OnlyAnHttpsEndpointIsOfferedToTheAdministrator) {
  struct Case {
    const char* endpoint;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4318", std::nullopt},
      {"http://[::1]:4318/v1", std::nullopt},
      {"http://otel.example.com", std::nullopt},
      {"https://user@otel.example.com", std::nullopt},
      {"https://otel.example.com:8443/v1/traces", "https://otel.example.com:8443"},
      {"HTTPS://OTEL.Example.com:443/v1", "https://otel.example.com"},
      {"https://[::1]:4318", "https://[::1]:4318"},
  };
  for (const auto& c : cases) {
    auto policy = kInstalledPolicy;
    policy.endpoint = c.endpoint;
    // The elevator keeps its records across the cases, so a refusal is shown by an unchanged count
    // and not by an empty list.
    const auto asked = elevator_.inputs().size();
    if (!c.origin) {
      EXPECT_EQ(install(policy),
                Result<CopilotInstallResult>(fail("方針の送信先（tools.copilot.endpoint）が https "
                                                  "の URL ではないため、書き込みませんでした")))
          << c.endpoint;
      EXPECT_EQ(elevator_.inputs().size(), asked) << c.endpoint;
      continue;
    }
    EXPECT_EQ(install(policy), CopilotInstallResult::kInstalled) << c.endpoint;
    EXPECT_EQ(elevator_.arguments().back(), std::vector<std::string>{*c.origin}) << c.endpoint;
  }
}

// An endpoint already in the file blocks the install when it is someone else's. The policy's own
// and the two loopback ones here do not count as that, and neither does the number 7, which is not
// a URL string.
TEST_F(CopilotInstallTest, OurOwnOrAPermittedEndpointNeverBlocks) {
  const char* const endpoints[] = {"https://otel.example.com", "http://127.0.0.1:33419/v1",
                                   "http://localhost:33419"};
  for (const char* endpoint : endpoints) {
    write_settings(FreeJson{{"telemetry", {{"endpoint", endpoint}}}}.dump());
    EXPECT_EQ(install(), CopilotInstallResult::kInstalled) << endpoint;
  }
  write_settings(R"({"telemetry": {"endpoint": 7}})");
  EXPECT_EQ(install(), CopilotInstallResult::kInstalled);
  auto overwrite = kInstalledPolicy;
  // With this set, the foreign endpoint that is refused elsewhere is replaced, and the new text
  // carries the policy's own.
  overwrite.overwrite_foreign_endpoint = true;
  write_settings(R"({"telemetry": {"endpoint": "https://other.example.com"}})");
  EXPECT_EQ(install(overwrite), CopilotInstallResult::kInstalled);
  EXPECT_EQ(FreeJson::parse(elevator_.inputs().back())["telemetry"]["endpoint"],
            "https://otel.example.com");
}

TEST_F(CopilotInstallTest, ContentOverThirtyThousandBytesIsRefused) {
  // Pad another member until the new file is exactly at the limit, then one byte over it.
  const auto content_size = [&](std::size_t padding) {
    auto settings = build_copilot_telemetry_settings(kInstalledPolicy, paths_.executable).value();
    settings["padding"] = std::string(padding, 'x');
    return settings.dump(2).size() + 1;
  };
  const std::size_t at_limit = 30000 - content_size(0);
  ASSERT_EQ(content_size(at_limit), 30000u);
  // The file holds the padding alone, since the install adds the telemetry member itself. Its own
  // layout does not matter, because the result is written anew.
  write_settings(FreeJson{{"padding", std::string(at_limit, 'x')}}.dump());
  EXPECT_EQ(install(), CopilotInstallResult::kInstalled);
  EXPECT_EQ(elevator_.inputs().back().size(), 30000u);
  write_settings(FreeJson{{"padding", std::string(at_limit + 1, 'x')}}.dump());
  EXPECT_EQ(install().error(), "設定が大きすぎて、管理者の確認に渡せません");
  // The text at the limit was handed over, and the one a byte longer was refused before the
  // prompt.
  EXPECT_EQ(elevator_.inputs().size(), 1u);
}

// Exit code 0 alone means installed. A cancelled prompt is a normal result and not an error. When
// no result arrives, the settings may or may not be in place, so the message asks the user to look
// and does not claim a failed write.
TEST_F(CopilotInstallTest, MapsHowTheElevatedRunEnded) {
  struct Case {
    ElevatedOutcome outcome;
    Result<CopilotInstallResult> result;
  };
  const Case cases[] = {
      {{Kind::kExited, 0}, CopilotInstallResult::kInstalled},
      {{Kind::kCancelled, 0}, CopilotInstallResult::kCancelled},
      {{Kind::kExited, 1}, fail("設定を書き込めませんでした（pkexec の終了コード 1）")},
      {{Kind::kLaunchFailed, 127}, fail("管理者の確認を開けませんでした（pkexec のエラー 127）")},
      {{Kind::kNoResult, 10},
       fail("管理者の確認の結果を受け取れませんでした（pkexec のエラー "
            "10）。設定が入ったかは、パネルを開き直して "
            "GitHub Copilot の行で確かめてください")},
  };
  for (const auto& c : cases) {
    // A new elevator for each case, because the outcome is fixed when it is built.
    testing::ScriptedElevator elevator(c.outcome);
    EXPECT_EQ(install_copilot_managed_settings(kInstalledPolicy, paths_, elevator), c.result);
  }
  // dump() gives JSON text, so the quotes are part of the expected value.
  EXPECT_EQ(serialize_copilot_install_result(CopilotInstallResult::kInstalled).dump(),
            R"("installed")");
  EXPECT_EQ(serialize_copilot_install_result(CopilotInstallResult::kCancelled).dump(),
            R"("cancelled")");
  EXPECT_EQ(serialize_copilot_install_result(CopilotInstallResult::kNotAdmin).dump(),
            R"("notAdmin")");
}

TEST_F(CopilotInstallTest, ThroughThePackagedHelperTheStatusBecomesOk) {
  EXPECT_EQ(
      copilot_managed_settings_status(kInstalledPolicy, paths_.executable, paths_.managed_settings),
      SettingsStatus::kMissing);
  // A loopback endpoint does not block the install, but it differs from the policy's, so the
  // status is a mismatch and not OK.
  write_settings(R"({"kept": true, "telemetry": {"endpoint": "http://127.0.0.1:33419"}})");
  EXPECT_EQ(
      copilot_managed_settings_status(kInstalledPolicy, paths_.executable, paths_.managed_settings),
      SettingsStatus::kMismatch);
  // env sets the variable for the helper's process alone and points it at the sandbox, so the
  // helper writes under root_ and not in the machine's own /etc.
  auto helper = make_command_elevator({"/usr/bin/env",
                                       "NUVARI_COPILOT_SETTINGS_ROOT=" + root_.path().string(),
                                       NUVARI_COPILOT_SETTINGS_HELPER});
  ASSERT_EQ(install_copilot_managed_settings(kInstalledPolicy, paths_, *helper),
            CopilotInstallResult::kInstalled);
  EXPECT_EQ(
      copilot_managed_settings_status(kInstalledPolicy, paths_.executable, paths_.managed_settings),
      SettingsStatus::kOk);
  // The member that was there before has survived the real write, not just the merge in memory.
  EXPECT_TRUE(FreeJson::parse(read_whole_file(paths_.managed_settings))["kept"]);
  struct stat info {};
  ASSERT_EQ(::stat(paths_.managed_settings.c_str(), &info), 0);
  // Every account's Copilot has to read the file, while root alone may change it.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, 0u);
}

}  // namespace
}  // namespace nuvari
