#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvari {

// RFC 3339 in UTC as the database and the logs store it: seconds, then a fraction only when the
// sub-second part is not zero (the fewest of 3, 6 or 9 digits that show it exactly), then "+00:00",
// never "Z". Fixed-width fields make these texts sort in time order.
std::string format_db_timestamp(std::chrono::system_clock::time_point instant);
// The present moment in that form.
std::string now_db_timestamp();

// An RFC 3339 date-time: date and time separated by "T", "t" or a space, any number of fraction
// digits (nanoseconds kept), offset "Z", "z" or ±hh:mm; converted to UTC. Nothing when malformed.
// Instants outside the clock's range (after 2262) saturate to its maximum or minimum.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Whole milliseconds since the Unix epoch (UTC), rounded down.
std::int64_t unix_millis(std::chrono::system_clock::time_point instant);

}  // namespace nuvari
