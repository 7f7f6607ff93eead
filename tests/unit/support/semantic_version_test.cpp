/*
 * Checks the reading and ordering of semantic versions. Texts go through parse_semantic_version,
 * and the parsed values are then compared by precedence.
 */
#include "support/semantic_version.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

TEST(SemanticVersionTest, ReadsTheParts) {
  auto version = parse_semantic_version("10.20.30-rc.1+build.5");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->major, 10u);
  EXPECT_EQ(version->minor, 20u);
  EXPECT_EQ(version->patch, 30u);
  // The pre-release is split at its dots, because precedence compares it identifier by identifier;
  // the build part stays one text.
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(version->build, "build.5");
}

TEST(SemanticVersionTest, RefusesMalformedVersions) {
  // Among the refused are leading zeros, in the numbers and in a numeric pre-release identifier,
  // and a major number too large for 64 bits.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-rc..1",
                           "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3",
                           "99999999999999999999.0.0"}) {
    auto version = parse_semantic_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error(), kSemanticVersionInvalid) << text;
  }
}

TEST(SemanticVersionTest, OrdersByPrecedence) {
  // Each strictly below the next, as semver.org lists them, plus the numeric cases a text order gets wrong.
  const char* ascending[] = {"0.4.9",       "0.4.21",        "0.10.0",         "1.0.0-alpha", "1.0.0-alpha.1",
                             "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",       "1.0.1",         "2.0.0"};
  // The 13 versions give 12 neighbouring pairs, each compared both ways round. As text 0.4.9 would
  // come after 0.4.21, since 9 is above 2.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_semantic_version(ascending[i]).value();
    auto higher = parse_semantic_version(ascending[i + 1]).value();
    EXPECT_TRUE(compare_semantic_versions(lower, higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_semantic_versions(higher, lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata takes no part in precedence, so the two are equal.
  EXPECT_TRUE(compare_semantic_versions(parse_semantic_version("1.0.0+a").value(),
                                        parse_semantic_version("1.0.0+b").value()) == 0);
}

}  // namespace
}  // namespace nuvari
