/*
 * Checks the length, alphabet and variation of random output, and that asking for no bytes
 * succeeds.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/random.h"

namespace nuvari {
namespace {

TEST(RandomTest, GivesTheAskedLengthAndDiffersBetweenCalls) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto hex = random_hex(16);
    ASSERT_TRUE(hex) << hex.error();
    // Each byte gives two digits, so 16 bytes make 32.
    ASSERT_EQ(hex->size(), 32u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    seen.insert(*hex);
  }
  EXPECT_EQ(seen.size(), 8u);
  auto empty = random_bytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace nuvari
