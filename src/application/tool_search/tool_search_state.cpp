#include "application/tool_search/tool_search_state.h"

#include "application/auth/access_tokens.h"
#include "application/desktop_runtime/http_sidecar.h"
#include "application/tool_search/tool_search_warm.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "support/maker_addresses.h"

namespace nuvari {
namespace {

// One warm-up. The server leaves the pending set before the outcome is stored and the runtime
// updated, so that a scheduling from here on starts a new one.
void warm_tool_search_embeddings(Shell& shell, ToolSearchState& state, std::int64_t server_id) {
  auto environment = auth_environment(shell);
  Result<void> outcome = environment ? Result<void>{} : fail(environment.error());
  if (environment) {
    auto app = cloud_request_context(*environment);
    outcome = refresh_tool_embeddings(*app, server_id, cloud_api_base() + std::string(kToolSearchEmbeddingsPath));
  }
  (void)update_tool_search_pending(state, server_id, false);
  if (!environment) return;
  record_tool_search_warm_outcome(*environment->database, outcome);
  if (outcome) (void)await_runtime_update_task(shell);
}

}  // namespace

Result<void> update_tool_search_pending(ToolSearchState& state, std::int64_t server_id, bool insert) {
  auto pending = state.pending.lock(kToolSearchStatePoisoned);
  if (!pending) return fail(pending.error());
  if (insert) {
    (*pending)->insert(server_id);
  } else {
    (*pending)->erase(server_id);
  }
  return {};
}

void schedule_tool_search_warm(Shell& shell, std::int64_t server_id) {
  auto state = shell.state().try_get<ToolSearchState>();
  if (!state) return;
  {
    auto pending = state->pending.lock(kToolSearchStatePoisoned);
    if (!pending || !(*pending)->insert(server_id).second) return;
  }
  shell.tasks().spawn([&shell, state, server_id] { warm_tool_search_embeddings(shell, *state, server_id); });
}

}  // namespace nuvari
