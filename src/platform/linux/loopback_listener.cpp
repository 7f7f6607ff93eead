#include "platform/loopback_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/linux/tcp_connection_owner.h"

namespace nuvari {

Result<UniqueFd> listen_on_loopback(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(std::string(std::strerror(errno)));
  // Only a TIME_WAIT is let through, as every server does: never SO_REUSEPORT, which would let
  // another listener of this user share the port.
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  return socket;
}

namespace {

// Whether `fd` is a TCP socket that holds 127.0.0.1:`port` as the runtime's socket does: listening,
// or refusing clients (bound, neither listening nor connected). An error when `fd` is no socket.
Result<bool> holds_loopback_port(int fd, std::uint16_t port) {
  int type = 0;
  socklen_t type_length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0)
    return fail(std::string(std::strerror(errno)));
  sockaddr_in address{};
  socklen_t address_length = sizeof address;
  tcp_info info{};
  socklen_t info_length = sizeof info;
  return type == SOCK_STREAM &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
         address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
         address.sin_port == htons(port) &&
         ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0 &&
         (info.tcpi_state == TCP_LISTEN || info.tcpi_state == TCP_CLOSE);
}

}  // namespace

Result<void> carry_across_exec(int socket, const char* variable) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags & ~FD_CLOEXEC) != 0)
    return fail(std::string(std::strerror(errno)));
  if (::setenv(variable, std::to_string(socket).c_str(), 1) != 0)
    return fail(std::string(std::strerror(errno)));
  return {};
}

UniqueFd take_carried_listener(const char* variable, std::uint16_t port) {
  const char* text = std::getenv(variable);
  int fd = -1;
  const bool numbered = text != nullptr &&
                        std::from_chars(text, text + std::strlen(text), fd).ec == std::errc{} && fd > 2;
  ::unsetenv(variable);
  if (!numbered) return {};
  const auto holds = holds_loopback_port(fd, port);
  if (!holds) return {};
  // A socket is the program before's: taken here, or closed when it is not the runtime's.
  UniqueFd carried(fd);
  const int flags = ::fcntl(fd, F_GETFD);
  if (!*holds || flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return {};
  return carried;
}

Result<void> refuse_clients_keeping_port(int listener) {
  const int off = 0;
  // SO_REUSEADDR first: a socket bound without it keeps every other socket off the port once it
  // no longer listens, as one with it would not.
  if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0 ||
      ::shutdown(listener, SHUT_RD) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  return {};
}

Result<void> listen_keeping_port(int socket) {
  if (::listen(socket, SOMAXCONN) == 0) return {};
  if (errno == EADDRINUSE) {
    return fail(std::string("connections it served are still closing (") + std::strerror(errno) +
                "); the port stays held meanwhile");
  }
  return fail(std::string(std::strerror(errno)));
}

std::optional<LocalAccount> loopback_port_holder(std::uint16_t port) {
  static const std::array<std::filesystem::path, 2> kTables = {"/proc/net/tcp", "/proc/net/tcp6"};
  const auto uid = tcp_listener_owner(kTables, port);
  if (!uid) return std::nullopt;
  LocalAccount account{*uid, std::nullopt};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    account.name = found->pw_name;
  }
  return account;
}

}  // namespace nuvari
