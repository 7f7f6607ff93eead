#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "application/auth/auth_environment.h"
#include "application/device_sync/sync_status.h"
#include "application/device_sync_driver/device_descriptor.h"
#include "application/device_sync_driver/device_request.h"
#include "application/tool_config/tool_locations.h"

// One device sync pass: registration when needed, OTLP tokens when needed, the policy, the tools'
// telemetry settings, the Copilot token file and the status report. Every write is guarded by the
// sign-out count the run started with; any failure ends the pass with its outcome and nothing is
// rolled back. The pass never emits, retries or stores the sync status.
namespace nuvari {

// The organisation profile's manager URL; none without an organisation profile.
Result<std::optional<std::string>> load_device_sync_manager_url(DesktopDatabase& database);

// The policy's Copilot settings when it enforces Copilot, with the policy's own rule on foreign
// endpoints.
std::optional<CopilotPolicy> effective_copilot_policy(const DesktopPolicy& policy);

// Asks for the device's OTLP tokens and stores them under the guard.
DeviceSyncResult<void> register_device_otlp_token(const DeviceRequestContext& context, AuthEnvironment& app,
                                                  const std::string& device_id, std::int64_t start_count);

DeviceSyncResult<DeviceSyncRecord> sync_device_with_manager(AuthEnvironment& app, const ToolLocations& locations,
                                                            const DeviceDescriptor& descriptor,
                                                            std::int64_t start_count);

}  // namespace nuvari
