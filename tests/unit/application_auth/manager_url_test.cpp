/*
 * Manager URLs and organization codes are checked by tables that compare whole results, error text
 * included. Validation reduces a URL to one normal form, and resolution applies it to the first
 * candidate that is not blank, policy before remembered value. The organization code follows the
 * same idea with the URL's path as a middle candidate, and the slug rule decides whether the
 * chosen candidate stands.
 */
#include "application/auth/manager_url.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

// The messages are turned into std::string once, so the tables can hand them to failure().
const std::string kMissing(kManagerUrlMissing);
const std::string kInvalid(kManagerUrlInvalid);
const std::string kNotHttps(kManagerUrlNotHttps);

// These helpers give both outcomes the type Result<std::string>, so one table column can hold
// either.
Result<std::string> success(std::string text) { return text; }
Result<std::string> failure(const std::string& message) { return fail(message); }

// Surrounding white space, including the ideographic space U+3000, goes away, as do the query, the
// fragment, trailing slashes and the default port 443. Scheme and host become lower case, but the
// path keeps its case: "/T/Acme" stays as it is. User info and a port such as 8443 survive. Text
// that has a scheme other than https gets the HTTPS message, while text without a scheme, without
// a host or with a space in the host is invalid.
TEST(ManagerUrl, ValidatesAndNormalises) {
  struct Case {
    const char* input;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"https://acme.orgs.nuvari.test/t/acme/?x=1#frag", success("https://acme.orgs.nuvari.test/t/acme")},
      {"https://user:pw@acme.orgs.nuvari.test:8443/t/acme/?x=1#f",
       success("https://user:pw@acme.orgs.nuvari.test:8443/t/acme")},
      {"  https://ACME.Orgs.Nuvari.TEST:443/  \u3000", success("https://acme.orgs.nuvari.test")},
      {"https://example.com///", success("https://example.com")},
      {"https://example.com/T/Acme", success("https://example.com/T/Acme")},
      {"HTTPS://example.com/?", success("https://example.com")},
      {"http://example.com/t/acme", failure(kNotHttps)},
      {"ftp://example.com", failure(kNotHttps)},
      {"nuvari-v2://connect", failure(kNotHttps)},
      {"mailto:a@b", failure(kNotHttps)},
      {"example.com/t/acme", failure(kInvalid)},
      {"https://", failure(kInvalid)},
      {"https://exa mple.com", failure(kInvalid)},
      {"", failure(kInvalid)},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_manager_url(c.input), c.expected) << c.input;
}

// A blank policy counts as no policy and lets the remembered URL through. A policy that is filled
// in but wrong ends the search with its own error, so a bad policy does not quietly fall back to
// the remembered server.
TEST(ManagerUrl, ResolvesPolicyBeforeTheRememberedUrl) {
  const std::optional<std::string> remembered = "https://remembered.example/t/acme/";
  struct Case {
    RegistryPolicy policy;
    std::optional<std::string> remembered;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt, failure(kMissing)},
      {{}, " \t", failure(kMissing)},
      {{" ", std::nullopt}, "  ", failure(kMissing)},
      {{"http://policy.example", std::nullopt}, remembered, failure(kNotHttps)},
      {{"not a url", std::nullopt}, remembered, failure(kInvalid)},
      {{" \n", std::nullopt}, remembered, success("https://remembered.example/t/acme")},
      {{"https://policy.example/", std::nullopt}, remembered, success("https://policy.example")},
      {{}, "http://remembered.example", failure(kNotHttps)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_manager_url(c.policy, c.remembered), c.expected)
        << c.policy.manager_url.value_or("-") << " / " << c.remembered.value_or("-");
  }
}

TEST(ManagerUrl, ResolvesTheOrganizationCodeFromOneCandidate) {
  struct Case {
    std::optional<std::string> policy_code;
    std::string manager_url;
    std::optional<std::string> remembered;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, "https://h/t/acme", std::nullopt, "acme"},
      {std::nullopt, "https://h/t/acme/", "other", "acme"},
      {std::nullopt, "https://h/base/t/acme/x", std::nullopt, "acme"},
      {" policy ", "https://h/t/acme", "other", "policy"},
      {"ACME", "https://h/t/acme", "acme", std::nullopt},
      {"  ", "https://h/t/acme", "other", "acme"},
      {std::nullopt, "https://h/t/Acme", "acme", std::nullopt},
      {std::nullopt, "https://h/t/", "acme", std::nullopt},
      {std::nullopt, "https://h/t/%61cme", "acme", std::nullopt},
      {std::nullopt, "https://h/t", "acme", "acme"},
      {std::nullopt, "https://h/o/acme", " acme ", "acme"},
      {std::nullopt, "https://h", "acme", "acme"},
      {std::nullopt, "not a url", "acme", "acme"},
      {std::nullopt, "https://h", "  ", std::nullopt},
      {std::nullopt, "https://h", std::nullopt, std::nullopt},
      {std::nullopt, "https://h", std::string(51, 'a'), std::nullopt},
      {std::nullopt, "https://h", std::string(50, 'a'), std::string(50, 'a')},
      {std::nullopt, "https://h", "-acme", std::nullopt},
      {std::nullopt, "https://h", "acme-", std::nullopt},
  };
  for (const auto& c : cases) {
    // The policy's own URL stays empty because the manager URL is passed separately.
    const RegistryPolicy policy{std::nullopt, c.policy_code};
    EXPECT_EQ(resolve_organization_code(policy, c.manager_url, c.remembered), c.expected)
        << c.policy_code.value_or("-") << " / " << c.manager_url << " / " << c.remembered.value_or("-");
  }
}

// A slug has 1 to 50 characters, lower-case ASCII letters, digits and hyphens, with no hyphen at
// either end. The last entry is a full-width letter, which looks like "a" but is outside ASCII.
TEST(ManagerUrl, OrganizationSlugRule) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},         {"acme-corp-2", true}, {"0", true},       {std::string(50, 'z'), true},
      {"", false},         {std::string(51, 'z'), false},            {"-a", false},
      {"a-", false},       {"-", false},          {"Acme", false},   {"a_b", false},
      {"a b", false},      {"a.b", false},        {"ａ", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_organization_slug(text), valid) << text;
}

// The label is put in front of a fixed ending, so one check can serve both a field name and a
// Japanese phrase.
TEST(ManagerUrl, RequireHttpsBuildsItsMessagesFromTheLabel) {
  EXPECT_TRUE(require_https_url("https://login.nuvari.test/jwks", "jwks_uri"));
  const auto plain = require_https_url("http://login.nuvari.test/jwks", "jwks_uri");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "jwks_uriはHTTPSである必要があります");
  const auto broken = require_https_url("::", "管理サーバーのURL");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "管理サーバーのURLが不正です");
}

// Validation must return the built-in URL unchanged. A value with a trailing slash, for example,
// would come back shorter and fail here.
TEST(ManagerUrl, DefaultManagerUrlIsTheBuiltInAuthBase) {
  const auto url = default_manager_url();
  ASSERT_TRUE(url);
  EXPECT_EQ(validate_manager_url(*url), success(*url));
}

}  // namespace
}  // namespace nuvari
