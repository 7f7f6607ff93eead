/*
 * Runs the start of a browser sign-in against a real loopback listener and checks the URL it leads
 * to, the pending state it registers and the refusals that come before it. The fixture replaces
 * two hooks of the environment: the policy is read from a field the test can change, and
 * background work is queued for the test to run itself. The main test therefore runs the queued
 * wait on another thread while it fetches the start page like a browser. The last tests cover the
 * random values, the device name and the URL builder on their own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "application/auth/sign_in.h"
#include "auth_environment_double.h"
#include "infrastructure/sqlite/settings.h"
#include "support/form_encoding.h"
#include "support/base64.h"

namespace nuvari::testing {
namespace {

// One GET to 127.0.0.1:`port`: the whole answer.
std::string http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  // If the connection fails, the answer stays empty and the caller's checks on its text fail.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const auto request = "GET " + target + " HTTP/1.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t got;
    // Reads until the other side closes the connection, so a listener that answered but kept it
    // open would block the test here.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

class SignInStartTest : public AuthEnvironmentTest {
 public:
  // The hooks capture this fixture, so the returned environment must not outlive it. The policy is
  // copied at each read, which lets a test change policy_ after calling app().
  AuthEnvironment app() {
    auto app = environment();
    app.read_policy = [this] { return policy_; };
    app.spawn_blocking = [this](std::function<void()> work) {
      spawned_.push_back(std::move(work));
    };
    return app;
  }

  RegistryPolicy policy_;
  std::vector<std::function<void()>> spawned_;
  AuthFlowGate gate_;
};

TEST_F(SignInStartTest, BuildsTheSignInUrlAndRegistersThePendingSignIn) {
  // The stored URL has an organization path, a query and a fragment; of these only "acme" may
  // reach the sign-in URL, as its tenant.
  ASSERT_TRUE(
      set_setting(*database_, "lastManagerUrl", "https://acme.orgs.nuvari.test/t/acme/?x=1#f"));
  ::setenv("COMPUTERNAME", "  Desk 1 ", 1);
  auto signing_in = app();
  auto url = auth_login(signing_in, gate_);
  ASSERT_TRUE(url) << url.error();
  // The browser is opened with the listener's one-time start page, which leads to the sign-in URL.
  std::smatch start;
  // The matches point into *url, so url must stay alive and unchanged while start is used: group 1
  // is the port, group 2 the path.
  ASSERT_TRUE(std::regex_match(
      *url, start, std::regex(R"(http://127\.0\.0\.1:([0-9]+)(/start/[A-Za-z0-9_-]{43}))")))
      << *url;
  ASSERT_EQ(spawned_.size(), 1u);
  // The wait returns only once the sign-in is over, so running it on this thread would hang the
  // test. std::async takes its own copy of the function, so later growth of spawned_ cannot
  // disturb it.
  auto waiting = std::async(std::launch::async, spawned_[0]);
  const auto redirect = http_get(static_cast<std::uint16_t>(std::stoi(start[1])), start[2]);
  const auto location_at = redirect.find("\r\nLocation: ");
  ASSERT_NE(location_at, std::string::npos) << redirect;
  const auto location_start = location_at + std::string("\r\nLocation: ").size();
  const auto sign_in_url =
      redirect.substr(location_start, redirect.find("\r\n", location_start) - location_start);
  // Each 43-character group is 32 bytes in unpadded base64url: 256 bits at 6 per character,
  // rounded up. The device name "  Desk 1 " is trimmed and its inner space form-encoded, giving
  // "Desk+1".
  const std::regex form(
      R"(https://acme\.orgs\.nuvari\.test/auth/desktop/start\?code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256)"
      R"(&state=([A-Za-z0-9_-]{43})&nonce=([A-Za-z0-9_-]{43})&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A[0-9]+%2Fcallback)"
      R"(&device_name=Desk\+1&tenant=acme)");
  EXPECT_TRUE(std::regex_match(sign_in_url, form)) << sign_in_url;
  // The pattern accepts any port; this ties the callback to the very listener that served the
  // start page.
  EXPECT_NE(sign_in_url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + start[1].str() + "%2Fcallback"),
            std::string::npos);
  EXPECT_TRUE(has_pending_login(*auth_));
  EXPECT_EQ(spawned_.size(), 1u);
  // A sign-in waiting for the browser is pending but does not count as an active flow.
  EXPECT_EQ(gate_.state.lock("x").value()->active_flows, 0u);

  // A second sign-in cancels the first and stays pending itself.
  auto again = auth_login(signing_in, gate_);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *url);
  EXPECT_TRUE(has_pending_login(*auth_));
  waiting.get();  // the first sign-in's wait, cancelled
}

TEST_F(SignInStartTest, RefusalsLeaveNothingBehind) {
  auto signing_in = app();
  EXPECT_EQ(auth_login(signing_in, gate_).error(),
            "管理サーバーのURLが設定されていません。管理者に確認してください");
  // The policy's URL wins over the stored one: a valid https URL is in the settings, yet the
  // sign-in is refused and does not fall back to it.
  policy_.manager_url = "http://acme.orgs.nuvari.test";
  ASSERT_TRUE(set_setting(*database_, "lastManagerUrl", "https://acme.orgs.nuvari.test"));
  EXPECT_EQ(auth_login(signing_in, gate_).error(), "管理サーバーのURLはhttps://で指定してください");
  // With the policy cleared, the stored https URL would do, so the next refusal can only come from
  // the update that holds the gate.
  policy_.manager_url.reset();
  ASSERT_TRUE(
      try_begin_update_install(gate_, *auth_, *std::make_shared<ConnectorOAuthState>()).value());
  EXPECT_EQ(auth_login(signing_in, gate_).error(),
            "アプリの更新を適用しています。再起動後にもう一度お試しください");
  EXPECT_FALSE(has_pending_login(*auth_));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(gate_.state.lock("x").value()->active_flows, 0u);
}

TEST(SignInValues, AreBase64UrlOfTheirSize) {
  const std::regex alphabet("[A-Za-z0-9_-]+");
  auto verifier = random_base64url(64);
  auto state = random_base64url(32);
  ASSERT_TRUE(verifier && state);
  // Unpadded length: 64 bytes are 512 bits, which need 86 characters of 6 bits; 32 bytes need 43.
  EXPECT_EQ(verifier->size(), 86u);
  EXPECT_EQ(state->size(), 43u);
  EXPECT_TRUE(std::regex_match(*verifier, alphabet));
  EXPECT_NE(*state, *random_base64url(32));
}

TEST(SignInValues, TheDeviceNameIsCutTrimmedOrTheDefault) {
  ::setenv("COMPUTERNAME", std::string(70, 'x').c_str(), 1);
  EXPECT_EQ(device_name_from_env(), std::string(64, 'x'));
  ::setenv("COMPUTERNAME", "\u3000", 1);
  // U+3000, the ideographic space, is trimmed as white space, which leaves nothing and brings in
  // the default.
  EXPECT_EQ(device_name_from_env(), "Nuvari Desktop");
  ::unsetenv("COMPUTERNAME");
  EXPECT_FALSE(device_name_from_env().empty());  // the host name, or the default
}

TEST(SignInValues, TheTenantIsLeftOutWithoutACode) {
  auto url = build_authorize_url("https://a.test/base/t/x/", "c", "s", "n",
                                 "http://127.0.0.1:1/callback", "a b*~", std::nullopt);
  ASSERT_TRUE(url);
  // The "/t/x/" in the base URL is dropped and not turned into a tenant; that comes from the last
  // argument alone. In the device name the space becomes "+", "*" stays and "~" is escaped.
  EXPECT_EQ(*url,
            "https://a.test/base/auth/desktop/"
            "start?code_challenge=c&code_challenge_method=S256&state=s&nonce=n"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&device_name=a+b*%7E");
}

}  // namespace
}  // namespace nuvari::testing
