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
#include <variant>

#include "support/long_wait.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 8192;
constexpr std::string_view kTimedOut = "認証がタイムアウトしました";
constexpr std::string_view kCancelled = "認証がキャンセルされました";
constexpr std::string_view kAcceptFailed = "認証コールバック待機に失敗しました: ";
constexpr std::string_view kReadFailed = "認証コールバックの読み取りに失敗しました: ";
constexpr std::string_view kRequestInvalid = "認証コールバックが不正です";
constexpr std::string_view kBindFailed = "認証コールバックの待ち受けを開始できません: ";
constexpr std::string_view kPortUnknown = "認証コールバックのポートを取得できません: ";

std::string os_error(int error) { return std::strerror(error); }

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }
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

// What one accepted connection brought.
struct Silent {};  // nothing within the request limit, or closed without a byte
struct Received {
  std::string bytes;
};
using Arrival = std::variant<Silent, Received>;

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

// One read of at most 8192 bytes, once the connection has something to say; polled in short
// slices so that a cancellation or the end of the wait is seen meanwhile.
Result<Arrival> read_request(const Connection& connection, const WaitClock& clock) {
  const auto deadline = SteadyClock::now() + clock.limits.request;
  while (true) {
    if (auto ended = clock.ended()) return fail(std::move(*ended));
    if (SteadyClock::now() >= deadline) return Arrival{Silent{}};
    pollfd ready{connection.fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(clock.limits.poll_interval.count()));
    if (polled < 0 && errno != EINTR) return fail(std::string(kReadFailed) + os_error(errno));
    if (polled <= 0) continue;
    std::array<char, kRequestBytes> buffer;
    const auto got = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string(kReadFailed) + os_error(errno));
    if (got == 0) return Arrival{Silent{}};
    return Arrival{Received{std::string(buffer.data(), static_cast<std::size_t>(got))}};
  }
}

// The callback URL of a request, from the target of its request line.
Result<Url> request_url(const std::string& bytes) {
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
  if (pieces[1].empty()) return fail(std::string(kRequestInvalid));
  return Url::parse("http://127.0.0.1" + std::string(pieces[1]));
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
  const auto port = ntohs(address.sin_port);
  return BoundCallbackListener{std::move(listener),
                               "http://127.0.0.1:" + std::to_string(port) + "/callback"};
}

Result<Url> wait_for_auth_callback(CallbackListener listener, const PendingLogin& login,
                                   const CallbackWaitLimits& limits) {
  const WaitClock clock{SteadyClock::now(), limits, login};
  while (true) {
    if (auto ended = clock.ended()) return fail(std::move(*ended));
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        pollfd ready{listener.fd(), POLLIN, 0};
        (void)::poll(&ready, 1, static_cast<int>(limits.poll_interval.count()));
        continue;
      }
      return fail(std::string(kAcceptFailed) + os_error(errno));
    }
    const Connection connection(accepted);
    auto arrival = read_request(connection, clock);
    if (!arrival) return fail(std::move(arrival.error()));
    const auto* received = std::get_if<Received>(&*arrival);
    if (received == nullptr) continue;
    auto url = request_url(received->bytes);
    if (!url) return fail(std::move(url.error()));
    if (url->pathname() == "/callback") {
      connection.answer(callback_success_response());
      return url;
    }
    connection.answer(callback_not_found_response());
  }
}

}  // namespace nuvari
