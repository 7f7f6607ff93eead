/*
 * Sends a runtime child its configuration as a numbered JSON line, and reads and waits for the
 * child's replies. The generation number is the only link between the two directions, so a caller
 * that wants confirmation gives the same number to the send and to the wait. Sending alone
 * confirms no more than that the line was written.
 */
#include "application/desktop_runtime/runtime_control.h"

#include <limits>

#include "platform/process_launcher.h"

namespace nuvari {

std::optional<RuntimeAck> parse_runtime_ack(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view word = text.substr(0, colon);
  std::string_view number = text.substr(colon + 1);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t generation = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a 5 gives exactly the maximum and passes; a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (generation > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    generation = generation * 10 + digit;
  }
  return RuntimeAck{word != "applied", generation};
}

std::uint64_t take_next_generation(std::uint64_t& next_generation) {
  const std::uint64_t generation = next_generation;
  if (next_generation != std::numeric_limits<std::uint64_t>::max()) ++next_generation;
  return generation;
}

Result<void> send_runtime_control_message(int control_fd, const FreeJson& runtime, std::uint64_t generation,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  const FreeJson message = {{"generation", generation}, {"runtime", runtime}};
  if (control_fd < 0 || !write_all(control_fd, write_json(message) + "\n", deadline)) {
    return fail(std::string(kRuntimeSendFailed));
  }
  return {};
}

Result<void> await_runtime_ack(RuntimeAckChannel::Receiver& acks, std::uint64_t generation,
                               std::chrono::steady_clock::time_point deadline, const EndSignal& end) {
  for (;;) {
    auto ack = acks.receive_until(deadline, end);
    if (ack.receipt == Receipt::kEnded) return fail(std::string(kApplicationEnding));
    // A passed deadline and a closed channel both arrive without a value, so they share this
    // message.
    if (!ack.value) return fail(std::string(kRuntimeAckTimedOut));
    // The deadline is a fixed point in time, so skipping stale replies does not lengthen the wait.
    if (ack.value->generation != generation) continue;
    if (ack.value->failed) return fail(std::string(kRuntimeRejected));
    return {};
  }
}

}  // namespace nuvari
