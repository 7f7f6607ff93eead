#include "application/auth/connector_oauth.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "fakes/https_fake_server.h"
#include "fakes/sandbox_database.h"
#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/settable_clock.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/variable_scope.h"
#include "support/base64.h"
#include "support/long_wait.h"

namespace nuvari {
namespace {

using nlohmann::json;
using testing::FakeHttpsServer;
using testing::ScriptedReply;

constexpr const char* kThen = "2025-01-01T00:00:00+00:00";
constexpr std::int64_t kNow = 1'700'000'000;

std::string client_secret_account(const std::string& url) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(url.data()), url.size());
  return "oauth-client-" +
         encode_base64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A migrated database with MCP connectors, a credential store in memory, a clock at kNow and a
// plain-http authorisation server on 127.0.0.1.
class ConnectorOAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(folder_.path() / "desktop-v2.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
    execute(
        std::string(
            "INSERT INTO mcp_server(id,name,slug,created_at,updated_at) VALUES(500,'s','s500','") +
        kThen + "','" + kThen + "')");
  }

  std::string token_endpoint() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/token";
  }

  // A connector secret (id 100 + `n`) with its OAuth connection at `url`.
  void add_connector(std::int64_t n, const std::string& url, const json& credentials) {
    const std::int64_t id = 100 + n;
    execute("INSERT INTO mcp_secret(id,credentials,created_at,updated_at) VALUES(" +
            std::to_string(id) + ",'none','" + kThen + "','" + kThen + "')");
    execute(
        "INSERT INTO "
        "mcp_connection(id,server_id,secret_id,name,slug,url,auth_type,created_at,updated_at) "
        "VALUES(" +
        std::to_string(id) + ",500," + std::to_string(id) + ",'c','c" + std::to_string(id) + "','" +
        url + "','OAUTH','" + kThen + "','" + kThen + "')");
    ASSERT_TRUE(update_secret_credentials(*database_, store_, id, credentials));
  }

  // The client registered for `url`, its secret (when given) in the vault at the client's address.
  void add_client(const std::string& url, const std::string& method,
                  std::optional<std::string> secret, std::optional<json> metadata = std::nullopt,
                  const std::string& resource_sql = "NULL") {
    std::string reference_sql = "NULL";
    if (secret) {
      auto reference = database_->locked([&](sqlite::Connection& c) {
        return store_secret(c, store_, "oauth-client", client_secret_account(url), *secret);
      });
      ASSERT_TRUE(reference) << reference.error();
      reference_sql = "'" + *reference + "'";
    }
    const json stored =
        metadata.value_or(json{{"authorization_endpoint", "http://127.0.0.1/authorize"},
                               {"token_endpoint", token_endpoint()}});
    execute(
        "INSERT INTO "
        "oauth_client(server_url,client_id,client_secret,created_at,updated_at,auth_server_"
        "metadata,"
        "protected_resource,token_endpoint_auth_method) VALUES('" +
        url + "','client-1'," + reference_sql + ",'" + kThen + "','" + kThen + "','" +
        stored.dump() + "'," + resource_sql + ",'" + method + "')");
  }

  // A run; the stores it reports failed are in `store_failures_`.
  Result<bool> refresh(std::chrono::milliseconds timeout = kConnectorRefreshTimeout) {
    return refresh_connector_oauth_tokens(
        connectors_, *database_, store_, *make_http_client(HttpClientOptions{}), clock_,
        [this](std::int64_t secret_id, const std::string& error) {
          store_failures_.push_back(std::to_string(secret_id) + ": " + error);
        },
        timeout);
  }
  std::vector<std::string> store_failures_;

  // Each of `n` connectors (1 to n) due now with the refresh token "r{n}", its client registered.
  void add_due_connectors(int n) {
    for (int i = 1; i <= n; ++i) {
      const auto url = "https://mcp.example/" + std::to_string(i);
      add_connector(i, url, {{"refresh_token", "r" + std::to_string(i)}, {"expires_at", kNow}});
      add_client(url, "none", std::nullopt);
    }
  }

  json credentials(std::int64_t n) {
    auto key = read_master_key(store_);
    EXPECT_TRUE(key && *key) << (key ? "no key" : key.error());
    return key && *key ? credentials(n, **key) : json();
  }
  // Read with a key of the test's own: the store refuses once the application's end has tripped.
  json credentials(std::int64_t n, const SecretBytes& key) {
    const std::int64_t id = 100 + n;
    auto text = database_->locked([&](sqlite::Connection& c) {
      return load_secret(c, "mcp", "mcp-secret-" + std::to_string(id), key);
    });
    EXPECT_TRUE(text && *text) << (text ? "no row" : text.error());
    return text && *text ? json::parse(**text) : json();
  }

  std::string query(const std::string& sql) {
    auto text = database_->locked([&](sqlite::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
  }
  void execute(const std::string& sql) {
    auto done = database_->locked([&](sqlite::Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  // A token endpoint that rotates refresh tokens: each valid token (the connectors' first ones are
  // `valid`) is answered once, with a new one (the old one and "n"), and refused with invalid_grant
  // after that. `after_grant` runs once a grant is answered, before its reply leaves; `hold` keeps
  // each reply back until the server is released.
  void rotate_refresh_tokens(std::set<std::string> valid, std::function<void()> after_grant = {},
                             ScriptedReply::Hold hold = ScriptedReply::Hold::kNone) {
    valid_refresh_tokens_ = std::move(valid);
    server_.handle(
        "POST", "/token", [this, after_grant, hold](const testing::RecordedRequest& request) {
          std::lock_guard lock(rotation_mutex_);
          const auto start = request.body.find("refresh_token=") + 14;
          const auto used = request.body.substr(start, request.body.find('&', start) - start);
          if (valid_refresh_tokens_.erase(used) == 0)
            return ScriptedReply(400, R"({"error":"invalid_grant"})");
          const auto next = used + "n";
          valid_refresh_tokens_.insert(next);
          if (after_grant) after_grant();
          return ScriptedReply(
              200,
              json{{"access_token", "a"}, {"expires_in", 3600}, {"refresh_token", next}}.dump(),
              "application/json", {}, hold);
        });
  }

  std::size_t grants() { return server_.requests().size(); }

  std::mutex rotation_mutex_;
  std::set<std::string> valid_refresh_tokens_;
  nuvari::testing::TempFolder folder_;
  std::unique_ptr<DesktopDatabase> database_;
  MemoryCredentialStore store_;
  ConnectorOAuthState connectors_;
  SettableClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
  FakeHttpsServer server_{FakeHttpsServer::PlainHttp{}};
};

const json kTokenReply{{"access_token", "new-access"},
                       {"token_type", "Bearer"},
                       {"expires_in", 3600},
                       {"refresh_token", "new-refresh"},
                       {"scope", "read"}};

TEST_F(ConnectorOAuthTest, BasicAuthenticationSendsFormEncodedCredentials) {
  add_connector(1, "https://mcp.example/a",
                {{"refresh_token", "r1"}, {"expires_at", kNow + 60}, {"extra", 1}});
  add_client("https://mcp.example/a", "client_secret_basic", "s3cr:t/+ é", std::nullopt,
             "'https://mcp.example/'");
  server_.reply("POST", "/token", {200, kTokenReply.dump()});

  EXPECT_EQ(refresh(), Result<bool>(true));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=r1&client_id=client-1&resource=https%3A%2F%"
            "2Fmcp.example%2F");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"),
            "Basic " + encode_base64("client-1:s3cr%3At%2F%2B+%C3%A9"));
  EXPECT_EQ(credentials(1), (json{{"access_token", "new-access"},
                                  {"expires_at", kNow + 3600},
                                  {"refresh_token", "new-refresh"},
                                  {"scope", "read"},
                                  {"token_type", "Bearer"}}));
}

TEST_F(ConnectorOAuthTest, PostAuthenticationSendsTheSecretInTheForm) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "client_secret_post", "s3cret");
  server_.reply("POST", "/token", {200, R"({"access_token":"a2","refresh_token":null})"});

  EXPECT_EQ(refresh(), Result<bool>(true));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=r1&client_id=client-1&client_secret=s3cret");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // The old refresh token stays; no expires_in gives no expiry, so this Part never renews it again.
  EXPECT_EQ(credentials(1), (json{{"access_token", "a2"},
                                  {"expires_at", nullptr},
                                  {"refresh_token", "r1"},
                                  {"scope", nullptr},
                                  {"token_type", nullptr}}));
  server_.reply("POST", "/token", {500, "{}"});
  EXPECT_EQ(refresh(), Result<bool>(false));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ConnectorOAuthTest, ALifetimeBeyondTheRangeIsHeldAtItsEndSoTheTokenIsNotRenewedAtEveryRun) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "client_secret_post", "s3cret");
  server_.reply("POST", "/token",
                {200, R"({"access_token":"a2","expires_in":9223372036854775807})"});
  EXPECT_EQ(refresh(), Result<bool>(true));
  EXPECT_EQ(credentials(1).at("expires_at"), kMax);

  // The next runs, a minute and a year later, find nothing due.
  for (const auto later : {std::chrono::seconds(60), std::chrono::seconds(365LL * 24 * 3600)}) {
    clock_.advance(later);
    EXPECT_EQ(refresh(), Result<bool>(false));
  }
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ConnectorOAuthTest, BasicWithoutSecretSendsAnEmptyPassword) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "client_secret_basic", std::nullopt);
  server_.reply("POST", "/token", {200, kTokenReply.dump()});
  EXPECT_EQ(refresh(), Result<bool>(true));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic " + encode_base64("client-1:"));
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r1&client_id=client-1");
}

TEST_F(ConnectorOAuthTest, OnlyDueSecretsAreTouched) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow + 61}});
  add_connector(2, "https://mcp.example/b", {{"refresh_token", "r2"}, {"expires_at", 100.0}});
  add_connector(3, "https://mcp.example/c", {{"refresh_token", "r3"}});
  add_connector(4, "https://mcp.example/d", {{"refresh_token", "r4"}, {"expires_at", "0"}});
  EXPECT_EQ(refresh(), Result<bool>(false));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(credentials(1), (json{{"refresh_token", "r1"}, {"expires_at", kNow + 61}}));
}

TEST_F(ConnectorOAuthTest, ARejectedGrantOrNoRefreshTokenFlagsReauthorisation) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "none", std::nullopt);
  add_connector(2, "https://mcp.example/b", {{"expires_at", kNow}, {"refresh_token", 5}});
  server_.reply("POST", "/token", {400, R"({"error":"invalid_grant"})"});

  EXPECT_EQ(refresh(), Result<bool>(true));
  EXPECT_EQ(
      query("SELECT group_concat(id||':'||needs_reauth) FROM mcp_secret WHERE id>100 ORDER BY id"),
      "101:1,102:1");
  EXPECT_EQ(credentials(1), (json{{"refresh_token", "r1"}, {"expires_at", kNow}}));
  // Flagged secrets are no longer listed.
  EXPECT_EQ(refresh(), Result<bool>(false));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ConnectorOAuthTest, AFailedRequestIsTheErrorOnlyWhenNothingChanged) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "none", std::nullopt);
  server_.reply("POST", "/token", {500, R"({"error":"server_error"})"});
  EXPECT_EQ(refresh(),
            Result<bool>(fail("OAuth token refreshに失敗しました (500 Internal Server Error)")));

  // One failing secret does not stop the next.
  add_connector(2, "https://mcp.example/b", {{"refresh_token", "r2"}, {"expires_at", kNow}});
  json metadata{{"authorization_endpoint", "http://[::1]/authorize"},
                {"token_endpoint", "http://127.0.0.1:" + std::to_string(server_.port()) + "/good"}};
  add_client("https://mcp.example/b", "none", std::nullopt, metadata);
  server_.reply("POST", "/good", {200, kTokenReply.dump()});
  EXPECT_EQ(refresh(), Result<bool>(true));
  EXPECT_EQ(credentials(2).at("access_token"), "new-access");
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1");
}

TEST_F(ConnectorOAuthTest, AHungEndpointTimesOutAndTheNextSecretIsStillRenewed) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "none", std::nullopt);
  server_.reply(
      "POST", "/token",
      {200, kTokenReply.dump(), "application/json", {}, ScriptedReply::Hold::kBeforeHead});
  const auto hung = refresh(std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().find("timed out"), std::string::npos) << hung.error();

  add_connector(2, "https://mcp.example/b", {{"refresh_token", "r2"}, {"expires_at", kNow}});
  add_client(
      "https://mcp.example/b", "none", std::nullopt,
      json{{"authorization_endpoint", "http://127.0.0.1/authorize"},
           {"token_endpoint", "http://127.0.0.1:" + std::to_string(server_.port()) + "/good"}});
  server_.reply("POST", "/good", {200, kTokenReply.dump()});
  EXPECT_EQ(refresh(std::chrono::milliseconds(300)), Result<bool>(true));
  EXPECT_EQ(credentials(2).at("access_token"), "new-access");
}

// The periodic job and a resume's recovery at once: the second run waits for the first and finds
// the renewed credentials. Sending the same refresh token twice would have the connector flagged.
TEST_F(ConnectorOAuthTest, TwoRunsAtOnceSendOneGrantPerConnector) {
  for (std::int64_t n : {1, 2}) {
    const auto url = "https://mcp.example/" + std::to_string(n);
    add_connector(n, url, {{"refresh_token", "r" + std::to_string(n)}, {"expires_at", kNow}});
    add_client(url, "none", std::nullopt);
  }
  rotate_refresh_tokens({"r1", "r2"}, {}, ScriptedReply::Hold::kBeforeHead);
  auto first = std::async(std::launch::async, [&] { return refresh(); });
  while (grants() == 0) std::this_thread::yield();
  // The second run is under way once it waits for the first, or once it sent a grant of its own.
  std::atomic<bool> waiting{false};
  auto second = std::async(std::launch::async, [&] {
    set_long_wait_hook([](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
                       &waiting);
    auto outcome = refresh();
    set_long_wait_hook(nullptr, nullptr);
    return outcome;
  });
  while (!waiting && grants() < 2) std::this_thread::yield();
  server_.release();

  EXPECT_EQ(first.get(), Result<bool>(true));
  EXPECT_EQ(second.get(), Result<bool>(false));
  EXPECT_EQ(grants(), 2u);
  EXPECT_EQ(
      query("SELECT group_concat(id||':'||needs_reauth) FROM mcp_secret WHERE id>100 ORDER BY id"),
      "101:0,102:0");
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1n");
  EXPECT_EQ(credentials(2).at("refresh_token"), "r2n");
}

// Renewed credentials whose store fails are not lost with their spent refresh token, and hold back
// no other connector: they are in use at once (the run's true result has the runtime configured
// with them), and the next run stores them instead of sending that token again.
TEST_F(ConnectorOAuthTest, AConnectorWhoseStoreFailsHoldsBackNoOther) {
  add_due_connectors(2);
  rotate_refresh_tokens({"r1", "r2"});
  ASSERT_NO_FATAL_FAILURE(testing::refuse_vault_writes(*database_, true, "mcp-secret-101"));
  EXPECT_EQ(refresh(), Result<bool>(true));
  EXPECT_EQ(store_failures_, std::vector<std::string>{"101: database or disk is full"});
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1");
  EXPECT_EQ(credentials(2).at("refresh_token"), "r2n");
  auto kept = unsaved_connector_credentials(connectors_);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->at(101).credentials.at("refresh_token"), "r1n");
  // Still refused: nothing is renewed again, the failure is told again.
  EXPECT_EQ(refresh(), Result<bool>(false));
  EXPECT_EQ(store_failures_.size(), 2u);

  ASSERT_NO_FATAL_FAILURE(testing::refuse_vault_writes(*database_, false));
  EXPECT_EQ(refresh(), Result<bool>(true));
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1n");
  EXPECT_EQ(query("SELECT needs_reauth FROM mcp_secret WHERE id=101"), "0");
  EXPECT_EQ(grants(), 2u);
  EXPECT_TRUE(unsaved_connector_credentials(connectors_).value().empty());
  // The key read for the grants is held only while something is unsaved.
  EXPECT_FALSE(connectors_.renewal_key);
  // Renewed again when due, with the rotated token.
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(refresh(), Result<bool>(true));
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1nn");
}

// The keyring refuses once a grant is under way (it locked, or the application's end began): the
// renewed credentials are stored all the same, with the master key read before the grant.
TEST_F(ConnectorOAuthTest, TheStoreAfterAGrantNeedsNoKeyring) {
  add_due_connectors(2);
  rotate_refresh_tokens({"r1", "r2"}, [this] {
    store_.fail_reads("the keyring is locked");
    store_.fail_writes("the keyring is locked");
  });
  EXPECT_EQ(refresh(), Result<bool>(true));
  EXPECT_EQ(store_failures_, std::vector<std::string>{});
  store_.fail_reads(std::nullopt);
  store_.fail_writes(std::nullopt);
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1n");
  EXPECT_EQ(credentials(2).at("refresh_token"), "r2n");
  EXPECT_TRUE(unsaved_connector_credentials(connectors_).value().empty());
}

// Credentials stored anew meanwhile (the user authorised the connector again) are newer than the
// ones kept: those are dropped, never stored over them.
TEST_F(ConnectorOAuthTest, KeptCredentialsNeverReplaceANewAuthorisation) {
  add_due_connectors(1);
  rotate_refresh_tokens({"r1"});
  ASSERT_NO_FATAL_FAILURE(testing::refuse_vault_writes(*database_, true));
  EXPECT_EQ(refresh(), Result<bool>(true));
  ASSERT_NO_FATAL_FAILURE(testing::refuse_vault_writes(*database_, false));
  const json authorised{
      {"access_token", "b"}, {"expires_at", kNow + 3600}, {"refresh_token", "other"}};
  ASSERT_TRUE(update_secret_credentials(*database_, store_, 101, authorised));

  EXPECT_EQ(refresh(), Result<bool>(false));
  EXPECT_EQ(credentials(1), authorised);
  EXPECT_EQ(grants(), 1u);
  EXPECT_TRUE(unsaved_connector_credentials(connectors_).value().empty());
}

std::chrono::steady_clock::time_point a_minute_from_now() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(1);
}

// A quit or an update restart after a renewal whose store failed: the end stores the renewed
// credentials (the stored ones hold a spent refresh token) with the key read before their grant,
// as the keyring refuses every call once the end has begun; the next start finds them. Until then
// they are what the runtime is configured with.
TEST_F(ConnectorOAuthTest, TheEndStoresRenewedCredentialsWhoseStoreFailed) {
  add_due_connectors(1);
  rotate_refresh_tokens({"r1"});
  ASSERT_NO_FATAL_FAILURE(testing::refuse_vault_writes(*database_, true));
  EXPECT_EQ(refresh(), Result<bool>(true));
  auto kept = unsaved_connector_credentials(connectors_);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->at(101).credentials.at("refresh_token"), "r1n");
  EXPECT_EQ(kept->at(101).replaced_refresh_token, "r1");
  EXPECT_TRUE(connectors_.renewal_key);

  // Still failing: nothing is lost, and a later end stores them.
  auto failed = finish_connector_saves(connectors_, *database_, store_, a_minute_from_now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "database or disk is full");
  ASSERT_NO_FATAL_FAILURE(testing::refuse_vault_writes(*database_, false));
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1");
  store_.fail_reads("Memory store: the application is ending");
  store_.fail_writes("Memory store: the application is ending");
  EXPECT_TRUE(finish_connector_saves(connectors_, *database_, store_, a_minute_from_now()));
  store_.fail_reads(std::nullopt);
  store_.fail_writes(std::nullopt);
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1n");
  EXPECT_EQ(credentials(1).at("access_token"), "a");
  EXPECT_TRUE(unsaved_connector_credentials(connectors_).value().empty());
  EXPECT_FALSE(connectors_.renewal_key);
  EXPECT_EQ(grants(), 1u);
}

// The end while a renewal's grant is under way: it waits for the run to store what it renewed, but
// not beyond its deadline.
TEST_F(ConnectorOAuthTest, TheEndWaitsForARenewalRunUntilItsDeadline) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "none", std::nullopt);
  rotate_refresh_tokens({"r1"}, {}, ScriptedReply::Hold::kBeforeHead);
  auto renewing = std::async(std::launch::async, [&] { return refresh(); });
  while (grants() == 0) std::this_thread::yield();
  EXPECT_FALSE(
      finish_connector_saves(connectors_, *database_, store_, std::chrono::steady_clock::now()));
  auto ending = std::async(std::launch::async, [&] {
    return finish_connector_saves(connectors_, *database_, store_, a_minute_from_now());
  });
  EXPECT_EQ(ending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  server_.release();
  EXPECT_TRUE(ending.get());
  EXPECT_EQ(renewing.get(), Result<bool>(true));
  EXPECT_EQ(credentials(1).at("refresh_token"), "r1n");
}

// The application's end abandons requests under way, but a grant's answer already on its way is
// read and stored: the refresh token sent is spent once the server answered. The end is the whole
// process's and stays tripped: the test runs in a child process of its own. That child runs the
// case again from the start, fixture included, and exits without its teardown: its folder goes
// into one that this process removes.
TEST_F(ConnectorOAuthTest, AGrantsAnswerOnItsWayIsStillReadAtTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::TempFolder child_folders;
  const testing::VariableScope child_tmpdir("TMPDIR", child_folders.path().string());
  EXPECT_EXIT(
      {
        add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
        add_client("https://mcp.example/a", "none", std::nullopt);
        rotate_refresh_tokens({"r1"}, {}, ScriptedReply::Hold::kBeforeHead);
        auto renewing = std::async(std::launch::async, [&] { return refresh(); });
        while (grants() == 0) std::this_thread::yield();
        auto key = read_master_key(store_);
        application_end().trip();
        server_.release();
        const auto renewed = renewing.get();
        const auto stored = credentials(1, **key).value("refresh_token", "");
        std::fprintf(stderr, "renewal: %s; stored: %s\n",
                     renewed ? "renewed" : renewed.error().c_str(), stored.c_str());
        std::exit(renewed && *renewed && stored == "r1n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "renewal: renewed; stored: r1n");
}

TEST_F(ConnectorOAuthTest, MetadataEndpointsMustBeHttpsOrLoopbackHttp) {
  const auto client_with = [](json metadata) {
    return OAuthClientRecord{"client-1", std::nullopt, std::move(metadata), std::nullopt, "none"};
  };
  const std::pair<json, Result<ConnectorRefreshTarget>> cases[] = {
      {{{"authorization_endpoint", "https://as.example/a"},
        {"token_endpoint", "http://127.0.0.1:8080/token"}},
       ConnectorRefreshTarget{"http://127.0.0.1:8080/token", std::nullopt}},
      {{{"authorization_endpoint", "http://127.0.0.2/a"},
        {"token_endpoint", "http://[::1]:8080/token"}},
       ConnectorRefreshTarget{"http://[::1]:8080/token", std::nullopt}},
      {{{"authorization_endpoint", "https://as.example/a"},
        {"token_endpoint", "http://localhost:8080/token"}},
       fail("OAuthサーバーのtoken_endpointがHTTPSではありません")},
      {{{"authorization_endpoint", "http://localhost/a"},
        {"token_endpoint", "https://localhost:8080/token"}},
       fail("OAuthサーバーのauthorization_endpointがHTTPSではありません")},
      {{{"authorization_endpoint", "https://as.example/a"},
        {"token_endpoint", "http://as.example/token"}},
       fail("OAuthサーバーのtoken_endpointがHTTPSではありません")},
      {{{"authorization_endpoint", "ftp://127.0.0.1/a"},
        {"token_endpoint", "https://as.example/token"}},
       fail("OAuthサーバーのauthorization_endpointがHTTPSではありません")},
      {{{"authorization_endpoint", "https://as.example/a"},
        {"token_endpoint", "https://as.example/t"},
        {"registration_endpoint", 5}},
       fail("OAuthサーバーのregistration_endpointがHTTPSではありません")},
      {{{"authorization_endpoint", "https://as.example/a"}, {"token_endpoint", nullptr}},
       fail("保存済みOAuth metadataが不正です")},
      {nullptr, fail("保存済みOAuth metadataが不正です")},
  };
  for (const auto& [metadata, expected] : cases) {
    const auto target = validate_oauth_metadata(client_with(metadata));
    ASSERT_EQ(target.has_value(), expected.has_value()) << metadata.dump();
    if (target) {
      EXPECT_EQ(target->token_endpoint, expected->token_endpoint);
    } else {
      EXPECT_EQ(target.error(), expected.error());
    }
  }
}

TEST_F(ConnectorOAuthTest, AnHttpEndpointOnAnotherHostIsRefusedBeforeAnyRequest) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "none", std::nullopt,
             json{{"authorization_endpoint", "https://as.example/a"},
                  {"token_endpoint", "http://as.example/token"}});
  EXPECT_EQ(refresh(), Result<bool>(fail("OAuthサーバーのtoken_endpointがHTTPSではありません")));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ConnectorOAuthTest, AMissingClientEndsTheRunButKeepsEarlierRenewals) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "none", std::nullopt);
  add_connector(2, "https://mcp.example/b", {{"refresh_token", "r2"}, {"expires_at", kNow}});
  server_.reply("POST", "/token", {200, kTokenReply.dump()});
  EXPECT_EQ(refresh(),
            Result<bool>(fail("OAuthクライアントが見つかりません: https://mcp.example/b")));
  EXPECT_EQ(credentials(1).at("access_token"), "new-access");
}

TEST_F(ConnectorOAuthTest, AClientSecretMustLiveAtItsClientsAddress) {
  add_connector(1, "https://mcp.example/a", {{"refresh_token", "r1"}, {"expires_at", kNow}});
  add_client("https://mcp.example/a", "client_secret_post", "s");
  execute("UPDATE oauth_client SET client_secret='secure:oauth-client:oauth-client-other'");
  EXPECT_EQ(refresh(), Result<bool>(fail("OAuthクライアント資格情報参照が不正です")));
  execute("UPDATE oauth_client SET client_secret='not a reference'");
  EXPECT_EQ(refresh(), Result<bool>(fail("資格情報参照が不正です")));
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ConnectorTokenResponse, BuildsTheNewCredentials) {
  EXPECT_EQ(parse_connector_token_response(json{{"token_type", "Bearer"}}, "r", 100),
            Result<json>(fail("token応答にaccess_tokenがありません")));
  EXPECT_EQ(parse_connector_token_response(json{{"access_token", 5}}, "r", 100),
            Result<json>(fail("token応答にaccess_tokenがありません")));
  EXPECT_EQ(parse_connector_token_response(json{{"access_token", "a"},
                                                {"expires_in", -10},
                                                {"scope", json::array({"x"})},
                                                {"other", 1}},
                                           "r", 100),
            Result<json>(json{{"access_token", "a"},
                              {"expires_at", 90},
                              {"refresh_token", "r"},
                              {"scope", json::array({"x"})},
                              {"token_type", nullptr}}));
  EXPECT_EQ(
      parse_connector_token_response(json{{"access_token", "a"}, {"expires_in", 1.5}}, "r", 100)
          ->at("expires_at"),
      nullptr);
  // Lifetimes at the ends of the 64-bit range are held there, never wrapped to the other side.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t now;
    std::int64_t lifetime;
    std::int64_t expiry;
  } limits[] = {{100, kMax, kMax},
                {100, kMax - 200, kMax - 100},
                {-100, kMin, kMin},
                {-100, kMin + 200, kMin + 100}};
  for (const auto& row : limits) {
    EXPECT_EQ(parse_connector_token_response(
                  json{{"access_token", "a"}, {"expires_in", row.lifetime}}, "r", row.now)
                  ->at("expires_at"),
              row.expiry)
        << row.now << " + " << row.lifetime;
  }
}

}  // namespace
}  // namespace nuvari
