#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

#include "platform/shell.h"
#include "support/poisonable_mutex.h"

namespace nuvari {

inline constexpr const char* kToolSearchStatePoisoned = "tool search state lock poisoned";

// Embedding requests of warm-ups in flight at once. At start every dynamic-search server asks at
// the same moment; each request is a long wait with a thread of its own.
inline constexpr std::size_t kWarmUpsAtOnce = 4;

// The MCP servers whose tool-search embeddings are being warmed: one warm-up per server at a time,
// at most `kWarmUpsAtOnce` of them asking the service, the others queued in order.
struct ToolSearchWarmUps {
  std::set<std::int64_t> pending;   // asking, or queued
  std::deque<std::int64_t> queued;  // waiting for a place
  std::size_t asking = 0;
};

class ToolSearchState {
 public:
  PoisonableMutex<ToolSearchWarmUps> warm_ups;
};

// Queues the embedding warm-up of one server as a background task, unless one is pending already.
void schedule_tool_search_warm(Shell& shell, std::int64_t server_id);

}  // namespace nuvari
