// The textual forms of instants that the system writes and reads: RFC 3339 (whole seconds,
// trimmed nanoseconds, or exactly nine fraction digits), the calendar date, the English long
// date, the back-office "2006-01-02 15:04 UTC" form and the HTTP date; plus Unix seconds,
// the form times take in database columns.
//
// The zero time. An instant is a std::chrono::sys_time<nanoseconds>, whose range (years
// 1677 to 2262) cannot hold the traditional "unset" instant, January 1 of year 1. So the
// default value Time{} stands for "not set", and every function here treats it as that
// instant: it is written as "0001-01-01T00:00:00Z" (and its date forms), "0001-01-01T00:00:00Z"
// parses back to Time{}, and it is 0 in Unix seconds (the value columns hold for "unset").
// The real instant 1970-01-01T00:00:00Z therefore cannot be told apart from "unset"; no time
// this system records lies there.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavermoss::base::timefmt {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// True for the unset time.
constexpr bool IsZero(Time t) { return t == Time{}; }

// "2026-09-04T23:54:40Z": UTC with whole seconds (a fraction is cut off, not rounded).
std::string FormatRFC3339(Time t);
// "2026-09-04T23:54:40.5Z": UTC with the fraction's trailing zeros dropped, and no point when
// the fraction is zero.
std::string FormatRFC3339Nano(Time t);
// "2026-12-13T22:05:01.042000000Z": UTC with exactly nine fraction digits.
std::string FormatRFC3339Fixed9(Time t);
// "2026-08-24": the UTC calendar date.
std::string FormatDate(Time t);
// "August 24, 2026": English month name, day without a leading zero, four-digit year (UTC).
std::string FormatLongDate(Time t);
// "2026-03-04 09:05 UTC": date, 24-hour time to the minute, and "UTC".
std::string FormatDateTimeUTC(Time t);
// "Mon, 02 Jan 2006 15:04:05 GMT": the HTTP date (IMF-fixdate).
std::string FormatHTTPDate(Time t);

// Parses RFC 3339 strictly:
// "YYYY-MM-DDTHH:MM:SS", an optional fraction ("." and 1 or more digits; digits past the
// ninth are ignored), then "Z" or an offset "+HH:MM"/"-HH:MM" (hours 00-23, minutes 00-59).
// Every field has exactly its two (four for the year) digits; the date must exist; seconds
// stop at 59; "T" and "Z" are upper case. The result is the instant, in UTC. A time outside
// the representable range fails, except the zero time, which gives Time{}.
Result<Time> ParseRFC3339(std::string_view text);

// Whole seconds since 1970-01-01T00:00:00Z, rounded down (a time before 1970 with a
// fraction goes to the earlier second). The zero time is 0.
std::int64_t UnixSeconds(Time t);
// The instant of a Unix-seconds value. 0 and -62135596800 (year 1) give the zero time; a
// value outside the representable range fails.
Result<Time> FromUnixSeconds(std::int64_t seconds);

}  // namespace tavermoss::base::timefmt
