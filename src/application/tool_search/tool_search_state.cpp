#include "application/tool_search/tool_search_state.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "application/auth/access_tokens.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/tool_search/tool_search_warm.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "support/maker_addresses.h"

namespace nuvari {
namespace {

void warm_tool_search_embeddings(Shell& shell, std::shared_ptr<ToolSearchState> state, std::int64_t server_id);

constexpr std::string_view kWarmUpTask = "tool search warm-up";

// Each warm-up is a task of its own on the shell's pool.
StartWarmUp warm_up_tasks(Shell& shell, std::shared_ptr<ToolSearchState> state) {
  return [&shell, state = std::move(state)](std::int64_t server_id) {
    shell.tasks().spawn([&shell, state, server_id] { warm_tool_search_embeddings(shell, state, server_id); },
                        kWarmUpTask);
  };
}

// The server has just been given its place: its warm-up starts, or it leaves the place again.
void start_in_place(ToolSearchState& state, std::int64_t server_id, const StartWarmUp& start) {
  try {
    start(server_id);
  } catch (...) {
    leave_warm_up_place(state, server_id, start);
    throw;
  }
}

// A server's place among the running warm-ups, left however its warm-up ends: one that throws leaves
// it to the next queued server as one that finishes does.
class WarmUpPlace {
 public:
  WarmUpPlace(Shell& shell, std::shared_ptr<ToolSearchState> state, std::int64_t server_id)
      : shell_(shell), state_(std::move(state)), server_id_(server_id) {}
  WarmUpPlace(const WarmUpPlace&) = delete;
  WarmUpPlace& operator=(const WarmUpPlace&) = delete;
  ~WarmUpPlace() {
    try {
      leave();
    } catch (const std::exception&) {
      // Only while the warm-up unwinds through a failure of its own, which its task reports; the
      // next server, whose start threw here, has given its place back.
    }
  }

  void leave() {
    if (std::exchange(held_, false)) leave_warm_up_place(*state_, server_id_, warm_up_tasks(shell_, state_));
  }

 private:
  Shell& shell_;
  std::shared_ptr<ToolSearchState> state_;
  std::int64_t server_id_;
  bool held_ = true;
};

// One warm-up. The server leaves its place before the outcome is stored and the runtime updated,
// so that a scheduling from here on starts a new one.
void warm_tool_search_embeddings(Shell& shell, std::shared_ptr<ToolSearchState> state, std::int64_t server_id) {
  WarmUpPlace place(shell, state, server_id);
  auto environment = auth_environment(shell);
  Result<void> outcome = environment ? Result<void>{} : fail(environment.error());
  if (environment) {
    auto app = cloud_request_context(*environment);
    outcome = refresh_tool_embeddings(*app, server_id, cloud_api_base() + std::string(kToolSearchEmbeddingsPath));
  }
  place.leave();
  if (!environment) return;
  record_tool_search_warm_outcome(*environment->database, outcome);
  if (outcome) (void)await_runtime_update_task(shell);
}

}  // namespace

void ask_for_warm_up(ToolSearchState& state, std::int64_t server_id, const StartWarmUp& start) {
  {
    auto warm_ups = state.warm_ups.lock(kToolSearchStatePoisoned);
    if (!warm_ups) return;
    auto& places = **warm_ups;
    if (places.running.contains(server_id)) {
      places.again.insert(server_id);
      return;
    }
    if (std::find(places.queued.begin(), places.queued.end(), server_id) != places.queued.end())
      return;
    if (places.running.size() == kWarmUpsAtOnce) {
      places.queued.push_back(server_id);
      return;
    }
    places.running.insert(server_id);
  }
  start_in_place(state, server_id, start);
}

void leave_warm_up_place(ToolSearchState& state, std::int64_t server_id, const StartWarmUp& start) {
  std::optional<std::int64_t> next;
  {
    auto warm_ups = state.warm_ups.lock(kToolSearchStatePoisoned);
    if (!warm_ups) return;
    auto& places = **warm_ups;
    places.running.erase(server_id);
    if (places.again.erase(server_id) > 0) places.queued.push_back(server_id);
    if (!places.queued.empty()) {
      next = places.queued.front();
      places.queued.pop_front();
      places.running.insert(*next);
    }
  }
  if (next) start_in_place(state, *next, start);
}

void schedule_tool_search_warm(Shell& shell, std::int64_t server_id) {
  auto state = shell.state().try_get<ToolSearchState>();
  if (!state) return;
  ask_for_warm_up(*state, server_id, warm_up_tasks(shell, state));
}

}  // namespace nuvari
