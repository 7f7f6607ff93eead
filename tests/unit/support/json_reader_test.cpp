/*
 * Declares two record types, describes their fields in JsonRecord specialisations and checks how
 * JSON is read into them. read_json accepts an object by key or an array by position and returns
 * either a filled record or an exact error text. parse_json_node stops at a tree of nodes, which
 * to_free_json turns into an nlohmann value, while read_json_value starts from such a value. The
 * messages are compared word for word, so a change of wording or field order shows up here.
 */
#include "support/json_reader.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

struct Inner {
  std::string name;
  std::optional<std::uint64_t> size;
};

// The fields cover the three presence rules: id and count are required, tags has a default, and
// the rest may be absent or null.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::optional<std::uint64_t> size;
  std::optional<Inner> inner;
  // The default is not empty, so a list left alone can be told from one read as [].
  std::vector<std::string> tags{"default"};
};

}  // namespace

// A specialisation cannot be declared inside the unnamed namespace, which does not enclose the
// primary template, so that namespace is closed here and reopened below. kName is the name shown
// in messages such as "expected struct Inner".
template <>
struct JsonRecord<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields = std::make_tuple(json_required("name", &Inner::name),
                                                  json_optional("size", &Inner::size));
};

// The order of kFields is also the order of the array form, and its size gives the "6 elements" in
// the length errors. A field inserted in the middle would shift the positions of all later ones.
template <>
struct JsonRecord<Sample> {
  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = std::make_tuple(
      json_required("id", &Sample::id), json_optional("note", &Sample::note), json_required("count", &Sample::count),
      json_optional("size", &Sample::size), json_optional("inner", &Sample::inner),
      json_defaulted("tags", &Sample::tags));
};

namespace {

// Keys match by exact case, so "ID" is unknown and its number is skipped without a type error. An
// unknown key may also occur twice.
TEST(JsonReader, ReadsObjectsInAnyOrderSkippingUnknownKeys) {
  const auto sample = read_json<Sample>(
      R"( {"tags":["a"],"unknown":{"x":[1,2,{"y":null}]},"count":-7,"ID":5,"id":"s1","note":null,
          "inner":{"size":3,"name":"n","name2":1}, "unknown":1} )");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->id, "s1");
  EXPECT_FALSE(sample->note);
  EXPECT_EQ(sample->count, -7);
  EXPECT_FALSE(sample->size);
  ASSERT_TRUE(sample->inner);
  EXPECT_EQ(sample->inner->name, "n");
  EXPECT_EQ(sample->inner->size, 3u);
  EXPECT_EQ(sample->tags, std::vector<std::string>{"a"});
}

TEST(JsonReader, AbsentDefaultedFieldKeepsItsDefault) {
  const auto sample = read_json<Sample>(R"({"id":"x","count":1})");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->tags, std::vector<std::string>{"default"});
}

TEST(JsonReader, ReadsTheArrayFormByPosition) {
  // The values sit in kFields order, and the nested record may use the array form too. The two
  // numbers are the largest that fit a signed and an unsigned 64-bit field.
  const auto full = read_json<Sample>(R"(["s", "n", 9223372036854775807, 18446744073709551615, ["i", null], []])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->count, 9223372036854775807);
  EXPECT_EQ(full->size, 18446744073709551615u);
  EXPECT_EQ(full->inner->name, "i");
  EXPECT_TRUE(full->tags.empty());

  // Only the trailing defaulted field may be left out. Optional fields still need a null to hold
  // their place; four elements are refused in the table below.
  const auto without_default = read_json<Sample>(R"(["s", null, 1, null, null])");
  ASSERT_TRUE(without_default) << without_default.error();
  EXPECT_EQ(without_default->tags, std::vector<std::string>{"default"});
}

struct FailureCase {
  const char* text;
  const char* message;
};

// Wrong types and repeated keys are reported where they occur, so a bad count placed before a bad
// id is named first. Missing fields come up only when the object has been read, in kFields order:
// {} names id, not count.
TEST(JsonReader, FailsWithTheStandardTexts) {
  // An integer that fits 64 bits stays an integer, and anything beyond becomes floating point,
  // which decides the message. 9223372036854775808 fits unsigned and is an invalid value for i64,
  // while -9223372036854775809 fits neither kind and is reported as a floating point type. -0
  // counts as floating point as well.
  const FailureCase cases[] = {
      // Presence.
      {R"({"count":1})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"Id":"x","count":1})", "missing field `id`"},
      {R"({"id":"x"})", "missing field `count`"},
      {R"({"id":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"id":"x","count":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"x","count":1,"inner":{}})", "missing field `name`"},
      // Duplicates of listed keys only.
      {R"({"id":"x","count":1,"id":"y"})", "duplicate field `id`"},
      {R"({"id":"x","count":1,"note":null,"note":null})", "duplicate field `note`"},
      // The first failure in document order wins.
      {R"({"count":"1","id":5})", "invalid type: string \"1\", expected i64"},
      {R"({"id":5,"id":"x"})", "invalid type: integer `5`, expected a string"},
      // Kinds and ranges of numbers.
      {R"({"id":"x","count":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"x","count":1e2})", "invalid type: floating point `100.0`, expected i64"},
      {R"({"id":"x","count":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"id":"x","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"x","count":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {R"({"id":"x","count":1,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"x","count":1,"size":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"id":"x","count":1,"size":0.5})", "invalid type: floating point `0.5`, expected u64"},
      {R"({"id":"x","count":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"id":"x","count":1,"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"id":"x","count":1,"tags":["a",{}]})", "invalid type: map, expected a string"},
      {R"({"id":["x"],"count":1})", "invalid type: sequence, expected a string"},
      {R"({"id":"a\"b\n\u0001","count":1,"inner":"a\"b\n\u0001"})",
       R"(invalid type: string "a\"b\n\u{1}", expected struct Inner)"},
      // Other kinds in place of a record.
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(false)", "invalid type: boolean `false`, expected struct Sample"},
      // Array form.
      {R"([])", "invalid length 0, expected struct Sample with 6 elements"},
      {R"(["s", null, 1, null])", "invalid length 4, expected struct Sample with 6 elements"},
      {R"(["s", null, 1, null, ["n", null], [], 7])", "invalid length 7, expected fewer elements in array"},
      {R"(["s", null, 1, null, [], [], 7])", "invalid length 0, expected struct Inner with 2 elements"},
      {R"(["s", null, 1, null, ["n", 1, 2]])", "invalid length 3, expected fewer elements in array"},
      {R"([1, null, 1, null, null])", "invalid type: integer `1`, expected a string"},
      // Text that is no single JSON value.
      {R"({"id":"x","count":1} x)", "trailing characters at line 1 column 22"},
      {R"({"id":"x","count":1}{})", "trailing characters at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\n\"x\",", "EOF while parsing an object at line 2 column 4"},
      {R"({"id":'x'})", "expected value at line 1 column 7"},
      {R"({"id":"x",})", "trailing comma at line 1 column 11"},
      {R"([1,])", "trailing comma at line 1 column 4"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":1e400})", "number out of range at line 1 column 7"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"id":"\x"})", "invalid escape at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // Syntax is checked over the whole text before fields are matched: [1,] reports its trailing
    // comma, not the number standing in for id. Columns start at 1, and at the end of the text the
    // column is that of the last character, hence 0 for empty input.
    const auto sample = read_json<Sample>(c.text);
    ASSERT_FALSE(sample) << c.text;
    EXPECT_EQ(sample.error(), c.message) << c.text;
  }
}

TEST(JsonReader, KeepsStringsAndEscapesExactly) {
  const auto sample = read_json<Sample>(R"({"id":"\u00e9\ud83d\ude00\/\\\"\t é","count":-9223372036854775808})");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->id, "é😀/\\\"\t é");
  EXPECT_EQ(sample->count, INT64_MIN);
}

TEST(JsonReader, TinyFloatsUnderflowToZeroInsteadOfFailing) {
  // 1e-400 is too small for a double and becomes zero, whereas 1e400 in the table above is an
  // error. The second value equals 0.0 whatever its sign, so its sign is not tested.
  const auto node = parse_json_node("[1e-400, -0.0000e-999, 0.5e1]");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->array()[0].floating(), 0.0);
  EXPECT_EQ(node->array()[1].floating(), 0.0);
  EXPECT_EQ(node->array()[2].floating(), 5.0);
}

TEST(JsonReader, RefusesNestingBeyondItsLimit) {
  // 128 open arrays are accepted and the 129th is refused at its own bracket, hence column 129.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json_node(deep_ok));
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const auto node = parse_json_node(too_deep);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input must also come back as an error, without the stack running out first.
  EXPECT_FALSE(parse_json_node(std::string(100000, '[')));
}

TEST(JsonReader, ReadsParsedValuesInSortedKeyOrder) {
  // nlohmann::json keeps object keys sorted, so count is read before id although the text has them
  // the other way round. The error therefore concerns "x"; read_json on the same text would
  // complain about the 5.
  const auto value = nlohmann::json::parse(R"({"id":5,"count":"x"})");
  const auto sample = read_json_value<Sample>(value);
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "invalid type: string \"x\", expected i64");
  // The literal 3 is held as a signed integer, which the unsigned size field still accepts.
  const auto ok = read_json_value<Sample>(nlohmann::json{{"id", "a"}, {"count", 2}, {"size", 3}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size, 3u);
}

TEST(JsonReader, FreeValuesKeepNumberKindsAndTakeTheLastRepeatedKey) {
  // With no record to match, a repeated key is not an error: the later array replaces the first
  // value of "a".
  const auto node = parse_json_node(R"({"a":1,"b":-1,"c":1.0,"a":[true,null,"s"]})");
  ASSERT_TRUE(node);
  const auto free = to_free_json(*node);
  EXPECT_EQ(free.dump(), R"({"a":[true,null,"s"],"b":-1,"c":1.0})");
  // 1.0 has to stay a floating point number, or it would be written back as 1. The value is const,
  // so indexing it requires that the key exists.
  EXPECT_TRUE(free["b"].is_number_integer());
  EXPECT_TRUE(free["c"].is_number_float());
}

}  // namespace
}  // namespace nuvari
