// The modes AI clients and administrators run load no GUI, webview or HTTP library, and the tray
// application lives in a module beside the executable.

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"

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

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once `pid` is blocked in write(2) or has started a child of its own (the proxy's runtime):
// by then it has loaded all it needs.
bool settled(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  long number = -1;
  std::istringstream(read_text(proc + "/syscall")) >> number;
  if (number == SYS_write) return true;
  return !read_text(proc + "/task/" + std::to_string(pid) + "/children").empty();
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

// The files mapped into `pid` whose names hold one of the libraries a light mode must not load.
// libsecret comes only with the Secret Service store's module, which the file store (the
// sandbox's choice) never loads.
std::vector<std::string> forbidden_mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    for (const char* library :
         {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcore", "libcurl", "libsoup", "libsecret"}) {
      if (line.find(library) != std::string::npos) found.push_back(line.substr(line.find('/')));
    }
  }
  return found;
}

bool maps_library(pid_t pid, std::string_view library) {
  return read_text("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

struct LightModeCase {
  const char* name;
  std::vector<std::string> arguments;
};

class LightModeTest : public ::testing::TestWithParam<LightModeCase> {};

TEST_P(LightModeTest, MapsNoGuiWebviewOrHttpLibrary) {
  Sandbox sandbox;
  sandbox.add_environment("NUVARI_CREDENTIAL_STORE=file");
  // Standard output and error share the one pipe, so that one drain ends the process whichever
  // stream it writes.
  FullPipe output;
  const auto agent = spawn_agent(sandbox, GetParam().arguments,
                                 {output.write_end(), output.write_end(), NUVARI_AGENT_EXECUTABLE, "std"});
  ASSERT_GT(agent.pid, 0);
  const bool ready = await_settled(agent.pid);
  const auto mapped = ready ? forbidden_mappings(agent.pid) : std::vector<std::string>{};
  const bool mapped_libc = ready && maps_library(agent.pid, "libc.so");
  if (!ready) ::kill(agent.pid, SIGKILL);
  output.drain();
  wait_agent(agent);
  ASSERT_TRUE(ready) << "the process neither wrote nor started a child";
  EXPECT_TRUE(mapped_libc) << "the maps were not read";
  EXPECT_TRUE(mapped.empty()) << ::testing::PrintToString(mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LightModeTest,
    ::testing::Values(LightModeCase{"CopilotOtlpHeaders", {"--copilot-otlp-headers"}},
                      LightModeCase{"McpProxy", {"--mcp-proxy", "--server", "context7"}},
                      LightModeCase{"AiClientConfigSmoke", {"--ai-client-config-smoke"}},
                      LightModeCase{"DatabaseMigrationSmoke", {"--database-migration-smoke"}},
                      LightModeCase{"CredentialVaultSmoke", {"--credential-vault-smoke"}},
                      LightModeCase{"E2eFixture", {"--e2e-fixture"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The executable copied into a folder of its own, with the tray module of `module_content` beside
// it (none when empty).
struct RelocatedExecutable {
  explicit RelocatedExecutable(const Sandbox& sandbox, const std::string& module_content) {
    const auto bin = sandbox.root() / "install" / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(NUVARI_AGENT_EXECUTABLE, bin / "nuvari_desktop_v2");
    path = (bin / "nuvari_desktop_v2").string();
    if (module_content.empty()) return;
    const auto modules = sandbox.root() / "install" / "lib" / "nuvari";
    std::filesystem::create_directories(modules);
    for (const char* name : {"libnuvari_tray.so", "libnuvari_tray_headless.so"}) {
      std::ofstream(modules / name) << module_content;
    }
  }
  std::string path;
};

struct BrokenModuleCase {
  const char* name;
  std::string module_content;
  const char* backend;
  const char* module;
};

class BrokenTrayModuleTest : public ::testing::TestWithParam<BrokenModuleCase> {};

TEST_P(BrokenTrayModuleTest, EndsTheStartWithItsMessageAnd101) {
  Sandbox sandbox;
  sandbox.add_environment(std::string("NUVARI_UI_BACKEND=") + GetParam().backend);
  RelocatedExecutable executable(sandbox, GetParam().module_content);
  const auto outcome = wait_agent(spawn_agent(sandbox, {}, {std::nullopt, std::nullopt, executable.path, "std"}));
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_EQ(outcome.err.rfind("failed to load the tray application: ", 0), 0u) << outcome.err;
  const auto module = sandbox.root() / "install" / "lib" / "nuvari" / GetParam().module;
  EXPECT_NE(outcome.err.find(module.string() + ": "), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  // Nothing of the agent's was made before the tray application could run.
  EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, BrokenTrayModuleTest,
    ::testing::Values(BrokenModuleCase{"MissingGtk", "", "gtk", "libnuvari_tray.so"},
                      BrokenModuleCase{"MissingHeadless", "", "headless", "libnuvari_tray_headless.so"},
                      BrokenModuleCase{"NotALibrary", "not a shared object", "gtk", "libnuvari_tray.so"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretServiceModule, AMissingModuleIsTheStoresErrorNeverAnotherStore) {
  Sandbox sandbox;
  RelocatedExecutable executable(sandbox, "");
  const auto outcome = wait_agent(
      spawn_agent(sandbox, {"--credential-vault-smoke"}, {std::nullopt, std::nullopt, executable.path, "std"}));
  EXPECT_EQ(outcome.exit_code, 1);
  const auto module = sandbox.root() / "install" / "lib" / "nuvari" / "libnuvari_secret_service.so";
  EXPECT_EQ(outcome.err.rfind("Desktop v2 credential vault smoke failed: the Secret Service store cannot be loaded: " +
                                  module.string() + ": ",
                              0),
            0u)
      << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder() / "credentials"));
}

}  // namespace
}  // namespace nuvari::testing
