/*
 * Turns a failed sync pass into the record that describes it, and trims tool reports before they
 * are sent. The error arrives with policy copies taken from an earlier stored record; the error
 * kind picks the state, the detail text and how many of those copies the new record carries. Only
 * a revoked device also changes the database here; the other branches at most remove the Copilot
 * token file.
 */
#include "application/device_sync_driver/sync_outcome.h"

#include <chrono>

#include "application/device_sync/device_tokens.h"
#include "application/tool_config/copilot_token.h"
#include "application/tool_config/telemetry_revert.h"
#include "support/time.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr std::size_t kLongestUploadedDetail = 500;
constexpr std::size_t kLongestUploadedEndpoint = 1000;

using Kind = DeviceSyncError::Kind;

// The result of reverting the tool settings is discarded, so a tool that could not be restored
// does not stop the token deletion or the revocation mark.
Result<void> revoke_device(DesktopDatabase& database, const ToolLocations& locations, const std::string& now) {
  return database.locked([&](sqlite::Connection& connection) -> Result<void> {
    (void)revert_tool_configs(connection, locations);
    remove_copilot_otlp_token_file(locations.copilot_token_file);
    if (auto deleted = delete_device_tokens(connection); !deleted) return deleted;
    // COALESCE keeps the first revocation: an empty revoked_at takes `now`, while a repeat leaves
    // the older time and moves only updated_at.
    auto statement =
        connection.prepare_cached("UPDATE desktop_device SET revoked_at=COALESCE(revoked_at, ?1), updated_at=?1 WHERE id=1");
    if (!statement) return fail(statement.error());
    statement->bind(1, now);
    return statement->run();
  });
}

std::optional<std::string> cut(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return std::string(truncate_scalar_values(*text, limit));
}

}  // namespace

StoredPolicyCopies policy_copies(const std::optional<DeviceSyncRecord>& stored) {
  if (!stored) return {};
  return StoredPolicyCopies{stored->tools, stored->desktop, stored->content_capture, stored->copilot_policy};
}

Result<DeviceSyncRecord> handle_device_revoked(DesktopDatabase& database, const ToolLocations& locations,
                                               const DeviceSyncError& error, const StoredPolicyCopies& copies) {
  DeviceSyncRecord record;
  record.checked_at = format_db_timestamp(std::chrono::system_clock::now());
  // The desktop behaviour is carried over for every kind of error, even a revocation; the other
  // copies come back only through keep_policy.
  record.desktop = copies.desktop;
  const auto keep_policy = [&] {
    record.tools = copies.tools;
    record.content_capture = copies.content_capture;
    record.copilot_policy = copies.copilot_policy;
  };
  switch (error.kind) {
    case Kind::kManagerOutdated:
      record.state = DeviceSyncState::kManagerOutdated;
      record.detail = kManagerOutdatedDetail;
      keep_policy();
      break;
    case Kind::kRevoked:
      // Runs before the state is set, so a failed revocation returns an error, not a record that
      // claims it. checked_at doubles as the revocation time.
      if (auto revoked = revoke_device(database, locations, record.checked_at); !revoked) return fail(revoked.error());
      record.state = DeviceSyncState::kRevoked;
      record.detail = kRevokedDetail;
      break;
    case Kind::kAuthRequired:
    case Kind::kSessionRevoked:
    case Kind::kSignedOut:
      remove_copilot_otlp_token_file(locations.copilot_token_file);
      record.state = DeviceSyncState::kSignedOut;
      break;
    case Kind::kReregister:
    case Kind::kReplaced:
      remove_copilot_otlp_token_file(locations.copilot_token_file);
      record.state = DeviceSyncState::kError;
      record.detail = kReregisterFailedDetail;
      keep_policy();
      break;
    case Kind::kMessage:
      record.state = DeviceSyncState::kError;
      record.detail = error.message;
      keep_policy();
      break;
  }
  return record;
}

ToolReports tool_reports_for_upload(const ToolReports& reports, const ToolLocations& locations) {
  ToolReports upload;
  for (const auto& [tool, report] : reports) {
    // A tool that is no longer installed but needs attention still goes up in full.
    if (detect_tool_installed(locations, tool) || tool_report_needs_attention(report.state)) {
      upload[tool] = ToolReport{report.state, cut(report.detail, kLongestUploadedDetail),
                                cut(report.foreign_endpoint, kLongestUploadedEndpoint), report.observed_at};
    } else {
      upload[tool] = ToolReport{ToolReportState::kNotDetected, std::nullopt, std::nullopt, report.observed_at};
    }
  }
  return upload;
}

}  // namespace nuvari
