/*
 * Checks that to_hex keeps zero bytes and leading zeros, for text and byte arrays alike.
 */
#include <gtest/gtest.h>

#include "support/hex.h"

namespace nuvari {
namespace {

TEST(HexTest, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(to_hex(std::string_view{}), "");
  EXPECT_EQ(to_hex(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  const std::uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(to_hex(bytes), "deadbeef");
}

}  // namespace
}  // namespace nuvari
