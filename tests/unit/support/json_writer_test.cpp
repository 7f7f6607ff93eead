/*
 * Checks the JSON text that write_json gives for two document types, one that sorts its keys and
 * one that keeps insertion order. The string cases also go through append_json_string, which must
 * add the same quoted text after what the output already holds.
 */
#include <gtest/gtest.h>

#include "support/json_writer.h"

namespace nuvari {
namespace {

TEST(JsonWriterTest, FreeObjectsAreSortedAndRecordsKeepTheirOrder) {
  FreeJson free;
  free["zeta"] = 1;
  free["alpha"] = FreeJson::object({{"b", true}, {"a", nullptr}});
  free["Beta"] = 2.5;
  // Keys sort by byte value, so the capital in Beta puts it before alpha.
  EXPECT_EQ(write_json(free), R"({"Beta":2.5,"alpha":{"a":null,"b":true},"zeta":1})");

  RecordJson record;
  record["token"] = "t";
  record["expiresAt"] = "2026-01-01T00:00:00+00:00";
  // The converted object takes its members in the sorted order of the source, so a comes before b.
  record["context"] = RecordJson(free["alpha"]);
  EXPECT_EQ(
      write_json(record),
      R"({"token":"t","expiresAt":"2026-01-01T00:00:00+00:00","context":{"a":null,"b":true}})");
}

TEST(JsonWriterTest, EscapesAndReplacesInvalidUtf8WithoutThrowing) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"quote \" backslash \\ line\nbreak", R"("quote \" backslash \\ line\nbreak")"},
      {std::string("nul\0tab\t", 8), R"("nul\u0000tab\t")"},
      {"日本語のエラー", "\"日本語のエラー\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xe3\x81", "\"cut \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(FreeJson(c.text)), c.json) << c.text;
    EXPECT_EQ(write_json(RecordJson(c.text)), c.json) << c.text;
    std::string out = "[";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "[" + c.json) << c.text;
  }
}

TEST(JsonWriterTest, KeepsIntegersAndFloatsApart) {
  // The last number is 2^64 - 1, which fits only an unsigned 64-bit integer, and 3.0 must keep its
  // fraction to stay a float.
  EXPECT_EQ(write_json(FreeJson::array({1, -2, 3.0, 0.5, std::uint64_t{18446744073709551615u}})),
            "[1,-2,3.0,0.5,18446744073709551615]");
}

}  // namespace
}  // namespace nuvari
