/*
 * Connecting by a typed organization code is tested from text normalisation up to the stored
 * settings. A code is normalised, checked as a slug, looked up, matched against the address found,
 * confirmed in a dialog and then remembered. The fixture supplies the lookup result, the dialog
 * answers and the policy, and records the lookups, dialogs and log lines that the tests examine.
 * Connection attempts exclude one another, and connect links share that exclusion with typed
 * codes.
 */
#include "application/auth/organization_code.h"

#include <future>

#include <gtest/gtest.h>

#include "application/auth/connect_confirmation.h"
#include "application/auth/connect_links.h"
#include "connection_environment_double.h"

namespace nuvari {
namespace {

// The base domain below which a code's host must lie: code "acme" belongs to
// "acme.orgs.nuvari.test".
constexpr const char* kDomain = "orgs.nuvari.test";

// Wraps a plain outcome so that it compares with what connect() returns, which can also be an
// error.
Result<ConnectResult> success(ConnectResult result) { return result; }

// Lower-casing follows Unicode rather than ASCII: the Kelvin sign U+212A becomes a plain "k",
// U+0130 becomes "i" plus a combining dot, and a capital sigma at the end of a word takes its
// final form. Normalising does not validate, so "acme_corp" passes through here and is refused
// later by the slug check.
TEST(OrganizationCode, NormalisesByTrimmingAndUnicodeLowerCasing) {
  const std::pair<const char*, const char*> cases[] = {
      {" ACME ", "acme"},
      {"\u3000Acme-1\t\n", "acme-1"},
      {"\u212Aelvin", "kelvin"},
      {"\u0130", "i\u0307"},
      {"ΟΔΟΣ", "οδος"},
      {"", ""},
      {"acme_corp", "acme_corp"},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(normalize_organization_code(typed), expected) << typed;
}

// The address found must name the code twice, as host label and as "/t/" segment, over HTTPS on
// the default port. Port 443 written out is accepted because it means the same address; 8443 is
// not. Any other address counts as unreachable, so a lookup cannot send the user to a different
// organization's server.
TEST(OrganizationCode, AcceptsOnlyTheCodesOwnAddress) {
  using Outcome = std::variant<ConnectTarget, ConnectResult>;
  const std::string acme = "https://acme.orgs.nuvari.test/t/acme";
  const std::pair<TenantLookupResult, Outcome> cases[] = {
      {TenantFound{acme}, ConnectTarget{acme, "acme"}},
      {TenantFound{" https://acme.orgs.nuvari.test/t/acme/?q#f "}, ConnectTarget{acme, "acme"}},
      {TenantFound{"https://acme.orgs.nuvari.test:443/t/acme"}, ConnectTarget{acme, "acme"}},
      {TenantFound{"https://acme.orgs.nuvari.test/t/other"}, ConnectResult::kUnreachable},
      {TenantFound{"https://acme.orgs.nuvari.test"}, ConnectResult::kUnreachable},
      {TenantFound{"https://acme.orgs.nuvari.test:8443/t/acme"}, ConnectResult::kUnreachable},
      {TenantFound{"http://acme.orgs.nuvari.test/t/acme"}, ConnectResult::kUnreachable},
      {TenantFound{"https://acme.example.com/t/acme"}, ConnectResult::kUnreachable},
      {TenantFound{"https://orgs.nuvari.test/t/acme"}, ConnectResult::kUnreachable},
      {TenantFound{"not a url"}, ConnectResult::kUnreachable},
      {TenantNotFound{}, ConnectResult::kNotFound},
      {TenantRateLimited{}, ConnectResult::kRateLimited},
      {TenantLookupFailed{}, ConnectResult::kUnreachable},
  };
  for (const auto& [lookup, expected] : cases) {
    // Null for the outcomes that carry no URL, in which case the failure message shows an empty
    // text.
    const auto* found = std::get_if<TenantFound>(&lookup);
    EXPECT_EQ(target_from_tenant_lookup("acme", lookup, kDomain), expected) << (found ? found->manager_url : "");
  }
}

class OrganizationCodeTest : public testing::ConnectionEnvironmentTest {
 protected:
  Result<ConnectResult> connect(std::string_view code) { return connect_with_organization_code(environment(), code); }
};

TEST_F(OrganizationCodeTest, ATypedCodeIsLookedUpConfirmedAndRemembered) {
  lookup_result_ = TenantFound{"https://acme.orgs.nuvari.test/t/acme"};
  answers_ = {true};
  EXPECT_EQ(connect(" ACME "), success(ConnectResult::kConnected));
  EXPECT_EQ(lookups_, std::vector<std::string>{"acme"});
  ASSERT_EQ(dialogs_.size(), 1u);
  // The dialog must show the same target that is stored below, so the user confirms the address
  // that will really be used.
  EXPECT_EQ(dialogs_[0].message, connect_confirm_message({"https://acme.orgs.nuvari.test/t/acme", "acme"}));
  EXPECT_EQ(setting("lastManagerUrl"), "https://acme.orgs.nuvari.test/t/acme");
  EXPECT_EQ(setting("lastOrganizationCode"), "acme");
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(panels_shown_, 0);
}

// The refused codes are given a good lookup result and a "yes" answer, so a missing slug check
// would show up as a connection. Their lookup count of 0 shows that the refusal comes before any
// request.
TEST_F(OrganizationCodeTest, ResultTable) {
  struct Case {
    const char* name;
    std::string code;
    TenantLookupResult lookup;
    std::vector<bool> answers;
    ConnectResult expected;
    std::size_t lookups;
  };
  const TenantFound acme{"https://acme.orgs.nuvari.test/t/acme"};
  const Case cases[] = {
      {"not_found", "acme", TenantNotFound{}, {}, ConnectResult::kNotFound, 1},
      {"rate_limited", "acme", TenantRateLimited{}, {}, ConnectResult::kRateLimited, 1},
      {"failed", "acme", TenantLookupFailed{}, {}, ConnectResult::kUnreachable, 1},
      {"other_code_in_path", "acme", TenantFound{"https://acme.orgs.nuvari.test/t/other"}, {},
       ConnectResult::kUnreachable, 1},
      {"port", "acme", TenantFound{"https://acme.orgs.nuvari.test:8443/t/acme"}, {}, ConnectResult::kUnreachable, 1},
      {"cancelled", "acme", acme, {false}, ConnectResult::kCancelled, 1},
      {"underscore", "acme_corp", acme, {true}, ConnectResult::kNotFound, 0},
      {"leading_dash", "-acme", acme, {true}, ConnectResult::kNotFound, 0},
      {"empty", "  ", acme, {true}, ConnectResult::kNotFound, 0},
      {"too_long", std::string(51, 'a'), acme, {true}, ConnectResult::kNotFound, 0},
  };
  for (const auto& c : cases) {
    // The fixture lives through the whole table, so the recorded lookups are cleared to count per
    // case.
    lookups_.clear();
    lookup_result_ = c.lookup;
    answers_ = c.answers;
    EXPECT_EQ(connect(c.code), success(c.expected)) << c.name;
    EXPECT_EQ(lookups_.size(), c.lookups) << c.name;
    // None of the cases ends connected, so nothing may be remembered, and a leftover from an
    // earlier row would also show here.
    EXPECT_EQ(setting("lastManagerUrl"), std::nullopt) << c.name;
  }
}

// Both conditions are checked before the lookup, which is why the request and dialog lists are
// still empty at the end.
TEST_F(OrganizationCodeTest, APolicyOrASignedInOrganisationMakesNoRequest) {
  lookup_result_ = TenantFound{"https://acme.orgs.nuvari.test/t/acme"};
  policy_.manager_url = "https://corp.orgs.nuvari.test";
  EXPECT_EQ(connect("acme"), success(ConnectResult::kUnavailable));
  // Clearing the policy leaves the active profile as the sole reason for the second refusal.
  policy_ = {};
  put("activeProfile", "organization");
  EXPECT_EQ(connect("acme"), success(ConnectResult::kUnavailable));
  EXPECT_TRUE(lookups_.empty());
  EXPECT_TRUE(dialogs_.empty());
}

// The state is fine when the attempt starts and changes while the dialog is open. The "yes"
// therefore has to be followed by another check of the state before anything is stored.
TEST_F(OrganizationCodeTest, AChangeDuringTheDialogIsUnavailable) {
  lookup_result_ = TenantFound{"https://acme.orgs.nuvari.test/t/acme"};
  answers_ = {true};
  on_dialog_ = [this] { put("activeProfile", "organization"); };
  EXPECT_EQ(connect("acme"), success(ConnectResult::kUnavailable));
  EXPECT_EQ(setting("lastManagerUrl"), std::nullopt);
}

TEST_F(OrganizationCodeTest, ADialogErrorIsTheCommandsError) {
  lookup_result_ = TenantFound{"https://acme.orgs.nuvari.test/t/acme"};
  dialog_error_ = "the dialog could not be shown: the application is ending";
  // The dialog's error text comes back unchanged as the error of the call, not as one of the
  // ConnectResult values.
  EXPECT_EQ(connect("acme"), Result<ConnectResult>(fail(*dialog_error_)));
  // The attempt ended with the error: the next one is not busy.
  dialog_error_.reset();
  answers_ = {true};
  EXPECT_EQ(connect("acme"), success(ConnectResult::kConnected));
}

// Two promises hold the first attempt inside its dialog: one reports that the dialog is open, the
// other releases it. Everything between the two waits therefore runs while the attempt is in
// progress, without relying on timing.
TEST_F(OrganizationCodeTest, ASecondAttemptWhileTheDialogIsOpenIsBusy) {
  lookup_result_ = TenantFound{"https://acme.orgs.nuvari.test/t/acme"};
  std::promise<void> dialog_open;
  std::promise<void> answer;
  on_dialog_ = [&] {
    // A promise can be set once, so a second dialog would throw std::future_error here instead of
    // passing unnoticed.
    dialog_open.set_value();
    answer.get_future().wait();
  };
  answers_ = {true};
  // A thread of its own is required. With deferred launch the call would start at first.get(), and
  // the wait below would not end.
  auto first = std::async(std::launch::async, [&] { return connect("acme"); });
  dialog_open.get_future().wait();
  EXPECT_EQ(connect("acme"), success(ConnectResult::kBusy));
  // A code that is no slug is refused before the attempt is taken.
  EXPECT_EQ(connect("acme_corp"), success(ConnectResult::kNotFound));
  // A link has no caller to return kBusy to, so its refusal is seen in the log line checked at the
  // end.
  handle_connect_link(environment(), "nuvari-v2://connect?manager=https%3A%2F%2Facme.orgs.nuvari.test");
  // Must come before first.get(), since the first attempt is blocked until the answer arrives.
  answer.set_value();
  EXPECT_EQ(first.get(), success(ConnectResult::kConnected));
  // Counted after the first attempt has finished: one lookup and one dialog mean that the busy
  // attempts stopped before either step.
  EXPECT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(logs_, (std::vector<testing::LogLine>{{"Connect link ignored: another connection is in progress",
                                                    std::nullopt}}));
}

}  // namespace
}  // namespace nuvari
