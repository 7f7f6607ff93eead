/*
 * Tables of payloads are turned into unsigned-looking tokens and fed to the JWT payload reader,
 * which looks at the second dot-separated segment. The first table checks which segments decode to
 * a JSON object. The other two build on that with the integer claims "exp" and "iat", and a claim
 * that cannot be read exactly yields no value instead of an approximation.
 */
#include <string>

#include <gtest/gtest.h>

#include "application/auth/jwt_payload.h"
#include "support/base64.h"

namespace nuvari {
namespace {

// The outer segments are fixed, so a difference between two cases can come from the payload alone.
std::string token(std::string_view payload_json) { return "eyJhbGciOiJub25lIn0." + encode_base64url(payload_json) + ".sig"; }

// A token needs one dot, and the rest of the text counts as the payload when there is no second
// one. The segment must be unpadded base64url in canonical form: "e30xx" has five characters, and
// the fifth would carry 6 bits, less than a byte. A decoded array or string is refused too, since
// claims need an object.
TEST(JwtPayload, DecodesTheSecondSegment) {
  struct Case {
    const char* name;
    std::string token;
    bool decodes;
  };
  const std::string payload = encode_base64url(R"({"sub":"u1"})");
  const Case cases[] = {
      {"three_segments", "h." + payload + ".s", true},
      {"one_dot_takes_the_rest", "h." + payload, true},
      {"no_dot", payload, false},
      {"padding_refused", "h." + encode_base64url(R"({"a":1})") + "=.s", false},
      {"standard_alphabet_refused", "h." + std::string("eyJhIjoi+/8ifQ") + ".s", false},
      {"empty_segment", "h..s", false},
      {"not_json", "h." + encode_base64url("not json") + ".s", false},
      {"json_array", "h." + encode_base64url("[1,2]") + ".s", false},
      {"json_string", "h." + encode_base64url(R"("x")") + ".s", false},
      // "e30" is "{}"; "e31" carries non-zero unused trailing bits.
      {"canonical_empty_object", "h.e30.s", true},
      {"non_zero_trailing_bits", "h.e31.s", false},
      {"length_one_mod_four", "h.e30xx.s", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_jwt_payload(c.token).has_value(), c.decodes) << c.name;
  }
  EXPECT_EQ((*decode_jwt_payload("h." + payload))["sub"], "u1");
}

// A number counts when it is written as an integer that fits in 64 signed bits, so 1e3 is refused
// although its value is whole. One above the maximum gives no value rather than a rounded one.
TEST(JwtPayload, ReadsIntegerClaims) {
  struct Case {
    const char* payload;
    std::optional<std::int64_t> expiry;
  };
  const Case cases[] = {
      {R"({"exp":1700000000})", 1700000000},
      {R"({"exp":-5})", -5},
      {R"({"exp":1.5})", std::nullopt},
      {R"({"exp":1e3})", std::nullopt},
      {R"({"exp":"1700000000"})", std::nullopt},
      {R"({"exp":9223372036854775807})", INT64_MAX},
      {R"({"exp":9223372036854775808})", std::nullopt},
      {R"({"exp":-9223372036854775808})", INT64_MIN},
      {R"({"iat":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_expiry_claim(token(c.payload)), c.expiry) << c.payload;
  }
}

// With exp 400 and iat 100 the lifetime is 300; equal or reversed times give none. The extreme
// rows sit on the limit: maximum minus 0 still fits, while maximum minus -1 is one too large.
TEST(JwtPayload, LifetimeIsAPositiveCheckedDifference) {
  struct Case {
    const char* payload;
    std::optional<std::int64_t> lifetime;
  };
  const Case cases[] = {
      {R"({"exp":400,"iat":100})", 300},
      {R"({"exp":100,"iat":100})", std::nullopt},
      {R"({"exp":100,"iat":400})", std::nullopt},
      {R"({"exp":400})", std::nullopt},
      {R"({"exp":400,"iat":1.5})", std::nullopt},
      // exp − iat overflows 64 bits: no lifetime, never a wrapped value.
      {R"({"exp":9223372036854775807,"iat":-9223372036854775808})", std::nullopt},
      {R"({"exp":9223372036854775807,"iat":-1})", std::nullopt},
      {R"({"exp":-9223372036854775808,"iat":1})", std::nullopt},
      {R"({"exp":9223372036854775807,"iat":0})", INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_lifetime_seconds(token(c.payload)), c.lifetime) << c.payload;
  }
}

}  // namespace
}  // namespace nuvari
