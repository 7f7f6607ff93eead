#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fakes/leftover_processes.h"
#include "fakes/process_group_child.h"
#include "platform/testing/child_signals.h"

extern char** environ;

namespace nuvari::testing {

// This process's environment with TMPDIR set to `folder` (one of the test's own), which thus marks
// everything a program run with it starts (processes_mentioning()).
inline std::vector<std::string> environment_marked_by(const std::filesystem::path& folder) {
  std::vector<std::string> environment{"TMPDIR=" + folder.string()};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("TMPDIR=")) environment.emplace_back(*variable);
  }
  return environment;
}

// One test of this test binary run again as a process of its own, as ctest or a terminal runs it,
// so that a test can stop it in the middle or start it as a script's `&` or nohup would: with the
// environment marked by `folder` (above), its output in `folder`/run.log, and, when
// `ignoring_end_signals`, with SIGINT, SIGTERM and SIGHUP ignored. It ends with the test that runs
// it (ProcessGroupChild).
inline std::unique_ptr<ProcessGroupChild> run_own_test(const std::string& test,
                                                       const std::filesystem::path& folder,
                                                       bool ignoring_end_signals) {
  std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=" + test};
  // An ignored signal stays ignored across the shell's exec.
  if (ignoring_end_signals)
    argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' INT TERM HUP; exec \"$@\"", "sh"});
  const int log =
      ::open((folder / "run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) throw std::system_error(errno, std::generic_category(), "the log of a test's run");
  try {
    auto run = std::make_unique<ProcessGroupChild>(
        argv, environment_marked_by(folder),
        ProcessGroupChild::Streams{ProcessGroupChild::kNull, log, log});
    ::close(log);
    return run;
  } catch (...) {
    ::close(log);
    throw;
  }
}

// The ways a test process is stopped from outside, each ending it with no destructor run: a Ctrl+C at
// its terminal (SIGINT to its group) and ctest's time-out (a SIGKILL to it alone).
struct TestStop {
  const char* name;
  int signal;
  bool to_its_group;
};
inline constexpr TestStop kTestStops[] = {{"Ctrl+C", SIGINT, true}, {"SIGKILL", SIGKILL, false}};

// Stops `run` (run_own_test()) as `stop` says.
inline void stop_test_run(const ProcessGroupChild& run, const TestStop& stop) {
  if (stop.to_its_group) {
    signal_child_group(run.pid(), stop.signal);
  } else {
    signal_child(run.pid(), stop.signal);
  }
}

// Whether a process that mentions `mark` (see processes_mentioning()) runs with `arguments`, one
// after the other, in its command line within `timeout`: a shell's command that names them in one
// argument is not that process.
inline bool starts_within(const std::string& mark, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout) {
  std::string words;
  for (const auto& argument : arguments) words.append(argument).push_back('\0');
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const pid_t pid : processes_mentioning(mark)) {
      const auto command = read_process_file(pid, "cmdline");
      if (command && command->find(words) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuvari::testing
