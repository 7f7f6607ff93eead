/*
 * Checks how a control message goes out to a runtime child and how the child's answer comes back.
 * A message is one JSON line carrying a generation number, written to a pipe; the answer is text
 * parsed into a refusal flag and a generation. Parsed answers pass through a channel to a wait
 * that ends on the matching generation, a deadline, a closed channel or the application's end
 * signal. The tests stand in for the child with a local channel or pipe.
 */
#include "application/desktop_runtime/runtime_control.h"

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_launcher.h"

namespace nuvari {
namespace {

using std::chrono::steady_clock;

// The text splits at its first colon. Only the exact word "applied" before it means acceptance;
// another word, even an empty one, is a refusal. The rest must be one whole number, so
// "applied:7:8" fails on "7:8" and gives no answer at all, not a refusal.
TEST(RuntimeAckTest, ParsesTheWordAndTheGenerationAfterTheMarker) {
  struct Case {
    const char* text;
    std::optional<RuntimeAck> ack;
  };
  const Case cases[] = {
      {"applied:7", RuntimeAck{false, 7}},
      {"applied:+7", RuntimeAck{false, 7}},
      {"applied:007", RuntimeAck{false, 7}},
      {"rejected:7", RuntimeAck{true, 7}},
      {":7", RuntimeAck{true, 7}},
      {"Applied:7", RuntimeAck{true, 7}},
      {"applied :7", RuntimeAck{true, 7}},
      {"applied:18446744073709551615", RuntimeAck{false, std::numeric_limits<std::uint64_t>::max()}},
      {"applied:18446744073709551616", std::nullopt},
      {"applied:99999999999999999999", std::nullopt},
      {"applied:7:8", std::nullopt},
      {"applied: 7", std::nullopt},
      {"applied:-7", std::nullopt},
      {"applied:+", std::nullopt},
      {"applied:-", std::nullopt},
      {"applied:++7", std::nullopt},
      {"applied:", std::nullopt},
      {"applied", std::nullopt},
      {"x:1:applied", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runtime_ack(c.text), c.ack) << c.text;
}

TEST(RuntimeGenerationTest, CountsUpAndStaysAtTheMaximum) {
  std::uint64_t next = 1;
  EXPECT_EQ(take_next_generation(next), 1u);
  EXPECT_EQ(take_next_generation(next), 2u);
  EXPECT_EQ(next, 3u);
  // At the maximum the counter stays put instead of wrapping to 0, so from there on the same
  // generation is handed out repeatedly.
  next = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(take_next_generation(next), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(next, std::numeric_limits<std::uint64_t>::max());
}

TEST(RuntimeAckWaitTest, StaleAcknowledgementsAreDroppedAndTheOwnOneDecides) {
  auto [sender, receiver] = RuntimeAckChannel::make();
  EndSignal end;
  // Far enough off that the first two waits must be decided by what was sent, not by the clock.
  const auto far = steady_clock::now() + std::chrono::hours(1);
  sender.send({false, 6});
  sender.send({false, 7});
  EXPECT_TRUE(await_runtime_ack(receiver, 7, far, end));
  sender.send({false, 8});
  sender.send({true, 9});
  // Generation 8 is discarded although it was applied; 9 matches, and its flag turns the result
  // into an error.
  auto refused = await_runtime_ack(receiver, 9, far, end);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRuntimeRejected);
  // Only a stale one: the wait goes on until its deadline.
  sender.send({false, 9});
  auto late = await_runtime_ack(receiver, 10, steady_clock::now() + std::chrono::milliseconds(50), end);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kRuntimeAckTimedOut);
}

TEST(RuntimeAckWaitTest, TheReaderEndingEndsTheWaitAtOnce) {
  auto [sender, receiver] = RuntimeAckChannel::make();
  // The optional lets the thread destroy the sender while the wait is running, which closes the
  // channel.
  std::optional<RuntimeAckChannel::Sender> reader(std::move(sender));
  EndSignal end;
  std::thread ending([&] { reader.reset(); });
  // An hour's deadline: only the closed channel can end this wait.
  auto waited = await_runtime_ack(receiver, 1, steady_clock::now() + std::chrono::hours(1), end);
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a joinable
  // thread terminates the process.
  ending.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), kRuntimeAckTimedOut);
}

TEST(RuntimeAckWaitTest, TheApplicationEndingEndsAWaitForAChildThatNeverAnswers) {
  auto [sender, receiver] = RuntimeAckChannel::make();
  EndSignal end;
  sender.send({false, 4});  // a stale one only
  std::thread quitting([&] { end.trip(); });
  // An hour's deadline and a sender kept: only the end signal can end this wait.
  auto waited = await_runtime_ack(receiver, 5, steady_clock::now() + std::chrono::hours(1), end);
  quitting.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), kApplicationEnding);
}

class ControlMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As at the agent's entry: a write to a gone reader is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    // Non-blocking, so a write to a full pipe returns with EAGAIN instead of hanging past the
    // deadline.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = UniqueFd(fds[0]);
    write_end_ = UniqueFd(fds[1]);
  }
  UniqueFd read_end_;
  UniqueFd write_end_;
};

TEST_F(ControlMessageTest, IsOneCompactLineWithTheGenerationFirstAndSortedRuntimeKeys) {
  const FreeJson runtime = {{"tools", FreeJson::array()}, {"configs", {1}}, {"name", "ü"}};
  ASSERT_TRUE(send_runtime_control_message(write_end_.get(), runtime, 7, std::nullopt));
  char buffer[256];
  const auto count = ::read(read_end_.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, count), "{\"generation\":7,\"runtime\":{\"configs\":[1],\"name\":\"ü\",\"tools\":[]}}\n");
}

TEST_F(ControlMessageTest, AGoneOrStuckChildIsASendFailure) {
  // 1 MiB, well above the 64 KiB a Linux pipe holds by default.
  const FreeJson big = {{"blob", std::string(1 << 20, 'x')}};
  // Nobody reads: the pipe fills and the deadline ends the write.
  auto stuck = send_runtime_control_message(write_end_.get(), big, 1,
                                            steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), kRuntimeSendFailed);
  read_end_.reset();
  // With no deadline given, the failure has to come from the closed read end, which makes the
  // write fail with EPIPE.
  auto gone = send_runtime_control_message(write_end_.get(), FreeJson::object(), 2, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kRuntimeSendFailed);
}

}  // namespace
}  // namespace nuvari
