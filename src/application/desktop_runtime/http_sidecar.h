#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "application/auth/auth_environment.h"
#include "application/desktop_runtime/runtime_control.h"
#include "infrastructure/logging/log.h"
#include "platform/process_launcher.h"
#include "platform/shell.h"
#include "support/channel.h"
#include "support/json_writer.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace nuvari {

inline constexpr std::uint16_t kMcpRuntimePort = 33420;
inline constexpr char kSidecarStatePoisoned[] = "MCP HTTP sidecar state lock poisoned";
inline constexpr std::string_view kRuntimeUpdateEvent = "mcp-runtime-update";

// The running HTTP runtime child with its two channels from the error-stream reader.
struct McpHttpSidecar {
  std::unique_ptr<ChildProcess> child;
  RuntimeAckChannel::Receiver acks;
  Channel<bool>::Receiver ready;
  // The last configuration this child acknowledged as applied; null until then.
  FreeJson last_applied_runtime;
  std::uint64_t next_generation = 1;
};

// The MCP runtime child that serves the AI clients over HTTP on the loopback interface, held under
// one lock for the whole of a start, an update or a stop.
class McpHttpSidecarState {
 public:
  PoisonableMutex<std::optional<McpHttpSidecar>> sidecar;
};

// What a start or an update uses of the running application; tests put their own in its place.
struct SidecarHost {
  // The configuration to run, with the tool-search block when someone is signed in.
  std::function<Result<FreeJson>()> build_runtime;
  std::function<void(std::string_view event, FreeJson payload)> emit;
  std::optional<LogState> log;
  std::uint16_t port = kMcpRuntimePort;
};

// The runtime's configuration of every server from the agent's database, with the tool-search block
// while the signed-in user's token stays valid for more than 30 s; the token is never renewed for it.
Result<FreeJson> build_runtime_config_with_tool_search(AuthEnvironment& auth, const std::filesystem::path& logs);

// Sends `runtime` under the child's next generation and waits for its acknowledgement, the write
// and the wait sharing one 5 s budget.
Result<void> apply_runtime_generation(McpHttpSidecar& sidecar, const FreeJson& runtime);

// Starts a child unless one is held, or the application is ending: true when it started one.
Result<bool> start_http_sidecar(McpHttpSidecarState& state, const SidecarHost& host);

// Puts the database's current configuration in force; a refused or unacknowledged one restores the
// last applied configuration in a new child. Emits `mcp-runtime-update` either way, except when the
// application's end cut the update short: then nothing is restored, emitted or logged, and the
// answer is kApplicationEnding.
Result<void> update_http_sidecar_runtime(McpHttpSidecarState& state, const SidecarHost& host);

// Stops and drops the held child, if any.
void stop_http_sidecar(McpHttpSidecarState& state);

// The running agent's host: its database, sign-in, events, app.log and port.
SidecarHost sidecar_host(Shell& shell);

// Starts the runtime child with the configuration built from the database. Run as a task of its
// own by the setup step; a failure goes to the launcher log.
void start_http_sidecar_task(Shell& shell);

// A runtime update of the running agent, run on the blocking pool and awaited.
Result<void> await_runtime_update_task(Shell& shell);

}  // namespace nuvari
