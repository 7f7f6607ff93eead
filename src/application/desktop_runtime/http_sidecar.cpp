#include "application/desktop_runtime/http_sidecar.h"

namespace nuvari {

// The runtime child comes with the MCP runtime; until then there is never a child to start or stop.
void start_http_sidecar_task(Shell&) {}

void stop_http_sidecar(McpHttpSidecarState& state) { std::lock_guard lock(state.child_mutex); }

}  // namespace nuvari
