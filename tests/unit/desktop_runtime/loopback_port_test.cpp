#include "fakes/loopback_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/process_launcher.h"

namespace nuvari::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int bind_to(const UniqueFd& socket, std::uint16_t port) {
  const auto address = loopback(port);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// The port stays taken for binds that do not reuse addresses (port-0 binds and outgoing
// connections skip it likewise), while the server it is meant for can listen on it.
TEST(LoopbackPortTest, TheReservedPortIsHeldForAListenerThatReusesAddresses) {
  const std::uint16_t port = unused_loopback_port();
  ASSERT_NE(port, 0);

  const UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(other);
  EXPECT_EQ(bind_to(other, port), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  const UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(bind_to(server, port), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server.get(), 1), 0) << std::strerror(errno);
  const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopback(port);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
}

}  // namespace
}  // namespace nuvari::testing
