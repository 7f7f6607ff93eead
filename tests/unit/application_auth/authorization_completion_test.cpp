/*
 * Runs complete_authorization against scripted HTTP replies and checks what a sign-in leaves in
 * the vault, the settings and the log, or that a refusal leaves no session behind. SetUp fills
 * JSON members with a good sign-in; a case edits them and calls complete(), and the server's
 * handlers read them when a request arrives. The manager's reply is the exception: it is
 * serialised at the end of SetUp, so a case replaces issuer_reply_ itself. Tests with several
 * variations call SetUp again between them, which undoes the previous edits.
 */
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "application/auth/authorization_completion.h"
#include "application/auth/token_storage.h"
#include "auth_environment_double.h"
#include "fakes/rsa_test_key.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/test_config_scope.h"
#include "support/base64.h"

namespace nuvari::testing {
namespace {

// Its path is kRealm, under which the server's handlers are registered, and its host is the auth
// base given in SetUp: the three must change together.
constexpr const char* kIssuer = "https://login.nuvari.test/realms/tenant-acme";
constexpr const char* kRealm = "/realms/tenant-acme";
constexpr const char* kState = "state-1";
constexpr const char* kNonce = "nonce-1";

// Generated on first use and then shared, since SetUp runs for every variation and a new 2048-bit
// key each time would slow the tests.
const RsaTestKey& signing_key() {
  static const RsaTestKey key(2048);
  return key;
}

// A sign-in against an in-process provider and management server, every reply of which a case
// may change: the built-in auth base is the provider's.
class AuthorizationCompletionTest : public AuthEnvironmentTest {
 public:
  // Runs before each test and again inside some of them, so a new member that a case may edit must
  // be reset here too, or the edit leaks into the next case.
  void SetUp() override {
    // When SetUp runs again, emplace ends the old scope before it builds the new one.
    config_.emplace(R"({"authBase": "https://login.nuvari.test"})");
    AuthEnvironmentTest::SetUp();
    discovery_reply_.reset();
    token_status_ = 200;
    with_id_token_ = true;
    key_ = &signing_key();
    logs_.clear();
    warmed_.clear();
    issuer_config_ = {{"issuer", kIssuer}, {"tenantSlug", "acme"}};
    discovery_ = {{"issuer", kIssuer},
                  {"token_endpoint", std::string(kIssuer) + "/token"},
                  {"jwks_uri", std::string(kIssuer) + "/jwks"},
                  {"userinfo_endpoint", std::string(kIssuer) + "/me"},
                  {"end_session_endpoint", std::string(kIssuer) + "/session/end"}};
    // Audience and nonce fit the rest of the sign-in: nuvari-desktop is the client_id of the token
    // request, and complete() passes kNonce as the nonce to expect.
    claims_ = {{"iss", kIssuer},  {"aud", "nuvari-desktop"}, {"nonce", kNonce},
               {"sub", "user-1"}, {"exp", now() + 300},      {"iat", now()}};
    token_reply_ = {{"access_token", "access-1"},
                    {"refresh_token", "refresh-1"},
                    {"expires_in", 300},
                    {"token_type", "Bearer"}};
    server_->handle("GET", "/api/auth/config",
                    [this](const RecordedRequest&) { return issuer_reply_; });
    server_->handle("GET", std::string(kRealm) + "/.well-known/openid-configuration",
                    [this](const RecordedRequest&) {
                      // Built from discovery_ at the time of the request, so an edit made after
                      // SetUp still counts; discovery_reply_ is for cases that need another
                      // status.
                      return discovery_reply_ ? *discovery_reply_ : json_reply(discovery_);
                    });
    server_->handle("POST", std::string(kRealm) + "/token", [this](const RecordedRequest&) {
      if (token_status_ != 200) return ScriptedReply{token_status_, R"({"error":"invalid_grant"})"};
      // Works on a copy, so that token_reply_ stays without an ID token and each request gets one
      // made from the current claims_.
      auto reply = token_reply_;
      if (with_id_token_) reply["id_token"] = id_token();
      return json_reply(reply);
    });
    server_->handle("GET", std::string(kRealm) + "/jwks", [this](const RecordedRequest&) {
      nlohmann::json keys = nlohmann::json::array();
      // Publishes key_, while id_token() signs with signing_key(): pointing key_ at another key
      // makes a well-formed token fail its signature check.
      keys.push_back({{"kty", "RSA"},
                      {"alg", "RS256"},
                      {"use", "sig"},
                      {"n", encode_base64url(key_->modulus())},
                      {"e", encode_base64url(key_->exponent())}});
      return json_reply({{"keys", keys}});
    });
    issuer_reply_ = json_reply(issuer_config_);
  }

  static ScriptedReply json_reply(const nlohmann::json& body) { return {200, body.dump()}; }

  // Builds a compact JWT. The signature covers both encoded parts and the dot between them, so
  // exactly the text that is sent must be signed.
  std::string id_token() const {
    const std::string input =
        encode_base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + encode_base64url(claims_.dump());
    return input + "." + encode_base64url(signing_key().sign(input));
  }

  // An empty query stands for the good callback, so a callback without parameters cannot be asked
  // for this way; the refusal table sends "x" instead.
  Result<void> complete(std::string query = "") {
    if (query.empty()) query = std::string("state=") + kState + "&code=code-1&iss=" + kIssuer;
    auto callback = Url::parse("http://127.0.0.1/callback?" + query);
    EXPECT_TRUE(callback);
    auto app = environment();
    app.log = [this](std::string_view level, std::string_view message,
                     const std::optional<FreeJson>& context) {
      // Gives "level message", followed by the context as JSON if there is one, which is the form
      // the audit test compares.
      logs_.push_back(std::string(level) + " " + std::string(message) +
                      (context ? " " + context->dump() : ""));
    };
    app.schedule_tool_search_warm = [this](std::int64_t id) { warmed_.push_back(id); };
    return complete_authorization(
        app, *callback,
        AuthorizationRequest{"https://acme.orgs.nuvari.test/t/acme", "http://127.0.0.1:5/callback",
                             kState, kNonce, "verifier-1"});
  }

  // Takes one sample of each kind of trace: the tokens in the vault, the issuer, the active
  // profile and the subject.
  bool nothing_stored() {
    return !vault_tokens() && !get_setting(*database_, "oidcIssuer").value() &&
           !get_setting(*database_, "activeProfile").value() &&
           !get_setting(*database_, "authSubject").value();
  }

  // The comparison adds 0 or 1. The path is held apart from the query, so the query does not
  // matter here.
  std::size_t requests_to(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : server_->requests()) count += request.path == path;
    return count;
  }

  std::optional<TestConfigScope> config_;
  nlohmann::json issuer_config_, discovery_, claims_, token_reply_;
  ScriptedReply issuer_reply_;
  std::optional<ScriptedReply> discovery_reply_;
  int token_status_ = 200;
  bool with_id_token_ = true;
  const RsaTestKey* key_ = &signing_key();
  std::vector<std::string> logs_;
  std::vector<std::int64_t> warmed_;
};

TEST_F(AuthorizationCompletionTest, StoresTheSessionTheSettingsAndTheProfile) {
  auto done = complete();
  ASSERT_TRUE(done) << done.error();
  auto tokens = load_cached_auth_tokens(*auth_, *database_, *credentials_).value();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, "access-1");
  // expires_in is turned into a point in time, so this equality needs now() to give the same value
  // during the sign-in and here.
  EXPECT_EQ(tokens->expires_at, now() + 300);
  EXPECT_EQ(tokens->end_session_endpoint, std::string(kIssuer) + "/session/end");
  EXPECT_EQ(get_setting(*database_, "oidcIssuer").value(), kIssuer);
  EXPECT_EQ(get_setting(*database_, "oidcClientId").value(), "nuvari-desktop");
  EXPECT_EQ(get_setting(*database_, "lastOrganizationCode").value(), "acme");
  EXPECT_EQ(get_setting(*database_, "authSubject").value(), "user-1");
  const auto token_request = server_->requests();
  for (const auto& request : token_request) {
    if (request.path == std::string(kRealm) + "/token") {
      // The redirect URI is the one in complete()'s request, with port 5, not the callback's own
      // address without a port. Form-encoded, its colons and slashes become %3A and %2F.
      EXPECT_EQ(request.body,
                "grant_type=authorization_code&client_id=nuvari-desktop&code=code-1&redirect_uri="
                "http%3A%2F%2F127.0.0.1%3A5%2Fcallback&code_verifier=verifier-1");
    }
    if (request.path == "/api/auth/config") {
      // The manager is asked about the issuer that the callback named in iss.
      EXPECT_EQ(request.query, "issuer=https%3A%2F%2Flogin.nuvari.test%2Frealms%2Ftenant-acme");
    }
  }
}

// Each row spoils one sign-in and expects the exact message, so the table also fixes the order of
// the checks: a wrong state is reported even when the callback carries an error, and an error text
// such as "<script>" is replaced, not shown.
TEST_F(AuthorizationCompletionTest, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    // Takes the fixture by its base type. That works because the members are public: from a TEST_F
    // class, protected ones could not be reached through a reference to the base.
    std::function<void(AuthorizationCompletionTest&)> change;
    std::string query;  // empty: the good callback
    std::string expected;
  };
  // For rows that append to the callback: with "/" added, iss ends in a slash and no longer has
  // the form of an organisation's issuer.
  const std::string good = std::string("state=") + kState + "&code=c&iss=" + kIssuer;
  const Case cases[] = {
      {"error of this sign-in", nullptr, std::string("error=access_denied&state=") + kState,
       "認証エラー: access_denied"},
      {"error unshowable", nullptr, std::string("error=%3Cscript%3E&state=") + kState,
       "認証エラー: 不明なエラー"},
      {"error of another sign-in", nullptr, "error=access_denied&state=wrong",
       "stateパラメータが一致しません（CSRF攻撃の可能性）"},
      {"error without a state", nullptr, "error=access_denied", "stateパラメータが見つかりません"},
      {"no query", nullptr, "x", "stateパラメータが見つかりません"},
      {"wrong state", nullptr, "state=state-2&code=c&iss=" + std::string(kIssuer),
       "stateパラメータが一致しません（CSRF攻撃の可能性）"},
      {"no code", nullptr, std::string("state=") + kState + "&iss=" + kIssuer,
       "認可コードが見つかりません"},
      {"no iss", nullptr, std::string("state=") + kState + "&code=c",
       "認証サーバーの発行元（iss）が見つかりません"},
      {"issuer slash", nullptr, good + "/", "認証サーバーの発行元が組織の形ではありません"},
      {"issuer upper", nullptr,
       std::string("state=") + kState + "&code=c&iss=https://login.nuvari.test/realms/tenant-Acme",
       "認証サーバーの発行元が組織の形ではありません"},
      {"issuer port", nullptr,
       std::string("state=") + kState +
           "&code=c&iss=https://login.nuvari.test:8443/realms/tenant-acme",
       "認証サーバーの発行元が組織の形ではありません"},
      {"issuer hyphen", nullptr,
       std::string("state=") + kState + "&code=c&iss=https://login.nuvari.test/realms/tenant-a-b",
       "認証サーバーの発行元が組織の形ではありません"},
      {"manager 404",
       [](auto& t) {
         // A 404 and a 503 each refuse the sign-in with a message of their own, whereas a 400 lets
         // it go on, as a later test shows.
         t.issuer_reply_ = {404, "{}"};
       },
       "", "この組織ではサインインできません。管理者に確認してください"},
      {"manager 503",
       [](auto& t) {
         t.issuer_reply_ = {503, "{}"};
       },
       "", "管理サーバーで組織を確かめられませんでした（503）。もう一度サインインしてください"},
      {"manager other issuer",
       [](auto& t) {
         // One slash more than the callback's iss is enough for a refusal: the two issuers must
         // match exactly.
         t.issuer_reply_ = json_reply({{"issuer", std::string(kIssuer) + "/"}});
       },
       "", "認証サーバーの発行元が組織の設定と一致しません"},
      {"discovery 404",
       [](auto& t) {
         t.discovery_reply_ = ScriptedReply{404, "{}"};
       },
       "", "OIDC Discovery に失敗しました（404）"},
      {"discovery issuer",
       [](auto& t) { t.discovery_["issuer"] = "https://login.nuvari.test/realms/tenant-other"; },
       "", "OIDC Discoveryの発行元が一致しません"},
      {"http userinfo",
       [](auto& t) { t.discovery_["userinfo_endpoint"] = "http://login.nuvari.test/me"; }, "",
       "userinfo_endpointはHTTPSである必要があります"},
      {"no jwks", [](auto& t) { t.discovery_.erase("jwks_uri"); }, "",
       "OIDC Discoveryにjwks_uriがありません"},
      {"http jwks",
       [](auto& t) {
         t.discovery_["jwks_uri"] = "http://login.nuvari.test/realms/tenant-acme/jwks";
       },
       "", "jwks_uriはHTTPSである必要があります"},
      {"token 400", [](auto& t) { t.token_status_ = 400; }, "",
       "トークン取得に失敗しました（400）"},
      {"expires_in 0", [](auto& t) { t.token_reply_["expires_in"] = 0; }, "",
       "トークン応答に必須項目がありません"},
      {"no id_token", [](auto& t) { t.with_id_token_ = false; }, "",
       "トークン応答にIDトークンがありません"},
      {"wrong nonce", [](auto& t) { t.claims_["nonce"] = "other"; }, "",
       "IDトークンのnonceが一致しません"},
      {"two audiences",
       [](auto& t) {
         // Two plain strings in braces become a JSON array, not an object. The client is among the
         // audiences, yet the second one leads to a refusal.
         t.claims_["aud"] = {"nuvari-desktop", "other"};
       },
       "", "IDトークンの宛先が一致しません"},
      {"bad signature",
       [](auto& t) {
         // Static, because key_ keeps only a pointer and is read after this function has returned.
         static const RsaTestKey other(2048);
         t.key_ = &other;
       },
       "", "IDトークンの署名が一致しません"},
      {"1024-bit key",
       [](auto& t) {
         static const RsaTestKey small(1024);
         t.key_ = &small;
       },
       "", "IDトークンの署名が一致しません"},
      {"expired at exp+60", [](auto& t) { t.claims_["exp"] = t.now() - 60; }, "",
       "IDトークンの期限が切れています"},
  };
  // The last row sets exp to now() - 60, so a token sixty seconds past its expiry is refused.
  for (const auto& c : cases) {
    SetUp();
    // Rows that differ only in the callback have no change, and calling an empty std::function
    // would throw.
    if (c.change) c.change(*this);
    auto done = complete(c.query);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.expected) << c.name;
    EXPECT_TRUE(nothing_stored()) << c.name;
  }
}

// Pins where the two checks sit. An http jwks_uri is refused only after the token request, when
// the one-time code has been sent; a missing one is refused before any token request.
TEST_F(AuthorizationCompletionTest, AJwksRefusalComesOnlyAfterTheCodeWasSpent) {
  discovery_["jwks_uri"] = "http://login.nuvari.test/realms/tenant-acme/jwks";
  EXPECT_FALSE(complete());
  EXPECT_EQ(requests_to(std::string(kRealm) + "/token"), 1u);
  // Also starts a new record of requests; otherwise the first sign-in's token request would be
  // counted below.
  SetUp();
  discovery_.erase("jwks_uri");
  EXPECT_FALSE(complete());
  EXPECT_EQ(requests_to(std::string(kRealm) + "/token"), 0u);
}

// The sign-in succeeds after a 400, but the organisation stays unconfirmed: its slug must reach
// neither the setting nor the profile.
TEST_F(AuthorizationCompletionTest, A400FromTheManagerConfirmsNoSlugWithTheBuiltInBase) {
  issuer_reply_ = {400, "{}"};
  // An earlier value shows that the setting is left alone, neither overwritten nor cleared.
  ASSERT_TRUE(set_setting(*database_, "lastOrganizationCode", "earlier"));
  ASSERT_TRUE(complete());
  EXPECT_EQ(get_setting(*database_, "lastOrganizationCode").value(), "earlier");
  auto profile =
      nlohmann::json::parse(get_setting(*database_, "organizationProfile").value().value());
  EXPECT_FALSE(profile.contains("organizationSlug"));
}

TEST_F(AuthorizationCompletionTest, APlainHttpEndSessionEndpointIsNotKept) {
  for (const auto& [endpoint, kept] :
       {std::pair{"http://login.nuvari.test/session/end", false},
        std::pair{"http://127.0.0.1:9/end", true}, std::pair{"http://[::1]:9/end", true},
        std::pair{"http://localhost/end", false}, std::pair{"https://localhost/end", true}}) {
    SetUp();
    discovery_["end_session_endpoint"] = endpoint;
    ASSERT_TRUE(complete()) << endpoint;
    auto tokens = load_cached_auth_tokens(*auth_, *database_, *credentials_).value();
    EXPECT_EQ(tokens->end_session_endpoint.has_value(), kept) << endpoint;
  }
}

TEST_F(AuthorizationCompletionTest, PurgesForeignAuditRowsAndQueuesWarmUps) {
  auto exec = [&](const std::string& sql) {
    auto done =
        database_->locked([&](sqlite::Connection& connection) { return connection.execute(sql); });
    ASSERT_TRUE(done) << done.error();
  };
  exec("UPDATE mcp_server SET is_enabled = 1, dynamic_search_enabled = 1");
  // Takes the id of an existing server, so the table must hold at least one: with none, the SELECT
  // inserts nothing and there is nothing to discard. The owner differs from kIssuer and user-1,
  // which makes the pending row foreign.
  exec(
      "INSERT INTO audit_log(server_id, tool_name, duration_ms, created_at, sync_status, "
      "owner_issuer, owner_subject) "
      "SELECT id, 't', 1, '2026-01-01T00:00:00+00:00', 'PENDING', 'other', 'someone' FROM "
      "mcp_server LIMIT 1");
  ASSERT_TRUE(complete());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0],
            "info 別の持ち主の未送信の監査記録を1件捨てました {\"discardedAuditRecords\":1}");
  EXPECT_FALSE(warmed_.empty());
}

// Lets one settings write fail while the sign-in is being completed, and expects the tokens stored
// by then to be gone again. Two keys are tried, as the failure may come at different writes.
TEST_F(AuthorizationCompletionTest, AFailureAfterTheTokensWereStoredLeavesNoSessionBehind) {
  for (const char* key : {"oidcClientId", "organizationProfile"}) {
    SetUp();
    auto exec = [&](const std::string& sql) {
      auto done = database_->locked(
          [&](sqlite::Connection& connection) { return connection.execute(sql); });
      ASSERT_TRUE(done) << done.error();
    };
    // The trigger aborts the insert of this one key and lets the others through. Its text must
    // come back in the error, which shows that the sign-in failed for this reason.
    exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON app_setting WHEN NEW.key = '") + key +
         "' BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
    auto done = complete();
    // Dropped before the checks, as a failing ASSERT would leave the test at once.
    exec("DROP TRIGGER refuse");
    ASSERT_FALSE(done) << key;
    EXPECT_NE(done.error().find("disk refused"), std::string::npos) << done.error();
    EXPECT_FALSE(vault_tokens()) << key;
    EXPECT_FALSE(load_cached_auth_tokens(*auth_, *database_, *credentials_).value()) << key;
    EXPECT_FALSE(get_setting(*database_, "authSubject").value()) << key;
    EXPECT_FALSE(get_setting(*database_, "activeProfile").value()) << key;
    auto markers = database_->locked([](sqlite::Connection& connection) -> Result<std::int64_t> {
      auto statement = connection.prepare("SELECT COUNT(*) FROM auth_token");
      if (!statement) return fail(statement.error());
      if (auto row = statement->step(); !row || !*row) return fail("no row");
      return statement->column_int(0);
    });
    // A failed query counts as -1, so that it cannot pass for an empty table.
    EXPECT_EQ(markers.value_or(-1), 0) << key;
  }
}

// A plus sign becomes a space and %E3%81%82 the three UTF-8 bytes of one character. Of the two
// state values the first wins, and a missing parameter gives no value.
TEST(CallbackQueryParam, TakesTheFirstValueFormDecoded) {
  auto url = Url::parse("http://127.0.0.1/callback?state=a+b&state=c&x=%E3%81%82");
  ASSERT_TRUE(url);
  EXPECT_EQ(callback_query_param(*url, "state"), "a b");
  EXPECT_EQ(callback_query_param(*url, "x"), "あ");
  EXPECT_FALSE(callback_query_param(*url, "code"));
}

}  // namespace
}  // namespace nuvari::testing
