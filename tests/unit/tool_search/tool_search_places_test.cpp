#include <cstdint>
#include <deque>
#include <new>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "application/tool_search/tool_search_state.h"

namespace nuvari::testing {
namespace {

// The warm-ups a start began, in order; a start for a server of `throwing` throws instead, as a
// task pool that cannot take one more task does.
class RecordedStarts {
 public:
  std::set<std::int64_t> throwing;
  std::vector<std::int64_t> started;

  StartWarmUp start() {
    return [this](std::int64_t server_id) {
      if (throwing.contains(server_id)) throw std::bad_alloc();
      started.push_back(server_id);
    };
  }
};

ToolSearchWarmUps places_of(ToolSearchState& state) {
  auto warm_ups = state.warm_ups.lock(kToolSearchStatePoisoned);
  if (!warm_ups) {
    ADD_FAILURE() << warm_ups.error();
    return {};
  }
  return **warm_ups;
}

// As many starts as there are places, each throwing: every place is free again, and the next
// server asked for is warmed at once.
TEST(ToolSearchPlaces, AStartThatThrowsLeavesItsPlaceFree) {
  ToolSearchState state;
  RecordedStarts starts;
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(kWarmUpsAtOnce); ++id) {
    starts.throwing.insert(id);
    EXPECT_THROW(ask_for_warm_up(state, id, starts.start()), std::bad_alloc) << id;
  }
  EXPECT_TRUE(places_of(state).running.empty());

  ask_for_warm_up(state, 10, starts.start());
  EXPECT_EQ(starts.started, std::vector<std::int64_t>{10});
  EXPECT_EQ(places_of(state).running, std::set<std::int64_t>{10});
  EXPECT_TRUE(places_of(state).queued.empty());
}

// A warm-up that ends gives its place to the first queued server; when that one's start throws,
// the place goes on to the next queued server, and the throw to the warm-up that ended.
TEST(ToolSearchPlaces, AQueuedServerWhoseStartThrowsPassesThePlaceOn) {
  ToolSearchState state;
  RecordedStarts starts;
  const auto first_queued = static_cast<std::int64_t>(kWarmUpsAtOnce) + 1;
  for (std::int64_t id = 1; id <= first_queued + 1; ++id) ask_for_warm_up(state, id, starts.start());
  ASSERT_EQ(starts.started.size(), kWarmUpsAtOnce);
  ASSERT_EQ(places_of(state).queued, (std::deque<std::int64_t>{first_queued, first_queued + 1}));

  starts.throwing.insert(first_queued);
  EXPECT_THROW(leave_warm_up_place(state, 1, starts.start()), std::bad_alloc);
  EXPECT_EQ(starts.started.back(), first_queued + 1);
  auto places = places_of(state);
  EXPECT_FALSE(places.running.contains(first_queued));
  EXPECT_EQ(places.running.size(), kWarmUpsAtOnce);
  EXPECT_TRUE(places.queued.empty());

  // Asked for again, the server whose start threw is warmed once a place is free.
  starts.throwing.clear();
  ask_for_warm_up(state, first_queued, starts.start());
  EXPECT_EQ(places_of(state).queued, std::deque<std::int64_t>{first_queued});
  leave_warm_up_place(state, 2, starts.start());
  EXPECT_EQ(starts.started.back(), first_queued);
}

}  // namespace
}  // namespace nuvari::testing
