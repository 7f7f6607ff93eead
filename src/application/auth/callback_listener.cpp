#include "application/auth/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "application/auth/authorization_completion.h"
#include "platform/loopback_peer.h"
#include "support/long_wait.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 8192;
// Each accept costs a look-up in the kernel's connection tables, which other accounts can fill:
// a few per turn, so that a flood of connections never keeps the user's own from being read.
constexpr int kAcceptsPerTurn = 4;
constexpr std::string_view kTimedOut = "認証がタイムアウトしました";
constexpr std::string_view kCancelled = "認証がキャンセルされました";
constexpr std::string_view kAcceptFailed = "認証コールバック待機に失敗しました: ";
constexpr std::string_view kReadFailed = "認証コールバックの読み取りに失敗しました: ";
constexpr std::string_view kBindFailed = "認証コールバックの待ち受けを開始できません: ";
constexpr std::string_view kPortUnknown = "認証コールバックのポートを取得できません: ";

std::string os_error(int error) { return std::strerror(error); }

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Failures to answer are ignored: the browser may have gone.
  void answer(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto written = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      sent += static_cast<std::size_t>(written);
    }
  }

 private:
  int fd_;
};

// An accepted connection of the user's own account, waiting for its request.
struct OpenConnection {
  Connection connection;
  SteadyClock::time_point deadline;
};

struct WaitClock {
  SteadyClock::time_point started;
  const CallbackWaitLimits& limits;
  const PendingLogin& login;

  // The reason the wait must end now, if any.
  std::optional<std::string> ended() const {
    if (SteadyClock::now() - started >= limits.total) return std::string(kTimedOut);
    if (login.cancelled()) return std::string(kCancelled);
    if (application_end().tripped()) return std::string(kApplicationEnding);
    return std::nullopt;
  }
};

// Takes up to a few connections waiting on the listener. Another account's connection is closed
// before a byte of it is read, and counts for nothing. The wait's limits hold between accepts.
Result<void> accept_waiting(const CallbackListener& listener, std::vector<OpenConnection>& open,
                            const WaitClock& clock) {
  for (int accepts = 0; accepts < kAcceptsPerTurn; ++accepts) {
    if (auto ended = clock.ended()) return fail(std::move(*ended));
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return fail(std::string(kAcceptFailed) + os_error(errno));
    }
    Connection connection(accepted);
    if (!loopback_peer_is_own_account(connection.fd())) continue;
    open.push_back({std::move(connection), SteadyClock::now() + clock.limits.request});
  }
  return {};
}

// One read of at most 8192 bytes from a connection that polled ready: its request, or empty when
// it closed or failed without one; none when the read is to be tried again.
std::optional<std::string> read_request(const Connection& connection) {
  std::array<char, kRequestBytes> buffer;
  const auto got = ::recv(connection.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (got <= 0) return std::string();
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

// The callback URL of a request, from the target of its request line; none when the bytes are no
// request with a target that forms a URL (junk, or the TLS handshake of a page that probes loopback
// ports over https).
std::optional<Url> request_url(const std::string& bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
  };
  std::size_t pos = 0;
  std::string_view pieces[2];
  for (auto& piece : pieces) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    const auto start = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    piece = line.substr(start, pos - start);
  }
  if (pieces[1].empty()) return std::nullopt;
  auto url = Url::parse("http://127.0.0.1" + std::string(pieces[1]));
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Answers one request of the user's own account; the callback that ends the wait, if it is one.
// Whatever else the request is, the wait goes on.
std::optional<Url> answer_request(const Connection& connection, const std::string& request,
                                  const CallbackRoutes& routes, bool& start_served) {
  auto url = request_url(request);
  if (!url) {
    connection.answer(callback_refused_response());
    return std::nullopt;
  }
  if (url->pathname() == "/callback") {
    if (!check_oauth_state(callback_query_param(*url, "state"), routes.state)) {
      connection.answer(callback_refused_response());
      return std::nullopt;
    }
    connection.answer(callback_success_response());
    return url;
  }
  if (!start_served && url->pathname() == routes.start_path) {
    start_served = true;
    connection.answer(sign_in_redirect_response(routes.sign_in_url));
    return std::nullopt;
  }
  connection.answer(callback_not_found_response());
  return std::nullopt;
}

}  // namespace

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CallbackListener::~CallbackListener() { close(); }

void CallbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<BoundCallbackListener> bind_callback_listener() {
  CallbackListener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd() < 0) return fail(std::string(kBindFailed) + os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0) {
    return fail(std::string(kBindFailed) + os_error(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::string(kPortUnknown) + os_error(errno));
  }
  auto origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto redirect_uri = origin + "/callback";
  return BoundCallbackListener{std::move(listener), std::move(origin), std::move(redirect_uri)};
}

Result<Url> wait_for_auth_callback(CallbackListener listener, const PendingLogin& login,
                                   const CallbackRoutes& routes, const CallbackWaitLimits& limits) {
  const WaitClock clock{SteadyClock::now(), limits, login};
  bool start_served = false;
  std::vector<OpenConnection> open;
  std::vector<pollfd> ready;
  while (true) {
    if (auto ended = clock.ended()) return fail(std::move(*ended));
    ready.assign(1, pollfd{listener.fd(), POLLIN, 0});
    for (const auto& each : open) ready.push_back(pollfd{each.connection.fd(), POLLIN, 0});
    const int polled =
        ::poll(ready.data(), ready.size(), static_cast<int>(limits.poll_interval.count()));
    if (polled < 0 && errno != EINTR) return fail(std::string(kReadFailed) + os_error(errno));
    // From the last, so that the indices of `ready` still name the connections not yet served.
    for (std::size_t i = open.size(); polled > 0 && i-- > 0;) {
      if (ready[i + 1].revents == 0) continue;
      auto request = read_request(open[i].connection);
      if (!request) continue;
      const Connection connection = std::move(open[i].connection);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      if (request->empty()) continue;
      if (auto callback = answer_request(connection, *request, routes, start_served)) {
        return std::move(*callback);
      }
    }
    if (polled > 0 && (ready[0].revents & POLLIN) != 0) {
      if (auto accepted = accept_waiting(listener, open, clock); !accepted) {
        return fail(std::move(accepted.error()));
      }
    }
    const auto now = SteadyClock::now();
    std::erase_if(open, [now](const OpenConnection& each) { return now >= each.deadline; });
  }
}

}  // namespace nuvari
