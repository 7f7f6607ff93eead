#pragma once

#include <optional>
#include <string>

#include "application/device_sync/telemetry_types.h"
#include "application/tool_config/ownership.h"
#include "infrastructure/sqlite/connection.h"
#include "support/result.h"

// The ownership marks and the recorded foreign endpoint of each tool, in the agent's database. The
// caller holds the database lock for the whole call; a failure is SQLite's text.
namespace nuvari {

Result<OwnershipMap> load_tool_config_ownership(sqlite::Connection& connection, ToolId tool);

// Replaces the tool's marks by `ownership` under a savepoint, all stamped with one time; on a
// failure the previous marks stay.
Result<void> save_tool_config_ownership(sqlite::Connection& connection, ToolId tool,
                                        const OwnershipMap& ownership);

Result<std::optional<std::string>> load_foreign_endpoint(sqlite::Connection& connection, ToolId tool);

// Records the endpoint (with the time), or with none forgets it.
Result<void> save_foreign_endpoint(sqlite::Connection& connection, ToolId tool,
                                   const std::optional<std::string>& endpoint);

}  // namespace nuvari
