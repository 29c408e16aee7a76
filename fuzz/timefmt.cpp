// RFC 3339 times from arbitrary bytes: parsing never crashes, and a parsed time is written
// in a form that parses back to the same instant. The first eight bytes, read as an
// instant, also go through every writer and must parse back from their RFC 3339 form.
#include "base/timefmt/timefmt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace timefmt = tavermoss::base::timefmt;

namespace {

void roundTrip(timefmt::Time t) {
  const std::string text = timefmt::FormatRFC3339Nano(t);
  auto back = timefmt::ParseRFC3339(text);
  if (!back || *back != t) std::abort();
  auto fixed = timefmt::ParseRFC3339(timefmt::FormatRFC3339Fixed9(t));
  if (!fixed || *fixed != t) std::abort();
  auto whole = timefmt::ParseRFC3339(timefmt::FormatRFC3339(t));
  // Cutting the fraction may step below the range only within its lowest second.
  if (whole ? timefmt::UnixSeconds(*whole) != timefmt::UnixSeconds(t)
            : timefmt::UnixSeconds(t) != timefmt::UnixSeconds(timefmt::Time::min())) {
    std::abort();
  }
  (void)timefmt::FormatDate(t);
  (void)timefmt::FormatLongDate(t);
  (void)timefmt::FormatDateTimeUTC(t);
  (void)timefmt::FormatHTTPDate(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto t = timefmt::ParseRFC3339(in)) roundTrip(*t);

  if (size >= 8) {
    std::int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    roundTrip(timefmt::Time{std::chrono::nanoseconds{n}});
    if (auto u = timefmt::FromUnixSeconds(n)) {
      if (!timefmt::IsZero(*u) && timefmt::UnixSeconds(*u) != n) std::abort();
    }
  }
  return 0;
}
