#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>

#include "platform/shell.h"
#include "support/poisonable_mutex.h"

namespace nuvari {

inline constexpr const char* kToolSearchStatePoisoned = "tool search state lock poisoned";

// Embedding requests of warm-ups in flight at once. At start every dynamic-search server asks at
// the same moment; each request is a long wait with a thread of its own.
inline constexpr std::size_t kWarmUpsAtOnce = 4;

// The MCP servers whose tool-search embeddings are being warmed: one warm-up per server at a time,
// at most `kWarmUpsAtOnce` of them running, the others queued in order. A server asked for again
// while its warm-up runs (its tools may have changed since that one read them) is warmed once more
// after it.
struct ToolSearchWarmUps {
  std::set<std::int64_t> running;
  std::deque<std::int64_t> queued;  // waiting for a place
  std::set<std::int64_t> again;     // running, and asked for again
};

class ToolSearchState {
 public:
  PoisonableMutex<ToolSearchWarmUps> warm_ups;
};

// Starts the warm-up of a server that has been given a place; the warm-up leaves that place with
// leave_warm_up_place when it ends.
using StartWarmUp = std::function<void(std::int64_t server_id)>;

// The server's warm-up asked for: started with `start` in a free place, else queued, or noted for
// once more while one runs. A start that throws gives its place back (to the next queued server,
// started in turn) before the throw goes on: a place is never kept by a warm-up that never began.
void ask_for_warm_up(ToolSearchState& state, std::int64_t server_id, const StartWarmUp& start);

// The server's warm-up has ended: it leaves its place, behind the queue when it was asked for
// again meanwhile, and the place goes to the next queued server, started as above.
void leave_warm_up_place(ToolSearchState& state, std::int64_t server_id, const StartWarmUp& start);

// Queues the embedding warm-up of one server as a background task, unless one is queued already;
// while one runs, another follows it.
void schedule_tool_search_warm(Shell& shell, std::int64_t server_id);

}  // namespace nuvari
