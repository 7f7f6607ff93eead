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
// goes all the same. A number that names no socket is left alone; every socket is the earlier
// program's and is closed, so that none keeps a port while the agent runs.
TEST(CarriedListenerTest, ANumberThatIsNoListenerOnThePortIsNotTaken) {
  const std::uint16_t port = testing::unused_loopback_port();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_ends[0]);
  const UniqueFd write_end(pipe_ends[1]);
  auto other_port = listen_on_loopback(testing::unused_loopback_port());
  ASSERT_TRUE(other_port) << other_port.error();
  // A listener that refuses clients, as a runtime taken down leaves it (on a port of its own: it
  // lets no other socket bind its port).
  const std::uint16_t refusing_port = testing::unused_loopback_port();
  auto refusing = listen_on_loopback(refusing_port);
  ASSERT_TRUE(refusing) << refusing.error();
  ASSERT_TRUE(refuse_clients_keeping_port(refusing->get()));
  // Each on the runtime's port, and each missing one of the checks. The listener comes last: once
  // it listens on every address, no other TCP socket binds the port.
  UniqueFd not_listening = bound_socket(SOCK_STREAM, INADDR_LOOPBACK, port, false);
  UniqueFd every_address = bound_socket(SOCK_STREAM, INADDR_ANY, port, true);
  UniqueFd datagram = bound_socket(SOCK_DGRAM, INADDR_LOOPBACK, port, false);
  ASSERT_TRUE(every_address && not_listening && datagram);

  enum class Fate { kNoDescriptor, kLeftOpen, kClosed };
  struct Case {
    const char* name;
    std::string value;
    Fate fate;
    UniqueFd* descriptor;  // the descriptor the value names, or none
  };
  const Case cases[] = {
      {"not a number", "three", Fate::kNoDescriptor, nullptr},
      {"a standard stream", "2", Fate::kLeftOpen, nullptr},
      {"a pipe", std::to_string(read_end.get()), Fate::kLeftOpen, nullptr},
      {"no open descriptor", "987", Fate::kNoDescriptor, nullptr},
      {"a listener on every address", std::to_string(every_address.get()), Fate::kClosed, &every_address},
      {"a TCP socket that does not listen", std::to_string(not_listening.get()), Fate::kClosed,
       &not_listening},
      {"a UDP socket", std::to_string(datagram.get()), Fate::kClosed, &datagram},
      {"a loopback listener on another port", std::to_string(other_port->get()), Fate::kClosed,
       &*other_port},
  };
  for (const auto& c : cases) {
    ::setenv(kCarryTestVariable, c.value.c_str(), 1);
    EXPECT_FALSE(take_carried_listener(kCarryTestVariable, port)) << c.name;
    EXPECT_EQ(std::getenv(kCarryTestVariable), nullptr) << c.name;
    if (c.fate == Fate::kNoDescriptor) continue;
    const int fd = std::stoi(c.value);
    EXPECT_EQ(is_open_descriptor(fd), c.fate == Fate::kLeftOpen) << c.name;
    // Closed by the call: its owner here must not close the number again.
    if (c.descriptor != nullptr && !is_open_descriptor(fd)) (void)c.descriptor->release();
  }

  // The runtime's own port, from a listener that refuses clients: closed, and the port with it.
  ::setenv(kCarryTestVariable, std::to_string(refusing->get()).c_str(), 1);
  EXPECT_FALSE(take_carried_listener(kCarryTestVariable, refusing_port));
  EXPECT_FALSE(is_open_descriptor(refusing->get())) << "the refusing listener is closed";
  if (!is_open_descriptor(refusing->get())) (void)refusing->release();
  EXPECT_TRUE(listen_on_loopback(refusing_port)) << "its port is free again";
}

// A runtime port that refuses clients keeps its port from every other socket, refuses a connect at
// once and binds nothing again. At a restart it listens again before it is carried, so that the
// next program takes a listener and the port is never free between the two.
TEST(RuntimePortTest, APortThatRefusesClientsKeepsThePortAndListensAgainToBeCarried) {
  const std::uint16_t port = testing::unused_loopback_port();
  RuntimePort runtime_port(port);
  auto listener = runtime_port.listener(std::nullopt);
  ASSERT_TRUE(listener) << listener.error();
  const int fd = *listener;
  ASSERT_TRUE(runtime_port.refuse_clients());
  EXPECT_TRUE(runtime_port.refuse_clients()) << "a second time";
  EXPECT_FALSE(runtime_port.listener(std::nullopt));
  EXPECT_TRUE(testing::refused_at_once(port));
  EXPECT_FALSE(listen_on_loopback(port)) << "another socket bound the port";

  auto carried = runtime_port.carry_across_exec();
  ASSERT_TRUE(carried) << carried.error();
  EXPECT_FALSE(closes_on_exec_flag(fd));
  ASSERT_NE(std::getenv("NUVARI_MCP_RUNTIME_LISTENER_FD"), nullptr);
  EXPECT_EQ(std::string(std::getenv("NUVARI_MCP_RUNTIME_LISTENER_FD")), std::to_string(fd));
  EXPECT_FALSE(testing::refused_at_once(port)) << "it listens again";
  // As the next program takes it; `runtime_port` still owns the number.
  UniqueFd taken = take_carried_runtime_listener(port);
  EXPECT_EQ(taken.get(), fd);
  EXPECT_TRUE(closes_on_exec_flag(fd));
  (void)taken.release();
}

// A socket that does not listen is never carried: it stays close-on-exec and no variable names it.
TEST(CarriedListenerTest, ASocketThatDoesNotListenIsNotCarried) {
  const std::uint16_t port = testing::unused_loopback_port();
  auto listener = listen_on_loopback(port);
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(refuse_clients_keeping_port(listener->get()));
  auto carried = carry_across_exec(listener->get(), kCarryTestVariable);
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error(), "the socket does not listen");
  EXPECT_TRUE(closes_on_exec_flag(listener->get()));
  EXPECT_EQ(std::getenv(kCarryTestVariable), nullptr);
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
