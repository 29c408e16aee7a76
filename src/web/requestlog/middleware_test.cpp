/*
 * Runs requests through Middleware, which wraps a handler, captures the status and body bytes it
 * sends, builds a Record and passes it to a Sink. MemorySink keeps every record and notes whether
 * its context was already done; it can be set to fail. Fixture drives the Policy from a FakeClock,
 * collects what OnSinkError receives, and serve builds a fresh middleware around one handler for
 * each request. Cases cover capture through plain writes, file bodies and shared pieces, handlers
 * that throw, route labels, durations, sensitive fields switched by Policy, UTF-8 repair, sink
 * failures and the context the sink receives.
 */
#include "web/requestlog/requestlog.h"

#include "base/http/wire.h"
#include "base/random/random.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavermoss::requestlog {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

// Stores each record before choosing its result, so records stay inspectable even when the write
// reports failure.
class MemorySink final : public Sink {
 public:
  base::Result<void> WriteRecord(const base::Context& ctx, const Record& r) override {
    // Notes whether the context handed to the sink was already done at call time.
    contextDone.push_back(ctx.Done());
    records.push_back(r);
    // The message holds a path so tests can show that OnSinkError receives only the generic sink
    // error, never this text.
    if (fail) return base::NewError("disk on fire: /secret/path");
    // Without fail it reports the record's own validation result, so an invalid record counts as a
    // sink failure.
    return r.Validate();
  }
  std::vector<Record> records;
  std::vector<bool> contextDone;
  bool fail = false;
};

struct Fixture {
  base::FakeClock clock;
  MemorySink sink;
  std::vector<std::string> sinkErrors;
  // A non-null Now also makes Middleware take the duration from this clock rather than the steady
  // clock, so Advance decides it exactly.
  Policy policy() {
    Policy p;
    p.Now = [this] { return clock.Now(); };
    p.OnSinkError = [this](const base::Error& e) { sinkErrors.push_back(e.Message()); };
    return p;
  }
  void serve(Policy p, Handler h, http::Request& r, http::ResponseWriter& w) {
    Middleware(&sink, std::move(p))(std::move(h))(w, r);
  }
};

http::Request get(std::string_view target = "/news/") {
  auto r = http::Request::New("GET", target);
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(Middleware, CapturesStatusAndBytes) {
  struct Case {
    const char* name;
    Handler handler;
    int wantStatus;
    std::int64_t wantBytes;
    int sentStatus;
    std::string sentBody;
  };
  // Each case compares the status and byte count in the record with what the recorder actually
  // received.
  const Case cases[] = {
      {"body without WriteHeader",
       [](http::ResponseWriter& w, http::Request&) {
         (void)w.Write("hello");
         (void)w.Write(", world");
       },
       200, 12, 200, "hello, world"},
      {"404 then 500",
       [](http::ResponseWriter& w, http::Request&) {
         // The second WriteHeader is dropped, so the record keeps 404, the same code the client
         // receives.
         w.WriteHeader(404);
         w.WriteHeader(500);
         (void)w.Write("gone");
       },
       404, 4, 404, "gone"},
      {"nothing written", [](http::ResponseWriter&, http::Request&) {}, 200, 0, 200, ""},
      {"ignored code then a real one",
       [](http::ResponseWriter& w, http::Request&) {
         // 42 lies outside 200 to 999, so the capture settles nothing and the following 204 is the
         // one recorded.
         w.WriteHeader(42);
         w.WriteHeader(204);
       },
       204, 0, 204, ""},
      {"refused body write is not counted",
       [](http::ResponseWriter& w, http::Request&) {
         // The recorder refuses a body after 304 and the capture counts only accepted writes, so
         // bytes stay 0.
         w.WriteHeader(304);
         (void)w.Write("not allowed");
       },
       304, 0, 304, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    http::Request r = get();
    http::ResponseRecorder w;
    f.serve(f.policy(), c.handler, r, w);
    ASSERT_EQ(f.sink.records.size(), 1u) << c.name;
    EXPECT_EQ(f.sink.records[0].Status, c.wantStatus) << c.name;
    EXPECT_EQ(f.sink.records[0].Bytes, c.wantBytes) << c.name;
    EXPECT_EQ(w.Code(), c.sentStatus) << c.name;
    EXPECT_EQ(w.Body(), c.sentBody) << c.name;
  }
}

// Passes a file body to the server's writer whole and checks that its size is counted without
// reading it.
TEST(Middleware, HandsAFileBodyOnAndCountsIt) {
  Fixture f;
  http::Request r = get();
  // The server's own writer: a file reaching it whole is sent from the file, not memory.
  http::wire::BufferedResponse w(false);
  f.serve(
      f.policy(),
      [](http::ResponseWriter& w, http::Request&) {
        // mkstemp followed by unlink leaves an open file with no name, which disappears once
        // closed.
        char path[] = "/tmp/tm-requestlog-XXXXXX";
        base::io::File file(::mkstemp(path));
        ::unlink(path);
        ASSERT_TRUE(file.WriteAll("0123456789"));
        ASSERT_TRUE(w.WriteFile(std::move(file), 10));
      },
      r, w);
  ASSERT_EQ(f.sink.records.size(), 1u);
  EXPECT_EQ(f.sink.records[0].Status, 200);
  EXPECT_EQ(f.sink.records[0].Bytes, 10);
  // A file body and an empty memory body show the file passed through the capture untouched.
  EXPECT_NE(w.FileBody(), nullptr);
  EXPECT_EQ(w.Body(), "");
}

TEST(Middleware, HandsSharedPiecesOnAndCountsThem) {
  Fixture f;
  http::Request r = get();
  http::wire::BufferedResponse w(false);
  // The pieces are "0123" and "6789" taken from this page, so the count is 4 + 4 = 8.
  auto page = std::make_shared<const std::string>("0123456789");
  f.serve(
      f.policy(),
      [&](http::ResponseWriter& w, http::Request&) {
        const http::SharedBytes pieces[] = {{page, std::string_view(*page).substr(0, 4)},
                                            {page, std::string_view(*page).substr(6)}};
        ASSERT_TRUE(w.WriteShared(pieces));
      },
      r, w);
  ASSERT_EQ(f.sink.records.size(), 1u);
  EXPECT_EQ(f.sink.records[0].Bytes, 8);
  // Reached the server's writer as pieces of the page, not as a copy.
  ASSERT_EQ(w.Pieces().size(), 2u);
  // Equal data pointers show the first piece still points into the page.
  EXPECT_EQ(w.Pieces()[0].data(), page->data());
  EXPECT_EQ(w.Body(), "01236789");
}

TEST(Middleware, ThrowingHandlerIsLoggedAndTheExceptionContinues) {
  struct Case {
    const char* name;
    bool writeFirst;
    int want;
  };
  // With no header written the capture turns the status into 500. After a 200 header the status is
  // already settled and stays 200. In both cases the record is written and the exception is then
  // rethrown.
  for (Case c : {Case{"before writing", false, 500}, Case{"after a 200 header", true, 200}}) {
    Fixture f;
    http::Request r = get();
    http::ResponseRecorder w;
    Handler h = [&](http::ResponseWriter& rw, http::Request&) {
      if (c.writeFirst) rw.WriteHeader(200);
      throw std::runtime_error("handler bug");
    };
    EXPECT_THROW(f.serve(f.policy(), h, r, w), std::runtime_error) << c.name;
    ASSERT_EQ(f.sink.records.size(), 1u) << c.name;
    EXPECT_EQ(f.sink.records[0].Status, c.want) << c.name;
  }
}

TEST(Middleware, RouteLabelBoundedAndDefaulted) {
  // Three bytes forming one multi-byte character.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::function<std::string(const http::Request&)> route;
    std::string want;
  };
  // "only removable bytes" turns into an empty string once Bounded strips CR and LF, so the route
  // falls back to "unclassified".
  const Case cases[] = {
      {"unset", nullptr, "unclassified"},
      {"empty answer", [](const http::Request&) { return std::string(); }, "unclassified"},
      {"only removable bytes", [](const http::Request&) { return std::string("\r\n"); }, "unclassified"},
      {"label", [](const http::Request&) { return std::string("/content/*"); }, "/content/*"},
      {"300 bytes cut before a split character",
       [&](const http::Request&) { return std::string(255, 'r') + euro + std::string(42, 'r'); },
       std::string(255, 'r')},
  };
  for (const Case& c : cases) {
    Fixture f;
    Policy p = f.policy();
    p.Route = c.route;
    http::Request r = get();
    http::ResponseRecorder w;
    f.serve(
        p, [](http::ResponseWriter&, http::Request&) {}, r, w);
    ASSERT_EQ(f.sink.records.size(), 1u) << c.name;
    EXPECT_EQ(f.sink.records[0].Route, c.want) << c.name;
    EXPECT_TRUE(f.sink.records[0].Validate()) << c.name;
  }
}

TEST(Middleware, DurationFromTheClock) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds step;
    std::int64_t want;
  };
  // Durations truncate to microseconds: 1500999ns gives 1500. A backward step of 3s gives a
  // negative count, which is clamped to 0. The timestamp is the clock reading after the step.
  for (Case c : {Case{"forward", 1500999ns, 1500}, Case{"backwards", -3s, 0}, Case{"none", 0ns, 0}}) {
    Fixture f;
    http::Request r = get();
    http::ResponseRecorder w;
    const base::Time start = f.clock.Now();
    f.serve(
        f.policy(), [&](http::ResponseWriter&, http::Request&) { f.clock.Advance(c.step); }, r, w);
    ASSERT_EQ(f.sink.records.size(), 1u);
    EXPECT_EQ(f.sink.records[0].DurationMicros, c.want) << c.name;
    EXPECT_EQ(f.sink.records[0].Timestamp, start + c.step) << c.name;
  }
}

// With Policy{} there is no Now, so the steady clock measures the duration and the system clock
// stamps the record.
TEST(Middleware, SystemClockMeasuresMonotonically) {
  MemorySink sink;
  http::Request r = get();
  http::ResponseRecorder w;
  Middleware(&sink, Policy{})([](http::ResponseWriter&, http::Request&) {})(w, r);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_GE(sink.records[0].DurationMicros, 0);
  EXPECT_NE(sink.records[0].Timestamp, base::Time{});
}

TEST(Middleware, SensitiveFieldsOnlyWhenSwitchedOn) {
  // The resolver's middleware puts request metadata into the context, and the inner Middleware
  // reads its request ID and client IP from there.
  auto resolver = requestmeta::New({}, nullptr, 0);
  ASSERT_TRUE(resolver);
  auto build = [](const char* target) {
    http::Request r = get(target);
    r.SetRemoteAddr("203.0.113.9:4444");
    r.Header().Set("Referer", "https://studio.example/from");
    r.Header().Set("User-Agent", "Agent/1.0");
    return r;
  };
  {
    Fixture f;
    Policy p = f.policy();
    p.SessionID = [](const http::Request&) { return std::string("sess-1"); };
    http::Request r = build("/a%0Db?x=1");
    http::ResponseRecorder w;
    resolver->Middleware([&](http::ResponseWriter& rw, http::Request& rr) {
      Middleware(&f.sink, p)([](http::ResponseWriter&, http::Request&) {})(rw, rr);
    })(w, r);
    ASSERT_EQ(f.sink.records.size(), 1u);
    const Record& rec = f.sink.records[0];
    EXPECT_EQ(rec.RequestID, w.SentHeader().Get("X-Request-ID"));
    EXPECT_EQ(rec.RequestID.size(), 32u);
    const std::string line = *EncodeLine(rec);
    // With every sensitive switch off the six fields stay empty, and the encoder omits empty
    // optional strings, so none of their keys appear.
    for (const char* key : {"client_ip", "path", "query", "referer", "user_agent", "session_id"}) {
      EXPECT_EQ(line.find(std::string("\"") + key + "\""), std::string::npos) << key;
    }
  }
  {
    Fixture f;
    Policy p = f.policy();
    p.Sensitive = SensitiveFields{true, true, true, true, true, true};
    // Bounded strips the newline, so the stored session ID becomes "sess-1".
    p.SessionID = [](const http::Request&) { return std::string("sess-\n1"); };
    http::Request r = build("/a%0Db?x=1");
    http::ResponseRecorder w;
    resolver->Middleware([&](http::ResponseWriter& rw, http::Request& rr) {
      Middleware(&f.sink, p)([](http::ResponseWriter&, http::Request&) {})(rw, rr);
    })(w, r);
    ASSERT_EQ(f.sink.records.size(), 1u);
    const Record& rec = f.sink.records[0];
    EXPECT_EQ(rec.ClientIP, "203.0.113.9");
    // RawPath keeps percent escapes, so %0D never becomes a raw carriage return.
    EXPECT_EQ(rec.Path, "/a%0Db") << "the escaped path, an encoded CR stays encoded";
    EXPECT_EQ(rec.Query, "x=1");
    EXPECT_EQ(rec.Referer, "https://studio.example/from");
    EXPECT_EQ(rec.UserAgent, "Agent/1.0");
    EXPECT_EQ(rec.SessionID, "sess-1");
    EXPECT_TRUE(rec.Validate());
  }
}

TEST(Middleware, RawBytesInThePathAreRepairedNeverWritten) {
  Fixture f;
  Policy p = f.policy();
  p.Sensitive.Path = true;
  p.Sensitive.UserAgent = true;
  http::Request r = get();
  // A path as a lenient peer might deliver it, with raw bytes that are not UTF-8.
  ASSERT_TRUE(r.SetTarget("/caf\xC3(x"));
  r.Header().Set("User-Agent",
                 "a\xff\xfe"
                 "b");
  http::ResponseRecorder w;
  f.serve(
      p, [](http::ResponseWriter&, http::Request&) {}, r, w);
  ASSERT_EQ(f.sink.records.size(), 1u);
  // ToValidUTF8 replaces the invalid byte with the three bytes shown. In the User-Agent, the two
  // bad bytes become one such sequence.
  EXPECT_EQ(f.sink.records[0].Path, "/caf\xEF\xBF\xBD(x");
  EXPECT_EQ(f.sink.records[0].UserAgent,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(f.sink.records[0].Validate());
}

// The sink fails, yet the client still gets "ok", and the handler receives only the generic error
// without the sink's path.
TEST(Middleware, SinkFailureIsReportedWithoutItsDetailAndNeverChangesTheAnswer) {
  Fixture f;
  f.sink.fail = true;
  http::Request r = get();
  http::ResponseRecorder w;
  f.serve(
      f.policy(), [](http::ResponseWriter& rw, http::Request&) { (void)rw.Write("ok"); }, r, w);
  EXPECT_EQ(w.Body(), "ok");
  ASSERT_EQ(f.sinkErrors.size(), 1u);
  EXPECT_EQ(f.sinkErrors[0], "requestlog: sink write failed");
}

TEST(Middleware, InvalidRecordReportedAsSinkFailure) {
  Fixture f;
  f.sink.fail = false;
  http::Request r = get();
  // An empty method becomes an empty Method field, which Validate refuses, and that failure
  // reaches OnSinkError like any other.
  r.SetMethod("");  // no method: the record breaks the rules
  http::ResponseRecorder w;
  f.serve(
      f.policy(), [](http::ResponseWriter&, http::Request&) {}, r, w);
  ASSERT_EQ(f.sinkErrors.size(), 1u);
  EXPECT_EQ(f.sinkErrors[0], "requestlog: sink write failed");
}

// The handler cancels the request's context, yet the sink receives a context that is not done,
// because Middleware detaches cancellation before writing.
TEST(Middleware, SinkContextOutlivesTheRequest) {
  Fixture f;
  auto [ctx, stop] = base::Context::Background().WithCancel();
  http::Request r = get();
  r.SetContext(ctx);
  http::ResponseRecorder w;
  // clang 14 captures no structured binding by name.
  f.serve(
      f.policy(), [&stop = stop](http::ResponseWriter&, http::Request&) { stop.request_stop(); }, r, w);
  ASSERT_EQ(f.sink.contextDone.size(), 1u);
  EXPECT_FALSE(f.sink.contextDone[0]);
}

// A null sink skips logging entirely, and the response is still served.
TEST(Middleware, NoSinkStillServes) {
  http::Request r = get();
  http::ResponseRecorder w;
  Middleware(nullptr, Policy{})([](http::ResponseWriter& rw, http::Request&) { (void)rw.Write("x"); })(w, r);
  EXPECT_EQ(w.Body(), "x");
}

}  // namespace
}  // namespace tavermoss::requestlog
