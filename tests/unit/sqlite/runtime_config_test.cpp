/*
 * Builds the runtime configuration from rows in the sandbox database and compares the resulting
 * JSON. Each test adds servers, credentials, connections and tools, then calls
 * build_runtime_config, which picks the connections that qualify, resolves their credentials
 * through the vault and the credential store, and puts together configs, policies, tools and
 * embeddings. The tests cover which rows are left out, which ones fail the whole build, how
 * headers and policies are derived, and when the credential store is read.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fakes/held_keyring.h"
#include "infrastructure/sqlite/runtime_config.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/tool_embeddings.h"
#include "mcp_fixture.h"
#include "platform/testing/memory_credential_store.h"
#include "sandbox.h"
#include "support/hex.h"

namespace nuvari {
namespace {

class RuntimeConfigTest : public testing::McpDatabaseTest {
 protected:
  // The base set-up runs first, because exec needs its database and the log folder goes inside its
  // temporary folder.
  void SetUp() override {
    McpDatabaseTest::SetUp();
    log_.directory = folder_.path() / "logs";
    std::filesystem::create_directories(log_.directory);
    // The seeded server would appear in every configuration; these tests bring their own.
    exec("UPDATE mcp_server SET is_enabled=0 WHERE id=1");
  }

  // A credentials row whose object is kept in the vault under its own reference.
  void add_vault_secret(int id, const std::string& credentials) {
    // The account name follows the row's id, so secrets of different rows do not overwrite each
    // other. store_secret returns the reference that goes into the credentials column in place of
    // the object, in the form "secure:mcp:mcp-secret-30".
    const std::string account = "mcp-secret-" + std::to_string(id);
    auto stored = database_->locked([&](sqlite::Connection& c) {
      return store_secret(c, store_, "mcp", account, credentials);
    });
    ASSERT_TRUE(stored) << stored.error();
    add_secret(id, *stored);
  }

  // The description is "about " and the name, which the expected JSON relies on. Extra columns and
  // values pair up as in the fixture's helpers.
  void add_tool(int id, int connection_id, const std::string& name,
                const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at" +
         extra_columns + ") VALUES(" + std::to_string(id) + "," + std::to_string(connection_id) +
         ",'" + name + "','about " + name +
         "','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00'" + extra_values + ")");
  }

  // A cached vector stored as the cache stores it, for the tool's current text.
  void cache_vector(int tool_id, std::vector<float> vector) {
    // Reads the text from the row and does not take it as an argument, so that the hash fits what
    // the tool says at this moment. A test that changes the description afterwards gets an
    // outdated vector. The custom name and description stay optional, since NULL there differs
    // from an empty text.
    auto tool = database_->locked([&](sqlite::Connection& c) -> Result<std::string> {
      auto statement = c.prepare(
          "SELECT name,description,custom_name,custom_description FROM mcp_tool WHERE id=?1");
      if (!statement) return fail(statement.error());
      statement->bind(1, std::int64_t{tool_id});
      auto row = statement->step();
      if (!row) return fail(row.error());
      return tool_embedding_text(statement->column_text(0).value_or(""),
                                 statement->column_text(1).value_or(""),
                                 statement->column_text(2), statement->column_text(3));
    });
    ASSERT_TRUE(tool) << tool.error();
    // The vector is filed under the current model and text version, so the content hash is the one
    // thing that can make it outdated.
    ASSERT_TRUE(upsert_tool_embeddings(
        *database_, kEmbeddingModelId, kEmbeddingTextVersion,
        {{tool_id, embedding_content_hash(*tool), std::move(vector)}}));
  }

  Result<FreeJson> build(const std::optional<std::string>& slug = std::nullopt) {
    return build_runtime_config(*database_, store_, slug, log_);
  }

  // A failed build is reported here and gives an empty text, so the caller's comparison fails as
  // well and the test does not read a missing value.
  std::string built_text(const std::optional<std::string>& slug = std::nullopt) {
    auto config = build(slug);
    EXPECT_TRUE(config) << config.error();
    return config ? write_json(*config) : "";
  }

  std::string app_log() { return testing::file_bytes(log_.directory / "app.log"); }

  MemoryCredentialStore store_;
  LogState log_;
};

TEST_F(RuntimeConfigTest, BuildsTheGoldenConfigurationFromTheDatabase) {
  // Of these values "at-1" and "rt-1" are expected in sensitiveValues, while the number is not.
  // The access token alone becomes the header, and OAUTH is written as BEARER.
  add_vault_secret(10, R"({"access_token":"at-1","refresh_token":"rt-1","expiresAt":5})");
  // For a STDIO connection the object becomes the environment, with the empty text and the number
  // kept as they are. Only "s3cret" counts as sensitive: an empty text and a number are not
  // listed.
  add_vault_secret(11, R"({"API_TOKEN":"s3cret","EMPTY":"","PORT":8080})");
  add_vault_secret(12, R"({"X-Api-Key":"key-1"})");
  // OFFICIAL server and connection of one slug: named by the slug alone.
  add_server(10, "github", "OFFICIAL", ",request_redaction_policy,response_redaction_policy,toon_conversion_enabled",
             ",'MASK','DETECT_ONLY',1");
  add_connection(10, 10, 10, "github", ",transport_type,url,auth_type",
                 ",'SSE','https://mcp.example/sse','OAUTH'");
  // Another OFFICIAL connection and a custom server: "{server}-{connection}".
  add_connection(11, 10, 1, "extra", ",transport_type,url,auth_type,display_order",
                 ",'STREAMABLE_HTTP','https://mcp.example/extra','NONE',1");
  // The lower-case 'mask' is on purpose: stored policies are matched in upper case, so this one
  // comes out as "off" while 'BLOCK' becomes "block".
  add_server(11, "tools", "CUSTOM",
             ",display_order,request_redaction_policy,response_redaction_policy",
             ",1,'BLOCK','mask'");
  // The args column holds a JSON array as text. With the display order left at its default, this
  // connection comes before "api", which has 1.
  add_connection(12, 11, 11, "local", ",transport_type,command,args",
                 ",'STDIO','npx','[\"-y\",\"pkg\"]'");
  add_connection(13, 11, 12, "api", ",transport_type,url,auth_type,display_order",
                 ",'STREAMABLE_HTTP','https://api.example/mcp','API_KEY',1");
  // Left out: disabled, withdrawn, waiting for a new authorisation, disabled server.
  add_connection(14, 11, 1, "off", ",is_enabled,transport_type,command", ",0,'STDIO','x'");
  add_connection(15, 11, 1, "gone", ",manager_distribution_allowed,transport_type,command",
                 ",0,'STDIO','x'");
  add_secret(16, "none", 1);
  add_connection(16, 11, 16, "reauth", ",transport_type,command", ",'STDIO','x'");
  add_server(12, "sleeping", "CUSTOM", ",is_enabled", ",0");
  add_connection(17, 12, 1, "x", ",transport_type,command", ",'STDIO','x'");
  // Left out too: every tool of the connection switched off.
  add_connection(18, 11, 1, "muted", ",transport_type,command", ",'STDIO','x'");
  // The one tool of connection 18 is not allowed. Connection 12 below also has such a tool but
  // keeps others, so it stays in.
  add_tool(108, 18, "silenced", ",is_allowed", ",0");

  // The custom description takes the place of "about search" in the expected tools.
  add_tool(100, 12, "search", ",custom_description", ",'custom words'");
  // Missing from allowedTools, tools and toolEmbeddings alike, although its connection is served.
  add_tool(101, 12, "blocked", ",is_allowed", ",0");
  // Text that does not parse becomes an empty object and does not fail the build; the array of the
  // next tool is valid JSON and passes through unchanged.
  add_tool(102, 12, "bad_schema", ",input_schema", ",'not json'");
  add_tool(103, 12, "list_schema", ",input_schema", ",'[1,\"a\"]'");
  add_tool(104, 13, "fetch", ",input_schema", ",'{\"type\":\"object\"}'");
  add_tool(105, 13, "stale");
  add_tool(106, 13, "wrong_length");
  add_tool(107, 10, "nan");
  // Both numbers are exact in binary, so they print as written. The 0.1f below is not: widened to
  // double it prints as 0.10000000149011612.
  cache_vector(100, {0.5f, -1.25f});
  cache_vector(104, {0.1f});
  cache_vector(105, {1.0f});
  cache_vector(106, {1.0f, 2.0f});
  // JSON has no NaN, so the whole vector is dropped while the tool itself stays listed.
  cache_vector(107, {1.0f, std::numeric_limits<float>::quiet_NaN()});
  cache_vector(101, {3.0f});  // a tool that is not allowed never shows its vector
  // Comes after caching, so the stored hash belongs to the old text. The vector is left out and
  // the tool appears with the new description.
  exec("UPDATE mcp_tool SET description='changed' WHERE id=105");
  // Adds two bytes, which cannot make up a whole four-byte float. The || operator gives text, and
  // the cast turns the result back into a blob.
  exec("UPDATE mcp_tool_embedding_cache SET vector=CAST(vector || x'0000' AS BLOB) WHERE tool_id=106");

  // Configs and tools follow the display order, server first and then connection, so "tools-local"
  // precedes "tools-api". Object keys are sorted, so the policies list those two the other way
  // round. A tool's full name is the configuration name, two underscores and the tool name.
  // "github-extra" has no tool rows and therefore no allowedTools key, which is not the same as an
  // empty list.
  EXPECT_EQ(
      built_text(),
      R"({"configs":[)"
      R"({"allowedTools":["nan"],"authType":"BEARER","headers":{"Authorization":"Bearer at-1"},)"
      R"("name":"github","sensitiveValues":["at-1","rt-1"],"transportType":"SSE",)"
      R"("url":"https://mcp.example/sse"},)"
      R"({"authType":"NONE","headers":{},"name":"github-extra","sensitiveValues":[],)"
      R"("transportType":"STREAMABLE_HTTP","url":"https://mcp.example/extra"},)"
      R"({"allowedTools":["search","bad_schema","list_schema"],"args":["-y","pkg"],)"
      R"("command":"npx","env":{"API_TOKEN":"s3cret","EMPTY":"","PORT":8080},)"
      R"("name":"tools-local","sensitiveValues":["s3cret"],"transportType":"STDIO"},)"
      R"({"allowedTools":["fetch","stale","wrong_length"],"authType":"API_KEY",)"
      R"("headers":{"X-Api-Key":"key-1"},"name":"tools-api","sensitiveValues":["key-1"],)"
      R"("transportType":"STREAMABLE_HTTP","url":"https://api.example/mcp"}],)"
      R"("dynamicSearch":true,)"
      R"("policies":{"github":{"request":"mask","response":"detect-only","toon":true},)"
      R"("github-extra":{"request":"mask","response":"detect-only","toon":true},)"
      R"("tools-api":{"request":"block","response":"off","toon":false},)"
      R"("tools-local":{"request":"block","response":"off","toon":false}},)"
      R"("toolEmbeddings":{"tools-api__fetch":[0.10000000149011612],)"
      R"("tools-local__search":[0.5,-1.25]},)"
      R"("tools":[)"
      R"({"description":"about nan","found":true,"inputSchema":{},"toolName":"github__nan"},)"
      R"({"description":"custom words","found":true,"inputSchema":{},)"
      R"("toolName":"tools-local__search"},)"
      R"({"description":"about bad_schema","found":true,"inputSchema":{},)"
      R"("toolName":"tools-local__bad_schema"},)"
      R"({"description":"about list_schema","found":true,"inputSchema":[1,"a"],)"
      R"("toolName":"tools-local__list_schema"},)"
      R"({"description":"about fetch","found":true,"inputSchema":{"type":"object"},)"
      R"("toolName":"tools-api__fetch"},)"
      R"({"description":"changed","found":true,"inputSchema":{},"toolName":"tools-api__stale"},)"
      R"({"description":"about wrong_length","found":true,"inputSchema":{},)"
      R"("toolName":"tools-api__wrong_length"}]})");
  // The one write comes from storing the three secrets above.
  EXPECT_EQ(store_.write_count(), 1) << "building writes nothing to the credential store";
}

TEST_F(RuntimeConfigTest, NoQualifyingConnectionLeavesTheCredentialStoreAlone) {
  // Dynamic search is on for this server, yet the result says false, because its one connection is
  // disabled and nothing is left to search.
  add_server(10, "s", "CUSTOM", ",dynamic_search_enabled", ",1");
  add_connection(10, 10, 1, "c", ",is_enabled,transport_type,command", ",0,'STDIO','x'");
  // Turns a read of the store into an error, so a build that succeeds has not depended on one; the
  // count at the end also rules out a read whose failure was ignored.
  store_.fail_reads("store must not be read");
  const std::string empty =
      R"({"configs":[],"dynamicSearch":false,"policies":{},"toolEmbeddings":{},"tools":[]})";
  EXPECT_EQ(built_text(), empty);
  // An unknown slug is not an error: it gives the same empty configuration.
  EXPECT_EQ(built_text("nothing-by-this-slug"), empty);
  EXPECT_EQ(store_.read_count(), 0);
}

// The runtime starts while a locked keyring asks for its password: its configuration waits for the
// key, the database does not.
TEST_F(RuntimeConfigTest, ReadsTheKeyWithTheDatabaseFree) {
  // Stored through store_ before the holding store wraps it, so setting up does not have to wait
  // for the held keyring.
  add_vault_secret(20, R"({"token":"t"})");
  add_server(20, "s", "CUSTOM");
  add_connection(20, 20, 20, "c", ",transport_type,url,auth_type",
                 ",'STREAMABLE_HTTP','https://x','BEARER'");
  HoldingCredentialStore keyring(store_);
  // The build has to use the holding store too, since a read through store_ would not be held and
  // the test would show nothing.
  auto config = testing::run_with_held_keyring(*database_, keyring, [&] {
    return build_runtime_config(*database_, keyring, std::nullopt, log_);
  });
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(write_json((*config)["configs"][0]["headers"]), R"({"Authorization":"Bearer t"})");
}

TEST_F(RuntimeConfigTest, DynamicSearchFollowsTheSlugsServerOnlyWithASlug) {
  add_server(10, "plain", "CUSTOM", ",dynamic_search_enabled", ",0");
  add_connection(10, 10, 1, "c", ",transport_type,command", ",'STDIO','x'");
  add_server(11, "searching", "CUSTOM", ",dynamic_search_enabled", ",1");
  add_connection(11, 11, 1, "c", ",transport_type,command", ",'STDIO','x'");
  // Without a slug the answer is true although one of the two servers has the setting off. With a
  // slug, that server's own column decides, and only its connections are built.
  EXPECT_EQ(build().value()["dynamicSearch"], true);
  auto plain = build("plain");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["dynamicSearch"], false);
  EXPECT_EQ((*plain)["configs"].size(), 1u);
  EXPECT_EQ(build("searching").value()["dynamicSearch"], true);
}

TEST_F(RuntimeConfigTest, BearerTokenLookupAndPolicyMapping) {
  struct Case {
    const char* credentials;
    const char* headers;
  };
  // "token" wins over the two access token spellings, but a value that is not a string is passed
  // over, so 5 gives way to "b". Without a known name the first string in key order is taken:
  // "alpha" is a number, so "beta" gives "y" although "zeta" was written first. An empty token
  // still makes a header; with no string at all there is none.
  const Case cases[] = {
      {R"({"access_token":"a","accessToken":"b","token":"c"})", R"({"Authorization":"Bearer c"})"},
      {R"({"token":5,"accessToken":"b"})", R"({"Authorization":"Bearer b"})"},
      {R"({"zeta":"z","alpha":1,"beta":"y"})", R"({"Authorization":"Bearer y"})"},
      {R"({"token":""})", R"({"Authorization":"Bearer "})"},
      {R"({"n":1,"b":true})", R"({})"},
  };
  // Each case gets its own id and server, and building by slug keeps the servers of earlier cases
  // out of configs[0].
  int id = 20;
  for (const auto& c : cases) {
    add_vault_secret(id, c.credentials);
    add_server(id, "s" + std::to_string(id), "CUSTOM");
    add_connection(id, id, id, "c", ",transport_type,url,auth_type",
                   ",'STREAMABLE_HTTP','https://x','BEARER'");
    auto config = build("s" + std::to_string(id));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(write_json((*config)["configs"][0]["headers"]), c.headers) << c.credentials;
    ++id;
  }
  struct Policy {
    const char* stored;
    const char* runtime;
  };
  // Only the exact upper-case names are mapped. 'mask' in lower case and the unfinished 'DETECT'
  // fall back to "off" and do not fail the build.
  for (const auto& p : {Policy{"MASK", "mask"}, Policy{"BLOCK", "block"},
                        Policy{"DETECT_ONLY", "detect-only"}, Policy{"OFF", "off"},
                        Policy{"mask", "off"}, Policy{"DETECT", "off"}}) {
    // Reuses the server of the first case, whose credentials still resolve.
    exec(std::string("UPDATE mcp_server SET request_redaction_policy='") + p.stored +
         "' WHERE id=20");
    EXPECT_EQ(build("s20").value()["policies"]["s20-c"]["request"], p.runtime) << p.stored;
  }
}

// A renewal whose store failed leaves the stored credentials with a spent refresh token: the
// runtime gets the renewed ones, but only while they still replace the stored set.
TEST_F(RuntimeConfigTest, UnsavedRenewedCredentialsAreServedInPlaceOfTheSpentOnes) {
  add_vault_secret(10, R"({"access_token":"at-1","refresh_token":"rt-1"})");
  add_server(10, "s10", "CUSTOM");
  add_connection(10, 10, 10, "c", ",transport_type,url,auth_type",
                 ",'STREAMABLE_HTTP','https://mcp.example/mcp','OAUTH'");
  // Both tokens differ from the stored ones, so the result shows which set was served.
  const FreeJson renewed{{"access_token", "at-2"}, {"refresh_token", "rt-2"}};
  struct Case {
    const char* name;
    UnsavedCredentialsById unsaved;
    FreeJson served;
  };
  const FreeJson stored{{"access_token", "at-1"}, {"refresh_token", "rt-1"}};
  // An unsaved set is looked up by the id of the credentials row and carries the refresh token it
  // was renewed from. It is served only if that token is still the stored one: "rt-1" matches and
  // gives "at-2", while "rt-0" does not and gives "at-1". The entry under 11 has a matching token
  // but belongs to another row.
  const Case cases[] = {
      {"none", {}, stored},
      {"renewed from the stored set", {{10, {renewed, "rt-1"}}}, renewed},
      {"renewed from an older set (authorised anew since)", {{10, {renewed, "rt-0"}}}, stored},
      {"of another secret", {{11, {renewed, "rt-1"}}}, stored},
  };
  for (const auto& c : cases) {
    auto config = build_runtime_config(*database_, store_, std::nullopt, log_, c.unsaved);
    ASSERT_TRUE(config) << config.error();
    // The connection has no tools and is the only one here, so its entry is at index 0 in each
    // case.
    const auto& entry = (*config)["configs"][0];
    EXPECT_EQ(entry["headers"]["Authorization"],
              "Bearer " + c.served["access_token"].get<std::string>())
        << c.name;
    // The runtime keeps the values of the credentials it was given out of its logs.
    EXPECT_EQ(entry["sensitiveValues"],
              FreeJson::array({c.served["access_token"], c.served["refresh_token"]}))
        << c.name;
  }
}

TEST_F(RuntimeConfigTest, TheFirstConnectionThatCannotBeServedFailsTheBuild) {
  struct Case {
    const char* name;
    const char* columns;
    const char* values;
    const char* credentials;
    std::string message;
  };
  // The messages begin with the configuration name "bad-c", except the one for lost credentials.
  // An empty args text is an error, unlike a NULL column, which gives an empty list. Transport
  // names are matched in upper case, so 'stdio' is refused as unsupported.
  const Case cases[] = {
      {"stdio without command", ",transport_type", ",'STDIO'", "none",
       "bad-c: STDIO commandが未設定です"},
      {"args not an array of strings", ",transport_type,command,args", ",'STDIO','x','[1]'",
       "none", "bad-c: argsが不正です: invalid type: integer `1`, expected a string"},
      {"empty args text", ",transport_type,command,args", ",'STDIO','x',''", "none",
       "bad-c: argsが不正です: "},
      {"http without url", ",transport_type", ",'SSE'", "none", "bad-c: URLが未設定です"},
      {"lower-case transport", ",transport_type,command", ",'stdio','x'", "none",
       "bad-c: 未対応のtransportTypeです: stdio"},
      // Credentials are resolved before the transport is looked at.
      {"credentials lost from the vault", ",transport_type", ",'stdio'",
       "secure:mcp:mcp-secret-30", "master keyが見つかりません"},
  };
  for (const auto& c : cases) {
    // Connections go first, because they refer to the rows of the other two tables. The ids can
    // then be used again in the next case.
    exec("DELETE FROM mcp_connection WHERE id>=30; DELETE FROM mcp_server WHERE id>=30; "
         "DELETE FROM mcp_secret WHERE id>=30");
    // Put in as plain text without storing a secret, so in the last case the reference points to a
    // vault whose master key was not created. The lower-case transport of that case would fail
    // too, which is how the message shows what is checked first.
    add_secret(30, c.credentials);
    add_server(30, "bad", "CUSTOM");
    add_connection(30, 30, 30, "c", c.columns, c.values);
    // A sound connection after it does not rescue the build.
    add_server(31, "good", "CUSTOM", ",display_order", ",5");
    add_connection(31, 31, 1, "c", ",transport_type,command", ",'STDIO','x'");
    auto config = build();
    ASSERT_FALSE(config) << c.name;
    // Compares the beginning only: after "argsが不正です: " the wording for an empty text comes from
    // the JSON parser and is left open.
    EXPECT_EQ(config.error().substr(0, c.message.size()), c.message) << c.name << ": "
                                                                     << config.error();
  }
}

// A connection whose tool rows are all disallowed serves no tool: it is left out as a whole (an
// entry without `allowedTools` would serve every tool of its upstream), so neither its faults nor
// its runtime name count; a connection without tool rows still serves its upstream's list.
TEST_F(RuntimeConfigTest, AConnectionWhoseToolsAreAllSwitchedOffIsLeftOut) {
  // These credentials fail the build as soon as they are resolved, and the connection below also
  // has no URL. Neither may matter while its tools are off.
  add_secret(30, "pending-secure");
  // "a-b" with "c" and "a" with "b-c" both give the name "a-b-c". If the first connection still
  // held the name, the second would be dropped and the policy would read "block" instead of "off".
  add_server(10, "a-b", "CUSTOM", ",request_redaction_policy", ",'BLOCK'");
  add_connection(10, 10, 30, "c", ",transport_type", ",'SSE'");
  add_tool(100, 10, "one", ",is_allowed", ",0");
  add_tool(101, 10, "two", ",is_allowed", ",0");
  add_server(11, "a", "CUSTOM", ",display_order", ",1");
  add_connection(11, 11, 1, "b-c", ",transport_type,command", ",'STDIO','second'");
  add_connection(12, 11, 1, "bare", ",transport_type,command,display_order", ",'STDIO','bare',1");
  EXPECT_EQ(built_text(),
            R"({"configs":[{"args":[],"command":"second","env":{},"name":"a-b-c","sensitiveValues":[],)"
            R"("transportType":"STDIO"},{"args":[],"command":"bare","env":{},"name":"a-bare",)"
            R"("sensitiveValues":[],"transportType":"STDIO"}],"dynamicSearch":true,)"
            R"("policies":{"a-b-c":{"request":"off","response":"off","toon":false},)"
            R"("a-bare":{"request":"off","response":"off","toon":false}},"toolEmbeddings":{},"tools":[]})");
  // An empty log shows that no name clash was noticed either.
  EXPECT_EQ(app_log(), "");

  // One allowed tool brings the connection back, with its faults.
  exec("UPDATE mcp_tool SET is_allowed=1 WHERE id=101");
  auto config = build();
  ASSERT_FALSE(config);
  // The credentials are reported and not the missing URL, since they are resolved first.
  EXPECT_EQ(config.error(), "資格情報が未確定の状態です");
}

TEST_F(RuntimeConfigTest, AFailedMasterKeyReadFailsTheBuild) {
  add_server(10, "s", "CUSTOM");
  add_connection(10, 10, 1, "c", ",transport_type,command", ",'STDIO','x'");
  // Nothing here is kept in the vault, and still the build fails: the master key is read as soon
  // as one connection qualifies. With no such connection the store is left alone, as tested above.
  store_.fail_reads("keyring locked");
  auto config = build();
  ASSERT_FALSE(config);
  // Searches for the store's own words, so text around them may change.
  EXPECT_NE(config.error().find("keyring locked"), std::string::npos) << config.error();
}

TEST_F(RuntimeConfigTest, ALaterConnectionWithATakenNameIsLeftOutAndLogged) {
  // Server "a" + connection "b-c" and server "a-b" + connection "c" are both "a-b-c".
  add_server(10, "a-b", "CUSTOM", ",request_redaction_policy", ",'BLOCK'");
  // Left at the default display order, this server comes before the one with 1, so its connection
  // takes the name.
  add_connection(10, 10, 1, "c", ",transport_type,command", ",'STDIO','first'");
  add_server(11, "a", "CUSTOM", ",display_order,request_redaction_policy", ",1,'OFF'");
  add_connection(11, 11, 1, "b-c", ",transport_type,command", ",'STDIO','second'");
  // Belongs to the connection that is dropped, so it must not turn up under the name that the
  // first one holds.
  add_tool(100, 11, "t");
  auto config = build();
  ASSERT_TRUE(config) << config.error();
  // Stops the test here if the count is wrong, since the next line reads the first entry.
  ASSERT_EQ((*config)["configs"].size(), 1u);
  EXPECT_EQ((*config)["configs"][0]["command"], "first");
  // The policy has to come from the server that won the name; 'OFF' here would mean the later one
  // had overwritten it.
  EXPECT_EQ((*config)["policies"]["a-b-c"]["request"], "block");
  EXPECT_TRUE((*config)["tools"].empty());
  const auto log = app_log();
  // The warning names the dropped connection by its id, because the name alone fits both.
  EXPECT_NE(log.find(R"("context":{"connectionId":11,"name":"a-b-c"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("level":"warn")"), std::string::npos) << log;
}

}  // namespace
}  // namespace nuvari
