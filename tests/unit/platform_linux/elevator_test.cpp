#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/elevator.h"
#include "platform/testing/file_text.h"
#include "platform/testing/inheritable_connection.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_config_scope.h"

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
      {"exit 0", {Kind::kExited, 0}},       {"exit 3", {Kind::kExited, 3}},
      {"exit 126", {Kind::kCancelled, 0}},  {"exit 127", {Kind::kLaunchFailed, 127}},
      {"kill -9 $$", {Kind::kNoResult, 9}},
  };
  for (const auto& c : cases) {
    fs::remove(received);
    auto elevator =
        make_command_elevator({"/bin/sh", "-c", "cat > \"$0\"; " + std::string(c.exit), received});
    EXPECT_EQ(elevator->run({}, "{\"a\": \"日本語\"}\n"), c.outcome) << c.exit;
    EXPECT_EQ(read_whole_file(received), "{\"a\": \"日本語\"}\n") << c.exit;
  }
}

// The helper started while a connection of this process's is open, its sockets without
// close-on-exec (as Debian 12's libcurl opens them on another thread), holds only its standard
// streams. (The last number listed, 3, is ls's own: the folder it reads.)
TEST(CommandElevator, TheHelperHoldsOnlyItsStandardStreamsWhileAConnectionIsOpen) {
  testing::TempFolder root;
  const auto listing = root.path() / "listing";
  const testing::InheritableConnection connection;
  auto elevator =
      make_command_elevator({"/bin/sh", "-c", "exec ls /proc/self/fd > \"$0\"", listing});
  EXPECT_EQ(elevator->run({}, ""), (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(listing), "0\n1\n2\n3\n");
}

// What the administrator's prompt shows: each run's arguments follow the command's own, each one
// argument however it is spelt, and the input stays off the command line.
TEST(CommandElevator, AppendsEachRunsArgumentsToTheCommand) {
  testing::TempFolder root;
  const auto received = root.path() / "received";
  auto elevator =
      make_command_elevator({"/bin/sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", received, "fixed"});
  EXPECT_EQ(elevator->run({"https://otel.example.com", "a b;$(x)"}, "input"),
            (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(received), "fixed\nhttps://otel.example.com\na b;$(x)\n");
  EXPECT_EQ(elevator->run({}, "input"), (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(received), "fixed\n");
}

TEST(CommandElevator, AProgramThatCannotStartIsALaunchFailure) {
  EXPECT_EQ(make_command_elevator({"/nonexistent/pkexec", "helper"})->run({}, "x"),
            (ElevatedOutcome{Kind::kLaunchFailed, ENOENT}));
}

TEST(CommandElevator, AHelperThatReadsNothingDoesNotEndTheCaller) {
  // More than a pipe holds, to a child that is already gone: the write fails instead of raising
  // SIGPIPE in the caller.
  const std::string input(1 << 20, 'x');
  EXPECT_EQ(make_command_elevator({"/bin/sh", "-c", "exit 4"})->run({}, input),
            (ElevatedOutcome{Kind::kExited, 4}));
}

// Test builds take the outcome from the test configuration and run nothing.
TEST(ScriptedElevation, TheTestConfigurationDecidesTheOutcome) {
#ifndef NUVARI_TEST_HOOKS
  GTEST_SKIP() << "only builds with test hooks read the test configuration";
#endif
  testing::TempFolder root;
  const auto input = root.path() / "input";
  const auto arguments = root.path() / "arguments";
  testing::TestConfigScope config(
      nlohmann::json{{"elevation",
                      {{"result", "launchFailed"},
                       {"code", 127},
                       {"inputFile", input.string()},
                       {"argumentsFile", arguments.string()}}}}
          .dump());
  EXPECT_EQ(make_elevator()->run({"https://otel.example.com"}, "{\"telemetry\": {}}\n"),
            (ElevatedOutcome{Kind::kLaunchFailed, 127}));
  EXPECT_EQ(read_whole_file(input), "{\"telemetry\": {}}\n");
  EXPECT_EQ(read_whole_file(arguments), "https://otel.example.com\n");
}

}  // namespace
}  // namespace nuvari
