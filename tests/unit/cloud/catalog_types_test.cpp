/*
 * Checks how a catalogue item is read from JSON into its types and written back. The tests go
 * through two helpers: one reads and rewrites a value and returns the text, the other returns the
 * error of a value that must be refused. Written text has its keys in sorted order, so whole
 * strings can be compared. Unlike the closed-set validation of items, these tests concern the kind
 * of a value, its presence and, for the array form, its position.
 */
#include <gtest/gtest.h>

#include "infrastructure/cloud/catalog_types.h"

namespace nuvari {
namespace {

using nlohmann::json;

// Leaves out what may be absent, including the template's command, url and inputFields, so that
// the written form shows how each gap is filled.
json minimal_item() {
  return json::parse(R"({
    "id": "cat-1", "name": "GitHub", "description": "code", "status": "available",
    "permissions": {"read": true, "write": false, "execute": true},
    "transportType": "STDIO", "authType": "NONE", "inputFields": [], "tools": [],
    "connectionTemplate": {"transportType": "STDIO", "args": [], "authType": "NONE"}
  })");
}

// The expectation is non-fatal because a function that returns a value cannot use the ASSERT
// macros; on failure the empty text makes the caller's comparison fail as well.
std::string normalised(const json& value) {
  auto item = deserialize_catalog_item(value);
  EXPECT_TRUE(item) << value.dump() << ": " << item.error();
  return item ? write_json(serialize_catalog_item(*item)) : "";
}

std::string failure(const json& value) {
  auto item = deserialize_catalog_item(value);
  EXPECT_FALSE(item) << value.dump();
  return item ? "" : item.error();
}

// Absent fields follow three rules: iconUrl, command and url are written as null, the template's
// inputFields become an empty list, and others such as source or piiPolicy are left out.
TEST(CatalogTypesTest, WritesNullsAndLeavesOutAbsentFieldsByTheirRules) {
  EXPECT_EQ(normalised(minimal_item()),
            R"({"authType":"NONE","connectionTemplate":{"args":[],"authType":"NONE",)"
            R"("command":null,"inputFields":[],"transportType":"STDIO","url":null},)"
            R"("description":"code","iconUrl":null,"id":"cat-1","inputFields":[],"name":"GitHub",)"
            R"("permissions":{"execute":true,"read":true,"write":false},"status":"available",)"
            R"("tools":[],"transportType":"STDIO"})");
}

TEST(CatalogTypesTest, KeepsEveryKnownFieldAndDropsTheRest) {
  json item = minimal_item();
  item["managerCanonicalCatalogId"] = "canon";
  item["source"] = "cloud";
  item["cloudSlug"] = "gh";
  item["cloudVersion"] = 3;
  item["iconUrl"] = "https://i";
  // This value is free-form: its nested content is kept whole, with keys sorted at each level.
  item["syncStatus"] = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  item["piiPolicy"] = {{"request", "MASK"}, {"response", "DETECT"}, {"extra", 1}};
  item["unknown"] = {{"deep", true}};
  // Names are case-sensitive, so "ID" counts as an unknown field and does not touch the real id.
  item["ID"] = "ignored";
  item["inputFields"] = json::array({{{"key", "k"},
                                      {"label", "L"},
                                      {"fieldType", "plain"},
                                      {"target", "env"},
                                      {"managed", false},
                                      {"other", 1}}});
  // An empty label list is written back as one, but null labels disappear, so the two are not
  // interchangeable. In the same way an empty inputSchema is kept while an absent one is not
  // added.
  item["tools"] = json::array(
      {{{"name", "t"}, {"description", "d"}, {"allowed", true}, {"labels", json::array()},
        {"inputSchema", json::object()}, {"riskLevel", "LOW"}, {"nope", 0}},
       {{"id", "t2"}, {"name", "u"}, {"description", ""}, {"allowed", false}, {"labels", nullptr},
        {"accessMode", "READ"}, {"reviewStatus", "ok"},
        {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}});
  item["connectionTemplate"]["oauthScopes"] = json::array({"repo"});
  item["connectionTemplate"]["command"] = "npx";
  EXPECT_EQ(normalised(item),
            R"({"authType":"NONE","cloudSlug":"gh","cloudVersion":3,)"
            R"("connectionTemplate":{"args":[],"authType":"NONE","command":"npx","inputFields":[],)"
            R"("oauthScopes":["repo"],"transportType":"STDIO","url":null},)"
            R"("description":"code","iconUrl":"https://i","id":"cat-1",)"
            R"("inputFields":[{"defaultValue":null,"description":null,"fieldType":"plain",)"
            R"("key":"k","label":"L","managed":false,"placeholder":null,"target":"env"}],)"
            R"("managerCanonicalCatalogId":"canon","name":"GitHub",)"
            R"("permissions":{"execute":true,"read":true,"write":false},)"
            R"("piiPolicy":{"request":"MASK","response":"DETECT"},"source":"cloud",)"
            R"("status":"available","syncStatus":{"a":{"b":3,"y":2},"z":1},)"
            R"("tools":[{"allowed":true,"description":"d","inputSchema":{},"labels":[],"name":"t",)"
            R"("riskLevel":"LOW"},{"accessMode":"READ","allowed":false,"description":"",)"
            R"("id":"t2","inputSchema":{"properties":{},"type":"object"},"name":"u",)"
            R"("reviewStatus":"ok"}],"transportType":"STDIO"})");
  // The written form reads back to the same text.
  EXPECT_EQ(normalised(json::parse(normalised(item))), normalised(item));
  // Optional values given as null read as none.
  item["syncStatus"] = nullptr;
  item["piiPolicy"] = nullptr;
  item["cloudVersion"] = nullptr;
  const auto text = normalised(item);
  // None of these three is written as null, so searching the text for the bare name is enough to
  // show that it is gone.
  for (const char* key : {"syncStatus", "piiPolicy", "cloudVersion"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

TEST(CatalogTypesTest, RefusesValuesOfTheWrongKindWithTheReadersText) {
  struct Case {
    const char* pointer;
    json value;
    std::string expected;
  };
  // A number's form matters, not just its value: 3.0 and 1e2 are whole but were parsed as floating
  // point, so they are refused by type, while -1 is an integer and is refused by value. The
  // template's inputFields may be absent, as in the minimal item, yet an explicit null is an
  // error.
  const Case cases[] = {
      {"/cloudVersion", 3.0, "invalid type: floating point `3.0`, expected u64"},
      {"/cloudVersion", 1e2, "invalid type: floating point `100.0`, expected u64"},
      {"/cloudVersion", -1, "invalid value: integer `-1`, expected u64"},
      {"/cloudVersion", "3", "invalid type: string \"3\", expected u64"},
      {"/tools", json::array({{{"name", "t"}, {"description", "d"}, {"allowed", nullptr}}}),
       "invalid type: null, expected a boolean"},
      {"/tools", json::array({{{"name", "t"}, {"description", "d"}}}), "missing field `allowed`"},
      {"/tools",
       json::array({{{"name", "t"}, {"description", "d"}, {"allowed", true}, {"inputSchema", "x"}}}),
       "invalid type: string \"x\", expected a map"},
      {"/tools",
       json::array({{{"name", "t"}, {"description", "d"}, {"allowed", true},
                     {"inputSchema", json::array()}}}),
       "invalid type: sequence, expected a map"},
      {"/permissions", {{"read", "true"}, {"write", true}, {"execute", true}},
       "invalid type: string \"true\", expected a boolean"},
      {"/connectionTemplate/inputFields", nullptr, "invalid type: null, expected a sequence"},
      {"/inputFields",
       json::array({{{"key", "k"}, {"label", "l"}, {"fieldType", "plain"}, {"target", "env"},
                     {"defaultValue", 5}}}),
       "invalid type: integer `5`, expected a string"},
      {"/piiPolicy", {{"request", "MASK"}}, "missing field `response`"},
  };
  for (const auto& c : cases) {
    json item = minimal_item();
    item[json::json_pointer(c.pointer)] = c.value;
    // Only the start of the message is compared, so a case passes whatever text follows the
    // expected part.
    EXPECT_EQ(failure(item).substr(0, c.expected.size()), c.expected) << c.pointer;
  }
  // With two required fields missing, id is the one reported, and the capitalised "ID" does not
  // stand in for it.
  json nameless = minimal_item();
  nameless.erase("id");
  nameless.erase("name");
  nameless["ID"] = "x";
  EXPECT_EQ(failure(nameless), "missing field `id`");
  for (const json& value : {json("x"), json(5), json(nullptr)}) {
    EXPECT_NE(failure(value).find("expected struct CatalogItem"), std::string::npos);
  }
}

TEST(CatalogTypesTest, ReadsTheArrayFormByPosition) {
  // Seventeen places in a fixed order, with null holding the place of an absent optional value.
  // Permissions stand at index 9 as their own three-element array and the template at index 14
  // with seven elements.
  const json positional = json::parse(R"([
    "cat-1", null, null, null, null, "GitHub", "code", null, "available",
    [true, false, true], "STDIO", "NONE", [], [],
    ["STDIO", null, [], null, "NONE", [], null], null, null
  ])");
  EXPECT_EQ(normalised(positional), normalised(minimal_item()));
  json short_item = positional;
  // Index 16 is the last place, so sixteen values remain. The missing one is an error even though
  // null would have been accepted there.
  short_item.erase(16);
  EXPECT_EQ(failure(short_item), "invalid length 16, expected struct CatalogItem with 17 elements");
  json long_item = positional;
  // Too many values fail with a different text, which gives the actual length, 18.
  long_item.push_back(1);
  EXPECT_EQ(failure(long_item), "invalid length 18, expected fewer elements in array");
  // A template without its last two values: input fields default, the scopes are missing.
  json template_five = positional;
  // Five values are given, but the message says 6: the sixth place, the input fields, is filled by
  // its default, and reading stops at the seventh, the scopes, which have none in this form.
  template_five[14] = json::parse(R"(["STDIO", null, [], null, "NONE"])");
  EXPECT_EQ(failure(template_five),
            "invalid length 6, expected struct CatalogConnectionTemplate with 7 elements");
}

}  // namespace
}  // namespace nuvari
