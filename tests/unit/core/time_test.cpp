/*
 * Checks UTC instants against literal values: formatting as RFC 3339 text, parsing that text back,
 * arithmetic at the ends of the range, and the clocks that supply the current instant. Instants
 * are built from Unix seconds and nanoseconds, so an expected value does not depend on the parser
 * under test. Formatting and parsing are pinned separately first and then joined in a round trip,
 * which would not notice an error that both sides share. The representable range runs from the
 * start of year 0000 to the last nanosecond of year 9999.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace brisel::time {
namespace {

using namespace std::chrono_literals;

// The two parts are added, so an instant before 1970 can be written as a negative second plus a
// positive fraction: at(-1, 999'000'000) is one millisecond before the epoch. A negative nanos
// value borrows from the seconds.
UtcTime at(std::int64_t seconds, std::int64_t nanos = 0) { return UtcTime::from_unix_seconds(seconds, nanos); }

TEST(Time, FormatsUtcWithTheRequestedOffsetAndFraction) {
  constexpr std::int64_t t = 1767323045;  // 2026-01-02T03:04:05Z
  struct Case {
    UtcTime time;
    Rfc3339Style style;
    const char* text;
  };
  // An empty style means "+00:00" and the shortest fraction that loses nothing, in groups of three
  // digits: none, 3, 6 or 9. So 100'000'000 ns prints as .100 and 1 ns needs all nine digits. A
  // fixed fraction cuts instead of rounding: 123'456'789 ns in micros stays .123456, not .123457.
  const Case cases[] = {
      {at(0), {}, "1970-01-01T00:00:00+00:00"},
      {at(t), {}, "2026-01-02T03:04:05+00:00"},
      {at(t, 100'000'000), {}, "2026-01-02T03:04:05.100+00:00"},
      {at(t, 123'456'000), {}, "2026-01-02T03:04:05.123456+00:00"},
      {at(t, 123'456'789), {}, "2026-01-02T03:04:05.123456789+00:00"},
      {at(t, 1), {}, "2026-01-02T03:04:05.000000001+00:00"},
      {at(t, 123'456'789), {Offset::z, Fraction::millis}, "2026-01-02T03:04:05.123Z"},
      {at(t, 123'456'789), {Offset::z, Fraction::micros}, "2026-01-02T03:04:05.123456Z"},
      {at(t, 123'456'789), {Offset::plus_zero, Fraction::none}, "2026-01-02T03:04:05+00:00"},
      {at(t), {Offset::z, Fraction::nanos}, "2026-01-02T03:04:05.000000000Z"},
      {at(-1, 999'000'000), {}, "1969-12-31T23:59:59.999+00:00"},
      {at(951782400), {Offset::z}, "2000-02-29T00:00:00Z"},
      {UtcTime::earliest(), {Offset::z}, "0000-01-01T00:00:00Z"},
      {UtcTime::latest(), {Offset::z}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.time, c.style), c.text);
}

TEST(Time, ParsesOffsetsAndSeparatorsIntoTheSameUtcInstant) {
  // The offset is subtracted to reach UTC: 05:34:05 at +02:30 is 03:04:05, and 22:04:05 on 1
  // January at -05:00 falls on 2 January. Digits past the ninth are accepted and dropped, so
  // .1200000009 is still 120'000'000 ns.
  const UtcTime expected = at(1767323045, 120'000'000);
  for (const char* text :
       {"2026-01-02T03:04:05.12Z", "2026-01-02t03:04:05.120z", "2026-01-02 03:04:05.120+00:00",
        "2026-01-02T05:34:05.12+02:30", "2026-01-01T22:04:05.1200000000-05:00", "2026-01-02T03:04:05.1200000009Z"}) {
    auto parsed = parse_rfc3339(text);
    // Stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  // A leap second counts as the first second of the next minute.
  EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z"), parse_rfc3339("2017-01-01T00:00:00Z"));
}

TEST(Time, FormattedTextParsesBackToTheSameInstant) {
  // at(-86401, 500'000'000) is half a second before 1969-12-31, which covers a fraction on a
  // negative second. The 250'000 ns case needs six digits (.000250).
  for (UtcTime t : {at(0), at(1767323045, 1), at(1767323045, 999'999'999), at(-86401, 500'000'000),
                    at(4102444800, 250'000), UtcTime::earliest(), UtcTime::latest()}) {
    for (Offset offset : {Offset::plus_zero, Offset::z}) {
      std::string text = format_rfc3339(t, {offset, Fraction::shortest});
      // A failed parse holds no value and so cannot equal t, which makes a separate success check
      // unnecessary.
      EXPECT_EQ(parse_rfc3339(text), t) << text;
    }
  }
}

TEST(Time, RefusesImpossibleDatesAndOtherLayouts) {
  // 2100 is divisible by 100 but not by 400, so it has no 29 February. Second 60 is allowed as a
  // leap second, but 61 is not. The two rows at the ends of the range have valid fields, yet their
  // offsets move the instant one minute before year 0000 or one minute past year 9999.
  for (const char* text : {"",
                           "2026-02-29T00:00:00Z",
                           "2100-02-29T00:00:00Z",
                           "2026-04-31T00:00:00Z",
                           "2026-13-01T00:00:00Z",
                           "2026-00-10T00:00:00Z",
                           "2026-01-00T00:00:00Z",
                           "2026-01-02T24:00:00Z",
                           "2026-01-02T12:60:00Z",
                           "2026-01-02T12:00:61Z",
                           "2026-01-02T03:04:05",
                           "2026-01-02T03:04:05+0200",
                           "2026-01-02T03:04:05+24:00",
                           "2026-01-02T03:04:05+02:60",
                           "2026-01-02T03:04:05.Z",
                           "2026-01-02T03:04Z",
                           "26-01-02T03:04:05Z",
                           "2026-1-02T03:04:05Z",
                           "2026-01-02X03:04:05Z",
                           " 2026-01-02T03:04:05Z",
                           "2026-01-02T03:04:05Z ",
                           "2026-01-02T03:04:05UTC",
                           "0000-01-01T00:00:00+00:01",
                           "9999-12-31T23:59:59-00:01",
                           "+2026-01-02T03:04:05Z"}) {
    // The quotes make the empty text and the stray spaces visible in a failure message.
    EXPECT_FALSE(parse_rfc3339(text)) << '"' << text << '"';
  }
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
  EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z"));
}

TEST(Time, MillisecondsRoundDownAndArithmeticSaturates) {
  EXPECT_EQ(at(1, 999'999'999).unix_ms(), 1999);
  // One nanosecond before the epoch rounds towards the past, giving -1; truncation towards zero
  // would give 0.
  EXPECT_EQ(at(0, -1).unix_ms(), -1);
  EXPECT_EQ(UtcTime::from_unix_ms(-1), at(-1, 999'000'000));
  EXPECT_EQ(UtcTime::from_unix_ms(1767323045123).unix_ms(), 1767323045123);
  EXPECT_EQ(at(10).plus(-1500ms), at(8, 500'000'000));
  EXPECT_EQ(at(10).plus_seconds(-1), at(9));
  // The nanosecond parts are 5 and 10, so the difference has to borrow: 2 s minus 5 ns.
  EXPECT_EQ(at(10, 5).since(at(8, 10)), 2s - 5ns);
  EXPECT_EQ(UtcTime::latest().plus(1s), UtcTime::latest());
  EXPECT_EQ(UtcTime::earliest().plus_seconds(-1), UtcTime::earliest());
  // The distance is nearly 10,000 years, while 64-bit nanoseconds reach about 292, so the result
  // stops at the minimum instead of overflowing.
  EXPECT_EQ(UtcTime::earliest().since(UtcTime::latest()), std::chrono::nanoseconds::min());
}

TEST(Time, ClocksShowTheWallClockOrWhatTheTestSets) {
  // The wall clock has no fixed value to compare with, so the reading is bracketed between two
  // direct ones.
  auto before = UtcTime::from_sys(std::chrono::system_clock::now());
  auto now = system_clock().now();
  auto after = UtcTime::from_sys(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  ManualClock clock(at(100));
  // Reads go through the base reference, as in code that knows just a Clock, while the changes are
  // made on the ManualClock itself.
  Clock& seam = clock;
  EXPECT_EQ(seam.now(), at(100));
  clock.advance(1500ms);
  EXPECT_EQ(seam.now(), at(101, 500'000'000));
  // set() may also move time backwards, here from 101.5 s to 7 s.
  clock.set(at(7));
  EXPECT_EQ(seam.now(), at(7));
}

}  // namespace
}  // namespace brisel::time
