#include "platform/testing/settable_clock.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

TEST(SettableClock, StandsStillUntilMoved) {
  SettableClock clock;
  const auto wall = clock.now();
  const auto steady = clock.steady_now();
  EXPECT_EQ(clock.now(), wall);
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(clock.now() - wall, std::chrono::seconds(61));
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::seconds(61));
  clock.set(wall - std::chrono::hours(1));
  EXPECT_EQ(clock.now(), wall - std::chrono::hours(1));
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::seconds(61));
}

TEST(SystemClock, FollowsTheMachine) {
  const auto before = std::chrono::system_clock::now();
  const auto reading = system_clock().now();
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, std::chrono::system_clock::now());
  const auto steady_reading = system_clock().steady_now();
  EXPECT_LE(steady_reading, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace nuvari
