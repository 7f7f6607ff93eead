// The GTK tests need a display and a session bus of their own: each run runs itself again under
// xvfb-run, on a private bus that starts nothing on demand, with HOME, the XDG folders and TMPDIR of
// a temporary folder (listing the tests needs none of it). The run is a process group of its own,
// ended with whatever it left running (ProcessGroupChild), also when this process is stopped: a
// Ctrl+C, SIGTERM or a hang-up is passed on to the run, which ends, and then ends this process in
// turn, as it would have ended it at once; a kill or an abort leaves the end to the run's watcher.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_bus_services.h"
#include "fakes/process_group_child.h"
#include "platform/testing/temp_folder.h"

extern char** environ;

namespace {

// This process's environment with the variables of `replacements` replaced, and without a display
// or a session bus of the caller's.
std::vector<std::string> environment_with(const std::vector<std::string>& replacements) {
  const auto name_of = [](std::string_view variable) { return variable.substr(0, variable.find('=')); };
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const auto name = name_of(*variable);
    bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XAUTHORITY";
    for (const auto& replacement : replacements) replaced = replaced || name_of(replacement) == name;
    if (!replaced) environment.emplace_back(*variable);
  }
  environment.insert(environment.end(), replacements.begin(), replacements.end());
  return environment;
}

// The run's exit code, and the end signal that stopped it, if one did.
nuvari::testing::ProcessGroupChild::Ending run_under_xvfb(int argc, char** argv) {
  using nuvari::testing::ProcessGroupChild;
  const nuvari::testing::TempFolder folder;
  std::filesystem::create_directory(folder.path() / "bus");
  const nuvari::testing::PrivateBus bus(folder.path() / "bus");
  std::vector<std::string> replacements;
  for (auto& variable : nuvari::testing::sandboxed_environment(folder.path() / "session")) {
    // The caller's PATH finds what the tests run.
    if (!variable.starts_with("PATH=")) replacements.push_back(std::move(variable));
  }
  replacements.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  replacements.push_back("NUVARI_UNDER_XVFB=1");
  // Parallel runs each look for a free display from a number of their own, so they rarely race.
  std::vector<std::string> wrapped{"/usr/bin/xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 20000),
                                   "-s", "-screen 0 1280x800x24",
                                   std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) wrapped.emplace_back(argv[i]);
  ProcessGroupChild run(wrapped, environment_with(replacements), {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  return run.run_to_end();
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  if (!listing && std::getenv("NUVARI_UNDER_XVFB") == nullptr) {
    // From the start on, so that none ends this process before the run is there to pass it on to.
    nuvari::testing::hold_end_signals();
    nuvari::testing::ProcessGroupChild::Ending ending{.exit_code = 1, .signal = 0};
    try {
      ending = run_under_xvfb(argc, argv);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "cannot run under xvfb-run: %s\n", error.what());
    }
    // The run, its bus and its folder are gone by now.
    if (ending.signal != 0) nuvari::testing::end_with_signal(ending.signal);
    return ending.exit_code;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
