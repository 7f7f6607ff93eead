// The GTK tests' binary, stopped by a Ctrl+C at its terminal while its tests run: it ends as a
// Ctrl+C ends a program, by SIGINT, and leaves nothing that it started running: the X server and
// xvfb-run, the run of the tests under them, the agents that run started, the private bus. Its
// TMPDIR, a folder of the test's own, marks all of them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/leftover_processes.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

extern char** environ;

namespace nuvari::testing {
namespace {

// Whether one of `processes` is an agent that the tests started (its command as the kernel keeps
// it, cut to 15 characters).
bool an_agent_among(const std::vector<pid_t>& processes) {
  for (const pid_t pid : processes) {
    if (read_whole_file("/proc/" + std::to_string(pid) + "/comm") == "nuvari_shell_ho\n") return true;
  }
  return false;
}

TEST(UnderXvfb, ACtrlCEndsTheRunAndEverythingItStarted) {
  TempFolder folder;
  const auto mark = folder.path().string();
  const auto log = folder.path() / "run.log";
  std::vector<std::string> environment{"TMPDIR=" + mark};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("TMPDIR=")) environment.emplace_back(*variable);
  }
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // One test again and again, each time with an agent of its own, until the Ctrl+C.
  std::vector<std::string> arguments{NUVARI_SHELL_HOST_GTK_TESTS,
                                     "--gtest_filter=GtkShellTest.ThePageLoadsUnderThePolicyAndTalksThroughTheBridge",
                                     "--gtest_repeat=-1"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // A group of its own, as a terminal's foreground job.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  pid_t run = -1;
  const int failed = ::posix_spawn(&run, argv[0], &actions, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(failed, 0) << std::strerror(failed);

  // Its X server is up once an agent runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!an_agent_among(processes_mentioning(mark)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = processes_mentioning(mark);
  EXPECT_TRUE(an_agent_among(started)) << read_whole_file(log);
  EXPECT_GE(started.size(), 5u) << read_whole_file(log);

  ::kill(-run, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_EQ(processes_mentioning_after(mark, std::chrono::seconds(3)), std::vector<pid_t>{}) << read_whole_file(log);
  kill_processes_mentioning(mark);
}

}  // namespace
}  // namespace nuvari::testing
