#include "application/desktop_runtime/runtime_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/desktop_runtime/sidecar_supervision.h"
#include "fakes/loopback_port.h"
#include "fakes/other_account_port.h"
#include "platform/loopback_listener.h"
#include "platform/testing/child_signals.h"

namespace nuvari {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kCarryTestVariable[] = "NUVARI_TEST_CARRIED_LISTENER";

bool closes_on_exec_flag(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// The socket as the program before a restart leaves it, then as the program after takes it: the
// same socket, close-on-exec again, and the variable gone, so that no runtime child inherits it.
// One that refuses clients is carried as it is, and goes on refusing them once taken.
TEST(CarriedListenerTest, TheSocketCarriedAcrossAnExecIsTakenBackOnceAndTheVariableRemoved) {
  for (const bool refusing : {false, true}) {
    const std::uint16_t port = testing::unused_loopback_port();
    auto listener = listen_on_loopback(port);
    ASSERT_TRUE(listener) << listener.error();
    const int fd = listener->get();
    ASSERT_TRUE(closes_on_exec_flag(fd));
    if (refusing) {
      ASSERT_TRUE(refuse_clients_keeping_port(fd));
    }

    ASSERT_TRUE(carry_across_exec(fd, kCarryTestVariable)) << refusing;
    EXPECT_FALSE(closes_on_exec_flag(fd)) << refusing;
    ASSERT_NE(std::getenv(kCarryTestVariable), nullptr);
    EXPECT_EQ(std::string(std::getenv(kCarryTestVariable)), std::to_string(fd));

    UniqueFd taken = take_carried_listener(kCarryTestVariable, port);
    if (is_open_descriptor(fd)) (void)listener->release();  // owned by `taken` now
    EXPECT_EQ(taken.get(), fd) << refusing;
    EXPECT_TRUE(closes_on_exec_flag(fd)) << refusing;
    EXPECT_EQ(std::getenv(kCarryTestVariable), nullptr);
    EXPECT_FALSE(take_carried_listener(kCarryTestVariable, port)) << "taken once";
    EXPECT_EQ(testing::refused_at_once(port), refusing);
  }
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

// A number that is no socket of the runtime's on its port is never taken, and the variable goes
// all the same. A number that names no socket is left alone; every socket is the earlier
// program's and is closed, so that none keeps a port while the agent runs.
TEST(CarriedListenerTest, ANumberThatIsNoListenerOnThePortIsNotTaken) {
  const std::uint16_t port = testing::unused_loopback_port();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_ends[0]);
  const UniqueFd write_end(pipe_ends[1]);
  auto other_port = listen_on_loopback(testing::unused_loopback_port());
  ASSERT_TRUE(other_port) << other_port.error();
  // Each on the runtime's port, and each missing one of the checks. The listener comes last: once
  // it listens on every address, no other TCP socket binds the port.
  UniqueFd datagram = bound_socket(SOCK_DGRAM, INADDR_LOOPBACK, port, false);
  UniqueFd every_address = bound_socket(SOCK_STREAM, INADDR_ANY, port, true);
  ASSERT_TRUE(every_address && datagram);
  // A connection that listener served: its local end is 127.0.0.1 on the port.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  name.sin_port = htons(port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&name), sizeof name), 0)
      << std::strerror(errno);
  UniqueFd connection(::accept4(every_address.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection) << std::strerror(errno);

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
      {"a listener on every address", std::to_string(every_address.get()), Fate::kClosed,
       &every_address},
      {"a connection the port served", std::to_string(connection.get()), Fate::kClosed,
       &connection},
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
}

// A runtime port that refuses clients keeps its port from every other socket, refuses a connect at
// once and binds nothing again. At a restart it is carried as it is, refusing clients, and the next
// program takes it.
TEST(RuntimePortTest, APortThatRefusesClientsKeepsThePortAndIsCarriedRefusing) {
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
  EXPECT_TRUE(testing::refused_at_once(port)) << "it refuses clients still";
  EXPECT_FALSE(listen_on_loopback(port)) << "another socket bound the port";
  // As the next program takes it; `runtime_port` still owns the number.
  UniqueFd taken = take_carried_runtime_listener(port);
  EXPECT_EQ(taken.get(), fd);
  EXPECT_TRUE(closes_on_exec_flag(fd));
  (void)taken.release();
}

// A connection to 127.0.0.1:`port`, which `listener` listens on: the client's end and the end the
// listener accepted. Empty ends on a failure.
struct Connection {
  UniqueFd client;
  UniqueFd accepted;
};

Connection connect_to(int listener, std::uint16_t port) {
  Connection connection;
  connection.client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connection.client &&
      ::connect(connection.client.get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0) {
    connection.accepted = UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  return connection;
}

// Whether the kernel's table shows a connection in TIME_WAIT whose local end is 127.0.0.1:`port`.
bool time_wait_on(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local_end, remote_end, state;
    if (row >> slot >> local_end >> remote_end >> state && local_end == local && state == "06")
      return true;
  }
  return false;
}

// Whether a socket of this process's, with SO_REUSEADDR as a server sets it, binds 127.0.0.1:`port`
// (closed again at once).
bool binds_with_reuseaddr(std::uint16_t port) {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return socket && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Writes `text` whole to `fd`, as a forked child reports.
void write_text(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// Everything `fd` holds until its writers are gone.
std::string read_text(int fd) {
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// A restart while the runtime is down, with connections the port served still closing, as the
// program before and the one after go through it. The port refuses clients, is carried across the
// exec as it is, and the next program tries to listen. With TIME_WAITs, which last a minute, its
// runtime is then taken down; with `lingering`, the connection that keeps it from listening ends,
// and it is tried again, as the supervisor does, until it listens.
// Its steps run in a child process that the test traces: at each entry to a system call and each
// return from one, a socket of the test's with SO_REUSEADDR, and as root one of another account's
// with SO_REUSEADDR and SO_REUSEPORT, try to bind the port. None may, at any step.
TEST(RuntimePortTest, AnotherSocketBindsTheRefusingPortAtNoStepOfARestart) {
  struct Case {
    const char* name;
    bool lingering;        // a connection still open, ended later; otherwise TIME_WAITs, which stay
    std::string expected;  // after the endpoint
  };
  const std::string still_closing =
      ": connections it served are still closing (Address already in use); the port stays held "
      "meanwhile";
  const Case cases[] = {
      {"connections in TIME_WAIT, then the runtime taken down", false,
       still_closing + "; refuses clients"},
      {"a connection that ends after the first try", true, still_closing + "; then listens"},
  };
  for (const auto& c : cases) {
    int ready[2];
    int go[2];
    int outcome[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(outcome, O_CLOEXEC), 0);
    const pid_t child = testing::fork_child_ending_with_the_test();
    if (child == 0) {
      // The program before: its port, bound by number as the agent binds its own (a socket bound
      // to port 0 gives its port up once it stops listening), one that nothing has used: the
      // kernel's pick for a socket that holds it, with SO_REUSEADDR, until the runtime's listens.
      UniqueFd picked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (::setsockopt(picked.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
          ::bind(picked.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::getsockname(picked.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::_exit(1);
      }
      const std::uint16_t port = ntohs(address.sin_port);
      RuntimePort before(port);
      if (!before.listener(std::nullopt)) ::_exit(1);
      picked.reset();
      Connection served = connect_to(*before.listener(std::nullopt), port);
      if (!served.accepted) ::_exit(1);
      if (!c.lingering) {
        // The runtime's end first: the TIME_WAIT stays on the port's side.
        served.accepted.reset();
        served.client.reset();
      }
      write_text(ready[1], std::to_string(port));
      ::close(ready[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(1);

      std::string result = before.refuse_clients() ? "" : "not refused; ";
      if (!before.carry_across_exec()) result += "not carried; ";
      // The program after the exec, which keeps the socket as it is.
      RuntimePort after(port, take_carried_runtime_listener(port));
      auto first = after.listener(std::nullopt);
      result += first ? "listens at once" : first.error();
      if (!c.lingering) {
        // The runtime taken down before it could listen: the socket refuses clients as it is.
        auto refused = after.refuse_clients();
        result += refused && testing::refused_at_once(port) ? "; refuses clients"
                                                            : "; does not refuse clients";
      } else {
        // The client's end first: no TIME_WAIT stays on the port's side.
        served.client.reset();
        served.accepted.reset();
        bool listens = false;
        for (int tries = 0; !listens && tries < 3000; ++tries) {
          listens = static_cast<bool>(after.listener(std::nullopt));
          if (!listens) ::usleep(10'000);
        }
        result += listens && !testing::refused_at_once(port) ? "; then listens" : "; never listens";
      }
      write_text(outcome[1], result);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(outcome[1]);
    const UniqueFd ready_end(ready[0]);
    const UniqueFd go_end(go[1]);
    const UniqueFd outcome_end(outcome[0]);
    const std::string port_text = read_text(ready_end.get());
    ASSERT_FALSE(port_text.empty()) << c.name << ": the child did not set up its port";
    const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
    if (!c.lingering) {
      for (int tries = 0; !time_wait_on(port) && tries < 3000; ++tries) ::usleep(10'000);
      ASSERT_TRUE(time_wait_on(port)) << c.name << ": no TIME_WAIT on port " << port;
    }
    std::optional<testing::OtherAccountPortTries> other_account;
    if (testing::can_act_as_other_account()) other_account.emplace(port);

    int status = 0;
    if (::ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
      const int error = errno;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      if (error == EPERM) GTEST_SKIP() << "this machine lets no process trace its child";
      FAIL() << std::strerror(error);
    }
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, __WALL), child);
    ASSERT_EQ(::write(go_end.get(), "g", 1), 1);
    std::vector<std::string> taken;
    int steps = 0;
    std::uint64_t call_number = 0;
    int signal = 0;
    while (::ptrace(PTRACE_SYSCALL, child, nullptr, signal) == 0 &&
           ::waitpid(child, &status, __WALL) == child && WIFSTOPPED(status)) {
      signal = 0;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        if (status >> 16 == 0) signal = WSTOPSIG(status);
        continue;
      }
      __ptrace_syscall_info call{};
      (void)::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call);
      if (call.op == PTRACE_SYSCALL_INFO_ENTRY) call_number = call.entry.nr;
      const std::string step =
          std::string(call.op == PTRACE_SYSCALL_INFO_ENTRY ? "before" : "after") + " system call " +
          std::to_string(call_number);
      ++steps;
      if (binds_with_reuseaddr(port)) taken.push_back("this process's socket, " + step);
      if (other_account) {
        const std::string tried = other_account->try_take();
        if (tried != "refused") taken.push_back("the other account (" + tried + "), " + step);
      }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
    EXPECT_EQ(read_text(outcome_end.get()),
              "cannot listen on " + runtime_endpoint(port) + c.expected)
        << c.name;
    EXPECT_GT(steps, 0) << c.name;
    EXPECT_TRUE(taken.empty()) << c.name << ": the port was bound by "
                               << ::testing::PrintToString(taken);
  }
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
