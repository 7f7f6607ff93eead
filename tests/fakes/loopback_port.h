#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace nuvari::testing {

// A loopback port reserved for a server under test that is started later, maybe by another
// process. A port merely found free is soon handed out again: to another test's port-0 server or
// to an outgoing connection, and the server under test then fails with EADDRINUSE. So the port is
// left in TIME_WAIT (an accepted connection closed from its side first): for the next minute the
// kernel gives it to no port-0 bind and no outgoing connection, while a listener that sets
// SO_REUSEADDR (as Node.js does; so must a test's own holder) binds it at once.
// A machine that cannot even make a loopback connection fails the test and gets port 0.
inline std::uint16_t unused_loopback_port() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* const name = reinterpret_cast<sockaddr*>(&address);
  const bool connected = listener >= 0 && client >= 0 &&
                         ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                         ::bind(listener, name, sizeof address) == 0 && ::listen(listener, 1) == 0 &&
                         ::getsockname(listener, name, &length) == 0 && ::connect(client, name, sizeof address) == 0;
  const int accepted = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (accepted < 0) ADD_FAILURE() << "cannot reserve a loopback port: " << std::strerror(errno);
  // The accepted end closes first, so that the TIME_WAIT is on the reserved port's side.
  for (const int fd : {accepted, client, listener}) {
    if (fd >= 0) ::close(fd);
  }
  return accepted < 0 ? 0 : ntohs(address.sin_port);
}

// Whether a connection to 127.0.0.1:`port` is refused at once, as nothing listens there.
inline bool refused_at_once(std::uint16_t port) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = client >= 0 &&
                       ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  if (client >= 0) ::close(client);
  return refused;
}

}  // namespace nuvari::testing
