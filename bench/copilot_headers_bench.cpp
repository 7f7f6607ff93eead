/*
 * Spawns the agent executable once per iteration and waits for it to exit, with the data folder,
 * arguments and environment prepared once before the timed loop.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

// The whole `--copilot-otlp-headers` process, start to exit, with a valid token file: AI clients
// run it on every export.
void BM_CopilotOtlpHeadersProcess(benchmark::State& state) {
  testing::TempFolder folder;
  const auto agent_folder = folder.path() / "com.nuvari.desktop.v2";
  std::filesystem::create_directories(agent_folder);
  // The temporary stream closes at the end of this statement, so the token is on disk before the
  // first child starts.
  std::ofstream(agent_folder / "copilot-otlp-token.json")
      << R"({"token":"bench-token","expiresAt":"2200-01-01T00:00:00.000+00:00"})";

  std::string data_home = "XDG_DATA_HOME=" + folder.path().string();
  std::string home = "HOME=" + folder.path().string();
  // This is the child's entire environment, so nothing leaks in from the caller's. The array
  // points into the strings above, which must outlive the loop.
  std::vector<char*> envp = {data_home.data(), home.data(), nullptr};
  std::string executable = NUVARI_AGENT_EXECUTABLE;
  std::string flag = "--copilot-otlp-headers";
  std::vector<char*> argv = {executable.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; the child's standard error stays inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("cannot start the agent");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so death by signal is tested first and
    // also counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the agent failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}
// Wall time is what counts here, because the work happens in the child and this process's own CPU
// time would miss it.
BENCHMARK(BM_CopilotOtlpHeadersProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nuvari
