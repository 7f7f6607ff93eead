#include "application/desktop_runtime/sidecar_supervision.h"

#include <algorithm>

#include "application/tray/tray_events.h"
#include "infrastructure/logging/log.h"
#include "support/long_wait.h"
#include "support/start_thread.h"

namespace nuvari {
namespace {

using SupervisionClock = std::chrono::steady_clock;

constexpr std::string_view kRestartFailedLog = "MCP HTTP sidecar ended and was not started again";
constexpr std::string_view kNotStartedAgain = "[WARN] MCP HTTP sidecar could not be started again: ";
constexpr std::string_view kSupervisionFailed = "the runtime's supervision failed: ";
constexpr std::string_view kRecovered = "[WARN] MCP HTTP sidecar recovered from a failure and is started again: ";
constexpr std::string_view kRecoveredLog = "MCP HTTP sidecar recovered from a failure; its runtime is started again";
constexpr std::string_view kDown = "[WARN] MCP HTTP sidecar is down and its port refuses clients: ";
constexpr std::string_view kDownLog =
    "MCP HTTP sidecar is down; its port refuses clients until the agent starts again";
constexpr std::string_view kPortStillListens =
    "[WARN] MCP HTTP sidecar port cannot refuse clients and listens on: ";
constexpr std::string_view kUnknownThrow = "an exception of an unknown type";
// The report that only asks the supervisor to look at `next_try` again; start numbers begin at 1.
constexpr std::uint64_t kScheduleMoved = 0;

bool ending(const McpHttpSidecarState& state) { return application_end().tripped() || state.closing.tripped(); }

// Has the supervisor try again after `delay`, unless it tries sooner already.
void try_again_after(McpHttpSidecarState& state, std::chrono::milliseconds delay) {
  const auto at = SupervisionClock::now() + delay;
  if (state.home.next_try && *state.home.next_try <= at) return;
  state.home.next_try = at;
  if (state.home.supervisor_reports) state.home.supervisor_reports->send(kScheduleMoved);
}

// Waits `delay` unless the state or the application ends first: true when it waited it all.
bool wait_unless_ending(McpHttpSidecarState& state, std::chrono::milliseconds delay) {
  const auto deadline = SupervisionClock::now() + delay;
  for (auto now = SupervisionClock::now(); now < deadline; now = SupervisionClock::now()) {
    if (application_end().tripped()) return false;
    const auto step = std::min(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kEndSignalLookStep);
    if (state.closing.wait_for(step)) return false;
  }
  return !application_end().tripped();
}

// Where the row of restarts stands once `held` is gone: a child that stayed up for `steady_run`
// earns the next one a fresh budget, any other leaves its own row.
unsigned row_after(const McpHttpSidecar& held, std::chrono::milliseconds steady_run) {
  return SupervisionClock::now() - held.started_at >= steady_run ? 0 : held.restarts_in_row;
}

std::chrono::milliseconds steady_run_of(const McpHttpSidecarState& state) {
  return state.home.host ? state.home.host->retry.steady_run : SidecarRetryTimes{}.steady_run;
}

// The held child's restarts are given up: no restart follows, the supervisor tries a start after
// the longest wait, and so on while none runs. Each try's child goes on with the row given up at,
// so that one that ends early again is given up at once. The launcher log and app.log have each
// message once, however often it repeats: a runtime that keeps ending leaves one line in each.
void give_up_restarts(McpHttpSidecarState& state, McpHttpSidecar& held,
                      const std::string& last_error) {
  const SidecarHost& host = *state.home.host;
  held.restart_when_ended = false;
  const std::string message = "started again " + std::to_string(host.retry.restarts_in_row) +
                              " times in a row without staying up: " + last_error;
  if (state.home.logged_give_ups.insert(message).second) {
    append_launcher_log(log_directory_or_working_folder(),
                        "[WARN] MCP HTTP sidecar is not running: " + message);
    if (host.log) write_app_log(*host.log, "warn", kRestartFailedLog, FreeJson{{"error", message}});
  }
  try_again_after(state, host.retry.longest);
}

// Where the restarts of an ended child stand between the supervisor's two holds of the lock.
struct EndedChild {
  std::uint64_t number = 0;
  bool reaped = false;
  std::string last_error;
};

bool still_held(const McpHttpSidecarState& state, const std::optional<McpHttpSidecar>& slot,
                const EndedChild& ended) {
  return slot && slot->start_number == ended.number && slot->restart_when_ended && state.home.host;
}

// Under the lock: reaps the ended child, the first time, and answers the wait before it is started
// again; none when it is not (see restart_ended_child), or its restarts are given up.
std::optional<std::chrono::milliseconds> wait_before_restart(McpHttpSidecarState& state,
                                                             std::optional<McpHttpSidecar>& slot,
                                                             EndedChild& ended) {
  if (!still_held(state, slot, ended)) return std::nullopt;
  const SidecarRetryTimes times = state.home.host->retry;
  unsigned& row = state.home.restarts_in_row;
  if (!ended.reaped) {
    ended.reaped = true;
    slot->child->stop();
    const auto code = slot->child->wait();
    ended.last_error =
        "the runtime child ended with exit code " + (code ? std::to_string(*code) : code.error());
    append_launcher_log(log_directory_or_working_folder(),
                        "[WARN] MCP HTTP sidecar ended unexpectedly: " + ended.last_error);
    row = row_after(*slot, times.steady_run);
  }
  if (row >= times.restarts_in_row) {
    give_up_restarts(state, *slot, ended.last_error);
    return std::nullopt;
  }
  return times.first_restart * (1 << row++);
}

// Under the lock, after the wait: starts the ended child again with its last configuration; true
// when nothing is left to do.
bool restart_with_last_configuration(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                     EndedChild& ended) {
  if (!still_held(state, slot, ended)) return true;
  const FreeJson previous = slot->last_applied_runtime;
  auto started = start_held_sidecar(state, slot, previous);
  if (started || ending(state)) return true;
  ended.last_error = started.error();
  append_launcher_log(log_directory_or_working_folder(), std::string(kNotStartedAgain) + ended.last_error);
  return false;
}

// The held child of start `number` ended on its own: it is reaped and started again with its last
// configuration, after a delay that grows while the restarts in a row do. Nothing happens when the
// slot holds another child by then (an update replaced it), or none (the agent stopped it), or when
// the agent stopped it for good (an update that could not build a configuration to start it with).
void restart_ended_child(McpHttpSidecarState& state, std::uint64_t number) {
  EndedChild ended;
  ended.number = number;
  for (;;) {
    auto delay = under_state_lock(state, kSupervisionFailed, [&](std::optional<McpHttpSidecar>& slot) {
      return wait_before_restart(state, slot, ended);
    });
    if (!delay || !*delay || !wait_unless_ending(state, **delay)) return;
    auto done = under_state_lock(state, kSupervisionFailed, [&](std::optional<McpHttpSidecar>& slot) {
      return restart_with_last_configuration(state, slot, ended);
    });
    if (!done || *done) return;
  }
}

// No runtime runs while the agent wants one: the port first, then a child with a configuration
// built now, so that nothing of a session that ended meanwhile comes back. True when it started one.
bool try_again_held(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot) {
  state.home.next_try.reset();
  if (!state.home.host || ending(state) || runtime_runs(slot)) return false;
  if (!bind_port_or_try_again(state)) return false;
  const SidecarHost host = *state.home.host;
  auto runtime = host.build_runtime();
  auto started = runtime ? replace_held_sidecar(state, slot, *runtime) : Result<void>(fail(runtime.error()));
  if (started) {
    state.home.last_try_failure.reset();
    return true;
  }
  if (ending(state)) return false;
  if (state.home.last_try_failure != started.error()) {
    append_launcher_log(log_directory_or_working_folder(), std::string(kNotStartedAgain) + started.error());
    state.home.last_try_failure = started.error();
  }
  try_again_after(state, host.retry.longest);
  return false;
}

void supervise_until_ended(McpHttpSidecarState& state, Channel<std::uint64_t>::Receiver& reports) {
  for (;;) {
    auto deadline = SupervisionClock::time_point::max();
    {
      auto held = state.sidecar.lock(kSidecarStatePoisoned);
      if (!held || state.down) return;
      if (state.home.next_try) deadline = *state.home.next_try;
    }
    auto report = reports.receive_until(deadline, state.closing);
    if (report.receipt == Receipt::kEnded || report.receipt == Receipt::kClosed) return;
    if (!report.value) {
      (void)under_state_lock(state, kSupervisionFailed, [&](std::optional<McpHttpSidecar>& slot) {
        return try_again_held(state, slot);
      });
    } else if (*report.value != kScheduleMoved) {
      restart_ended_child(state, *report.value);
    }
  }
}

// The thread's entry, which nothing leaves. A throw under the state's lock is recovered where it is
// caught (under_state_lock); one that gets here either came from a recovery, which leaves the lock
// failed, or ended the supervisor's own loop: either way nothing would start a runtime again, and
// the runtime is taken down.
void supervise(McpHttpSidecarState& state, Channel<std::uint64_t>::Receiver reports) {
  try {
    supervise_until_ended(state, reports);
  } catch (const std::exception& error) {
    take_runtime_down(state, kSupervisionFailed, error.what());
  } catch (...) {
    take_runtime_down(state, kSupervisionFailed, kUnknownThrow);
  }
}

// The wait before the supervisor's start after a recovery, counted as a restart in the row: a
// throw that comes back at each start is tried ever less often.
std::chrono::milliseconds wait_after_recovery(unsigned& row, const SidecarRetryTimes& times) {
  if (row >= times.restarts_in_row) return times.longest;
  return times.first_restart * (1 << row++);
}

// Under the state's lock, even a failed one: the host is let go, the held child stopped and the
// port made to refuse clients. Answers the host that was held, for the report.
std::optional<SidecarHost> stop_for_good(McpHttpSidecarState& state) {
  auto held = state.sidecar.lock_even_if_poisoned();
  std::optional<SidecarHost> host = std::move(state.home.host);
  state.home.host.reset();
  state.home.next_try.reset();
  // The child first: nothing serves the socket once it refuses clients.
  if (*held) {
    (*held)->restart_when_ended = false;
    (*held)->child->stop();
    held->reset();
  }
  if (auto refused = state.home.port.refuse_clients(); !refused) {
    append_launcher_log(log_directory_or_working_folder(), std::string(kPortStillListens) + refused.error());
  }
  return host;
}

}  // namespace

Result<void> ensure_supervisor(McpHttpSidecarState& state) {
  if (state.home.supervisor_reports) return {};
  auto [sender, receiver] = Channel<std::uint64_t>::make();
  auto thread = start_thread(supervise, std::ref(state), std::move(receiver));
  if (!thread) return fail(thread.error());
  state.supervisor = std::move(*thread);
  state.home.supervisor_reports.emplace(std::move(sender));
  return {};
}

Result<int> bind_port_or_try_again(McpHttpSidecarState& state) {
  const auto& host = state.home.host;
  auto listener = state.home.port.listener(host ? host->log : std::nullopt);
  if (!listener) {
    if (host) {
      state.home.port_wait = next_port_wait(state.home.port_wait, host->retry);
      try_again_after(state, state.home.port_wait);
    }
    return fail(listener.error());
  }
  state.home.port_wait = std::chrono::milliseconds(0);
  return listener;
}

Result<void> start_held_sidecar(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                const FreeJson& runtime) {
  if (ending(state)) return fail(std::string(kApplicationEnding));
  auto listener = bind_port_or_try_again(state);
  if (!listener) return fail(listener.error());
  if (auto supervised = ensure_supervisor(state); !supervised) return supervised;
  auto child = start_sidecar_child({.listener = *listener,
                                    .port = state.home.port.number(),
                                    .start_number = state.home.next_start_number++,
                                    .restarts_in_row = state.home.restarts_in_row,
                                    .ended = *state.home.supervisor_reports},
                                   runtime);
  if (!child) return fail(child.error());
  slot.emplace(std::move(*child));
  return {};
}

bool runtime_runs(std::optional<McpHttpSidecar>& slot) { return slot && !sidecar_child_gone(*slot); }

void stop_held_child(McpHttpSidecarState& state, McpHttpSidecar& held) {
  // A child whose end the supervisor has handled, or that the agent stopped, has left its row.
  if (held.restart_when_ended) state.home.restarts_in_row = row_after(held, steady_run_of(state));
  held.restart_when_ended = false;
  held.child->stop();
}

Result<void> replace_held_sidecar(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                                  const FreeJson& runtime) {
  if (slot) {
    stop_held_child(state, *slot);
    slot.reset();
  }
  return start_held_sidecar(state, slot, runtime);
}

void try_again_unless_running(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot) {
  if (state.home.host && !ending(state) && !runtime_runs(slot)) try_again_after(state, state.home.host->retry.longest);
}

void recover_from_throw(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                        const std::string& error) {
  if (slot) {
    stop_held_child(state, *slot);
    slot.reset();
  }
  if (!state.home.host) return;
  const SidecarHost& host = *state.home.host;
  if (state.home.logged_recoveries.insert(error).second) {
    append_launcher_log(log_directory_or_working_folder(), std::string(kRecovered) + error);
    if (host.log) write_app_log(*host.log, "warn", kRecoveredLog, FreeJson{{"error", error}});
  }
  if (!ending(state)) try_again_after(state, wait_after_recovery(state.home.restarts_in_row, host.retry));
}

void take_runtime_down(McpHttpSidecarState& state, std::string_view failure, std::string_view cause) noexcept {
  std::optional<SidecarHost> host;
  try {
    host = stop_for_good(state);
  } catch (...) {
    // Marked down below all the same: nothing starts a runtime with the state again.
  }
  if (state.down.exchange(true)) return;
  try {
    const std::string error = std::string(failure) + std::string(cause);
    append_launcher_log(log_directory_or_working_folder(), std::string(kDown) + error);
    if (!host) return;
    if (host->log) write_app_log(*host->log, "warn", kDownLog, FreeJson{{"error", error}});
    if (host->emit) host->emit(kTrayStateChanged, nullptr);
  } catch (...) {
    // Only the report is lost: the runtime is down, and the tray's status says so when next read.
  }
}

std::chrono::milliseconds next_port_wait(std::chrono::milliseconds previous, const SidecarRetryTimes& times) {
  if (previous.count() <= 0) return std::min(times.first_port_try, times.longest);
  return std::min(previous * 2, times.longest);
}

}  // namespace nuvari
