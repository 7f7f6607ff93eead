#pragma once

#include <mutex>

#include "platform/shell.h"

namespace nuvari {

// The MCP runtime child that serves the AI clients over HTTP on the loopback interface, held under
// one lock for the whole of a start, an update or a stop.
class McpHttpSidecarState {
 public:
  std::mutex child_mutex;
};

// Starts the runtime child with the configuration built from the database. Run as a task of its
// own by the setup step.
void start_http_sidecar_task(Shell& shell);

// Stops the runtime child, if one runs. Called when the event loop has ended.
void stop_http_sidecar(McpHttpSidecarState& state);

}  // namespace nuvari
