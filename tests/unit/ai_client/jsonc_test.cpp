/*
 * Pins two edits on JSON with comments: strip_jsonc blanks what plain JSON lacks without moving a
 * byte, and splice_jsonc_member sets one root member while leaving the text around it as written.
 * The splice tests compare whole output strings, so a changed space or line feed fails them; where
 * the meaning matters too, read_jsonc strips and parses the result to compare values. Every splice
 * uses the same value, kEntries, and expects its printed form, kPretty.
 */
#include "application/ai_client/jsonc.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json_node.h"

namespace nuvari {
namespace {

const FreeJson kEntries = {{"x", {{"command", "c"}, {"args", FreeJson::array()}}}};
// Must follow kEntries, as constants in one file are initialised in written order. The splice
// inserts this text unchanged, without indenting its inner lines to the member's depth.
const std::string kPretty = kEntries.dump(2);

FreeJson read_jsonc(const std::string& text) {
  auto node = parse_json_node(strip_jsonc(text));
  // An EXPECT, since ASSERT macros need a function returning void; after a failed parse the caller
  // compares a default FreeJson.
  EXPECT_TRUE(node.has_value()) << text;
  return node ? to_free_json(*node) : FreeJson();
}

struct StripCase {
  const char* name;
  std::string text;
  std::string stripped;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in StripCase's namespace.
// The name becomes the test's suffix and so must be unique.
void PrintTo(const StripCase& row, std::ostream* out) { *out << row.name; }

class StripJsoncTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripJsoncTest, BlanksCommentsAndTrailingCommasKeepingOffsets) {
  const auto stripped = strip_jsonc(GetParam().text);
  EXPECT_EQ(stripped.size(), GetParam().text.size());
  EXPECT_EQ(stripped, GetParam().stripped);
}

// Each blanked character becomes one space and line feeds stay: in CommaBeforeACommentedBrace the
// comma, the space and the comment's four characters leave six spaces. That comma is trailing
// although a comment parts it from the bracket; in CommaAtTheEndStays no bracket follows, so the
// comma remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripJsoncTest,
    ::testing::Values(StripCase{"LineComment", "{// c\n}", "{    \n}"},
                      StripCase{"BlockCommentKeepsLineFeeds", "{/* a\nb */}", "{    \n    }"},
                      StripCase{"SlashStarSlashDoesNotCloseItself", "{/*/ x */}", "{        }"},
                      StripCase{"UnclosedBlockRunsToTheEnd", "{} /* x", "{}     "},
                      StripCase{"TrailingCommas", "{\"a\": [1, ],\n}", "{\"a\": [1  ] \n}"},
                      StripCase{"CommaBeforeACommentedBrace", "[1, // c\n]", "[1      \n]"},
                      StripCase{"CommaAtTheEndStays", "[1,  ", "[1,  "},
                      StripCase{"StringsUntouched", R"({"a": "// x /* , }", "b\"//": 1})",
                                R"({"a": "// x /* , }", "b\"//": 1})"}),
    ::testing::PrintToStringParamName());

TEST(SpliceJsoncTest, ReplacesOnlyTheValueOfTheRootMember) {
  const std::string text = "{\n  // keep me\n  \"a\": 1,\n  \"context_servers\": {\"old\": {}},\n}\n";
  const auto out = splice_jsonc_member(text, "context_servers", kEntries);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "{\n  // keep me\n  \"a\": 1,\n  \"context_servers\": " + kPretty + ",\n}\n");
}

TEST(SpliceJsoncTest, AnArrayValueIsReplacedByTheObject) {
  // The value ends at the bracket matching its first one; stopping at the inner ] would leave a
  // stray ] before the comment.
  const auto out = splice_jsonc_member("{\"context_servers\": [1, [2]] /* c */}", "context_servers", kEntries);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "{\"context_servers\": " + kPretty + " /* c */}");
}

// The same text as a string value, as a nested key, or in a comment is not the member.
TEST(SpliceJsoncTest, IgnoresTheKeyTextOutsideTheRootMembers) {
  const std::string text =
      "{\n  // \"context_servers\": {}\n  \"theme\": \"context_servers\",\n"
      "  \"nested\": {\"context_servers\": {\"keep\": 1}},\n  \"context_servers\": {}\n}\n";
  const auto out = splice_jsonc_member(text, "context_servers", kEntries);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out,
            "{\n  // \"context_servers\": {}\n  \"theme\": \"context_servers\",\n"
            "  \"nested\": {\"context_servers\": {\"keep\": 1}},\n  \"context_servers\": " +
                kPretty + "\n}\n");
}

// Reading keeps the last of two equal keys, so replacing the first would leave the new value
// unseen.
TEST(SpliceJsoncTest, ARepeatedKeyReplacesTheOneAReaderSees) {
  const std::string text = R"({"k": {"first": 1}, "k": {"second": 2}})";
  const auto out = splice_jsonc_member(text, "k", kEntries);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, R"({"k": {"first": 1}, "k": )" + kPretty + "}");
  EXPECT_EQ(read_jsonc(*out)["k"], kEntries);
}

TEST(SpliceJsoncTest, AnEscapedKeyIsTheSameMember) {
  const auto out = splice_jsonc_member(R"({"k\u0065y": []})", "key", kEntries);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, R"({"k\u0065y": )" + kPretty + "}");
}

struct InsertCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const InsertCase& row, std::ostream* out) { *out << row.name; }

class SpliceJsoncInsertTest : public ::testing::TestWithParam<InsertCase> {};

TEST_P(SpliceJsoncInsertTest, AddsTheMemberKeepingTheTextValid) {
  const auto& param = GetParam();
  const auto out = splice_jsonc_member(param.text, "context_servers", kEntries);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, param.expected);
  const FreeJson read = read_jsonc(*out);
  EXPECT_EQ(read["context_servers"], kEntries);
  FreeJson others = read;
  // Without the new member the rest must read as the original did, which also catches an expected
  // text that lost a neighbour.
  others.erase("context_servers");
  EXPECT_EQ(others, read_jsonc(param.text));
}

const std::string kMember = "  \"context_servers\": " + kPretty + "\n";

// The member goes right before the root's closing brace, after a line feed. A comma precedes it
// only when the root has a member and no trailing comma: {"a": 1} gains one, the empty object does
// not. Commas and braces inside comments do not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpliceJsoncInsertTest,
    ::testing::Values(InsertCase{"EmptyObject", "{\n}\n", "{\n\n" + kMember + "}\n"},
                      InsertCase{"AfterAMember", "{\"a\": 1}", "{\"a\": 1,\n" + kMember + "}"},
                      InsertCase{"AfterATrailingComma", "{\"a\": 1,\n}", "{\"a\": 1,\n\n" + kMember + "}"},
                      InsertCase{"AfterACommentedComma", "{\"a\": 1 /* , */}", "{\"a\": 1 /* , */,\n" + kMember + "}"},
                      InsertCase{"LeadingCommentAndSpace", "// settings\n  {\"a\": {\"b\": 2}} // end\n",
                                 "// settings\n  {\"a\": {\"b\": 2},\n" + kMember + "} // end\n"},
                      InsertCase{"BraceInsideAStringAfterTheRoot", "{\"a\": 1}\n// }\n",
                                 "{\"a\": 1,\n" + kMember + "}\n// }\n"}),
    ::testing::PrintToStringParamName());

struct FailureCase {
  const char* name;
  std::string text;
  std::string_view message;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class SpliceJsoncFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SpliceJsoncFailureTest, RefusesWithItsMessage) {
  const auto out = splice_jsonc_member(GetParam().text, "context_servers", kEntries);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), GetParam().message);
}

// A string or null under the key is refused, though an array is replaced above. Unclosed holds the
// key too, yet gets the root's message, not the value's.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpliceJsoncFailureTest,
    ::testing::Values(FailureCase{"ScalarValue", R"({"context_servers": "x"})", kJsoncValueNotObject},
                      FailureCase{"NullValue", R"({"context_servers": null})", kJsoncValueNotObject},
                      FailureCase{"RootArray", "[1]", kJsoncRootInvalid},
                      FailureCase{"NotJsonc", "{\"a\": 1 \"b\": 2}", kJsoncRootInvalid},
                      FailureCase{"Unclosed", "{\"context_servers\": {", kJsoncRootInvalid},
                      FailureCase{"Empty", "", kJsoncRootInvalid}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace nuvari
