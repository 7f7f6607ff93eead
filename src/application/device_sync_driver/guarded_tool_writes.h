#pragma once

#include <cstdint>
#include <optional>

#include "application/device_sync/device_storage.h"
#include "application/device_sync/device_tokens.h"
#include "application/tool_config/copilot_token.h"
#include "application/tool_config/tool_locations.h"

// The AI tools' files that a pass writes, each under the sign-out guard and the database lock, so
// that a pass overlapping a sign-out leaves nothing behind.
namespace nuvari {

// Writes or reverts the three tools' telemetry settings for the policy.
DeviceSyncResult<ToolReports> apply_tool_settings_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                          const ToolLocations& locations, const DesktopPolicy& policy,
                                                          const DeviceTokenValues& tokens);

// Leaves the Copilot token in its file, or removes the file without one. A failing file operation
// is not the pass's failure: Copilot then only lacks its headers until the next pass.
DeviceSyncResult<void> write_copilot_token_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                   const ToolLocations& locations,
                                                   const std::optional<CopilotOtlpToken>& token);

}  // namespace nuvari
