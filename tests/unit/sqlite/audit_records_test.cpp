/*
 * Follows an audit event from raw JSON to a stored row. The first tests check the helpers that
 * clean text, clamp counts and serialize details. The fixture then sets up servers and
 * connections, records events and reads columns of the newest row, to show how a tool name is
 * resolved to a connection, how fields are normalized and which owner is attached. Recording has
 * three outcomes that the tests keep apart: a row was stored, no connection matched so nothing was
 * stored, or an error was returned.
 */
#include <gtest/gtest.h>

#include "infrastructure/sqlite/audit_records.h"
#include "infrastructure/sqlite/settings.h"
#include "mcp_fixture.h"
#include "sandbox.h"

namespace nuvari {
namespace {

using nlohmann::json;

TEST(SanitizeTextTest, ReplacesBreaksDropsControlsAndCountsCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Tab, line feed and carriage return each become one space, while other control characters
  // vanish, including the two-byte ones such as U+0085. The limit counts characters and not bytes:
  // three of the Japanese ones take nine bytes. Some literals are split because a hex escape would
  // otherwise take in the letters a to f that follow it.
  const Case cases[] = {
      {"a\tb\nc\rd", 100, "a b c d"},
      {"\x01x\x7f" "y\xc2\x85z\xc2\x9f", 100, "xyz"},
      {"  kept  ", 100, "  kept  "},
      {"\t", 100, " "},
      {"日本語テキスト", 3, "日本語"},
      {"\x01\x02" "abc", 2, "ab"},  // dropped characters do not count
      {"abc", 0, ""},
      {"a\xff" "b", 100, "a\xef\xbf\xbd" "b"},  // a broken byte stays visible as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.text, c.limit), c.expected) << c.text;
}

TEST(AuditFieldTest, CountsAreClampedIntegers) {
  const json event = json::parse(
      R"({"neg":-5,"frac":1.5,"big":5000000000,"huge":18446744073709551615,"exp":1e3,)"
      R"("str":"7","ok":42,"max":4294967295})");
  // Anything that is not a non-negative integer counts as 0, and larger integers are cut to
  // 4294967295, the largest 32-bit value.
  EXPECT_EQ(audit_count_field(event, "neg"), 0u);
  EXPECT_EQ(audit_count_field(event, "frac"), 0u);
  EXPECT_EQ(audit_count_field(event, "big"), 4294967295u);
  // This is 2^64 - 1, which does not fit a signed 64-bit integer. It gives 0 and not the upper
  // bound, unlike 5000000000 above.
  EXPECT_EQ(audit_count_field(event, "huge"), 0u);
  // The parser reads a number with an exponent as floating point, so even the whole value 1e3
  // gives 0.
  EXPECT_EQ(audit_count_field(event, "exp"), 0u);
  EXPECT_EQ(audit_count_field(event, "str"), 0u);
  EXPECT_EQ(audit_count_field(event, "ok"), 42u);
  EXPECT_EQ(audit_count_field(event, "max"), 4294967295u);
  EXPECT_EQ(audit_count_field(event, "absent"), 0u);
  // An event that is not an object has no fields, so the count is 0 and no exception is thrown.
  EXPECT_EQ(audit_count_field(json::array({1}), "ok"), 0u);
}

TEST(AuditFieldTest, DetailsAreCompactSortedAndBounded) {
  const json event = json::parse(
      R"({"null":null,"empty":[],"obj":{"b":1,"a":[true]},"str":"x","num":2})");
  // Null and absent both mean no detail, while an empty array is a value and is kept as "[]".
  EXPECT_EQ(audit_detail_field(event, "null").value(), std::nullopt);
  EXPECT_EQ(audit_detail_field(event, "absent").value(), std::nullopt);
  EXPECT_EQ(audit_detail_field(event, "empty").value(), "[]");
  EXPECT_EQ(audit_detail_field(event, "obj").value(), R"({"a":[true],"b":1})");
  EXPECT_EQ(audit_detail_field(event, "str").value(), R"("x")");
  EXPECT_EQ(audit_detail_field(event, "num").value(), "2");

  // A quoted string of n characters is n + 2 bytes of JSON text.
  const json at_limit = {{"piiDetections", std::string(16'382, 'a')}};
  EXPECT_EQ(audit_detail_field(at_limit, "piiDetections").value()->size(), 16'384u);
  // One character more makes 16,383 + 2 = 16,385 bytes, just over the accepted 16,384. The value
  // is refused and not cut, since cut JSON would no longer parse.
  const json over = {{"piiDetections", std::string(16'383, 'a')}};
  auto refused = audit_detail_field(over, "piiDetections");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "監査イベントのpiiDetectionsが大きすぎます");
}

// Sets up three connections whose runtime names follow from server and connection name. When both
// are "github" the name is just that, a different connection name is appended as in "github-work",
// and the third gives "srv-get".
class AuditRecordTest : public testing::McpDatabaseTest {
 protected:
  void SetUp() override {
    McpDatabaseTest::SetUp();
    add_secret(10);
    add_server(10, "github");
    add_connection(10, 10, 10, "github", ",transport_type,manager_canonical_catalog_id",
                   ",'STREAMABLE_HTTP','canon-1'");
    add_connection(11, 10, 10, "work");
    add_server(11, "srv", "CUSTOM");
    add_connection(12, 11, 10, "get");  // runtime name srv-get
  }

  Result<bool> record(const json& event) { return record_audit_event(*database_, event); }

  std::int64_t rows() { return query_int("SELECT COUNT(*) FROM audit_log"); }
  // The argument is pasted in as an SQL expression, so several columns can be joined in one call.
  // If any joined column is NULL the whole text is NULL and shows as "<null>".
  std::string last(const std::string& column) {
    return query_text("SELECT IFNULL(" + column + ",'<null>') FROM audit_log ORDER BY id DESC LIMIT 1");
  }
};

TEST_F(AuditRecordTest, StoresAPendingRowForTheNamedConnection) {
  auto stored = record({{"toolName", "github__search_code"},
                        {"durationMs", 12},
                        {"inputBytes", 3},
                        {"outputBytes", 4},
                        {"isSuccess", true},
                        {"httpStatus", 403},
                        {"clientName", "claude\tcode"},
                        {"clientVersion", "1.0"},
                        {"piiDetections", json::array()},
                        {"piiPolicy", "mask"}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(*stored);
  // The tool name is stored without its server prefix. A successful call is stored with status 200
  // although the event says 403, and the catalog id comes from the connection's own column, not
  // from the event.
  EXPECT_EQ(last("server_id || '|' || tool_name || '|' || method || '|' || transport_type || '|' "
                 "|| duration_ms || '|' || input_bytes || '|' || output_bytes || '|' || is_success "
                 "|| '|' || http_status || '|' || sync_status || '|' || retry_count || '|' || "
                 "connection_name || '|' || catalog_id"),
            "10|search_code|tools/call|STREAMABLE_HTTP|12|3|4|1|200|PENDING|0|github connection|"
            "canon-1");
  EXPECT_EQ(last("client_name"), "claude code");
  EXPECT_EQ(last("pii_detections"), "[]");
  // The event lacks this field, so the column is NULL, while the empty array sent for the other
  // one was stored as text.
  EXPECT_EQ(last("response_pii_detections"), "<null>");
  EXPECT_EQ(last("pii_policy"), "mask");
  EXPECT_EQ(last("error_summary"), "<null>");
  EXPECT_EQ(last("owner_subject"), "<null>");
  EXPECT_EQ(last("synced_at"), "<null>");
  EXPECT_EQ(last("error_code"), "<null>");
}

TEST_F(AuditRecordTest, ResolvesTheServerNameAsTheRuntimeRoutesTheCall) {
  struct Case {
    const char* tool_name;
    bool stored;
    const char* tool;
    std::int64_t connection;
  };
  // The text before "__" must be a runtime name and the text after it the tool. Both parts must be
  // non-empty, and the tool is judged after cleaning: two control characters leave nothing, so the
  // last case is not stored.
  const Case cases[] = {
      {"github__search_code", true, "search_code", 10},
      {"github-work__list", true, "list", 11},
      {"srv-get__items", true, "items", 12},
      // A tool's own "__" stays in the tool when no longer served name begins the tool name.
      {"github__get__items", true, "get__items", 10},
      {"srv-get__a__b", true, "a__b", 12},
      // "work" alone is no runtime name: its server's name must come first.
      {"work__list", false, "", 0},
      {"unknown__tool", false, "", 0},
      {"nounderscores", false, "", 0},
      {"__tool", false, "", 0},
      {"github__", false, "", 0},
      {"github__\x01\x02", false, "", 0},
  };
  for (const auto& c : cases) {
    const auto before = rows();
    auto stored = record({{"toolName", c.tool_name}});
    // An unknown name is no error. The call succeeds with false and the row count stays the same.
    ASSERT_TRUE(stored) << c.tool_name << ": " << stored.error();
    EXPECT_EQ(*stored, c.stored) << c.tool_name;
    EXPECT_EQ(rows(), before + (c.stored ? 1 : 0)) << c.tool_name;
    if (!c.stored) continue;
    EXPECT_EQ(last("tool_name"), c.tool) << c.tool_name;
    // The audit row is compared by connection name, so the expected name is looked up from the
    // connection's id.
    EXPECT_EQ(last("connection_name"),
              query_text("SELECT name FROM mcp_connection WHERE id=" +
                         std::to_string(c.connection)))
        << c.tool_name;
  }
}

TEST_F(AuditRecordTest, AServerNameThatPrefixesAnotherResolvesAsTheRuntimeRoutes) {
  // Servers "a" and "a__b": the runtime routes "a__b__c" to the longer name it serves, and to "a"
  // (as its tool "b__c") when it does not serve "a__b".
  add_server(20, "a");
  add_connection(20, 20, 10, "a");
  add_server(21, "a__b");
  add_connection(21, 21, 10, "a__b");
  // The changes add up on one database, so the order of the cases matters. Disabling server 21
  // hands the call to server 20, and enabling it again is not enough while its tool "c" is not
  // allowed. Once that is allowed, the longer name wins again. With every connection disabled the
  // longer name still wins, until its server is deleted.
  const struct {
    const char* change;
    const char* row;
  } cases[] = {
      {"", "21:c"},
      {"UPDATE mcp_server SET is_enabled=0 WHERE id=21", "20:b__c"},
      {"INSERT INTO mcp_tool(connection_id,name,is_allowed,created_at,updated_at) VALUES(21,'c',0,'t','t')", "20:b__c"},
      {"UPDATE mcp_server SET is_enabled=1 WHERE id=21", "20:b__c"},
      {"UPDATE mcp_tool SET is_allowed=1 WHERE connection_id=21", "21:c"},
      // Served by neither (the configuration changed since the call): the same rule among the rest.
      {"UPDATE mcp_connection SET is_enabled=0", "21:c"},
      {"DELETE FROM mcp_server WHERE id=21", "20:b__c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // The first case has no statement to run and checks the starting state, with both servers
    // served and no tool rows added by this test.
    if (*c.change != '\0') exec(c.change);
    ASSERT_TRUE(record({{"toolName", "a__b__c"}}).value());
    EXPECT_EQ(last("server_id || ':' || tool_name"), c.row);
  }
}

TEST_F(AuditRecordTest, ClashingRuntimeNamesResolveToTheServedConnectionInConfigurationOrder) {
  // Server "a" + connection "b-c" and server "a-b" + connection "c" are both named "a-b-c".
  add_server(30, "a-b", "CUSTOM", ",display_order", ",1");
  add_connection(30, 30, 10, "c");
  add_server(31, "a", "CUSTOM", ",display_order", ",2");
  add_connection(31, 31, 10, "b-c");
  ASSERT_TRUE(record({{"toolName", "a-b-c__t"}}).value());
  // Both connections are served here, and server 30 has the lower display_order.
  EXPECT_EQ(last("server_id"), "30");
  // A connection that the runtime does not serve gives way to one it serves.
  exec("UPDATE mcp_connection SET is_enabled=0 WHERE id=30");
  ASSERT_TRUE(record({{"toolName", "a-b-c__t"}}).value());
  EXPECT_EQ(last("server_id"), "31");
}

TEST_F(AuditRecordTest, StatusSummaryAndTextFieldsFollowTheEvent) {
  struct Case {
    json event;
    const char* column;
    const char* expected;
  };
  // For a failed call only the integer 403 is kept as status; 404, the text "403" and the
  // floating-point 403.0 all become 500. A success flag that is not a boolean counts as failure,
  // so "0403" is the flag 0 joined with 403. An error summary that is empty after cleaning is
  // stored as empty text, but an empty client name becomes NULL.
  const Case cases[] = {
      {{{"isSuccess", false}, {"httpStatus", 403}}, "http_status", "403"},
      {{{"isSuccess", false}, {"httpStatus", 404}}, "http_status", "500"},
      {{{"isSuccess", false}, {"httpStatus", "403"}}, "http_status", "500"},
      {{{"isSuccess", false}, {"httpStatus", 403.0}}, "http_status", "500"},
      {{{"isSuccess", false}}, "http_status", "500"},
      {{{"isSuccess", "true"}, {"httpStatus", 403}}, "is_success || http_status", "0403"},
      {{{"errorSummary", ""}}, "error_summary", ""},
      {{{"errorSummary", "\x01\x02"}}, "error_summary", ""},
      {{{"errorSummary", 5}}, "error_summary", "<null>"},
      {{{"clientName", "\x01\x02"}}, "client_name", "<null>"},
      {{{"clientName", ""}}, "client_name", "<null>"},
      {{{"durationMs", -5}}, "duration_ms", "0"},
      {{{"durationMs", 1.5}}, "duration_ms", "0"},
      {{{"durationMs", 5000000000}}, "duration_ms", "4294967295"},
      {{{"piiDetections", nullptr}}, "pii_detections", "<null>"},
      {{{"responsePiiDetections", {{"b", 1}, {"a", 2}}}}, "response_pii_detections",
       R"({"a":2,"b":1})"},
      {{{"responsePiiPolicy", std::string(40, 'x')}}, "length(response_pii_policy)", "32"},
  };
  for (const auto& c : cases) {
    json event = c.event;
    event["toolName"] = "github__t";
    // The stored flag has to be true, or last would read the row of the previous case.
    ASSERT_TRUE(record(event).value()) << event.dump();
    EXPECT_EQ(last(c.column), c.expected) << event.dump();
  }
}

TEST_F(AuditRecordTest, ToolPartIsCleanedAndCut) {
  std::string tool(300, 'x');
  tool[1] = '\t';
  // The text now has 301 characters in 302 bytes. Dropping U+0085 leaves 300, which are cut to
  // 255, and the tab at index 1 becomes the space in "x x".
  tool.insert(2, "\xc2\x85");  // U+0085 is dropped and does not count
  ASSERT_TRUE(record({{"toolName", "github__" + tool}}).value());
  const auto stored = last("tool_name");
  EXPECT_EQ(stored.size(), 255u);
  EXPECT_EQ(stored.substr(0, 3), "x x");
  // A tab turns into a space, so the tool part is not empty and the row is stored. Control
  // characters that are dropped would leave no tool.
  ASSERT_TRUE(record({{"toolName", "github__\t"}}).value());
  EXPECT_EQ(last("tool_name"), " ");
}

TEST_F(AuditRecordTest, RefusesEventsWithoutAToolNameAndLosesNothingOnBadDetails) {
  // A tool name that is missing or not a string is an error, unlike a well-formed name that
  // matches no connection. Events that are not objects are refused in the same way.
  for (const json& event : {json::object(), json{{"toolName", 5}}, json::array(), json("x")}) {
    auto refused = record(event);
    ASSERT_FALSE(refused) << event.dump();
    EXPECT_EQ(refused.error(), kAuditToolNameInvalid);
  }
  // One oversized detail refuses the whole event, and the count below shows that no partial row is
  // left.
  auto too_large = record({{"toolName", "github__t"},
                           {"responsePiiDetections", std::string(16'383, 'a')}});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "監査イベントのresponsePiiDetectionsが大きすぎます");
  EXPECT_EQ(rows(), 0);
}

TEST_F(AuditRecordTest, RecordsTheOwnerSignedInAtThatMoment) {
  ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
  ASSERT_TRUE(set_setting(*database_, "oidcIssuer", "https://idp"));
  ASSERT_TRUE(set_setting(*database_, "authSubject", "u1"));
  // A profile that cannot be parsed only costs the organization; issuer and subject are still
  // recorded.
  ASSERT_TRUE(set_setting(*database_, "organizationProfile", "not json"));
  ASSERT_TRUE(record({{"toolName", "github__t"}}).value());
  EXPECT_EQ(last("owner_issuer || '|' || owner_subject || '|' || IFNULL(owner_organization,'-')"),
            "https://idp|u1|-");
  ASSERT_TRUE(set_setting(*database_, "organizationProfile", R"({"organizationSlug":"acme"})"));
  ASSERT_TRUE(record({{"toolName", "github__t"}}).value());
  EXPECT_EQ(last("owner_organization"), "acme");
  // Issuer and subject are still stored, but with a personal profile the new row gets no owner.
  // The settings are therefore consulted for each event.
  ASSERT_TRUE(set_setting(*database_, "activeProfile", "personal"));
  ASSERT_TRUE(record({{"toolName", "github__t"}}).value());
  EXPECT_EQ(last("IFNULL(owner_issuer,'-') || IFNULL(owner_subject,'-')"), "--");
}

TEST_F(AuditRecordTest, AFailedLookupIsReportedAndStoresNothing) {
  // With the table renamed, the lookup itself fails. This must surface as an error, since a result
  // of false would look like an unknown tool.
  exec("ALTER TABLE mcp_connection RENAME TO mcp_connection_gone");
  auto failed = record({{"toolName", "github__t"}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("mcp_connection"), std::string::npos) << failed.error();
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace nuvari
