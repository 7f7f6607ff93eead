/*
 * Runs a sign-out's device reset against a real sandbox database and real files. SetUp builds the
 * state that a finished pass leaves, and the tests then reset it with a home folder, without one,
 * and with a table missing. The shared check covers the database side, which must come out the
 * same whether or not the tools' files could be found; each test looks at the files itself.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/device_sync/device_storage.h"
#include "application/device_sync/device_tokens.h"
#include "application/device_sync/sync_status.h"
#include "application/device_sync_driver/device_reset.h"
#include "application/tool_config/copilot_token.h"
#include "application/tool_config/telemetry_apply.h"
#include "fakes/sandbox_database.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/memory_credential_store.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// No environment variable is set, so the tool paths follow from the sandbox folders and not from
// the machine that runs the test.
std::optional<std::string> no_variables(std::string_view) { return std::nullopt; }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A signed-in device as a pass leaves it: registered, with tokens, a stored status, Claude Code's
// telemetry settings written by the agent and the Copilot token file.
class DeviceResetTest : public testing::SandboxDatabaseTest {
 protected:
  void SetUp() override {
    // An ASSERT in the base SetUp returns from that function alone; this wrapper ends this one
    // too.
    ASSERT_NO_FATAL_FAILURE(SandboxDatabaseTest::SetUp());
    auto locations = resolve_tool_paths(folders_, no_variables);
    ASSERT_TRUE(locations) << locations.error();
    locations_ = *locations;
    fs::create_directories(locations_.claude_dir);

    // The device row comes first, since the registration and tokens below belong to it. The 0
    // given to both guarded saves is the sign-out count before any reset; the first reset makes it
    // 1.
    ASSERT_TRUE(database_->locked(ensure_device_row));
    ASSERT_TRUE(save_registration_guarded(*database_, 0, "https://acme", RegisterResponse{"d-1", "o", "Acme", "e"}));
    ASSERT_TRUE(save_tokens_guarded(
        *database_, store_, 0,
        OtlpTokenResponse{"", {DeviceToken{TokenSource::kClaudeCode, "tok-claude", "2030-01-01T00:00:00Z"}}}));
    DeviceSyncRecord record;
    record.state = DeviceSyncState::kReady;
    record.checked_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(database_->locked([&](sqlite::Connection& c) { return save_device_sync_status(c, record); }));

    DesktopPolicy policy;
    policy.enforced.claude_code = true;
    policy.tools.claude_code.env = {{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                                    {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.com"}};
    auto report = database_->locked([&](sqlite::Connection& c) -> Result<ToolReport> {
      // The token goes in by its source, the same pairing as in the saved row, and ends up in
      // Claude Code's settings file.
      return apply_tool_telemetry_settings(c, locations_, ToolId::kClaudeCode, policy,
                                           {{TokenSource::kClaudeCode, "tok-claude"}});
    });
    ASSERT_TRUE(report);
    ASSERT_EQ(report->state, ToolReportState::kConfigured) << report->detail.value_or("");
    // Without this check the later search for a missing token would also pass if it had never been
    // written.
    ASSERT_NE(file_text(claude_settings()).find("tok-claude"), std::string::npos);
    ASSERT_TRUE(write_copilot_otlp_token_file(locations_.copilot_token_file,
                                              CopilotOtlpToken{"tok-copilot", std::chrono::system_clock::now()}));
  }

  fs::path claude_settings() const { return locations_.claude_dir / "settings.json"; }

  // Everything a sign-out must have removed from the device side, whatever the tools gave.
  void expect_device_side_reset() {
    // The helper fits a test that has reset exactly once; a second reset would make this 2.
    EXPECT_EQ(*database_->locked(read_sign_out_count), 1);
    // The row itself stays: its registration columns are emptied, while the installation id is
    // kept.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM desktop_device WHERE device_id IS NULL AND manager_url IS NULL "
                    "AND organization_name IS NULL AND registered_at IS NULL AND installation_id<>''"),
              1);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM desktop_device_token"), 0);
    // Deleting the token rows is not enough, as the secrets they refer to are stored in a table of
    // their own.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM secure_secret WHERE namespace='desktop-device-token'"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM desktop_device_sync"), 0);
    auto snapshot = load_device_sync_snapshot(*database_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // With no stored status row, the snapshot loads as preparing and not as an error.
    EXPECT_TRUE(snapshot->preparing);
  }

  // Built from the base class's folder, which is constructed before the members here.
  testing::FixedFolders folders_{folder_.path()};
  MemoryCredentialStore store_;
  ToolLocations locations_;
};

TEST_F(DeviceResetTest, TakesBackTheToolsAndForgetsTheDeviceSide) {
  // Read before the reset, to show below that the same installation would register again.
  const auto installation = database_->locked(ensure_device_row)->installation_id;
  ASSERT_TRUE(reset_device_registration(*database_, folders_, no_variables));
  expect_device_side_reset();
  EXPECT_EQ(database_->locked(ensure_device_row)->installation_id, installation);
  EXPECT_EQ(file_text(claude_settings()).find("tok-claude"), std::string::npos) << file_text(claude_settings());
  EXPECT_FALSE(fs::exists(locations_.copilot_token_file));
  // A second sign-out counts again.
  ASSERT_TRUE(reset_device_registration(*database_, folders_, no_variables));
  EXPECT_EQ(*database_->locked(read_sign_out_count), 2);
}

TEST_F(DeviceResetTest, WithoutAHomeFolderEverythingElseIsStillResetAndTheFailureReturned) {
  // Folders without a home: the tool paths cannot be resolved, but the database part needs none of
  // them.
  testing::FixedFolders nowhere(std::nullopt);
  auto reset = reset_device_registration(*database_, nowhere, no_variables);
  // The failure is returned after the rest was done, so a caller that sees an error must not
  // conclude that the device is still registered.
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "ホームディレクトリを取得できません");
  expect_device_side_reset();
  // The files could not be found, so they stay.
  EXPECT_NE(file_text(claude_settings()).find("tok-claude"), std::string::npos);
}

TEST_F(DeviceResetTest, ADatabaseFailureStopsTheResetWithItsText) {
  // The missing table makes the statement that clears the stored status fail, and SQLite's message
  // names the table.
  exec("DROP TABLE desktop_device_sync");
  auto reset = reset_device_registration(*database_, folders_, no_variables);
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().find("desktop_device_sync"), std::string::npos) << reset.error();
  // Counted before anything else, so a pass under way still stops writing.
  EXPECT_EQ(*database_->locked(read_sign_out_count), 1);
}

}  // namespace
}  // namespace nuvari
