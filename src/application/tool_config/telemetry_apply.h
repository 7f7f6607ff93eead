#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/device_sync/device_api_types.h"
#include "application/tool_config/ownership.h"
#include "application/tool_config/tool_locations.h"
#include "infrastructure/sqlite/connection.h"
#include "support/result.h"

// The device policy turned into OTLP telemetry settings of Claude Code ("env" of
// .claude/settings.json), Codex ([otel] of .codex/config.toml) and Gemini CLI ("telemetry" of
// .gemini/settings.json): only telemetry keys, an allowed collector, the device's token as the
// authorisation header, and a report per tool. Tools the policy does not enforce are reverted.
namespace nuvari {

// The device's OTLP tokens by source; may be empty.
using OtlpTokens = std::map<TokenSource, std::string>;

// Rewrites Claude Code's OTEL_RESOURCE_ATTRIBUTES: the policy's entries (trimmed, empty ones and
// earlier nuvari.* ones dropped), then nuvari.device.id and nuvari.app.version, percent-encoded.
DesktopPolicy merge_otel_resource_attributes(DesktopPolicy policy, std::string_view device_id,
                                             std::string_view app_version);

// Codex policy values split into the five telemetry keys the agent writes and the others.
std::pair<DesiredSettings, DesiredSettings> split_codex_otel_keys(const DesiredSettings& values);

struct TelemetrySettings {
  DesiredSettings desired;
  std::vector<std::string> rejected_keys;
};

// Codex's desired settings with the token's header table, or the refusal of a collector that is not
// allowed.
Result<TelemetrySettings> build_codex_otel_settings(const std::map<std::string, TomlScalar>& values,
                                                    std::string_view token);

// JSON text with // and /* */ comments outside strings removed (Gemini CLI's system settings).
std::string strip_json_comments(std::string_view text);

// One tool's pass; every failure becomes the report. The caller holds the database lock.
ToolReport apply_tool_telemetry_settings(sqlite::Connection& connection, const ToolLocations& locations, ToolId tool,
                                         const DesktopPolicy& policy, const OtlpTokens& tokens);

// Applies each enforced tool and reverts each other one (which then has no report). The caller holds
// the database lock for the whole call.
ToolReports apply_or_revert_tools(sqlite::Connection& connection, const ToolLocations& locations,
                                  const DesktopPolicy& policy, const OtlpTokens& tokens);

}  // namespace nuvari
