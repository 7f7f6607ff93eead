#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/device_sync/device_storage.h"
#include "application/device_sync/telemetry_types.h"
#include "infrastructure/sqlite/database.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

enum class DeviceSyncState { kPreparing, kReady, kSignedOut, kManagerOutdated, kRevoked, kError };

std::string_view device_sync_state_name(DeviceSyncState state);

// The stored result of the last device-sync pass (the row of `desktop_device_sync`).
struct DeviceSyncRecord {
  DeviceSyncState state = DeviceSyncState::kPreparing;
  std::optional<std::string> detail;
  std::optional<std::string> policy_version;
  ToolReports tools;
  std::string checked_at;
  std::optional<DesktopBehavior> desktop;
  std::optional<std::vector<ContentCapture>> content_capture;
  std::optional<CopilotPolicy> copilot_policy;
};

// What readers outside device sync see: the row joined with the device's organisation name, or
// the preparing status when no pass has stored a result yet.
struct DeviceSyncStatus {
  DeviceSyncState state = DeviceSyncState::kPreparing;
  std::optional<std::string> detail;
  std::optional<std::string> organization_name;
  ToolReports tools;
  std::optional<std::string> last_checked_at;
  bool preparing = true;
  std::optional<DesktopBehavior> desktop;
  std::optional<std::vector<ContentCapture>> content_capture;
  std::optional<CopilotPolicy> copilot_policy;
};

// The row, or none. A stored state outside the six names fails; damaged JSON columns read as
// absent (the reports as an empty set). The caller holds the database lock.
Result<std::optional<DeviceSyncRecord>> load_device_sync_status(sqlite::Connection& connection);

// Upserts the row; absent values are NULL. The caller holds the database lock.
Result<void> save_device_sync_status(sqlite::Connection& connection, const DeviceSyncRecord& record);

// After a new sign-in: a signedOut row becomes preparing, and no row keeps the previous session's
// content-capture list or Copilot policy (the next pass stores the current ones). No row, or one
// without either policy and not signedOut, is left as it is.
Result<void> reset_sync_status_after_login(DesktopDatabase& database);

// The snapshot read on `connection`: the locked one, or a reader on the main loop.
Result<DeviceSyncStatus> read_device_sync_snapshot(sqlite::Connection& connection);

// The snapshot for the tray and the Copilot install, under one hold of the lock.
Result<DeviceSyncStatus> load_device_sync_snapshot(DesktopDatabase& database);

// Stores the result of a pass unless a sign-out happened since the pass read `start_count`.
DeviceSyncResult<void> save_sync_status_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                const DeviceSyncRecord& record);

// What a run starts from, read under one hold of the lock: the stored result and the sign-out
// count that guards every write of the run.
struct SyncStartState {
  std::optional<DeviceSyncRecord> record;
  std::int64_t sign_out_count = 0;
  // Why a stored row could not be read (a state a newer version wrote); the row then counts as
  // absent, so that the run's result replaces it instead of blocking sync until a sign-out.
  std::optional<std::string> unreadable_row;
};
Result<SyncStartState> load_sync_start_state(DesktopDatabase& database);

// What decides whether a pass asks for OTLP tokens, under one hold of the lock.
struct OtlpTokenInputs {
  bool gemini_reported = false;
  std::optional<CopilotPolicy> copilot_policy;
  TokenExpiries expiries;
  std::optional<std::chrono::system_clock::time_point> last_issued;
};
Result<OtlpTokenInputs> load_otlp_token_inputs(DesktopDatabase& database);

// {"state","detail","organizationName","tools","lastCheckedAt","preparing","desktop"}, absent
// values as null; the content-capture list and the Copilot policy are not written.
RecordJson serialize_device_sync_status(const DeviceSyncStatus& status);

}  // namespace nuvari
