#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/testing/other_account.h"

namespace nuvari::testing {

// A socket listening on 127.0.0.1:`port` as one that wants the user's AI clients' requests makes
// it: SO_REUSEADDR and SO_REUSEPORT set, bound and listened on; -1 when the port is not to be had.
inline int listen_taking_everything(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, 16) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// The other account (other_account.h) going after a loopback port, as one that wants the user's AI
// clients' requests would: SO_REUSEADDR and SO_REUSEPORT set, 127.0.0.1:`port` bound and listened
// on. As a holder it listens from before the constructor returns until `finish`; as a taker it
// tries again and again, closing what it got each time, from before the constructor returns until
// `finish`, and answers "tries=N listened=M". Needs root (`can_act_as_other_account`).
class OtherAccountPort {
 public:
  enum class Mode { kHold, kTake };

  OtherAccountPort(std::uint16_t port, Mode mode) {
    int stop[2];
    int ready[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    stop_fd_ = stop[1];
    process_ = std::make_unique<OtherAccountProcess>([=] {
      ::close(stop[1]);
      ::close(ready[0]);
      int tries = 0;
      int listened = 0;
      int held = -1;
      pollfd stopped{stop[0], POLLIN, 0};
      do {
        if (held >= 0 && mode == Mode::kTake) {
          ::close(held);
          held = -1;
        }
        if (held < 0) {
          held = listen_taking_everything(port);
          ++tries;
          listened += held >= 0;
        }
        if (tries == 1) ::close(ready[1]);
      } while (::poll(&stopped, 1, mode == Mode::kHold ? -1 : 1) == 0);
      return mode == Mode::kHold
                 ? std::string(held >= 0 ? "listened" : "refused")
                 : "tries=" + std::to_string(tries) + " listened=" + std::to_string(listened);
    });
    ::close(stop[0]);
    ::close(ready[1]);
    // The first try made (or the process gone).
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  OtherAccountPort(const OtherAccountPort&) = delete;
  OtherAccountPort& operator=(const OtherAccountPort&) = delete;
  ~OtherAccountPort() { (void)finish(); }

  // Ends the holding or the tries; what the other account answered.
  std::string finish() {
    if (stop_fd_ >= 0) {
      ::close(stop_fd_);
      stop_fd_ = -1;
    }
    return process_ ? process_->answer() : "no process";
  }

 private:
  int stop_fd_ = -1;
  std::unique_ptr<OtherAccountProcess> process_;
};

// The other account trying to take 127.0.0.1:`port` (listen_taking_everything) once at each call
// of `try_take`, from a process of its own that waits between the calls, so that a test can make
// the try at the very step it wants. Needs root (`can_act_as_other_account`).
class OtherAccountPortTries {
 public:
  explicit OtherAccountPortTries(std::uint16_t port) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    process_ = std::make_unique<OtherAccountProcess>([=] {
      ::close(ends[0]);
      char request;
      while (::read(ends[1], &request, 1) == 1) {
        const int taken = listen_taking_everything(port);
        if (taken >= 0) ::close(taken);
        const char answer = taken >= 0 ? 't' : 'r';
        if (::send(ends[1], &answer, 1, MSG_NOSIGNAL) != 1) break;
      }
      return std::string("ended");
    });
    ::close(ends[1]);
    requests_ = ends[0];
  }
  OtherAccountPortTries(const OtherAccountPortTries&) = delete;
  OtherAccountPortTries& operator=(const OtherAccountPortTries&) = delete;
  ~OtherAccountPortTries() {
    if (requests_ >= 0) ::close(requests_);
  }

  // "took" when the other account bound and listened on the port (closed again at once),
  // "refused" when it could not, or what went wrong with the try.
  std::string try_take() {
    char answer = 0;
    if (requests_ < 0 || ::send(requests_, "?", 1, MSG_NOSIGNAL) != 1 ||
        ::read(requests_, &answer, 1) != 1)
      return "no answer: " + (process_ ? process_->answer() : std::string("no process"));
    return answer == 't' ? "took" : "refused";
  }

 private:
  int requests_ = -1;
  std::unique_ptr<OtherAccountProcess> process_;
};

}  // namespace nuvari::testing
