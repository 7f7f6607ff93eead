#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace nuvari::testing {

// A loopback connection whose three sockets (the listener, the client's end and the accepted end)
// lack close-on-exec, as Debian 12's libcurl opens its sockets: while one is open, a child this
// process starts inherits them unless its start closes them. A machine that cannot make one fails
// the test.
class InheritableConnection {
 public:
  InheritableConnection() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* const name = reinterpret_cast<sockaddr*>(&address);
    if (listener_ >= 0 && client_ >= 0 && ::bind(listener_, name, sizeof address) == 0 &&
        ::listen(listener_, 1) == 0 && ::getsockname(listener_, name, &length) == 0 &&
        ::connect(client_, name, sizeof address) == 0) {
      accepted_ = ::accept(listener_, nullptr, nullptr);
    }
    if (accepted_ < 0)
      ADD_FAILURE() << "cannot make a loopback connection: " << std::strerror(errno);
  }
  InheritableConnection(const InheritableConnection&) = delete;
  InheritableConnection& operator=(const InheritableConnection&) = delete;
  ~InheritableConnection() {
    for (const int fd : {accepted_, client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int accepted_ = -1;
};

}  // namespace nuvari::testing
