#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.h"

namespace nuvari {

// The command line of a later launch of the executable, handed to the running one.
struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string working_directory;
};

// Held by the first process of the user's session: while it lives, later launches hand over
// their command line instead of starting.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Starts accepting later launches; `handler` runs on the thread `post` hands work to (the main
  // thread), once per launch. Once the application's end has tripped, launches are answered as
  // refused. Fails when the listening cannot start.
  virtual Result<void> listen(std::function<void(std::function<void()>)> post,
                              std::function<void(SecondLaunch)> handler) = 0;
  // Closes the socket and the lock, so that a restarted process can claim them at once.
  virtual void release() = 0;
};

// The outcome of a launch: this process is the first (it holds the instance), or it handed its
// command line to the running one and should end with exit code 0.
using InstanceClaim = std::variant<std::unique_ptr<SingleInstance>, SecondLaunch>;

// Claims the instance of application `app_id` for this user, or hands `launch` to the holder, which
// answers only once its main thread has taken it. A holder that is ending takes nothing: the launch
// says so on standard error, waits until the holder lets go (a few seconds at most) and claims the
// instance itself. The socket lives in the owner-checked folder single_instance_directory (0700,
// created with its missing parents); a socket path longer than a Unix socket allows fails, naming
// it.
Result<InstanceClaim> claim_single_instance(const std::string& app_id, const SecondLaunch& launch);

// The folder of the instance socket: $XDG_RUNTIME_DIR/<app id>/, or without that variable the
// agent's own folder's instance/ ($XDG_DATA_HOME or ~/.local/share, then <app id>/instance/).
Result<std::filesystem::path> single_instance_directory(const std::string& app_id);

// Deep links: the URL a launch asks to open, when its only argument after the program path is a
// URL of `scheme` ("nuvari-v2:..."); nothing otherwise.
std::optional<std::string> deep_link_of(const std::vector<std::string>& args, const std::string& scheme);

// The URLs of `scheme` among a process's own arguments (program path excluded), in order.
std::vector<std::string> launch_deep_links(const std::vector<std::string>& args, const std::string& scheme);

}  // namespace nuvari
