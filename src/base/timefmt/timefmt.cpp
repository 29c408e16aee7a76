/*
 * Converts between nanosecond UTC instants and fixed text forms or Unix seconds. Every formatter
 * breaks the instant into calendar fields through fieldsOf, which puts the year-1 instant in place
 * of Time{}. ParseRFC3339 checks fixed positions and field ranges, builds the date with chrono,
 * and subtracts the offset. It then multiplies out nanoseconds with overflow checks, as
 * FromUnixSeconds does for whole seconds; both map the year-1 instant back to Time{}.
 */
#include "base/timefmt/timefmt.h"

#include "base/text/text.h"

#include <fmt/format.h>

#include <array>

namespace tavermoss::base::timefmt {
namespace {

using namespace std::chrono;

// January 1 of year 1, 00:00:00 UTC, in Unix seconds.
constexpr std::int64_t kZeroUnix = -62135596800;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Indexed by month - 1; FormatHTTPDate takes only the first three letters.
constexpr std::array<std::string_view, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
// Indexed by the weekday's C encoding, in which 0 is Sunday.
constexpr std::array<std::string_view, 7> kDayAbbrev = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Whole seconds (rounded down) and the nanoseconds past them. Done by hand: chrono's floor
// converts the seconds back to nanoseconds, which overflows in the lowest second of the range.
void splitSeconds(Time t, std::int64_t& secs, std::int64_t& nanos) {
  const std::int64_t n = t.time_since_epoch().count();
  // Division truncates toward zero, so negative counts need the floor correction below: -1 ns
  // gives secs 0 and nanos -1, corrected to -1 and 999999999.
  secs = n / kNanosPerSecond;
  nanos = n % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
}

// A UTC instant broken into calendar fields.
struct Fields {
  int year;
  unsigned month;    // 1-12
  unsigned day;      // 1-31
  unsigned weekday;  // 0 = Sunday
  int hour;
  int minute;
  int second;
  std::int64_t nanos;  // 0-999999999
};

Fields fieldsOf(Time t) {
  // Time{} is shown as January 1 of year 1 rather than as its own instant, the Unix epoch.
  std::int64_t secs = kZeroUnix;
  std::int64_t nanos = 0;
  if (!IsZero(t)) {
    splitSeconds(t, secs, nanos);
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // The same floor correction for days: secs -1 gives days 0 and rem -1, corrected to days -1 and
  // rem 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const sys_days d{std::chrono::days{days}};
  const year_month_day ymd{d};
  const auto hms = static_cast<int>(rem);
  return Fields{static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()),
                weekday{d}.c_encoding(),
                hms / 3600,
                hms / 60 % 60,
                hms % 60,
                nanos};
}

std::string dateTime(const Fields& f) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// The decimal value of s (all digits) when it lies in [lo, hi].
bool number(std::string_view s, int lo, int hi, int& out) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) { return dateTime(fieldsOf(t)) + "Z"; }

std::string FormatRFC3339Nano(Time t) {
  const Fields f = fieldsOf(t);
  std::string out = dateTime(f);
  if (f.nanos != 0) {
    std::string frac = fmt::format("{:09d}", f.nanos);
    // nanos is non-zero, so some digit is not '0' and the search never returns npos; "500000000"
    // trims to "5".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Fixed9(Time t) {
  const Fields f = fieldsOf(t);
  return fmt::format("{}.{:09d}Z", dateTime(f), f.nanos);
}

std::string FormatDate(Time t) {
  const Fields f = fieldsOf(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
}

std::string FormatLongDate(Time t) {
  const Fields f = fieldsOf(t);
  return fmt::format("{} {}, {:04d}", kMonthNames[f.month - 1], f.day, f.year);
}

std::string FormatDateTimeUTC(Time t) {
  const Fields f = fieldsOf(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", f.year, f.month, f.day, f.hour, f.minute);
}

std::string FormatHTTPDate(Time t) {
  const Fields f = fieldsOf(t);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayAbbrev[f.weekday], f.day,
                     kMonthNames[f.month - 1].substr(0, 3), f.year, f.hour, f.minute, f.second);
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto invalid = [&] { return NewError("timefmt: invalid RFC 3339 time " + base::text::QuoteBytes(text)); };
  std::string_view s = text;
  // The fixed part "YYYY-MM-DDTHH:MM:SS" is 19 characters, which keeps every index checked below
  // in range.
  if (s.size() < 19) return invalid();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!(s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':')) return invalid();
  if (!number(s.substr(0, 4), 0, 9999, y) || !number(s.substr(5, 2), 1, 12, mo) || !number(s.substr(8, 2), 1, 31, d) ||
      !number(s.substr(11, 2), 0, 23, h) || !number(s.substr(14, 2), 0, 59, mi) ||
      !number(s.substr(17, 2), 0, 59, sec)) {
    return invalid();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The range check allows day 31 in any month; ok() rejects days the month lacks, including
  // February 29 outside leap years.
  if (!ymd.ok()) return invalid();  // February 30 and the like
  s.remove_prefix(19);

  std::int64_t nanos = 0;
  if (!s.empty() && s[0] == '.') {
    std::size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 1) return invalid();  // a point needs digits
    // Always reads nine positions, padding missing digits with zeros and ignoring any past the
    // ninth: ".5" gives 500000000 and ".123" gives 123000000.
    for (std::size_t i = 1; i < 10; ++i) {
      nanos = nanos * 10 + (i < n ? s[i] - '0' : 0);
    }
    s.remove_prefix(n);
  }

  std::int64_t offset = 0;
  // Whatever follows the fraction must be exactly "Z" or a six-character offset, so trailing text
  // is rejected.
  if (s != "Z") {
    int oh = 0, om = 0;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !number(s.substr(1, 2), 0, 23, oh) ||
        !number(s.substr(4, 2), 0, 59, om)) {
      return invalid();
    }
    // Subtracted below to reach UTC, so "12:00:00+02:00" becomes 10:00:00Z.
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The year-1 instant lies outside the representable range, so it maps to the unset value instead
  // of failing.
  if (secs == kZeroUnix && nanos == 0) return Time{};
  // Borrowing a second keeps the sum unchanged while moving the product toward zero: secs -3 with
  // nanos 500000000 becomes -2 with -500000000, still -2.5e9 ns.
  if (secs < 0 && nanos > 0) {
    // Near the lower limit secs * 1e9 alone may not fit while the sum does.
    secs += 1;
    nanos -= kNanosPerSecond;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return NewError("timefmt: time " + base::text::QuoteBytes(text) + " out of range");
  }
  return Time{nanoseconds{total}};
}

std::int64_t UnixSeconds(Time t) {
  std::int64_t secs = 0, nanos = 0;
  splitSeconds(t, secs, nanos);
  return secs;
}

Result<Time> FromUnixSeconds(std::int64_t s) {
  // Matches ParseRFC3339's handling of the year-1 instant; 0 already gives Time{} through the
  // multiplication.
  if (s == kZeroUnix) return Time{};
  std::int64_t total = 0;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &total)) {
    return NewError(fmt::format("timefmt: Unix time {} out of range", s));
  }
  return Time{nanoseconds{total}};
}

}  // namespace tavermoss::base::timefmt
