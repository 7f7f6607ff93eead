/*
 * Converts between clock instants and RFC 3339 text, holding no state between calls. Parsing walks
 * the text once with a position that the two small readers advance only on success. It settles the
 * grammar first, then the ranges, and finally computes the instant in whole seconds before adding
 * the fraction. Formatting splits the instant into a UTC day and a time of day.
 */
#include "support/time.h"

#include <cstdio>

namespace nuvari {
namespace {

using namespace std::chrono;

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_db_timestamp(system_clock::time_point instant) {
  const auto nanos = duration_cast<nanoseconds>(instant.time_since_epoch());
  // floor rounds towards the past, which keeps the time of day from going negative before 1970:
  // one nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999, not a negative time on
  // 1970-01-01.
  const auto day = floor<days>(sys_time<nanoseconds>(nanos));
  const year_month_day date(day);
  const hh_mm_ss time(sys_time<nanoseconds>(nanos) - day);
  const long long fraction = time.subseconds().count();

  char buffer[48];
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
      static_cast<long long>(time.seconds().count()));
  // The coarsest unit that divides the fraction wins: 500,000,000 ns prints .500, 1,500,000 ns
  // prints .001500 and 1 ns prints .000000001. Zero divides evenly by everything, so it is
  // excluded explicitly to print no fraction.
  if (fraction % 1'000'000 == 0 && fraction != 0) {
    length +=
        std::snprintf(buffer + length, sizeof buffer - length, ".%03lld", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0 && fraction != 0) {
    length += std::snprintf(buffer + length, sizeof buffer - length, ".%06lld", fraction / 1'000);
  } else if (fraction != 0) {
    length += std::snprintf(buffer + length, sizeof buffer - length, ".%09lld", fraction);
  }
  return std::string(buffer, static_cast<std::size_t>(length)) + "+00:00";
}

std::string now_db_timestamp() { return format_db_timestamp(system_clock::now()); }

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto y = read_digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  const auto mo = read_digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  const auto d = read_digits(text, pos, 2);
  if (!d || pos >= text.size()) return std::nullopt;
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  const auto h = read_digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  const auto mi = read_digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  const auto s = read_digits(text, pos, 2);
  if (!s) return std::nullopt;

  long long fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // a long fraction from overflowing.
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500,000,000.
    for (std::size_t i = digits; i < 9; ++i) fraction *= 10;
  }

  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  const char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
    offset_minutes = 0;
  } else if (zone == '+' || zone == '-') {
    const auto oh = read_digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    const auto om = read_digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:00 at +02:30
    // gives 150 minutes and becomes 09:30 UTC.
    offset_minutes = (zone == '+' ? 1 : -1) * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  // Anything left after the offset, even a space, makes the text malformed.
  if (pos != text.size()) return std::nullopt;

  // Building the date checks nothing; ok() below is what refuses month 13 or 30 February.
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  // A leap second (60) is allowed by the grammar and lands on the next minute's first second.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  // The sum is made in seconds, which can hold any four-digit year. In nanoseconds it could
  // overflow before the range test below.
  const sys_seconds whole =
      sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - minutes(offset_minutes);
  // The clock's nanosecond range ends in 2262; later (or much earlier) instants saturate, which
  // keeps every comparison with a representable time right.
  constexpr auto kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (whole.time_since_epoch() > kLimit) return system_clock::time_point::max();
  if (whole.time_since_epoch() < -kLimit) return system_clock::time_point::min();
  // The fraction is under one second, so the one-second margin in kLimit keeps this addition
  // within range.
  return time_point_cast<system_clock::duration>(whole) +
         duration_cast<system_clock::duration>(nanoseconds(fraction));
}

std::int64_t unix_millis(system_clock::time_point instant) {
  // floor, unlike duration_cast, also rounds down before the epoch: -1 ns gives -1, not 0.
  return floor<milliseconds>(instant.time_since_epoch()).count();
}

}  // namespace nuvari
