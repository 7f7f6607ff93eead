#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/channel.h"
#include "support/json_writer.h"
#include "support/result.h"

// The runtime child's control protocol: configurations go down its input as one JSON line each,
// each numbered by a generation, and the child acknowledges each on its error stream.
namespace nuvari {

inline constexpr std::string_view kRuntimeSendFailed = "MCP runtime control channelへの送信に失敗しました";
inline constexpr std::string_view kRuntimeAckTimedOut = "MCP runtime更新の確認が5秒以内に完了しませんでした";
inline constexpr std::string_view kRuntimeRejected = "MCP runtimeの検証に失敗しました";

// The time a child has to take a configuration and acknowledge it.
inline constexpr std::chrono::seconds kRuntimeAckBudget{5};

// One acknowledgement: `failed` is false only for the word "applied".
struct RuntimeAck {
  bool failed = true;
  std::uint64_t generation = 0;
  bool operator==(const RuntimeAck&) const = default;
};

using RuntimeAckChannel = Channel<RuntimeAck>;

// The acknowledgement after the marker: "{word}:{generation}", split at the first colon, the
// generation an optional "+" and decimal digits (leading zeros allowed) up to 2^64 - 1.
std::optional<RuntimeAck> parse_runtime_ack(std::string_view text);

// The generation to send now; the counter then moves on, except at its maximum, where it stays.
std::uint64_t take_next_generation(std::uint64_t& next_generation);

// Writes {"generation":G,"runtime":{...}} and a line feed to the child's input, all of it before
// `deadline` when given; a stuck or gone child gives kRuntimeSendFailed.
Result<void> send_runtime_control_message(int control_fd, const FreeJson& runtime, std::uint64_t generation,
                                          std::optional<std::chrono::steady_clock::time_point> deadline);

// Waits for the acknowledgement of `generation`, dropping stale ones; the channel closing (the
// child's error stream ended) ends the wait at once, and `end` tripping ends it with
// kApplicationEnding.
Result<void> await_runtime_ack(RuntimeAckChannel::Receiver& acks, std::uint64_t generation,
                               std::chrono::steady_clock::time_point deadline, const EndSignal& end);

}  // namespace nuvari
