#include "application/desktop_runtime/http_sidecar.h"

#include <filesystem>
#include <new>
#include <set>

#include "application/auth/access_tokens.h"
#include "application/auth/auth_flow_gate.h"
#include "application/desktop_runtime/runtime_launch.h"
#include "application/desktop_runtime/runtime_stream.h"
#include "application/desktop_runtime/sidecar_supervision.h"
#include "infrastructure/sqlite/tool_embeddings.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "support/maker_addresses.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

constexpr std::string_view kRestoreFailed = "; 旧runtimeの復元にも失敗しました: ";
constexpr std::string_view kStartTaskFailed = "MCP HTTP sidecar起動タスクに失敗しました: ";
constexpr std::string_view kUpdateTaskFailed = "MCP runtime更新タスクに失敗しました: ";
constexpr std::string_view kUpdateFailedLog = "MCP runtime update failed; previous runtime remains active";
constexpr std::string_view kUpdateFailedNoRuntimeLog = "MCP runtime update failed; no runtime is running";
constexpr std::string_view kToolSearchPath = "/v1/tool-search/embeddings";

// The host's log, port and times, which the state keeps for its later children and its supervisor;
// the port only until it is bound.
Result<void> adopt_host(McpHttpSidecarState& state, const SidecarHost& host) {
  state.home.host = host;
  state.home.port.renumber(host.port);
  return ensure_supervisor(state);
}

// The secrets of a configuration's servers, as the runtime keeps them out of its logs and answers.
void collect_secrets(const FreeJson& server, std::set<std::string>& secrets) {
  const auto add_texts = [&secrets](const FreeJson& values) {
    if (!values.is_object() && !values.is_array()) return;
    for (const auto& value : values) {
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) secrets.insert(value.get<std::string>());
    }
  };
  for (const char* member : {"sensitiveValues", "env", "headers"}) {
    if (const auto found = server.find(member); found != server.end()) add_texts(*found);
  }
}

std::set<std::string> secrets_of(const FreeJson& runtime) {
  std::set<std::string> secrets;
  if (const auto configs = runtime.find("configs"); configs != runtime.end() && configs->is_array()) {
    for (const auto& server : *configs) collect_secrets(server, secrets);
  }
  return secrets;
}

// After the held child failed to apply `refused` with `failure`, still running: a new child with
// the last configuration it applied, less what `refused` no longer holds.
Result<void> restore_last_applied(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                  const std::string& failure, const FreeJson& refused) {
  const FreeJson previous = restorable_runtime(slot->last_applied_runtime, refused);
  stop_held_child(state, *slot);
  if (auto restored = start_held_sidecar(state, slot, previous); !restored) {
    return fail(failure + std::string(kRestoreFailed) + restored.error());
  }
  return fail(failure);
}

// Puts `runtime` in force in the slot's child, or in a new one when none can take it.
Result<void> put_in_force(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                          const FreeJson& runtime, WhenUpdateFails when_failed) {
  if (!runtime_runs(slot)) return replace_held_sidecar(state, slot, runtime);
  auto applied = apply_runtime_generation(*slot, runtime);
  if (applied || application_end().tripped()) return applied;
  // A child that ended under the update refused nothing: nothing of it is restored.
  if (!runtime_runs(slot)) return replace_held_sidecar(state, slot, runtime);
  if (when_failed == WhenUpdateFails::kStopRuntime) return applied;
  return restore_last_applied(state, slot, applied.error(), runtime);
}

// The update failed: the held child goes when it must not outlive the update, or when it has ended
// and nothing but its own old configuration could start it again. One that must not outlive it is
// dropped with the configuration it applied, so that nothing of an ended session stays in memory.
void let_go_after_failed_update(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                WhenUpdateFails when_failed) {
  if (!slot) return;
  if (when_failed == WhenUpdateFails::kStopRuntime) {
    stop_held_child(state, *slot);
    slot.reset();
  } else if (!runtime_runs(slot)) {
    stop_held_child(state, *slot);
  }
}

// Builds the host's configuration and puts it in force in the slot's child; a failure lets go of
// what must not outlive it.
Result<void> put_built_runtime_in_force(McpHttpSidecarState& state,
                                        std::optional<McpHttpSidecar>& slot,
                                        const SidecarHost& host, WhenUpdateFails when_failed) {
  Result<void> result;
  if (auto adopted = adopt_host(state, host); !adopted) {
    result = adopted;
  } else if (auto runtime = host.build_runtime(); !runtime) {
    result = fail(runtime.error());
  } else {
    result = put_in_force(state, slot, *runtime, when_failed);
  }
  if (!result && !application_end().tripped()) let_go_after_failed_update(state, slot, when_failed);
  return result;
}

// A start in the held slot: false when a child is held already.
Result<bool> start_in_slot(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                           const SidecarHost& host) {
  if (slot) return false;
  if (auto adopted = adopt_host(state, host); !adopted) return fail(adopted.error());
  // Nothing slow while the port cannot be bound: the supervisor tries it again, then starts.
  if (auto listener = bind_port_or_try_again(state); !listener) return fail(listener.error());
  auto runtime = host.build_runtime();
  auto started = runtime ? start_held_sidecar(state, slot, *runtime) : Result<void>(fail(runtime.error()));
  if (!started) {
    try_again_unless_running(state, slot);
    return fail(started.error());
  }
  return true;
}

}  // namespace

McpHttpSidecarState::McpHttpSidecarState(std::uint16_t port, UniqueFd carried,
                                         const std::optional<LogState>& log) {
  home.port = RuntimePort(port, std::move(carried));
  (void)home.port.listener(log);
}

McpHttpSidecarState::~McpHttpSidecarState() {
  closing.trip();
  if (supervisor.joinable()) supervisor.join();
}

Result<FreeJson> build_runtime_config_with_tool_search(AuthEnvironment& auth,
                                                       const std::filesystem::path& logs,
                                                       const UnsavedCredentialsById& unsaved) {
  // Built under the runtime's lock, which the agent's end takes to stop the child: it reads only.
  auto database = open_agent_database_reader();
  if (!database) return fail(database.error());
  auto runtime = build_runtime_config_from(**database, std::nullopt, logs, unsaved);
  if (!runtime) return fail(runtime.error());
  auto token = current_access_token_if_valid(auth);
  if (!token) return fail(token.error());
  if (*token) {
    (*runtime)["toolSearch"] = FreeJson{{"bearerToken", **token},
                                        {"endpoint", cloud_api_base() + std::string(kToolSearchPath)},
                                        {"model", kEmbeddingModelId}};
  }
  return runtime;
}

FreeJson restorable_runtime(const FreeJson& last_applied, const FreeJson& refused) {
  FreeJson restored = last_applied;
  if (!restored.is_object()) return restored;
  if (const auto search = refused.find("toolSearch"); search != refused.end()) {
    restored["toolSearch"] = *search;
  } else {
    restored.erase("toolSearch");
  }
  const auto kept = secrets_of(refused);
  if (const auto configs = restored.find("configs"); configs != restored.end() && configs->is_array()) {
    FreeJson servers = FreeJson::array();
    for (auto& server : *configs) {
      std::set<std::string> own;
      collect_secrets(server, own);
      if (std::includes(kept.begin(), kept.end(), own.begin(), own.end())) servers.push_back(std::move(server));
    }
    *configs = std::move(servers);
  }
  return restored;
}

Result<bool> start_http_sidecar(McpHttpSidecarState& state, const SidecarHost& host) {
  try {
    auto started = under_state_lock(state, kStartTaskFailed, [&](std::optional<McpHttpSidecar>& slot) {
      return start_in_slot(state, slot, host);
    });
    if (!started) return fail(started.error());
    return *started;
  } catch (const std::exception& error) {
    // Its recovery threw as well: the lock has failed for good.
    const std::string message = std::string(kStartTaskFailed) + error.what();
    take_runtime_down(state, message);
    return fail(message);
  }
}

Result<void> update_http_sidecar_runtime(McpHttpSidecarState& state, const SidecarHost& host,
                                         WhenUpdateFails when_failed) {
  Result<void> result;
  bool running = false;
  // Whether the state's lock has failed for good: before this update, or in its recovery.
  bool lock_failed = false;
  try {
    auto updated = under_state_lock(state, kUpdateTaskFailed, [&](std::optional<McpHttpSidecar>& slot) {
      auto put = put_built_runtime_in_force(state, slot, host, when_failed);
      running = runtime_runs(slot);
      if (!running) try_again_unless_running(state, slot);
      return put;
    });
    // A throw recovered under the lock has stopped the child; a failed lock let nothing run here.
    if (!updated) running = false;
    lock_failed = !updated && updated.error() == kSidecarStatePoisoned;
    result = updated ? *updated : Result<void>(fail(updated.error()));
  } catch (const std::exception& error) {
    lock_failed = true;
    result = fail(std::string(kUpdateTaskFailed) + error.what());
    take_runtime_down(state, result.error());
  }
  if (lock_failed) {
    // However the lock came to fail, a sign-out's update stops the runtime all the same; any other
    // leaves the child as the failure found it, running or not, and the log says which.
    if (when_failed == WhenUpdateFails::kStopRuntime) stop_http_sidecar(state);
    running = runtime_runs(*state.sidecar.lock_even_if_poisoned());
  }
  // The application's end cut the update short: that is no failure to report, and the exit
  // handler's stop takes care of the child that is held.
  if (!result && application_end().tripped()) return fail(std::string(kApplicationEnding));
  if (host.emit) host.emit(kRuntimeUpdateEvent, FreeJson{{"status", result ? "applied" : "failed"}});
  if (!result && host.log) {
    write_app_log(*host.log, "warn", running ? kUpdateFailedLog : kUpdateFailedNoRuntimeLog,
                  FreeJson{{"error", result.error()}});
  }
  return result;
}

void stop_http_sidecar(McpHttpSidecarState& state) {
  // A stop is never skipped, not even after a holder failed under the lock: the supervisor, which
  // gives up at a poisoned lock, starts nothing again.
  auto held = state.sidecar.lock_even_if_poisoned();
  state.home.host.reset();
  state.home.next_try.reset();
  if (!*held) return;
  std::optional<McpHttpSidecar> taken = std::move(*held);
  held->reset();
  taken->child->stop();
}

void carry_runtime_port_across_exec(McpHttpSidecarState& state) {
  // Also when the lock has failed for good, as it has once the runtime is down: the port is the
  // agent's all the same, and no other account may take it between the two programs.
  auto held = state.sidecar.lock_even_if_poisoned();
  if (auto carried = state.home.port.carry_across_exec(); !carried) {
    append_launcher_log(log_directory_or_working_folder(),
                        "[WARN] MCP HTTP sidecar port not kept across the restart: " + carried.error());
  }
}

SidecarHost sidecar_host(Shell& shell) {
  SidecarHost host;
  auto log = shell.state().try_get<LogState>();
  if (log) host.log = *log;
  host.build_runtime = [&shell, logs = log_directory_or_working_folder()]() -> Result<FreeJson> {
#ifdef NUVARI_TEST_HOOKS
    if (const auto& flag = test_config().runtime_build_throws_while; flag && std::filesystem::exists(*flag))
      throw std::bad_alloc();
#endif
    auto auth = auth_environment(shell);
    if (!auth) return fail(auth.error());
    auto connectors = shell.state().try_get<ConnectorOAuthState>();
    if (!connectors) return build_runtime_config_with_tool_search(*auth, logs, {});
    auto unsaved = unsaved_connector_credentials(*connectors);
    if (!unsaved) return fail(unsaved.error());
    return build_runtime_config_with_tool_search(*auth, logs, *unsaved);
  };
  host.emit = [&shell](std::string_view event, FreeJson payload) { shell.emit(event, std::move(payload)); };
  host.port = configured_runtime_port();
  return host;
}

void start_http_sidecar_task(Shell& shell) {
  auto state = shell.state().try_get<McpHttpSidecarState>();
  if (!state) return;
  auto started = shell.tasks().run_blocking<Result<bool>>(
      [&shell, state]() -> Result<Result<bool>> { return start_http_sidecar(*state, sidecar_host(shell)); });
  std::optional<std::string> message;
  if (!started) {
    message = std::string(kStartTaskFailed) + started.error();
  } else if (!*started) {
    message = started->error();
  }
  if (message) {
    append_launcher_log(log_directory_or_working_folder(), "[WARN] MCP HTTP sidecar is not running: " + *message);
  }
}

Result<void> await_runtime_update_task(Shell& shell, WhenUpdateFails when_failed) {
  auto state = shell.state().try_get<McpHttpSidecarState>();
  if (!state) return fail(std::string(kSidecarStatePoisoned));
  auto updated = shell.tasks().run_blocking<Result<void>>(
      [&shell, state, when_failed]() -> Result<Result<void>> {
        return update_http_sidecar_runtime(*state, sidecar_host(shell), when_failed);
      });
  if (!updated) return fail(std::string(kUpdateTaskFailed) + updated.error());
  return *updated;
}

}  // namespace nuvari
