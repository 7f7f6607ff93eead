#include "application/desktop_runtime/runtime_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// A number that is no listener of the runtime's is never taken, and the variable goes all the same;
// a loopback listener on another port is the earlier program's and is closed.
TEST(CarriedListenerTest, ANumberThatIsNoListenerOnThePortIsNotTaken) {
  const std::uint16_t port = testing::unused_loopback_port();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_ends[0]);
  const UniqueFd write_end(pipe_ends[1]);
  auto other_port = listen_on_loopback(testing::unused_loopback_port());
  ASSERT_TRUE(other_port) << other_port.error();
  const int other_fd = other_port->get();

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
