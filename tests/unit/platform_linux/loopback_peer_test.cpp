/*
 * Checks how the account behind a loopback TCP connection, or behind a listening port, is worked
 * out. The table tests build rows of text, write them to two files in a temporary folder and pass
 * those paths to the lookup, so uids and malformed rows can be chosen freely. The fixture at the
 * end uses real sockets instead: it opens a listener, connects to it and asks about the accepted
 * end. In the tables a uid of 65534 marks a row that a connection lookup must not pick, while the
 * listener cases use it for the expected holder.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/tcp_connection_owner.h"
#include "platform/loopback_peer.h"
#include "platform/testing/other_account.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

using testing::TempFolder;

// Takes the port in host order and stores it in network order. The storage starts zeroed, so bytes
// that the address family leaves unused have a known value.
sockaddr_storage ipv4(const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &v4.sin_addr);
  return storage;
}

sockaddr_storage ipv6(const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &v6.sin6_addr);
  return storage;
}

TEST(TcpEndpointTest, IPv4AddressesTakeTheirV4MappedForm) {
  EXPECT_EQ(tcp_endpoint_of(ipv4("127.0.0.1", 40000)),
            tcp_endpoint_of(ipv6("::ffff:127.0.0.1", 40000)));
  EXPECT_NE(tcp_endpoint_of(ipv4("127.0.0.1", 40000)), tcp_endpoint_of(ipv6("::127.0.0.1", 40000)));
  EXPECT_NE(tcp_endpoint_of(ipv4("127.0.0.1", 40000)), tcp_endpoint_of(ipv4("127.0.0.1", 40001)));
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_EQ(tcp_endpoint_of(unix_address), std::nullopt);
}

// Rows as the kernel writes them on this (little-endian) machine. The listener is
// 127.0.0.1:40000 (0100007F:9C40), the client 127.0.0.1:51000 (0100007F:C738).
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// The address is the bytes 7F 00 00 01 read as one little-endian word, which reverses them. The
// port is printed as a plain number: 0x9C40 is 40000.
constexpr const char* kListener = "0100007F:9C40";
constexpr const char* kClient = "0100007F:C738";
// An IPv6 address is printed as four 32-bit words, each reversed on its own. The mapped prefix's
// bytes 00 00 FF FF therefore appear as FFFF0000, followed by 0100007F for 127.0.0.1.
constexpr const char* kListener6 = "0000000000000000FFFF00000100007F:9C40";
constexpr const char* kClient6 = "0000000000000000FFFF00000100007F:C738";

// A row of /proc/net/tcp{,6}; state 01 is an established connection, 0A a listener.
std::string row(const std::string& local, const std::string& remote, const std::string& uid,
                const std::string& inode = "4242", const std::string& state = "01") {
  // Split at blanks, the uid is the eighth field and the inode the tenth. The tx:rx and tr:tm
  // pairs count as one field each, although the header names their halves separately.
  return "   3: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

// The two tables' text, and the owner they should give.
struct TableCase {
  const char* name;
  std::string tcp;
  std::string tcp6;
  // Empty when no row may name an owner, which is different from uid 0, a real account.
  std::optional<uid_t> owner;
};

// The case's two tables, written into `folder`.
std::array<std::filesystem::path, 2> write_tables(const TempFolder& folder, const TableCase& c) {
  const std::array<std::filesystem::path, 2> tables = {folder.path() / "tcp",
                                                       folder.path() / "tcp6"};
  // Each stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the paths are returned.
  std::ofstream(tables[0]) << kHeader << c.tcp;
  std::ofstream(tables[1]) << kHeader << c.tcp6;
  return tables;
}

// The four values are the local and remote address and port. The near misses change one of them at
// a time and carry uid 65534, so a comparison that skips a value shows up as a wrong owner and not
// merely as a missing one.
TEST(TcpConnectionOwnerTest, OnlyTheRowWithAllFourValuesNamesTheOwner) {
  const std::string server_row = row(kListener, kClient, "0");  // the listener's own end
  const std::string client_row = row(kClient, kListener, "1000");
  // The malformed rows cover a seven-digit address, a uid with a trailing letter, a negative uid,
  // a non-hex digit, a five-digit port, a missing port and a row that ends before its inode. They
  // stand before the good row, so the expected 1000 proves that the search goes on past them. A
  // row with inode 0 behaves differently: it matches, and ends the search with no owner even
  // though the good row follows.
  const TableCase cases[] = {
      {"the client's row, beside the listener's own", server_row + client_row, "", 1000},
      {"only the listener's own row (ends swapped)", server_row, "", std::nullopt},
      {"wrong local address, same port", row("0200007F:C738", kListener, "65534"), "",
       std::nullopt},
      {"wrong local address first, then the client's row",
       row("0200007F:C738", kListener, "65534") + client_row, "", 1000},
      {"wrong local port", row("0100007F:C739", kListener, "65534"), "", std::nullopt},
      {"wrong remote port", row(kClient, "0100007F:9C41", "65534"), "", std::nullopt},
      {"wrong remote address", row(kClient, "0200007F:9C40", "65534"), "", std::nullopt},
      {"v4-mapped tcp6 row", "", row(kClient6, kListener6, "1000"), 1000},
      {"IPv4-compatible tcp6 row is another address", "",
       row("000000000000000000000000" + std::string(kClient), kListener6, "65534"), std::nullopt},
      {"first match wins", client_row + row(kClient, kListener, "65534"), "", 1000},
      {"a closed socket's row stops the search", row(kClient, kListener, "0", "0") + client_row, "",
       std::nullopt},
      {"malformed rows are skipped",
       std::string("garbage\n") + row("100007F:C738", kListener, "65534") +
           row(kClient, kListener, "65534x") + row(kClient, kListener, "-1") +
           row("0100007G:C738", kListener, "65534") + row("0100007F:C7380", kListener, "65534") +
           row("0100007F", kListener, "65534") + "   3: " + kClient + " " + kListener +
           " 01 00000000:00000000 00:00000000 00000000 65534\n" + client_row,
       "", 1000},
      {"only malformed rows", row(kClient, kListener, "65534x"), "", std::nullopt},
      {"no match", row("0100007F:1F90", "0100007F:D431", "1000"),
       row("00000000000000000000000001000000:1F90", "00000000000000000000000001000000:D431",
           "1000"),
       std::nullopt},
      {"empty tables", "", "", std::nullopt},
  };
  const auto client = tcp_endpoint_of(ipv4("127.0.0.1", 51000));
  const auto listener = tcp_endpoint_of(ipv4("127.0.0.1", 40000));
  // Both endpoints are dereferenced in the loop, so the test has to stop here if either is empty.
  ASSERT_TRUE(client && listener);
  for (const auto& c : cases) {
    TempFolder folder;
    const auto tables = write_tables(folder, c);
    // The client is passed as the local end, because the wanted row is the one the client's own
    // socket has. With the two swapped, the listener's row with uid 0 would match.
    EXPECT_EQ(tcp_connection_owner(tables, *client, *listener), c.owner) << c.name;
  }
}

// The first path is not created and the matching row is in the second, so giving up at the first
// failed open would lose the owner. The row is in mapped form while the endpoints are built from
// IPv4 addresses.
TEST(TcpConnectionOwnerTest, ATableThatCannotBeOpenedIsPassedOver) {
  TempFolder folder;
  const std::array<std::filesystem::path, 2> tables = {folder.path() / "missing",
                                                       folder.path() / "tcp6"};
  std::ofstream(tables[1]) << kHeader << row(kClient6, kListener6, "1000");
  EXPECT_EQ(tcp_connection_owner(tables, *tcp_endpoint_of(ipv4("127.0.0.1", 51000)),
                                 *tcp_endpoint_of(ipv4("127.0.0.1", 40000))),
            1000u);
}

// A listener's row: its local end, the remote end zero, state 0A (listening).
std::string listening_row(const std::string& local, const std::string& uid,
                          const std::string& inode = "4242", const std::string& state = "0A") {
  // An IPv4 end is 8 hex digits, a colon and 4 port digits, 13 characters in all; an IPv6 end has
  // 37. The zero remote end must have the same width as the local one.
  const std::string remote = local.size() == 13 ? "00000000:0000" : std::string(32, '0') + ":0000";
  return row(local, remote, uid, inode, state);
}

TEST(TcpListenerOwnerTest, OnlyAListenerThatABindOf127001WouldMeetNamesTheHolder) {
  const std::string mapped_any = "0000000000000000FFFF000000000000:9C40";
  const TableCase cases[] = {
      {"127.0.0.1", listening_row(kListener, "65534"), "", 65534},
      {"0.0.0.0", listening_row("00000000:9C40", "65534"), "", 65534},
      {"::, which takes IPv4 too", "", listening_row(std::string(32, '0') + ":9C40", "65534"),
       65534},
      {"v4-mapped 127.0.0.1", "", listening_row(kListener6, "65534"), 65534},
      {"v4-mapped 0.0.0.0", "", listening_row(mapped_any, "65534"), 65534},
      {"another 127/8 address", listening_row("0200007F:9C40", "65534"), "", std::nullopt},
      {"::1", "", listening_row(std::string(24, '0') + "01000000:9C40", "65534"), std::nullopt},
      {"another port", listening_row("0100007F:9C41", "65534"), "", std::nullopt},
      {"a connection from the port, not a listener", row(kListener, kClient, "65534"), "",
       std::nullopt},
      {"a listener without an inode", listening_row(kListener, "0", "0"), "", std::nullopt},
      {"a connection first, then the listener",
       row(kListener, kClient, "1000") + listening_row(kListener, "65534"), "", 65534},
      {"empty tables", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const auto tables = write_tables(folder, c);
    EXPECT_EQ(tcp_listener_owner(tables, 40000), c.owner) << c.name;
  }
}

// The kernel's own tables, through real loopback connections.
class LoopbackPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; getsockname below
    // then reads back which one it chose.
    auto address = ipv4("127.0.0.1", 0);
    socklen_t length = sizeof(sockaddr_in);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Once the socket listens, the kernel completes connections into the backlog. That is why a
    // test can connect and then accept on the same thread without blocking itself.
    ASSERT_EQ(::listen(listener_, 8), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  void TearDown() override { ::close(listener_); }

  // A client socket connected to the listener from `family`'s form of 127.0.0.1; -1 when the
  // machine has no such sockets.
  int connect_client(int family) const {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The mapped address lets an IPv6 socket reach the IPv4 listener, which puts the client's row
    // in the tcp6 table while the accepted end stays in tcp.
    auto address = family == AF_INET ? ipv4("127.0.0.1", port_) : ipv6("::ffff:127.0.0.1", port_);
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(LoopbackPeerTest, TheUsersOwnConnectionsAreTheirs) {
  for (const int family : {AF_INET, AF_INET6}) {
    const int client = connect_client(family);
    if (client < 0 && family == AF_INET6) continue;  // no IPv6 sockets on this machine
    ASSERT_GE(client, 0) << family;
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(loopback_peer_is_own_account(accepted)) << family;
    ::close(accepted);
    ::close(client);
  }
}

TEST_F(LoopbackPeerTest, AnotherAccountsConnectionIsNot) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  for (const int family : {AF_INET, AF_INET6}) {
    // The client holds its connection open by reading until the stream ends, so its row is still
    // in the kernel's table while the owner is looked up.
    testing::OtherAccountProcess other([&]() -> std::string {
      const int client = connect_client(family);
      if (client < 0) return "not connected";
      char byte;
      while (::recv(client, &byte, 1, 0) > 0) {
      }
      return "closed";
    });
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(loopback_peer_is_own_account(accepted)) << family;
    ::close(accepted);
    // The accepted end must be closed before this, since that close is what ends the client's read
    // loop and yields "closed".
    EXPECT_EQ(other.answer(), "closed") << family;
  }
}

// A descriptor without a TCP peer must give a plain false. The pipe is no socket at all, and the
// listener is a TCP socket that is not connected.
TEST_F(LoopbackPeerTest, WhatIsNotATcpConnectionIsNobodys) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  EXPECT_FALSE(loopback_peer_is_own_account(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_FALSE(loopback_peer_is_own_account(listener_));  // listening: no peer
}

}  // namespace
}  // namespace nuvari
