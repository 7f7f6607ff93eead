#pragma once

#include <filesystem>
#include <optional>

#include "application/device_sync/telemetry_types.h"
#include "application/tool_config/copilot_settings_document.h"
#include "application/tool_config/tool_locations.h"
#include "support/json_writer.h"
#include "support/result.h"

// GitHub Copilot's telemetry as the organisation wants it: the object the agent puts into Copilot's
// machine-wide managed settings, and how the settings on this machine compare with it.
namespace nuvari {

// Where Copilot reads its machine-wide managed settings on Linux (under the test configuration's
// system root in builds with test hooks).
std::filesystem::path copilot_managed_settings_path();

// The settings file at `managed_settings` against the telemetry object for `executable`: missing
// when it cannot be read, mismatch when it is no JSON or its "telemetry" differs, ok when equal;
// none when the telemetry object cannot be built. Linux has no machine policy that fixes Copilot's
// telemetry, so the status is never managed.
std::optional<SettingsStatus> copilot_managed_settings_status(const CopilotPolicy& policy,
                                                              const std::filesystem::path& executable,
                                                              const std::filesystem::path& managed_settings);

// The same for the running executable (by the path it was started from, replaced by an upgrade or
// not) and the machine's settings file; none when the executable's path cannot be had.
std::optional<SettingsStatus> copilot_managed_settings_status(const CopilotPolicy& policy);

// Whether GitHub Copilot is present for this user: its `copilot` command, a ".copilot" folder in
// the home folder, or a VS Code extension folder whose name begins with "github.copilot-chat" in
// any letter case. False without a home folder.
bool detect_copilot(const Folders& folders = system_folders(),
                    const EnvironmentReader& environment = process_environment);

}  // namespace nuvari
