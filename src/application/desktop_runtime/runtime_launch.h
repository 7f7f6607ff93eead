#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "platform/process_launcher.h"
#include "support/json_writer.h"
#include "support/result.h"

// Where the MCP runtime program lies and how it is started.
namespace nuvari {

// The runtime program beside the agent's executable: the bundled Node.js and the bundled script.
struct RuntimePaths {
  std::filesystem::path node_executable;
  std::filesystem::path script;
};

Result<RuntimePaths> resolve_runtime_paths();

// Starts `node script` with the agent's environment (its proxy, CA and test-configuration
// variables included) plus `mode_variables`, handing it `passed_descriptor` when one is given. The
// executable is looked for before the script; a failed start is `start_failure` followed by the
// system's text.
Result<std::unique_ptr<ChildProcess>> launch_runtime(const RuntimePaths& paths,
                                                     const std::vector<std::string>& mode_variables,
                                                     bool pipe_stdout,
                                                     std::string_view start_failure,
                                                     int passed_descriptor = -1);

// The database's runtime configuration (of one server when `server_slug` is given), through the
// agent's credential store, with the connectors' `unsaved` credentials in use
// (build_runtime_config).
Result<FreeJson> build_runtime_config_from(DesktopDatabase& database,
                                           const std::optional<std::string>& server_slug,
                                           const std::filesystem::path& log_directory,
                                           const UnsavedCredentialsById& unsaved = {});

}  // namespace nuvari
