/*
 * Tests the duration parser and formatter against tables of inputs and expected results. The
 * tables cover accepted texts with their nanosecond values, refused texts with their full error
 * messages, values with their formatted text, and values that must come back unchanged from
 * Parse(Format(d)). Each loop tags a failure with its input, so the failing row is named. kMin and
 * kMax appear in every table because Parse and Format each handle the two ends of the signed
 * 64-bit range differently.
 */
#include "base/duration/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tavermoss::base::duration {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Parse accepts 2^63 nanoseconds only after a minus sign, so kMin has a text but one past kMax
// does not.
constexpr nanoseconds kMax{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<std::int64_t>::min()};

// One row pairing a text with its value; the Format tests reuse it with the text as the expected
// output.
struct ParseCase {
  std::string in;
  nanoseconds want;
};

TEST(DurationParse, AcceptsTheOperatorGrammar) {
  // Worked example: "1.5h" reads integer 1 and fraction f=5 with scale 10, giving 1*3600e9 +
  // 5*(3600e9/10) = 5400e9 ns, which is 90 minutes. "9223372036854775.807us" gives
  // 9223372036854775*1000 plus 807*(1000/1000), exactly kMax. "10.5s4m" shows that units need not
  // come in decreasing order; each number is simply added to the total.
  const ParseCase cases[] = {
      {"0", nanoseconds{0}},
      {"-0", nanoseconds{0}},
      {"+0", nanoseconds{0}},
      {"0s", nanoseconds{0}},
      {"5s", seconds{5}},
      {"+5s", seconds{5}},
      {"-5s", seconds{-5}},
      {"10s", seconds{10}},
      {"5.s", seconds{5}},
      {".5s", milliseconds{500}},
      {"1.004s", seconds{1} + milliseconds{4}},
      {"100.00100s", seconds{100} + milliseconds{1}},
      {"1.5h", minutes{90}},
      {"300ms", milliseconds{300}},
      {"10ns", nanoseconds{10}},
      {"11us", microseconds{11}},
      {"12\xC2\xB5s", microseconds{12}},  // micro sign
      {"12\xCE\xBCs", microseconds{12}},  // Greek mu
      {"1m30s", seconds{90}},
      {"-2h45m", -(hours{2} + minutes{45})},
      {"10.5s4m", minutes{4} + seconds{10} + milliseconds{500}},
      {"-2m3.4s", -(minutes{2} + seconds{3} + milliseconds{400})},
      {"1h2m3s4ms5us6ns", hours{1} + minutes{2} + seconds{3} + milliseconds{4} + microseconds{5} + nanoseconds{6}},
      {"720h", hours{720}},
      // Not exactly representable as a double: integers stay integers.
      {"9007199254740993ns", nanoseconds{(std::int64_t{1} << 53) + 1}},
      // More fraction digits than 63 bits hold are read and ignored.
      {"0.3333333333333333333h", minutes{20}},
      {"0.100000000000000000000h", minutes{6}},
      {"0.830103483285477580700h", minutes{49} + seconds{48} + nanoseconds{372539827}},
      // The limits of the range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    // ASSERT stops the loop at the first refused text, so got-> on the next line only ever reads a
    // value.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// A refused text paired with the whole message Parse must return, quotes and escapes included.
struct ErrorCase {
  std::string in;
  std::string message;
};

TEST(DurationParse, RefusesWithTheUsualMessages) {
  // The kind of message shows where parsing stopped. "1h30" gets missing unit because its second
  // number ends the text. "1h-30m" gets unknown unit "h-" because a unit runs until the next digit
  // or point. "9223372036854775808ns" is 2^63, which only the negative branch allows.
  // "9223372036854776us" fails because 9223372036854776 is above 2^63/1000 before it is
  // multiplied.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // Bytes outside printable ASCII are shown escaped, one by one.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\xEF\xBF\xBD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\ns", R"(time: unknown unit "\x0as" in duration "1\x0as")"},
      {"1\x7Fs", R"(time: unknown unit "\x7fs" in duration "1\x7fs")"},
      // Out of range.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    // The streamed got->count() is evaluated only when the assertion fails, which is exactly when
    // got holds a value.
    ASSERT_FALSE(got) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
}

TEST(DurationFormat, WritesTheShortestForm) {
  // Worked example: 4m5.001s is 245001000000 ns. fmtFrac drops the trailing zeros of the nine
  // fractional digits, writes ".001" and leaves 245, which splits into 5 s and 4 m. The hour is
  // not written because 4/60 is zero. Smaller units print as 0 once a larger one is present, as in
  // "1h0m0s".
  const ParseCase cases[] = {
      {"0s", nanoseconds{0}},
      {"1ns", nanoseconds{1}},
      {"999ns", nanoseconds{999}},
      {"1.1\xC2\xB5s", nanoseconds{1100}},
      {"250\xC2\xB5s", microseconds{250}},
      {"2.2ms", microseconds{2200}},
      {"999.999999ms", nanoseconds{999999999}},
      {"1s", seconds{1}},
      {"1.5s", milliseconds{1500}},
      {"10s", seconds{10}},
      {"1m30s", seconds{90}},
      {"4m5.001s", minutes{4} + milliseconds{5001}},
      {"8m0.000000001s", minutes{8} + nanoseconds{1}},
      {"15m0s", minutes{15}},
      {"1h0m0s", hours{1}},
      {"2h0m0s", hours{2}},
      {"5h6m7.001s", hours{5} + minutes{6} + milliseconds{7001}},
      {"720h0m0s", hours{720}},
      {"-1.5s", milliseconds{-1500}},
      {"-3ns", nanoseconds{-3}},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    // The failure is labelled with the count, since the text is the thing being checked.
    EXPECT_EQ(Format(c.want), c.in) << c.want.count();
  }
}

TEST(DurationFormat, ParsesBackToTheSameValue) {
  // Values sit at unit boundaries and at both range ends; kMin + 1 checks the ordinary negative
  // path next to the minimum's special one.
  const nanoseconds values[] = {nanoseconds{0},
                                nanoseconds{1},
                                nanoseconds{-1},
                                microseconds{1},
                                milliseconds{1},
                                seconds{59},
                                minutes{59} + seconds{59},
                                hours{300},
                                kMax,
                                kMin,
                                kMin + nanoseconds{1},
                                nanoseconds{123456789012345}};
  for (auto d : values) {
    // The round trip must give back exactly d, not just any parse that succeeds.
    auto back = Parse(Format(d));
    ASSERT_TRUE(back) << Format(d);
    EXPECT_EQ(back->count(), d.count()) << Format(d);
  }
}

}  // namespace
}  // namespace tavermoss::base::duration
