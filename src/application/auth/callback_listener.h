#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "application/auth/pending_login.h"
#include "support/result.h"
#include "support/url.h"

// The loopback listener of a browser sign-in: it waits for the browser's return to /callback on
// 127.0.0.1 and answers every request with a small HTML page. Every account of the machine can
// reach the port, and every account can read the sign-in's parameters on the command lines of the
// browser it started: connections from other accounts are closed unread, and a callback counts
// only with this sign-in's state.
namespace nuvari {

// A TCP listener on 127.0.0.1 (non-blocking accepts, close-on-exec), closed when it goes.
class CallbackListener {
 public:
  CallbackListener() = default;
  explicit CallbackListener(int fd) : fd_(fd) {}
  CallbackListener(CallbackListener&& other) noexcept;
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  ~CallbackListener();

  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

struct BoundCallbackListener {
  CallbackListener listener;
  std::string origin;        // http://127.0.0.1:{port}
  std::string redirect_uri;  // {origin}/callback
};

// What the listener answers for one sign-in.
struct CallbackRoutes {
  // The state a /callback must carry to end the wait.
  std::string state;
  // The page the browser is opened with, "/start/{random}": answered once, with a redirect to
  // `sign_in_url`, so that the sign-in URL never shows on a command line.
  std::string start_path;
  std::string sign_in_url;
};

// A listener on a port the system chooses.
Result<BoundCallbackListener> bind_callback_listener();

struct CallbackWaitLimits {
  std::chrono::milliseconds total{std::chrono::seconds(300)};
  // How long one connection may take to send its request; one that sends nothing in that time,
  // or closes without a byte, is closed and the wait goes on (browsers open such speculative
  // connections ahead of the real request). Connections are read side by side, so a silent one
  // never holds up another.
  std::chrono::milliseconds request{std::chrono::seconds(5)};
  std::chrono::milliseconds poll_interval{50};
};

// Waits for a request to /callback carrying the routes' state and answers it with the success
// page. A callback without that state, and bytes that are no request with a target (a TLS
// handshake, junk), get the refusal page, the first request to the start page its redirect, other
// requests the not-found page, and the wait goes on. Ends early when `login` is cancelled or the
// application ends, and after the total limit, however many connections keep arriving; the
// listener is closed when it ends.
Result<Url> wait_for_auth_callback(CallbackListener listener, const PendingLogin& login,
                                   const CallbackRoutes& routes,
                                   const CallbackWaitLimits& limits = {});

// The whole HTTP answers, head and page.
std::string callback_success_response();
std::string callback_refused_response();
std::string callback_not_found_response();
std::string sign_in_redirect_response(std::string_view sign_in_url);

}  // namespace nuvari
