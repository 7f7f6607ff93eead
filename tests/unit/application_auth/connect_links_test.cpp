/*
 * Checks how a nuvari-v2 connect link is judged and what is then done with it. The first tests are
 * pure: they pass link strings or parsed URLs to the validation, query and message functions and
 * compare what comes back. The ConnectLinkFlowTest cases script a policy, an answer or a stored
 * setting, run handle_connect_link against the fixture's environment, and then read the dialogs,
 * log lines, panel count and settings it left.
 */
#include "application/auth/connect_links.h"

#include <gtest/gtest.h>

#include "application/auth/connect_confirmation.h"
#include "connection_environment_double.h"
#include "support/form_encoding.h"

namespace nuvari {
namespace {

using testing::LogLine;

// Equals the organization_domain that the fixture puts in its environment, so the tables and the
// flow tests accept the same hosts.
constexpr const char* kLinkDomain = "orgs.nuvari.test";

// Both values are form-encoded, so a `?`, `#` or `&` inside a manager stays part of the value
// instead of splitting the link. An absent organization leaves the parameter out, while an empty
// one sends `organization=`; the two give different results.
ConnectLinkValidation validate(const std::string& manager, std::optional<std::string> organization = std::nullopt) {
  std::string link = "nuvari-v2://connect?manager=" + form_urlencode(manager);
  if (organization) link += "&organization=" + form_urlencode(*organization);
  return validate_connect_link(link, kLinkDomain);
}

// Returns the variant rather than ConnectTarget, so that a table row can be compared with a whole
// validation result.
ConnectLinkValidation target(std::string url, std::optional<std::string> code) {
  return ConnectTarget{std::move(url), std::move(code)};
}
ConnectLinkValidation rejected(std::string reason) { return ConnectLinkRejected{std::move(reason)}; }

TEST(ConnectLink, ProposesTheManagerAndItsOrganisation) {
  struct Case {
    const char* name;
    std::string manager;
    std::optional<std::string> organization;
    ConnectLinkValidation expected;
  };
  const std::string acme = "https://acme.orgs.nuvari.test/t/acme";
  // An accepted manager comes back normalised: port 443, a trailing slash, the query and the
  // fragment are dropped. The path is either the root or /t/ with a lower-case code, and an
  // organization sent beside a path code has to match it after trimming and lower-casing. That
  // folding goes beyond ASCII: U+212A, the Kelvin sign, becomes k. The host needs a label before
  // the domain, and "acme.evilorgs.nuvari.test" shows why the dot counts: it ends with the bare
  // text "orgs.nuvari.test".
  const Case cases[] = {
      {"path_code", acme, std::nullopt, target(acme, "acme")},
      {"same_code_typed_loudly", acme, " ACME ", target(acme, "acme")},
      {"kelvin_sign_is_k", "https://kilo.orgs.nuvari.test/t/kilo", "\u212Ailo",
       target("https://kilo.orgs.nuvari.test/t/kilo", "kilo")},
      {"other_code", acme, "other", rejected("organization does not match the manager path")},
      {"root_path_with_code", "https://acme.orgs.nuvari.test/", "acme", target("https://acme.orgs.nuvari.test", "acme")},
      {"root_path_without_code", "https://acme.orgs.nuvari.test", std::nullopt,
       target("https://acme.orgs.nuvari.test", std::nullopt)},
      {"trailing_slash_query_fragment", "https://acme.orgs.nuvari.test/t/acme/?x=1#f", std::nullopt, target(acme, "acme")},
      {"default_port", "https://acme.orgs.nuvari.test:443/t/acme", std::nullopt, target(acme, "acme")},
      {"empty_code", acme, "", rejected("organization is invalid")},
      {"leading_dash", acme, "-acme", rejected("organization is invalid")},
      {"http", "http://acme.orgs.nuvari.test/t/acme", std::nullopt, rejected("manager is not https")},
      {"no_url", "acme", std::nullopt, rejected("manager is not https")},
      {"user_name", "https://u@acme.orgs.nuvari.test/t/acme", std::nullopt, rejected("manager is not allowed")},
      {"port", "https://acme.orgs.nuvari.test:8443/t/acme", std::nullopt, rejected("manager is not allowed")},
      {"bare_domain", "https://orgs.nuvari.test/t/acme", std::nullopt, rejected("manager is not allowed")},
      {"foreign_domain", "https://acme.example.com/t/acme", std::nullopt, rejected("manager is not allowed")},
      {"lookalike_domain", "https://acme.evilorgs.nuvari.test/t/acme", std::nullopt, rejected("manager is not allowed")},
      {"other_path", "https://acme.orgs.nuvari.test/o/acme", std::nullopt, rejected("manager is not allowed")},
      {"upper_case_path_code", "https://acme.orgs.nuvari.test/t/Acme", std::nullopt, rejected("manager is not allowed")},
      {"deeper_path", "https://acme.orgs.nuvari.test/t/acme/x", std::nullopt, rejected("manager is not allowed")},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.manager, c.organization), c.expected) << c.name;
}

TEST(ConnectLink, OtherLinksAreNoConnectLinks) {
  const std::pair<const char*, ConnectLinkValidation> cases[] = {
      {"nuvari-v2://oauth-return?code=x", NotAConnectLink{}},
      {"nuvari-v2://Connect?manager=https%3A%2F%2Facme.orgs.nuvari.test", NotAConnectLink{}},
      {"https://connect?manager=x", NotAConnectLink{}},
      {"NUVARI-V2://connect", rejected("manager is missing")},
      {"nuvari-v2://connect?Manager=https%3A%2F%2Facme.orgs.nuvari.test", rejected("manager is missing")},
      {"nuvari-v2://connect?manager=https%3A%2F%2F%5B%3A%3A1", rejected("manager is not https")},
      {"nuvari-v2://conn ect", rejected("invalid url")},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(validate_connect_link(link, kLinkDomain), expected) << link;
}

TEST(ConnectLink, AConnectLinkIsOneThatIsValidatedAsOneValidOrNot) {
  // True means "meant as a connect link", not "acceptable": the http manager, the missing manager
  // and the unparsable link all count.
  const std::pair<const char*, bool> cases[] = {
      {"nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test", true},
      {"nuvari-v2://connect?manager=http%3A%2F%2Facme.orgs.nuvari.test", true},
      {"NUVARI-V2://connect", true},
      {"nuvari-v2://conn ect", true},
      {"nuvari-v2://oauth-return?code=x", false},
      {"nuvari-v2://Connect?manager=https%3A%2F%2Facme.orgs.nuvari.test", false},
      {"https://connect?manager=x", false},
  };
  for (const auto& [link, expected] : cases) {
    EXPECT_EQ(is_connect_link(link), expected) << link;
    // Ties the quick check to the full validation, so a change to one that is not made in the
    // other fails here.
    EXPECT_EQ(is_connect_link(link), !std::holds_alternative<NotAConnectLink>(validate_connect_link(link, kLinkDomain)))
        << link;
  }
}

TEST(ConnectLink, QueryParamTakesTheFirstDecodedPair) {
  // `m%61nager` decodes to `manager`, so three pairs carry that name and the first one wins. In
  // its value `+` becomes a space and `%2F` a slash.
  auto url = Url::parse("nuvari-v2://connect?a=1&manager=x+y%2Fz&manager=second&m%61nager=third&empty=");
  ASSERT_TRUE(url);
  EXPECT_EQ(query_param(*url, "manager"), "x y/z");
  // A parameter that is present but empty gives "", which callers can tell from the nullopt of an
  // absent one.
  EXPECT_EQ(query_param(*url, "empty"), "");
  EXPECT_EQ(query_param(*url, "organization"), std::nullopt);
  auto bare = Url::parse("nuvari-v2://connect");
  ASSERT_TRUE(bare);
  EXPECT_EQ(query_param(*bare, "manager"), std::nullopt);
}

TEST(ConnectLink, ConfirmMessageShowsTheTarget) {
  EXPECT_EQ(connect_confirm_message({"https://acme.orgs.nuvari.test/t/acme", "acme"}),
            "次のサインインで、この接続先につなぎます。\n\nhttps://acme.orgs.nuvari.test/t/acme\n組織コード: acme\n\n"
            "つなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
            "心当たりがないときは取り消してください。");
  // Without a code its whole line disappears, rather than showing a label with nothing after it.
  EXPECT_EQ(connect_confirm_message({"https://acme.orgs.nuvari.test", std::nullopt}),
            "次のサインインで、この接続先につなぎます。\n\nhttps://acme.orgs.nuvari.test\n\n"
            "つなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
            "心当たりがないときは取り消してください。");
}

class ConnectLinkFlowTest : public testing::ConnectionEnvironmentTest {};

TEST_F(ConnectLinkFlowTest, AConfirmedLinkIsStoredLoggedAndShowsThePanelOnce) {
  // Has to be set before the link is handled, because the dialog double takes its answer during
  // the call.
  answers_ = {true};
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme");
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "接続先の確認");
  EXPECT_EQ(dialogs_[0].confirm_label, "つなぐ");
  EXPECT_EQ(dialogs_[0].cancel_label, "取り消す");
  EXPECT_EQ(setting("lastManagerUrl"), "https://acme.orgs.nuvari.test/t/acme");
  EXPECT_EQ(setting("lastOrganizationCode"), "acme");
  // Comparing the whole vector also proves that nothing else was logged.
  EXPECT_EQ(logs_, (std::vector<LogLine>{{"Connect link received",
                                          FreeJson{{"managerUrl", "https://acme.orgs.nuvari.test/t/acme"},
                                                   {"applied", true}}}}));
  EXPECT_EQ(panels_shown_, 1);
}

TEST_F(ConnectLinkFlowTest, ATargetWithoutCodeForgetsTheStoredCode) {
  // If this older code survived, the new manager would be paired with the code of a different
  // organisation.
  put("lastOrganizationCode", "old");
  answers_ = {true};
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  EXPECT_EQ(setting("lastManagerUrl"), "https://acme.orgs.nuvari.test");
  EXPECT_EQ(setting("lastOrganizationCode"), std::nullopt);
}

TEST_F(ConnectLinkFlowTest, ACancelledLinkWritesNothing) {
  answers_ = {false};
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test%2Ft%2Facme");
  EXPECT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(setting("lastManagerUrl"), std::nullopt);
  EXPECT_EQ(logs_, (std::vector<LogLine>{{"Connect link received",
                                          FreeJson{{"managerUrl", "https://acme.orgs.nuvari.test/t/acme"},
                                                   {"applied", false}}}}));
  // The panel follows the dialog and not the answer: it is shown after a cancel too, while the
  // tests whose link reaches no dialog expect 0.
  EXPECT_EQ(panels_shown_, 1);
}

TEST_F(ConnectLinkFlowTest, ARejectedLinkIsLoggedWithItsReasonAndLeavesThePanelAlone) {
  handle_connect_link(environment(), "nuvari-v2://connect?manager=http%3A%2F%2Facme.orgs.nuvari.test");
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_EQ(logs_, (std::vector<LogLine>{{"Connect link received", FreeJson{{"rejected", "manager is not https"}}}}));
  EXPECT_EQ(panels_shown_, 0);
}

TEST_F(ConnectLinkFlowTest, OtherLinksAreIgnoredSilently) {
  handle_connect_link(environment(), "nuvari-v2://oauth-return?code=x");
  handle_connect_link(environment(), "nuvari-v2://Connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  EXPECT_TRUE(dialogs_.empty());
  // Unlike a rejected link, a link of another kind leaves no trace in the log.
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(panels_shown_, 0);
}

TEST_F(ConnectLinkFlowTest, APolicyOrASignedInOrganisationAllowsNoChange) {
  // A manager fixed by policy blocks the link before any dialog, even though the link itself is
  // valid.
  policy_.manager_url = "https://corp.orgs.nuvari.test";
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  policy_ = {std::nullopt, "   "};  // a blank value forbids nothing
  // The policy was replaced just above, so the second refusal comes from the active organization
  // profile alone.
  put("activeProfile", "organization");
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  EXPECT_TRUE(dialogs_.empty());
  // Both refusals log the target with `applied` false, the same form a cancelled dialog gives.
  const LogLine not_applied{"Connect link received",
                            FreeJson{{"managerUrl", "https://acme.orgs.nuvari.test"}, {"applied", false}}};
  EXPECT_EQ(logs_, (std::vector<LogLine>{not_applied, not_applied}));
  EXPECT_EQ(panels_shown_, 0);
  EXPECT_EQ(setting("lastManagerUrl"), std::nullopt);
}

TEST_F(ConnectLinkFlowTest, APolicyThatAppearsDuringTheDialogKeepsTheTarget) {
  answers_ = {true};
  // Runs inside the confirm callback, before the answer is returned. The policy therefore allows
  // the change when the dialog opens and forbids it when the user agrees, so the handler must read
  // it again after the answer.
  on_dialog_ = [this] { policy_.organization_code = "corp"; };
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  EXPECT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(setting("lastManagerUrl"), std::nullopt);
  EXPECT_EQ(logs_.at(0).context, (FreeJson{{"managerUrl", "https://acme.orgs.nuvari.test"}, {"applied", false}}));
}

TEST_F(ConnectLinkFlowTest, ADialogThatCannotBeShownIsLoggedAsNotSaved) {
  // Makes confirm return an error instead of false. The log then has a fixed reason, without the
  // target or the dialog's own message, and the panel still appears.
  dialog_error_ = "the dialog could not be shown: the application is ending";
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  EXPECT_EQ(logs_, (std::vector<LogLine>{{"Connect link received", FreeJson{{"rejected", "could not save"}}}}));
  EXPECT_EQ(panels_shown_, 1);
}

TEST_F(ConnectLinkFlowTest, ALinkDuringAnotherAttemptIsIgnored) {
  {
    // Held until the inner braces close. The first link meets a running attempt; the second is
    // handled after `other` is destroyed.
    auto other = ConnectionAttempt::begin();
    ASSERT_TRUE(other);
    handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
    // The context is nullopt: nothing from the ignored link is logged.
    EXPECT_EQ(logs_, (std::vector<LogLine>{{"Connect link ignored: another connection is in progress", std::nullopt}}));
    EXPECT_EQ(panels_shown_, 0);
    EXPECT_TRUE(dialogs_.empty());
  }
  // The attempt is over: the next link gets its dialog.
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  // No answer is scripted, so this dialog counts as cancelled; only its appearance matters here.
  EXPECT_EQ(dialogs_.size(), 1u);
}

}  // namespace
}  // namespace nuvari
