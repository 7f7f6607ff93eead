/*
 * Drives connect links through a running agent and checks three traces of each: the line in
 * app.log, the confirmation dialog and how often the panel was shown. A link arrives as a launch
 * argument or through a second launch that hands it over and exits. Dialogs are answered by script
 * over the control connection, so answers or a hold must be set before the link is sent. Log lines
 * pile up within a test, and waiting for the next count is how a test knows that a link has been
 * dealt with.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The manager URL is percent-encoded as a query value: %3A is the colon and %2F the slash, which
// gives kAcmeUrl below.
constexpr const char* kAcmeLink = "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme";

// The agent with the test organisation domain; the links' lines of app.log and the dialogs shown.
class ConnectLinkTest : public ::testing::Test {
 protected:
  static constexpr const char* kAcmeUrl = "https://acme.orgs.nuvari.test/t/acme";

  // Runs before a test starts its agent, so that the agent finds the domain in its configuration.
  void SetUp() override { sandbox_.extend_test_config({{"organizationDomain", "orgs.nuvari.test"}}); }

  // Reads the log anew at each call and keeps the lines whose message begins with "Connect link",
  // in the order of the log.
  std::vector<json> link_lines() const {
    std::vector<json> lines;
    for (const auto& line : sandbox_.app_log()) {
      if (line.value("message", "").rfind("Connect link", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  // At least, not exactly, `count`: a surplus line ends the wait as well, so tests that care check
  // the size afterwards.
  bool has_link_lines(std::size_t count) const { return link_lines().size() >= count; }

  // Sends `script` with the operation added and answers the dialogs shown so far. Without a script
  // it only reads that list; "answers" sets the replies, also for a dialog already open, and
  // "hold" keeps the next one open.
  static json dialogs(TrayAgent& agent, json script = json::object()) {
    script["op"] = "dialogs";
    return agent.control().request(script)["value"];
  }

  // A second launch that hands `link` over to the running agent.
  void second_launch(const std::string& link) {
    AgentProcess second(sandbox_, {link});
    EXPECT_EQ(second.wait(seconds(30)), 0) << second.standard_error();
  }

  AgentSandbox sandbox_;
};

// The whole dialog is compared, so a change to any of its texts has to be made here too.
const json kExpectedDialog{
    {"title", "接続先の確認"},
    {"message",
     "次のサインインで、この接続先につなぎます。\n\nhttps://acme.orgs.nuvari.test/t/acme\n組織コード: acme\n\n"
     "つなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
     "心当たりがないときは取り消してください。"},
    {"confirmLabel", "つなぐ"},
    {"cancelLabel", "取り消す"}};

TEST_F(ConnectLinkTest, ALinkAtLaunchShowsTheDialogAndThePanelOnce) {
  TrayAgent agent(sandbox_, {"--hidden-startup", kAcmeLink});
  ASSERT_TRUE(agent.client);
  // Nothing scripted an answer before the dialog: it counts as cancelled.
  ASSERT_TRUE(eventually([&] { return has_link_lines(1); }));
  EXPECT_EQ(dialogs(agent), json::array({kExpectedDialog}));
  const auto lines = link_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["message"], "Connect link received");
  EXPECT_EQ(lines[0]["context"], (json{{"applied", false}, {"managerUrl", kAcmeUrl}}));
  // The agent started hidden, so the one showing counted here comes from the link.
  ASSERT_TRUE(eventually([&] { return agent.control().window_state()["showCount"] == 1; }));
  EXPECT_EQ(agent.control().window_state()["visible"], true);
  EXPECT_EQ(agent.control().invoke("connection_target_status")["value"],
            (json{{"canChangeTarget", true}, {"rememberedTarget", nullptr}}));
}

TEST_F(ConnectLinkTest, ASecondLaunchCarriesTheLinkToTheRunningAgent) {
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  // Set before the link is sent, since a dialog without a scripted answer counts as cancelled.
  dialogs(agent, {{"answers", {true}}});
  second_launch(kAcmeLink);
  ASSERT_TRUE(eventually([&] { return has_link_lines(1); }));
  EXPECT_EQ(dialogs(agent), json::array({kExpectedDialog}));
  EXPECT_EQ(link_lines()[0]["context"], (json{{"applied", true}, {"managerUrl", kAcmeUrl}}));
  EXPECT_EQ(agent.control().invoke("connection_target_status")["value"],
            (json{{"canChangeTarget", true}, {"rememberedTarget", {{"managerUrl", kAcmeUrl}, {"organizationCode", "acme"}}}}));
  // Once, after the user's answer: the launch that carried the link leaves the panel to it.
  ASSERT_TRUE(eventually([&] { return agent.control().window_state()["showCount"] == 1; }));
}

// A page that opens links again and again must not keep popping the panel up: a link that is
// rejected, ignored while another one waits for its answer, or refused by the machine's policy
// leaves it hidden. Only the user's answer shows it.
TEST_F(ConnectLinkTest, RefusedAndIgnoredLinksLeaveThePanelHidden) {
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  const auto expect_hidden = [&](const char* after) {
    const auto state = agent.control().window_state();
    EXPECT_EQ(state["showCount"], 0) << after;
    EXPECT_EQ(state["visible"], false) << after;
  };

  second_launch("nuvari-v2://connect?manager=http%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme");
  ASSERT_TRUE(eventually([&] { return has_link_lines(1); }));
  EXPECT_EQ(link_lines()[0]["context"], (json{{"rejected", "manager is not https"}}));
  expect_hidden("a rejected link");

  dialogs(agent, {{"hold", true}});
  second_launch(kAcmeLink);
  // The second link may only go out once the first one's dialog is open; otherwise nothing would
  // be in progress to ignore it for.
  ASSERT_TRUE(eventually([&] { return dialogs(agent).size() == 1; }));
  second_launch("nuvari-v2://connect?manager=https%3A%2F%2Fglobex.orgs.nuvari.test");
  ASSERT_TRUE(eventually([&] { return has_link_lines(2); }));
  EXPECT_EQ(link_lines()[1]["message"], "Connect link ignored: another connection is in progress");
  expect_hidden("an ignored link");

  // Answers the held dialog. Its log line comes only now, which is why the first acme link is
  // third in the log, after the ignored one.
  dialogs(agent, {{"answers", {false}}});
  ASSERT_TRUE(eventually([&] { return has_link_lines(3); }));
  EXPECT_EQ(link_lines()[2]["context"], (json{{"applied", false}, {"managerUrl", kAcmeUrl}}));
  ASSERT_TRUE(eventually([&] { return agent.control().window_state()["showCount"] == 1; }));

  // Skips the policy part only; the checks above have already run by then.
  if (!AgentSandbox::can_write_machine_policy()) GTEST_SKIP() << kMachinePolicyNeedsRoot;
  sandbox_.write_machine_policy({{"managerUrl", "https://corp.orgs.nuvari.test"}});
  second_launch(kAcmeLink);
  ASSERT_TRUE(eventually([&] { return has_link_lines(4); }));
  EXPECT_EQ(link_lines()[3]["context"], (json{{"applied", false}, {"managerUrl", kAcmeUrl}}));
  // A link refused by the policy logs the same context as a cancelled one. The dialog count, still
  // 1 from the held link, shows that the user was not asked.
  EXPECT_EQ(dialogs(agent).size(), 1u);
  EXPECT_EQ(agent.control().window_state()["showCount"], 1) << "a link the policy refuses";
}

TEST_F(ConnectLinkTest, RejectedLinksAreLoggedWithTheirReasonsAndOtherLinksAreIgnored) {
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  // Each first value is appended to "manager=", so a row can add another parameter after it, as
  // the two with "&organization=" do. The rows cover the scheme, a foreign domain, the bare
  // organisation domain, a port, a capital letter in the path and both organisation errors.
  const std::pair<std::string, std::string> rejected[] = {
      {"http%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme", "manager is not https"},
      {"https%3A%2F%2Facme.example.com%2Ft%2Facme", "manager is not allowed"},
      {"https%3A%2F%2Forgs.nuvari.test", "manager is not allowed"},
      {"https%3A%2F%2Facme.orgs.nuvari.test%3A8443%2Ft%2Facme", "manager is not allowed"},
      {"https%3A%2F%2Facme.orgs.nuvari.test%2Ft%2FAcme", "manager is not allowed"},
      {"https%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme&organization=other", "organization does not match the manager path"},
      {"https%3A%2F%2Facme.orgs.nuvari.test&organization=-acme", "organization is invalid"},
  };
  // Neither another action nor "Connect" with a capital may leave a line. If both did, the total
  // at the end would be 9 instead of the table's 7.
  second_launch("nuvari-v2://oauth-return?code=x");
  second_launch("nuvari-v2://Connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  std::size_t count = 0;
  for (const auto& [manager, reason] : rejected) {
    second_launch("nuvari-v2://connect?manager=" + manager);
    ++count;
    ASSERT_TRUE(eventually([&] { return has_link_lines(count); })) << reason;
    EXPECT_EQ(link_lines().back()["context"], (json{{"rejected", reason}})) << manager;
  }
  EXPECT_EQ(link_lines().size(), std::size(rejected));
  EXPECT_EQ(dialogs(agent), json::array());
}

TEST_F(ConnectLinkTest, TwoLinksAtOnceGiveOneDialog) {
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  dialogs(agent, {{"hold", true}});
  second_launch(kAcmeLink);
  ASSERT_TRUE(eventually([&] { return dialogs(agent).size() == 1; }));
  second_launch("nuvari-v2://connect?manager=https%3A%2F%2Fglobex.orgs.nuvari.test");
  ASSERT_TRUE(eventually([&] { return has_link_lines(1); }));
  EXPECT_EQ(link_lines()[0]["message"], "Connect link ignored: another connection is in progress");
  // Reading a missing member gives null here, so this holds for a line without a context as well.
  EXPECT_EQ(link_lines()[0]["context"], nullptr);
  dialogs(agent, {{"answers", {true}}});
  ASSERT_TRUE(eventually([&] { return has_link_lines(2); }));
  EXPECT_EQ(link_lines()[1]["context"], (json{{"applied", true}, {"managerUrl", kAcmeUrl}}));
  EXPECT_EQ(dialogs(agent).size(), 1u);
}

TEST_F(ConnectLinkTest, AnAgentAskedToExitWithADialogOpenEnds) {
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  dialogs(agent, {{"hold", true}});
  second_launch(kAcmeLink);
  // The dialog must be open before the exit is requested, and no answer is ever scripted: the
  // agent has to end with it still waiting.
  ASSERT_TRUE(eventually([&] { return dialogs(agent).size() == 1; }));
  agent.control().request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(agent.process.wait(seconds(20)), 0) << agent.process.standard_error();
}

}  // namespace
}  // namespace nuvari::testing
