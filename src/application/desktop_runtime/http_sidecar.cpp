#include "application/desktop_runtime/http_sidecar.h"

#include <thread>

#include "application/auth/access_tokens.h"
#include "application/auth/auth_flow_gate.h"
#include "application/desktop_runtime/runtime_launch.h"
#include "application/desktop_runtime/runtime_port.h"
#include "application/desktop_runtime/runtime_stream.h"
#include "infrastructure/sqlite/tool_embeddings.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "platform/folders.h"
#include "support/maker_addresses.h"
#include "support/start_thread.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kReadyWait = std::chrono::seconds(5);
constexpr std::string_view kHost = "127.0.0.1";
constexpr std::string_view kStartFailed = "MCP HTTP sidecarを起動できませんでした: ";
constexpr std::string_view kNoStderr = "MCP HTTP sidecarのstderrを取得できませんでした";
constexpr std::string_view kNoControlChannel = "MCP HTTP sidecarのcontrol channelを取得できませんでした";
constexpr std::string_view kRestoreFailed = "; 旧runtimeの復元にも失敗しました: ";
constexpr std::string_view kStartTaskFailed = "MCP HTTP sidecar起動タスクに失敗しました: ";
constexpr std::string_view kUpdateTaskFailed = "MCP runtime更新タスクに失敗しました: ";
constexpr std::string_view kUpdateFailedLog = "MCP runtime update failed; previous runtime remains active";
constexpr std::string_view kToolSearchPath = "/v1/tool-search/embeddings";
constexpr std::string_view kPortFailedLog = "MCP HTTP sidecar cannot listen on its port";
constexpr std::string_view kRestartFailedLog = "MCP HTTP sidecar ended and was not started again";
// A child that ends on its own is started again after 250 ms, then after twice as long each time
// it ends again within a minute of its start, at most 5 times in a row. Meanwhile the clients'
// connections wait in the listening socket's queue.
constexpr auto kFirstRestartDelay = std::chrono::milliseconds(250);
constexpr unsigned kRestartsInRow = 5;
constexpr auto kSteadyRun = std::chrono::minutes(1);

std::string endpoint_text(std::uint16_t port) { return std::string(kHost) + ":" + std::to_string(port); }

Result<void> wait_for_sidecar_listening(Channel<bool>::Receiver& ready, std::uint16_t port) {
  const auto listening = ready.receive_until(SteadyClock::now() + kReadyWait, application_end());
  if (listening.receipt == Receipt::kEnded) return fail(std::string(kApplicationEnding));
  if (!listening.value) return fail("MCP HTTP sidecar did not listen on " + endpoint_text(port));
  return {};
}

std::filesystem::path log_directory_or_working_folder() {
  auto directory = resolve_log_directory(system_folders());
  return directory ? *directory : std::filesystem::path{};
}

}  // namespace

Result<FreeJson> build_runtime_config_with_tool_search(AuthEnvironment& auth,
                                                       const std::filesystem::path& logs,
                                                       const UnsavedCredentialsById& unsaved) {
  auto database = open_agent_database();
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

Result<void> apply_runtime_generation(McpHttpSidecar& sidecar, const FreeJson& runtime) {
  const std::uint64_t generation = take_next_generation(sidecar.next_generation);
  const auto deadline = SteadyClock::now() + kRuntimeAckBudget;
  if (auto sent = send_runtime_control_message(sidecar.child->stdin_fd(), runtime, generation, deadline); !sent) {
    return sent;
  }
  if (auto acknowledged = await_runtime_ack(sidecar.acks, generation, deadline, application_end()); !acknowledged) {
    return acknowledged;
  }
  sidecar.last_applied_runtime = runtime;
  return {};
}

namespace {

void watch_for_ended_children(McpHttpSidecarState& state, Channel<std::uint64_t>::Receiver ended);

// The runtime's port, bound once for the state; a failure is also written to app.log, as it may
// name another account that holds the port, but not again while the same failure repeats.
Result<int> held_listener(McpHttpSidecarState& state) {
  if (!state.home.listener) {
    auto listener = listen_on_runtime_port(state.home.port);
    if (!listener) {
      if (state.home.log && state.home.logged_port_failure != listener.error()) {
        write_app_log(*state.home.log, "warn", kPortFailedLog,
                      FreeJson{{"error", listener.error()}});
        state.home.logged_port_failure = listener.error();
      }
      return fail(listener.error());
    }
    state.home.listener = std::move(*listener);
  }
  return state.home.listener.get();
}

// The host's log and port, which the state keeps for its later children; the port only until it
// is bound.
void adopt_host(McpHttpSidecarState& state, const SidecarHost& host) {
  state.home.log = host.log;
  if (!state.home.listener) state.home.port = host.port;
}

// The thread that starts ended children again, once for the state.
Result<Channel<std::uint64_t>::Sender> end_reports(McpHttpSidecarState& state) {
  if (!state.home.ended) {
    auto [sender, receiver] = Channel<std::uint64_t>::make();
    auto thread = start_thread(watch_for_ended_children, std::ref(state), std::move(receiver));
    if (!thread) return fail(thread.error());
    state.restarter = std::move(*thread);
    state.home.ended.emplace(std::move(sender));
  }
  return *state.home.ended;
}

// Starts a child into the slot, which the caller holds under the state's lock, configures it with
// `runtime` and waits until it serves the state's listening socket. Every runtime child of the
// agent starts here: none once the application's end has tripped, and as the exit handler's stop
// takes the same lock after the trip, none after that stop.
Result<void> start_held_sidecar(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                const FreeJson& runtime, unsigned restarts_in_row = 0) {
  if (application_end().tripped() || state.closing.tripped())
    return fail(std::string(kApplicationEnding));
  const std::uint16_t port = state.home.port;
  auto paths = resolve_runtime_paths();
  if (!paths) return fail(paths.error());
  auto log_directory = resolve_log_directory(system_folders());
  if (!log_directory) return fail(log_directory.error());
  auto listener = held_listener(state);
  if (!listener) return fail(listener.error());
  auto ended = end_reports(state);
  if (!ended) return fail(ended.error());
  auto child = launch_runtime(*paths,
                              {"NUVARI_MCP_HTTP_SERVER=1",
                               "NUVARI_MCP_HTTP_LISTEN_FD=" + std::to_string(kPassedDescriptor)},
                              false, kStartFailed, *listener);
  if (!child) return fail(child.error());
  // From here on, dropping the child object stops the child.
  UniqueFd errors = (*child)->take_stderr();
  if (!errors) return fail(std::string(kNoStderr));
  if ((*child)->stdin_fd() < 0) return fail(std::string(kNoControlChannel));

  const std::uint64_t number = state.home.next_start_number++;
  auto [ack_sender, ack_receiver] = RuntimeAckChannel::make();
  auto [ready_sender, ready_receiver] = Channel<bool>::make();
  auto reader = start_thread(
      [number](UniqueFd stream, RuntimeAckChannel::Sender acks, Channel<bool>::Sender ready,
               std::filesystem::path directory, Channel<std::uint64_t>::Sender child_ended) {
        read_http_sidecar_stderr(std::move(stream), std::move(acks), std::move(ready),
                                 std::move(directory));
        child_ended.send(number);
      },
      std::move(errors), std::move(ack_sender), std::move(ready_sender), *log_directory,
      std::move(*ended));
  if (!reader) return fail(reader.error());
  reader->detach();
  McpHttpSidecar sidecar{.child = std::move(*child),
                         .acks = std::move(ack_receiver),
                         .ready = std::move(ready_receiver),
                         .last_applied_runtime = nullptr,
                         .next_generation = 1,
                         .start_number = number,
                         .restart_when_ended = true,
                         .restarts_in_row = restarts_in_row,
                         .started_at = SteadyClock::now()};

  if (auto applied = apply_runtime_generation(sidecar, runtime); !applied) return fail(applied.error());
  if (auto listening = wait_for_sidecar_listening(sidecar.ready, port); !listening) return fail(listening.error());
  append_launcher_log(*log_directory, "[INFO] MCP HTTP sidecar listening on " + endpoint_text(port));
  slot.emplace(std::move(sidecar));
  return {};
}

// After the held child failed to apply a configuration with `failure`: a new child with the last
// configuration it applied.
Result<void> restore_last_applied(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                  const std::string& failure) {
  const FreeJson previous = slot->last_applied_runtime;
  slot->restart_when_ended = false;
  slot->child->stop();
  if (auto restored = start_held_sidecar(state, slot, previous); !restored) {
    return fail(failure + std::string(kRestoreFailed) + restored.error());
  }
  return fail(failure);
}

// Waits `delay` unless the state or the application ends first: true when it waited it all.
bool wait_unless_ending(McpHttpSidecarState& state, std::chrono::milliseconds delay) {
  const auto deadline = SteadyClock::now() + delay;
  for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
    if (application_end().tripped()) return false;
    const auto step = std::min(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kEndSignalLookStep);
    if (state.closing.wait_for(step)) return false;
  }
  return !application_end().tripped();
}

// The held child of start `number` ended on its own: it is reaped and started again with its last
// configuration, after a delay that grows while the restarts in a row do. Nothing happens when the
// slot holds another child by then (an update restored it), or none (the agent stopped it).
void restart_ended_child(McpHttpSidecarState& state, std::uint64_t number) {
  std::optional<unsigned> row;
  std::string last_error;
  for (;;) {
    std::chrono::milliseconds delay{};
    {
      auto held = state.sidecar.lock(kSidecarStatePoisoned);
      if (!held) return;
      auto& slot = **held;
      if (!slot || slot->start_number != number || !slot->restart_when_ended) return;
      if (!row) {
        slot->child->stop();
        const auto code = slot->child->wait();
        last_error = "the runtime child ended with exit code " +
                     (code ? std::to_string(*code) : code.error());
        append_launcher_log(log_directory_or_working_folder(),
                            "[WARN] MCP HTTP sidecar ended unexpectedly: " + last_error);
        row = SteadyClock::now() - slot->started_at >= kSteadyRun ? 0 : slot->restarts_in_row;
      }
      if (*row >= kRestartsInRow) {
        slot->restart_when_ended = false;
        const std::string message = "started again " + std::to_string(kRestartsInRow) +
                                    " times in a row without staying up: " + last_error;
        append_launcher_log(log_directory_or_working_folder(),
                            "[WARN] MCP HTTP sidecar is not running: " + message);
        if (state.home.log) {
          write_app_log(*state.home.log, "warn", kRestartFailedLog, FreeJson{{"error", message}});
        }
        return;
      }
      delay = kFirstRestartDelay * (1 << *row);
      ++*row;
    }
    if (!wait_unless_ending(state, delay)) return;
    auto held = state.sidecar.lock(kSidecarStatePoisoned);
    if (!held) return;
    auto& slot = **held;
    if (!slot || slot->start_number != number || !slot->restart_when_ended) return;
    const FreeJson previous = slot->last_applied_runtime;
    auto started = start_held_sidecar(state, slot, previous, *row);
    if (started) return;
    if (application_end().tripped() || state.closing.tripped()) return;
    last_error = started.error();
    append_launcher_log(log_directory_or_working_folder(),
                        "[WARN] MCP HTTP sidecar could not be started again: " + last_error);
  }
}

void watch_for_ended_children(McpHttpSidecarState& state, Channel<std::uint64_t>::Receiver ended) {
  for (;;) {
    auto report = ended.receive_until(SteadyClock::time_point::max(), state.closing);
    if (!report.value) return;
    restart_ended_child(state, *report.value);
  }
}

}  // namespace

McpHttpSidecarState::~McpHttpSidecarState() {
  closing.trip();
  if (restarter.joinable()) restarter.join();
}

Result<bool> start_http_sidecar(McpHttpSidecarState& state, const SidecarHost& host) {
  auto held = state.sidecar.lock(kSidecarStatePoisoned);
  if (!held) return fail(held.error());
  if (**held) return false;
  adopt_host(state, host);
  auto runtime = host.build_runtime();
  if (!runtime) return fail(runtime.error());
  if (auto started = start_held_sidecar(state, **held, *runtime); !started)
    return fail(started.error());
  return true;
}

Result<void> update_http_sidecar_runtime(McpHttpSidecarState& state, const SidecarHost& host) {
  Result<void> result;
  {
    auto held = state.sidecar.lock(kSidecarStatePoisoned);
    if (!held) {
      result = fail(held.error());
    } else {
      adopt_host(state, host);
      if (auto runtime = host.build_runtime(); !runtime) {
        result = fail(runtime.error());
      } else if (!**held) {
        result = start_held_sidecar(state, **held, *runtime);
      } else if (auto applied = apply_runtime_generation(***held, *runtime); !applied) {
        result = application_end().tripped() ? applied
                                             : restore_last_applied(state, **held, applied.error());
      }
    }
  }
  // The application's end cut the update short: that is no failure to report, and the exit
  // handler's stop takes care of the child that is held.
  if (!result && application_end().tripped()) return fail(std::string(kApplicationEnding));
  if (host.emit) host.emit(kRuntimeUpdateEvent, FreeJson{{"status", result ? "applied" : "failed"}});
  if (!result && host.log) write_app_log(*host.log, "warn", kUpdateFailedLog, FreeJson{{"error", result.error()}});
  return result;
}

void stop_http_sidecar(McpHttpSidecarState& state) {
  auto held = state.sidecar.lock(kSidecarStatePoisoned);
  if (!held || !**held) return;
  std::optional<McpHttpSidecar> taken = std::move(**held);
  (*held)->reset();
  taken->child->stop();
}

SidecarHost sidecar_host(Shell& shell) {
  SidecarHost host;
  auto log = shell.state().try_get<LogState>();
  if (log) host.log = *log;
  const auto logs = log ? log->directory : log_directory_or_working_folder();
  host.build_runtime = [&shell, logs]() -> Result<FreeJson> {
    auto auth = auth_environment(shell);
    if (!auth) return fail(auth.error());
    auto connectors = shell.state().try_get<ConnectorOAuthState>();
    if (!connectors) return build_runtime_config_with_tool_search(*auth, logs, {});
    auto unsaved = unsaved_connector_credentials(*connectors);
    if (!unsaved) return fail(unsaved.error());
    return build_runtime_config_with_tool_search(*auth, logs, *unsaved);
  };
  host.emit = [&shell](std::string_view event, FreeJson payload) { shell.emit(event, std::move(payload)); };
  host.port = test_config().mcp_runtime_port.value_or(kMcpRuntimePort);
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

Result<void> await_runtime_update_task(Shell& shell) {
  auto state = shell.state().try_get<McpHttpSidecarState>();
  if (!state) return fail(std::string(kSidecarStatePoisoned));
  auto updated = shell.tasks().run_blocking<Result<void>>(
      [&shell, state]() -> Result<Result<void>> { return update_http_sidecar_runtime(*state, sidecar_host(shell)); });
  if (!updated) return fail(std::string(kUpdateTaskFailed) + updated.error());
  return *updated;
}

}  // namespace nuvari
