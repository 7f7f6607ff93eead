#include <gtest/gtest.h>

#include "support/test_config.h"

namespace nuvari {
namespace {

TEST(TestConfigTest, ReadsSystemRootAndIgnoresUnknownKeys) {
  auto config = parse_test_config(R"({"systemRoot": "/tmp/sandbox", "later": 1})");
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->system_root);
  EXPECT_EQ(*config->system_root, "/tmp/sandbox");
}

TEST(TestConfigTest, RefusesMalformedFiles) {
  for (const char* text : {"", "[]", "{", R"({"systemRoot": 3})"}) {
    EXPECT_FALSE(parse_test_config(text)) << text;
  }
}

}  // namespace
}  // namespace nuvari
