#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "application/auth/auth_environment.h"
#include "application/desktop_runtime/runtime_port.h"
#include "application/desktop_runtime/sidecar_child.h"
#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "platform/shell.h"
#include "support/channel.h"
#include "support/json_writer.h"
#include "support/poisonable_mutex.h"
#include "support/result.h"

namespace nuvari {

inline constexpr char kSidecarStatePoisoned[] = "MCP HTTP sidecar state lock poisoned";
inline constexpr std::string_view kRuntimeUpdateEvent = "mcp-runtime-update";

// How long the state waits before it tries again.
struct SidecarRetryTimes {
  // A child that ends on its own is started again after `first_restart`, then after twice as long
  // each time it ends again within `steady_run` of its start, at most `restarts_in_row` times in a
  // row. Meanwhile the clients' connections wait in the listening socket's queue. Only a child
  // that stayed up for `steady_run` earns the next ones a fresh row: a start of the supervisor's
  // or an update's goes on with the row where the child before it left it.
  std::chrono::milliseconds first_restart{250};
  unsigned restarts_in_row = 5;
  std::chrono::milliseconds steady_run = std::chrono::minutes(1);
  // A port that cannot be bound is tried again after `first_port_try`, then after twice as long
  // each time, up to `longest`.
  std::chrono::milliseconds first_port_try = std::chrono::seconds(1);
  // Also the wait between starts while no runtime runs: once a child's restarts are given up, or
  // after a start or an update that left none running.
  std::chrono::milliseconds longest = std::chrono::minutes(1);
};

// What a start or an update uses of the running application; tests put their own in its place.
struct SidecarHost {
  // The configuration to run, with the tool-search block when someone is signed in.
  std::function<Result<FreeJson>()> build_runtime;
  std::function<void(std::string_view event, FreeJson payload)> emit;
  std::optional<LogState> log;
  std::uint16_t port = kMcpRuntimePort;
  SidecarRetryTimes retry;
};

// What the state keeps from one child to the next, under the lock of its `sidecar`.
struct McpHttpSidecarHome {
  RuntimePort port;
  // The host of the last start or update while the agent wants a runtime; none after a stop. The
  // supervisor starts a runtime with it when none runs.
  std::optional<SidecarHost> host;
  std::uint64_t next_start_number = 1;
  // To the supervisor: a child's start number when its error stream ends, 0 when `next_try` moved.
  std::optional<Channel<std::uint64_t>::Sender> supervisor_reports;
  // When the supervisor tries the port and a start again, while no runtime runs.
  std::optional<std::chrono::steady_clock::time_point> next_try;
  // The port's current back-off; zero once it is bound.
  std::chrono::milliseconds port_wait{0};
  // The last failure of the supervisor's starts written to the launcher log, so that a runtime that
  // keeps failing the same way leaves one line, not one a minute.
  std::optional<std::string> last_try_failure;
  // The restarts in a row that the next child starts with (SidecarRetryTimes).
  unsigned restarts_in_row = 0;
  // The give-ups written to the launcher log and app.log, each message once however often it
  // repeats.
  std::set<std::string> logged_give_ups;
  // The same for the throws recovered under the lock (recover_from_throw).
  std::set<std::string> logged_recoveries;
};

// The MCP runtime child that serves the AI clients over HTTP on the loopback interface, held under
// one lock for the whole of a start, an update or a stop. A thread of its own, the supervisor,
// started with the first start or update, starts a child that ended on its own again, and while no
// runtime runs, tries the port and a start again. A throw under the lock is recovered before the
// lock is let go (recover_from_throw); only when that fails too does the lock stay failed, and the
// runtime is down (take_runtime_down).
class McpHttpSidecarState {
 public:
  McpHttpSidecarState() = default;
  // The agent's state: the port is bound at once, before anything slow, unless the program before
  // a restart carried it across. The bind, or its failure, goes to `log`.
  McpHttpSidecarState(std::uint16_t port, UniqueFd carried, const std::optional<LogState>& log);
  McpHttpSidecarState(const McpHttpSidecarState&) = delete;
  McpHttpSidecarState& operator=(const McpHttpSidecarState&) = delete;
  // Ends the supervisor first; a child still held is stopped with the state.
  ~McpHttpSidecarState();

  PoisonableMutex<std::optional<McpHttpSidecar>> sidecar;
  McpHttpSidecarHome home;  // under `sidecar`'s lock
  EndSignal closing;        // tripped when the state ends
  std::thread supervisor;   // started under `sidecar`'s lock
  // Set for good once the runtime is down: read without the lock, which a start holds for seconds.
  std::atomic<bool> down{false};
};

// The runtime's configuration of every server from the agent's database, with the tool-search block
// while the signed-in user's token stays valid for more than 30 s; the token is never renewed for
// it. The connectors' renewed credentials that are not stored yet are used instead of the stored
// ones. It reads the database on a read-only connection of its own, which waits for no other
// process's write lock: it runs under the runtime's lock, which the agent's end takes too.
Result<FreeJson> build_runtime_config_with_tool_search(AuthEnvironment& auth,
                                                       const std::filesystem::path& logs,
                                                       const UnsavedCredentialsById& unsaved);

// Starts a child unless one is held, or the application is ending: true when it started one.
Result<bool> start_http_sidecar(McpHttpSidecarState& state, const SidecarHost& host);

// What an update that fails does with the runtime in force.
enum class WhenUpdateFails {
  // It stays, or a living child that refused the update is restored: an update that renews or
  // adds something.
  kKeepRuntime,
  // It stops, and the child goes with the configuration it applied, even when an earlier holder
  // failed under the state's lock: a sign-out's update, after which nothing of the ended session
  // may serve or stay in memory.
  kStopRuntime,
};

// Puts the database's current configuration in force. A child that has ended (or whose error
// stream has) is replaced by one with the new configuration; a living child that refuses it, or
// does not acknowledge it, is replaced by one with its last applied configuration, less every
// secret that the new one no longer holds (restorable_runtime). When no configuration can be built,
// a child that has ended is not started again from the configuration it had. Whenever the update
// leaves no runtime running (`kStopRuntime` stops it on any failure), the supervisor's next try
// starts one with a configuration built then; none once the runtime is down. An exception under
// the lock (in the build, or while the configuration is put in force) is recovered there, which
// stops the held child, and answered as the update's error; when the lock has failed for good, a
// sign-out's update stops the runtime all the same. Emits `mcp-runtime-update` either way, and logs a failure,
// except when the application's end cut the update short: then nothing is restored, stopped,
// emitted or logged, and the answer is kApplicationEnding.
Result<void> update_http_sidecar_runtime(
    McpHttpSidecarState& state, const SidecarHost& host,
    WhenUpdateFails when_failed = WhenUpdateFails::kKeepRuntime);

// What a restore runs after a living child refused `refused`: its `last_applied` configuration,
// with the tool-search block of `refused` (none when it has none), and without each server whose
// credentials `refused` no longer holds, so that a restore never brings back what a renewal or a
// removal took away.
FreeJson restorable_runtime(const FreeJson& last_applied, const FreeJson& refused);

// Stops and drops the held child, if any, and starts none again until the next start or update;
// also when the lock has failed for good. The port stays bound while the state lives; once the
// runtime is down, it refuses clients.
void stop_http_sidecar(McpHttpSidecarState& state);

// Readies the port for the program that replaces this process at a restart, also once the runtime
// is down (RuntimePort::carry_across_exec).
void carry_runtime_port_across_exec(McpHttpSidecarState& state);

// The running agent's host: its database, sign-in, events, app.log and port.
SidecarHost sidecar_host(Shell& shell);

// Starts the runtime child with the configuration built from the database. Run as a task of its
// own by the setup step; a failure goes to the launcher log.
void start_http_sidecar_task(Shell& shell);

// A runtime update of the running agent, run on the blocking pool and awaited.
Result<void> await_runtime_update_task(Shell& shell,
                                       WhenUpdateFails when_failed = WhenUpdateFails::kKeepRuntime);

}  // namespace nuvari
