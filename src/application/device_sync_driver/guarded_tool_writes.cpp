/*
 * Wraps the writes to the tools' files in the guarded device write, passing on the sign-out count
 * from the start of the pass; a refusal by the guard comes back as the error.
 */
#include "application/device_sync_driver/guarded_tool_writes.h"

#include "application/tool_config/telemetry_apply.h"

namespace nuvari {

DeviceSyncResult<ToolReports> apply_tool_settings_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                          const ToolLocations& locations, const DesktopPolicy& policy,
                                                          const DeviceTokenValues& tokens) {
  // Filled from inside the callback, whose own result carries only success or failure. The
  // callback itself always succeeds, so what happened to a single tool shows in its report, not as
  // an error here.
  ToolReports reports;
  auto applied = guarded_device_write(database, start_count, [&](sqlite::Connection& connection) -> Result<void> {
    reports = apply_or_revert_tools(connection, locations, policy, tokens);
    return {};
  });
  if (!applied) return tl::unexpected(applied.error());
  return reports;
}

DeviceSyncResult<void> write_copilot_token_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                   const ToolLocations& locations,
                                                   const std::optional<CopilotOtlpToken>& token) {
  return guarded_device_write(database, start_count, [&](sqlite::Connection&) -> Result<void> {
    (void)write_copilot_otlp_token_file(locations.copilot_token_file, token);
    return {};
  });
}

}  // namespace nuvari
