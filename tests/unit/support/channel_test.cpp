#include "support/channel.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace nuvari {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each case waits with an hour's deadline unless it means the deadline to pass, so a wait that
// misses its own way out does not end at all.
TEST(ChannelReceiveTest, AWaitWatchingAnEndSignalSaysWhyItEnded) {
  struct Case {
    const char* name;
    bool send;
    bool close;
    bool trip;
    bool short_deadline;
    Receipt receipt;
  };
  const Case cases[] = {
      {"a value", true, false, false, false, Receipt::kValue},
      {"a queued value before the end", true, false, true, false, Receipt::kValue},
      {"a queued value before the close", true, true, false, false, Receipt::kValue},
      {"closed and empty", false, true, false, false, Receipt::kClosed},
      {"never answers, the end trips", false, false, true, false, Receipt::kEnded},
      {"never answers, the deadline passes", false, false, false, true, Receipt::kDeadlinePassed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = Channel<std::string>::make();
    std::optional<Channel<std::string>::Sender> held(std::move(sender));
    EndSignal end;
    if (c.send) held->send("listening");
    // The close and the trip come from another thread while the receiver may already wait.
    std::thread other([&] {
      if (c.close) held.reset();
      if (c.trip) end.trip();
    });
    const auto deadline = steady_clock::now() + (c.short_deadline ? milliseconds(30) : hours(1));
    const auto received = receiver.receive_until(deadline, end);
    other.join();
    EXPECT_EQ(received.receipt, c.receipt);
    EXPECT_EQ(received.value.has_value(), c.receipt == Receipt::kValue);
    if (received.value) {
      EXPECT_EQ(*received.value, "listening");
    }
  }
}

TEST(ChannelReceiveTest, AClosedChannelAnswersEachWaitAtOnceAfterItsQueue) {
  auto [sender, receiver] = Channel<int>::make();
  EndSignal end;
  {
    auto last = std::move(sender);
    last.send(1);
  }
  EXPECT_EQ(receiver.receive_until(steady_clock::now() + hours(1), end).value, 1);
  // Closed and empty: every further wait ends at once as closed, neither waiting nor timing out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(receiver.receive_until(steady_clock::now() + hours(1), end).receipt,
              Receipt::kClosed);
    EXPECT_EQ(receiver.receive_until(steady_clock::now() + hours(1)), std::nullopt);
  }
}

}  // namespace
}  // namespace nuvari
