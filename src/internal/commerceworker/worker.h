// The reconciliation worker: the only part of the system that applies Stripe's state to
// local orders, refunds and subscriptions, and the only one that asks Stripe to create
// refunds. Webhook deliveries are only triggers: for each pending event of the inbox it
// reads the object's current state from Stripe and hands it to the commerce store.
//
// Items that cannot be settled now (Stripe unreachable, a payment under way, a customer
// binding not yet written) are put off: the worker remembers when each is next due, with
// a back-off that doubles from the interval up to 10 minutes, and reads past those not yet
// due, so a crowd of stuck items never holds back newer ones. An event still unsettled 72
// hours after it arrived is finished as not reconciled.
//
// A store step of a pass (taking or renewing the lease, reading the inbox or the refund
// requests, any reconciling write, finishing an event) that finds the database busy, locked,
// full or failing its I/O meets a condition that clears by itself (another process holding
// the write lock, a disk being emptied): the rest of the pass is put off. The run logs it
// once at Warn with the step and tries again at a later pass, waiting the interval, then
// twice as long after each further such pass up to a minute, and the interval again after a
// pass that gets through. Any other failure of a pass (a lost lease, a stored record that
// fails its rules, an error of no known kind) ends the run.
//
// A later pass simply handles the put-off item again, which is harmless: the store accepts
// the same state of Stripe's again without change (an event whose reconciling write
// committed but whose finishing write did not is reconciled again to the same rows), and a
// refund created at Stripe but not yet recorded is asked for again under the same
// idempotency key, which answers with the refund already made.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/random/random.h"
#include "web/commerce/order.h"
#include "web/commerce/stripe/service.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerceworker {

inline constexpr std::string_view kLeaseName = "stripe-reconciliation-v1";
inline constexpr std::chrono::seconds kLeaseDuration{30};
inline constexpr int kBatch = 32;
inline constexpr std::chrono::seconds kStripeDeadline{10};
inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr std::chrono::minutes kMaxBackoff{10};
inline constexpr std::chrono::minutes kMaxStoreBackoff{1};
inline constexpr std::chrono::hours kGiveUpAfter{72};

inline constexpr std::string_view kFailNotHandled = "event type is not handled by this generation";
inline constexpr std::string_view kFailCheckoutObject = "checkout event object is invalid";
inline constexpr std::string_view kFailRefundObject = "refund event object is invalid";
inline constexpr std::string_view kFailCheckoutState = "current checkout state was permanently rejected";
inline constexpr std::string_view kFailRefundState = "current refund state was permanently rejected";
inline constexpr std::string_view kFailSubscriptionState = "current subscription state was permanently rejected";
inline constexpr std::string_view kFailCheckoutReconcile = "checkout reconciliation was permanently rejected";
inline constexpr std::string_view kFailRefundReconcile = "refund reconciliation was permanently rejected";
inline constexpr std::string_view kFailTooLate = "event was not reconciled within 72 hours";

// Where a keyset read starts: after this item (empty: from the oldest).
struct After {
  base::Time At{};
  std::string ID{};
};

// The commerce store as the worker uses it.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<bool> AcquireLease(const base::Context& ctx, std::string_view name, std::string_view holder,
                                          base::Time at, std::chrono::nanoseconds duration) = 0;
  virtual base::Result<void> FinishStripeEvent(const base::Context& ctx, std::string_view eventID, base::Time at,
                                               std::string_view failure) = 0;
  virtual base::Result<std::vector<commerce::Refund>> PendingRefundRequests(const base::Context& ctx,
                                                                            const After& after, int limit) = 0;
  virtual base::Result<std::vector<commerce::StripeEvent>> PendingStripeEvents(const base::Context& ctx,
                                                                               const After& after, int limit) = 0;
  virtual base::Result<void> ReconcileCheckout(const base::Context& ctx, const commerce::CheckoutSnapshot& snapshot,
                                               base::Time at) = 0;
  virtual base::Result<void> CancelFailedCheckout(const base::Context& ctx, const commerce::CheckoutSnapshot& snapshot,
                                                  base::Time at) = 0;
  virtual base::Result<void> ReconcileRefund(const base::Context& ctx, const commerce::RefundSnapshot& snapshot,
                                             base::Time at) = 0;
  virtual base::Result<void> FailRefundRequest(const base::Context& ctx, std::string_view refundID,
                                               std::string_view failure, base::Time at) = 0;
  virtual base::Result<void> ReconcileSubscription(const base::Context& ctx,
                                                   const commerce::SubscriptionSnapshot& snapshot, base::Time at) = 0;
};

// Stripe as the worker uses it.
class CheckoutProvider {
 public:
  virtual ~CheckoutProvider() = default;
  virtual base::Result<commerce::RefundSnapshot> CreateRefund(const base::Context& ctx,
                                                              const commerce::Refund& refund) const = 0;
  virtual base::Result<commerce::CheckoutSnapshot> RetrieveCheckout(const base::Context& ctx,
                                                                    std::string_view sessionID) const = 0;
  virtual base::Result<commerce::RefundSnapshot> RetrieveRefund(const base::Context& ctx,
                                                                std::string_view refundID) const = 0;
  virtual base::Result<commerce::SubscriptionSnapshot> RetrieveSubscription(const base::Context& ctx,
                                                                            std::string_view subscriptionID) const = 0;
};

// The gateway seen as a CheckoutProvider.
class GatewayProvider final : public CheckoutProvider {
 public:
  explicit GatewayProvider(const commerce::stripe::StripeService& gateway) : gateway_(gateway) {}
  base::Result<commerce::RefundSnapshot> CreateRefund(const base::Context& ctx,
                                                      const commerce::Refund& refund) const override {
    return gateway_.CreateRefund(ctx, refund);
  }
  base::Result<commerce::CheckoutSnapshot> RetrieveCheckout(const base::Context& ctx,
                                                            std::string_view sessionID) const override {
    return gateway_.RetrieveCheckout(ctx, sessionID);
  }
  base::Result<commerce::RefundSnapshot> RetrieveRefund(const base::Context& ctx,
                                                        std::string_view refundID) const override {
    return gateway_.RetrieveRefund(ctx, refundID);
  }
  base::Result<commerce::SubscriptionSnapshot> RetrieveSubscription(const base::Context& ctx,
                                                                    std::string_view subscriptionID) const override {
    return gateway_.RetrieveSubscription(ctx, subscriptionID);
  }

 private:
  const commerce::stripe::StripeService& gateway_;
};

struct Config {
  std::string Holder{};                 // empty: 18 random bytes, unpadded URL-safe Base64
  std::chrono::nanoseconds Interval{};  // zero: 5 seconds; else 1 second to 1 minute
  const base::Clock* Clock = nullptr;   // null: the system clock
  base::Random* Random = nullptr;       // null: the system's cryptographic source
};

class Worker {
 public:
  // Errors: "commerce worker: store, provider, and logger are required", "commerce worker:
  // interval must be between 1s and 1m", "commerce worker: create holder identity: <cause>",
  // "commerce worker: invalid holder identity".
  static base::Result<std::unique_ptr<Worker>> New(Store* store, const CheckoutProvider* provider,
                                                   const base::log::Logger* logger, Config config = {});

  // A pass at once, then one per interval, until ctx ends (success) or a pass fails (its
  // error; success when ctx has ended by then). A pass that meets a passing condition of the
  // database at any store step does not end the run: it is logged at Warn and the next pass
  // comes after the back-off.
  base::Result<void> Run(const base::Context& ctx);
  // One pass.
  base::Result<void> runOnce(const base::Context& ctx);

  const std::string& Holder() const { return holder_; }

 private:
  enum class Outcome { Reconciled, Deferred, Rejected };
  struct Backoff {
    base::Time due{};
    std::chrono::nanoseconds wait{};
  };

  Worker(Store& store, const CheckoutProvider& provider, const base::log::Logger& logger, std::string holder,
         std::chrono::nanoseconds interval, const base::Clock& clock)
      : store_(store),
        provider_(provider),
        logger_(logger),
        holder_(std::move(holder)),
        interval_(interval),
        clock_(clock) {}

  base::Time now() const;
  // Waits d, or less when ctx ends first.
  void sleep(const base::Context& ctx, std::chrono::nanoseconds d) const;
  // The failure of a store step of the pass, as "commerce worker: <what>: <cause>" (what is
  // the step unless given); notes the step when the store met a condition that may clear by
  // itself, so that the run puts the pass off.
  base::Error storeStepFailed(const base::Error& err, std::string_view step, std::string_view what = {});
  base::Result<void> renewLease(const base::Context& ctx);
  base::Result<void> process(const base::Context& ctx, const commerce::StripeEvent& event);
  base::Result<void> processCheckoutEvent(const base::Context& ctx, const commerce::StripeEvent& event);
  base::Result<void> processRefundEvent(const base::Context& ctx, const commerce::StripeEvent& event);
  base::Result<void> processSubscriptionEvent(const base::Context& ctx, const commerce::StripeEvent& event);
  base::Result<Outcome> reconcileSubscription(const base::Context& ctx, std::string_view subscriptionID);
  base::Result<void> processRefundRequest(const base::Context& ctx, const commerce::Refund& refund);
  base::Result<void> finish(const base::Context& ctx, const commerce::StripeEvent& event, std::string_view failure);
  // Puts the event off, or finishes it when it has waited 72 hours.
  base::Result<void> defer(const base::Context& ctx, const commerce::StripeEvent& event);
  void putOff(std::map<std::string, Backoff, std::less<>>& table, const std::string& id);
  bool due(const std::map<std::string, Backoff, std::less<>>& table, const std::string& id) const;

  Store& store_;
  const CheckoutProvider& provider_;
  const base::log::Logger& logger_;
  const std::string holder_;
  const std::chrono::nanoseconds interval_;
  const base::Clock& clock_;
  // When each put-off item is next due; only the worker's thread touches them.
  std::map<std::string, Backoff, std::less<>> events_;
  std::map<std::string, Backoff, std::less<>> refunds_;
  // The store step at which the last pass stopped for a passing condition of the database,
  // so the run goes on after a back-off; empty when it did not. Only the worker's thread
  // touches it.
  std::string_view deferredStep_{};
};

}  // namespace tavermoss::commerceworker
