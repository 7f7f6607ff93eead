/*
 * Checks how parse_test_config reads its keys, the defaults for absent ones and the refusal of
 * wrong types and ranges. With the test hooks compiled in, it also checks that nested
 * TestConfigScope objects put a configuration in force and restore the previous one when they end.
 */
#include <gtest/gtest.h>

#include "platform/testing/test_config_scope.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

TEST(TestConfigTest, ReadsSystemRootAndIgnoresUnknownKeys) {
  auto config = parse_test_config(R"({"systemRoot": "/tmp/sandbox", "later": 1})");
  ASSERT_TRUE(config) << config.error();
  // The optional must be set before it is dereferenced below.
  ASSERT_TRUE(config->system_root);
  EXPECT_EQ(*config->system_root, "/tmp/sandbox");
}

TEST(TestConfigTest, ReadsAScriptedElevation) {
  auto config = parse_test_config(R"({"elevation": {"result": "exited", "code": 2, "inputFile": "/tmp/in"}})");
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->elevation);
  EXPECT_EQ(config->elevation->result, "exited");
  EXPECT_EQ(config->elevation->code, 2u);
  EXPECT_EQ(config->elevation->input_file, "/tmp/in");
  config = parse_test_config(R"({"elevation": {"result": "cancelled"}})");
  ASSERT_TRUE(config) << config.error();
  // A script without a code reads as code 0, while a missing input file stays unset, so only the
  // latter can be told apart from a given one.
  EXPECT_EQ(config->elevation->code, 0u);
  EXPECT_FALSE(config->elevation->input_file);
  EXPECT_FALSE(parse_test_config("{}")->elevation);
}

TEST(TestConfigTest, ReadsAnElevationCommand) {
  // The program is given by its full path; the bare name "sleep" is among the refused texts
  // further down.
  auto config = parse_test_config(R"({"elevationCommand": ["/bin/sleep", "300"]})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->elevation_command, (std::vector<std::string>{"/bin/sleep", "300"}));
  EXPECT_FALSE(parse_test_config("{}")->elevation_command);
}

TEST(TestConfigTest, ReadsTheMcpRuntimePort) {
  EXPECT_EQ(parse_test_config(R"({"mcpRuntimePort": 43420})")->mcp_runtime_port, 43420);
  EXPECT_FALSE(parse_test_config("{}")->mcp_runtime_port);
}

TEST(TestConfigTest, ReadsWhetherTheBackgroundJobsRun) {
  EXPECT_FALSE(parse_test_config(R"({"backgroundJobs": false})")->background_jobs);
  EXPECT_TRUE(parse_test_config(R"({"backgroundJobs": true})")->background_jobs);
  // An absent key means that the jobs run, so only an explicit false turns them off.
  EXPECT_TRUE(parse_test_config("{}")->background_jobs);
}

TEST(TestConfigTest, ReadsTheNumberOfTaskThreads) {
  EXPECT_EQ(parse_test_config(R"({"taskThreads": 2})")->task_threads, 2u);
  EXPECT_FALSE(parse_test_config("{}")->task_threads);
  // Zero is a valid value here and differs from an absent key, whereas taskThreads refuses zero.
  EXPECT_EQ(parse_test_config(R"({"taskPoolThreadsAllowed": 0})")->task_pool_threads_allowed, 0u);
  EXPECT_FALSE(parse_test_config("{}")->task_pool_threads_allowed);
}

TEST(TestConfigTest, RefusesMalformedFiles) {
  // The numeric cases sit just outside the ranges: 0 and 65536 for the port, 0 and 1025 for the
  // task threads. An elevation needs a known result and a code that is not negative, and each part
  // of its command must be a string.
  for (const char* text : {"", "[]", "{", R"({"systemRoot": 3})", R"({"elevation": "exited"})",
                           R"({"mcpRuntimePort": 0})", R"({"mcpRuntimePort": 65536})", R"({"mcpRuntimePort": "1"})",
                           R"({"backgroundJobs": "no"})", R"({"taskThreads": 0})", R"({"taskThreads": -2})",
                           R"({"taskThreads": "2"})", R"({"taskThreads": 1025})",
                           R"({"taskPoolThreadsAllowed": -1})", R"({"taskPoolThreadsAllowed": "0"})",
                           R"({"elevationCommand": []})", R"({"elevationCommand": ["sleep"]})",
                           R"({"elevationCommand": ["/bin/sleep", 3]})",
                           R"({"elevation": {"result": "done"}})", R"({"elevation": {"result": "exited", "code": -1}})"}) {
    EXPECT_FALSE(parse_test_config(text)) << text;
  }
}

#ifdef NUVARI_TEST_HOOKS
// Cases that change the configuration in one process each find their own in force; a reference
// taken before a change keeps the values it was read with.
TEST(TestConfigTest, EachScopeHasItsOwnConfigurationInForceAndTheOneBeforeAfterIt) {
  testing::TestConfigScope outer(R"({"systemRoot": "/outer"})");
  // Taken while the outer scope is in force and read again at the end, after two other
  // configurations have come and gone.
  const TestConfig& before = test_config();
  EXPECT_EQ(test_config().system_root, "/outer");
  {
    testing::TestConfigScope inner(R"({"systemRoot": "/inner", "taskThreads": 3})");
    EXPECT_EQ(test_config().system_root, "/inner");
    EXPECT_EQ(test_config().task_threads, 3u);
    {
      // No configuration hides the inner one too: the outer values must not show through.
      testing::TestConfigScope none(std::nullopt);
      EXPECT_EQ(test_config().system_root, std::nullopt);
    }
    // The scope above ended with its block, and its destructor brought the inner configuration
    // back.
    EXPECT_EQ(test_config().system_root, "/inner");
  }
  EXPECT_EQ(test_config().system_root, "/outer");
  // The thread count was set only by the inner scope, so it must be gone with it.
  EXPECT_EQ(test_config().task_threads, std::nullopt);
  EXPECT_EQ(before.system_root, "/outer");
}
#endif

}  // namespace
}  // namespace nuvari
