/*
 * Drives a running agent over its control connection and checks how it turns a typed organisation
 * code into a remembered connection target. A testbed process answers the agent's lookups and logs
 * them, so most tests compare two things: the word the command returns and the lookup requests it
 * caused. Replies and dialog answers are scripted before the command that uses them, because that
 * command returns only once the lookup and the dialog are over. The last test signs in and checks
 * that requests then go to the chosen target.
 */
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "fakes/testbed_process.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// One test organisation and one agent configured for it, shared by the tests: each test starts
// from an empty request log and no scripted replies.
class OrganizationCodeBlackboxTest : public ::testing::Test {
 protected:
  static constexpr const char* kAcmeUrl = "https://acme.orgs.nuvari.test/t/acme";

  static void SetUpTestSuite() {
    // The order matters: the testbed takes a path inside the sandbox, and the agent is started
    // only once the testbed is ready. If the testbed is not ready, the assertion returns before an
    // agent exists.
    sandbox_ = new AgentSandbox;
    testbed_ = new TestbedProcess(sandbox_->root() / "test-config.json");
    ASSERT_TRUE(testbed_->ready()) << testbed_->error();
    agent_ = new TrayAgent(*sandbox_, {"--hidden-startup"});
    ASSERT_TRUE(agent_->client);
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order of creation, since the agent uses both of the others.
    delete agent_;
    delete testbed_;
    delete sandbox_;
  }
  void SetUp() override {
    ASSERT_NE(agent_, nullptr);
    ASSERT_EQ(testbed_->control("DELETE", "/requests").status, 200);
    ASSERT_EQ(testbed_->control("DELETE", "/replies").status, 200);
  }

  static json connect(ControlClient& client, const std::string& code) {
    // The reply's id is dropped so that the rest can be compared as a whole with `result()`.
    auto answer = client.invoke("connect_with_organization_code", {{"code", code}});
    answer.erase("id");
    return answer;
  }
  static json connect(const std::string& code) { return connect(agent_->control(), code); }
  static json result(const char* word) { return json{{"ok", true}, {"value", {{"result", word}}}}; }
  // Sends `script` to the agent's dialog control and returns the dialogs shown so far; without an
  // argument it only reads them. The list outlives a single test, so tests compare it with a count
  // taken beforehand.
  static json dialogs(json script = json::object()) {
    script["op"] = "dialogs";
    return agent_->control().request(script)["value"];
  }
  // The paths of the tenant lookups the cloud API received.
  static json lookup_paths() {
    json paths = json::array();
    const auto requests = testbed_->control("GET", "/requests?service=api");
    for (const auto& entry : requests.body) {
      if (entry.value("path", "").rfind("/v1/organizations/", 0) == 0) paths.push_back(entry["path"]);
    }
    return paths;
  }
  static std::size_t lookups() { return lookup_paths().size(); }
  // The rule serves a single lookup of "acme", so a later lookup gets the testbed's own reply
  // again.
  static void script_lookup(json rule) {
    rule["service"] = "api";
    rule["path"] = "/v1/organizations/acme/connection";
    rule["times"] = 1;
    ASSERT_EQ(testbed_->control("POST", "/replies", rule).status, 200) << rule.dump();
  }

  // A derived suite uses these same pointers; its own run of `SetUpTestSuite` fills them with a
  // fresh set.
  static AgentSandbox* sandbox_;
  static TestbedProcess* testbed_;
  static TrayAgent* agent_;
};

AgentSandbox* OrganizationCodeBlackboxTest::sandbox_ = nullptr;
TestbedProcess* OrganizationCodeBlackboxTest::testbed_ = nullptr;
TrayAgent* OrganizationCodeBlackboxTest::agent_ = nullptr;

TEST_F(OrganizationCodeBlackboxTest, ATypedCodeIsConfirmedAndBecomesTheTarget) {
  const auto shown_before = dialogs().size();
  dialogs({{"answers", {true}}});
  // Spaces and capitals are deliberate: the lookup path, the dialog text and the remembered target
  // below must all carry plain "acme".
  EXPECT_EQ(connect(" ACME "), result("connected"));
  EXPECT_EQ(lookup_paths(), json::array({"/v1/organizations/acme/connection"}));
  const auto shown = dialogs();
  ASSERT_EQ(shown.size(), shown_before + 1);
  EXPECT_EQ(shown.back(),
            (json{{"title", "接続先の確認"},
                  {"message",
                   "次のサインインで、この接続先につなぎます。\n\nhttps://acme.orgs.nuvari.test/t/acme\n組織コード: acme\n\n"
                   "つなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
                   "心当たりがないときは取り消してください。"},
                  {"confirmLabel", "つなぐ"},
                  {"cancelLabel", "取り消す"}}));
  EXPECT_EQ(agent_->control().invoke("connection_target_status")["value"],
            (json{{"canChangeTarget", true}, {"rememberedTarget", {{"managerUrl", kAcmeUrl}, {"organizationCode", "acme"}}}}));
}

TEST_F(OrganizationCodeBlackboxTest, ResultTable) {
  // Valid JSON of 53 bytes. The oversized row adds 8193 - 53 = 8140 spaces, which JSON permits
  // after a value, so the size alone can make that reply unacceptable.
  const std::string padded = json{{"managerUrl", kAcmeUrl}}.dump();
  struct Row {
    const char* name;
    std::string code;
    json scripted;  // the lookup's reply, or null for the testbed's own
    const char* expected;
    std::size_t lookups;
  };
  // No row gets as far as a dialog, so none scripts an answer. The redirect points to another path
  // that `lookup_paths` would count, so following it to the testbed would make two lookups instead
  // of one. The underscore in "acme_corp" must be refused before any request, hence zero.
  const Row rows[] = {
      {"unknown_code", "nobody", nullptr, "notFound", 1},
      {"rate_limited", "acme", {{"status", 429}, {"body", {{"error", "slow down"}}}}, "rateLimited", 1},
      {"redirect_not_followed", "acme",
       {{"status", 301}, {"headers", {{"location", "https://api.nuvari.test/v1/organizations/globex/connection"}}}},
       "unreachable", 1},
      {"body_over_8192_bytes", "acme", {{"status", 200}, {"body", padded + std::string(8193 - padded.size(), ' ')},
                                        {"headers", {{"content-type", "application/json"}}}},
       "unreachable", 1},
      {"another_code_in_the_path", "acme", {{"status", 200}, {"body", {{"managerUrl", "https://acme.orgs.nuvari.test/t/globex"}}}},
       "unreachable", 1},
      {"a_port", "acme", {{"status", 200}, {"body", {{"managerUrl", "https://acme.orgs.nuvari.test:8443/t/acme"}}}},
       "unreachable", 1},
      {"no_slug", "acme_corp", nullptr, "notFound", 0},
  };
  for (const auto& row : rows) {
    // Clears the previous row's requests, so that the count below belongs to this row alone.
    ASSERT_EQ(testbed_->control("DELETE", "/requests").status, 200);
    if (!row.scripted.is_null()) script_lookup(row.scripted);
    EXPECT_EQ(connect(row.code), result(row.expected)) << row.name;
    EXPECT_EQ(lookups(), row.lookups) << row.name << " " << lookup_paths().dump();
  }
}

TEST_F(OrganizationCodeBlackboxTest, ASecondCallWhileTheDialogIsOpenIsBusy) {
  // The first call stays blocked on its dialog, so it needs a connection apart from the one that
  // sends the second call and the dialog commands.
  auto second_client = ControlClient::connect(sandbox_->control_socket(), agent_->process, seconds(10));
  ASSERT_TRUE(second_client);
  const auto shown_before = dialogs({{"hold", true}}).size();
  auto first = std::async(std::launch::async, [&] { return connect(*second_client, "acme"); });
  // Without this wait the second call could reach the agent first and open the dialog itself.
  ASSERT_TRUE(eventually([&] { return dialogs().size() > shown_before; }));
  EXPECT_EQ(connect("acme"), result("busy"));
  dialogs({{"hold", false}, {"answers", {false}}});
  EXPECT_EQ(first.get(), result("cancelled"));
  // Two calls but one lookup: the busy answer is given without asking the cloud API.
  EXPECT_EQ(lookups(), 1u);
}

TEST_F(OrganizationCodeBlackboxTest, AMachinePolicyMakesItUnavailableWithoutARequest) {
  if (!AgentSandbox::can_write_machine_policy()) GTEST_SKIP() << kMachinePolicyNeedsRoot;
  sandbox_->write_machine_policy({{"managerUrl", "https://corp.orgs.nuvari.test"}});
  EXPECT_EQ(connect("acme"), result("unavailable"));
  // The agent is shared, so the policy must go before another test runs. The check above is an
  // EXPECT, which lets the test reach this line even when it fails.
  std::filesystem::remove(sandbox_->system_root() / "etc" / "nuvari" / "desktop-policy.json");
  EXPECT_EQ(lookups(), 0u);
}

// A suite, and so an agent, of its own: it leaves the agent signed in, where no target may change,
// and the other cases may run in any order.
class OrganizationCodeSignInTest : public OrganizationCodeBlackboxTest {};

TEST_F(OrganizationCodeSignInTest, SignInGoesToTheChosenTargetAndRequestsUseItsBase) {
  dialogs({{"answers", {true}}});
  ASSERT_EQ(connect(" ACME "), result("connected"));
  const auto login = agent_->control().invoke("auth_login");
  ASSERT_EQ(login["ok"], true) << login.dump();
  const auto url = login["value"].get<std::string>();
  const auto sign_in = testbed_->control("POST", "/sign-in", {{"url", url}, {"username", "alice"}, {"deliver", true}});
  ASSERT_EQ(sign_in.status, 200) << sign_in.body.dump();
  // From the agent's start page to the chosen target's sign-in URL.
  const auto sign_in_url = sign_in.body["steps"][1].value("url", std::string());
  EXPECT_EQ(sign_in_url.rfind("https://acme.orgs.nuvari.test/auth/desktop/start?", 0), 0u) << sign_in_url;
  EXPECT_NE(sign_in_url.find("&tenant=acme"), std::string::npos) << sign_in_url;
  // Signed in, and the device sync that the sign-in starts has ended (its notice follows the
  // sign-in's), so that the requests below are the command's alone.
  ASSERT_TRUE(eventually(
      [] {
        // Order counts here: a tray change before the success is ignored. For example, tray then
        // success keeps waiting, while tray, success, tray ends the wait.
        const auto events = agent_->control().request({{"op", "events"}});
        bool signed_in = false;
        for (const auto& event : events["value"]) {
          signed_in = signed_in || event["event"] == "auth-callback-success";
          if (signed_in && event["event"] == "tray-state-changed") return true;
        }
        return false;
      },
      seconds(60)))
      << agent_->control().request({{"op", "events"}}).dump() << sign_in.body.dump();

  // Drops the requests made during sign-in, so the exact comparison of paths below sees just the
  // session request.
  ASSERT_EQ(testbed_->control("DELETE", "/requests").status, 200);
  const auto session = agent_->control().invoke("desktop_session_get");
  ASSERT_EQ(session["ok"], true) << session.dump();
  EXPECT_EQ(session["value"]["organization"]["slug"], "acme");
  json paths = json::array();
  const auto requests = testbed_->control("GET", "/requests?service=manager");
  for (const auto& entry : requests.body) paths.push_back(entry["path"]);
  EXPECT_EQ(paths, json::array({"/api/desktop/v1/session"}));
  // Once signed in, the target is fixed, so even the code already in use is answered as
  // unavailable.
  EXPECT_EQ(connect("acme"), result("unavailable"));
}

}  // namespace
}  // namespace nuvari::testing
