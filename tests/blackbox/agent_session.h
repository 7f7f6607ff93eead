#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.h"

namespace nuvari::testing {

inline constexpr char kMachinePolicyNeedsRoot[] = "needs root: policy files count only when root owns them";

// The foundation's sandbox, with what a running tray application needs besides: a runtime folder
// for the single-instance socket, a system root for machine-wide files, and the test-hooks file
// naming the control socket and the opened-URLs record.
class AgentSandbox : public Sandbox {
 public:
  AgentSandbox();

  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path runtime_dir() const { return root() / runtime_folder; }
  std::filesystem::path system_root() const { return root() / "system"; }
  std::filesystem::path database_path() const { return agent_folder() / "desktop-v2.sqlite3"; }
  std::filesystem::path control_socket() const { return root() / "control.sock"; }
  std::filesystem::path opened_urls_file() const { return root() / "opened-urls.txt"; }
  std::filesystem::path autostart_entry() const;

  // Lines of the opened-URLs record, in order.
  std::vector<std::string> opened_urls() const;
  // Adds `keys` to the test-hooks file (for agents started after the call).
  void extend_test_config(const nlohmann::json& keys) const;
  // The lines of app.log, parsed, in order.
  std::vector<nlohmann::json> app_log() const;
  // Writes the machine policy file under the system root. The agent reads it only when root owns
  // it, so a test that writes one skips without root: `if (!can_write_machine_policy())
  // GTEST_SKIP() << kMachinePolicyNeedsRoot;`.
  void write_machine_policy(const nlohmann::json& policy) const;
  static bool can_write_machine_policy();

  // The environment of an agent process in this sandbox (the display and the session bus passed on
  // for the GTK shell).
  std::vector<std::string> session_environment() const;

  // The folder below the sandbox that is the agent processes' XDG_RUNTIME_DIR: another one is
  // another session's, where the single-instance socket of this one is not found.
  std::string runtime_folder = "run";
  // NUVARI_UI_BACKEND of the agent processes.
  std::string ui_backend = "headless";
  // The agents' system bus: by default a socket nobody listens on, so that no test reaches the
  // machine's own.
  std::string system_bus_address;
  // The agents' session bus: by default the test's own.
  std::string session_bus_address;
  // NUVARI_CREDENTIAL_STORE of the agent processes: the file store, or the Secret Service when
  // empty (only on a session bus of the test's own).
  std::string credential_store = "file";
  // The executable the agent processes run: the built one unless a test installs a copy.
  std::filesystem::path executable;
};

// One run of the built executable in a sandbox, with its standard output and error captured.
class AgentProcess {
 public:
  AgentProcess(const AgentSandbox& sandbox, std::vector<std::string> args);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the process has ended, or nothing when it is still running after
  // `timeout` (exit through a signal gives 128 + the signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  std::string standard_output() const;
  std::string standard_error() const;

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_code_;
};

// A command's answer on the control socket, without its id: its value, or its error message.
inline nlohmann::json ok_answer(nlohmann::json value) { return {{"ok", true}, {"value", std::move(value)}}; }
inline nlohmann::json error_answer(std::string message) { return {{"ok", false}, {"error", std::move(message)}}; }

// A client of the headless shell's control socket (JSON lines, one answer per request).
class ControlClient {
 public:
  // Waits until `process` has opened the socket at `path` (or has ended: then nothing).
  static std::optional<ControlClient> connect(const std::filesystem::path& path, AgentProcess& process,
                                              std::chrono::milliseconds timeout);
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&&) = delete;
  ~ControlClient();

  // Sends `request` and waits for the answer with the same id: {"ok":..., "value"|"error":...}.
  nlohmann::json request(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Invokes a command as the page would.
  nlohmann::json invoke(const std::string& command, nlohmann::json args = nlohmann::json::object());
  nlohmann::json window_state();

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
  int next_id_ = 1;
};

// Waits for `condition` by asking again every few milliseconds; false once `timeout` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The tray application running in a sandbox, with its control socket connected (a failure to
// connect is a test failure); asked to exit at the end of the scope.
struct TrayAgent {
  static constexpr std::chrono::seconds kStartTimeout{30};

  TrayAgent(AgentSandbox& sandbox, std::vector<std::string> args);
  ~TrayAgent();
  ControlClient& control() { return *client; }

  AgentProcess process;
  std::optional<ControlClient> client;
};

// How long a quit may take, whatever the agent waits for: its waits give up at once, and the
// runtime child's stop (up to 2 s before it is killed) comes first.
inline constexpr std::chrono::seconds kQuitLimit{3};

struct QuitOutcome {
  std::optional<int> exit_code;  // nothing: still running at the limit
  std::chrono::milliseconds took;
};
// Sends tray_quit as the panel does (the agent may end before it answers) and waits until the
// process has ended, at most `limit` after the request.
QuitOutcome quit_through_panel(TrayAgent& agent, std::chrono::milliseconds limit);

}  // namespace nuvari::testing
