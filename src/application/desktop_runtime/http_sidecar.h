#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "application/auth/auth_environment.h"
#include "application/desktop_runtime/runtime_control.h"
#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/mcp_secrets.h"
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
  // Which of the state's starts this child is: its reader reports the child's end under it.
  std::uint64_t start_number = 0;
  // Cleared when the agent stops the child itself: only a child that ends on its own is started
  // again.
  bool restart_when_ended = true;
  // The restarts in a row that led to this child, and when it started.
  unsigned restarts_in_row = 0;
  std::chrono::steady_clock::time_point started_at{};
};

// What the state keeps from one child to the next, under the lock of its `sidecar`.
struct McpHttpSidecarHome {
  // The runtime's listening socket, handed to every child: bound by the first start and kept until
  // the state ends, so that neither a restore, nor an update, nor a child's end frees the port for
  // another account to take.
  UniqueFd listener;
  std::uint16_t port = kMcpRuntimePort;
  std::optional<LogState> log;
  // The failure to bind the port last written to app.log: each periodic update tries the port
  // again, and the log says so once per failure (such as each account that holds the port).
  std::optional<std::string> logged_port_failure;
  std::uint64_t next_start_number = 1;
  // Each child's reader sends the child's start number here when the child's error stream ends.
  std::optional<Channel<std::uint64_t>::Sender> ended;
};

// The MCP runtime child that serves the AI clients over HTTP on the loopback interface, held under
// one lock for the whole of a start, an update or a stop. A thread of its own, started with the
// first child, starts a child that ended on its own again.
class McpHttpSidecarState {
 public:
  McpHttpSidecarState() = default;
  McpHttpSidecarState(const McpHttpSidecarState&) = delete;
  McpHttpSidecarState& operator=(const McpHttpSidecarState&) = delete;
  // Ends that thread first; a child still held is stopped with the state.
  ~McpHttpSidecarState();

  PoisonableMutex<std::optional<McpHttpSidecar>> sidecar;
  McpHttpSidecarHome home;  // under `sidecar`'s lock
  EndSignal closing;        // tripped when the state ends
  std::thread restarter;    // started under `sidecar`'s lock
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
// while the signed-in user's token stays valid for more than 30 s; the token is never renewed for
// it. The connectors' renewed credentials that are not stored yet are used instead of the stored
// ones.
Result<FreeJson> build_runtime_config_with_tool_search(AuthEnvironment& auth,
                                                       const std::filesystem::path& logs,
                                                       const UnsavedCredentialsById& unsaved);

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

// Stops and drops the held child, if any. The port stays bound while the state lives.
void stop_http_sidecar(McpHttpSidecarState& state);

// The running agent's host: its database, sign-in, events, app.log and port.
SidecarHost sidecar_host(Shell& shell);

// Starts the runtime child with the configuration built from the database. Run as a task of its
// own by the setup step; a failure goes to the launcher log.
void start_http_sidecar_task(Shell& shell);

// A runtime update of the running agent, run on the blocking pool and awaited.
Result<void> await_runtime_update_task(Shell& shell);

}  // namespace nuvari
