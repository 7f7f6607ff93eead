/*
 * Runs wait_for_auth_callback on a thread of its own and plays the browser against it over real
 * loopback sockets. The fixture binds the listener and wait() moves it into the call, so each test
 * has one wait. Browser connects, sends raw bytes and reads until the listener closes. Requests
 * that are not this sign-in's callback must leave the wait running, which tests show by having the
 * right callback accepted afterwards. Tests that need connections from another account start a
 * second process for them, and are skipped where that is not possible.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "application/auth/callback_listener.h"
#include "platform/testing/other_account.h"

namespace nuvari {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// This sign-in's state, as the callback's query carries it form-encoded: "a+b".
constexpr std::string_view kState = "a b";

// A browser's connection to the listener.
class Browser {
 public:
  explicit Browser(const std::string& redirect_uri) {
    const auto port = std::stoi(redirect_uri.substr(std::string("http://127.0.0.1:").size()));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Browser() { close(); }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a write to a connection the listener has already closed from ending the
  // process with SIGPIPE. The result is ignored, since the tests judge by the answer.
  void send(const std::string& bytes) const {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // May run twice, once from a test and once from the destructor; the -1 makes the second call do
  // nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Everything the listener answered, until it closed the connection.
  std::string answer() const {
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Blocks while the connection is open. An error such as a reset ends the loop too, and what
    // came before it is returned.
    while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The first flight of a TLS client, as a page that fetches https://127.0.0.1:{port} sends it.
std::string tls_client_hello() {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
  // A memory buffer in place of a socket: what the handshake wants to send ends up here.
  BIO* const sent = BIO_new(BIO_s_mem());
  SSL_set_bio(tls.get(), BIO_new(BIO_s_mem()), sent);  // the connection owns both
  SSL_set_connect_state(tls.get());
  (void)SSL_do_handshake(tls.get());  // wants the server's answer, which never comes
  char* data = nullptr;
  // data points into the buffer of sent, which is freed together with tls, so the bytes are copied
  // into the returned string.
  const auto size = BIO_get_mem_data(sent, &data);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. The test goes on
  // after it, so the max below keeps a negative size from becoming a huge length.
  EXPECT_GT(size, 0);
  return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

// How many connections another account keeps on their way to the listener at once.
constexpr int kFloodConnections = 300;

// Another account's connections to the listener: a burst of kFloodConnections, each one opened
// again as soon as the listener has closed it, until the flood is stopped. Every one costs the
// listener a look-up of its owner, and more come while it looks.
class Flood {
 public:
  // Two pipes tie the processes together: closing the write end of stop tells the other process to
  // finish, and a byte on ready says that the burst is connected. If a pipe cannot be made, ready_
  // stays -1 and started() gives false.
  explicit Flood(const std::string& redirect_uri) {
    int stop[2];
    int ready[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    stop_ = stop[1];
    ready_ = ready[0];
    // The other process first closes its copies of this side's ends. While it held the write end
    // of stop itself, a close on this side would not reach it as a hang-up.
    process_ = std::make_unique<testing::OtherAccountProcess>([&] {
      ::close(stop[1]);
      ::close(ready[0]);
      // Held by pointer, so that a growing vector moves pointers and not Browsers, whose
      // destructor closes the connection.
      std::vector<std::unique_ptr<Browser>> browsers;
      for (int i = 0; i < kFloodConnections; ++i) {
        browsers.push_back(std::make_unique<Browser>(redirect_uri));
        // Starts with a letter, by which stop() tells it from a count.
        if (!browsers.back()->connected()) return std::string("not connected");
      }
      (void)!::write(ready[1], "r", 1);
      int opened = kFloodConnections;
      std::vector<pollfd> watched;
      while (true) {
        // Built anew each round, since reopened connections have new descriptors. The stop pipe is
        // entry 0, so browser i is entry i + 1.
        watched.assign(1, pollfd{stop[0], POLLIN, 0});
        for (const auto& each : browsers) watched.push_back(pollfd{each->fd(), POLLIN, 0});
        // An interrupted poll is no failure: revents still hold the zeros set above, so this round
        // finds nothing to do and the loop polls again.
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
        // A closed write end shows as POLLHUP, which poll reports without being asked, hence the
        // test for any event.
        if (watched[0].revents != 0) break;
        for (std::size_t i = 0; i < browsers.size(); ++i) {
          // The flood sends no request and reads no answer; an event is taken as the sign that the
          // listener has ended this connection.
          if (watched[i + 1].revents == 0) continue;
          // The new connection is made before the assignment destroys the old Browser and closes
          // its descriptor.
          browsers[i] = std::make_unique<Browser>(redirect_uri);
          if (!browsers[i]->connected()) return std::to_string(opened);  // the listener is gone
          ++opened;
        }
      }
      return std::to_string(opened);
    });
    ::close(stop[0]);
    ::close(ready[1]);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  // Ends the flood even when a failed ASSERT leaves the test early.
  ~Flood() { (void)stop(); }

  // Whether the first burst is connected.
  bool started() const {
    // Blocks until the byte comes or no write end is left. If the other process gives up before
    // its burst is complete, the read meets the end of the pipe and the result is false.
    char byte;
    return ready_ >= 0 && ::read(ready_, &byte, 1) == 1;
  }
  // Stops the flood: how many connections it opened in all.
  int stop() {
    // Must come before answer(): the other process returns its count only after its loop has seen
    // the hang-up.
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    if (ready_ >= 0) ::close(ready_);
    ready_ = -1;
    if (!process_) return 0;
    const auto answer = process_->answer();
    // Reports an answer such as "not connected", which atoi would quietly turn into 0.
    EXPECT_TRUE(!answer.empty() && std::isdigit(static_cast<unsigned char>(answer[0]))) << answer;
    return std::atoi(answer.c_str());
  }

 private:
  int stop_ = -1;
  int ready_ = -1;
  std::unique_ptr<testing::OtherAccountProcess> process_;
};

class CallbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bind_callback_listener();
    ASSERT_TRUE(bound) << bound.error();
    redirect_uri_ = bound->redirect_uri;
    origin_ = bound->origin;
    listener_ = std::move(bound->listener);
  }

  // The future from std::async waits in its destructor, so a test left by a failed ASSERT stays
  // there until the wait ends, by its limits or by login_.cancel(). The thread uses the fixture's
  // members, which outlive the test's local future.
  std::future<Result<Url>> wait(CallbackWaitLimits limits = {}) {
    return std::async(std::launch::async, [this, limits] {
      return wait_for_auth_callback(std::move(listener_), login_, routes_, limits);
    });
  }

  // The user's own browser's callback, with this sign-in's state, and what the wait then ends with.
  static constexpr const char* kUsersCallback =
      "GET /callback?state=a+b&code=mine HTTP/1.1\r\n\r\n";
  static void expect_the_users_callback(std::future<Result<Url>>& waiting) {
    auto url = waiting.get();
    ASSERT_TRUE(url) << url.error();
    // The URL handed back is without the listener's port.
    EXPECT_EQ(url->href(), "http://127.0.0.1/callback?state=a+b&code=mine");
  }

  std::string redirect_uri_;
  std::string origin_;
  // Holds the state decoded, the path of the start page and the address it redirects to. The state
  // is "a b" here and "a+b" in a query, so the two match only after form-decoding.
  const CallbackRoutes routes_{std::string(kState), "/start/one-time",
                               "https://acme.orgs.nuvari.test/auth/desktop/start?state=a+b"};
  CallbackListener listener_;
  // Shared with the waiting thread: cancel() from the test ends the wait.
  PendingLogin login_ = PendingLogin::create();
};

TEST_F(CallbackListenerTest, BindsToLoopbackWithASystemChosenPort) {
  EXPECT_EQ(redirect_uri_.rfind("http://127.0.0.1:", 0), 0u);
  // "/callback" is nine characters long.
  EXPECT_EQ(redirect_uri_.substr(redirect_uri_.size() - 9), "/callback");
  EXPECT_EQ(origin_ + "/callback", redirect_uri_);
  // Port 0 only asks the system to choose; the URI must name the port it chose.
  EXPECT_NE(redirect_uri_, "http://127.0.0.1:0/callback");
}

TEST_F(CallbackListenerTest, OtherPathsGetTheNotFoundPageAndTheWaitGoesOn) {
  auto waiting = wait();
  // "/callback/" is among them because the path must match exactly.
  for (const char* path : {"/favicon.ico", "/callback/", "/"}) {
    Browser browser(redirect_uri_);
    ASSERT_TRUE(browser.connected());
    browser.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto answer = browser.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path;
    EXPECT_NE(answer.find("<title>ページが見つかりません | Nuvari</title>"), std::string::npos);
  }
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b&code=c%20d HTTP/1.1\r\n\r\n");
  const auto answer = browser.answer();
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
  // The escape %20 comes back as it was sent, not decoded.
  EXPECT_EQ(url->href(), "http://127.0.0.1/callback?state=a+b&code=c%20d");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
  EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'none'; style-src "
                        "'unsafe-inline'; script-src 'none'\r\n"
                        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: "
                        "no-referrer\r\nCache-Control: no-store\r\n"),
            std::string::npos);
  // The body starts four bytes on, after the blank line. size() counts bytes, as Content-Length
  // does.
  const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("href=\"nuvari-v2://oauth-return\""), std::string::npos);
  EXPECT_EQ(body.find("<script"), std::string::npos);
}

TEST_F(CallbackListenerTest, SilentAndEmptyConnectionsNoLongerEndTheWait) {
  CallbackWaitLimits limits;
  // Kept short, because reading the silent connection's answer lasts until this limit has passed.
  limits.request = milliseconds(200);
  auto waiting = wait(limits);
  Browser silent(redirect_uri_);
  Browser empty(redirect_uri_);
  empty.close();
  // The silent one is closed by the listener once its request time is up.
  EXPECT_EQ(silent.answer(), "");
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b HTTP/1.1\r\n\r\n");
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->pathname(), "/callback");
}

// Some targets come close: "a%2Bb" decodes to "a+b" and not to "a b", "A+B" differs only in case,
// and in the last one an empty state stands before the right one, where the first counts.
TEST_F(CallbackListenerTest, CallbacksWithoutThisSignInsStateAreRefusedAndTheWaitGoesOn) {
  auto waiting = wait();
  // The state is judged before anything else the callback says, the error included.
  for (const char* target :
       {"/callback", "/callback?code=c&iss=x", "/callback?state=other&code=c",
        "/callback?state=a+b+c&code=c", "/callback?state=A+B&code=c", "/callback?state=a%2Bb",
        "/callback?error=access_denied", "/callback?error=access_denied&state=other",
        "/callback?error=access_denied&state=&state=a+b"}) {
    Browser browser(redirect_uri_);
    ASSERT_TRUE(browser.connected());
    browser.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    const auto answer = browser.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << target;
    EXPECT_NE(answer.find("<title>このサインインの応答ではありません | Nuvari</title>"),
              std::string::npos)
        << target;
    EXPECT_EQ(answer.find("access_denied"), std::string::npos) << "nothing sent is echoed";
  }
  Browser browser(redirect_uri_);
  // With the right state the same error does end the wait: it belongs to this sign-in, so it gets
  // the 200 page and goes to the caller.
  browser.send("GET /callback?error=access_denied&state=a+b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(browser.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "http://127.0.0.1/callback?error=access_denied&state=a+b");
}

TEST_F(CallbackListenerTest, TheStartPageRedirectsToTheSignInUrlOnce) {
  auto waiting = wait();
  const auto fetch = [&](const std::string& path) {
    Browser browser(redirect_uri_);
    browser.send("GET " + path + " HTTP/1.1\r\n\r\n");
    return browser.answer();
  };
  // Near misses: a shorter path, an empty last part, one character too many and another case.
  for (const char* other : {"/start", "/start/", "/start/one-time-", "/start/One-time"}) {
    EXPECT_EQ(fetch(other).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << other;
  }
  // A query behind the path does not keep the start page from being served.
  const auto redirect = fetch("/start/one-time?x=1");
  EXPECT_EQ(redirect.rfind("HTTP/1.1 302 Found\r\nLocation: "
                           "https://acme.orgs.nuvari.test/auth/desktop/start?state=a+b\r\n",
                           0),
            0u)
      << redirect;
  EXPECT_NE(redirect.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_EQ(fetch("/start/one-time").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u)
      << "the start page serves once";
  // The redirect must not end the wait. A timeout of zero only asks for the present status.
  ASSERT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(waiting.get());
}

TEST_F(CallbackListenerTest, SilentConnectionsDoNotHoldUpTheBrowser) {
  CallbackWaitLimits limits;
  // Far longer than the 60 seconds allowed below, so the browser cannot owe its turn to the silent
  // connections running out of time.
  limits.request = minutes(10);
  auto waiting = wait(limits);
  std::vector<std::unique_ptr<Browser>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Browser>(redirect_uri_));
    ASSERT_TRUE(silent.back()->connected());
  }
  Browser browser(redirect_uri_);
  browser.send(kUsersCallback);
  // Read one after another, the browser's turn would come only after 40 minutes.
  const bool served = waiting.wait_for(seconds(60)) == std::future_status::ready;
  login_.cancel();  // ends a wait still held up, so that the test ends either way
  ASSERT_TRUE(served);
  expect_the_users_callback(waiting);
}

TEST_F(CallbackListenerTest, AnotherAccountsConnectionsAreClosedUnread) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  auto waiting = wait();
  // Another account knows the state (command lines are public) and sends its own code, or an
  // error; neither is read, neither is answered.
  for (const char* target : {"/start/one-time", "/callback?state=a+b&code=theirs",
                             "/callback?error=x&state=a+b", "/favicon.ico"}) {
    testing::OtherAccountProcess other([&] {
      Browser intruder(redirect_uri_);
      if (!intruder.connected()) return std::string("not connected");
      intruder.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
      // The prefix tells an empty answer from a connection that was never made.
      return "answered: " + intruder.answer();
    });
    EXPECT_EQ(other.answer(), "answered: ") << target;
  }
  // One of the foreign requests carried the right state, so a finished wait would mean that the
  // other account's code had been taken.
  ASSERT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  // The first foreign request asked for this same path; it must not have used up the one time the
  // page is served.
  Browser start(redirect_uri_);
  start.send("GET /start/one-time HTTP/1.1\r\n\r\n");
  EXPECT_EQ(start.answer().rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << "still the user's";
  Browser browser(redirect_uri_);
  browser.send(kUsersCallback);
  EXPECT_EQ(browser.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  expect_the_users_callback(waiting);
}

TEST_F(CallbackListenerTest, BytesThatAreNoRequestAreRefusedAndTheWaitGoesOn) {
  auto waiting = wait();
  constexpr std::string_view kRefused = "HTTP/1.1 400 Bad Request\r\n";
  const struct {
    const char* name;
    // The junk row contains a zero byte, so it gives its length of 10: read as a C string it would
    // end after six bytes.
    std::string bytes;
    std::string_view answer;  // how the answer starts
  } cases[] = {
      {"no target", "GET\r\n\r\n", kRefused},
      {"an empty line", "\r\n", kRefused},
      {"white space", "   \n", kRefused},
      {"a target that forms no URL", "GET :99999 HTTP/1.1\r\n\r\n", kRefused},
      {"binary junk", std::string("\x16\x03\x01 \xff\xfe\0\x01\r\n", 10), kRefused},
      // Its random bytes may happen to form a target, which no page has.
      {"a TLS ClientHello", tls_client_hello(), "HTTP/1.1 4"},
  };
  for (const auto& [name, bytes, answer] : cases) {
    Browser browser(redirect_uri_);
    ASSERT_TRUE(browser.connected());
    browser.send(bytes);
    EXPECT_EQ(browser.answer().rfind(answer, 0), 0u) << name;
    // Asked after every row, so that a failure names the bytes that ended the wait.
    ASSERT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout) << name;
  }
  Browser browser(redirect_uri_);
  browser.send(kUsersCallback);
  EXPECT_EQ(browser.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  expect_the_users_callback(waiting);
}

TEST_F(CallbackListenerTest, AFloodOfAnotherAccountsConnectionsLeavesTheUsersCallbackServed) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  auto waiting = wait();
  Flood flood(redirect_uri_);
  ASSERT_TRUE(flood.started());
  Browser browser(redirect_uri_);
  browser.send(kUsersCallback);
  // The flood goes on during this time; stopping it sooner would leave nothing to prove.
  const bool served = waiting.wait_for(seconds(60)) == std::future_status::ready;
  login_.cancel();  // ends a wait still held up, once the flood stops
  // The count starts at kFloodConnections once the burst is connected, so a lower number means
  // that the burst was never complete.
  EXPECT_GE(flood.stop(), kFloodConnections);
  ASSERT_TRUE(served);
  // The answer can still be read after the wait has ended, as it lies in the socket's receive
  // buffer.
  EXPECT_EQ(browser.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  expect_the_users_callback(waiting);
}

TEST_F(CallbackListenerTest, AFloodOfAnotherAccountsConnectionsDoesNotHoldOffACancellation) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  auto waiting = wait();
  Flood flood(redirect_uri_);
  ASSERT_TRUE(flood.started());
  login_.cancel();
  // Measured before the flood is stopped, so that the cancellation has to get through while
  // connections keep coming.
  const bool ended = waiting.wait_for(seconds(60)) == std::future_status::ready;
  (void)flood.stop();
  ASSERT_TRUE(ended);
  auto url = waiting.get();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "認証がキャンセルされました");
}

TEST_F(CallbackListenerTest, ALongRequestIsJudgedOnItsFirst8192Bytes) {
  auto waiting = wait();
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b&pad=" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n");
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
  // "GET /callback?" takes 14 of the 8192 bytes, which leaves a query of 8178: the 14 of
  // "state=a+b&pad=" and 8164 of the 9000 x. The state lies before the cut, so the callback is
  // accepted.
  EXPECT_EQ(url->query()->size(), 8192u - std::string("GET /callback?").size());
}

TEST_F(CallbackListenerTest, ACancellationEndsTheWait) {
  auto waiting = wait();
  Browser silent(redirect_uri_);  // also while a connection is being read
  login_.cancel();
  auto url = waiting.get();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "認証がキャンセルされました");
}

TEST_F(CallbackListenerTest, TheWaitEndsAtItsTimeLimitAndClosesTheListener) {
  CallbackWaitLimits limits;
  // Nobody connects in this test, so only the total limit can end the wait.
  limits.total = milliseconds(300);
  auto url = wait(limits).get();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "認証がタイムアウトしました");
  // The wait owned the listener and has returned by now, so nothing accepts on the port any more.
  Browser late(redirect_uri_);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace nuvari
