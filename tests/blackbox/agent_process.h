#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/child_signals.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {

// A sandbox of its own: HOME, the XDG folders and TMPDIR under one temporary folder.
class Sandbox {
 public:
  Sandbox() {
    for (const char* folder : {"home", "data", "config", "tmp"}) {
      std::filesystem::create_directories(root() / folder);
    }
  }
  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path tmp() const { return root() / "tmp"; }
  std::filesystem::path agent_folder() const { return data() / "com.nuvari.desktop.v2"; }

  std::vector<std::string> environment() const {
    std::vector<std::string> variables = {
        "HOME=" + (root() / "home").string(),
        "XDG_DATA_HOME=" + data().string(),
        "XDG_CONFIG_HOME=" + (root() / "config").string(),
        "TMPDIR=" + tmp().string(),
        "PATH=/usr/bin:/bin",
        "NUVARI_DESKTOP_NEXT_DB=" + (agent_folder() / "desktop-v2.sqlite3").string()};
    variables.insert(variables.end(), extra_environment_.begin(), extra_environment_.end());
    return variables;
  }
  // Adds "NAME=value" to the environment of every run.
  void add_environment(std::string variable) { extra_environment_.push_back(std::move(variable)); }

 private:
  TempFolder folder_;
  std::vector<std::string> extra_environment_;
};

struct Outcome {
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
};

// A started agent process and where its output goes.
struct RunningAgent {
  pid_t pid = -1;
  std::filesystem::path out_path;
  std::filesystem::path err_path;
  bool captures_stdout = true;
};

// Where a started agent's output goes, and which executable runs: by default the built agent,
// with its standard output and error captured in files named after `capture_name` (which tells the
// capture files of agents that run at the same time apart).
struct SpawnOptions {
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  std::string executable = NUVARI_AGENT_EXECUTABLE;
  std::string capture_name = "std";
};

inline RunningAgent spawn_agent(const Sandbox& sandbox, const std::vector<std::string>& arguments,
                                const SpawnOptions& options) {
  RunningAgent agent{-1, sandbox.root() / (options.capture_name + "out.txt"),
                     sandbox.root() / (options.capture_name + "err.txt"), !options.stdout_fd};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd) {
    posix_spawn_file_actions_adddup2(&actions, *options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, agent.out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (options.stderr_fd) {
    posix_spawn_file_actions_adddup2(&actions, *options.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, agent.err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }

  std::vector<std::string> argv_text = {options.executable};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  argv_text = ending_with_the_test(std::move(argv_text));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = sandbox.environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int spawned =
      posix_spawn(&agent.pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) agent.pid = -1;
  return agent;
}

// Starts the agent with `arguments` in the sandbox. `stdout_fd`, when given, is handed to the child
// as its standard output instead of a capture file.
inline RunningAgent start_agent(const Sandbox& sandbox, const std::vector<std::string>& arguments,
                                std::optional<int> stdout_fd = std::nullopt,
                                const std::string& capture_name = "std") {
  return spawn_agent(sandbox, arguments, {stdout_fd, std::nullopt, NUVARI_AGENT_EXECUTABLE, capture_name});
}

// Waits for a started agent and collects what it wrote.
inline Outcome wait_agent(const RunningAgent& agent) {
  Outcome outcome;
  if (agent.pid < 0) return outcome;
  int status = 0;
  EXPECT_EQ(::waitpid(agent.pid, &status, 0), agent.pid);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  if (agent.captures_stdout) outcome.out = read_whole_file(agent.out_path);
  outcome.err = read_whole_file(agent.err_path);
  return outcome;
}

// Runs the agent with `arguments` in the sandbox and waits for it.
inline Outcome run_agent(const Sandbox& sandbox, const std::vector<std::string>& arguments,
                         std::optional<int> stdout_fd = std::nullopt) {
  return wait_agent(start_agent(sandbox, arguments, stdout_fd));
}

}  // namespace nuvari::testing
