#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <memory>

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
  bool connected() const { return connected_; }
  void send(const std::string& bytes) const {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Everything the listener answered, until it closed the connection.
  std::string answer() const {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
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

  std::future<Result<Url>> wait(CallbackWaitLimits limits = {}) {
    return std::async(std::launch::async, [this, limits] {
      return wait_for_auth_callback(std::move(listener_), login_, routes_, limits);
    });
  }

  std::string redirect_uri_;
  std::string origin_;
  const CallbackRoutes routes_{std::string(kState), "/start/one-time",
                               "https://acme.orgs.nuvari.test/auth/desktop/start?state=a+b"};
  CallbackListener listener_;
  PendingLogin login_ = PendingLogin::create();
};

TEST_F(CallbackListenerTest, BindsToLoopbackWithASystemChosenPort) {
  EXPECT_EQ(redirect_uri_.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(redirect_uri_.substr(redirect_uri_.size() - 9), "/callback");
  EXPECT_EQ(origin_ + "/callback", redirect_uri_);
  EXPECT_NE(redirect_uri_, "http://127.0.0.1:0/callback");
}

TEST_F(CallbackListenerTest, OtherPathsGetTheNotFoundPageAndTheWaitGoesOn) {
  auto waiting = wait();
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
  EXPECT_EQ(url->href(), "http://127.0.0.1/callback?state=a+b&code=c%20d");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
  EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'none'; style-src "
                        "'unsafe-inline'; script-src 'none'\r\n"
                        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: "
                        "no-referrer\r\nCache-Control: no-store\r\n"),
            std::string::npos);
  const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("href=\"nuvari-v2://oauth-return\""), std::string::npos);
  EXPECT_EQ(body.find("<script"), std::string::npos);
}

TEST_F(CallbackListenerTest, SilentAndEmptyConnectionsNoLongerEndTheWait) {
  CallbackWaitLimits limits;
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
  for (const char* other : {"/start", "/start/", "/start/one-time-", "/start/One-time"}) {
    EXPECT_EQ(fetch(other).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << other;
  }
  const auto redirect = fetch("/start/one-time?x=1");
  EXPECT_EQ(redirect.rfind("HTTP/1.1 302 Found\r\nLocation: "
                           "https://acme.orgs.nuvari.test/auth/desktop/start?state=a+b\r\n",
                           0),
            0u)
      << redirect;
  EXPECT_NE(redirect.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_EQ(fetch("/start/one-time").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u)
      << "the start page serves once";
  ASSERT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(waiting.get());
}

TEST_F(CallbackListenerTest, SilentConnectionsDoNotHoldUpTheBrowser) {
  CallbackWaitLimits limits;
  limits.request = minutes(10);
  auto waiting = wait(limits);
  std::vector<std::unique_ptr<Browser>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Browser>(redirect_uri_));
    ASSERT_TRUE(silent.back()->connected());
  }
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b&code=mine HTTP/1.1\r\n\r\n");
  // Read one after another, the browser's turn would come only after 40 minutes.
  const bool served = waiting.wait_for(seconds(60)) == std::future_status::ready;
  login_.cancel();  // ends a wait still held up, so that the test ends either way
  ASSERT_TRUE(served);
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "http://127.0.0.1/callback?state=a+b&code=mine");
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
      return "answered: " + intruder.answer();
    });
    EXPECT_EQ(other.answer(), "answered: ") << target;
  }
  ASSERT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  Browser start(redirect_uri_);
  start.send("GET /start/one-time HTTP/1.1\r\n\r\n");
  EXPECT_EQ(start.answer().rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << "still the user's";
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b&code=mine HTTP/1.1\r\n\r\n");
  EXPECT_EQ(browser.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "http://127.0.0.1/callback?state=a+b&code=mine");
}

TEST_F(CallbackListenerTest, RequestsWithoutATargetEndTheSignIn) {
  for (const char* garbage : {"GARBAGE\r\n\r\n", "\r\n", "   \n"}) {
    SetUp();
    auto waiting = wait();
    Browser browser(redirect_uri_);
    browser.send(garbage);
    auto url = waiting.get();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "認証コールバックが不正です");
  }
}

TEST_F(CallbackListenerTest, ALongRequestIsJudgedOnItsFirst8192Bytes) {
  auto waiting = wait();
  Browser browser(redirect_uri_);
  browser.send("GET /callback?state=a+b&pad=" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n");
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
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
  limits.total = milliseconds(300);
  auto url = wait(limits).get();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "認証がタイムアウトしました");
  Browser late(redirect_uri_);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace nuvari
