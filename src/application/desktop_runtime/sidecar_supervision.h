#pragma once

#include <chrono>
#include <optional>

#include "application/desktop_runtime/http_sidecar.h"

// The runtime child's supervision: every start of a child into the state, the restarts of a child
// that ended on its own, and the tries of the port and of a start while no runtime runs. The
// functions taking a slot run under the state's lock, which the caller holds.
namespace nuvari {

// Starts the supervisor once for the state, so that it can be asked to try again.
Result<void> ensure_supervisor(McpHttpSidecarState& state);

// The state's listening socket, bound now when it is not yet; a failure has the supervisor try
// again after the port's next wait.
Result<int> bind_port_or_try_again(McpHttpSidecarState& state);

// Starts a child into the slot with `runtime` and waits until it serves the state's listening
// socket; the slot changes only when it does. Every runtime child of the agent starts here: none
// once the application's end has tripped, and as the exit handler's stop takes the same lock after
// the trip, none after that stop. A port that cannot be bound is tried again by the supervisor. The
// child goes on with the state's row of restarts.
Result<void> start_held_sidecar(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                const FreeJson& runtime);

// Whether the slot holds a child that can take a configuration.
bool runtime_runs(std::optional<McpHttpSidecar>& slot);

// Stops the held child for good, noting where its row of restarts stood for the next one.
void stop_held_child(McpHttpSidecarState& state, McpHttpSidecar& held);

// Stops the held child, if any, for good and starts one with `runtime` instead.
Result<void> replace_held_sidecar(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                  const FreeJson& runtime);

// When the agent wants a runtime and none runs: the supervisor tries a start with a fresh
// configuration after the longest wait, unless it tries sooner already.
void try_again_unless_running(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot);

// The port's next wait after one of `previous` (zero: the first failure): doubled, up to the
// longest.
std::chrono::milliseconds next_port_wait(std::chrono::milliseconds previous, const SidecarRetryTimes& times);

}  // namespace nuvari
