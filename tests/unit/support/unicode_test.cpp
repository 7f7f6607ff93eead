/*
 * Checks the UTF-8 helpers: validation, lossy decoding, trimming, counting, truncation and
 * encoding. The tables also hold malformed bytes, because these functions must give a defined
 * result for them as well.
 */
#include <gtest/gtest.h>

#include "support/unicode.h"

namespace nuvari {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(UnicodeTest, ValidatesAndDecodesLossily) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // A sequence that starts well but is cut short gives one replacement for all its bytes, as with
  // E3 81. In ED A0 80 the second byte cannot follow the first, so each of the three bytes is
  // replaced on its own.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"日本 \xF0\x9F\x98\x80", true, "日本 \xF0\x9F\x98\x80"},
      {"\xff", false, kReplacement},
      {"a\x80z", false, "a" + kReplacement + "z"},
      {"\xC0\xAF", false, kReplacement + kReplacement},                     // overlong
      {"\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},  // surrogate
      {"\xF4\x90\x80\x80", false, kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xE3\x81", false, kReplacement},  // cut short
      {"\xE3\x81"
       "a",
       false, kReplacement + "a"},
      {"\xF0\x9F\x98", false, kReplacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(UnicodeTest, TrimsTheWhiteSpaceProperty) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // U+200B and U+FEFF do not have the White_Space property and stay. An invalid byte is no white
  // space either, and is kept as it is.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000全角\u3000", "全角"},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u0085x y\u0085", "x y"},
      {"\u200Bzero width is no space\u200B", "\u200Bzero width is no space\u200B"},
      {"\uFEFFbom\uFEFF", "\uFEFFbom\uFEFF"},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

TEST(UnicodeTest, CountsAndTruncatesScalarValues) {
  // Five characters of 1, 2, 3, 4 and 1 bytes, so a count or cut by bytes would show.
  const std::string text = "aé日\xF0\x9F\x98\x80z";
  EXPECT_EQ(count_scalar_values(text), 5u);
  EXPECT_EQ(truncate_scalar_values(text, 0), "");
  EXPECT_EQ(truncate_scalar_values(text, 2), "aé");
  EXPECT_EQ(truncate_scalar_values(text, 4), "aé日\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_scalar_values(text, 5), text);
  EXPECT_EQ(truncate_scalar_values(text, 200), text);
  // The literal is split so that the letter a is not read as part of the hexadecimal escape. The
  // cut sequence counts as one, the letter as another.
  EXPECT_EQ(count_scalar_values("\xE3\x81"
                                "a"),
            2u);
}

TEST(UnicodeTest, EncodesScalarValues) {
  std::string out;
  for (char32_t c :
       {U'a', U'\u00E9', U'\u65E5', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    // The surrogate D800 and 110000, one past the last code point, are not scalar values and
    // become the replacement character.
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "aé日\xF0\x9F\x98\x80" + kReplacement + kReplacement);
}

}  // namespace
}  // namespace nuvari
