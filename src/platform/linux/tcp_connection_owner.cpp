/*
 * Finds the uid that owns a TCP socket by scanning the kernel's text tables afresh on each call,
 * with nothing kept in between. Lines are split into columns and decoded into rows, and a visitor
 * given by each public lookup picks the row that ends the scan. Addresses from the tables and from
 * socket structures are both brought to the same 16-byte IPv6 form with a host-order port, so that
 * endpoints compare by plain equality.
 */
#include "platform/linux/tcp_connection_owner.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nuvari {
namespace {

// The columns of a row: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kRemoteColumn = 2;
constexpr std::size_t kStateColumn = 3;
constexpr std::size_t kUidColumn = 7;
constexpr std::size_t kInodeColumn = 9;
// TCP_LISTEN as the tables print it.
constexpr std::uint8_t kListenState = 0x0A;

// Takes the text only as one whole number: empty text, a leftover character or a value too large
// for Number gives none. In base 16, "0A" gives 10 while "0A:" is refused.
template <class Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "0100007F:0277" (tcp) or "0000000000000000FFFF00000100007F:0277" (tcp6). The kernel prints the
// address as 32-bit words in the machine's byte order, so each word is read back as a number and
// laid into memory the same way.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  if ((address.size() != 8 && address.size() != 32) || port_text.size() != 4) return std::nullopt;
  const auto port = parse_number<std::uint16_t>(port_text, 16);
  if (!port) return std::nullopt;
  TcpEndpoint endpoint;
  endpoint.port = *port;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    const auto value = parse_number<std::uint32_t>(address.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  // An IPv4 address goes behind the ::ffff: prefix, so that it equals the same address in a tcp6
  // row.
  if (address.size() == 8) {
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address.data() + 12, bytes.data(), 4);
  } else {
    endpoint.address = bytes;
  }
  return endpoint;
}

// Splits at runs of blanks, so padding makes no empty cells. The views point into the line's own
// text and must not outlive it.
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const auto start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) found.push_back(line.substr(start, pos - start));
  }
  return found;
}

struct Row {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint8_t state;
  uid_t uid;
  std::uint64_t inode;
};

std::optional<Row> parse_row(std::string_view line) {
  const auto cells = columns(line);
  if (cells.size() <= kInodeColumn) return std::nullopt;
  const auto local = parse_endpoint(cells[kLocalColumn]);
  const auto remote = parse_endpoint(cells[kRemoteColumn]);
  const auto state = parse_number<std::uint8_t>(cells[kStateColumn], 16);
  const auto uid = parse_number<uid_t>(cells[kUidColumn], 10);
  const auto inode = parse_number<std::uint64_t>(cells[kInodeColumn], 10);
  // One unreadable cell drops the whole row. The table's heading line ends here too, as its words
  // are no endpoints.
  if (!local || !remote || !state || !uid || !inode) return std::nullopt;
  return Row{*local, *remote, *state, *uid, *inode};
}

// The rows of `tables` in order, each read row handed to `visit` until it answers true.
template <class Visit>
void for_each_row(std::span<const std::filesystem::path> tables, Visit visit) {
  for (const auto& table : tables) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      const auto row = parse_row(line);
      // Ends the whole scan, later tables included.
      if (row && visit(*row)) return;
    }
  }
}

// Whether a listener on `address` takes 127.0.0.1 too: the address itself, or any address
// (an IPv6 one that is not v6-only takes the IPv4 ones as well).
bool covers_ipv4_loopback(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::array<std::uint8_t, 16> kAny{};
  static constexpr std::array<std::uint8_t, 16> kMappedAny{0, 0, 0,    0,    0, 0, 0, 0,
                                                           0, 0, 0xff, 0xff, 0, 0, 0, 0};
  static constexpr std::array<std::uint8_t, 16> kMappedLoopback{0, 0, 0,    0,    0,   0, 0, 0,
                                                                0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return address == kAny || address == kMappedAny || address == kMappedLoopback;
}

}  // namespace

std::optional<TcpEndpoint> tcp_endpoint_of(const sockaddr_storage& address) {
  TcpEndpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    // sin_addr is in network order already and is copied as it is; the port needs ntohs to match
    // the host-order number parse_endpoint reads.
    std::memcpy(endpoint.address.data() + 12, &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_connection_owner(std::span<const std::filesystem::path> tables,
                                          const TcpEndpoint& local, const TcpEndpoint& remote) {
  std::optional<uid_t> owner;
  for_each_row(tables, [&](const Row& row) {
    if (row.local != local || row.remote != remote) return false;
    // A match without an inode still ends the scan, so no later row can supply an owner.
    if (row.inode != 0) owner = row.uid;
    return true;
  });
  return owner;
}

std::optional<uid_t> tcp_listener_owner(std::span<const std::filesystem::path> tables,
                                        std::uint16_t port) {
  std::optional<uid_t> owner;
  for_each_row(tables, [&](const Row& row) {
    // Unlike in the connection lookup, a row with inode 0 is passed over here and the scan goes on
    // to later rows.
    if (row.state != kListenState || row.local.port != port || row.inode == 0 ||
        !covers_ipv4_loopback(row.local.address)) {
      return false;
    }
    owner = row.uid;
    return true;
  });
  return owner;
}

}  // namespace nuvari
