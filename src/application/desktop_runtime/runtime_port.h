#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "infrastructure/logging/log.h"
#include "platform/process_launcher.h"
#include "support/result.h"

// The runtime's port on the loopback interface, bound by the agent itself and handed to each
// runtime child, so that no other account can take it between two children, nor across a restart.
namespace nuvari {

inline constexpr std::uint16_t kMcpRuntimePort = 33420;

// The port of this agent's runtime: the fixed one, or the tests' own.
std::uint16_t configured_runtime_port();

// The runtime's endpoint as the logs and messages name it: "127.0.0.1:PORT".
std::string runtime_endpoint(std::uint16_t port);

// The listening socket on 127.0.0.1:`port`. A port that another socket holds gives a message that
// names the holder's account (uid and name) and says that AI clients set up for the endpoint would
// reach that account.
Result<UniqueFd> listen_on_runtime_port(std::uint16_t port);

// The runtime's socket that the program before a restart carried across its exec (listening, or
// refusing clients until RuntimePort::listener has it listen), or an empty one. Taken before this
// program starts any other, which would inherit it otherwise.
UniqueFd take_carried_runtime_listener(std::uint16_t port);

// The port from the first bind to the agent's end: once bound (or carried across a restart), the
// socket is never closed while the agent runs, so that neither a restore, nor an update, nor a
// child's end frees it for another account to take.
class RuntimePort {
 public:
  explicit RuntimePort(std::uint16_t number = kMcpRuntimePort, UniqueFd carried = {})
      : number_(number), listener_(std::move(carried)) {}

  std::uint16_t number() const { return number_; }
  // Another port, while none is bound.
  void renumber(std::uint16_t number) {
    if (!listener_) number_ = number;
  }
  // The listening socket, bound now when it is not yet. One carried across a restart listens now
  // (listen_keeping_port): while a connection the port served still closes, that fails and is tried
  // again later, the port held all along. With a log, a bind is written to the launcher log and
  // app.log, and a failure to app.log once for each message (each account that holds the port),
  // however often it is tried again.
  Result<int> listener(const std::optional<LogState>& log);
  // Readies the socket for the program that replaces this process at a restart, as it is: one that
  // refuses clients goes on refusing them until the next program has it listen, and the port is
  // never free between the two.
  Result<void> carry_across_exec();
  // Has the socket refuse clients for good, once no runtime can serve it any more: a client is
  // refused at once instead of waiting in its queue, and the socket keeps the port from every other
  // account until the agent ends (refuse_clients_keeping_port). Nothing listens on the port again
  // in this process. A socket that cannot refuse so listens on, and the error says why.
  Result<void> refuse_clients();

 private:
  // `error`, written to app.log the first time.
  Result<int> failed(const std::optional<LogState>& log, const std::string& error);

  std::uint16_t number_;
  UniqueFd listener_;
  // Whether `listener_` listens: a carried socket may not yet.
  bool listening_ = false;
  bool refusing_ = false;
  std::set<std::string> logged_failures_;
};

}  // namespace nuvari
