#pragma once

#include <filesystem>
#include <optional>
#include <string>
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

// Whether no account but root can change what packaged_executable(`product_folder`) runs:
// `product_folder`, its bin/ and the executable are each root's, writable by neither group nor
// others, and no symbolic link. The agent checks this before it asks for the install, and the root
// helper again before it writes.
bool is_root_held_install(const std::filesystem::path& product_folder);

// The origin ("https://host[:port]") of an endpoint that GitHub Copilot's machine-wide settings may
// name. Every account's Copilot sends its telemetry there with that account's own OTLP token, so
// only https will do: plain http, even to a loopback address, would hand both to whichever account
// listens there first. The rest as for the other tools (is_allowed_otlp_endpoint). Otherwise the
// message that the policy's endpoint is refused.
Result<std::string> copilot_endpoint_origin(std::string_view endpoint);

// {"telemetry": {"enabled", "endpoint", "protocol": "http/protobuf", "headersProvider": {"path":
// the agent's executable, "args": ["--copilot-otlp-headers"], "refreshIntervalMs": 3600000},
// "capture": {...}}}. Fails when the policy's endpoint is not allowed (copilot_endpoint_origin) or
// the executable's path is no UTF-8 text.
Result<FreeJson> build_copilot_telemetry_settings(const CopilotPolicy& policy,
                                                  const std::filesystem::path& executable);

// Nothing when `content` is a settings file the agent would hand the helper: a JSON object whose
// "telemetry" is exactly what build_copilot_telemetry_settings makes for `executable` with an
// allowed endpoint at `approved_origin` (what the administrator's prompt showed) and boolean
// capture choices, and whose other members are those of `current` (the file as it stands; none
// when there is none) unchanged. Otherwise what differs, in English for the administrator who
// reads the helper's output.
Result<void> check_copilot_managed_settings(std::string_view content,
                                            std::optional<std::string_view> current,
                                            const std::filesystem::path& executable,
                                            std::string_view approved_origin);

}  // namespace nuvari
