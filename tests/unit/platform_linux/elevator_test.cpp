#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/elevator.h"
#include "platform/unique_fd.h"
#include "support/long_wait.h"
#include "platform/testing/file_text.h"
#include "platform/testing/inheritable_connection.h"
#include "platform/testing/other_account.h"
#include "platform/testing/start_state.h"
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

// pkexec starts as any program of the agent's does: every signal at its default action (not the
// agent's ignored SIGPIPE, which would leave the prompt and the helper writing into a closed pipe),
// an empty mask, and a process group of its own, which the application's end signals as a whole.
// `account` is the command that runs the helper as another account, or none.
std::string start_state_of_helper(std::vector<std::string> account) {
  const testing::StartStateReport report;
  account.emplace_back(NUVARI_START_STATE_REPORTER);
  EXPECT_EQ(make_command_elevator(account)->run({}, ""), (ElevatedOutcome{Kind::kExited, 0}));
  return report.read();
}

TEST(CommandElevator, TheHelperStartsWithDefaultSignalsAnEmptyMaskAndAGroupOfItsOwn) {
  EXPECT_EQ(start_state_of_helper({}), testing::kDefaultStartState);
}

// As pkexec's helper runs as another account: the state reaches the program across the change.
TEST(CommandElevator, AHelperOfAnotherAccountStartsAsAnyOther) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  EXPECT_EQ(start_state_of_helper({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}),
            testing::kDefaultStartState);
}

// Runs a prompt that starts a program of its own, ends the application while it stands open, and
// exits saying what became of the run and of that program.
[[noreturn]] void end_the_application_during_a_prompt() {
  testing::TempFolder root;
  const auto started = root.path() / "started";
  if (::mkfifo(started.c_str(), 0600) != 0) std::exit(2);
  auto elevator =
      make_command_elevator({"/bin/sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", started.string()});
  auto run = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
  // Opening the pipe waits for the prompt to name what it started.
  const pid_t agent = std::stoi(read_whole_file(started));
  const UniqueFd watched(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
  application_end().trip();
  const ElevatedOutcome outcome = run.get();
  pollfd ended{watched.get(), POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 10'000) == 1;
  if (!gone) ::syscall(SYS_pidfd_send_signal, watched.get(), SIGKILL, nullptr, 0);
  std::fprintf(stderr, "no result: %s; what the prompt started: %s\n",
               outcome == ElevatedOutcome{Kind::kNoResult, ECANCELED} ? "yes" : "no", gone ? "ended" : "ran on");
  std::exit(0);
}

// The application's end closes the prompt with its whole group, and with it what the prompt started
// (pkexec starts a text agent where no desktop agent answers); the run has no result. The end is
// the whole process's and stays tripped: the test runs in a child process of its own.
TEST(CommandElevator, TheApplicationsEndClosesThePromptWithWhatItStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_the_application_during_a_prompt(), ::testing::ExitedWithCode(0),
              "no result: yes; what the prompt started: ended");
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
