#pragma once

#include <cstdint>
#include <limits>

namespace nuvari {

// a + b, held at the ends of the signed 64-bit range instead of wrapping: for a time plus a
// lifetime that came from outside.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace nuvari
