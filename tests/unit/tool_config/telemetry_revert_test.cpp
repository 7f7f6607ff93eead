/*
 * Applies a telemetry policy to tool files in a sandbox and then takes it back, for one tool or
 * for all at sign-out. apply() writes the files and records in the database which keys the agent
 * owns; revert goes by these marks, so what a test does to a file between the two calls decides
 * the outcome. The tests look at both sides: the bytes left in the file, and whether the marks are
 * cleared or, when the file could not be dealt with, kept.
 */
#include <gtest/gtest.h>

#include "application/tool_config/ownership_store.h"
#include "application/tool_config/telemetry_apply.h"
#include "application/tool_config/telemetry_revert.h"
#include "tool_sandbox.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

DesktopPolicy codex_and_claude_policy() {
  DesktopPolicy policy;
  policy.enforced = {true, true, false, false};
  policy.tools.claude_code.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.com"}};
  policy.tools.codex.toml = {{"otel.environment", std::string("prod")},
                             {"otel.exporter.otlp-http.endpoint", std::string("https://otel.example.com")}};
  return policy;
}

class TelemetryRevertTest : public testing::ToolSandbox {
 protected:
  void apply() { apply_or_revert_tools(*connection_, locations(), codex_and_claude_policy(), kTokens); }
  Result<RevertedKeys> revert(ToolId tool) { return revert_tool_telemetry_settings(*connection_, locations(), tool); }
};

TEST_F(TelemetryRevertTest, RemovesUnchangedKeysAndKeepsTheUsersChanges) {
  const std::string users = "# mine\nmodel = \"o3\"\n";
  write(codex_file(), users);
  apply();
  auto text = testing::file_bytes(codex_file());
  // Stands for a user's edit after the agent wrote the file; 6 is the length of "prod" with its
  // two quotation marks.
  text.replace(text.find("\"prod\""), 6, "\"dev\"");
  write(codex_file(), text);

  auto reverted = revert(ToolId::kCodex);
  ASSERT_TRUE(reverted) << reverted.error();
  // The headers key is not in the policy above: apply() adds it, so revert has to remove it as
  // well.
  EXPECT_EQ(reverted->removed, (Keys{"otel.exporter.otlp-http.endpoint", "otel.exporter.otlp-http.headers"}));
  EXPECT_EQ(reverted->kept, Keys{"otel.environment"});
  // The [otel] header stays because the user's value still needs it.
  EXPECT_EQ(testing::file_bytes(codex_file()), users + "\n[otel]\nenvironment = \"dev\"\n");
  // The kept key loses its mark too, and from then on counts as the user's. The marks of the other
  // tool are not touched.
  EXPECT_TRUE(owned_keys("codex").empty());
  EXPECT_FALSE(owned_keys("claude-code").empty());
}

TEST_F(TelemetryRevertTest, AToolWithoutMarksReadsNoFileAndForgetsItsForeignEndpoint) {
  // Reading this text as JSON would fail, so a successful revert shows that the file was left
  // alone.
  write(gemini_file(), "{ not json");
  ASSERT_TRUE(save_foreign_endpoint(*connection_, ToolId::kGeminiCli, "https://foreign"));
  auto reverted = revert(ToolId::kGeminiCli);
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_TRUE(reverted->removed.empty());
  EXPECT_TRUE(reverted->kept.empty());
  EXPECT_EQ(recorded_foreign_endpoint("gemini-cli"), std::nullopt);
}

TEST_F(TelemetryRevertTest, AMissingFileClearsTheMarksAndAnUnexaminableOneKeepsThem) {
  apply();
  fs::remove(claude_file());
  auto reverted = revert(ToolId::kClaudeCode);
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_TRUE(reverted->removed.empty());
  EXPECT_TRUE(owned_keys("claude-code").empty());

  // A file whose metadata cannot be read may still hold the agent's token: nothing is forgotten.
  const auto marks = owned_keys("codex");
  // Without marks here, the comparison at the end would hold for two empty lists and prove
  // nothing.
  ASSERT_FALSE(marks.empty());
  fs::remove(codex_file());
  // A link to itself cannot be resolved, so examining it ends in an error and not in "no such
  // file". The real file has to be removed first, as a link cannot be made over an existing path.
  fs::create_symlink(codex_file(), codex_file());
  EXPECT_EQ(revert(ToolId::kCodex).error(), "設定ファイルを読めませんでした");
  EXPECT_EQ(owned_keys("codex"), marks);
}

TEST_F(TelemetryRevertTest, NothingLeftToRemoveWritesNothing) {
  apply();
  write(claude_file(), "{\"theme\": \"dark\"}");
  auto reverted = revert(ToolId::kClaudeCode);
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_TRUE(reverted->removed.empty());
  // Rendering would indent the text and add a final line end, so the same bytes show that nothing
  // was written.
  EXPECT_EQ(testing::file_bytes(claude_file()), "{\"theme\": \"dark\"}");
  EXPECT_TRUE(backups(home() / ".claude").empty());
  EXPECT_TRUE(owned_keys("claude-code").empty());
}

TEST_F(TelemetryRevertTest, SignOutListsTheToolsThatFailed) {
  apply();
  write(claude_file(), "{ broken");
  DesktopDatabase database(testing::open_plain(database_path()), database_path());
  // Finds no variable at all, so the environment of the machine running the tests cannot change
  // which files are used.
  const EnvironmentReader no_environment = [](std::string_view) { return std::optional<std::string>(); };
  auto failures = revert_all_tool_configs_blocking(database, testing::FixedFolders(root_.path()), no_environment);
  // A tool that fails does not fail the call: the result holds a list, and the other tools are
  // still reverted.
  ASSERT_TRUE(failures) << failures.error();
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].tool, "claude-code");
  EXPECT_EQ((*failures)[0].message, "~/.claude/settings.json を JSON として読めませんでした");
  EXPECT_TRUE(owned_keys("codex").empty());
  EXPECT_FALSE(owned_keys("claude-code").empty());
  // The token must be gone from the file, not just the marks from the database.
  EXPECT_EQ(testing::file_bytes(codex_file()).find("tok-codex"), std::string::npos);

  // Without a home folder no tool's file can be located, so there is one entry for "all" instead
  // of one for each tool.
  failures = revert_all_tool_configs_blocking(database, testing::FixedFolders(std::nullopt), no_environment);
  ASSERT_TRUE(failures) << failures.error();
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].tool, "all");
  EXPECT_EQ((*failures)[0].message, "ホームディレクトリを取得できません");
}

}  // namespace
}  // namespace nuvari
