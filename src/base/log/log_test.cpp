/*
 * Pins down the exact bytes the logger produces. A fixed clock makes the time member predictable,
 * so each test compares the whole output of a StringSink against literal JSON lines. The cases
 * cover the trimmed fraction and dates around the epoch, every attribute alternative, and gathered
 * versus listed attributes. They also cover escaping of hostile text, records from several
 * threads, and sinks whose writes fail.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "base/json/json.h"

namespace tavermoss::base::log {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// 2026-12-14T13:46:17Z
constexpr sys_seconds kBase = sys_days{year{2026} / 12 / 14} + hours{13} + minutes{46} + seconds{17};

// Every record gets the same instant, so expected lines can be written out literally.
Clock FixedClock(system_clock::time_point t) {
  return [t] { return t; };
}

TEST(FormatTime, RFC3339WithTrimmedFraction) {
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  // 120 ms checks that trailing zeros are trimmed, 1 ns that leading zeros stay, and one
  // nanosecond before the epoch that the day is floored, not truncated.
  const std::vector<Case> cases = {
      {kBase, "2026-12-14T13:46:17Z"},
      {kBase + nanoseconds{123456789}, "2026-12-14T13:46:17.123456789Z"},
      {kBase + milliseconds{120}, "2026-12-14T13:46:17.12Z"},
      {kBase + nanoseconds{1}, "2026-12-14T13:46:17.000000001Z"},
      {sys_days{year{2024} / 2 / 29}, "2024-02-29T00:00:00Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - nanoseconds{1}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

TEST(Logger, WritesOneJSONLinePerRecordInOrder) {
  auto sink = std::make_shared<StringSink>();
  Logger logger(sink, FixedClock(kBase + nanoseconds{123456789}));
  logger.Info("server started", {{"listen", "127.0.0.1:8080"}, {"version", "v0.1.0"}});
  logger.Warn("write response", {{"path", std::string("/news/")}, {"error", Error::New("broken pipe")}});
  logger.Error("request evidence sink unavailable");
  // Each value takes a different constructor: -3 the signed template, size_t{1} << 40 and
  // uint8_t{7} the unsigned one (so 7 prints as a number), true the bool overload that the
  // unsigned template excludes, and 1500 ms the duration one.
  logger.Info(
      "counts",
      {{"n", -3}, {"bytes", size_t{1} << 40}, {"ok", true}, {"elapsed", milliseconds{1500}}, {"u8", uint8_t{7}}});
  EXPECT_EQ(
      sink->Contents(),
      R"({"time":"2026-12-14T13:46:17.123456789Z","level":"INFO","msg":"server started","listen":"127.0.0.1:8080","version":"v0.1.0"})"
      "\n"
      R"({"time":"2026-12-14T13:46:17.123456789Z","level":"WARN","msg":"write response","path":"/news/","error":"broken pipe"})"
      "\n"
      R"({"time":"2026-12-14T13:46:17.123456789Z","level":"ERROR","msg":"request evidence sink unavailable"})"
      "\n"
      R"({"time":"2026-12-14T13:46:17.123456789Z","level":"INFO","msg":"counts","n":-3,"bytes":1099511627776,"ok":true,"elapsed":1500000000,"u8":7})"
      "\n");
}

// A caller that gathers its attributes at run time gets the record a literal list gives.
TEST(Logger, GatheredAttributesWriteAsTheListWould) {
  auto listed = std::make_shared<StringSink>();
  auto gathered = std::make_shared<StringSink>();
  // The temporary Logger can go away at once; the shared_ptr keeps the sink alive for the checks
  // below.
  Logger(listed, FixedClock(kBase)).Warn("finish approval", {{"user_id", "u1"}, {"role", "author"}, {"error", ""}});
  std::vector<Attr> attrs{{"user_id", "u1"}};
  attrs.emplace_back("role", "author");
  attrs.emplace_back("error", "");
  // The vector converts to the span overload, which must give the same bytes as the initializer
  // list path.
  Logger(gathered, FixedClock(kBase)).Log(Level::Warn, "finish approval", attrs);
  EXPECT_EQ(gathered->Contents(), listed->Contents());
  EXPECT_EQ(
      gathered->Contents(),
      R"({"time":"2026-12-14T13:46:17Z","level":"WARN","msg":"finish approval","user_id":"u1","role":"author","error":""})"
      "\n");
}

TEST(Logger, ValuesCannotBreakTheLine) {
  auto sink = std::make_shared<StringSink>();
  Logger logger(sink, FixedClock(kBase));
  const Error joined = Error::Join({Error::New("first"), Error::New("second")});
  logger.Error("a\nb\r<script>&", {{"evil\"key\n", "x\xFFy\xE2\x80\xA8"}, {"error", joined}});
  const std::string out = sink->Contents();
  EXPECT_EQ(
      out,
      R"({"time":"2026-12-14T13:46:17Z","level":"ERROR","msg":"a\nb\r\u003cscript\u003e\u0026","evil\"key\n":"x\ufffdy\u2028","error":"first\nsecond"})"
      "\n");
  // The record's closing line feed must be its only one.
  ASSERT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_TRUE(json::Valid(out));
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  auto sink = std::make_shared<StringSink>();
  Logger logger(sink);
  // The 300-byte pad makes each record long, so an interleaved write would show up as an invalid
  // line; the count shows that none were lost.
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captured by value: every thread holds its own copy, and all copies share one State.
    threads.emplace_back([logger, t] {  // copies share the sink and the mutex
      for (int i = 0; i < kRecords; ++i) logger.Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(sink->Contents());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(json::Valid(line)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

// Fails on every call and counts the calls, to show that the logger keeps writing after a failure.
class FailingSink : public Sink {
 public:
  Result<void> Write(std::string_view) override {
    ++calls;
    return Error::New("disk full");
  }
  int calls = 0;
};

TEST(Logger, SinkFailuresAreDropped) {
  auto sink = std::make_shared<FailingSink>();
  Logger logger(sink, FixedClock(kBase));
  logger.Info("one");
  logger.Info("two");
  // Both records reached the sink, and neither failure was raised to the caller.
  EXPECT_EQ(sink->calls, 2);
  // Nothing to observe; the call must just complete.
  Logger::Discard().Error("nowhere", {{"k", 1}});
}

}  // namespace
}  // namespace tavermoss::base::log
