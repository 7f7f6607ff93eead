/*
 * Runs the agent to its end with the AI client configuration smoke argument and compares exit
 * code, output and error text exactly. Both tests also look at what the run left on disk, each in
 * a sandbox of its own.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_process.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// Counts direct entries only; a missing folder throws instead of counting as 0.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AiClientConfigSmokeTest, PrintsItsReportAndLeavesNoFolder) {
  testing::Sandbox sandbox;
  const auto outcome = testing::run_agent(sandbox, {"--ai-client-config-smoke"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            R"({"isolated":true,"verifiedClients":["claude-desktop","claude-code","cursor","windsurf","cline",)"
            R"("vscode","zed","codex-cli"],"verifiedCount":8})"
            "\n");
  EXPECT_EQ(outcome.err, "");
  // The capture files lie in the sandbox's root, beside these folders, so they do not disturb the
  // counts.
  EXPECT_EQ(entries_in(sandbox.tmp()), 0u) << "the test folder is removed";
  EXPECT_EQ(entries_in(sandbox.root() / "home"), 0u) << "the user's own files are never touched";
  EXPECT_EQ(entries_in(sandbox.root() / "config"), 0u);
}

TEST(AiClientConfigSmokeTest, ATemporaryFolderThatIsAFileFailsWithExitCode1) {
  testing::Sandbox sandbox;
  // Removes the still empty folder, so that TMPDIR names a plain file.
  fs::remove(sandbox.tmp());
  std::ofstream(sandbox.tmp()) << "a file";
  const auto outcome = testing::run_agent(sandbox, {"--ai-client-config-smoke"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, std::string("Desktop v2 AI client config smoke failed: ") + std::strerror(ENOTDIR) + "\n");
  EXPECT_TRUE(fs::is_regular_file(sandbox.tmp()));
}

}  // namespace
}  // namespace nuvari
