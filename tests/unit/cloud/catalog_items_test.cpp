/*
 * Checks the validation of catalogue items and pages, and the extraction of redaction policies and
 * canonical ids from them. Items start from one valid JSON sample that a test then alters in a
 * single place, so a refusal can be traced to that change. Page reading applies the item check
 * before it looks at the cursor. The two collectors work on looser items and differ in strictness:
 * a bad id fails the policies but not the links.
 */
#include <gtest/gtest.h>

#include "infrastructure/cloud/catalog_items.h"

namespace nuvari {
namespace {

using nlohmann::json;

// The id is pasted into JSON text without escaping, so it must not contain quotes or backslashes.
// The template's transport and authentication differ from the item's own, which shows that the two
// levels need not agree.
json valid_item(const std::string& id = "cat-1") {
  return json::parse(R"({
    "id": ")" + id + R"(", "name": "GitHub", "description": "code", "status": "available",
    "permissions": {"read": true, "write": false, "execute": true},
    "transportType": "STDIO", "authType": "NONE",
    "inputFields": [{"key": "k", "label": "L", "fieldType": "masked", "target": "env"}],
    "tools": [{"name": "t", "description": "d", "allowed": true, "riskLevel": "HIGH",
               "accessMode": "READ_WRITE"}],
    "connectionTemplate": {"transportType": "SSE", "args": [], "authType": "OAUTH"},
    "piiPolicy": {"request": "DETECT", "response": "BLOCK"}
  })");
}

// Whatever source the item brings, even null or none, the caller's value replaces it.
TEST(CatalogItemTest, AcceptsAValidItemAndStampsTheSource) {
  for (const json& source : {json("cloud"), json("other"), json(nullptr)}) {
    json item = valid_item();
    item["source"] = source;
    auto parsed = parse_catalog_item(item, "manager");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["source"], "manager");
    EXPECT_EQ((*parsed)["id"], "cat-1");
  }
  json without = valid_item();
  without.erase("source");
  EXPECT_TRUE(parse_catalog_item(without, "manager"));
}

// The sets are case-sensitive: "AVAILABLE" fails where "available" passes, and "low" fails where
// "HIGH" passes. Empty ids, tool names and field keys are refused with the same error as a value
// outside its set.
TEST(CatalogItemTest, RefusesValuesOutsideTheClosedSets) {
  const std::pair<const char*, json> cases[] = {
      {"/id", ""},
      {"/status", "AVAILABLE"},
      {"/transportType", "stdio"},
      {"/authType", "none"},
      {"/connectionTemplate/transportType", "WS"},
      {"/connectionTemplate/authType", "BASIC"},
      {"/connectionTemplate/inputFields",
       json::array({{{"key", "k"}, {"label", ""}, {"fieldType", "url"}, {"target", "env"}}})},
      {"/piiPolicy/request", "DETECT_ONLY"},
      {"/piiPolicy/response", "mask"},
      {"/tools/0/riskLevel", "low"},
      {"/tools/0/accessMode", "EXECUTE"},
      {"/tools/0/name", ""},
      {"/inputFields/0/target", "header"},
      {"/inputFields/0/fieldType", "secret"},
      {"/inputFields/0/key", ""},
      {"/permissions", "all"},
  };
  for (const auto& [pointer, value] : cases) {
    json item = valid_item();
    // Assigning through a JSON pointer creates a member that is missing, which is how the template
    // gets the inputFields that the sample lacks.
    item[json::json_pointer(pointer)] = value;
    auto parsed = parse_catalog_item(item, "manager");
    ASSERT_FALSE(parsed) << pointer;
    EXPECT_EQ(parsed.error(), kCatalogItemInvalid) << pointer;
  }
}

TEST(CatalogPageTest, ReadsItemsAndTheCursor) {
  auto page = read_catalog_page({{"items", {valid_item("a"), valid_item("b")}}, {"nextCursor", "x"}});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[1]["id"], "b");
  EXPECT_EQ(page->next_cursor, "x");
  auto last = read_catalog_page({{"items", json::array()}, {"nextCursor", nullptr}});
  ASSERT_TRUE(last) << last.error();
  // A null cursor marks the last page and reads as no value, whereas the empty text below remains
  // a cursor. A caller must therefore test for presence, not for emptiness.
  EXPECT_FALSE(last->next_cursor);
  EXPECT_EQ(read_catalog_page({{"items", json::array()}, {"nextCursor", ""}}).value().next_cursor,
            "");

  // A missing nextCursor is an error, not the end of the list; the end has to be stated with null.
  // One bad item refuses the whole page, even when a valid one stands before it.
  const std::pair<json, std::string_view> refused[] = {
      {json::array(), kCatalogResponseInvalid},
      {json::object(), kCatalogResponseInvalid},
      {{{"items", json::object()}, {"nextCursor", nullptr}}, kCatalogResponseInvalid},
      {{{"items", json::array()}}, kCatalogCursorInvalid},
      {{{"items", json::array()}, {"nextCursor", 5}}, kCatalogCursorInvalid},
      {{{"items", json::array()}, {"nextCursor", json::array()}}, kCatalogCursorInvalid},
      {{{"items", {valid_item(), json("x")}}, {"nextCursor", nullptr}}, kCatalogItemInvalid},
      // An unreadable item is reported before a bad cursor.
      {{{"items", {json(5)}}, {"nextCursor", 5}}, kCatalogItemInvalid},
  };
  for (const auto& [body, message] : refused) {
    auto read = read_catalog_page(body);
    ASSERT_FALSE(read) << body.dump();
    EXPECT_EQ(read.error(), message) << body.dump();
  }
}

TEST(CatalogPageTest, MapsPiiModesAndCollectsLinks) {
  struct Case {
    json policy;
    const char* request;
    const char* response;
  };
  // DETECT is renamed to DETECT_ONLY for storage. A missing policy, a missing side or a side that
  // is not text falls back to MASK, each side on its own: BLOCK with 5 gives BLOCK and MASK.
  const Case cases[] = {
      {nullptr, "MASK", "MASK"},
      {{{"request", "DETECT"}, {"response", "OFF"}}, "DETECT_ONLY", "OFF"},
      {{{"request", "BLOCK"}, {"response", 5}}, "BLOCK", "MASK"},
      {{{"response", "MASK"}}, "MASK", "MASK"},
  };
  for (const auto& c : cases) {
    json item = {{"id", "x"}};
    if (!c.policy.is_null()) item["piiPolicy"] = c.policy;
    auto policies = collect_catalog_redaction_policies({item});
    ASSERT_TRUE(policies) << policies.error();
    EXPECT_EQ((*policies)[0].request, c.request) << c.policy.dump();
    EXPECT_EQ((*policies)[0].response, c.response) << c.policy.dump();
  }
  // DETECT_ONLY is the stored name and not one the server may send, so reading it back as a mode
  // fails and the message names the side.
  const json stored_name = {{"request", "DETECT_ONLY"}};
  EXPECT_EQ(parse_pii_mode(&stored_name, "request").error(), "piiPolicy.requestが不正です");
  for (const json& item : {json{{"id", ""}}, json{{"id", 5}}, json::object()}) {
    auto policies = collect_catalog_redaction_policies({item});
    ASSERT_FALSE(policies) << item.dump();
    EXPECT_EQ(policies.error(), kCatalogIdInvalid);
  }
  // Links are collected leniently: the numeric id 3 yields an empty catalog_id and keeps its place
  // in the result, where the policies above would fail.
  const auto links = collect_catalog_canonical_ids(
      {{{"id", "a"}, {"managerCanonicalCatalogId", "ca"}}, {{"id", "b"}}, {{"id", 3}}});
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].catalog_id, "a");
  EXPECT_EQ(links[0].canonical_catalog_id, "ca");
  EXPECT_FALSE(links[1].canonical_catalog_id);
  EXPECT_EQ(links[2].catalog_id, "");
}

}  // namespace
}  // namespace nuvari
