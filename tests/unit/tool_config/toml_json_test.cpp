/*
 * Checks the conversions between JSON and TOML in both directions. A JSON value is converted, put
 * under one key of a fresh document and compared with the text that renders. For the way back, a
 * parsed document's root is wrapped in an item and compared as dumped JSON, and items without a
 * value are checked to leave nothing behind.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "application/tool_config/toml_json.h"

namespace nuvari {
namespace {

// A failed conversion is recorded here and returns an empty string, which matches no expected
// text, so the caller's comparison fails as well.
std::string rendered(const FreeJson& json) {
  auto value = json_to_toml_value(json);
  EXPECT_TRUE(value) << value.error();
  if (!value) return {};
  toml::Document document;
  document.root().insert("v", toml::Item(std::move(*value)));
  return document.render();
}

TEST(JsonToToml, NumbersKeepTheirKindAsFarAsTomlCan) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<FreeJson, std::string>> cases = {
      {FreeJson(kMax), "v = 9223372036854775807\n"},
      {FreeJson(static_cast<std::uint64_t>(kMax)), "v = 9223372036854775807\n"},
      {FreeJson(static_cast<std::uint64_t>(kMax) + 1), "v = 9223372036854775808.0\n"},
      {FreeJson(-1), "v = -1\n"},
      {FreeJson(1.0), "v = 1.0\n"},
      {FreeJson(true), "v = true\n"},
      {FreeJson("é \"q\""), "v = \"é \\\"q\\\"\"\n"},
      {FreeJson::parse(R"({"b":[1,"x"],"a":{"c":false}})"), "v = { a = { c = false }, b = [1, \"x\"] }\n"},
      {FreeJson::array(), "v = []\n"},
  };
  for (const auto& [json, text] : cases) {
    EXPECT_EQ(rendered(json), text) << json.dump();
    // Parsing the expected text proves that it is valid TOML and not just what the renderer
    // happens to write.
    auto document = toml::Document::parse(text);
    ASSERT_TRUE(document) << document.error();
  }
  // One above the signed 64-bit maximum is 2^63, which no longer fits a TOML integer but which a
  // double holds exactly.
  auto big = json_to_toml_value(FreeJson(static_cast<std::uint64_t>(kMax) + 1));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind(), toml::Value::Kind::kFloat);
}

TEST(JsonToToml, NullFailsAtAnyDepth) {
  for (const char* text : {"null", R"([1,null])", R"({"a":{"b":[null]}})"}) {
    auto value = json_to_toml_value(FreeJson::parse(text));
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), kTomlCannotHoldNull);
  }
}

TEST(TomlToJson, EveryItemKindReadsAsJson) {
  auto document = toml::Document::parse(
      "s = 'x'\ni = 3\nf = 1.5\nn = nan\ninf = -inf\nb = true\nd = 1979-05-27 07:32:00Z\n"
      "a = [1, [2]]\nt = { k = 1 }\n[table]\nx.y = 1\n[[list]]\nz = 1\n[[list]]\n");
  ASSERT_TRUE(document) << document.error();
  auto json = toml_item_to_json(nullptr);
  EXPECT_EQ(json, std::nullopt);
  const toml::Item root_item(document->root());
  json = toml_item_to_json(&root_item);
  ASSERT_TRUE(json);
  // nan and -inf dump as null because JSON has no such numbers, the date gets a T for its space,
  // and the empty second [[list]] stays as {}.
  EXPECT_EQ(json->dump(),
            R"({"a":[1,[2]],"b":true,"d":"1979-05-27T07:32:00Z","f":1.5,"i":3,"inf":null,)"
            R"("list":[{"z":1},{}],"n":null,"s":"x","t":{"k":1},"table":{"x":{"y":1}}})");
  EXPECT_TRUE((*json)["i"].is_number_integer());
  EXPECT_TRUE((*json)["f"].is_number_float());
}

TEST(TomlToJson, AnAbsentItemIsLeftOut) {
  toml::Table table;
  table.insert("kept", toml::Item(toml::Value::integer(1)));
  // An item without a value takes a key in the table but must not show up in the JSON, not even as
  // null.
  table.insert("absent", toml::Item());
  const toml::Item item(std::move(table));
  EXPECT_EQ(toml_item_to_json(&item)->dump(), R"({"kept":1})");
  const toml::Item absent;
  EXPECT_EQ(toml_item_to_json(&absent), std::nullopt);
}

}  // namespace
}  // namespace nuvari
