/*
 * Binds the loopback port for the runtime child and keeps hold of its socket through failures and
 * restarts. A RuntimePort begins empty or with a socket carried over from the previous program;
 * listener() binds or revives it on first need, then returns the same descriptor on later calls.
 * refuse_clients() ends that: listener() fails from then on, yet the socket stays owned and can
 * still be carried across an exec.
 */
#include "application/desktop_runtime/runtime_port.h"

#include <string>
#include <utility>

#include "platform/loopback_listener.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

// The listening socket's number in the environment of the program after a restart.
constexpr char kCarriedListenerVariable[] = "NUVARI_MCP_RUNTIME_LISTENER_FD";
constexpr std::string_view kPortFailedLog = "MCP HTTP sidecar cannot listen on its port";
constexpr std::string_view kPortBoundLog = "MCP HTTP sidecar holds its port";
constexpr std::string_view kPortRefusing = "the runtime's port refuses clients after a failure";

}  // namespace

std::uint16_t configured_runtime_port() { return test_config().mcp_runtime_port.value_or(kMcpRuntimePort); }

std::string runtime_endpoint(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The holder is looked up only after listening has failed. When one is found, its account replaces
// the system's error text, as in "guest (uid 1001)", or just "uid 1001" when the account has no
// known name.
Result<UniqueFd> listen_on_runtime_port(std::uint16_t port) {
  auto listening = listen_on_loopback(port);
  if (listening) return listening;
  const std::string endpoint = runtime_endpoint(port);
  std::string message = "cannot listen on " + endpoint + ": ";
  const auto holder = loopback_port_holder(port);
  if (!holder) return fail(message + listening.error());
  const std::string account = holder->name
                                  ? *holder->name + " (uid " + std::to_string(holder->uid) + ")"
                                  : "uid " + std::to_string(holder->uid);
  return fail(message + "the port is held by the local account " + account +
              "; AI clients set up for http://" + endpoint +
              "/mcp would reach that account, not this user's runtime");
}

UniqueFd take_carried_runtime_listener(std::uint16_t port) {
  return take_carried_listener(kCarriedListenerVariable, port);
}

// The returned number is borrowed: `listener_` goes on owning the descriptor, so callers must not
// close it. A failed call leaves `listening_` false and can be repeated; a failed bind starts
// over, while a carried socket stays held.
Result<int> RuntimePort::listener(const std::optional<LogState>& log) {
  if (refusing_) return fail(std::string(kPortRefusing));
  if (listening_) return listener_.get();
  if (listener_) {
    // Carried across a restart, maybe refusing clients still: the port is held already.
    if (auto listening = listen_keeping_port(listener_.get()); !listening)
      return failed(log,
                    "cannot listen on " + runtime_endpoint(number_) + ": " + listening.error());
  } else {
    auto bound = listen_on_runtime_port(number_);
    if (!bound) return failed(log, bound.error());
    // From here on renumber() has no effect.
    listener_ = std::move(*bound);
    if (log) {
      append_launcher_log(log_directory_or_working_folder(),
                          "[INFO] MCP HTTP sidecar holds its port " + runtime_endpoint(number_));
      write_app_log(*log, "info", kPortBoundLog, FreeJson{{"endpoint", runtime_endpoint(number_)}});
    }
  }
  listening_ = true;
  return listener_.get();
}

Result<int> RuntimePort::failed(const std::optional<LogState>& log, const std::string& error) {
  // The insertion succeeds only for a message not seen before. Without a log nothing is
  // remembered, so a later call that has one still writes the message.
  if (log && logged_failures_.insert(error).second) {
    write_app_log(*log, "warn", kPortFailedLog, FreeJson{{"error", error}});
  }
  return fail(error);
}

Result<void> RuntimePort::carry_across_exec() {
  if (!listener_) return {};
  // The namespace must be spelled out, since the plain name would find this member function, which
  // takes no arguments.
  return nuvari::carry_across_exec(listener_.get(), kCarriedListenerVariable);
}

// The flag is set before anything else is tested, so even a port that was never bound makes
// listener() fail afterwards, and a second call leaves the socket alone.
Result<void> RuntimePort::refuse_clients() {
  // A carried socket that does not listen yet refuses clients already.
  if (std::exchange(refusing_, true) || !listening_) return {};
  return refuse_clients_keeping_port(listener_.get());
}

}  // namespace nuvari
