// The modes AI clients and administrators run load no GUI, webview or HTTP library, and the tray
// application lives in a module beside the executable.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "platform/processes.h"
#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

using std::chrono::steady_clock;

// A pipe whose buffer is already full: a process that writes to it blocks until the test drains
// it, so it stays alive, with everything it loaded, once its work is done.
class FullPipe {
 public:
  FullPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    // The flag belongs to the open file, which the child shares: its writes must block.
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  ~FullPipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int write_end() const { return fds_[1]; }

  // Closes the test's write end and reads everything until the writers have gone.
  void drain() {
    ::close(fds_[1]);
    fds_[1] = -1;
    char buffer[4096];
    while (::read(fds_[0], buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// True once `pid` is blocked in write(2) or has started a child of its own (the proxy's runtime):
// by then it has loaded all it needs.
bool settled(pid_t pid) {
  long number = -1;
  std::istringstream(read_process_file(pid, "syscall").value_or("")) >> number;
  if (number == SYS_write) return true;
  return !read_process_file(pid, "task/" + std::to_string(pid) + "/children").value_or("").empty();
}

bool await_settled(pid_t pid) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (!settled(pid)) {
    if (steady_clock::now() > deadline) return false;
    // Nothing announces that a process blocked; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The GUI, webview and HTTP libraries no light mode may load. libsecret comes only with the Secret
// Service store's module, which the file store (the sandbox's choice) never loads.
const std::vector<std::string> kGuiLibraries = {"libgtk",  "libgdk",  "libwebkit2gtk", "libjavascriptcore",
                                                "libcurl", "libsoup", "libsecret"};
// What only the modes module may load: the modes the executable runs itself need the C library
// alone.
const std::vector<std::string> kModuleLibraries = {"libstdc++", "libsqlite3", "libsodium", "libtomlplusplus",
                                                   "libnuvari_"};

// The files mapped into `pid` whose names hold one of `libraries`.
std::vector<std::string> mappings_of(pid_t pid, const std::vector<std::string>& libraries) {
  std::istringstream maps(read_process_file(pid, "maps").value_or(""));
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    for (const auto& library : libraries) {
      if (line.find(library) != std::string::npos) found.push_back(line.substr(line.find('/')));
    }
  }
  return found;
}

bool maps_library(pid_t pid, std::string_view library) {
  return read_process_file(pid, "maps").value_or("").find(library) != std::string::npos;
}

std::vector<std::string> both(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct LightModeCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> forbidden;
};

void PrintTo(const LightModeCase& row, std::ostream* out) { *out << row.name; }

class LightModeTest : public ::testing::TestWithParam<LightModeCase> {};

TEST_P(LightModeTest, MapsNoneOfTheLibrariesItDoesNotNeed) {
  Sandbox sandbox;
  sandbox.add_environment("NUVARI_CREDENTIAL_STORE=file");
  // Standard output and error share the one pipe, so that one drain ends the process whichever
  // stream it writes.
  FullPipe output;
  const auto agent = spawn_agent(sandbox, GetParam().arguments,
                                 {output.write_end(), output.write_end(), NUVARI_AGENT_EXECUTABLE, "std"});
  ASSERT_GT(agent.pid, 0);
  const bool ready = await_settled(agent.pid);
  const auto mapped = ready ? mappings_of(agent.pid, GetParam().forbidden) : std::vector<std::string>{};
  const bool mapped_libc = ready && maps_library(agent.pid, "libc.so");
  if (!ready) signal_child(agent.pid, SIGKILL);
  output.drain();
  wait_agent(agent);
  ASSERT_TRUE(ready) << "the process neither wrote nor started a child";
  EXPECT_TRUE(mapped_libc) << "the maps were not read";
  EXPECT_TRUE(mapped.empty()) << ::testing::PrintToString(mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LightModeTest,
    ::testing::Values(LightModeCase{"CopilotOtlpHeaders", {"--copilot-otlp-headers"}, both(kGuiLibraries, kModuleLibraries)},
                      LightModeCase{"E2eFixture", {"--e2e-fixture"}, both(kGuiLibraries, kModuleLibraries)},
                      LightModeCase{"McpProxy", {"--mcp-proxy", "--server", "context7"}, kGuiLibraries},
                      LightModeCase{"AiClientConfigSmoke", {"--ai-client-config-smoke"}, kGuiLibraries},
                      LightModeCase{"DatabaseMigrationSmoke", {"--database-migration-smoke"}, kGuiLibraries},
                      LightModeCase{"CredentialVaultSmoke", {"--credential-vault-smoke"}, kGuiLibraries}),
    ::testing::PrintToStringParamName());

// The executable copied into a folder of its own, at first without any module beside it.
struct RelocatedExecutable {
  explicit RelocatedExecutable(const Sandbox& sandbox)
      : bin(sandbox.root() / "install" / "bin"), modules(sandbox.root() / "install" / "lib" / "nuvari") {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(modules);
    std::filesystem::copy_file(NUVARI_AGENT_EXECUTABLE, bin / "nuvari_desktop_v2");
    path = (bin / "nuvari_desktop_v2").string();
  }
  // Both tray modules, holding `content`.
  void add_tray_modules(const std::string& content) const {
    for (const char* name : {"libnuvari_tray.so", "libnuvari_tray_headless.so"}) {
      std::ofstream(modules / name) << content;
    }
  }
  // The built modes module.
  void add_modes_module() const {
    std::filesystem::create_symlink(NUVARI_MODES_MODULE, modules / "libnuvari_modes.so");
  }
  std::filesystem::path bin;
  std::filesystem::path modules;
  std::string path;
};

struct BrokenModuleCase {
  const char* name;
  const char* module_content;  // none: the module is missing
  const char* backend;
  const char* module;
};

void PrintTo(const BrokenModuleCase& row, std::ostream* out) { *out << row.name; }

class BrokenTrayModuleTest : public ::testing::TestWithParam<BrokenModuleCase> {};

TEST_P(BrokenTrayModuleTest, EndsTheStartWithItsMessageAnd101) {
  Sandbox sandbox;
  sandbox.add_environment(std::string("NUVARI_UI_BACKEND=") + GetParam().backend);
  RelocatedExecutable executable(sandbox);
  if (GetParam().module_content) executable.add_tray_modules(GetParam().module_content);
  const auto outcome = wait_agent(spawn_agent(sandbox, {}, {std::nullopt, std::nullopt, executable.path, "std"}));
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_EQ(outcome.err.rfind("failed to load the tray application: ", 0), 0u) << outcome.err;
  const auto module = executable.modules / GetParam().module;
  EXPECT_NE(outcome.err.find(module.string() + ": "), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  // Nothing of the agent's was made before the tray application could run.
  EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, BrokenTrayModuleTest,
    ::testing::Values(BrokenModuleCase{"MissingGtk", nullptr, "gtk", "libnuvari_tray.so"},
                      BrokenModuleCase{"MissingHeadless", nullptr, "headless", "libnuvari_tray_headless.so"},
                      BrokenModuleCase{"NotALibrary", "not a shared object", "gtk", "libnuvari_tray.so"}),
    ::testing::PrintToStringParamName());

TEST(SecretServiceModule, AMissingModuleIsTheStoresErrorNeverAnotherStore) {
  Sandbox sandbox;
  RelocatedExecutable executable(sandbox);
  executable.add_modes_module();
  const auto outcome = wait_agent(
      spawn_agent(sandbox, {"--credential-vault-smoke"}, {std::nullopt, std::nullopt, executable.path, "std"}));
  EXPECT_EQ(outcome.exit_code, 1);
  const auto module = executable.modules / "libnuvari_secret_service.so";
  EXPECT_EQ(outcome.err.rfind("Desktop v2 credential vault smoke failed: the Secret Service store cannot be loaded: " +
                                  module.string() + ": ",
                              0),
            0u)
      << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder() / "credentials"));
}

struct ModuleModeCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* failure_prefix;
};

void PrintTo(const ModuleModeCase& row, std::ostream* out) { *out << row.name; }

class MissingModesModuleTest : public ::testing::TestWithParam<ModuleModeCase> {};

TEST_P(MissingModesModuleTest, IsTheModesFailureWithExitCode1) {
  Sandbox sandbox;
  sandbox.add_environment("NUVARI_CREDENTIAL_STORE=file");
  RelocatedExecutable executable(sandbox);
  const auto outcome =
      wait_agent(spawn_agent(sandbox, GetParam().arguments, {std::nullopt, std::nullopt, executable.path, "std"}));
  EXPECT_EQ(outcome.exit_code, 1);
  const auto module = executable.modules / "libnuvari_modes.so";
  EXPECT_EQ(outcome.err.rfind(GetParam().failure_prefix + module.string() + ": ", 0), 0u) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MissingModesModuleTest,
    ::testing::Values(
        ModuleModeCase{"McpProxy", {"--mcp-proxy"}, "Desktop v2 MCP launcher failed: "},
        ModuleModeCase{"AiClientConfigSmoke", {"--ai-client-config-smoke"}, "Desktop v2 AI client config smoke failed: "},
        ModuleModeCase{"DatabaseMigrationSmoke", {"--database-migration-smoke"},
                       "Desktop v2 database migration smoke failed: "},
        ModuleModeCase{"CredentialVaultSmoke", {"--credential-vault-smoke"},
                       "Desktop v2 credential vault smoke failed: "}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace nuvari::testing
