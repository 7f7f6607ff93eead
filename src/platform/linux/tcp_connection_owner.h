#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

// The owner of a TCP socket, as the kernel's connection tables (/proc/net/tcp and
// /proc/net/tcp6) show it to every account.
namespace nuvari {

// One end of a TCP connection: the address in its IPv6 form (an IPv4 address v4-mapped, as tcp6
// rows show it) and the port.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// The endpoint of an AF_INET or AF_INET6 socket address; none for another family.
std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr_storage& address);

// The uid of the socket whose local end is `local` and whose remote end is `remote`: the first row
// of `tables`, read in order, whose four values are exactly these. Rows that cannot be read are
// skipped, tables that cannot be opened too. None when no row matches, or when the matching row has
// no socket inode: a socket its owner has closed (an orphan or a time-wait entry, shown as uid 0)
// vouches for nobody.
std::optional<uid_t> tcp_connection_owner(std::span<const std::filesystem::path> tables,
                                          const TcpEndpoint& local, const TcpEndpoint& remote);

// The uid of the listening socket that keeps 127.0.0.1:`port` from being bound: the first
// listening row of `tables` whose local end is that port at 127.0.0.1 or at the any-address
// (0.0.0.0, ::, or their v4-mapped forms). None when no such row lists a socket a process holds.
std::optional<uid_t> tcp_listener_owner(std::span<const std::filesystem::path> tables,
                                        std::uint16_t port);

}  // namespace nuvari
