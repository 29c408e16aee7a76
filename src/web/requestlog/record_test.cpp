/*
 * Checks the request-log record in three ways: the exact bytes of an encoded JSON line, the
 * inclusive bounds and rejected contents that Validate enforces, and how Bounded repairs and cuts
 * text. Every test starts from a fixed day built by at and, in most cases, from the required
 * fields set by minimal. Each then changes one thing and compares the result with a literal string
 * or an expected yes or no.
 */
#include "web/requestlog/requestlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavermoss::requestlog {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The day is fixed, so only the time of day varies. frac adds a sub-second part: 120ms is encoded
// as ".12" because trailing zeros are dropped, and 1ns keeps all nine digits.
base::Time at(int h, int m, int s, nanoseconds frac = 0ns) {
  return base::Time{sys_days{2026y / 3 / 4}} + hours(h) + minutes(m) + seconds(s) + frac;
}

// Only the required fields are set here. Version stays 1, Bytes and DurationMicros stay 0, and
// every optional text stays empty, which the "minimal" case shows Validate accepts.
Record minimal() {
  Record r;
  r.Timestamp = at(5, 6, 7);
  r.Method = "GET";
  r.Route = "/";
  r.Status = 200;
  return r;
}

TEST(EncodeLine, ExactBytesWithEveryField) {
  Record r;
  r.Timestamp = at(5, 6, 7, 120ms);
  r.RequestID = "0123456789abcdef0123456789abcdef";
  r.Method = "POST";
  r.Route = "/policies/*/revisions/*";
  r.Status = 303;
  r.Bytes = 512;
  r.DurationMicros = 1500;
  r.ClientIP = "2001:db8::7";
  r.Path = "/a<b>&c";
  r.Query = "q=1&r=\xE2\x80\xA8";
  r.Referer = "https://studio.example/";
  r.UserAgent = "UA \"x\"\\\t";
  r.SessionID = "sess";
  // Validation is checked first because EncodeLine does not validate on its own.
  ASSERT_TRUE(r.Validate());
  auto line = EncodeLine(r);
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      "{\"version\":1,\"timestamp\":\"2026-03-04T05:06:07.12Z\",\"request_id\":\"0123456789abcdef0123456789abcdef\","
      "\"method\":\"POST\",\"route\":\"/policies/*/revisions/*\",\"status\":303,\"bytes\":512,"
      "\"duration_micros\":1500,\"client_ip\":\"2001:db8::7\",\"path\":\"/a\\u003cb\\u003e\\u0026c\","
      "\"query\":\"q=1\\u0026r=\\u2028\",\"referer\":\"https://studio.example/\","
      "\"user_agent\":\"UA \\\"x\\\"\\\\\\t\",\"session_id\":\"sess\"}\n");
}

// The empty optional texts are left out entirely, while bytes and duration_micros are always
// written, even as 0.
TEST(EncodeLine, CoreOnlyAndWholeSecondTimestamp) {
  Record r = minimal();
  auto line = EncodeLine(r);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"version\":1,\"timestamp\":\"2026-03-04T05:06:07Z\",\"method\":\"GET\",\"route\":\"/\",\"status\":200,"
            "\"bytes\":0,\"duration_micros\":0}\n");
  // A 1ns fraction shows the fraction is printed down to the nanosecond rather than rounded away.
  r.Timestamp = at(5, 6, 7, 1ns);
  EXPECT_NE(EncodeLine(r)->find("\"2026-03-04T05:06:07.000000001Z\""), std::string::npos);
}

TEST(Validate, Bounds) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    bool ok;
  };
  // Boundary pairs pin each limit as inclusive: a 16-byte method passes and 17 fails, status 100
  // to 999 passes, Bytes passes up to kMaxBytes, and duration passes up to 604800000000 µs, which
  // is 7*24*3600*10^6.
  const Case cases[] = {
      {"minimal", [](Record&) {}, true},
      {"version 2", [](Record& r) { r.Version = 2; }, false},
      {"unset timestamp", [](Record& r) { r.Timestamp = base::Time{}; }, false},
      {"empty method", [](Record& r) { r.Method = ""; }, false},
      {"16-byte method", [](Record& r) { r.Method = std::string(16, 'M'); }, true},
      {"17-byte method", [](Record& r) { r.Method = std::string(17, 'M'); }, false},
      {"empty route", [](Record& r) { r.Route = ""; }, false},
      {"256-byte route", [](Record& r) { r.Route = std::string(256, 'r'); }, true},
      {"257-byte route", [](Record& r) { r.Route = std::string(257, 'r'); }, false},
      {"status 99", [](Record& r) { r.Status = 99; }, false},
      {"status 100", [](Record& r) { r.Status = 100; }, true},
      {"status 999", [](Record& r) { r.Status = 999; }, true},
      {"status 1000", [](Record& r) { r.Status = 1000; }, false},
      {"bytes 2^40", [](Record& r) { r.Bytes = kMaxBytes; }, true},
      {"bytes 2^40+1", [](Record& r) { r.Bytes = kMaxBytes + 1; }, false},
      {"negative bytes", [](Record& r) { r.Bytes = -1; }, false},
      {"seven days", [](Record& r) { r.DurationMicros = 604800000000; }, true},
      {"seven days plus 1us", [](Record& r) { r.DurationMicros = 604800000001; }, false},
      {"negative duration", [](Record& r) { r.DurationMicros = -1; }, false},
      {"65-byte request ID", [](Record& r) { r.RequestID = std::string(65, 'a'); }, false},
      {"65-byte client IP", [](Record& r) { r.ClientIP = std::string(65, '1'); }, false},
      {"2049-byte path", [](Record& r) { r.Path = std::string(2049, 'p'); }, false},
      {"2048-byte path", [](Record& r) { r.Path = std::string(2048, 'p'); }, true},
      {"4097-byte query", [](Record& r) { r.Query = std::string(4097, 'q'); }, false},
      {"2049-byte referer", [](Record& r) { r.Referer = std::string(2049, 'r'); }, false},
      {"1025-byte user agent", [](Record& r) { r.UserAgent = std::string(1025, 'u'); }, false},
      {"257-byte session", [](Record& r) { r.SessionID = std::string(257, 's'); }, false},
      {"LF in path", [](Record& r) { r.Path = "/a\nb"; }, false},
      {"CR in user agent", [](Record& r) { r.UserAgent = "a\rb"; }, false},
      {"NUL in route", [](Record& r) { r.Route = std::string("/a\0b", 4); }, false},
      {"invalid UTF-8 in referer", [](Record& r) { r.Referer = "\xff"; }, false},
      {"invalid UTF-8 in method", [](Record& r) { r.Method = "G\xc3"; }, false},
  };
  for (const Case& c : cases) {
    Record r = minimal();
    c.change(r);
    auto res = r.Validate();
    EXPECT_EQ(static_cast<bool>(res), c.ok) << c.name;
    if (!res) {
      // Every refusal carries the same code and fixed message, so no field name or request content
      // leaks into the error.
      EXPECT_TRUE(res.error().Is(ErrInvalidRecord)) << c.name;
      EXPECT_EQ(res.error().Message(), "requestlog: invalid record");
    }
  }
}

TEST(Bounded, RepairsStripsAndCutsOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // Worked cases: 254 x plus a 3-byte character is 257 bytes, over 256, so the character is
  // dropped. 253 plus 3 is exactly 256, so the character stays and "y" goes. The replacement
  // character takes 3 bytes, and 4 plus 3 exceeds 6, so it is dropped too. The embedded NUL needs
  // the explicit length 6.
  const Case cases[] = {
      {"plain", "/news/", 256, "/news/"},
      {"invalid run becomes one U+FFFD",
       "a\xff\xfe"
       "b",
       256,
       "a\xEF\xBF\xBD"
       "b"},
      {"CR LF NUL removed", std::string("a\r\nb\0c", 6), 256, "abc"},
      {"cut inside a character drops it", std::string(254, 'x') + euro, 256, std::string(254, 'x')},
      {"cut after a whole character keeps it", std::string(253, 'x') + euro + "y", 256, std::string(253, 'x') + euro},
      {"cut inside the replacement", std::string(4, 'x') + "\xff", 6, std::string(4, 'x')},
      {"empty", "", 16, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Bounded(c.in, c.limit), c.want) << c.name;
  // A 300-byte label whose 256th byte falls inside a character.
  std::string label = std::string(255, 'r') + euro + std::string(42, 'r');
  ASSERT_EQ(label.size(), 300u);
  // The character occupies bytes 256 to 258, so a cut at kMaxRoute (256) falls inside it and
  // leaves only the 255 leading 'r'.
  EXPECT_EQ(Bounded(label, kMaxRoute), std::string(255, 'r'));
}

}  // namespace
}  // namespace tavermoss::requestlog
