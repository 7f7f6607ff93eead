#include "support/single_flight_gate.h"

#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace nuvari {
namespace {

// A run whose cycles (counted from 1) see another caller arrive during those of `asked_during`,
// each on a thread of its own, and throw in those of `throws_in`.
struct GateRun {
  const char* name;
  std::set<int> asked_during;
  std::set<int> throws_in;
  int cycles;                         // the cycles the holder runs
  std::optional<std::string> thrown;  // what goes on to the holder, or nothing
};

TEST(SingleFlightGate, EveryCycleAskedForRunsAndTheFirstThrowGoesOnAfterThem) {
  const GateRun runs[] = {
      {"a request during a cycle that throws runs its cycle", {1}, {1}, 2, "cycle 1"},
      {"a throw with nothing asked for ends the run at once", {}, {1}, 1, "cycle 1"},
      {"requests during cycles that end well give one more each", {1, 2}, {}, 3, std::nullopt},
      {"when the asked-for cycle throws too, the first throw goes on", {1}, {1, 2}, 2, "cycle 1"},
      {"the asked-for cycle's throw goes on after a first that ended well", {1}, {2}, 2, "cycle 2"},
      {"a request during a throwing asked-for cycle runs its cycle", {1, 2}, {1, 2}, 3, "cycle 1"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    SingleFlightGate gate;
    int cycles = 0;
    int others_cycles = 0;
    const auto cycle = [&] {
      const int number = ++cycles;
      if (run.asked_during.contains(number)) {
        // The other caller returns at once, leaving its cycle to the holder.
        auto other = std::async(std::launch::async, [&] { return gate.run([&] { ++others_cycles; }); });
        EXPECT_FALSE(other.get());
      }
      if (run.throws_in.contains(number)) throw std::runtime_error("cycle " + std::to_string(number));
    };
    std::optional<std::string> thrown;
    try {
      EXPECT_TRUE(gate.run(cycle));
    } catch (const std::runtime_error& error) {
      thrown = error.what();
    }
    EXPECT_EQ(cycles, run.cycles);
    EXPECT_EQ(thrown, run.thrown);
    EXPECT_EQ(others_cycles, 0);

    // The run has ended: the next caller runs a cycle of its own.
    int later = 0;
    EXPECT_TRUE(gate.run([&] { ++later; }));
    EXPECT_EQ(later, 1);
  }
}

}  // namespace
}  // namespace nuvari
