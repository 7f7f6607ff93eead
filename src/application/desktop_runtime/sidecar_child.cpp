/*
 * Brings up one runtime child on a listening socket handed to it, gives it configurations and
 * judges whether it can still take one. Configurations go out over the child's stdin, while a
 * detached thread reads its error stream and feeds two channels, one for acknowledgements and one
 * for the news that it listens. A start therefore needs the reader running before it sends the
 * first configuration, and only then waits for the child to listen. Once the stream has ended, the
 * same thread reports the child's start number.
 */
#include "application/desktop_runtime/sidecar_child.h"

#include "application/desktop_runtime/runtime_launch.h"
#include "application/desktop_runtime/runtime_port.h"
#include "application/desktop_runtime/runtime_stream.h"
#include "infrastructure/logging/log.h"
#include "support/long_wait.h"
#include "support/start_thread.h"

namespace nuvari {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kReadyWait = std::chrono::seconds(5);
constexpr std::string_view kStartFailed = "MCP HTTP sidecarを起動できませんでした: ";
constexpr std::string_view kNoStderr = "MCP HTTP sidecarのstderrを取得できませんでした";
constexpr std::string_view kNoControlChannel = "MCP HTTP sidecarのcontrol channelを取得できませんでした";

// The arrival of a value counts, not the bool it carries. A wait that runs out and a channel
// closed without a value give the same message.
Result<void> wait_for_sidecar_listening(Channel<bool>::Receiver& ready, std::uint16_t port) {
  const auto listening = ready.receive_until(SteadyClock::now() + kReadyWait, application_end());
  if (listening.receipt == Receipt::kEnded) return fail(std::string(kApplicationEnding));
  if (!listening.value) return fail("MCP HTTP sidecar did not listen on " + runtime_endpoint(port));
  return {};
}

}  // namespace

Result<McpHttpSidecar> start_sidecar_child(SidecarChildStart start, const FreeJson& runtime) {
  auto paths = resolve_runtime_paths();
  if (!paths) return fail(paths.error());
  const auto log_directory = log_directory_or_working_folder();
  auto child = launch_runtime(*paths,
                              {"NUVARI_MCP_HTTP_SERVER=1",
                               "NUVARI_MCP_HTTP_LISTEN_FD=" + std::to_string(kPassedDescriptor)},
                              false, kStartFailed, start.listener);
  if (!child) return fail(child.error());
  // From here on, dropping the child object stops the child.
  UniqueFd errors = (*child)->take_stderr();
  if (!errors) return fail(std::string(kNoStderr));
  if ((*child)->stdin_fd() < 0) return fail(std::string(kNoControlChannel));

  auto [ack_sender, ack_receiver] = RuntimeAckChannel::make();
  auto [ready_sender, ready_receiver] = Channel<bool>::make();
  // The thread gets its stream, senders and directory by value, so it can be detached and outlive
  // this call.
  auto reader = start_thread(
      [number = start.start_number](UniqueFd stream, RuntimeAckChannel::Sender acks,
                                    Channel<bool>::Sender ready, std::filesystem::path directory,
                                    Channel<std::uint64_t>::Sender child_ended) {
        read_http_sidecar_stderr(std::move(stream), std::move(acks), std::move(ready),
                                 std::move(directory));
        // Sent after a failed start too: the supervisor compares the number with the child in the
        // slot, so the report of a replaced or never stored child does nothing.
        child_ended.send(number);
      },
      std::move(errors), std::move(ack_sender), std::move(ready_sender), log_directory,
      std::move(start.ended));
  if (!reader) return fail(reader.error());
  reader->detach();
  McpHttpSidecar sidecar{.child = std::move(*child),
                         .acks = std::move(ack_receiver),
                         .ready = std::move(ready_receiver),
                         .last_applied_runtime = nullptr,
                         .next_generation = 1,
                         .start_number = start.start_number,
                         .restart_when_ended = true,
                         .restarts_in_row = start.restarts_in_row,
                         .started_at = SteadyClock::now()};

  // This step and the next have 5 s each, so a start can hold its caller for about 10 s.
  if (auto applied = apply_runtime_generation(sidecar, runtime); !applied) return fail(applied.error());
  if (auto listening = wait_for_sidecar_listening(sidecar.ready, start.port); !listening)
    return fail(listening.error());
  append_launcher_log(log_directory,
                      "[INFO] MCP HTTP sidecar listening on " + runtime_endpoint(start.port));
  return sidecar;
}

Result<void> apply_runtime_generation(McpHttpSidecar& sidecar, const FreeJson& runtime) {
  // Taken before the write, so that a failed attempt uses up its number and its late
  // acknowledgement cannot pass for the next one's.
  const std::uint64_t generation = take_next_generation(sidecar.next_generation);
  const auto deadline = SteadyClock::now() + kRuntimeAckBudget;
  if (auto sent = send_runtime_control_message(sidecar.child->stdin_fd(), runtime, generation, deadline); !sent) {
    return sent;
  }
  if (auto acknowledged = await_runtime_ack(sidecar.acks, generation, deadline, application_end()); !acknowledged) {
    return acknowledged;
  }
  // Set only after the acknowledgement, as the supervisor starts an ended child again with this
  // value.
  sidecar.last_applied_runtime = runtime;
  return {};
}

bool sidecar_child_gone(McpHttpSidecar& sidecar) {
  if (sidecar.child->ended()) return true;
  // Acknowledgements still queued are stale by now; only whether the stream ended counts.
  for (;;) {
    // A deadline of now polls without waiting: an empty queue or the application's end answers
    // false, a closed channel true. As this drops queued acknowledgements, it must not run while
    // apply_runtime_generation waits for one.
    const auto next = sidecar.acks.receive_until(SteadyClock::now(), application_end());
    if (next.receipt != Receipt::kValue) return next.receipt == Receipt::kClosed;
  }
}

}  // namespace nuvari
