// Another local account against the user's sign-in. Every account can read the sign-in's
// parameters (state, nonce, PKCE challenge, the callback port) on the command lines of the browser
// the agent starts, and every account can reach the loopback listener. Here the other account is
// `nobody`, reaching the listener with curl through setpriv, while the agent (this test's own
// account) signs in against the test organisation.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "agent_session.h"
#include "browser_sign_in.h"
#include "fakes/testbed_process.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/other_account.h"
#include "support/form_encoding.h"
#include "support/url.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

class OtherAccountSignInTest : public ::testing::Test {
 protected:
  enum class Account { kOwn, kOther };

  static void SetUpTestSuite() {
    sandbox_ = new AgentSandbox;
    testbed_ = new TestbedProcess(sandbox_->root() / "test-config.json");
    ASSERT_TRUE(testbed_->ready()) << testbed_->error();
    remember_acme(*sandbox_, *testbed_);
    if (::testing::Test::HasFatalFailure()) return;
    agent_ = new TrayAgent(*sandbox_, {"--hidden-startup"});
    ASSERT_TRUE(agent_->client);
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete testbed_;
    delete sandbox_;
  }
  void SetUp() override {
    ASSERT_NE(agent_, nullptr);
    if (!can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  }

  static std::size_t count(const std::string& event) {
    return count_events(agent_->control(), event);
  }

  // A sign-in started as the page starts it, and the user's browser led from the agent's start page
  // to the sign-in URL: that URL and what its query says, which the other account reads on the
  // browser's command line.
  struct StartedSignIn {
    std::string url;
    std::string state;
    std::string listener;  // http://127.0.0.1:{port}
  };
  static StartedSignIn start_sign_in() {
    const auto login = agent_->control().invoke("auth_login");
    EXPECT_TRUE(login.value("ok", false)) << login.dump();
    const auto start_page = login.value("value", std::string());
    // The start page is the user's alone, and serves once.
    EXPECT_EQ(curl(start_page, Account::kOther).out, "000");
    const auto redirect = curl(start_page, Account::kOwn, "%{http_code} %{redirect_url}");
    EXPECT_EQ(redirect.out.substr(0, 4), "302 ") << redirect.out;
    EXPECT_EQ(curl(start_page, Account::kOwn).out, "404");
    StartedSignIn started{
        redirect.out.substr(std::min<std::size_t>(4, redirect.out.size())), {}, {}};
    auto url = Url::parse(started.url);
    EXPECT_TRUE(url && url->query()) << started.url;
    if (!url || !url->query()) return started;
    for (const auto& [key, value] : parse_form_urlencoded(*url->query())) {
      if (key == "state") started.state = value;
      if (key == "redirect_uri") started.listener = value.substr(0, value.rfind("/callback"));
    }
    return started;
  }

  // `username` through the provider's login page from the sign-in URL: the callback URL the
  // provider sends that browser back to, with a code for this sign-in's state.
  static std::string provider_callback(const std::string& sign_in_url,
                                       const std::string& username) {
    const auto browser =
        testbed_->control("POST", "/sign-in", {{"url", sign_in_url}, {"username", username}});
    EXPECT_EQ(browser.status, 200) << browser.body.dump();
    return browser.body.value("callbackUrl", std::string());
  }

  // The user's own browser, signed in as alice at the organisation, delivering its callback;
  // waits for the sign-in's success.
  static void user_signs_in(const std::string& sign_in_url, std::size_t successes_before) {
    const auto delivered = curl(provider_callback(sign_in_url, "alice"), Account::kOwn);
    EXPECT_EQ(delivered.out, "200") << delivered.err;
    ASSERT_TRUE(
        eventually([&] { return count("auth-callback-success") > successes_before; }, seconds(60)))
        << agent_->control().request({{"op", "events"}}).dump();
    EXPECT_EQ(agent_->control().invoke("auth_get_profile")["value"]["subject"], "acme-user-alice");
  }

  // curl fetching `url` as this test's own account or as the other account (uid and gid 65534,
  // no groups), for at most 30 s: its exit code, and as its output `written` (by default the HTTP
  // status it got, "000" for none).
  static Outcome curl(const std::string& url, Account account,
                      const std::string& written = "%{http_code}") {
    std::vector<std::string> arguments = {"curl", "-q",        "-sS", "--max-time", "30",
                                          "-o",   "/dev/null", "-w",  written,      url};
    if (account == Account::kOther) {
      arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
      arguments.erase(arguments.begin());
    }
    const std::string program = account == Account::kOther ? "/usr/bin/setpriv" : "/usr/bin/curl";
    return wait_agent(
        spawn_agent(*sandbox_, arguments, {std::nullopt, std::nullopt, program, "curl-"}));
  }

  // Runs the bash `script` (with `arguments` as $0...) as the other account until it prints
  // "ready", then lets the user sign in while it goes on, and ends it.
  static void user_signs_in_beside(const std::string& sign_in_url, std::size_t successes_before,
                                   const std::string& script,
                                   const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        "bash", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto other =
        spawn_agent(*sandbox_, command, {std::nullopt, std::nullopt, "/usr/bin/setpriv", "other-"});
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(eventually([&] { return read_whole_file(other.out_path) == "ready\n"; }))
        << read_whole_file(other.err_path);
    user_signs_in(sign_in_url, successes_before);
    signal_child(other.pid, SIGKILL);
    (void)wait_agent(other);
  }

  static AgentSandbox* sandbox_;
  static TestbedProcess* testbed_;
  static TrayAgent* agent_;
};

AgentSandbox* OtherAccountSignInTest::sandbox_ = nullptr;
TestbedProcess* OtherAccountSignInTest::testbed_ = nullptr;
TrayAgent* OtherAccountSignInTest::agent_ = nullptr;

TEST_F(OtherAccountSignInTest, AnotherAccountsCallbackWithACodeForThisStateDoesNotSignIn) {
  const auto successes = count("auth-callback-success");
  const auto errors = count("auth-callback-error");
  const auto started = start_sign_in();
  // Bob signs in at the organisation with alice's parameters: a code the agent could redeem.
  const auto theirs = provider_callback(started.url, "bob");
  ASSERT_EQ(theirs.rfind(started.listener + "/callback?", 0), 0u) << theirs;
  const auto delivered = curl(theirs, Account::kOther);
  EXPECT_NE(delivered.exit_code, 0);  // closed unread, without a page
  EXPECT_EQ(delivered.out, "000");
  EXPECT_EQ(count("auth-callback-success"), successes);
  EXPECT_EQ(count("auth-callback-error"), errors);
  user_signs_in(started.url, successes);
  EXPECT_EQ(count("auth-callback-error"), errors);
}

TEST_F(OtherAccountSignInTest, ErrorAndWrongStateCallbacksLeaveTheWaitRunning) {
  const auto successes = count("auth-callback-success");
  const auto errors = count("auth-callback-error");
  const auto started = start_sign_in();
  // The state is base64url: it goes into a query as it is.
  const auto theirs =
      curl(started.listener +
               "/callback?error=access_denied&error_description=stolen&state=" + started.state,
           Account::kOther);
  EXPECT_NE(theirs.exit_code, 0);
  EXPECT_EQ(theirs.out, "000");
  // What any page in the user's own browser could send: answered with the refusal page.
  for (const std::string query :
       {"error=access_denied&state=not-this-one", "code=c&iss=x", "state=not-this-one&code=c"}) {
    const auto own = curl(started.listener + "/callback?" + query, Account::kOwn);
    EXPECT_EQ(own.exit_code, 0) << query << own.err;
    EXPECT_EQ(own.out, "400") << query;
  }
  EXPECT_EQ(count("auth-callback-error"), errors);
  EXPECT_EQ(count("auth-callback-success"), successes);
  user_signs_in(started.url, successes);
  EXPECT_EQ(count("auth-callback-error"), errors);
}

TEST_F(OtherAccountSignInTest, IdleConnectionsOfAnotherAccountDoNotDelayTheUsersCallback) {
  const auto successes = count("auth-callback-success");
  const auto started = start_sign_in();
  const auto port = started.listener.substr(started.listener.rfind(':') + 1);
  // 40 connections that never send a byte, held open until the end of the test: read one after
  // another, each for the agent's 5 s request limit, they would hold the user's callback back for
  // more than three minutes, far beyond curl's 30 s.
  user_signs_in_beside(started.url, successes,
                       "for i in $(seq 40); do exec {fd}<>/dev/tcp/127.0.0.1/$0 || exit 1; done; "
                       "echo ready; exec sleep 600",
                       {port});
}

TEST_F(OtherAccountSignInTest,
       AFloodOfAnotherAccountsConnectionsDoesNotKeepTheUsersCallbackUnread) {
  const auto successes = count("auth-callback-success");
  const auto started = start_sign_in();
  const auto port = started.listener.substr(started.listener.rfind(':') + 1);
  // 300 connections in a burst, each opened again as soon as the agent has closed it: every one
  // costs the agent a look-up of its owner, and more keep coming while it looks.
  user_signs_in_beside(
      started.url, successes,
      R"(fds=(); for i in $(seq 300); do exec {fd}<>"/dev/tcp/127.0.0.1/$0" || exit 1; fds+=("$fd"); done
          echo ready
          while :; do for i in "${!fds[@]}"; do
            fd=${fds[i]}; read -r -u "$fd"; exec {fd}>&-
            exec {fd}<>"/dev/tcp/127.0.0.1/$0" || exit 0; fds[i]=$fd
          done; done)",
      {port});
}

}  // namespace
}  // namespace nuvari::testing
