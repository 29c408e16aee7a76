/*
 * Runs the reconciliation loop. Run repeats runOnce, which takes the lease and then walks the
 * event inbox and the pending refund requests in keyset pages of kBatch, skipping items whose
 * back-off is not yet due. Each event is routed by type to a checkout, refund or subscription
 * handler. The handler reads Stripe's current object and hands it to the store, then finishes the
 * event, puts it off, or fails the pass. Store failures go through storeStepFailed, which records
 * deferredStep_ for passing SQLite conditions so Run backs off instead of ending. The events_ and
 * refunds_ maps hold back-off per item and drop an item once it is settled.
 */
#include "internal/commerceworker/worker.h"

#include "base/encoding/encoding.h"
#include "base/sqlite/sqlite.h"
#include "web/commerce/errors.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tavermoss::commerceworker {
namespace {

using commerce::ErrInsufficientInventory;
using commerce::ErrInvalidProviderState;
using commerce::ErrInvalidValue;
using commerce::ErrNotFound;
using commerce::ErrRevisionConflict;

// 18 random bytes encode to 24 unpadded Base64 characters, inside the 8 to 128 characters New
// accepts.
constexpr std::size_t kHolderRandomBytes = 18;
// Byte cap for failureText; the cut may land a few bytes below it so that no UTF-8 sequence is
// split.
constexpr std::size_t kMaxFailureBytes = 500;

// Accepts an ID that starts with the given prefix and is at most 255 bytes long, so "cs_" alone
// passes but an empty ID never does.
bool stripeID(std::string_view id, std::string_view prefix) { return id.starts_with(prefix) && id.size() <= 255; }

// Event types routed to processCheckoutEvent. A type that none of the three predicates matches is
// finished as not handled.
bool checkoutType(std::string_view t) {
  return t == "checkout.session.completed" || t == "checkout.session.expired" ||
         t == "checkout.session.async_payment_succeeded" || t == "checkout.session.async_payment_failed";
}
bool refundType(std::string_view t) { return t == "refund.created" || t == "refund.updated" || t == "refund.failed"; }
bool subscriptionType(std::string_view t) {
  return t == "customer.subscription.created" || t == "customer.subscription.updated" ||
         t == "customer.subscription.deleted" || t == "customer.subscription.paused" ||
         t == "customer.subscription.resumed" || t == "customer.subscription.trial_will_end" ||
         t == "customer.subscription.pending_update_applied" || t == "customer.subscription.pending_update_expired";
}

// These two kinds mean Stripe's answer is rejected for good, so the event is finished with a
// failure. Any other provider error is treated as Stripe being unavailable and the event is put
// off.
bool refusedByProvider(const base::Error& e) { return e.Is(ErrInvalidValue) || e.Is(ErrInvalidProviderState); }

// The store steps of a pass, as the pass's error and the log of a deferred pass name them.
constexpr std::string_view kStepAcquireLease = "acquire lease";
constexpr std::string_view kStepRenewLease = "renew lease";
constexpr std::string_view kStepReadInbox = "read event inbox";
constexpr std::string_view kStepReadRefunds = "read refund requests";
constexpr std::string_view kStepReconcileCheckout = "reconcile checkout";
constexpr std::string_view kStepCancelCheckout = "cancel failed checkout";
constexpr std::string_view kStepReconcileRefund = "reconcile refund";
constexpr std::string_view kStepReconcileSubscription = "reconcile subscription";
constexpr std::string_view kStepReconcileCreatedRefund = "reconcile created refund";
constexpr std::string_view kStepFailRefund = "fail refused refund";
constexpr std::string_view kStepFinish = "finish event";

// A condition of the database file rather than of the work: another connection or process
// holds the lock past the busy time-out, the disk is full, or the system failed a read or
// write. Each may clear by itself, so the same step may succeed at a later pass.
bool passingStoreCondition(const base::Error& e) {
  namespace sq = base::sqlite;
  // Any other SQLite code leaves deferredStep_ empty, so that failure ends Run.
  return sq::HasCode(e, sq::kBusy) || sq::HasCode(e, sq::kLocked) || sq::HasCode(e, sq::kFull) ||
         sq::HasCode(e, sq::kIOErr);
}

// Stripe's message as a refund's failure text: one line, valid UTF-8, at most 500 bytes.
std::string failureText(const base::Error& err) {
  // Only a Stripe API error with a non-empty message supplies text; any other error gets the fixed
  // fallback.
  const auto* api = err.As<commerce::stripe::APIError>();
  std::string text = api != nullptr && !api->Message.empty() ? api->Message : "Stripe refused the refund";
  for (char& c : text) {
    // Control bytes below 0x20 and DEL become spaces, keeping the text on one line; bytes of
    // multi-byte UTF-8 characters are all at or above 0x80 and stay untouched.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() > kMaxFailureBytes) {
    std::size_t cut = kMaxFailureBytes;
    // Never cut a UTF-8 sequence in two.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "Stripe refused the refund" : text;
}

}  // namespace

// Checks run in a fixed order: missing dependencies first, then the interval, then the holder. A
// generated holder passes through the same length and character checks as a supplied one.
base::Result<std::unique_ptr<Worker>> Worker::New(Store* store, const CheckoutProvider* provider,
                                                  const base::log::Logger* logger, Config config) {
  if (store == nullptr || provider == nullptr || logger == nullptr) {
    return base::NewError("commerce worker: store, provider, and logger are required");
  }
  std::chrono::nanoseconds interval = config.Interval;
  // Zero selects kDefaultInterval (5 s). Any other value outside 1 s to 1 min, negatives included,
  // is refused.
  if (interval == std::chrono::nanoseconds::zero()) interval = kDefaultInterval;
  if (interval < std::chrono::seconds(1) || interval > std::chrono::minutes(1)) {
    return base::NewError("commerce worker: interval must be between 1s and 1m");
  }
  std::string holder = std::move(config.Holder);
  if (holder.empty()) {
    base::SystemRandom system;
    // config.Random, when set, replaces the system source. system lives only for this block, which
    // is enough because the bytes are drawn here.
    base::Random& random = config.Random != nullptr ? *config.Random : system;
    auto bytes = base::Bytes(random, kHolderRandomBytes);
    if (!bytes) return base::Wrap(bytes.error(), "commerce worker: create holder identity");
    holder = base::encoding::EncodeBase64RawURL(*bytes);
  }
  if (holder.size() < 8 || holder.size() > 128 ||
      holder.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::NewError("commerce worker: invalid holder identity");
  }
  // The worker keeps a reference to this clock, so a supplied clock must outlive it.
  const base::Clock& clock = config.Clock != nullptr ? *config.Clock : base::SystemClock::Default();
  return std::unique_ptr<Worker>(new Worker(*store, *provider, *logger, std::move(holder), interval, clock));
}

base::Time Worker::now() const { return clock_.Now(); }

base::Result<void> Worker::Run(const base::Context& ctx) {
  // The wait after a pass that met a passing condition of the store; zero after a good pass.
  std::chrono::nanoseconds backoff{0};
  while (true) {
    auto pass = runOnce(ctx);
    if (!pass) {
      // A failed pass after ctx has ended is the cancellation itself, so Run reports success.
      if (ctx.Done()) return base::Ok();
      // Only a failure that storeStepFailed marked as a passing store condition is retried; any
      // other error ends the run.
      if (deferredStep_.empty()) return pass.error();
      // Example with a 5 s interval: successive deferred passes wait 5, 10, 20, 40, 60, 60 s,
      // capped at kMaxStoreBackoff.
      backoff = backoff == std::chrono::nanoseconds::zero()
                    ? interval_
                    : std::min<std::chrono::nanoseconds>(backoff * 2, kMaxStoreBackoff);
      logger_.Warn(
          "Stripe reconciliation pass deferred",
          {{"reason", "store unavailable"}, {"step", deferredStep_}, {"error", pass.error()}, {"retry_in", backoff}});
    } else {
      // A good pass resets the store back-off, so the next deferral starts again from the
      // interval.
      backoff = std::chrono::nanoseconds::zero();
    }
    sleep(ctx, backoff == std::chrono::nanoseconds::zero() ? interval_ : backoff);
    if (ctx.Done()) return base::Ok();
  }
}

// The mutex and condition variable are local and nothing notifies them. Each wait ends only when
// the stop token is requested or the slice time passes, and the predicate that always returns
// false sends spurious wake-ups back to waiting.
void Worker::sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  const auto until = base::Context::Clock::now() + d;
  auto stop = ctx.StopToken();
  while (!ctx.Done() && base::Context::Clock::now() < until) {
    auto slice = until;
    // Caps the slice at the context's deadline, so the loop rechecks ctx.Done() as soon as the
    // deadline passes instead of sleeping on to until.
    if (auto deadline = ctx.Deadline(); deadline && *deadline < slice) slice = *deadline;
    wake.wait_until(lock, stop, slice, [] { return false; });
  }
}

// Only passing conditions set deferredStep_. When what is given the message uses it: a failed
// cancel reads "commerce worker: reconcile checkout: <cause>", while the deferral log names
// "cancel failed checkout".
base::Error Worker::storeStepFailed(const base::Error& err, std::string_view step, std::string_view what) {
  if (passingStoreCondition(err)) deferredStep_ = step;
  return base::Wrap(err, "commerce worker: " + std::string(what.empty() ? step : what));
}

base::Result<void> Worker::renewLease(const base::Context& ctx) {
  // Renewal is the same AcquireLease call made at the start of the pass. A false answer ends the
  // pass with a lost-lease error, which Run does not retry.
  auto held = store_.AcquireLease(ctx, kLeaseName, holder_, now(), kLeaseDuration);
  if (!held) return storeStepFailed(held.error(), kStepRenewLease);
  if (!*held) return base::NewError("commerce worker: lease was lost");
  return base::Ok();
}

// An item missing from the table has never been put off and is due at once.
bool Worker::due(const std::map<std::string, Backoff, std::less<>>& table, const std::string& id) const {
  auto it = table.find(id);
  return it == table.end() || it->second.due <= now();
}

// table[id] creates a zero-wait entry the first time. Example with a 5 s interval: waits of 5, 10,
// 20 s and so on, capped at kMaxBackoff (10 min); due becomes now plus the wait.
void Worker::putOff(std::map<std::string, Backoff, std::less<>>& table, const std::string& id) {
  Backoff& b = table[id];
  b.wait = b.wait == std::chrono::nanoseconds::zero() ? interval_
                                                      : std::min<std::chrono::nanoseconds>(b.wait * 2, kMaxBackoff);
  b.due = now() + b.wait;
}

base::Result<void> Worker::runOnce(const base::Context& ctx) {
  // Cleared first so that a step noted by an earlier pass cannot make this pass's other failures
  // look passing.
  deferredStep_ = {};
  auto held = store_.AcquireLease(ctx, kLeaseName, holder_, now(), kLeaseDuration);
  if (!held) return storeStepFailed(held.error(), kStepAcquireLease);
  // Not holding the lease is a normal outcome: the pass does nothing and Run waits the interval.
  if (!*held) return base::Ok();

  // Events: up to 32 that are due, reading past those put off.
  int handled = 0;
  After after;
  while (handled < kBatch) {
    auto page = store_.PendingStripeEvents(ctx, after, kBatch);
    if (!page) return storeStepFailed(page.error(), kStepReadInbox);
    for (const commerce::StripeEvent& event : *page) {
      // The cursor moves past every item read, due or not. Put-off items therefore never block the
      // next page.
      after = After{event.ReceivedAt, event.ID};
      if (!due(events_, event.ID)) continue;
      // The lease is renewed before each item, because one batch can make many Stripe calls of up
      // to 10 s each against a 30 s lease.
      TM_TRY(renewLease(ctx));
      TM_TRY(process(ctx, event));
      if (++handled == kBatch) break;
    }
    // A page shorter than kBatch means nothing more is pending. If a page is full but its items
    // were all put off, the next page is read.
    if (static_cast<int>(page->size()) < kBatch) break;
  }

  handled = 0;
  // Refund requests get a fresh cursor and count and are walked the same way as events.
  after = After{};
  while (handled < kBatch) {
    auto page = store_.PendingRefundRequests(ctx, after, kBatch);
    if (!page) return storeStepFailed(page.error(), kStepReadRefunds);
    for (const commerce::Refund& refund : *page) {
      after = After{refund.CreatedAt, refund.ID};
      if (!due(refunds_, refund.ID)) continue;
      TM_TRY(renewLease(ctx));
      TM_TRY(processRefundRequest(ctx, refund));
      if (++handled == kBatch) break;
    }
    if (static_cast<int>(page->size()) < kBatch) break;
  }
  return base::Ok();
}

base::Result<void> Worker::finish(const base::Context& ctx, const commerce::StripeEvent& event,
                                  std::string_view failure) {
  // The back-off entry is erased only after the finishing write commits, so an item keeps its
  // schedule if that write fails.
  auto done = store_.FinishStripeEvent(ctx, event.ID, now(), failure);
  if (!done) return storeStepFailed(done.error(), kStepFinish);
  events_.erase(event.ID);
  return base::Ok();
}

base::Result<void> Worker::defer(const base::Context& ctx, const commerce::StripeEvent& event) {
  // Age counts from ReceivedAt, not from the first deferral. An event 72 hours old is finished
  // with kFailTooLate instead of being put off again.
  if (now() - event.ReceivedAt >= kGiveUpAfter) return finish(ctx, event, kFailTooLate);
  putOff(events_, event.ID);
  return base::Ok();
}

base::Result<void> Worker::process(const base::Context& ctx, const commerce::StripeEvent& event) {
  if (checkoutType(event.Type)) return processCheckoutEvent(ctx, event);
  if (refundType(event.Type)) return processRefundEvent(ctx, event);
  if (subscriptionType(event.Type)) return processSubscriptionEvent(ctx, event);
  // Unknown types are finished at once, so they never back off.
  return finish(ctx, event, kFailNotHandled);
}

base::Result<void> Worker::processCheckoutEvent(const base::Context& ctx, const commerce::StripeEvent& event) {
  // A malformed session ID is finished without calling Stripe.
  if (!stripeID(event.ObjectID, "cs_")) return finish(ctx, event, kFailCheckoutObject);
  // Each Stripe call gets its own 10 s time-out derived from ctx.
  auto snap = provider_.RetrieveCheckout(ctx.WithTimeout(kStripeDeadline), event.ObjectID);
  if (!snap) {
    if (refusedByProvider(snap.error())) return finish(ctx, event, kFailCheckoutState);
    logger_.Warn("Stripe reconciliation deferred",
                 {{"event_id", event.ID}, {"event_type", event.Type}, {"reason", "provider unavailable"}});
    return defer(ctx, event);
  }
  const bool unpaidComplete =
      snap->Status == commerce::kCheckoutComplete && snap->PaymentStatus == commerce::kPaymentUnpaid;
  // Only async_payment_failed cancels a complete, unpaid session. Other events on such a session
  // are put off, like an open session, until 72 hours pass.
  if (unpaidComplete && event.Type == "checkout.session.async_payment_failed") {
    // The delayed payment failed for good: the session stays complete and unpaid for ever.
    auto cancelled = store_.CancelFailedCheckout(ctx, *snap, now());
    if (!cancelled) {
      const base::Error& e = cancelled.error();
      // These store errors mean the snapshot cannot be applied, so the event is finished as
      // rejected. Any other error fails the pass.
      if (e.Is(ErrInvalidValue) || e.Is(ErrRevisionConflict) || e.Is(ErrNotFound) || e.Is(ErrInsufficientInventory)) {
        return finish(ctx, event, kFailCheckoutReconcile);
      }
      // Its failure reads as any other Checkout event's; the deferral names the step.
      return storeStepFailed(e, kStepCancelCheckout, kStepReconcileCheckout);
    }
    return finish(ctx, event, "");
  }
  // An open session, or a complete one still awaiting payment, is not final yet, so the event is
  // put off rather than reconciled.
  if (snap->Status == commerce::kCheckoutOpen || unpaidComplete) {
    logger_.Info("Stripe reconciliation pending", {{"event_id", event.ID},
                                                   {"event_type", event.Type},
                                                   {"checkout_status", snap->Status},
                                                   {"payment_status", snap->PaymentStatus}});
    return defer(ctx, event);
  }
  auto reconciled = store_.ReconcileCheckout(ctx, *snap, now());
  if (!reconciled) {
    const base::Error& e = reconciled.error();
    if (e.Is(ErrInvalidValue) || e.Is(ErrRevisionConflict) || e.Is(ErrNotFound) || e.Is(ErrInsufficientInventory)) {
      return finish(ctx, event, kFailCheckoutReconcile);
    }
    return storeStepFailed(e, kStepReconcileCheckout);
  }
  // A checkout with a subscription also reconciles that subscription. If that step is deferred,
  // the whole event is retried later, running ReconcileCheckout again.
  if (!snap->SubscriptionID.empty()) {
    const Outcome outcome = TM_TRY(reconcileSubscription(ctx, snap->SubscriptionID));
    if (outcome == Outcome::Deferred) {
      logger_.Warn("Stripe subscription reconciliation deferred",
                   {{"event_id", event.ID},
                    {"subscription_id", snap->SubscriptionID},
                    {"reason", "provider unavailable or customer binding pending"}});
      return defer(ctx, event);
    }
    if (outcome == Outcome::Rejected) return finish(ctx, event, kFailSubscriptionState);
  }
  return finish(ctx, event, "");
}

base::Result<void> Worker::processRefundEvent(const base::Context& ctx, const commerce::StripeEvent& event) {
  if (!stripeID(event.ObjectID, "re_")) return finish(ctx, event, kFailRefundObject);
  auto snap = provider_.RetrieveRefund(ctx.WithTimeout(kStripeDeadline), event.ObjectID);
  if (!snap) {
    if (refusedByProvider(snap.error())) return finish(ctx, event, kFailRefundState);
    logger_.Warn("Stripe refund reconciliation deferred",
                 {{"event_id", event.ID}, {"event_type", event.Type}, {"reason", "provider unavailable"}});
    return defer(ctx, event);
  }
  auto reconciled = store_.ReconcileRefund(ctx, *snap, now());
  if (reconciled) return finish(ctx, event, "");
  const base::Error& e = reconciled.error();
  // Unlike checkout, ErrInsufficientInventory is not a rejection here; it reaches storeStepFailed
  // and fails the pass.
  if (e.Is(ErrInvalidValue) || e.Is(ErrRevisionConflict) || e.Is(ErrNotFound)) {
    return finish(ctx, event, kFailRefundReconcile);
  }
  return storeStepFailed(e, kStepReconcileRefund);
}

base::Result<void> Worker::processSubscriptionEvent(const base::Context& ctx, const commerce::StripeEvent& event) {
  const Outcome outcome = TM_TRY(reconcileSubscription(ctx, event.ObjectID));
  switch (outcome) {
    case Outcome::Reconciled: return finish(ctx, event, "");
    case Outcome::Rejected: return finish(ctx, event, kFailSubscriptionState);
    case Outcome::Deferred:
    default:
      logger_.Warn("Stripe subscription reconciliation deferred",
                   {{"event_id", event.ID},
                    {"event_type", event.Type},
                    {"reason", "provider unavailable or customer binding pending"}});
      return defer(ctx, event);
  }
}

base::Result<Worker::Outcome> Worker::reconcileSubscription(const base::Context& ctx, std::string_view subscriptionID) {
  // A malformed subscription ID is rejected without calling Stripe.
  if (!stripeID(subscriptionID, "sub_")) return Outcome::Rejected;
  auto snap = provider_.RetrieveSubscription(ctx.WithTimeout(kStripeDeadline), subscriptionID);
  if (!snap) return refusedByProvider(snap.error()) ? Outcome::Rejected : Outcome::Deferred;
  auto reconciled = store_.ReconcileSubscription(ctx, *snap, now());
  if (reconciled) return Outcome::Reconciled;
  const base::Error& e = reconciled.error();
  // ErrNotFound is deferred here rather than rejected, unlike the checkout and refund paths, so
  // the owning event is retried until its 72 hours run out.
  if (e.Is(ErrNotFound)) return Outcome::Deferred;
  if (e.Is(ErrInvalidValue) || e.Is(ErrRevisionConflict)) return Outcome::Rejected;
  // Any other store error becomes the pass's error through the callers' TM_TRY.
  return storeStepFailed(e, kStepReconcileSubscription);
}

base::Result<void> Worker::processRefundRequest(const base::Context& ctx, const commerce::Refund& refund) {
  auto snap = provider_.CreateRefund(ctx.WithTimeout(kStripeDeadline), refund);
  if (!snap) {
    // Only a refusal that RefusedForGood recognises fails the request. Any other Stripe error puts
    // the refund off with a growing wait and no age limit.
    if (commerce::stripe::RefusedForGood(snap.error())) {
      // Stripe will refuse the same request for ever: the refund fails with Stripe's reason
      // and the order goes back to where it was, so staff can act.
      auto failed = store_.FailRefundRequest(ctx, refund.ID, failureText(snap.error()), now());
      if (failed) {
        refunds_.erase(refund.ID);
        return base::Ok();
      }
      const base::Error& e = failed.error();
      // If the store rejects the failure record itself (invalid, conflict, not found), control
      // falls through to the put-off below and Stripe is asked again later.
      if (!(e.Is(ErrInvalidValue) || e.Is(ErrRevisionConflict) || e.Is(ErrNotFound))) {
        return storeStepFailed(e, kStepFailRefund);
      }
    }
    logger_.Warn("Stripe refund creation deferred", {{"refund_id", refund.ID},
                                                     {"order_id", refund.OrderID},
                                                     {"reason", "provider unavailable or response rejected"}});
    putOff(refunds_, refund.ID);
    return base::Ok();
  }
  auto reconciled = store_.ReconcileRefund(ctx, *snap, now());
  // A created refund that cannot be recorded fails the pass and keeps its refunds_ entry; the next
  // attempt calls CreateRefund again.
  if (!reconciled) return storeStepFailed(reconciled.error(), kStepReconcileCreatedRefund);
  refunds_.erase(refund.ID);
  return base::Ok();
}

}  // namespace tavermoss::commerceworker
