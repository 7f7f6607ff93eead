#include "application/desktop_runtime/runtime_port.h"

#include <string>

#include "platform/loopback_listener.h"

namespace nuvari {

Result<UniqueFd> listen_on_runtime_port(std::uint16_t port) {
  auto listening = listen_on_loopback(port);
  if (listening) return listening;
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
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

}  // namespace nuvari
