/*
 * Checks with small argument lists how the value after --server is found and how a flag is
 * matched.
 */
#include <gtest/gtest.h>

#include "main/command_line.h"

namespace nuvari {
namespace {

// The value is taken as it stands, even when it is empty or looks like a flag: "--server --server
// b" gives "--server". A --server at the end has no value and counts as absent, and the search
// includes the first argument.
TEST(FindServerArgumentTest, TakesTheFirstServerThatHasASuccessor) {
  struct Case {
    Arguments arguments;
    std::optional<std::string> slug;
  };
  const Case cases[] = {
      {{"agent", "--mcp-proxy"}, std::nullopt},
      {{"agent", "--mcp-proxy", "--server"}, std::nullopt},
      {{"agent", "--mcp-proxy", "--server", ""}, ""},
      {{"agent", "--server", "a", "--server", "b", "--mcp-proxy"}, "a"},
      {{"agent", "--mcp-proxy", "--server", "--server", "b"}, "--server"},
      {{"agent", "--server", "context7", "--mcp-proxy"}, "context7"},
      {{"agent", "--Server", "x", "--server=y"}, std::nullopt},
      {{"--server", "first-pair"}, "first-pair"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_server_argument(c.arguments), c.slug) << ::testing::PrintToString(c.arguments);
  }
}

// Case, a prefix, a suffix or an "=value" part each prevent a match.
TEST(HasFlagTest, MatchesWholeArgumentsExactly) {
  const Arguments arguments = {"agent", "--e2e-fixture=1", "--MCP-PROXY", "--mcp-proxy-x",
                               "x--mcp-proxy"};
  EXPECT_FALSE(has_flag(arguments, "--e2e-fixture"));
  EXPECT_FALSE(has_flag(arguments, "--mcp-proxy"));
  EXPECT_TRUE(has_flag(arguments, "--MCP-PROXY"));
  EXPECT_FALSE(has_flag({}, "--mcp-proxy"));
}

}  // namespace
}  // namespace nuvari
