#include "application/desktop_runtime/runtime_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "application/desktop_runtime/sidecar_supervision.h"
#include "fakes/loopback_port.h"
#include "platform/loopback_listener.h"

namespace nuvari {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kCarryTestVariable[] = "NUVARI_TEST_CARRIED_LISTENER";

bool closes_on_exec_flag(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// The socket as the program before a restart leaves it, then as the program after takes it: the
// same socket, close-on-exec again, and the variable gone, so that no runtime child inherits it.
TEST(CarriedListenerTest, TheListenerCarriedAcrossAnExecIsTakenBackOnceAndTheVariableRemoved) {
  const std::uint16_t port = testing::unused_loopback_port();
  auto listener = listen_on_loopback(port);
  ASSERT_TRUE(listener) << listener.error();
  const int fd = listener->get();
  ASSERT_TRUE(closes_on_exec_flag(fd));

  ASSERT_TRUE(carry_across_exec(fd, kCarryTestVariable));
  EXPECT_FALSE(closes_on_exec_flag(fd));
  ASSERT_NE(std::getenv(kCarryTestVariable), nullptr);
  EXPECT_EQ(std::string(std::getenv(kCarryTestVariable)), std::to_string(fd));

  UniqueFd taken = take_carried_listener(kCarryTestVariable, port);
  (void)listener->release();  // owned by `taken` now
  EXPECT_EQ(taken.get(), fd);
  EXPECT_TRUE(closes_on_exec_flag(fd));
  EXPECT_EQ(std::getenv(kCarryTestVariable), nullptr);
  EXPECT_FALSE(take_carried_listener(kCarryTestVariable, port)) << "taken once";
}

// A socket of `type` bound to `address`:`port`, listening when `listens`; empty on a failure.
UniqueFd bound_socket(int type, in_addr_t address, std::uint16_t port, bool listens) {
  UniqueFd socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(address);
  name.sin_port = htons(port);
  if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&name), sizeof name) != 0 ||
      (listens && ::listen(socket.get(), 1) != 0)) {
    ADD_FAILURE() << "cannot make the test's socket on port " << port << ": "
                  << std::strerror(errno);
    return {};
  }
  return socket;
}

// A number that is no loopback listener on the runtime's port is never taken, and the variable
// goes all the same; a loopback listener on another port is the earlier program's and is closed.
TEST(CarriedListenerTest, ANumberThatIsNoListenerOnThePortIsNotTaken) {
  const std::uint16_t port = testing::unused_loopback_port();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_ends[0]);
  const UniqueFd write_end(pipe_ends[1]);
  auto other_port = listen_on_loopback(testing::unused_loopback_port());
  ASSERT_TRUE(other_port) << other_port.error();
  const int other_fd = other_port->get();
  // Each on the runtime's port, and each missing one of the checks. The listener comes last: once
  // it listens on every address, no other TCP socket binds the port.
  const UniqueFd not_listening = bound_socket(SOCK_STREAM, INADDR_LOOPBACK, port, false);
  const UniqueFd every_address = bound_socket(SOCK_STREAM, INADDR_ANY, port, true);
  const UniqueFd datagram = bound_socket(SOCK_DGRAM, INADDR_LOOPBACK, port, false);
  ASSERT_TRUE(every_address && not_listening && datagram);

  struct Case {
    const char* name;
    std::string value;
    int left_open;  // a descriptor that must stay open, or -1
  };
  const Case cases[] = {
      {"not a number", "three", -1},
      {"a standard stream", "2", 2},
      {"a pipe", std::to_string(read_end.get()), read_end.get()},
      {"no open descriptor", "987", -1},
      {"a listener on every address", std::to_string(every_address.get()), every_address.get()},
      {"a TCP socket that does not listen", std::to_string(not_listening.get()),
       not_listening.get()},
      {"a UDP socket", std::to_string(datagram.get()), datagram.get()},
  };
  for (const auto& c : cases) {
    ::setenv(kCarryTestVariable, c.value.c_str(), 1);
    EXPECT_FALSE(take_carried_listener(kCarryTestVariable, port)) << c.name;
    EXPECT_EQ(std::getenv(kCarryTestVariable), nullptr) << c.name;
    if (c.left_open >= 0) {
      EXPECT_TRUE(is_open_descriptor(c.left_open)) << c.name;
    }
  }

  ::setenv(kCarryTestVariable, std::to_string(other_fd).c_str(), 1);
  EXPECT_FALSE(take_carried_listener(kCarryTestVariable, port));
  (void)other_port->release();
  EXPECT_FALSE(is_open_descriptor(other_fd)) << "the other port's listener is closed";
}

// The port is tried again after 1 s, then after twice as long each time, never less often than
// once a minute.
TEST(RuntimePortRetryTest, TheWaitDoublesUpToOnceAMinute) {
  const SidecarRetryTimes times;
  struct Case {
    milliseconds previous;
    milliseconds next;
  };
  const Case cases[] = {{milliseconds(0), seconds(1)}, {seconds(1), seconds(2)},  {seconds(16), seconds(32)},
                        {seconds(32), seconds(60)},   {seconds(60), seconds(60)}, {seconds(90), seconds(60)}};
  for (const auto& c : cases) {
    EXPECT_EQ(next_port_wait(c.previous, times), c.next) << c.previous.count();
  }
}

}  // namespace
}  // namespace nuvari
