/*
 * Checks how a failed device sync is turned into the record to store, and how tool reports are
 * prepared for upload. The fixture fills a sandbox database, a Copilot token file, one device
 * token and a full set of stored policy copies. The tests hand these to `handle_device_revoked`
 * with one error at a time, then compare the returned record with what is left in the tables and
 * on disk. The upload test uses only the tool locations and its own reports.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "application/device_sync/device_storage.h"
#include "application/device_sync/device_tokens.h"
#include "application/device_sync_driver/sync_outcome.h"
#include "application/tool_config/copilot_token.h"
#include "fakes/sandbox_database.h"
#include "platform/testing/memory_credential_store.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using Kind = DeviceSyncError::Kind;

// The time is fixed so that two reports built from the same arguments compare equal in the upload
// test.
ToolReport report(ToolReportState state, std::optional<std::string> detail = {},
                  std::optional<std::string> foreign = {}) {
  return ToolReport{state, std::move(detail), std::move(foreign), "2026-01-01T00:00:00+00:00"};
}

class SyncOutcomeRecordTest : public testing::SandboxDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp returns only from that function. This wrapper stops
    // here too, before `database_` is used.
    ASSERT_NO_FATAL_FAILURE(SandboxDatabaseTest::SetUp());
    locations_.claude_dir = folder_.path() / "home" / ".claude";
    locations_.codex_dir = folder_.path() / "home" / ".codex";
    locations_.gemini_dir = folder_.path() / "home" / ".gemini";
    locations_.copilot_token_file = folder_.path() / "data" / "copilot-otlp-token.json";
    ASSERT_TRUE(write_copilot_otlp_token_file(locations_.copilot_token_file,
                                              CopilotOtlpToken{"tok", std::chrono::system_clock::now()}));
    ASSERT_TRUE(database_->locked(ensure_device_row));
    // Stores exactly one token, so the tests can read a count of 1 as kept and 0 as deleted.
    ASSERT_TRUE(save_tokens_guarded(*database_, store_, 0,
                                    OtlpTokenResponse{"", {DeviceToken{TokenSource::kCodex, "t", "2030-01-01T00:00:00Z"}}}));
    // Each copy holds a value from here on, so a field that is empty in a record was dropped by
    // the outcome and not missing from the start.
    copies_.tools = {{ToolId::kCodex, report(ToolReportState::kConfigured)}};
    copies_.desktop = DesktopBehavior{false};
    copies_.content_capture = std::vector<ContentCapture>{ContentCapture::kUserPrompts};
    copies_.copilot_policy = CopilotPolicy{"https://otel", "http/protobuf", {}, TokenSource::kCopilot, false};
  }

  MemoryCredentialStore store_;
  ToolLocations locations_;
  StoredPolicyCopies copies_;
};

TEST_F(SyncOutcomeRecordTest, EachFailedOutcomeGivesItsRecordAndItsWork) {
  struct Case {
    DeviceSyncError error;
    DeviceSyncState state;
    std::optional<std::string> detail;
    // Covers the tools, the content capture and the Copilot policy, which are kept or dropped
    // together.
    bool keeps_policy;
    // Separate from `keeps_policy` because the two can differ: kReregister and kReplaced keep the
    // policy copies in the record but still remove the token file.
    bool token_file_stays;
  };
  const Case cases[] = {
      {DeviceSyncError::of(Kind::kManagerOutdated), DeviceSyncState::kManagerOutdated, "管理画面の更新が必要です", true, true},
      {DeviceSyncError::text("x"), DeviceSyncState::kError, "x", true, true},
      {DeviceSyncError::of(Kind::kReregister), DeviceSyncState::kError, "端末を登録し直せませんでした", true, false},
      {DeviceSyncError::of(Kind::kReplaced), DeviceSyncState::kError, "端末を登録し直せませんでした", true, false},
      {DeviceSyncError::of(Kind::kAuthRequired), DeviceSyncState::kSignedOut, std::nullopt, false, false},
      {DeviceSyncError::of(Kind::kSessionRevoked), DeviceSyncState::kSignedOut, std::nullopt, false, false},
      {DeviceSyncError::of(Kind::kSignedOut), DeviceSyncState::kSignedOut, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // An earlier case may have deleted the file. Without a new one, kReplaced would find it
    // already gone after kReregister and its check would prove nothing.
    ASSERT_TRUE(write_copilot_otlp_token_file(locations_.copilot_token_file,
                                              CopilotOtlpToken{"tok", std::chrono::system_clock::now()}));
    auto record = handle_device_revoked(*database_, locations_, c.error, copies_);
    ASSERT_TRUE(record) << record.error();
    // Several cases share the same state and detail, so the number of the error kind tells them
    // apart in a failure message.
    const auto name = std::to_string(static_cast<int>(c.error.kind));
    EXPECT_EQ(record->state, c.state) << name;
    EXPECT_EQ(record->detail, c.detail) << name;
    EXPECT_FALSE(record->policy_version) << name;
    // The desktop copy stays in each of these cases, even when signing out drops the other copies.
    EXPECT_EQ(record->desktop, copies_.desktop) << name;
    EXPECT_EQ(!record->tools.empty(), c.keeps_policy) << name;
    EXPECT_EQ(record->content_capture.has_value(), c.keeps_policy) << name;
    EXPECT_EQ(record->copilot_policy.has_value(), c.keeps_policy) << name;
    EXPECT_EQ(fs::exists(locations_.copilot_token_file), c.token_file_stays) << name;
  }
  // None of these touched the device's tokens or its row.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM desktop_device_token"), "1");
  // SQLite gives a comparison as 1 or 0, so "1" means that no revocation time was set.
  EXPECT_EQ(query_text("SELECT revoked_at IS NULL FROM desktop_device"), "1");
}

TEST_F(SyncOutcomeRecordTest, ARevokedDeviceLosesItsTokensAndKeepsItsFirstRevocationTime) {
  auto record = handle_device_revoked(*database_, locations_, DeviceSyncError::of(Kind::kRevoked), copies_);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->state, DeviceSyncState::kRevoked);
  EXPECT_EQ(record->detail, "この端末は管理者が止めています");
  EXPECT_TRUE(record->tools.empty());
  EXPECT_FALSE(record->copilot_policy);
  EXPECT_FALSE(fs::exists(locations_.copilot_token_file));
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM desktop_device_token"), "0");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM secure_secret WHERE namespace='desktop-device-token'"), "0");
  const auto first = query_text("SELECT revoked_at FROM desktop_device");
  // The row and the record carry the same time for the first revocation.
  EXPECT_EQ(first, record->checked_at);

  // A marker that no real time can equal: when it is gone after the second call, that call did
  // write the row, although it left `revoked_at` alone.
  exec("UPDATE desktop_device SET updated_at='old'");
  // The tokens and the token file are already gone here, and the call must still succeed.
  ASSERT_TRUE(handle_device_revoked(*database_, locations_, DeviceSyncError::of(Kind::kRevoked), copies_));
  EXPECT_EQ(query_text("SELECT revoked_at FROM desktop_device"), first);
  EXPECT_NE(query_text("SELECT updated_at FROM desktop_device"), "old");

  // A database failure there gives no record.
  exec("DROP TABLE desktop_device");
  EXPECT_FALSE(handle_device_revoked(*database_, locations_, DeviceSyncError::of(Kind::kRevoked), copies_));
}

TEST_F(SyncOutcomeRecordTest, TheUploadShowsToolsThatAreNotInstalledAsNotDetectedUnlessTheyNeedTheUser) {
  fs::create_directories(locations_.gemini_dir);  // Gemini CLI counts as installed by its folder.
  // Both texts are longer than the upload keeps: 600 characters are cut to 500 for the detail, and
  // 1200 to 1000 for the third argument of `report`.
  const std::string long_detail(600, 'd');
  const std::string long_endpoint(1200, 'e');
  const ToolReports reports{
      {ToolId::kClaudeCode, report(ToolReportState::kConfigured, "written")},
      {ToolId::kCodex, report(ToolReportState::kWriteFailed, long_detail, long_endpoint)},
      {ToolId::kGeminiCli, report(ToolReportState::kConfigured, "kept")},
  };
  const auto upload = tool_reports_for_upload(reports, locations_);
  // No Claude folder was created, so the configured state and its detail "written" are both
  // replaced. Codex has no folder either, but a failed write is still reported.
  EXPECT_EQ(upload.at(ToolId::kClaudeCode), report(ToolReportState::kNotDetected));
  EXPECT_EQ(upload.at(ToolId::kCodex),
            report(ToolReportState::kWriteFailed, std::string(500, 'd'), std::string(1000, 'e')));
  EXPECT_EQ(upload.at(ToolId::kGeminiCli), report(ToolReportState::kConfigured, "kept"));
  // No reports in means none out: tools without a report are not filled in as not detected.
  EXPECT_TRUE(tool_reports_for_upload({}, locations_).empty());
}

}  // namespace
}  // namespace nuvari
