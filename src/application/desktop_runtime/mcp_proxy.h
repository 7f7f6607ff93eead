#pragma once

#include <optional>
#include <string>

#include "support/result.h"

namespace nuvari {

// The stdio MCP proxy for one AI client: starts a runtime child configured with the servers (one
// server's when `server_slug` is given), relays the client's input to it and its output back,
// stores its audit events and passes its other error-stream lines on. The child's exit code, or a
// message when the run could not start.
Result<int> run_mcp_proxy(const std::optional<std::string>& server_slug);

}  // namespace nuvari
