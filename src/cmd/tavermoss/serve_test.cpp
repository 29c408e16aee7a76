// Serving and its stop paths, against a real listener and a handler of the test's own.
#include "cmd/tavermoss/run.h"

#include "base/sqlite/open.h"
#include "base/sqlite/test_support.h"
#include "cmd/tavermoss/test_support.h"
#include "e2e/http_client.h"
#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavermoss {
namespace {

using namespace std::chrono_literals;

// A handler whose /slow answer waits until the test lets it go (or its context ends),
// recording whether its context had ended by then; every other path answers at once.
struct SlowHandler {
  // Set by the test to let a /slow request answer. The handler's loop reads it every 2 ms.
  std::atomic<bool> release{false};
  // Counts /slow requests that have entered the handler. The tests wait for 1 so that the stop or
  // failure comes while a request is surely in flight.
  std::atomic<int> inFlight{0};
  // Records r.Context().Done() at the moment the wait ends. A signal stop should leave it false; a
  // worker failure should leave it true.
  std::atomic<bool> contextEnded{false};
  // Bounds the wait so a request whose release never comes still answers. The timeout tests lower
  // it to 1s, which outlasts their 200ms shutdown.
  std::chrono::milliseconds cap = 5s;

  // The lambda captures this, so the SlowHandler must outlive the server that calls it.
  // ServeHarness owns both for that reason.
  base::http::Handler handler() {
    return [this](base::http::ResponseWriter& w, base::http::Request& r) {
      if (r.Path() == "/slow") {
        ++inFlight;
        // The loop checks only release and this deadline. The request's context is read once,
        // after the loop, into contextEnded.
        const auto until = std::chrono::steady_clock::now() + cap;
        while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        // Done() here tells which context the server gave the request: one derived from the stop
        // signal would already be done after a Raise.
        contextEnded = r.Context().Done();
        (void)w.Write("slow done");
        return;
      }
      (void)w.Write("fast");
    };
  }
};

// Bundles what a Serving built by serving() refers to: the log sink, the stop signal, the
// not-ready counter and the handler. The harness must outlive the serveUntilStopped call that uses
// it.
struct ServeHarness {
  std::shared_ptr<base::log::StringSink> log = std::make_shared<base::log::StringSink>();
  testing::ManualStop stop;
  // Every stop path of serveUntilStopped except the Server one calls markNotReady once, so the
  // tests expect exactly 1.
  std::atomic<int> markedNotReady{0};
  SlowHandler slow;

  // An empty worker means no worker thread is started, since serveUntilStopped checks s.worker
  // before starting one.
  Serving serving(std::chrono::nanoseconds shutdownTimeout = 5s, Worker worker = {}) {
    // Port 0 lets the system choose a free port. The real address is read back from the "server
    // started" log record.
    return Serving{
        .listen = "127.0.0.1:0",
        .shutdownTimeout = shutdownTimeout,
        .logger = base::log::Logger(log),
        .handler = slow.handler(),
        .place = {},
        .readerThreadStart = {},
        .refused = {},
        .markNotReady = [this] { ++markedNotReady; },
        .stopSignals = stop.Source(),
        .worker = std::move(worker),
    };
  }

  // Polls the log for up to five seconds until the serving thread has logged its listen address.
  // Returning means Serve is about to run, or the result is "" after a failed expectation.
  std::string address() {
    std::string addr;
    EXPECT_TRUE(testing::Eventually([&] { return !(addr = testing::ListenAddress(log->Contents())).empty(); }));
    return addr;
  }
};

// A graceful stop refuses new connections, lets the request in flight finish with its context
// intact, logs start and stop, and releases the stop signal.
TEST(Serve, AStopSignalDrainsTheRequestsInFlightThenStopsCleanly) {
  ServeHarness h;
  // serveUntilStopped blocks until serving ends, so it runs on its own thread. result.get() later
  // waits for it and takes its result.
  auto result = std::async(std::launch::async, [&] { return serveUntilStopped(h.serving()); });
  const std::string addr = h.address();
  auto fast = e2e::Get(addr, "/");
  ASSERT_TRUE(fast) << fast.error().Message();
  EXPECT_EQ(fast->body, "fast");

  auto slow = std::async(std::launch::async, [&] { return e2e::Get(addr, "/slow"); });
  // The stop is raised only after the handler has counted the request, so the request is in flight
  // at the signal.
  ASSERT_TRUE(testing::Eventually([&] { return h.slow.inFlight == 1; }));
  // Ends the stop context. The onStop callback then records Stopped, and the main thread takes the
  // Signal branch.
  h.stop.Raise();
  ASSERT_TRUE(testing::Eventually([&] { return h.markedNotReady == 1; }));
  // New connections are refused while the request in flight finishes.
  EXPECT_TRUE(testing::Eventually([&] { return !e2e::Get(addr, "/"); }));
  // Until this point the request sits in the handler while the server drains; the drain waits for
  // it.
  h.slow.release = true;
  auto slowAnswer = slow.get();
  ASSERT_TRUE(slowAnswer) << slowAnswer.error().Message();
  EXPECT_EQ(slowAnswer->body, "slow done");
  // The signal does not end the context of a request it lets finish.
  EXPECT_FALSE(h.slow.contextEnded);

  // Returns only after Shutdown finished and the serving thread handed back its result.
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().Message();
  const std::string log = h.log->Contents();
  // Matches the exact JSON fields and order of the start record, including the address read back
  // and the release version.
  EXPECT_NE(log.find(R"("level":"INFO","msg":"server started","listen":")" + addr + R"(","version":")" +
                     std::string(version::Release) + "\"}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("level":"INFO","msg":"server stopped"})"), std::string::npos) << log;
  // Set by Running's destructor, which releases the stop signal on the way out of
  // serveUntilStopped.
  EXPECT_TRUE(h.stop.Released());
}

// Two slots a handler waits for under its request's context, as password hashing does.
class TwoSlots {
 public:
  // Waits until fewer than two slots are used, the context's stop token fires, or its deadline
  // passes. It takes a slot only when the wait ends with one free. With the Background context the
  // wait ends only when a slot is free.
  bool Acquire(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    auto free = [this] { return used_ < 2; };
    const auto deadline = ctx.Deadline();
    const bool got =
        deadline ? cv_.wait_until(lock, ctx.StopToken(), *deadline, free) : cv_.wait(lock, ctx.StopToken(), free);
    if (got) ++used_;
    return got;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // Decremented under the lock. The notify comes after the lock is dropped, so the woken
      // waiter does not block on mu_ at once.
      --used_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Ranges over 0 to 2 while Acquire and Release are paired.
  int used_ = 0;
};

// Requests blocked on a pooled resource when the signal comes must still succeed once the resource
// frees. This holds because their contexts do not derive from the stop-signal context.
TEST(Serve, RequestsWaitingForADatabaseConnectionOrAHashingSlotAtTheSignalFinishNormally) {
  base::sqlite::testing::TempDir dir;
  base::sqlite::OpenOptions options;
  options.create = true;
  // A pool of one connection, so while the test holds the lease every other Acquire waits.
  options.pool.size = 1;
  auto pool = base::sqlite::OpenDatabase(dir / "waits.db", options);
  ASSERT_TRUE(pool) << pool.error().cause.Message();
  // The test holds the only connection and both slots, so the requests below wait.
  std::optional<base::sqlite::Lease> held;
  // Held in an optional so reset() returns the lease to the pool at the moment the test chooses.
  held.emplace(pool->Acquire(base::Context::Background()).value());
  TwoSlots slots;
  ASSERT_TRUE(slots.Acquire(base::Context::Background()));
  ASSERT_TRUE(slots.Acquire(base::Context::Background()));

  // Reaches 3 once both /db requests and the /hash request have entered their waits.
  std::atomic<int> waiting{0};
  ServeHarness h;
  Serving s = h.serving();
  // Replaces the harness's slow handler. The SlowHandler is left unused here.
  s.handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.Path() == "/db") {
      ++waiting;
      // Waits under the request's own context. Had that context ended at the signal, this would
      // fail and answer 500, which the final checks would catch.
      auto lease = pool->Acquire(r.Context());
      if (!lease) {
        w.WriteHeader(500);
        (void)w.Write(lease.error().Message());
        return;
      }
      auto one = (*lease)->QueryRow<std::int64_t>("SELECT 1");
      // Both the query's result and its inner value must be present before **one is read.
      if (!one || !*one) {
        w.WriteHeader(500);
        return;
      }
      (void)w.Write("read " + std::to_string(**one));
      return;
    }
    if (r.Path() == "/hash") {
      ++waiting;
      // False when the request's context ended or its deadline passed. That case answers 408
      // instead of the expected 200.
      if (!slots.Acquire(r.Context())) {
        w.WriteHeader(408);
        (void)w.Write("request cancelled\n");
        return;
      }
      // The slot is given back at once: the request only has to show it could get one.
      slots.Release();
      (void)w.Write("hashed");
      return;
    }
    (void)w.Write("fast");
  };
  auto result = std::async(std::launch::async, [&] { return serveUntilStopped(std::move(s)); });
  const std::string addr = h.address();
  std::vector<std::future<base::Result<e2e::HTTPResponse>>> answers;
  // The order of the paths matches the bodies list used below, so answers[i] is checked against
  // bodies[i].
  for (const char* path : {"/db", "/db", "/hash"}) {
    answers.push_back(std::async(std::launch::async, [&addr, path] { return e2e::Get(addr, path); }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return waiting == 3; }));

  h.stop.Raise();
  ASSERT_TRUE(testing::Eventually([&] { return h.markedNotReady == 1; }));
  // New connections being refused shows the shutdown has begun before any wait is freed.
  ASSERT_TRUE(testing::Eventually([&] { return !e2e::Get(addr, "/"); }));
  // Returns the one connection. The two /db requests then take it in turn.
  held.reset();
  // Two releases free both slots the test took, so /hash can get one.
  slots.Release();
  slots.Release();

  const std::vector<std::string> bodies = {"read 1", "read 1", "hashed"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, bodies[i]);
  }
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(h.log->Contents().find("server stopped"), std::string::npos);
}

// A drain that outlasts shutdownTimeout makes serveUntilStopped close the server and return the
// shutdown error. "server stopped" is then never logged.
TEST(Serve, AShutdownThatOutlastsItsTimeOutClosesTheServer) {
  ServeHarness h;
  // The handler runs for up to 1s, well past the 200ms shutdown timeout, so the drain cannot
  // finish in time.
  h.slow.cap = 1s;
  auto result = std::async(std::launch::async, [&] { return serveUntilStopped(h.serving(200ms)); });
  const std::string addr = h.address();
  auto slow = std::async(std::launch::async, [&] { return e2e::Get(addr, "/slow"); });
  ASSERT_TRUE(testing::Eventually([&] { return h.slow.inFlight == 1; }));
  h.stop.Raise();
  auto r = result.get();
  ASSERT_FALSE(r);
  // The Signal branch wraps the Shutdown error with "graceful shutdown".
  EXPECT_EQ(r.error().Message(), "graceful shutdown: context deadline exceeded");
  // Is() looks through the wrap to the deadline cause.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(h.markedNotReady, 1);
  // The stop record is logged only after a drain that ended normally.
  EXPECT_EQ(h.log->Contents().find("server stopped"), std::string::npos);
  (void)slow.get();
}

TEST(Serve, AWorkerFailureEndsRequestContextsAndStopsTheServer) {
  ServeHarness h;
  // The promise lets the test choose when the worker fails. Its shared future is copied into the
  // worker's lambda.
  std::promise<void> failNow;
  auto failed = failNow.get_future().share();
  // Runs on the worker thread and returns an error, which becomes the Worker event.
  Worker worker = [failed](const base::Context&) -> base::Result<void> {
    failed.wait();
    return base::NewError("commerce worker: lease was lost");
  };
  auto result = std::async(std::launch::async, [&] { return serveUntilStopped(h.serving(5s, worker)); });
  const std::string addr = h.address();
  auto slow = std::async(std::launch::async, [&] { return e2e::Get(addr, "/slow"); });
  ASSERT_TRUE(testing::Eventually([&] { return h.slow.inFlight == 1; }));
  // From here serveUntilStopped ends request contexts, releases the stop signal, then drains.
  failNow.set_value();
  // Request contexts end and the stop-signal context is released before the drain; the
  // handler here finishes once the release is seen.
  ASSERT_TRUE(testing::Eventually([&] { return h.stop.Released(); }));
  // Only now does the handler leave its loop. It then reads its context as done, because
  // endRequests was requested earlier.
  h.slow.release = true;
  auto r = result.get();
  ASSERT_FALSE(r);
  // The Worker branch wraps the worker's error with "commerce reconciliation". A successful drain
  // returns that error alone.
  EXPECT_EQ(r.error().Message(), "commerce reconciliation: commerce worker: lease was lost");
  EXPECT_EQ(h.markedNotReady, 1);
  EXPECT_TRUE(h.slow.contextEnded);
  EXPECT_EQ(h.log->Contents().find("server stopped"), std::string::npos);
  (void)slow.get();
}

// A worker failure followed by a drain that times out returns both errors joined, the worker's
// first.
TEST(Serve, AWorkerFailureWhoseDrainTimesOutReportsBoth) {
  ServeHarness h;
  h.slow.cap = 1s;
  std::promise<void> failNow;
  auto failed = failNow.get_future().share();
  Worker worker = [failed](const base::Context&) -> base::Result<void> {
    failed.wait();
    return base::NewError("commerce worker: lease was lost");
  };
  auto result = std::async(std::launch::async, [&] { return serveUntilStopped(h.serving(200ms, worker)); });
  const std::string addr = h.address();
  auto slow = std::async(std::launch::async, [&] { return e2e::Get(addr, "/slow"); });
  ASSERT_TRUE(testing::Eventually([&] { return h.slow.inFlight == 1; }));
  failNow.set_value();
  auto r = result.get();
  ASSERT_FALSE(r);
  // Error::Join puts the joined messages on separate lines, in the order given: the failure, then
  // the shutdown error.
  EXPECT_EQ(r.error().Message(),
            "commerce reconciliation: commerce worker: lease was lost\n"
            "graceful shutdown: context deadline exceeded");
  (void)slow.get();
}

TEST(Serve, AWorkerThatEndsWithTheStopSignalIsNoFailure) {
  ServeHarness h;
  std::atomic<bool> workerSawStop{false};
  // The worker gets the stop-signal context. It returns Ok once that ends, so no WorkerFailed
  // event is recorded and the Signal branch decides the result.
  Worker worker = [&](const base::Context& ctx) -> base::Result<void> {
    while (!ctx.Done()) std::this_thread::sleep_for(2ms);
    workerSawStop = true;
    return base::Ok();
  };
  auto result = std::async(std::launch::async, [&] { return serveUntilStopped(h.serving(5s, worker)); });
  (void)h.address();
  h.stop.Raise();
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(workerSawStop);
}

TEST(Serve, AnAddressInUseIsReportedWithTheConfiguredAddress) {
  ServeHarness first;
  auto running = std::async(std::launch::async, [&] { return serveUntilStopped(first.serving()); });
  const std::string addr = first.address();

  ServeHarness second;
  Serving s = second.serving();
  // The second server asks for the address the first already holds, so Listen fails.
  s.listen = addr;
  auto r = serveUntilStopped(std::move(s));
  ASSERT_FALSE(r);
  // The listen error is wrapped with the address as configured, "listen <addr>: ...".
  EXPECT_TRUE(r.error().Message().starts_with("listen " + addr + ": ")) << r.error().Message();
  // Running's destructor releases the stop signal even on this early return.
  EXPECT_TRUE(second.stop.Released());
  // Nothing is logged, because Listen failed before the serving thread was started.
  EXPECT_EQ(second.log->Contents(), "");

  // Raising the first harness's stop ends its serveUntilStopped, and running.get() then yields its
  // Ok result.
  first.stop.Raise();
  EXPECT_TRUE(running.get());
}

// The upload route's larger limit applies only to POST on kMediaUploadPath. Any other path keeps
// kMaxBodyBytes.
TEST(Serve, AdmitsTheMediaUploadPastTheDefaultBodyLimitAndNoFurther) {
  ServeHarness h;
  auto running = std::async(std::launch::async, [&] { return serveUntilStopped(h.serving()); });
  const std::string addr = h.address();
  // The cases pair each path and body size with the expected status. A size one past a limit must
  // get 413, and a size at the limit must get 200.
  struct Case {
    const char* target;
    std::size_t size;
    int want;
  } cases[] = {
      {"/admin/media/", kMaxBodyBytes + 1, 200},
      {"/admin/media/", kMediaUploadServerBodyBytes, 200},
      {"/admin/media/", kMediaUploadServerBodyBytes + 1, 413},
      {"/admin/", kMaxBodyBytes, 200},
      {"/admin/", kMaxBodyBytes + 1, 413},
  };
  for (const auto& c : cases) {
    // A refused body is refused on its declared length, before any of it is read: only
    // the head is sent then.
    e2e::HTTPRequest req;
    req.method = "POST";
    req.target = c.target;
    // Accepted sizes send a real body of that many bytes. Refused sizes send only a Content-Length
    // header.
    if (c.want == 200) {
      req.body = std::string(c.size, 'x');
    } else {
      req.headers = {{"Content-Length", std::to_string(c.size)}};
    }
    // A 413 still comes back as a response, so r holds a status in every case.
    auto r = e2e::Do(addr, req);
    ASSERT_TRUE(r) << c.target << " " << c.size << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.want) << c.target << " " << c.size;
  }
  h.stop.Raise();
  EXPECT_TRUE(running.get());
}

}  // namespace
}  // namespace tavermoss
