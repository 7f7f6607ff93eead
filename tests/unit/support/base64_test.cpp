#include <string>

#include <gtest/gtest.h>

#include "support/base64.h"

namespace nuvari {
namespace {

TEST(Base64Test, EncodesTheRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_base64(bytes), text);
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, UrlFormUsesTheUrlAlphabetWithoutPadding) {
  EXPECT_EQ(encode_base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(encode_base64url("f"), "Zg");
  EXPECT_EQ(encode_base64url(std::string(32, '\0')).size(), 43u);
}

TEST(Base64Test, DecodingRefusesEveryNonCanonicalText) {
  const char* cases[] = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zh==",        // stray bits in the last character
      "Zm9=",        // stray bits before one "="
      "Zg==Zg==",    // padding in the middle
      "Zm9v====",    // padding after a full group
      " Zg==",       // white space
      "Zg==\n",      // trailing line feed
      "Zm9v!A==",    // a character outside the alphabet
      "-_8=",        // the URL alphabet
      "====",
  };
  for (const char* text : cases) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().find(text), std::string::npos) << "the error repeats no input";
  }
}

}  // namespace
}  // namespace nuvari
