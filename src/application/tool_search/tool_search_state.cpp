#include "application/tool_search/tool_search_state.h"

#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"

namespace nuvari {
namespace {

// Computing the embeddings comes with the MCP runtime's tool search; until then a warm-up only
// passes through the pending set.
void warm_tool_search_embeddings(Shell&, std::int64_t) {}

}  // namespace

void schedule_tool_search_warm(Shell& shell, std::int64_t server_id) {
  auto state = shell.state().try_get<ToolSearchState>();
  if (!state) return;
  {
    auto pending = state->pending.lock(kToolSearchStatePoisoned);
    if (!pending || !(*pending)->insert(server_id).second) return;
  }
  shell.tasks().spawn([&shell, state, server_id] {
    warm_tool_search_embeddings(shell, server_id);
    if (auto pending = state->pending.lock(kToolSearchStatePoisoned)) (*pending)->erase(server_id);
  });
}

}  // namespace nuvari
