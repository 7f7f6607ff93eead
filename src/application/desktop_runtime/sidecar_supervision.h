#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// `error` was thrown under the state's lock, which the caller still holds: whatever the holder left
// half-done is let go before anyone else takes the lock, so that the lock stays usable. The held
// child is stopped and dropped with its configuration, and while the agent wants a runtime the
// supervisor tries a start with a configuration built then, after the wait its row of restarts
// gives (a first restart's, doubled for each in a row, the longest once the row is used up). The
// launcher log and app.log have each failure once, however often it repeats.
void recover_from_throw(McpHttpSidecarState& state, std::optional<McpHttpSidecar>& slot,
                        const std::string& error);

// Runs `step` on the slot with the state's lock held, and answers what it answers. A throw from it
// is recovered before the lock is let go (recover_from_throw), and answered as `failure` followed
// by its text; a lock that has failed is answered with its message. Only a throw from the recovery
// itself leaves the lock failed, and goes on to the caller. Once the runtime is down, the answer is
// the failed lock's.
template <class Step>
auto under_state_lock(McpHttpSidecarState& state, std::string_view failure, Step step)
    -> Result<std::invoke_result_t<Step, std::optional<McpHttpSidecar>&>> {
  using Answer = std::invoke_result_t<Step, std::optional<McpHttpSidecar>&>;
  auto held = state.sidecar.lock(kSidecarStatePoisoned);
  if (!held) return fail(held.error());
  // A state that is down is as good as failed: nothing is started with it again.
  if (state.down) return fail(std::string(kSidecarStatePoisoned));
  try {
    return Result<Answer>(tl::in_place, step(**held));
  } catch (const std::exception& error) {
    std::string message = std::string(failure) + error.what();
    recover_from_throw(state, **held, message);
    return fail(std::move(message));
  }
}

// The state's lock has failed for good (a recovery threw): nothing can start a runtime any more.
// The held child is stopped and the port refuses clients while the agent keeps it
// (RuntimePort::refuse_clients), so that the AI clients are refused at once rather than wait in its
// queue, and no other account can take the port; the state is marked down, which the tray's status
// shows. The first time, the launcher log and app.log say why (`failure` followed by `cause`) and
// the pages are told that the tray's state changed. Throws nothing, whatever fails: it is the
// supervisor thread's last resort. A sign-out's stop still takes the lock.
void take_runtime_down(McpHttpSidecarState& state, std::string_view failure, std::string_view cause = {}) noexcept;

// The port's next wait after one of `previous` (zero: the first failure): doubled, up to the
// longest.
std::chrono::milliseconds next_port_wait(std::chrono::milliseconds previous, const SidecarRetryTimes& times);

}  // namespace nuvari
