#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvari::testing {

using namespace std::chrono_literals;

// A temporary folder with its own HOME, XDG folders and runtime folder; removed at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::filesystem::path& root() const { return root_; }
  // The environment a process of this sandbox gets on top of the test's own.
  std::map<std::string, std::string> environment() const;

 private:
  std::filesystem::path root_;
};

// One run of the shell's test host, with its control socket.
class HostProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program path
    std::map<std::string, std::string> env;
    std::string name = "host";  // names its socket and output files in the sandbox
    bool control_socket = true;
    // A command that runs the host, as `nohup` does: the host is its exec, with its process id.
    std::vector<std::string> through = {};
  };

  HostProcess(const Sandbox& sandbox, Options options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Sends one control request and answers its reply ({"ok", "value"|"error"}).
  nlohmann::json request(nlohmann::json request);
  // The same on a connection of its own, closed once the reply is read and the host has let its
  // end of it go.
  nlohmann::json request_on_new_connection(nlohmann::json request);
  // Invokes a command as the page of window "main" would; `extra` adds request keys
  // ("window", "origin").
  nlohmann::json invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                        nlohmann::json extra = nlohmann::json::object());
  nlohmann::json reports();
  // Waits until a report named `name` (with a value `accept` accepts) exists; answers its value.
  std::optional<nlohmann::json> wait_for_report(const std::string& name,
                                                std::function<bool(const nlohmann::json&)> accept = nullptr,
                                                std::chrono::milliseconds timeout = 30s);
  // Waits for the process to end; answers its exit code, none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  // Identifies the control socket file now bound, so a restart's new one can be told from it.
  std::uint64_t control_socket_identity() const;
  // Connects to the control socket once the restarted process has bound a new one in place of
  // `replaced`: until then the old process may still accept and then vanish mid-request.
  void reconnect_after_restart(std::uint64_t replaced);
  pid_t pid() const { return pid_; }
  std::string output() const;
  std::string errors() const;

 private:
  void connect();
  // A connected socket, or -1 while the host has not bound its socket yet.
  int try_connect() const;
  nlohmann::json exchange(int fd, std::string& buffer, nlohmann::json message);

  std::filesystem::path socket_;
  std::filesystem::path stdout_;
  std::filesystem::path stderr_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int fd_ = -1;
  std::string buffer_;
  int next_id_ = 1;
};

// Asks `condition` again every few milliseconds; false once `timeout` has passed.
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& condition);

// Runs the host to its end without a control socket; answers its exit code.
int run_host_to_end(const Sandbox& sandbox, std::vector<std::string> args, std::string* out = nullptr,
                    std::string* err = nullptr, std::map<std::string, std::string> env = {},
                    const std::filesystem::path& cwd = {});

}  // namespace nuvari::testing
