#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/elevator.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;
using Kind = ElevatedOutcome::Kind;

TEST(CommandElevator, PassesTheInputOnStandardInputAndMapsTheExitStatus) {
  testing::TempFolder root;
  const auto received = root.path() / "received";
  struct Case {
    const char* exit;
    ElevatedOutcome outcome;
  };
  const Case cases[] = {
      {"exit 0", {Kind::kExited, 0}},
      {"exit 3", {Kind::kExited, 3}},
      {"exit 126", {Kind::kCancelled, 0}},
      {"exit 127", {Kind::kLaunchFailed, 127}},
      {"kill -9 $$", {Kind::kNoResult, 9}},
  };
  for (const auto& c : cases) {
    fs::remove(received);
    auto elevator = make_command_elevator({"/bin/sh", "-c", "cat > \"$0\"; " + std::string(c.exit), received});
    EXPECT_EQ(elevator->run("{\"a\": \"日本語\"}\n"), c.outcome) << c.exit;
    EXPECT_EQ(read_whole_file(received), "{\"a\": \"日本語\"}\n") << c.exit;
  }
}

TEST(CommandElevator, AProgramThatCannotStartIsALaunchFailure) {
  EXPECT_EQ(make_command_elevator({"/nonexistent/pkexec", "helper"})->run("x"),
            (ElevatedOutcome{Kind::kLaunchFailed, ENOENT}));
}

TEST(CommandElevator, AHelperThatReadsNothingDoesNotEndTheCaller) {
  // More than a pipe holds, to a child that is already gone: the write fails instead of raising
  // SIGPIPE in the caller.
  const std::string input(1 << 20, 'x');
  EXPECT_EQ(make_command_elevator({"/bin/sh", "-c", "exit 4"})->run(input), (ElevatedOutcome{Kind::kExited, 4}));
}

// Test builds take the outcome from the test configuration and run nothing.
TEST(ScriptedElevation, TheTestConfigurationDecidesTheOutcome) {
#ifndef NUVARI_TEST_HOOKS
  GTEST_SKIP() << "only builds with test hooks read the test configuration";
#endif
  testing::TempFolder root;
  const auto config = root.path() / "config.json";
  const auto input = root.path() / "input";
  std::ofstream(config) << R"({"elevation": {"result": "launchFailed", "code": 127, "inputFile": ")" << input.string()
                        << R"("}})";
  ::setenv("NUVARI_TEST_CONFIG", config.c_str(), 1);
  EXPECT_EQ(make_elevator()->run("{\"telemetry\": {}}\n"), (ElevatedOutcome{Kind::kLaunchFailed, 127}));
  EXPECT_EQ(read_whole_file(input), "{\"telemetry\": {}}\n");
}

// The packaged helper, run without pkexec against a sandbox root.
class CopilotSettingsHelperTest : public ::testing::Test {
 protected:
  ElevatedOutcome run_helper(std::string_view input) {
    return make_command_elevator({"/usr/bin/env", "NUVARI_COPILOT_SETTINGS_ROOT=" + root_.path().string(), "/bin/sh",
                                  NUVARI_COPILOT_SETTINGS_HELPER})
        ->run(input);
  }
  fs::path folder() const { return root_.path() / "etc" / "github-copilot"; }
  fs::path target() const { return folder() / "managed-settings.json"; }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
    return names;
  }
  testing::TempFolder root_;
};

TEST_F(CopilotSettingsHelperTest, ReplacesTheSettingsAsRootsReadableFile) {
  ASSERT_EQ(run_helper("{\"telemetry\": {}}\n"), (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(target()), "{\"telemetry\": {}}\n");
  ASSERT_EQ(run_helper("{\"second\": true}\n"), (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(target()), "{\"second\": true}\n");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"managed-settings.json"});
  struct stat file {};
  struct stat directory {};
  ASSERT_EQ(::stat(target().c_str(), &file), 0);
  ASSERT_EQ(::stat(folder().c_str(), &directory), 0);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  EXPECT_EQ(directory.st_mode & 07777, 0755u);
  if (::geteuid() == 0) {
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(directory.st_uid, 0u);
  }
}

TEST_F(CopilotSettingsHelperTest, RefusesALinkedFolderAndOversizedOrEmptyInput) {
  ASSERT_EQ(run_helper("old\n"), (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(run_helper(std::string(30001, 'x')), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_EQ(run_helper(""), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_EQ(read_whole_file(target()), "old\n");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"managed-settings.json"});
  EXPECT_EQ(run_helper(std::string(30000, 'x')), (ElevatedOutcome{Kind::kExited, 0}));

  fs::rename(folder(), root_.path() / "elsewhere");
  fs::create_directory_symlink(root_.path() / "elsewhere", folder());
  EXPECT_EQ(run_helper("through the link\n"), (ElevatedOutcome{Kind::kExited, 1}));
  EXPECT_EQ(read_whole_file(root_.path() / "elsewhere" / "managed-settings.json"), std::string(30000, 'x'));
}

}  // namespace
}  // namespace nuvari
