#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "application/device_sync/telemetry_types.h"
#include "support/json_writer.h"
#include "support/result.h"

// GitHub Copilot's machine-wide managed settings as the agent writes them: the telemetry object the
// agent builds, and the check that the root helper runs on what it is handed, both from the one
// builder below. Light: the helper links this and the support library alone.
namespace nuvari {

inline constexpr std::string_view kCopilotHeadersFlag = "--copilot-otlp-headers";

// Where the Debian package puts the agent.
inline constexpr std::string_view kProductFolder = "/opt/nuvari";

// The executable the package installs in `product_folder`: the one program the managed settings may
// have Copilot run.
std::filesystem::path packaged_executable(const std::filesystem::path& product_folder);

// {"telemetry": {"enabled", "endpoint", "protocol": "http/protobuf", "headersProvider": {"path":
// the agent's executable, "args": ["--copilot-otlp-headers"], "refreshIntervalMs": 3600000},
// "capture": {...}}}. Fails when the policy's endpoint is not allowed or the executable's path is
// no UTF-8 text.
Result<FreeJson> build_copilot_telemetry_settings(const CopilotPolicy& policy,
                                                  const std::filesystem::path& executable);

// Nothing when `content` is a settings file the agent would hand the helper: a JSON object whose
// "telemetry" is exactly what build_copilot_telemetry_settings makes for `executable` with an
// allowed endpoint and boolean capture choices, and whose other members are those of `current`
// (the file as it stands; none when there is none) unchanged. Otherwise what differs, in English
// for the administrator who reads the helper's output.
Result<void> check_copilot_managed_settings(std::string_view content,
                                            std::optional<std::string_view> current,
                                            const std::filesystem::path& executable);

}  // namespace nuvari
