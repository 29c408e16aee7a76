// Durations as operators write them: a sequence of decimal numbers, each with an optional
// fraction and a unit suffix ("300ms", "1.5h", "-2h45m"). The grammar, the limits and the
// error texts are those of the command-line tools operators already know, so "90m",
// "1h30m" and "5400s" all mean the same and a typo is named in the message.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tavermoss::base::duration {

// Parses [-+]?([0-9]*(\.[0-9]*)?unit)+ with the units ns, us, µs (U+00B5), μs (U+03BC), ms,
// s, m and h; "0" alone (optionally signed) is zero. Every number needs a unit, and each
// number needs at least one digit before or after its point. A value outside the signed
// 64-bit nanosecond range is refused (the negative limit itself is accepted).
//
// Errors, with the input and units written in double quotes (text::QuoteBytes: bytes
// outside printable ASCII as \xNN, `"` and `\` escaped):
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
Result<std::chrono::nanoseconds> Parse(std::string_view text);

// The shortest text Parse reads back to the same value: hours, minutes and seconds with a
// trimmed fraction ("2h0m0s", "1m30s", "1.5s"); below one second the largest fitting unit of
// ms, µs or ns ("1.5ms", "250µs", "7ns"); zero is "0s". Negative values carry a leading "-".
std::string Format(std::chrono::nanoseconds d);

}  // namespace tavermoss::base::duration
