#include "base/duration/duration.h"

#include "base/text/text.h"

#include <array>
#include <cstdint>
#include <optional>

namespace tavermoss::base::duration {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |min int64|

Error invalid(std::string_view orig) { return NewError("time: invalid duration " + base::text::QuoteBytes(orig)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> Parse(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid(orig);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);

    // Integer part; it may not exceed 2^63 on its own.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what 63 bits hold are read and ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid(orig);  // ".s", "-.h"

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return NewError("time: missing unit in duration " + base::text::QuoteBytes(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const auto unit = unitNanos(unitText);
    if (!unit) {
      return NewError("time: unknown unit " + base::text::QuoteBytes(unitText) + " in duration " +
                      base::text::QuoteBytes(orig));
    }

    if (v > kLimit / *unit) return invalid(orig);
    v *= *unit;
    if (f > 0) {
      // f < scale, so the product stays below one unit (at most an hour in nanoseconds);
      // double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid(orig);
    }
    total += v;
    if (total > kLimit) return invalid(orig);
  }
  if (neg) {
    // total <= 2^63: its negation is representable.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  }
  if (total > kLimit - 1) return invalid(orig);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Writes v / 10^prec's fractional digits into the tail of buf ending at w, trailing zeros
// (and the point, when nothing is left) dropped; returns the new start and v / 10^prec.
std::pair<std::size_t, std::uint64_t> fmtFrac(std::array<char, 32>& buf, std::size_t w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t fmtInt(std::array<char, 32>& buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Format(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Magnitude in unsigned arithmetic, so the minimum value has one too.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5, encoded C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace tavermoss::base::duration
