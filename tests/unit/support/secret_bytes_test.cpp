/*
 * Checks that secrets leave no copy behind in the string they came from, by looking at the
 * string's old buffer after the call.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/secret_bytes.h"

namespace nuvari {
namespace {

TEST(SecretBytesTest, TakingWipesTheSourceAndMovingLeavesTheSourceEmpty) {
  std::string source = "a key of thirty-two bytes length";
  const auto* old_buffer = source.data();
  const auto capacity = source.capacity();
  SecretBytes key = SecretBytes::take(source);
  EXPECT_EQ(key.view(), "a key of thirty-two bytes length");
  EXPECT_TRUE(source.empty());
  // Stops here if the string has another buffer, because the old pointer must still be valid for
  // the read below.
  ASSERT_EQ(source.data(), old_buffer) << "the buffer was not reallocated";
  EXPECT_EQ(std::string(old_buffer, capacity), std::string(capacity, '\0'));

  SecretBytes moved = std::move(key);
  EXPECT_EQ(moved.size(), 32u);
  EXPECT_EQ(key.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

TEST(SecretBytesTest, WipeClearsTheWholeBufferOfAShrunkenString) {
  std::string text(64, 'k');
  // Shrinking does not clear the characters past the new end, so wiping only the current length
  // would leave some k's behind.
  text.resize(10);
  const auto* buffer = text.data();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer);
  EXPECT_EQ(std::string(buffer, 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace nuvari
