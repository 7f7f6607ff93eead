/*
 * Runs the database functions for connector credentials against a sandboxed database and an
 * in-memory credential store. Tests insert servers, secrets and connections by plain SQL, which
 * lets them set states directly, then call the function under test and compare its result or the
 * row it left. Credentials travel in two parts: the vault keeps the encrypted JSON, while the
 * mcp_secret row keeps a reference to it. The listing joins these again, so many tests write
 * through one path and check through the other. OAuth clients, the login token marker and the
 * dynamic search servers are checked from their tables alone.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/held_keyring.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "vault_sandbox.h"

namespace nuvari {
namespace {

// Lies in the past, so a row whose updated_at is greater has been written since the test inserted
// it.
constexpr const char* kThen = "2025-01-01T00:00:00+00:00";

// Connections made here belong to server 500, which SetUp adds. Secrets and connections are
// separate rows, so a test can attach several connections to one secret.
class McpSecretsTest : public testing::VaultSandbox {
 protected:
  void add_server(std::int64_t id, bool enabled, bool dynamic_search) {
    execute("INSERT INTO mcp_server(id,name,slug,is_enabled,dynamic_search_enabled,created_at,"
            "updated_at) VALUES(" + std::to_string(id) + ",'s','server-" + std::to_string(id) +
            "'," + std::to_string(enabled) + "," + std::to_string(dynamic_search) + ",'" + kThen +
            "','" + kThen + "')");
  }
  // The credentials text goes into the column as it stands, which lets a test choose "none",
  // "pending-secure" or a reference that no vault entry backs.
  void add_secret(std::int64_t id, const std::string& credentials, bool needs_reauth = false) {
    execute("INSERT INTO mcp_secret(id,credentials,needs_reauth,created_at,updated_at) VALUES(" +
            std::to_string(id) + ",'" + credentials + "'," + std::to_string(needs_reauth) + ",'" +
            kThen + "','" + kThen + "')");
  }
  // url_sql is pasted in as an SQL expression: a URL brings its own single quotes, and a bare NULL
  // gives a connection without one.
  void add_connection(std::int64_t id, std::int64_t secret_id, const std::string& url_sql,
                      const std::string& auth_type, bool enabled = true) {
    execute("INSERT INTO mcp_connection(id,server_id,secret_id,name,slug,url,auth_type,is_enabled,"
            "created_at,updated_at) VALUES(" + std::to_string(id) + ",500," +
            std::to_string(secret_id) + ",'c','connection-" + std::to_string(id) + "'," + url_sql +
            ",'" + auth_type + "'," + std::to_string(enabled) + ",'" + kThen + "','" + kThen + "')");
  }
  // A failed ASSERT here ends only this helper, and the calling test goes on with the failure
  // recorded.
  void store_credentials(std::int64_t id, const nlohmann::json& credentials) {
    auto updated = update_secret_credentials(*database_, store_, id, credentials);
    ASSERT_TRUE(updated) << updated.error();
  }
  // Folds the result into one comparable text: "id url json;" for each entry, the message on
  // failure, and an empty text when nothing is listed.
  std::string listed() {
    auto secrets = list_oauth_connection_secrets(*database_, store_);
    if (!secrets) return secrets.error();
    std::string text;
    for (const auto& secret : *secrets) {
      text += std::to_string(secret.secret_id) + " " + secret.url + " " + secret.credentials.dump() + ";";
    }
    return text;
  }

  void SetUp() override {
    VaultSandbox::SetUp();
    add_server(500, true, false);
  }
};

// Secret 101 has two connections but appears once, with the URL that sorts first, even though that
// connection is disabled. Secret 102 has no credentials yet and is listed with an empty object.
// The others drop out: 103 has no URL, 104 is not OAUTH and 105 waits for a new login.
TEST_F(McpSecretsTest, ListsEachUsableOAuthSetOnceWithItsSmallestUrl) {
  add_secret(101, "pending-secure");
  store_credentials(101, {{"refresh_token", "r1"}, {"expires_at", 100}});
  add_connection(601, 101, "'https://b.example/mcp'", "OAUTH");
  add_connection(602, 101, "'https://a.example/mcp'", "OAUTH", /*enabled=*/false);
  add_secret(102, "none");
  add_connection(603, 102, "'https://c.example/mcp'", "OAUTH");
  add_secret(103, "none");
  add_connection(604, 103, "NULL", "OAUTH");
  add_secret(104, "none");
  add_connection(605, 104, "'https://d.example/mcp'", "BEARER");
  add_secret(105, "none", /*needs_reauth=*/true);
  add_connection(606, 105, "'https://e.example/mcp'", "OAUTH");

  EXPECT_EQ(listed(),
            R"(101 https://a.example/mcp {"expires_at":100,"refresh_token":"r1"};)"
            R"(102 https://c.example/mcp {};)");
  // The row holds only the reference, whose account is built from the secret's id.
  EXPECT_EQ(query("SELECT credentials FROM mcp_secret WHERE id=101"), "secure:mcp:mcp-secret-101");
}

TEST_F(McpSecretsTest, OneUnreadableSetFailsTheWholeList) {
  add_secret(101, "none");
  add_connection(601, 101, "'https://a.example/mcp'", "OAUTH");
  add_secret(102, "pending-secure");
  add_connection(602, 102, "'https://b.example/mcp'", "OAUTH");
  EXPECT_EQ(listed(), "資格情報が未確定の状態です");

  // The reference is well formed but names the account of secret 101, and row 102 may not use it.
  execute("UPDATE mcp_secret SET credentials='secure:mcp:mcp-secret-101' WHERE id=102");
  EXPECT_EQ(listed(), "資格情報参照が不正です");

  // Only secret 101 is left to list. Its "none" needs no decryption, yet the list still fails, so
  // a locked keyring is reported even then.
  execute("DELETE FROM mcp_connection WHERE id=602");
  store_.fail_reads("keyring locked");
  EXPECT_EQ(listed(), "資格情報ストアからの読込に失敗しました: keyring locked");
}

TEST_F(McpSecretsTest, ReauthorisationFlagHidesTheSetUntilNewCredentialsArrive) {
  add_secret(101, "none");
  add_connection(601, 101, "'https://a.example/mcp'", "OAUTH");
  ASSERT_TRUE(mark_secret_needs_reauth(*database_, 101));
  // The three digits stand for the flag being set, the error time being the same as updated_at,
  // and updated_at having moved past kThen.
  EXPECT_EQ(query("SELECT needs_reauth||' '||(last_auth_error_at=updated_at)||' '||"
                  "(updated_at>'" + std::string(kThen) + "') FROM mcp_secret WHERE id=101"),
            "1 1 1");
  EXPECT_EQ(listed(), "");

  // New credentials clear both the flag and the error time, which brings the set back into the
  // list.
  store_credentials(101, {{"access_token", "a"}});
  EXPECT_EQ(query("SELECT needs_reauth||' '||ifnull(last_auth_error_at,'NULL') FROM mcp_secret "
                  "WHERE id=101"),
            "0 NULL");
  EXPECT_EQ(listed(), R"(101 https://a.example/mcp {"access_token":"a"};)");
  ASSERT_TRUE(mark_secret_needs_reauth(*database_, 999)) << "a missing row is no error";
}

// A missing mcp_secret row does not stop the vault write, and no row is created for it. When the
// vault write itself fails, an existing row keeps its old credentials value.
TEST_F(McpSecretsTest, UpdateWithoutARowStillWritesTheVault) {
  store_credentials(777, {{"token", "t"}});
  EXPECT_EQ(query("SELECT count(*) FROM mcp_secret WHERE id=777"), "0");
  auto text = with_connection(
      [&](sqlite::Connection& c) { return read_secret(c, store_, "mcp", "mcp-secret-777"); });
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"token":"t"})");

  store_.fail_writes("no space left");
  store_.reset();
  store_.fail_writes("no space left");
  add_secret(778, "none");
  // The emptied store has no master key, so this update must save a new one and meets the refused
  // write.
  auto failed = update_secret_credentials(*database_, store_, 778, {{"token", "t"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "資格情報ストアへの保存に失敗しました: no space left");
  EXPECT_EQ(query("SELECT credentials FROM mcp_secret WHERE id=778"), "none");
}

// A locked keyring asking for its password holds the renewal's read and write of the connector
// credentials; the database stays free for everyone else meanwhile.
TEST_F(McpSecretsTest, ReadsAndWritesTheKeyringWithTheDatabaseFree) {
  add_secret(101, "none");
  add_connection(601, 101, "'https://a.example/mcp'", "OAUTH");
  // This first write goes straight to store_, so the master key already exists when the held calls
  // below ask for it.
  store_credentials(101, {{"refresh_token", "r1"}});
  HoldingCredentialStore keyring(store_);

  auto secrets = testing::run_with_held_keyring(
      *database_, keyring, [&] { return list_oauth_connection_secrets(*database_, keyring); });
  ASSERT_TRUE(secrets) << secrets.error();
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ(secrets->front().credentials, nlohmann::json({{"refresh_token", "r1"}}));

  auto updated = testing::run_with_held_keyring(*database_, keyring, [&] {
    return update_secret_credentials(*database_, keyring, 101, {{"refresh_token", "r2"}});
  });
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(listed(), R"(101 https://a.example/mcp {"refresh_token":"r2"};)");

  // A keyring that fails after the wait loses nothing that was stored.
  store_.fail_reads("keyring locked");
  EXPECT_EQ(listed(), "資格情報ストアからの読込に失敗しました: keyring locked");
  store_.fail_reads(std::nullopt);
  EXPECT_EQ(listed(), R"(101 https://a.example/mcp {"refresh_token":"r2"};)");
}

TEST_F(McpSecretsTest, LooksUpOAuthClientsByExactUrl) {
  execute("INSERT INTO oauth_client(server_url,client_id,client_secret,auth_server_metadata,"
          "protected_resource,token_endpoint_auth_method,created_at,updated_at) VALUES("
          "'https://a.example/mcp','client-a','secure:oauth-client:oauth-client-x',"
          "'{\"issuer\":\"https://as.example\"}',NULL,'client_secret_post','" +
          std::string(kThen) + "','" + kThen + "')");
  // Leaves out the client secret and the authentication method, and stores metadata that is not
  // JSON. The lookup still succeeds: the secret is absent, the metadata is null and the method
  // reads "none".
  execute("INSERT INTO oauth_client(server_url,client_id,auth_server_metadata,"
          "protected_resource,created_at,updated_at) VALUES('https://b.example/mcp','client-b',"
          "'not json','https://b.example/','" + std::string(kThen) + "','" + kThen + "')");

  auto a = lookup_oauth_client(*database_, "https://a.example/mcp");
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error());
  EXPECT_EQ((*a)->client_id, "client-a");
  EXPECT_EQ((*a)->client_secret, "secure:oauth-client:oauth-client-x");
  EXPECT_EQ((*a)->auth_server_metadata, nlohmann::json({{"issuer", "https://as.example"}}));
  EXPECT_EQ((*a)->protected_resource, std::nullopt);
  EXPECT_EQ((*a)->token_endpoint_auth_method, "client_secret_post");

  auto b = lookup_oauth_client(*database_, "https://b.example/mcp");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->client_secret, std::nullopt);
  EXPECT_TRUE((*b)->auth_server_metadata.is_null());
  EXPECT_EQ((*b)->protected_resource, "https://b.example/");
  EXPECT_EQ((*b)->token_endpoint_auth_method, "none");

  // One extra slash is another URL. Finding no client is a success with an empty value, not an
  // error.
  auto trailing = lookup_oauth_client(*database_, "https://a.example/mcp/");
  ASSERT_TRUE(trailing);
  EXPECT_FALSE(*trailing);
}

TEST_F(McpSecretsTest, TokenMarkerIsOneRowAndRefusesUnrepresentableExpiries) {
  // Joins all rows with ';', so a second row would change the text. The last digit says that
  // created_at equals updated_at.
  const auto marker = [&] {
    return query("SELECT ifnull(group_concat(access_token||' '||ifnull(refresh_token,'NULL')||' '"
                 "||ifnull(id_token,'NULL')||' '||expires_at||' '||(created_at=updated_at),';'),'')"
                 " FROM auth_token");
  };
  ASSERT_TRUE(store_auth_token_marker(*database_, 1735689600));
  ASSERT_TRUE(store_auth_token_marker(*database_, 0));
  EXPECT_EQ(marker(), "secure:auth:oidc-tokens NULL NULL 1970-01-01T00:00:00+00:00 1");

  // 253402300800 is one second past 9999-12-31T23:59:59 UTC, the last moment a four-digit year can
  // express. Each refusal must leave the earlier marker as it was.
  for (const std::int64_t expiry : {std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min(),
                                    std::int64_t{253402300800}}) {
    auto refused = store_auth_token_marker(*database_, expiry);
    ASSERT_FALSE(refused) << expiry;
    EXPECT_EQ(refused.error(), "invalid token expiration");
    EXPECT_EQ(marker(), "secure:auth:oidc-tokens NULL NULL 1970-01-01T00:00:00+00:00 1");
  }
  // Times before 1970 are valid: -1 is the last second of 1969.
  ASSERT_TRUE(store_auth_token_marker(*database_, -1));
  EXPECT_EQ(marker(), "secure:auth:oidc-tokens NULL NULL 1969-12-31T23:59:59+00:00 1");
}

TEST_F(McpSecretsTest, FailedMarkerWriteKeepsTheOldRow) {
  ASSERT_TRUE(store_auth_token_marker(*database_, 100));
  // The trigger makes the insert fail inside the database, after the function has accepted the
  // expiry. The old row must survive: 100 seconds are 00:01:40.
  execute("CREATE TRIGGER refuse BEFORE INSERT ON auth_token BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto failed = store_auth_token_marker(*database_, 200);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(query("SELECT expires_at FROM auth_token"), "1970-01-01T00:01:40+00:00");
  execute("DROP TRIGGER refuse");
  ASSERT_TRUE(store_auth_token_marker(*database_, 200)) << "no transaction was left open";
}

TEST_F(McpSecretsTest, DynamicSearchServersAreEnabledOnesInIdOrder) {
  // Clears the flag on the rows already present, so only the servers added below can match.
  execute("UPDATE mcp_server SET dynamic_search_enabled=0");
  // 503 goes in before 501, so insertion order would give the wrong list. 502 is disabled and 504
  // has no dynamic search.
  add_server(503, true, true);
  add_server(501, true, true);
  add_server(502, false, true);
  add_server(504, true, false);
  auto ids = list_dynamic_search_servers(*database_);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{501, 503}));
}

}  // namespace
}  // namespace nuvari
