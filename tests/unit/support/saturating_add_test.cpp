/*
 * Checks that a 64-bit signed sum stops at the end of the range instead of overflowing.
 */
#include "support/saturating_add.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingAdd, HoldsAtTheEndsOfTheRange) {
  // kMax - 1 plus 5 would pass the end by 4 and is held at kMax, while kMax plus kMin is exactly
  // -1 and needs no limit.
  const struct {
    std::int64_t a;
    std::int64_t b;
    std::int64_t sum;
  } cases[] = {
      {100, 20, 120},        {100, -200, -100},     {kMax - 1, 1, kMax}, {kMax - 1, 5, kMax},
      {kMin + 1, -5, kMin},  {kMax, kMax, kMax},    {kMin, kMin, kMin},  {kMax, kMin, -1},
      {-100, kMin, kMin},    {100, kMax, kMax},     {0, kMin, kMin},     {-1, kMax, kMax - 1},
  };
  for (const auto& row : cases) EXPECT_EQ(saturating_add(row.a, row.b), row.sum) << row.a << " + " << row.b;
}

}  // namespace
}  // namespace nuvari
