/*
 * Checks the conversions between time points and text or milliseconds. Formatting writes UTC with
 * a numeric offset, parsing takes RFC 3339 texts with any offset back to UTC, and one case sends a
 * formatted time through the parser again. Most cases are measured from the fixed instant kBase.
 */
#include <gtest/gtest.h>

#include "support/time.h"

namespace nuvari {
namespace {

using namespace std::chrono;

// 2026-03-01T08:15:02 UTC.
const system_clock::time_point kBase = sys_days(2026y / March / 1) + 8h + 15min + 2s;

TEST(FormatDbTimestampTest, UsesTheFewestExactFractionDigits) {
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 100ns needs nine and gives
  // .000000100.
  const Case cases[] = {
      {0ns, "2026-03-01T08:15:02+00:00"},
      {500ms, "2026-03-01T08:15:02.500+00:00"},
      {1us, "2026-03-01T08:15:02.000001+00:00"},
      {100ns, "2026-03-01T08:15:02.000000100+00:00"},
      {123456700ns, "2026-03-01T08:15:02.123456700+00:00"},
      {999999999ns, "2026-03-01T08:15:02.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // The cast is needed because the clock's tick may be coarser than a nanosecond, and then there
    // is no implicit conversion.
    EXPECT_EQ(format_db_timestamp(kBase + duration_cast<system_clock::duration>(c.offset)), c.text);
  }
  EXPECT_EQ(format_db_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // Before the epoch the seconds round down: -1ms is second -1 plus 999ms.
  EXPECT_EQ(format_db_timestamp(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59.999+00:00");
}

TEST(FormatDbTimestampTest, SortsInTimeOrderAsText) {
  const auto a = format_db_timestamp(kBase);
  const auto b = format_db_timestamp(kBase + 1ms);
  const auto c = format_db_timestamp(kBase + 1s);
  // The whole second has a plus sign where the other has a point, and plus sorts before the point
  // in ASCII.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(ParseRfc3339Test, AcceptsTheGrammarAndConvertsToUtc) {
  struct Case {
    const char* text;
    system_clock::time_point instant;
  };
  // Offsets are subtracted: 17:15 at +09:00 and 03:45 at -04:30 are both 08:15 UTC. Fraction
  // digits after the ninth are dropped.
  const Case cases[] = {
      {"2026-03-01T08:15:02+00:00", kBase},
      {"2026-03-01T08:15:02Z", kBase},
      {"2026-03-01t08:15:02z", kBase},
      {"2026-03-01 08:15:02+00:00", kBase},
      {"2026-03-01T17:15:02+09:00", kBase},
      {"2026-03-01T03:45:02-04:30", kBase},
      {"2026-03-01T08:15:02.5Z", kBase + 500ms},
      {"2026-03-01T08:15:02.123456789123Z", kBase + 123456789ns},
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
  EXPECT_EQ(parse_rfc3339(format_db_timestamp(kBase + 123us)), kBase + 123us);
  // An instant outside the clock's range gives its nearest end instead of an overflow.
  EXPECT_EQ(parse_rfc3339("2999-01-01T00:00:00Z"), system_clock::time_point::max());
  EXPECT_EQ(parse_rfc3339("1000-01-01T00:00:00Z"), system_clock::time_point::min());
  EXPECT_EQ(parse_rfc3339("2262-01-01T00:00:00Z"), sys_days(2262y / January / 1));
}

TEST(ParseRfc3339Test, RefusesMalformedTexts) {
  for (const char* text :
       {"", "2026-03-01", "2026-03-01T08:15:02", "2026-03-01X08:15:02Z", "2026-3-01T08:15:02Z",
        "2026-03-01T08:15:02.Z", "2026-03-01T08:15:02+0900", "2026-03-01T08:15:02+24:00",
        "2026-02-30T08:15:02Z", "2026-13-01T08:15:02Z", "2026-03-01T24:00:00Z",
        "2026-03-01T08:60:00Z", "2026-03-01T08:15:02Z ", " 2026-03-01T08:15:02Z",
        "2026-03-01T08:15:02+00:00x", "２０２６-03-01T08:15:02Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(UnixMillisTest, RoundsDown) {
  EXPECT_EQ(unix_millis(system_clock::time_point{} + 1999us), 1);
  // Division that rounds towards zero would give 0 here.
  EXPECT_EQ(unix_millis(system_clock::time_point{} - 1us), -1);
}

}  // namespace
}  // namespace nuvari
