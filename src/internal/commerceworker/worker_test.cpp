/*
 * Tests the Stripe reconciliation worker. Each pass takes a lease, reads pending webhook events
 * and refund requests from a store, asks the checkout provider for current state, writes the
 * result back, and finishes each event with a failure text or with an empty one. FakeStore and
 * FakeProvider script every store and gateway answer and record the calls they get, so
 * table-driven cases can check which events are finished, put off, or fail the pass. Running
 * drives Worker::Run on a thread of its own; the tests read deferral and backoff from the log
 * sink. Later fixtures put the worker on the real SQLite commerce store, reached through
 * Interposed, to inject one failure or an outside write lock. The file left after a retry is then
 * compared with the file left by one clean pass.
 */
#include "internal/commerceworker/worker.h"

#include "base/sqlite/disk_testing.h"
#include "base/sqlite/schema_testing.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/test_support.h"
#include "internal/commerceworker/sqlite_store.h"
#include "web/commerce/errors.h"
#include "web/commerce/test_support.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace tavermoss::commerceworker {
namespace {

using namespace std::chrono_literals;
using commerce::CheckoutSnapshot;
using commerce::Refund;
using commerce::RefundSnapshot;
using commerce::StripeEvent;
using commerce::SubscriptionSnapshot;

// Fixed start of the fake clock. Every time in these tests is an offset from it, so ages such as
// the 72-hour limit come out exact and do not depend on when the test runs.
const base::Time kT0{std::chrono::seconds(1767225600)};

// In-memory Store whose answers each case sets. events and refunds are the pending queues and
// shrink as the worker finishes or settles items. finished, failedRefunds, calls and leaseCalls
// record what the worker did. Each reconcile and fail operation is appended to calls before fault
// is consulted, so a faulted attempt still shows up there.
class FakeStore final : public Store {
 public:
  std::vector<StripeEvent> events;
  std::vector<Refund> refunds;
  std::map<std::string, std::string> finished;  // event -> failure
  // Only the five reconcile and fail operations push their names here. Lease, read and finish
  // calls are not recorded, so a case compares this vector with just the writes it expects.
  std::vector<std::string> calls;
  // The answer AcquireLease gives while leaseLostAfter still allows it. When false, every pass
  // finds the lease held elsewhere and does no work.
  bool leaseHeld = true;
  int leaseLostAfter = -1;  // renewals before the lease is lost; -1: never
  // Result hooks for the store writes, run only after fault lets the call through. Each defaults
  // to success; a case swaps one in to return a domain error such as a revision conflict, or a
  // plain error that breaks the pass.
  std::function<base::Result<void>()> checkout = [] { return base::Ok(); };
  std::function<base::Result<void>()> cancelFailed = [] { return base::Ok(); };
  std::function<base::Result<void>()> refund = [] { return base::Ok(); };
  std::function<base::Result<void>()> failRefund = [] { return base::Ok(); };
  std::function<base::Result<void>()> subscription = [] { return base::Ok(); };
  std::map<std::string, std::string> failedRefunds;  // refund -> failure
  // Called first by every operation with the operation's name; an error it gives is that
  // operation's answer, and the operation changes nothing.
  std::function<std::optional<base::Error>(std::string_view)> fault = [](std::string_view) {
    return std::optional<base::Error>();
  };
  // Steady-clock time of every AcquireLease call, stamped before fault runs. The backoff test can
  // therefore measure the real gap between passes even when every call in them fails.
  std::vector<std::chrono::steady_clock::time_point> leaseCalls;
  // Whether every event is finished and every refund request settled, as a test on another
  // thread than the worker's may read it.
  struct Flag {
    std::atomic<bool> value{false};
    Flag() = default;
    // std::atomic is neither copyable nor movable, so these copy the loaded value. Without them
    // FakeStore would have no assignment, and the tables could not reset it with store =
    // FakeStore() between cases.
    Flag(const Flag& other) : value(other.value.load()) {}
    Flag& operator=(const Flag& other) {
      value = other.value.load();
      return *this;
    }
    ~Flag() = default;
  } drained;

  // Checks that the worker always asks for the same lease name for 30 seconds. A fault returns
  // before the countdown, so a failed call does not use up leaseLostAfter.
  base::Result<bool> AcquireLease(const base::Context&, std::string_view name, std::string_view, base::Time,
                                  std::chrono::nanoseconds d) override {
    EXPECT_EQ(name, "stripe-reconciliation-v1");
    EXPECT_EQ(d, 30s);
    leaseCalls.push_back(std::chrono::steady_clock::now());
    if (auto err = fault("AcquireLease")) return *err;
    // Once the countdown reaches zero, every later call reports the lease lost, whatever leaseHeld
    // says. Example: leaseLostAfter = 1 returns leaseHeld at the first call and drops to 0, so the
    // second call, the renewal, returns false.
    if (leaseLostAfter == 0) return false;
    if (leaseLostAfter > 0) --leaseLostAfter;
    return leaseHeld;
  }
  base::Result<void> FinishStripeEvent(const base::Context&, std::string_view id, base::Time,
                                       std::string_view failure) override {
    if (auto err = fault("FinishStripeEvent")) return *err;
    // Stores the failure text, empty for success, and drops the event from the queue, so the next
    // PendingStripeEvents no longer returns it. A fault returns before any of this, leaving the
    // event pending for a retry.
    finished[std::string(id)] = std::string(failure);
    std::erase_if(events, [&](const StripeEvent& e) { return e.ID == id; });
    noteDrained();
    return base::Ok();
  }
  base::Result<std::vector<Refund>> PendingRefundRequests(const base::Context&, const After& after,
                                                          int limit) override {
    if (auto err = fault("PendingRefundRequests")) return *err;
    std::vector<Refund> out;
    for (const auto& r : refunds) {
      // Keyset paging. Items at or before the cursor's (time, ID) pair are skipped, with the ID
      // breaking ties between equal times; an empty cursor ID starts from the first item. The
      // queue is not sorted here, so tests add items in creation order.
      if (!after.ID.empty() && std::tie(r.CreatedAt, r.ID) <= std::tie(after.At, after.ID)) continue;
      // The limit is checked before each push, so at most limit items come back, and a limit of
      // zero gives none.
      if (static_cast<int>(out.size()) == limit) break;
      out.push_back(r);
    }
    return out;
  }
  base::Result<std::vector<StripeEvent>> PendingStripeEvents(const base::Context&, const After& after,
                                                             int limit) override {
    if (auto err = fault("PendingStripeEvents")) return *err;
    std::vector<StripeEvent> out;
    for (const auto& e : events) {
      if (!after.ID.empty() && std::tie(e.ReceivedAt, e.ID) <= std::tie(after.At, after.ID)) continue;
      if (static_cast<int>(out.size()) == limit) break;
      out.push_back(e);
    }
    return out;
  }
  // Only records the call and answers; nothing in the fake changes, so the event stays in the
  // inbox until FinishStripeEvent removes it.
  base::Result<void> ReconcileCheckout(const base::Context&, const CheckoutSnapshot&, base::Time) override {
    calls.emplace_back("ReconcileCheckout");
    if (auto err = fault("ReconcileCheckout")) return *err;
    return checkout();
  }
  base::Result<void> CancelFailedCheckout(const base::Context&, const CheckoutSnapshot&, base::Time) override {
    calls.emplace_back("CancelFailedCheckout");
    if (auto err = fault("CancelFailedCheckout")) return *err;
    return cancelFailed();
  }
  base::Result<void> ReconcileRefund(const base::Context&, const RefundSnapshot& snap, base::Time) override {
    calls.emplace_back("ReconcileRefund");
    if (auto err = fault("ReconcileRefund")) return *err;
    auto r = refund();
    // Only a successful answer settles a refund request: the one whose ID equals the snapshot's
    // RefundID. A snapshot without a RefundID, as an event's refund may be, removes nothing.
    if (r) std::erase_if(refunds, [&](const Refund& x) { return x.ID == snap.RefundID; });
    noteDrained();
    return r;
  }
  base::Result<void> FailRefundRequest(const base::Context&, std::string_view id, std::string_view failure,
                                       base::Time) override {
    calls.emplace_back("FailRefundRequest");
    if (auto err = fault("FailRefundRequest")) return *err;
    auto r = failRefund();
    if (r) {
      failedRefunds[std::string(id)] = std::string(failure);
      std::erase_if(refunds, [&](const Refund& x) { return x.ID == id; });
    }
    noteDrained();
    return r;
  }
  base::Result<void> ReconcileSubscription(const base::Context&, const SubscriptionSnapshot&, base::Time) override {
    calls.emplace_back("ReconcileSubscription");
    if (auto err = fault("ReconcileSubscription")) return *err;
    return subscription();
  }

 private:
  // Drained means both queues are empty. It is recomputed after each finish and refund write and
  // read by the test's thread while the worker's thread writes it.
  void noteDrained() { drained.value = events.empty() && refunds.empty(); }
};

// Gateway whose four answers are set per case, each defaulting to an empty snapshot. CreateRefund
// and RetrieveCheckout expect a context with a deadline, so a call the worker makes without one
// fails the test that drives it.
class FakeProvider final : public CheckoutProvider {
 public:
  std::function<base::Result<CheckoutSnapshot>()> checkout = [] { return CheckoutSnapshot{}; };
  std::function<base::Result<RefundSnapshot>()> refund = [] { return RefundSnapshot{}; };
  std::function<base::Result<RefundSnapshot>()> created = [] { return RefundSnapshot{}; };
  std::function<base::Result<SubscriptionSnapshot>()> subscription = [] { return SubscriptionSnapshot{}; };
  // mutable because the provider's methods are const. Counts every CreateRefund call, including
  // ones whose answer is an error.
  mutable int createCalls = 0;
  // The local refund of each CreateRefund call, whose identifier the gateway sends as the
  // idempotency key.
  mutable std::vector<std::string> createdFor;

  // Records the local refund's ID before answering with created(). The retry test then checks that
  // a second create goes out under the same key.
  base::Result<RefundSnapshot> CreateRefund(const base::Context& ctx, const Refund& r) const override {
    EXPECT_TRUE(ctx.Deadline().has_value());
    ++createCalls;
    createdFor.push_back(r.ID);
    return created();
  }
  base::Result<CheckoutSnapshot> RetrieveCheckout(const base::Context& ctx, std::string_view) const override {
    EXPECT_TRUE(ctx.Deadline().has_value());
    return checkout();
  }
  base::Result<RefundSnapshot> RetrieveRefund(const base::Context&, std::string_view) const override {
    return refund();
  }
  base::Result<SubscriptionSnapshot> RetrieveSubscription(const base::Context&, std::string_view) const override {
    return subscription();
  }
};

// Builds a webhook delivery with an empty JSON object as payload. The tests vary only Type,
// ObjectID and ReceivedAt; ReceivedAt orders the inbox and sets the event's age.
StripeEvent event(std::string id, std::string type, std::string object, base::Time received = kT0) {
  return StripeEvent{.ID = std::move(id),
                     .Type = std::move(type),
                     .ObjectID = std::move(object),
                     .Payload = "{}",
                     .ReceivedAt = received};
}

// Snapshot of session cs_1 for order_1. A non-empty subscription ID, as the subscription cases
// show, makes the worker also fetch that subscription and write it to the store.
CheckoutSnapshot session(std::string status, std::string payment, std::string subscription = "") {
  return CheckoutSnapshot{.ID = "cs_1",
                          .OrderID = "order_1",
                          .Status = std::move(status),
                          .PaymentStatus = std::move(payment),
                          .SubscriptionID = std::move(subscription)};
}

// An error carrying Stripe's HTTP status and error type as payload under ErrAPI. This lets the
// refund table tell a 400 invalid_request_error, refused for good, from a 429, a 409, a 500 or an
// idempotency_error, which are retried.
base::Error apiError(int status, std::string type = "invalid_request_error", std::string message = "No.") {
  return base::Error::WithPayload(
      "stripe: refused",
      commerce::stripe::APIError{.Status = status, .Type = std::move(type), .Message = std::move(message)},
      &commerce::stripe::ErrAPI);
}

// An error as SQLite reports it: its own text, with its result code.
base::Error sqliteError(int code, const std::string& text) {
  // The result code rides in the payload, not the text. The deferral table checks that a plain
  // error with the lock's exact text ends the run instead of putting the pass off.
  return base::Error::WithPayload(text, base::sqlite::SqliteError{code, text});
}

// The log record of a pass put off for the store, with the step, the pass's error and the
// wait.
std::string deferral(std::string_view step, std::string_view error, std::chrono::seconds retryIn) {
  // retry_in is logged as a whole number of nanoseconds, so 1s appears as 1000000000 and 2s as
  // 2000000000. The string matches the run of fields from level through retry_in within one
  // record.
  return R"("level":"WARN","msg":"Stripe reconciliation pass deferred","reason":"store unavailable","step":")" +
         std::string(step) + R"(","error":")" + std::string(error) + R"(","retry_in":)" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(retryIn).count());
}
// Just the message field, so a count of deferrals holds whatever the step or wait.
constexpr std::string_view kDeferralMsg = R"("msg":"Stripe reconciliation pass deferred")";

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Counts matches that do not overlap, since the search resumes after each hit; "aaa" holds "aa"
  // once.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Polls cond every 20 ms until it holds or `within` has passed.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// A worker's run on a thread of its own; stopped, and waited for, when the test is done
// with it.
class Running {
 public:
  explicit Running(Worker& w) {
    auto [ctx, stop] = base::Context::Background().WithCancel();
    stop_ = stop;
    // ctx = ctx copies the cancellable context into the thread's lambda, so it stays alive for the
    // whole run. w is captured by reference, so the Worker must outlive this object.
    result_ = std::async(std::launch::async, [&w, ctx = ctx] { return w.Run(ctx); });
  }
  // The stop request comes first. Run with a live context does not end by itself, so waiting
  // without it would hang the test.
  ~Running() {
    stop_.request_stop();
    // After Result or Stop has taken the value the future is no longer valid, so the destructor
    // neither waits nor calls get a second time.
    if (result_.valid()) result_.wait();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Whether the run has ended by itself, waiting at most `within` for it.
  bool Ended(std::chrono::milliseconds within = 0ms) { return result_.wait_for(within) == std::future_status::ready; }
  // The run's result, once it has ended by itself.
  base::Result<void> Result() { return result_.get(); }
  // Stops the run and gives its result.
  base::Result<void> Stop() {
    // Cancels the run's context and blocks until Run returns. Called at most once, since get
    // empties the future.
    stop_.request_stop();
    return result_.get();
  }

 private:
  std::stop_source stop_;
  std::future<base::Result<void>> result_;
};

// Every case gets a fresh Worker from worker() over the fixture's store, provider and log. The
// fake clock starts a minute after kT0, so an event received at kT0 is one minute old at the first
// pass.
class WorkerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Worker> worker() {
    // A fixed holder of eight or more characters with no line feed, which New accepts according to
    // NewChecksItsSettings. value() is taken directly because these settings are always valid.
    return Worker::New(&store, &provider, &logger, {.Holder = "holder-test-1", .Clock = &clock}).value();
  }
  FakeStore store;
  FakeProvider provider;
  base::FakeClock clock{kT0 + 1min};
  std::shared_ptr<base::log::StringSink> sink = std::make_shared<base::log::StringSink>();
  base::log::Logger logger{sink};
};

// Sentinels for want that no failure text equals. Put off means the event stays unfinished in the
// inbox; pass fails means runOnce returns an error and nothing is finished.
constexpr std::string_view kDeferred = "<deferred>";
constexpr std::string_view kPassFails = "<pass fails>";

// Each case resets the store and provider and runs one pass over a single event evt_1. want is the
// failure text the event ends with (empty for success) or one of the two sentinels.
TEST_F(WorkerTest, EachEventEndsAsItsKindStripeAndTheStoreDecide) {
  const base::Error unavailable = base::NewError("stripe: connection refused");
  const base::Error broken = base::NewError("database is locked");
  const struct {
    std::string name;
    StripeEvent ev;
    std::function<void(FakeStore&, FakeProvider&)> setup;
    std::string_view want;
  } cases[] = {
      {"paid session", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore&, FakeProvider& p) { p.checkout = [] { return session("complete", "paid"); }; }, ""},
      {"expired session", event("evt_1", "checkout.session.expired", "cs_1"),
       [](FakeStore&, FakeProvider& p) { p.checkout = [] { return session("expired", "unpaid"); }; }, ""},
      {"object of another kind", event("evt_1", "checkout.session.completed", "pi_1"), nullptr,
       "checkout event object is invalid"},
      {"session refused by the gateway", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore&, FakeProvider& p) {
         // A permanent refusal from the gateway finishes the event with a failure text, while a
         // transport error, as in the Stripe unreachable case below, leaves it in the inbox.
         p.checkout = []() -> base::Result<CheckoutSnapshot> { return base::Error(commerce::ErrInvalidProviderState); };
       },
       "current checkout state was permanently rejected"},
      {"Stripe unreachable", event("evt_1", "checkout.session.completed", "cs_1"),
       [&](FakeStore&, FakeProvider& p) {
         p.checkout = [&]() -> base::Result<CheckoutSnapshot> { return unavailable; };
       },
       kDeferred},
      {"Stripe 404", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore&, FakeProvider& p) {
         p.checkout = []() -> base::Result<CheckoutSnapshot> { return apiError(404); };
       },
       kDeferred},
      {"open session", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore&, FakeProvider& p) { p.checkout = [] { return session("open", "unpaid"); }; }, kDeferred},
      {"delayed payment under way", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore&, FakeProvider& p) { p.checkout = [] { return session("complete", "unpaid"); }; }, kDeferred},
      {"delayed payment failed", event("evt_1", "checkout.session.async_payment_failed", "cs_1"),
       [](FakeStore&, FakeProvider& p) { p.checkout = [] { return session("complete", "unpaid"); }; }, ""},
      {"delayed payment failed on a cancelled order", event("evt_1", "checkout.session.async_payment_failed", "cs_1"),
       [](FakeStore& s, FakeProvider& p) {
         p.checkout = [] { return session("complete", "unpaid"); };
         s.cancelFailed = []() -> base::Result<void> { return base::Error(commerce::ErrRevisionConflict); };
       },
       "checkout reconciliation was permanently rejected"},
      {"store conflict", event("evt_1", "checkout.session.expired", "cs_1"),
       [](FakeStore& s, FakeProvider& p) {
         p.checkout = [] { return session("expired", "unpaid"); };
         s.checkout = []() -> base::Result<void> { return base::Error(commerce::ErrRevisionConflict); };
       },
       "checkout reconciliation was permanently rejected"},
      {"stock gone", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore& s, FakeProvider& p) {
         p.checkout = [] { return session("complete", "paid"); };
         s.checkout = []() -> base::Result<void> { return base::Error(commerce::ErrInsufficientInventory); };
       },
       "checkout reconciliation was permanently rejected"},
      {"store broken", event("evt_1", "checkout.session.completed", "cs_1"),
       [&](FakeStore& s, FakeProvider& p) {
         p.checkout = [] { return session("complete", "paid"); };
         s.checkout = [&]() -> base::Result<void> { return broken; };
       },
       kPassFails},
      {"paid subscription session, customer not yet bound", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore& s, FakeProvider& p) {
         // The session is paid, but the store reports the subscription's customer as not yet
         // known. The whole event is put off rather than finished, so the subscription is filed on
         // a later pass.
         p.checkout = [] { return session("complete", "paid", "sub_1"); };
         s.subscription = []() -> base::Result<void> { return base::Error(commerce::ErrNotFound); };
       },
       kDeferred},
      {"paid subscription session, subscription refused", event("evt_1", "checkout.session.completed", "cs_1"),
       [](FakeStore&, FakeProvider& p) {
         p.checkout = [] { return session("complete", "paid", "sub_1"); };
         p.subscription = []() -> base::Result<SubscriptionSnapshot> { return base::Error(commerce::ErrInvalidValue); };
       },
       "current subscription state was permanently rejected"},
      {"refund updated", event("evt_1", "refund.updated", "re_1"), nullptr, ""},
      {"refund of another kind", event("evt_1", "refund.updated", "pi_1"), nullptr, "refund event object is invalid"},
      {"refund refused by the gateway", event("evt_1", "refund.failed", "re_1"),
       [](FakeStore&, FakeProvider& p) {
         p.refund = []() -> base::Result<RefundSnapshot> { return base::Error(commerce::ErrInvalidProviderState); };
       },
       "current refund state was permanently rejected"},
      {"refund unreachable", event("evt_1", "refund.created", "re_1"),
       [&](FakeStore&, FakeProvider& p) { p.refund = [&]() -> base::Result<RefundSnapshot> { return unavailable; }; },
       kDeferred},
      {"refund conflict", event("evt_1", "refund.updated", "re_1"),
       [](FakeStore& s, FakeProvider&) {
         s.refund = []() -> base::Result<void> { return base::Error(commerce::ErrNotFound); };
       },
       "refund reconciliation was permanently rejected"},
      {"refund store broken", event("evt_1", "refund.updated", "re_1"),
       [&](FakeStore& s, FakeProvider&) { s.refund = [&]() -> base::Result<void> { return broken; }; }, kPassFails},
      {"subscription updated", event("evt_1", "customer.subscription.updated", "sub_1"), nullptr, ""},
      {"subscription of another kind", event("evt_1", "customer.subscription.deleted", "cus_1"), nullptr,
       "current subscription state was permanently rejected"},
      {"subscription before its customer", event("evt_1", "customer.subscription.created", "sub_1"),
       [](FakeStore& s, FakeProvider&) {
         s.subscription = []() -> base::Result<void> { return base::Error(commerce::ErrNotFound); };
       },
       kDeferred},
      {"subscription conflict", event("evt_1", "customer.subscription.paused", "sub_1"),
       [](FakeStore& s, FakeProvider&) {
         s.subscription = []() -> base::Result<void> { return base::Error(commerce::ErrRevisionConflict); };
       },
       "current subscription state was permanently rejected"},
      {"subscription store broken", event("evt_1", "customer.subscription.resumed", "sub_1"),
       [&](FakeStore& s, FakeProvider&) { s.subscription = [&]() -> base::Result<void> { return broken; }; },
       kPassFails},
      {"invoice event", event("evt_1", "invoice.paid", "in_1"), nullptr,
       "event type is not handled by this generation"},
  };
  // store and provider are reassigned, not rebuilt, so the worker made below for each case sees
  // the fresh fakes at the same addresses the fixture hands out.
  for (const auto& c : cases) {
    store = FakeStore();
    provider = FakeProvider();
    store.events = {c.ev};
    if (c.setup) c.setup(store, provider);
    // A single pass run directly, so each case's outcome is read straight from the fakes with no
    // thread or log involved.
    auto pass = worker()->runOnce(base::Context::Background());
    if (c.want == kPassFails) {
      ASSERT_FALSE(pass) << c.name;
      EXPECT_TRUE(pass.error().Message().starts_with("commerce worker: reconcile ")) << c.name;
      EXPECT_TRUE(store.finished.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(pass) << c.name << ": " << pass.error().Message();
    if (c.want == kDeferred) {
      EXPECT_TRUE(store.finished.empty()) << c.name;
      EXPECT_EQ(store.events.size(), 1u) << c.name;
      continue;
    }
    ASSERT_EQ(store.finished.count("evt_1"), 1u) << c.name;
    EXPECT_EQ(store.finished["evt_1"], c.want) << c.name;
  }
}

// Forty subscription events that the store keeps putting off (customer not found) are queued
// before one paid session. After two passes the paid event must be finished while all forty stay
// queued, so the put-off ones do not stall newer work.
TEST_F(WorkerTest, PutOffEventsDoNotHoldBackANewPaidOne) {
  for (int i = 0; i < 40; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "evt_old_%02d", i);
    store.events.push_back(event(id, "customer.subscription.created", "sub_1", kT0 + std::chrono::seconds(i)));
  }
  store.events.push_back(event("evt_new", "checkout.session.completed", "cs_1", kT0 + 1h));
  store.subscription = []() -> base::Result<void> { return base::Error(commerce::ErrNotFound); };
  provider.checkout = [] { return session("complete", "paid"); };
  // Two hours past kT0 every event is far under the 72-hour limit, so none is given up on and all
  // forty are put off.
  clock.Set(kT0 + 2h);
  auto w = worker();
  ASSERT_TRUE(w->runOnce(base::Context::Background()));
  // A second pass one second later; the test expects the new paid event finished by then, with an
  // empty failure.
  clock.Advance(1s);
  ASSERT_TRUE(w->runOnce(base::Context::Background()));
  EXPECT_EQ(store.finished.count("evt_new"), 1u);
  EXPECT_EQ(store.finished["evt_new"], "");
  EXPECT_EQ(store.events.size(), 40u);

  // The put-off ones come back once due, each waiting twice as long as before.
  store.calls.clear();
  clock.Advance(5s);
  ASSERT_TRUE(w->runOnce(base::Context::Background()));
  // Five seconds on the put-off events are due again. The test expects 32 of them retried at this
  // pass and the other 8 at the next, which together account for all 40.
  EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), "ReconcileSubscription"), 32);
  store.calls.clear();
  clock.Advance(5s);
  ASSERT_TRUE(w->runOnce(base::Context::Background()));
  EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), "ReconcileSubscription"), 8);
}

// evt_late is received at kT0 and the clock set to exactly kT0 + 72h, so at 72 hours old it is
// finished with the give-up text. evt_young, received an hour later, is 71 hours old and stays put
// off.
TEST_F(WorkerTest, AnEventStillUnsettledAfter72HoursIsFinished) {
  store.events = {event("evt_late", "customer.subscription.created", "sub_1", kT0),
                  event("evt_young", "customer.subscription.created", "sub_2", kT0 + 1h)};
  store.subscription = []() -> base::Result<void> { return base::Error(commerce::ErrNotFound); };
  clock.Set(kT0 + 72h);
  ASSERT_TRUE(worker()->runOnce(base::Context::Background()));
  EXPECT_EQ(store.finished["evt_late"], "event was not reconciled within 72 hours");
  EXPECT_EQ(store.finished.count("evt_young"), 0u);
}

// Each case answers CreateRefund differently; stays means the request is still pending after the
// pass. Only the 400 invalid_request_error case is refused for good, with Stripe's message stored
// as the request's failure. The 500, 429, idempotency_error, 409 and transport errors leave the
// request for a later pass without any store write.
TEST_F(WorkerTest, RefundRequestsAreCreatedPutOffOrFailedByStripesAnswer) {
  const Refund requested{.ID = "refund_1", .OrderID = "order_1", .CreatedAt = kT0};
  const struct {
    std::string name;
    base::Result<RefundSnapshot> answer;
    std::vector<std::string> calls;
    bool stays;
    std::string failure;
  } cases[] = {
      {"created", RefundSnapshot{.ID = "re_1", .RefundID = "refund_1"}, {"ReconcileRefund"}, false, ""},
      {"Stripe failing", apiError(500, "api_error"), {}, true, ""},
      {"rate limited", apiError(429, "invalid_request_error"), {}, true, ""},
      {"idempotency error", apiError(400, "idempotency_error"), {}, true, ""},
      {"conflict", apiError(409, "invalid_request_error"), {}, true, ""},
      {"unreachable", base::NewError("http client: could not connect"), {}, true, ""},
      {"refused for good",
       apiError(400, "invalid_request_error", "Charge ch_1 has already been refunded."),
       {"FailRefundRequest"},
       false,
       "Charge ch_1 has already been refunded."},
  };
  for (const auto& c : cases) {
    store = FakeStore();
    provider = FakeProvider();
    store.refunds = {requested};
    // The lambda captures the case by reference; it runs within this iteration, while c is alive.
    provider.created = [&] { return c.answer; };
    ASSERT_TRUE(worker()->runOnce(base::Context::Background())) << c.name;
    EXPECT_EQ(store.calls, c.calls) << c.name;
    EXPECT_EQ(store.refunds.size(), c.stays ? 1u : 0u) << c.name;
    if (!c.failure.empty()) {
      EXPECT_EQ(store.failedRefunds["refund_1"], c.failure) << c.name;
    }
  }

  // A refund Stripe made that the store then refuses with a revision conflict fails the whole
  // pass. The refund event table instead finishes such an event with a failure text. The provider
  // is not reset here; only its created answer is replaced.
  store = FakeStore();
  store.refunds = {requested};
  provider.created = [] { return RefundSnapshot{.ID = "re_1"}; };
  store.refund = []() -> base::Result<void> { return base::Error(commerce::ErrRevisionConflict); };
  auto pass = worker()->runOnce(base::Context::Background());
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().Message().starts_with("commerce worker: reconcile created refund: "));
}

// Covers both sides of the lease: a lease held by someone else, and one lost between taking it and
// the first item.
TEST_F(WorkerTest, TheLeaseDecidesWhoWorks) {
  store.events = {event("evt_1", "invoice.paid", "in_1")};
  // Another holder has the lease. The pass succeeds without touching the inbox, so even an event
  // that would be finished at once stays unfinished.
  store.leaseHeld = false;
  ASSERT_TRUE(worker()->runOnce(base::Context::Background()));
  EXPECT_TRUE(store.finished.empty());

  store.leaseHeld = true;
  store.leaseLostAfter = 1;  // taken at the start of the pass, gone before the first item
  auto pass = worker()->runOnce(base::Context::Background());
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().Message(), "commerce worker: lease was lost");
}

// The interval bounds are inclusive: 1s and 1min pass, while 500ms and 61s fail. A holder needs at
// least eight characters and no line feed. Without a holder New generates one of 24 characters,
// and a null store, provider or logger is refused.
TEST_F(WorkerTest, NewChecksItsSettings) {
  const struct {
    Config config;
    std::string want;
  } cases[] = {
      {{.Interval = 500ms}, "commerce worker: interval must be between 1s and 1m"},
      {{.Interval = 61s}, "commerce worker: interval must be between 1s and 1m"},
      {{.Interval = 1s}, ""},
      {{.Interval = 1min}, ""},
      {{.Holder = "1234567"}, "commerce worker: invalid holder identity"},
      {{.Holder = "holder\nwith-line-feed"}, "commerce worker: invalid holder identity"},
      {{.Holder = "12345678"}, ""},
  };
  for (const auto& c : cases) {
    auto w = Worker::New(&store, &provider, &logger, c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(w) << w.error().Message();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), c.want);
    }
  }
  auto generated = Worker::New(&store, &provider, &logger).value();
  EXPECT_EQ(generated->Holder().size(), 24u);
  EXPECT_EQ(Worker::New(nullptr, &provider, &logger).error().Message(),
            "commerce worker: store, provider, and logger are required");
}

// Run returns success when its context is cancelled, here after about 200 ms from another thread.
// With a background context it ends only when a pass fails, and a plain error without a SQLite
// result code ends it instead of putting the pass off.
TEST_F(WorkerTest, RunEndsQuietlyWithItsContextAndLoudlyWhenAPassFails) {
  auto [ctx, stop] = base::Context::Background().WithCancel();
  auto w = Worker::New(&store, &provider, &logger, {.Holder = "holder-test-1", .Interval = 1s}).value();
  std::thread stopper([&stop = stop] {  // clang 14 captures no structured binding by name
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_TRUE(w->Run(ctx));
  stopper.join();

  store.events = {event("evt_1", "refund.updated", "re_1")};
  store.refund = []() -> base::Result<void> { return base::NewError("disk I/O error"); };
  // A background context is never cancelled, so this Run can only return through the failing pass
  // on the refund event.
  auto failed = w->Run(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "commerce worker: reconcile refund: disk I/O error");
}

// Only a condition of the database that clears by itself puts the pass off, at whichever
// store step of the pass it is met; the run goes on and a later pass gets through the work.
// Anything else (a record that fails its rules, a corrupt file, a refused constraint, a
// look-alike text without SQLite's code) still ends the run.
TEST_F(WorkerTest, ABusyLockedFullOrFailingStoreAtAnyStepPutsThePassOff) {
  const base::Error busy = sqliteError(base::sqlite::kBusy, "database is locked");
  const base::Error locked = sqliteError(base::sqlite::kLocked, "database table is locked");
  const base::Error full = sqliteError(base::sqlite::kFull, "database or disk is full");
  const base::Error ioerr = sqliteError(base::sqlite::kIOErr | (3 << 8), "disk I/O error");  // a failed write
  // The work a pass finds: what it is, and how each item ends once the pass gets through.
  struct Work {
    std::vector<StripeEvent> events;
    std::vector<Refund> refunds;
    std::function<void(FakeProvider&)> stripe;
    std::map<std::string, std::string> finished;
  };
  const Refund requested{.ID = "refund_1", .OrderID = "order_1", .CreatedAt = kT0};
  // kFailNotHandled and kFailTooLate are the failure texts events are finished with; each Work's
  // finished map is compared with the store once the work has drained.
  const Work invoice{{event("evt_1", "invoice.paid", "in_1")}, {}, nullptr, {{"evt_1", std::string(kFailNotHandled)}}};
  const Work twoInvoices{{event("evt_1", "invoice.paid", "in_1"), event("evt_2", "invoice.paid", "in_2", kT0 + 1s)},
                         {},
                         nullptr,
                         {{"evt_1", std::string(kFailNotHandled)}, {"evt_2", std::string(kFailNotHandled)}}};
  const Work paid{{event("evt_1", "checkout.session.completed", "cs_1")},
                  {},
                  [](FakeProvider& p) { p.checkout = [] { return session("complete", "paid", "sub_1"); }; },
                  {{"evt_1", ""}}};
  const Work failedPayment{{event("evt_1", "checkout.session.async_payment_failed", "cs_1")},
                           {},
                           [](FakeProvider& p) { p.checkout = [] { return session("complete", "unpaid"); }; },
                           {{"evt_1", ""}}};
  const Work refundEvent{{event("evt_1", "refund.updated", "re_1")}, {}, nullptr, {{"evt_1", ""}}};
  const Work subscriptionEvent{
      {event("evt_1", "customer.subscription.updated", "sub_1")}, {}, nullptr, {{"evt_1", ""}}};
  const Work refundRequest{
      {},
      {requested},
      [](FakeProvider& p) { p.created = [] { return RefundSnapshot{.ID = "re_1", .RefundID = "refund_1"}; }; },
      {}};
  const Work refusedRequest{{},
                            {requested},
                            [](FakeProvider& p) {
                              p.created = []() -> base::Result<RefundSnapshot> {
                                return apiError(400, "invalid_request_error", "Charge ch_1 has already been refunded.");
                              };
                            },
                            {}};
  // Stripe unreachable for an event 72 hours old: it is finished as given up on.
  const Work late{{event("evt_1", "customer.subscription.created", "sub_1", kT0 - 72h)},
                  {},
                  [](FakeProvider& p) {
                    p.subscription = []() -> base::Result<SubscriptionSnapshot> {
                      return base::NewError("stripe: connection refused");
                    };
                  },
                  {{"evt_1", std::string(kFailTooLate)}}};

  const struct {
    std::string name;
    const Work& work;
    std::string op;  // the store operation that fails
    int call;        // at its n-th call (the lease's second call is its renewal)
    base::Error err;
    std::string step;  // the step a deferral names; empty: the run ends
    std::string want;  // the error logged with the deferral, or the run's own error
  } cases[] = {
      {"lease held by another process", invoice, "AcquireLease", 1, busy, "acquire lease",
       "commerce worker: acquire lease: database is locked"},
      {"lease table locked", invoice, "AcquireLease", 1, locked, "acquire lease",
       "commerce worker: acquire lease: database table is locked"},
      {"renewal on a full disk", invoice, "AcquireLease", 2, full, "renew lease",
       "commerce worker: renew lease: database or disk is full"},
      {"inbox unreadable", invoice, "PendingStripeEvents", 1,
       sqliteError(base::sqlite::kIOErr | (1 << 8), "disk I/O error"), "read event inbox",
       "commerce worker: read event inbox: disk I/O error"},
      {"refund requests behind a lock", invoice, "PendingRefundRequests", 1, busy, "read refund requests",
       "commerce worker: read refund requests: database is locked"},
      {"paying the order behind a lock", paid, "ReconcileCheckout", 1, busy, "reconcile checkout",
       "commerce worker: reconcile checkout: database is locked"},
      {"filing the paid session's subscription on a full disk", paid, "ReconcileSubscription", 1, full,
       "reconcile subscription", "commerce worker: reconcile subscription: database or disk is full"},
      {"finishing the paid session after its writes", paid, "FinishStripeEvent", 1, busy, "finish event",
       "commerce worker: finish event: database is locked"},
      {"cancelling a failed payment with failing I/O", failedPayment, "CancelFailedCheckout", 1, ioerr,
       "cancel failed checkout", "commerce worker: reconcile checkout: disk I/O error"},
      {"a refund's outcome behind a lock", refundEvent, "ReconcileRefund", 1, busy, "reconcile refund",
       "commerce worker: reconcile refund: database is locked"},
      {"a subscription behind a table lock", subscriptionEvent, "ReconcileSubscription", 1, locked,
       "reconcile subscription", "commerce worker: reconcile subscription: database table is locked"},
      {"finishing the second event on a full disk", twoInvoices, "FinishStripeEvent", 2, full, "finish event",
       "commerce worker: finish event: database or disk is full"},
      {"finishing an event given up on", late, "FinishStripeEvent", 1, busy, "finish event",
       "commerce worker: finish event: database is locked"},
      {"recording a refund Stripe made", refundRequest, "ReconcileRefund", 1, busy, "reconcile created refund",
       "commerce worker: reconcile created refund: database is locked"},
      {"failing a refused refund with failing I/O", refusedRequest, "FailRefundRequest", 1, ioerr,
       "fail refused refund", "commerce worker: fail refused refund: disk I/O error"},

      {"lease refused by a check", invoice, "AcquireLease", 1,
       sqliteError(base::sqlite::kConstraintCheck, "CHECK constraint failed: expires_at > 0"), "",
       "commerce worker: acquire lease: CHECK constraint failed: expires_at > 0"},
      {"a text that only reads like a lock", invoice, "AcquireLease", 1, base::NewError("database is locked"), "",
       "commerce worker: acquire lease: database is locked"},
      {"a stored order that fails its rules", paid, "ReconcileCheckout", 1,
       base::NewError("commerce/sqlite: invalid stored order"), "",
       "commerce worker: reconcile checkout: commerce/sqlite: invalid stored order"},
      {"a corrupt file under a subscription", subscriptionEvent, "ReconcileSubscription", 1,
       sqliteError(11, "database disk image is malformed"), "",
       "commerce worker: reconcile subscription: database disk image is malformed"},
      {"finishing refused by a check", invoice, "FinishStripeEvent", 1,
       sqliteError(base::sqlite::kConstraintCheck, "CHECK constraint failed: processed_at > 0"), "",
       "commerce worker: finish event: CHECK constraint failed: processed_at > 0"},
      {"a refund record that fails its rules", refundRequest, "ReconcileRefund", 1,
       base::NewError("commerce/sqlite: invalid stored refund"), "",
       "commerce worker: reconcile created refund: commerce/sqlite: invalid stored refund"},
  };
  // Everything is rebuilt per case, including the sink and logger, so the deferral counts below
  // start from an empty log. logger is assigned in place, so the worker created later logs through
  // the same object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = FakeStore();
    provider = FakeProvider();
    sink = std::make_shared<base::log::StringSink>();
    logger = base::log::Logger(sink);
    store.events = c.work.events;
    store.refunds = c.work.refunds;
    if (c.work.stripe) c.work.stripe(provider);
    int calls = 0;
    // Fails only the c.call-th call of c.op; every other call goes through. calls lives in this
    // iteration, and run is declared after it, so the worker's thread is stopped before calls goes
    // away.
    store.fault = [&](std::string_view op) -> std::optional<base::Error> {
      if (op == c.op && ++calls == c.call) return c.err;
      return std::nullopt;
    };
    auto w =
        Worker::New(&store, &provider, &logger, {.Holder = "holder-test-1", .Interval = 1s, .Clock = &clock}).value();
    Running run(*w);
    if (!c.step.empty()) {
      // Put off once, then the work drains at a later pass.
      EXPECT_TRUE(eventually(
          [&] {
            // run.Ended() is part of the condition, so a run that ends early stops the wait at
            // once and the EXPECT_FALSE below then fails the case.
            return run.Ended() ||
                   (store.drained.value.load() && sink->Contents().find(kDeferralMsg) != std::string::npos);
          },
          10s))
          << sink->Contents();
      EXPECT_FALSE(run.Ended());
      EXPECT_TRUE(run.Stop());
      // Exactly one deferral, and its wait is the one-second interval: the first pass is put off
      // and the next one, a second later, gets through all the work.
      EXPECT_NE(sink->Contents().find(deferral(c.step, c.want, 1s)), std::string::npos) << sink->Contents();
      EXPECT_EQ(occurrences(sink->Contents(), kDeferralMsg), 1u) << sink->Contents();
      EXPECT_EQ(store.finished, c.work.finished);
      EXPECT_TRUE(store.refunds.empty());
    } else {
      // Errors that are not passing database conditions end Run by itself with the wrapped error
      // and log no deferral.
      ASSERT_TRUE(run.Ended(10s));
      auto ended = run.Result();
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().Message(), c.want);
      EXPECT_EQ(sink->Contents().find(kDeferralMsg), std::string::npos);
    }
  }
}

// Backoff: each deferral in a row doubles the wait, starting from the interval, and a pass that
// gets through resets the wait to the interval.
TEST_F(WorkerTest, EachPassPutOffInARowWaitsTwiceAsLongAndAGoodPassBringsBackTheInterval) {
  // The lease's first, second and fourth calls find the database locked.
  int calls = 0;
  store.fault = [&](std::string_view op) -> std::optional<base::Error> {
    if (op != "AcquireLease") return std::nullopt;
    ++calls;
    if (calls == 1 || calls == 2 || calls == 4) return sqliteError(base::sqlite::kBusy, "database is locked");
    return std::nullopt;
  };
  auto w =
      Worker::New(&store, &provider, &logger, {.Holder = "holder-test-1", .Interval = 1s, .Clock = &clock}).value();
  {
    Running run(*w);
    // Three deferrals in all. Calls 1 and 2 fail in a row and wait 1s then 2s, call 3 gets through
    // and resets the wait, and call 4 fails again and waits 1s.
    ASSERT_TRUE(eventually([&] { return occurrences(sink->Contents(), kDeferralMsg) == 3; }, 15s)) << sink->Contents();
    EXPECT_TRUE(run.Stop());
  }
  const std::string log = sink->Contents();
  const std::string locked = "commerce worker: acquire lease: database is locked";
  const auto first = log.find(deferral("acquire lease", locked, 1s));
  const auto second = log.find(deferral("acquire lease", locked, 2s));
  // Searched from just after the first match, since the third record has the same text as the
  // first.
  const auto third = log.find(deferral("acquire lease", locked, 1s), first + 1);
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(third, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The passes came no sooner than their waits.
  ASSERT_GE(store.leaseCalls.size(), 4u);
  // These are real steady-clock gaps between lease calls, so the worker really waited: at least
  // 1s, then 2s, then the 1s interval after the good pass.
  EXPECT_GE(store.leaseCalls[1] - store.leaseCalls[0], 1s);
  EXPECT_GE(store.leaseCalls[2] - store.leaseCalls[1], 2s);
  EXPECT_GE(store.leaseCalls[3] - store.leaseCalls[2], 1s);
}

// The worker on the real commerce store, on a file of its own whose disk the test can fill.
class WorkerOnAStoreTest : public ::testing::Test {
 protected:
  // Opens and migrates the store on the temporary file, then wraps it in SQLiteStore, the adapter
  // the worker uses. adapter_ refers to *store_, so it is emplaced last; a failed ASSERT leaves
  // the optionals empty, and TearDown checks for that.
  void SetUp() override {
    auto opened = commerce::sqlite::Open(path_);
    ASSERT_TRUE(opened) << opened.error().Message();
    store_.emplace(std::move(*opened));
    auto migrated = store_->Migrate(ctx_);
    ASSERT_TRUE(migrated) << migrated.error().Message();
    adapter_.emplace(*store_);
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }

  // An event the worker finishes as not handled, without asking Stripe.
  void Record(const std::string& id) {
    // Stamped with the current system time, as a real delivery would be, and typed so that the
    // worker finishes it without asking the provider.
    auto recorded = store_->RecordStripeEvent(
        ctx_, event(id, "invoice.paid", "in_1",
                    std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
    ASSERT_TRUE(recorded) << recorded.error().Message();
  }
  // The event's failure text once finished; "<pending>" while it is not.
  std::string Outcome(const std::string& id) {
    auto statuses = store_->StripeEventStatuses(ctx_, 200);
    if (!statuses) return statuses.error().Message();
    for (const auto& s : *statuses) {
      // A zero ProcessedAt marks an event not yet finished. Only the first 200 statuses are
      // searched, and a failed read returns its error message in place of an outcome.
      if (s.ID == id) return s.ProcessedAt == base::Time{} ? "<pending>" : s.Failure;
    }
    return "<absent>";
  }
  std::unique_ptr<Worker> NewWorker() {
    // No holder is given, so New generates one; the one-second interval keeps the retries within
    // the test's waits.
    return Worker::New(&*adapter_, &provider_, &logger_, {.Interval = 1s}).value();
  }
  std::string Log() const { return sink_->Contents(); }

  base::sqlite::testing::TempDir dir_;
  // Before the store, so that the store's connections go through it, and gone after them.
  base::sqlite::testing::FullDisk disk_;
  // A file of this test's own inside the temporary directory, so the write lock and the full disk
  // reach no other test.
  const std::string path_ = dir_ / "commerce.db";
  const base::Context ctx_ = base::Context::Background();
  std::optional<commerce::sqlite::Store> store_;
  std::optional<SQLiteStore> adapter_;
  FakeProvider provider_;
  std::shared_ptr<base::log::StringSink> sink_ = std::make_shared<base::log::StringSink>();
  base::log::Logger logger_{sink_};
};

// The failure text an invoice event is finished with; an outcome equal to it means the event got
// through the pass.
constexpr std::string_view kNotHandled = "event type is not handled by this generation";

// Another process holds the write lock longer than the busy time-out, as a manual sqlite3
// session, a backup or a VACUUM does: the pass gives up on the lease, the run goes on, and
// the event waiting in the inbox is handled once the lock is given back.
TEST_F(WorkerOnAStoreTest, AWriteLockHeldPastTheBusyTimeOutOnlyPutsPassesOff) {
  Record("evt_behind_lock");
  auto holder = base::sqlite::Conn::Open(path_, base::sqlite::kOpenReadWrite);
  ASSERT_TRUE(holder) << holder.error().Message();
  // BEGIN IMMEDIATE takes SQLite's write lock at once and keeps it until ROLLBACK. Every write the
  // worker tries meanwhile waits out its busy time-out and fails as busy, which the worker treats
  // as a passing condition.
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));

  auto w = NewWorker();
  Running run(*w);
  ASSERT_TRUE(eventually([&] { return Log().find(kDeferralMsg) != std::string::npos; }, 20s)) << Log();
  EXPECT_NE(Log().find(deferral("acquire lease", "commerce worker: acquire lease: database is locked", 1s)),
            std::string::npos)
      << Log();
  EXPECT_FALSE(run.Ended());
  EXPECT_EQ(Outcome("evt_behind_lock"), "<pending>");

  // Releasing the lock lets the next due pass take the lease and finish the event it has been
  // putting off.
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  EXPECT_TRUE(eventually([&] { return Outcome("evt_behind_lock") == kNotHandled; }, 20s)) << Log();
  EXPECT_TRUE(run.Stop());
}

// The disk of the database is full: the lease cannot be written, the run goes on, and once
// there is room again the waiting event is handled.
TEST_F(WorkerOnAStoreTest, AFullDiskOnlyPutsPassesOffUntilThereIsRoomAgain) {
  Record("evt_on_full_disk");
  // Writes to the database file now fail as full, so the first store step, taking the lease,
  // cannot be written.
  disk_.Fill(path_);

  auto w = NewWorker();
  Running run(*w);
  // Still full at the next pass: that one waits twice as long.
  ASSERT_TRUE(eventually([&] { return occurrences(Log(), kDeferralMsg) >= 2; }, 20s)) << Log();
  const std::string full = "commerce worker: acquire lease: database or disk is full";
  EXPECT_NE(Log().find(deferral("acquire lease", full, 1s)), std::string::npos) << Log();
  EXPECT_NE(Log().find(deferral("acquire lease", full, 2s)), std::string::npos) << Log();
  EXPECT_FALSE(run.Ended());
  EXPECT_EQ(Outcome("evt_on_full_disk"), "<pending>");

  // With room again, a later pass writes the lease and finishes the event; the run has stayed
  // alive throughout.
  disk_.Free();
  EXPECT_TRUE(eventually([&] { return Outcome("evt_on_full_disk") == kNotHandled; }, 20s)) << Log();
  EXPECT_TRUE(run.Stop());
}

// The commerce store of SQLite with a hand in each call: before runs first and may answer
// for the call with an error, in which case the store is never asked; after runs once the
// store has answered.
class Interposed final : public Store {
 public:
  explicit Interposed(Store& inner) : inner_(inner) {}

  std::function<std::optional<base::Error>(std::string_view)> before = [](std::string_view) {
    return std::optional<base::Error>();
  };
  std::function<void(std::string_view)> after = [](std::string_view) {};

  base::Result<bool> AcquireLease(const base::Context& ctx, std::string_view name, std::string_view holder,
                                  base::Time at, std::chrono::nanoseconds duration) override {
    return call("AcquireLease", [&] { return inner_.AcquireLease(ctx, name, holder, at, duration); });
  }
  base::Result<void> FinishStripeEvent(const base::Context& ctx, std::string_view eventID, base::Time at,
                                       std::string_view failure) override {
    return call("FinishStripeEvent", [&] { return inner_.FinishStripeEvent(ctx, eventID, at, failure); });
  }
  base::Result<std::vector<Refund>> PendingRefundRequests(const base::Context& ctx, const After& after,
                                                          int limit) override {
    return call("PendingRefundRequests", [&] { return inner_.PendingRefundRequests(ctx, after, limit); });
  }
  base::Result<std::vector<StripeEvent>> PendingStripeEvents(const base::Context& ctx, const After& after,
                                                             int limit) override {
    return call("PendingStripeEvents", [&] { return inner_.PendingStripeEvents(ctx, after, limit); });
  }
  base::Result<void> ReconcileCheckout(const base::Context& ctx, const CheckoutSnapshot& snapshot,
                                       base::Time at) override {
    return call("ReconcileCheckout", [&] { return inner_.ReconcileCheckout(ctx, snapshot, at); });
  }
  base::Result<void> CancelFailedCheckout(const base::Context& ctx, const CheckoutSnapshot& snapshot,
                                          base::Time at) override {
    return call("CancelFailedCheckout", [&] { return inner_.CancelFailedCheckout(ctx, snapshot, at); });
  }
  base::Result<void> ReconcileRefund(const base::Context& ctx, const RefundSnapshot& snapshot, base::Time at) override {
    return call("ReconcileRefund", [&] { return inner_.ReconcileRefund(ctx, snapshot, at); });
  }
  base::Result<void> FailRefundRequest(const base::Context& ctx, std::string_view refundID, std::string_view failure,
                                       base::Time at) override {
    return call("FailRefundRequest", [&] { return inner_.FailRefundRequest(ctx, refundID, failure, at); });
  }
  base::Result<void> ReconcileSubscription(const base::Context& ctx, const SubscriptionSnapshot& snapshot,
                                           base::Time at) override {
    return call("ReconcileSubscription", [&] { return inner_.ReconcileSubscription(ctx, snapshot, at); });
  }

 private:
  // decltype(f()) gives the inner call's Result type, so the injected error converts to whichever
  // result the operation returns. after runs whether the inner call succeeded or failed, but not
  // when before answered for it.
  template <class F>
  auto call(std::string_view op, const F& f) -> decltype(f()) {
    if (auto err = before(op)) return *err;
    auto answer = f();
    after(op);
    return answer;
  }

  // Not owned; the wrapped store must outlive this object, which Shop ensures by resetting hand_
  // before the rest.
  Store& inner_;
};

namespace shop {

using commerce::Order;
using commerce::testing::At;
using commerce::testing::Home;
using commerce::testing::MonthlySnapshot;
using commerce::testing::PendingOrder;
using commerce::testing::SupportLine;
using commerce::testing::T0;
using commerce::testing::TeeLine;

// Stripe's word on the orders, refunds and subscriptions below.
CheckoutSnapshot Paid(const Order& o, std::string session, std::string intent, std::string subscription = "") {
  // Total equals Subtotal, so the paid amount matches the order exactly; billing and shipping both
  // use Home(), and the customer is always cus_1.
  return CheckoutSnapshot{.ID = std::move(session),
                          .OrderID = o.ID,
                          .CustomerID = "cus_1",
                          .BillingEmail = "buyer@example.com",
                          .Status = "complete",
                          .PaymentStatus = "paid",
                          .Currency = o.Currency,
                          .PaymentIntentID = std::move(intent),
                          .SubscriptionID = std::move(subscription),
                          .Subtotal = o.Subtotal,
                          .Total = o.Subtotal,
                          .BillingAddress = Home(),
                          .ShippingAddress = Home()};
}
// A refund of the whole order total as refund_1. The payment intent falls back to pi_1 when the
// stored order has none, which matches what Paid records for the tees.
RefundSnapshot RefundAt(const Order& o, std::string status, std::string failure = "") {
  return RefundSnapshot{.ID = "re_1",
                        .RefundID = "refund_1",
                        .OrderID = o.ID,
                        .PaymentIntentID = o.StripePaymentIntentID.empty() ? "pi_1" : o.StripePaymentIntentID,
                        .Currency = o.Currency,
                        .Status = std::move(status),
                        .Failure = std::move(failure),
                        .Amount = o.Total};
}
// Two small tees, and a monthly support plan.
Order Tees() { return PendingOrder("order_1", {TeeLine(2)}); }
// One support line at 900 made recurring each month, so a paid session for it starts a
// subscription.
Order Plan() {
  commerce::ResolvedLine monthly = SupportLine(900);
  monthly.Billing = "recurring";
  monthly.Interval = "month";
  return PendingOrder("order_1", {monthly});
}

// A shop on the real commerce store in a file of its own: the tee shirt with five small ones
// in stock and the support product, written through the store as staff would, each change
// with its audit row. The worker reaches the store through Interposed.
class Shop {
 public:
  // If the file cannot be opened, the constructor records the failure and leaves store_ empty;
  // every later step depends on it, and the destructor then skips Close.
  Shop() {
    auto opened = commerce::sqlite::Open(Path());
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return;
    store_.emplace(std::move(*opened));
    Must(store_->Migrate(ctx_));
    {
      // The migration stamps the system clock; two shops made a second apart must not differ.
      auto conn = base::sqlite::testing::RawConn(Path());
      base::sqlite::testing::ExecAll(conn, {"UPDATE commerce_migrations SET applied_at=1772359200"});
    }
    // adapter_ refers to store_ and hand_ to adapter_, so they are built in this order and torn
    // down in the reverse one.
    adapter_.emplace(*store_);
    hand_.emplace(*adapter_);
    // Four audited catalog writes. Every shop therefore starts with four audit rows, and the last
    // test checks that the worker adds none.
    Must(S().CreateProductAudited(ctx_, commerce::testing::TeeShirt(),
                                  Audit("product", "product_tee", "catalog.product.create", T0())));
    Must(S().CreateProductAudited(ctx_, commerce::testing::Support(),
                                  Audit("product", "product_support", "catalog.product.create", T0())));
    Must(S().CreateVariantAudited(ctx_, commerce::testing::SmallTee(),
                                  Audit("variant", "variant_tee_small", "catalog.variant.create", T0())));
    Must(S().SetInventoryAudited(ctx_, "variant_tee_small", 5, T0(),
                                 Audit("inventory", "variant_tee_small", "catalog.inventory.set", T0())));
  }
  ~Shop() {
    // Reset in the reverse of construction, so no wrapper outlives what it refers to, before the
    // store is closed.
    hand_.reset();
    adapter_.reset();
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }
  Shop(const Shop&) = delete;
  Shop& operator=(const Shop&) = delete;

  std::string Path() const { return dir_ / "commerce.db"; }
  commerce::sqlite::Store& S() { return *store_; }
  // The store as the worker sees it.
  Interposed& Hand() { return *hand_; }

  static void Must(const base::Result<void>& r) { ASSERT_TRUE(r) << r.error().Message(); }
  commerce::sqlite::AuditEvent Audit(std::string_view type, std::string_view id, std::string_view action,
                                     base::Time at) {
    // ++audits_ numbers audit IDs in call order, four digits wide, so two shops seeded the same
    // way get the same IDs and their dumps can match.
    return commerce::sqlite::AuditEvent{.ID = fmt::format("audit_{:04d}", ++audits_),
                                        .OrganizationID = "org_home_1",
                                        .ActorUserID = "user_staff_1",
                                        .Action = std::string(action),
                                        .ResourceType = std::string(type),
                                        .ResourceID = std::string(id),
                                        .Summary = "Changed by a test",
                                        .CreatedAt = at};
  }

  // The order stored as pending with 30-minute holds on its stock.
  void Place(const Order& o) { Must(S().CreateOrderAndReserve(ctx_, 30min, o)); }
  // The order placed and paid at +10 min through its session.
  void PlacePaid(const Order& o, const CheckoutSnapshot& paid) {
    // Seeding writes go through S() straight to the store, never through Hand(), so an injected
    // failure can only hit the worker's own calls.
    Place(o);
    Must(S().ReconcileCheckout(ctx_, paid, At(10min)));
  }
  // Staff ask at +20 min for the whole paid order back, as refund_1.
  void RequestRefund(const std::string& orderID) {
    // The order is read again after payment, so the refund request carries the stored order's
    // current UpdatedAt.
    const Order o = Stored(orderID);
    const commerce::Refund r = commerce::testing::FullRefund(o, "refund_1", At(20min));
    Must(
        S().RequestFullRefundAudited(ctx_, o.UpdatedAt, r, Audit("refund", r.ID, "order.refund.request", r.CreatedAt)));
  }
  // Staff pack the paid order.
  void Pack(const std::string& orderID, base::Time at) {
    Must(S().MarkOrderPackingAudited(ctx_, orderID, Stored(orderID).UpdatedAt, at,
                                     Audit("order", orderID, "order.pack", at)));
  }
  // A verified webhook delivery, received at +30 min.
  void Deliver(const std::string& id, const std::string& type, const std::string& object) {
    auto recorded = S().RecordStripeEvent(ctx_, event(id, type, object, At(30min)));
    ASSERT_TRUE(recorded) << recorded.error().Message();
  }

  Order Stored(const std::string& id) {
    auto o = S().OrderByID(ctx_, id);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : Order{};
  }
  // The event's failure text once finished; "<pending>" while it is not.
  std::string Outcome(const std::string& id) {
    auto statuses = S().StripeEventStatuses(ctx_, 200);
    if (!statuses) return statuses.error().Message();
    for (const auto& st : *statuses) {
      if (st.ID == id) return st.ProcessedAt == base::Time{} ? "<pending>" : st.Failure;
    }
    return "<absent>";
  }
  // Every object and row of the file.
  std::string Dump() {
    // A separate raw connection on the file, so the dump shows only what has been committed.
    auto conn = base::sqlite::testing::RawConn(Path());
    return base::sqlite::testing::Dump(conn);
  }
  std::int64_t Count(const std::string& sql) {
    auto conn = base::sqlite::testing::RawConn(Path());
    auto n = conn.QueryRow<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql << ": " << n.error().Message();
    // The query gives a Result holding an optional row value; -1 stands for both a failed query
    // and a NULL value.
    return n && *n ? **n : -1;
  }

 private:
  base::sqlite::testing::TempDir dir_;
  const base::Context ctx_ = base::Context::Background();
  std::optional<commerce::sqlite::Store> store_;
  std::optional<SQLiteStore> adapter_;
  std::optional<Interposed> hand_;
  int audits_ = 0;
};

// Seeds: the order placed, and Stripe's event of the given type about its session.
std::function<void(Shop&)> SessionEvent(const Order& o, std::string type) {
  // The order and type are copied into the closure, so the same seed can run on both shops of a
  // case.
  return [o, type = std::move(type)](Shop& s) {
    s.Place(o);
    s.Deliver("evt_1", type, "cs_1");
  };
}
// The tees placed and paid, their refund asked for, and Stripe's event of the given type
// about it (none when the type is empty).
std::function<void(Shop&)> RefundOfPaidTees(std::string type) {
  return [type = std::move(type)](Shop& s) {
    s.PlacePaid(Tees(), Paid(Tees(), "cs_1", "pi_1"));
    s.RequestRefund("order_1");
    if (!type.empty()) s.Deliver("evt_1", type, "re_1");
  };
}

}  // namespace shop

// An event whose reconciling writes committed but whose finishing write failed is handled
// again at a later pass; so is a refund that Stripe made but the store did not record. The
// second time must leave the file exactly as handling it once does: the same orders,
// holds, stock, customers, refunds, subscriptions and audit rows, the event finished once
// with the same outcome, and no second refund asked of Stripe under another key.
//
// Both runs stamp the clock's one reading, so that the files compare byte for byte; at a
// later reading the retry would also renew the times that record the last report of a
// state still open (an open refund's, a subscription's), as any later report of the same
// state from Stripe does.
TEST(WorkerOnAShop, WorkHandledAgainAfterAFailedWriteLeavesWhatHandlingItOnceLeaves) {
  using namespace shop;
  const base::Error locked = sqliteError(base::sqlite::kBusy, "database is locked");
  const std::string unfinished = "commerce worker: finish event: database is locked";
  const struct {
    std::string name;
    std::function<void(Shop&)> seed;
    std::function<void(FakeProvider&)> stripe;
    std::string fails;  // the store operation that fails once, after the writes before it committed
    std::string want;   // the first pass's error
    std::function<void(Shop&)> between = nullptr;  // what staff do after the first pass
  } cases[] = {
      {"a paid session", SessionEvent(Tees(), "checkout.session.completed"),
       [](FakeProvider& p) { p.checkout = [] { return Paid(Tees(), "cs_1", "pi_1"); }; }, "FinishStripeEvent",
       unfinished},
      {"a paid session whose order staff pack before the retry", SessionEvent(Tees(), "checkout.session.completed"),
       [](FakeProvider& p) { p.checkout = [] { return Paid(Tees(), "cs_1", "pi_1"); }; }, "FinishStripeEvent",
       unfinished, [](Shop& s) { s.Pack("order_1", At(2h)); }},
      {"a paid session that starts a subscription", SessionEvent(Plan(), "checkout.session.completed"),
       [](FakeProvider& p) {
         p.checkout = [] { return Paid(Plan(), "cs_1", "", "sub_1"); };
         p.subscription = [] { return MonthlySnapshot(); };
       },
       "FinishStripeEvent", unfinished},
      {"a paid session whose subscription is not yet filed", SessionEvent(Plan(), "checkout.session.completed"),
       [](FakeProvider& p) {
         p.checkout = [] { return Paid(Plan(), "cs_1", "", "sub_1"); };
         p.subscription = [] { return MonthlySnapshot(); };
       },
       "ReconcileSubscription", "commerce worker: reconcile subscription: database is locked"},
      {"an expired session", SessionEvent(Tees(), "checkout.session.expired"),
       [](FakeProvider& p) {
         p.checkout = [] {
           CheckoutSnapshot expired = Paid(Tees(), "cs_1", "");
           expired.Status = "expired";
           expired.PaymentStatus = "unpaid";
           return expired;
         };
       },
       "FinishStripeEvent", unfinished},
      {"a failed delayed payment", SessionEvent(Tees(), "checkout.session.async_payment_failed"),
       [](FakeProvider& p) {
         p.checkout = [] {
           CheckoutSnapshot failed = Paid(Tees(), "cs_1", "");
           failed.PaymentStatus = "unpaid";
           return failed;
         };
       },
       "FinishStripeEvent", unfinished},
      {"a refund that succeeded", RefundOfPaidTees("refund.updated"),
       [](FakeProvider& p) { p.refund = [] { return RefundAt(Tees(), "succeeded"); }; }, "FinishStripeEvent",
       unfinished},
      {"a refund that failed", RefundOfPaidTees("refund.failed"),
       [](FakeProvider& p) { p.refund = [] { return RefundAt(Tees(), "failed", "card expired"); }; },
       "FinishStripeEvent", unfinished},
      {"a refund still under way", RefundOfPaidTees("refund.created"),
       [](FakeProvider& p) { p.refund = [] { return RefundAt(Tees(), "pending"); }; }, "FinishStripeEvent", unfinished},
      {"a subscription's new state",
       [](Shop& s) {
         s.PlacePaid(Plan(), Paid(Plan(), "cs_1", "", "sub_1"));
         s.Deliver("evt_1", "customer.subscription.updated", "sub_1");
       },
       [](FakeProvider& p) { p.subscription = [] { return MonthlySnapshot(); }; }, "FinishStripeEvent", unfinished},
      {"a refund Stripe made for a request", RefundOfPaidTees(""),
       // Stripe answers a request under a key it has seen with the refund it made then.
       [](FakeProvider& p) { p.created = [] { return RefundAt(Tees(), "pending"); }; }, "ReconcileRefund",
       "commerce worker: reconcile created refund: database is locked"},
  };
  // Never advanced, so every write in both shops and both passes is stamped At(1h).
  base::FakeClock clock{At(1h)};
  auto sink = std::make_shared<base::log::StringSink>();
  const base::log::Logger logger(sink);
  const base::Context ctx = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shop once;
    c.seed(once);
    FakeProvider stripeOnce;
    c.stripe(stripeOnce);
    auto first = Worker::New(&once.Hand(), &stripeOnce, &logger, {.Holder = "holder-test-1", .Clock = &clock}).value();
    auto handled = first->runOnce(ctx);
    ASSERT_TRUE(handled) << handled.error().Message();
    // Staff's step happens after the clean pass here. In the second shop it happens between the
    // failed pass and the retry, so the retry runs over the changed order and must leave it as the
    // clean shop has it.
    if (c.between) c.between(once);

    Shop again;
    c.seed(again);
    FakeProvider stripeAgain;
    c.stripe(stripeAgain);
    bool failed = false;
    // Fails only the first call of c.fails. The flag lets every later call through, including the
    // retry's, and all writes before the failed call commit.
    again.Hand().before = [&](std::string_view op) -> std::optional<base::Error> {
      if (op != c.fails || failed) return std::nullopt;
      failed = true;
      return locked;
    };
    auto second =
        Worker::New(&again.Hand(), &stripeAgain, &logger, {.Holder = "holder-test-1", .Clock = &clock}).value();
    // runOnce returns the locked error itself, with the same text Run would log when putting the
    // pass off.
    auto put = second->runOnce(ctx);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(), c.want);
    if (c.between) c.between(again);
    auto retried = second->runOnce(ctx);
    ASSERT_TRUE(retried) << retried.error().Message();

    // Compares every object and row of the two files, including stock holds, customers and audit
    // rows, so any extra or changed write by the retry shows.
    EXPECT_EQ(again.Dump(), once.Dump());
    EXPECT_EQ(again.Outcome("evt_1"), once.Outcome("evt_1"));
    EXPECT_NE(once.Outcome("evt_1"), "<pending>");
    EXPECT_EQ(once.Count("SELECT COUNT(*) FROM commerce_stripe_events WHERE failure<>''"), 0);
    // A refund asked for again goes under the same local identifier, Stripe's idempotency
    // key, so Stripe answers with the refund it made the first time.
    EXPECT_EQ(stripeAgain.createdFor.size(), 2 * stripeOnce.createdFor.size());
    for (const std::string& key : stripeAgain.createdFor) EXPECT_EQ(key, "refund_1");
  }
}

// Another connection takes the write lock just before the worker finishes an event whose
// order it has just paid, and holds it until the finishing write has given up after the
// busy time-out. The pass is put off once; the next pass reconciles the session again,
// which changes nothing, and finishes the event.
TEST(WorkerOnAShop, AWriteLockTakenJustBeforeTheFinishingWriteOnlyPutsThePassOff) {
  using namespace shop;
  Shop s;
  s.Place(Tees());
  s.Deliver("evt_1", "checkout.session.completed", "cs_1");
  FakeProvider stripe;
  int retrieved = 0;
  stripe.checkout = [&] {
    ++retrieved;
    return Paid(Tees(), "cs_1", "pi_1");
  };
  std::optional<base::sqlite::Conn> outside;
  int finishes = 0;
  // On the first finishing call only, an outside connection takes the write lock before the store
  // is asked. The store's finishing write then waits out its busy time-out and fails, after the
  // pass's reconcile writes have committed.
  s.Hand().before = [&](std::string_view op) -> std::optional<base::Error> {
    if (op == "FinishStripeEvent" && ++finishes == 1) {
      auto conn = base::sqlite::Conn::Open(s.Path(), base::sqlite::kOpenReadWrite);
      EXPECT_TRUE(conn) << conn.error().Message();
      if (conn) {
        outside.emplace(std::move(*conn));
        EXPECT_TRUE(outside->Exec("BEGIN IMMEDIATE"));
      }
    }
    return std::nullopt;
  };
  // The lock is released right after the failed write, so the next pass finds the database free.
  s.Hand().after = [&](std::string_view op) {
    if (op != "FinishStripeEvent" || !outside) return;
    EXPECT_TRUE(outside->Exec("ROLLBACK"));
    outside.reset();
  };
  base::FakeClock clock{At(1h)};
  auto sink = std::make_shared<base::log::StringSink>();
  const base::log::Logger logger(sink);
  auto w =
      Worker::New(&s.Hand(), &stripe, &logger, {.Holder = "holder-test-1", .Interval = 1s, .Clock = &clock}).value();
  {
    Running run(*w);
    // The long limit allows for the wait on the lock plus the retry a second later.
    EXPECT_TRUE(eventually([&] { return run.Ended() || s.Outcome("evt_1") != "<pending>"; }, 30s)) << sink->Contents();
    EXPECT_FALSE(run.Ended());
    EXPECT_TRUE(run.Stop());
  }
  EXPECT_EQ(s.Outcome("evt_1"), "");
  EXPECT_NE(sink->Contents().find(deferral("finish event", "commerce worker: finish event: database is locked", 1s)),
            std::string::npos)
      << sink->Contents();
  EXPECT_EQ(occurrences(sink->Contents(), kDeferralMsg), 1u) << sink->Contents();
  // Two retrievals and two finishing calls: one in the pass that was put off, one in the pass that
  // got through.
  EXPECT_EQ(retrieved, 2);
  EXPECT_EQ(finishes, 2);
  EXPECT_EQ(s.Stored("order_1").Status, "paid");
  // Five stocked and two sold leaves 3 on hand. Nothing stays reserved and the one hold is
  // committed, even though the session was reconciled twice.
  EXPECT_EQ(s.Count("SELECT on_hand FROM commerce_inventory WHERE stock_id='variant_tee_small'"), 3);
  EXPECT_EQ(s.Count("SELECT reserved FROM commerce_inventory WHERE stock_id='variant_tee_small'"), 0);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM commerce_reservations WHERE committed_at IS NOT NULL"), 1);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM commerce_customers"), 1);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM commerce_audit_events"), 4) << "the worker writes no audit row";
}

}  // namespace
}  // namespace tavermoss::commerceworker
