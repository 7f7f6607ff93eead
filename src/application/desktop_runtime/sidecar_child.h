#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "application/desktop_runtime/runtime_control.h"
#include "platform/process_launcher.h"
#include "support/channel.h"
#include "support/json_writer.h"
#include "support/result.h"

// One HTTP runtime child: its start on the agent's listening socket, its configuration and whether
// it can still take one.
namespace nuvari {

// The running HTTP runtime child with its two channels from the error-stream reader.
struct McpHttpSidecar {
  std::unique_ptr<ChildProcess> child;
  RuntimeAckChannel::Receiver acks;
  Channel<bool>::Receiver ready;
  // The last configuration this child acknowledged as applied; null until then.
  FreeJson last_applied_runtime;
  std::uint64_t next_generation = 1;
  // Which of the state's starts this child is: its reader reports the child's end under it.
  std::uint64_t start_number = 0;
  // Cleared when the agent stops the child itself, or gives up starting it again: only a child
  // that ends on its own is started again at once.
  bool restart_when_ended = true;
  // The restarts in a row that led to this child, and when it started.
  unsigned restarts_in_row = 0;
  std::chrono::steady_clock::time_point started_at{};
};

// What a child is started with besides its configuration.
struct SidecarChildStart {
  int listener = -1;  // the agent's listening socket, which the child serves
  std::uint16_t port = 0;
  std::uint64_t start_number = 0;
  unsigned restarts_in_row = 0;
  // The reader sends `start_number` here when the child's error stream ends.
  Channel<std::uint64_t>::Sender ended;
};

// Starts the runtime child, configures it with `runtime` and waits until it serves the listening
// socket; a child that fails on the way is stopped.
Result<McpHttpSidecar> start_sidecar_child(SidecarChildStart start, const FreeJson& runtime);

// Sends `runtime` under the child's next generation and waits for its acknowledgement, the write
// and the wait sharing one 5 s budget.
Result<void> apply_runtime_generation(McpHttpSidecar& sidecar, const FreeJson& runtime);

// Whether the child can take no configuration any more: it has ended, or its error stream has.
bool sidecar_child_gone(McpHttpSidecar& sidecar);

}  // namespace nuvari
