/*
 * Runs the signed-in check and the profile lookup against a scripted HTTPS server. Where a session
 * is needed, the test first writes a token set with save_stored_tokens into the fixture's
 * database, credential store and auth state, and the command under test works from those through
 * environment(). Profiles are compared as JSON, while the server's request log shows whether the
 * userinfo endpoint or discovery was contacted.
 */
#include <gtest/gtest.h>

#include "application/auth/account.h"
#include "application/auth/token_storage.h"
#include "auth_environment_double.h"
#include "infrastructure/cloud/cloud_requests.h"
#include "infrastructure/sqlite/settings.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

// The path has to match the one the tests script on the server and the one userinfo_requests
// counts, since both spell it out again.
constexpr const char* kUserinfo = "https://login.nuvari.test/realms/tenant-acme/me";

class AccountTest : public AuthEnvironmentTest {
 public:
  // Null claims store a session without an ID token. The expiry lies an hour ahead of the settable
  // clock, so the token is not yet due when the profile is read. ASSERT_TRUE ends only this
  // helper, so after a failed save the calling test still goes on.
  void sign_in(const json& id_claims, std::optional<std::string> userinfo = kUserinfo) {
    StoredTokens tokens{"access-1",
                        "refresh-1",
                        id_claims.is_null() ? std::nullopt : std::optional(unsigned_jwt(id_claims)),
                        now() + 3600,
                        "https://login.nuvari.test/realms/tenant-acme/token",
                        std::nullopt,
                        std::move(userinfo),
                        "nuvari-desktop"};
    ASSERT_TRUE(save_stored_tokens(*database_, *credentials_, *auth_, tokens, true));
  }
  // Going through the serializer makes the comparisons cover the written key names and the
  // explicit nulls. A failed lookup is recorded as a test failure and yields a null JSON value.
  json profile() {
    auto app = environment();
    auto result = auth_get_profile(app);
    EXPECT_TRUE(result) << result.error();
    return result ? json::parse(write_json(serialize_user_profile(*result))) : json();
  }
  // Counts from the start of the server, so a caller interested in one lookup has to subtract an
  // earlier count.
  std::size_t userinfo_requests() {
    std::size_t count = 0;
    for (const auto& request : server_->requests())
      count += request.path == "/realms/tenant-acme/me";
    return count;
  }
};

TEST_F(AccountTest, SignedOutIsFalseAndAuthRequired) {
  auto app = environment();
  EXPECT_EQ(auth_is_authenticated(app).value(), false);
  EXPECT_EQ(auth_get_profile(app).error(), std::string(kAuthRequiredMessage));
}

// A usable name or email in the ID token is enough to skip userinfo, even if the other fields then
// stay null. A name of blanks alone does not count, yet " N " does and keeps its spaces. The
// token's subject "s" wins over userinfo's "other", which is used only when there is no ID token.
TEST_F(AccountTest, ProfilesFromTheIdTokenAndTheUserinfo) {
  server_->reply(
      "GET", "/realms/tenant-acme/me",
      {200, R"({"sub":"other","name":"From Userinfo","email":"u@x","preferred_username":"ui"})"});
  struct Case {
    const char* name;
    json claims;
    json expected;
    std::size_t requests;
  };
  const Case cases[] = {
      {"sub and email",
       {{"sub", "s"}, {"email", "e@x"}},
       {{"name", nullptr}, {"email", "e@x"}, {"preferredUsername", nullptr}, {"subject", "s"}},
       0},
      {"sub only",
       {{"sub", "s"}},
       {{"name", "From Userinfo"}, {"email", "u@x"}, {"preferredUsername", "ui"}, {"subject", "s"}},
       1},
      {"blank name",
       {{"sub", "s"}, {"name", "   "}},
       {{"name", "From Userinfo"}, {"email", "u@x"}, {"preferredUsername", "ui"}, {"subject", "s"}},
       1},
      {"spaced name",
       {{"sub", "s"}, {"name", " N "}},
       {{"name", " N "}, {"email", nullptr}, {"preferredUsername", nullptr}, {"subject", "s"}},
       0},
      {"no id token",
       nullptr,
       {{"name", "From Userinfo"},
        {"email", "u@x"},
        {"preferredUsername", "ui"},
        {"subject", "other"}},
       1},
  };
  for (const auto& c : cases) {
    // The log grows over the cases: "sub only" brings it to 1, so "blank name" is measured as 2 -
    // 1.
    const auto before = userinfo_requests();
    sign_in(c.claims);
    EXPECT_EQ(profile(), c.expected) << c.name;
    EXPECT_EQ(userinfo_requests() - before, c.requests) << c.name;
  }
  // The last case fetches userinfo, so the newest request is that one and carries the stored
  // access token.
  EXPECT_EQ(server_->requests().back().header("Authorization"), "Bearer access-1");
}

// A refused status, an array, a name of the wrong type and a body that is not JSON all leave the
// profile with the ID token's claims alone. The 401 body holds a well-formed name, which must not
// be picked up.
TEST_F(AccountTest, UserinfoTroubleNeverFailsTheProfile) {
  const json only_sub = {{"sub", "s"}};
  const json expected = {
      {"name", nullptr}, {"email", nullptr}, {"preferredUsername", nullptr}, {"subject", "s"}};
  for (const auto& reply :
       {ScriptedReply{401, R"({"name":"x"})"}, ScriptedReply{200, R"(["name"])"},
        ScriptedReply{200, R"({"name":5})"}, ScriptedReply{200, "not json"}}) {
    server_->reply("GET", "/realms/tenant-acme/me", reply);
    sign_in(only_sub);
    EXPECT_EQ(profile(), expected) << reply.body;
  }
  // A plain-http endpoint is not asked, and then the issuer is not looked up either.
  const auto before = server_->requests().size();
  // With an issuer configured discovery would be possible, so an unchanged request count shows it
  // was skipped on purpose.
  ASSERT_TRUE(
      set_setting(*database_, "oidcIssuer", "https://login.nuvari.test/realms/tenant-acme"));
  sign_in(only_sub, "http://login.nuvari.test/realms/tenant-acme/me");
  EXPECT_EQ(profile(), expected);
  // Compares the whole log, because a discovery request would go to another path than the one
  // userinfo_requests counts.
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(AccountTest, WithoutAStoredEndpointTheDiscoveryNamesIt) {
  server_->reply("GET", "/realms/tenant-acme/.well-known/openid-configuration",
                 {200, json{{"token_endpoint", "https://login.nuvari.test/t"},
                            {"userinfo_endpoint", kUserinfo}}
                           .dump()});
  server_->reply("GET", "/realms/tenant-acme/me", {200, R"({"name":"Via Discovery"})"});
  sign_in({{"sub", "s"}}, std::nullopt);
  // A failed lookup would read as null here too, but profile() reports that failure itself.
  EXPECT_EQ(profile()["name"], nullptr);  // no oidcIssuer: no discovery
  ASSERT_TRUE(
      set_setting(*database_, "oidcIssuer", "https://login.nuvari.test/realms/tenant-acme"));
  EXPECT_EQ(profile()["name"], "Via Discovery");
}

// The token expires exactly now, which already counts as due, and its refresh goes to a local port
// where no server is expected. The signed-in check then gives an error instead of false, so a
// network failure is not mistaken for being signed out.
TEST_F(AccountTest, AnUnreachableProviderFailsBothCommands) {
  StoredTokens due{"a",          "r",          std::nullopt, now(), "https://127.0.0.1:1/token",
                   std::nullopt, std::nullopt, "c"};
  ASSERT_TRUE(save_stored_tokens(*database_, *credentials_, *auth_, due, true));
  auto app = environment();
  auto signed_in = auth_is_authenticated(app);
  ASSERT_FALSE(signed_in);
  // Searching backwards from position 0 can match only at the start, which leaves the text after
  // the prefix free to vary.
  EXPECT_EQ(signed_in.error().rfind("トークンリフレッシュに失敗しました: ", 0), 0u)
      << signed_in.error();
  EXPECT_EQ(auth_get_profile(app).error().rfind("トークンリフレッシュに失敗しました: ", 0), 0u);
}

}  // namespace
}  // namespace nuvari::testing
