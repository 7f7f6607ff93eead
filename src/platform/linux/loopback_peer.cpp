/*
 * Tells whether the client of a loopback connection runs under this process's real user id, by
 * finding the client's socket in the kernel's TCP tables. Any address or owner that can't be found
 * answers false.
 */
#include "platform/loopback_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "platform/linux/tcp_connection_owner.h"

namespace nuvari {

bool loopback_peer_is_own_account(int connection) {
  sockaddr_storage client{};
  sockaddr_storage server{};
  socklen_t client_length = sizeof client;
  socklen_t server_length = sizeof server;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&client), &client_length) != 0 ||
      ::getsockname(connection, reinterpret_cast<sockaddr*>(&server), &server_length) != 0) {
    return false;
  }
  const auto client_end = tcp_endpoint_of(client);
  const auto server_end = tcp_endpoint_of(server);
  if (!client_end || !server_end) return false;
  // The client's own row: its local end is the client, its remote end this listener.
  static const std::array<std::filesystem::path, 2> kTables = {"/proc/net/tcp", "/proc/net/tcp6"};
  // The order of the ends matters: swapped, they would describe this process's own socket, which
  // it owns.
  const auto owner = tcp_connection_owner(kTables, *client_end, *server_end);
  return owner && *owner == ::getuid();
}

}  // namespace nuvari
