#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process_launcher.h"
#include "support/result.h"

// A listening socket of this user's on the loopback interface, and who holds the port when it is
// taken. Every account of the machine may listen on 127.0.0.1: a port belongs to whoever binds it
// first, and a client that connects to it cannot tell whose it reached.
namespace nuvari {

// A socket listening on 127.0.0.1:`port` (close-on-exec), or the system's error text. Another
// socket's TIME_WAIT on the port does not keep it from binding; a listener of any account does.
Result<UniqueFd> listen_on_loopback(std::uint16_t port);

// Readies the runtime's socket `socket` (listening, or refusing clients while it keeps its port) to
// pass into the program that replaces this process, as it is: clears its close-on-exec flag and
// sets the environment variable `variable` to its number. Run just before the exec, as the
// descriptor then reaches every program this process starts.
Result<void> carry_across_exec(int socket, const char* variable);

// The socket on 127.0.0.1:`port` that the program before this one carried across its exec under
// `variable`, close-on-exec again, or an empty descriptor: one that listens, or one that refuses
// clients (refuse_clients_keeping_port) and listens once this program has it listen
// (listen_keeping_port). The variable is removed either way, so that no child inherits it. A
// number that names no socket is left alone, as it is none of the program before's; every other
// socket (a connection, or one on another address or port) is closed, so that it keeps no port
// while this one runs.
UniqueFd take_carried_listener(const char* variable, std::uint16_t port);

// Has the listening socket `listener` refuse every client from now on while it keeps its port: it
// stops listening, which resets the connections in its queue, and stays bound without
// SO_REUSEADDR, so that no socket of any account binds the port until it is closed. A connect to
// the port is refused at once. Nothing changes when SO_REUSEADDR cannot be cleared: the socket
// listens on rather than let the port go.
Result<void> refuse_clients_keeping_port(int listener);

// Has a socket that holds its port without listening (one that refused clients before a restart)
// listen on it; one that listens already is left as it is. SO_REUSEADDR is never set on it first:
// until it listens, that would let a socket of any account bind the port beside it and listen
// before it. So the listen fails while a connection the port served still closes (a TIME_WAIT
// lasts a minute), and the socket keeps the port all the same: try again later.
Result<void> listen_keeping_port(int socket);

// A local account: its uid and, when the user database names it, its name.
struct LocalAccount {
  uid_t uid = 0;
  std::optional<std::string> name;
};

// The account whose listening socket keeps 127.0.0.1:`port` from being bound (one on 127.0.0.1
// or on every address), as the kernel's TCP tables show it; none when it cannot be told.
std::optional<LocalAccount> loopback_port_holder(std::uint16_t port);

}  // namespace nuvari
