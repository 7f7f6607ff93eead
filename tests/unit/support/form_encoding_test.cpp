/*
 * Pins down two ways of escaping text and the way back. Form encoding writes a space as "+",
 * percent encoding as "%20"; both escape other text byte by byte. Parsing a query splits it into
 * pairs and decodes each side, keeping order and repeated names.
 */
#include "support/form_encoding.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

struct EncodingCase {
  std::string input;
  std::string form;
  std::string percent;
};

TEST(FormEncoding, EncodesLikeTheStandards) {
  // The two sets of unescaped characters differ: the form keeps "*" and escapes "~", percent
  // encoding does the reverse.
  const EncodingCase cases[] = {
      {"", "", ""},
      {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
      {"a b", "a+b", "a%20b"},
      {"*-._~", "*-._%7E", "%2A-._~"},
      {"http://127.0.0.1:5/callback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a%2Bb%3Dc%26d"},
      {"!'()", "%21%27%28%29", "%21%27%28%29"},
      {"端末", "%E7%AB%AF%E6%9C%AB", "%E7%AB%AF%E6%9C%AB"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
      {"Nuvari Desktop", "Nuvari+Desktop", "Nuvari%20Desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(c.input), c.form) << c.input;
    EXPECT_EQ(percent_encode(c.input), c.percent) << c.input;
    EXPECT_EQ(percent_decode(c.percent), c.input) << c.percent;
  }
}

TEST(FormEncoding, JoinsPairsInOrder) {
  EXPECT_EQ(form_urlencode_pairs({{"grant_type", "authorization_code"}, {"redirect_uri", "http://x/y z"}}),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2Fx%2Fy+z");
  EXPECT_EQ(form_urlencode_pairs({}), "");
}

TEST(FormEncoding, ParsesQueriesLikeUrlSearchParams) {
  struct Case {
    std::string input;
    FormPairs expected;
  };
  // Empty pieces are dropped, a piece without "=" gets an empty value, and only the first "="
  // splits. A "+" becomes a space before escapes are decoded, so "%2B" survives as a plus sign.
  // Bytes that are not valid UTF-8 become U+FFFD.
  const Case cases[] = {
      {"", {}},
      {"state=a+b&state=c", {{"state", "a b"}, {"state", "c"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a==b", {{"a", "=b"}}},
      {"m=https%3A%2F%2Fh%2Ft%2Facme", {{"m", "https://h/t/acme"}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      {"p=%2B+%20", {{"p", "+  "}}},
      {"p=%E7%AB%AF&q=%FF%e7", {{"p", "端"}, {"q", "\uFFFD\uFFFD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.input), c.expected) << c.input;
}

TEST(FormEncoding, DecodingLeavesBrokenEscapesAlone) {
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%4g"), "%4g");
  // The valid escape becomes "A" and the lone "%" after it stays.
  EXPECT_EQ(percent_decode("%41%"), "A%");
  EXPECT_EQ(percent_decode("%e7%AB%aF"), "\xe7\xab\xaf");
}

}  // namespace
}  // namespace nuvari
