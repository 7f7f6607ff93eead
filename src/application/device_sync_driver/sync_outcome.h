#pragma once

#include <optional>
#include <vector>

#include "application/device_sync/device_requests.h"
#include "application/device_sync/sync_status.h"
#include "application/tool_config/tool_locations.h"

// What a failed pass leaves as the stored sync status, with the work a revoked device needs.
namespace nuvari {

inline constexpr const char* kManagerOutdatedDetail = "管理画面の更新が必要です";
inline constexpr const char* kRevokedDetail = "この端末は管理者が止めています";
inline constexpr const char* kReregisterFailedDetail = "端末を登録し直せませんでした";

// What a run keeps of the result stored at its start, for a preparing record and for an outcome
// that keeps the previous policy.
struct StoredPolicyCopies {
  ToolReports tools;
  std::optional<DesktopBehavior> desktop;
  std::optional<std::vector<ContentCapture>> content_capture;
  std::optional<CopilotPolicy> copilot_policy;
};
StoredPolicyCopies policy_copies(const std::optional<DeviceSyncRecord>& stored);

// The record for a failed pass. A revoked device first has its tools' telemetry settings taken
// back, the Copilot token file and the device tokens removed and its revocation time recorded
// (the first one kept), all under one hold of the lock; a database failure there gives no record.
// A lost session or a failed re-registration removes the Copilot token file.
Result<DeviceSyncRecord> handle_device_revoked(DesktopDatabase& database, const ToolLocations& locations,
                                               const DeviceSyncError& error, const StoredPolicyCopies& copies);

// The reports as the status upload carries them: a tool that is not installed and has nothing
// that needs the user shows as not detected; details are cut to 500 and foreign endpoints to
// 1,000 characters.
ToolReports tool_reports_for_upload(const ToolReports& reports, const ToolLocations& locations);

}  // namespace nuvari
