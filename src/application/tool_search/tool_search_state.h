#pragma once

#include <cstdint>
#include <set>

#include "platform/shell.h"
#include "support/poisonable_mutex.h"

namespace nuvari {

inline constexpr const char* kToolSearchStatePoisoned = "tool search state lock poisoned";

// The MCP servers whose tool-search embeddings are being warmed, so that one server is warmed once
// at a time.
class ToolSearchState {
 public:
  PoisonableMutex<std::set<std::int64_t>> pending;
};

// Adds the server to, or removes it from, the pending set.
Result<void> update_tool_search_pending(ToolSearchState& state, std::int64_t server_id, bool insert);

// Queues the embedding warm-up of one server as a background task, unless one is pending already.
void schedule_tool_search_warm(Shell& shell, std::int64_t server_id);

}  // namespace nuvari
