/*
 * Tests the timefmt formatters and parser for a nanosecond-resolution UTC Time. The default value
 * counts as the zero time: every formatter writes it as midnight of 1 January 0001, UnixSeconds
 * reports 0 for it, and parsing that year-one midnight gives it back. Other instants range over
 * what a signed 64-bit nanosecond count from 1970 holds, from 1677-09-21T00:12:43.145224192Z to
 * 2262-04-11T23:47:16.854775807Z. ParseRFC3339 and FromUnixSeconds report anything outside that
 * range as out of range. ParseRFC3339 refuses anything short of strict RFC 3339 with a message
 * that quotes the input.
 */
#include "base/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::base::timefmt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds the instant at UTC midnight of date d plus timeOfDay, so each case reads as a calendar
// date rather than a raw nanosecond count.
Time at(year_month_day d, nanoseconds timeOfDay = 0ns) { return Time{sys_days{d}} + timeOfDay; }

TEST(TimeFormat, RFC3339Forms) {
  const Time t = at(2026y / September / 4, 23h + 54min + 40s);
  // The plain form drops any fraction. Nano writes the fraction without trailing zeros and leaves
  // it out when it is zero. Fixed9 always writes nine digits.
  EXPECT_EQ(FormatRFC3339(t), "2026-09-04T23:54:40Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-09-04T23:54:40Z");
  EXPECT_EQ(FormatRFC3339Fixed9(t), "2026-09-04T23:54:40.000000000Z");

  const Time frac = at(2026y / December / 13, 22h + 5min + 1s + 42ms);
  EXPECT_EQ(FormatRFC3339(frac), "2026-12-13T22:05:01Z");  // cut, never rounded up
  EXPECT_EQ(FormatRFC3339Nano(frac), "2026-12-13T22:05:01.042Z");
  EXPECT_EQ(FormatRFC3339Fixed9(frac), "2026-12-13T22:05:01.042000000Z");

  // 999999999ns is the largest fraction below a whole second, so all nine digits show; 500ms shows
  // as the single digit 5 once trailing zeros go.
  EXPECT_EQ(FormatRFC3339Nano(at(2026y / January / 1, 999999999ns)), "2026-01-01T00:00:00.999999999Z");
  EXPECT_EQ(FormatRFC3339Nano(at(2026y / January / 1, 1ns)), "2026-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(at(2026y / January / 1, 500ms)), "2026-01-01T00:00:00.5Z");
}

TEST(TimeFormat, BeforeTheEpochTheFractionBelongsToTheEarlierSecond) {
  // Half a second before 1970 lies in the second that starts at 23:59:59 of the previous day: the
  // whole part is taken toward negative infinity, so UnixSeconds gives -1 and the fraction printed
  // is .5, never a negative one.
  const Time t = Time{} - 500ms;
  EXPECT_EQ(FormatRFC3339(t), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(UnixSeconds(t), -1);
  // One nanosecond after the epoch already formats as 1970, so only the exact default value is
  // written as year 0001.
  EXPECT_EQ(FormatRFC3339Nano(Time{} + 1ns), "1970-01-01T00:00:00.000000001Z");
}

TEST(TimeFormat, EdgesOfTheRange) {
  // At the earliest instant the whole seconds are taken downward, giving -9223372037, while at the
  // latest they are cut, giving 9223372036; both formats keep all nine fraction digits.
  EXPECT_EQ(FormatRFC3339Nano(Time::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339(Time::min()), "1677-09-21T00:12:43Z");
  EXPECT_EQ(UnixSeconds(Time::min()), -9223372037);
  EXPECT_EQ(FormatRFC3339Nano(Time::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(UnixSeconds(Time::max()), 9223372036);
}

TEST(TimeFormat, CalendarForms) {
  const Time t = at(2026y / August / 24, 9h + 30min);
  EXPECT_EQ(FormatDate(t), "2026-08-24");
  EXPECT_EQ(FormatLongDate(t), "August 24, 2026");
  // The long form writes the day of month without a leading zero, while the HTTP date pads it to
  // two digits and names the weekday.
  EXPECT_EQ(FormatLongDate(at(2006y / January / 2)), "January 2, 2006");
  EXPECT_EQ(FormatDateTimeUTC(at(2026y / March / 4, 9h + 5min + 59s)), "2026-03-04 09:05 UTC");
  EXPECT_EQ(FormatHTTPDate(at(1994y / November / 6, 8h + 49min + 37s)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(at(2006y / January / 2, 15h + 4min + 5s)), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The last millisecond of a leap day still belongs to that day: the date is cut, never carried
  // into 1 March.
  EXPECT_EQ(FormatDate(at(2024y / February / 29, 23h + 59min + 59s + 999ms)), "2024-02-29");
}

TEST(TimeFormat, ZeroTimeIsYearOne) {
  EXPECT_TRUE(IsZero(Time{}));
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Fixed9(Time{}), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(FormatDate(Time{}), "0001-01-01");
  EXPECT_EQ(FormatLongDate(Time{}), "January 1, 0001");
  EXPECT_EQ(FormatDateTimeUTC(Time{}), "0001-01-01 00:00 UTC");
  EXPECT_EQ(FormatHTTPDate(Time{}), "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(UnixSeconds(Time{}), 0);

  // Each text names year-one midnight in UTC (the +02:30 one once its offset is subtracted), and
  // every one must parse to the zero time.
  for (const char* text : {"0001-01-01T00:00:00Z", "0001-01-01T02:30:00+02:30", "0001-01-01T00:00:00.000Z"}) {
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(IsZero(*got)) << text;
  }
}

// One accepted input and the exact instant it must parse to.
struct ParseCase {
  std::string in;
  Time want;
};

TEST(TimeParse, AcceptsRFC3339AndConvertsToUTC) {
  const Time base = at(2026y / September / 4, 23h + 54min + 40s);
  // Each offset form must land on base once the offset is subtracted: 01:54:40 on the 5th at
  // +02:00 minus two hours is 23:54:40 on the 4th; 16:24:40 at -07:30 plus seven and a half hours
  // is the same; 23:53:40 on the 5th at +23:59 is too.
  const ParseCase cases[] = {
      {"2026-09-04T23:54:40Z", base},
      {"2026-09-04T23:54:40+00:00", base},
      {"2026-09-04T23:54:40-00:00", base},
      {"2026-09-05T01:54:40+02:00", base},
      {"2026-09-04T16:24:40-07:30", base},
      {"2026-09-05T23:53:40+23:59", base},
      {"2026-09-04T23:54:40.5Z", base + 500ms},
      {"2026-09-04T23:54:40.000000001Z", base + 1ns},
      {"2026-09-04T23:54:40.123456789Z", base + 123456789ns},
      {"2026-09-04T23:54:40.1234567899999Z", base + 123456789ns},  // digits past the ninth ignored
      {"2026-09-05T01:54:40.25+02:00", base + 250ms},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29)},
      {"2000-02-29T12:00:00Z", at(2000y / February / 29, 12h)},
      {"1970-01-01T00:00:01Z", Time{} + 1s},
      {"1969-12-31T23:59:59.999999999Z", Time{} - 1ns},
      {"2262-04-11T23:47:16.854775807Z", Time::max()},
      {"1677-09-21T00:12:43.145224192Z", Time::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    // Compared as raw nanosecond counts, so the check is exact to the nanosecond.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

TEST(TimeParse, RefusesWhatIsNotStrictRFC3339) {
  // Every one must fail with the invalid-format message, not the out-of-range one: missing or
  // lower-case markers, wrong field widths, fields out of range, impossible dates, malformed
  // fractions and offsets, and stray bytes around the text.
  const char* cases[] = {
      "",
      "2026-09-04",
      "2026-09-04T23:54:40",    // no zone
      "2026-09-04T23:54:40.5",  // no zone after a fraction
      "2026-09-04t23:54:40Z",   // lower-case separator
      "2026-09-04T23:54:40z",   // lower-case zone
      "2026-09-04 23:54:40Z",   // blank separator
      "2026-09-04T3:54:40Z",    // one-digit hour
      "2026-09-04T03:4:40Z",    // one-digit minute
      "2026-9-04T23:54:40Z",    // one-digit month
      "02026-09-04T23:54:40Z",  // five-digit year
      "+2026-09-04T23:54:40Z",
      "2026-09-04T24:00:00Z",  // hour 24
      "2026-09-04T23:60:00Z",
      "2026-09-04T23:59:60Z",  // leap second
      "2026-00-04T23:54:40Z",
      "2026-13-04T23:54:40Z",
      "2026-09-00T23:54:40Z",
      "2026-09-31T23:54:40Z",  // September has 30 days
      "2026-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",
      "2026-09-04T23:54:40.Z",   // point without digits
      "2026-09-04T23:54:40,5Z",  // comma as decimal sign
      "2026-09-04T23:54:40.5.5Z",
      "2026-09-04T23:54:40+0200",  // offset without colon
      "2026-09-04T23:54:40+02",
      "2026-09-04T23:54:40+2:00",
      "2026-09-04T23:54:40+24:00",  // offset hours stop at 23
      "2026-09-04T23:54:40+01:60",
      "2026-09-04T23:54:40 +01:00",
      "2026-09-04T23:54:40+01:00:00",
      "2026-09-04T23:54:40ZZ",
      "2026-09-04T23:54:40Z ",
      " 2026-09-04T23:54:40Z",
      "2026-09-04T23:54:40UTC",
      "2026-09-04T23:54:40+-1:00",
      "2026-09-04T23:54:40-+1:00",
      "2026-09-04T23:54:40\xff",
      "2026-09-04X23:54:40Z",
      "2026/09/04T23:54:40Z",
      "-026-09-04T23:54:40Z",
  };
  for (const char* c : cases) {
    auto got = ParseRFC3339(c);
    EXPECT_FALSE(got) << c;
    if (!got) {
      // rfind starting at position 0 can only match at the very beginning, so this checks that the
      // message starts with the invalid-format prefix.
      EXPECT_EQ(got.error().Message().rfind("timefmt: invalid RFC 3339 time \"", 0), 0U) << c;
    }
  }
}

TEST(TimeParse, RefusesInstantsOutsideTheRange) {
  // These are well formed but outside the range: one nanosecond beyond either end, a far year,
  // year 0000, and year-one instants other than exact midnight, which only the zero time may stand
  // for. "+00:01" moves year-one midnight back into year 0000.
  for (const char* c : {"1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z", "9999-12-31T23:59:59Z",
                        "0000-01-01T00:00:00Z", "0001-01-01T00:00:00.000000001Z", "0001-01-01T00:00:00+00:01"}) {
    auto got = ParseRFC3339(c);
    ASSERT_FALSE(got) << c;
    EXPECT_EQ(got.error().Message(), std::string("timefmt: time \"") + c + "\" out of range");
  }
}

TEST(TimeParse, MessageQuotesTheInputSafely) {
  // The message quotes the input as an escaped string: the quote and the backslash get a
  // backslash, while the newline, the 0x7f byte and each non-ASCII byte are written as \x with two
  // hex digits.
  auto got = ParseRFC3339("x\"\\\n\x7f\xc3\xa9");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(timefmt: invalid RFC 3339 time "x\"\\\x0a\x7f\xc3\xa9")");
}

TEST(TimeParse, FormatsBackToTheSameText) {
  // Each text is already in Nano form, the range ends and the zero time included, so parsing and
  // formatting again must give back the same bytes.
  for (const char* c : {"2026-09-04T23:54:40Z", "2026-09-04T23:54:40.5Z", "1999-12-31T23:59:59.999999999Z",
                        "2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z", "0001-01-01T00:00:00Z"}) {
    auto got = ParseRFC3339(c);
    ASSERT_TRUE(got) << c;
    EXPECT_EQ(FormatRFC3339Nano(*got), c);
  }
}

TEST(UnixTime, ConvertsWholeSeconds) {
  const Time t = at(2026y / September / 4, 23h + 54min + 40s);
  EXPECT_EQ(UnixSeconds(t), 1788566080);
  // Adding 999 ms leaves the Unix seconds unchanged, because the fraction is cut off.
  EXPECT_EQ(UnixSeconds(t + 999ms), 1788566080);
  auto back = FromUnixSeconds(1788566080);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  auto zero = FromUnixSeconds(0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
  // Both 0 and -62135596800 convert to a time that IsZero accepts, since the zero time stands for
  // both.
  auto yearOne = FromUnixSeconds(-62135596800);
  ASSERT_TRUE(yearOne);
  EXPECT_TRUE(IsZero(*yearOne));

  auto maxSeconds = FromUnixSeconds(9223372036);
  ASSERT_TRUE(maxSeconds);
  EXPECT_EQ(FormatRFC3339(*maxSeconds), "2262-04-11T23:47:16Z");
  // 9223372036 is the largest whole second that converts. One more, its negative, and the int64
  // extremes are all refused, with a message that repeats the number.
  for (std::int64_t s : {std::int64_t{9223372037}, std::int64_t{-9223372037}, INT64_MAX, INT64_MIN}) {
    auto got = FromUnixSeconds(s);
    ASSERT_FALSE(got) << s;
    EXPECT_EQ(got.error().Message(), "timefmt: Unix time " + std::to_string(s) + " out of range");
  }
}

}  // namespace
}  // namespace tavermoss::base::timefmt
