#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/auth/callback_listener.h"

namespace nuvari {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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
    listener_ = std::move(bound->listener);
  }

  std::future<Result<Url>> wait(CallbackWaitLimits limits = {}) {
    return std::async(std::launch::async, [this, limits] {
      return wait_for_auth_callback(std::move(listener_), login_, limits);
    });
  }

  std::string redirect_uri_;
  CallbackListener listener_;
  PendingLogin login_ = PendingLogin::create();
};

TEST_F(CallbackListenerTest, BindsToLoopbackWithASystemChosenPort) {
  EXPECT_EQ(redirect_uri_.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(redirect_uri_.substr(redirect_uri_.size() - 9), "/callback");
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
  browser.send("GET /callback HTTP/1.1\r\n\r\n");
  auto url = waiting.get();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->pathname(), "/callback");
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
  browser.send("GET /callback?pad=" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n");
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
