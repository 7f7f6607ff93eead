/*
 * Checks that the Claude desktop probe reports an install when the folder named by LOCALAPPDATA
 * holds one of two known entries, and none when the variable is unset or the folder is empty.
 */
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "application/tool_config/claude_desktop_probe.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

class ClaudeDesktopProbeTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable must not leak into later tests.
  ~ClaudeDesktopProbeTest() override { ::unsetenv("LOCALAPPDATA"); }
  testing::TempFolder root_;
};

TEST_F(ClaudeDesktopProbeTest, InstalledOnlyWhereLocalAppDataNamesItsFolder) {
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(probe_claude_cowork(), (CoworkProbe{false, std::nullopt}));

  ::setenv("LOCALAPPDATA", root_.path().c_str(), 1);
  EXPECT_EQ(probe_claude_cowork(), (CoworkProbe{false, std::nullopt}));

  fs::create_directories(root_.path() / "Packages" / "Claude_pzs8sxrjxfjjc");
  EXPECT_EQ(probe_claude_cowork(), (CoworkProbe{true, std::nullopt}));

  // Removes the first sign of an install, so the next result rests on the second one alone.
  fs::remove_all(root_.path() / "Packages");
  std::ofstream(root_.path() / "AnthropicClaude") << "a file counts too";
  EXPECT_EQ(probe_claude_cowork(), (CoworkProbe{true, std::nullopt}));
}

}  // namespace
}  // namespace nuvari
