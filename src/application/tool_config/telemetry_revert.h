#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "application/device_sync/telemetry_types.h"
#include "application/tool_config/tool_locations.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "support/result.h"

// Taking back the telemetry settings the agent wrote into Claude Code, Codex and Gemini CLI: keys
// still holding the agent's value are removed, keys the user changed stay, and the tool's marks and
// recorded foreign endpoint are forgotten.
namespace nuvari {

// The settings file of a tool: .claude/settings.json, .codex/config.toml, .gemini/settings.json.
std::filesystem::path telemetry_settings_file(const ToolLocations& locations, ToolId tool);

struct RevertedKeys {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
};

// Reverts one tool. A missing settings file only clears the marks. A file that cannot be examined,
// read or written keeps the marks (so a later revert can still take back the agent's token) and
// gives its message. The caller holds the database lock.
Result<RevertedKeys> revert_tool_telemetry_settings(sqlite::Connection& connection, const ToolLocations& locations,
                                                    ToolId tool);

// The three reverts, each whatever the others gave.
std::map<ToolId, Result<RevertedKeys>> revert_tool_configs(sqlite::Connection& connection,
                                                           const ToolLocations& locations);

// One tool whose revert failed at sign-out: its id, or "all" when the tools could not be located.
struct RevertFailure {
  std::string tool;
  std::string message;
};

// The sign-out revert of all three tools under one hold of the database lock (a blocking call):
// the failures in tool order, empty when every tool was reverted; "database lock poisoned" before
// anything else.
Result<std::vector<RevertFailure>> revert_all_tool_configs_blocking(
    DesktopDatabase& database, const Folders& folders = system_folders(),
    const EnvironmentReader& environment = process_environment);

}  // namespace nuvari
