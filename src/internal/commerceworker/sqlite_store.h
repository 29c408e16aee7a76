// The commerce store of SQLite as the worker's Store.
#pragma once

#include "internal/commerceworker/worker.h"
#include "web/commerce/sqlite/store.h"

namespace tavermoss::commerceworker {

// Adapts commerce::sqlite::Store to the worker's Store interface. Each override forwards its
// arguments to the SQLite store's method and returns that result unchanged. The error kinds the
// worker sorts on (busy, not found, revision conflict) therefore come straight from the SQLite
// store.
class SQLiteStore final : public Store {
 public:
  // Holds a reference only, so the SQLite store must outlive this adapter and the worker that uses
  // it.
  explicit SQLiteStore(commerce::sqlite::Store& store) : s_(store) {}

  base::Result<bool> AcquireLease(const base::Context& ctx, std::string_view name, std::string_view holder,
                                  base::Time at, std::chrono::nanoseconds duration) override {
    return s_.AcquireLease(ctx, name, holder, at, duration);
  }
  base::Result<void> FinishStripeEvent(const base::Context& ctx, std::string_view eventID, base::Time at,
                                       std::string_view failure) override {
    return s_.FinishStripeEvent(ctx, eventID, at, failure);
  }
  base::Result<std::vector<commerce::Refund>> PendingRefundRequests(const base::Context& ctx, const After& after,
                                                                    int limit) override {
    // The keyset cursor is unpacked into its time and ID. The worker moves after to the last
    // refund of each page it reads, so the next call starts past it.
    return s_.PendingRefundRequestsAfter(ctx, after.At, after.ID, limit);
  }
  base::Result<std::vector<commerce::StripeEvent>> PendingStripeEvents(const base::Context& ctx, const After& after,
                                                                       int limit) override {
    // Same unpacking for the event inbox; here the worker's cursor is each event's ReceivedAt and
    // ID.
    return s_.PendingStripeEventsAfter(ctx, after.At, after.ID, limit);
  }
  base::Result<void> ReconcileCheckout(const base::Context& ctx, const commerce::CheckoutSnapshot& snapshot,
                                       base::Time at) override {
    return s_.ReconcileCheckout(ctx, snapshot, at);
  }
  base::Result<void> CancelFailedCheckout(const base::Context& ctx, const commerce::CheckoutSnapshot& snapshot,
                                          base::Time at) override {
    return s_.CancelFailedCheckout(ctx, snapshot, at);
  }
  base::Result<void> ReconcileRefund(const base::Context& ctx, const commerce::RefundSnapshot& snapshot,
                                     base::Time at) override {
    return s_.ReconcileRefund(ctx, snapshot, at);
  }
  base::Result<void> FailRefundRequest(const base::Context& ctx, std::string_view refundID, std::string_view failure,
                                       base::Time at) override {
    return s_.FailRefundRequest(ctx, refundID, failure, at);
  }
  base::Result<void> ReconcileSubscription(const base::Context& ctx, const commerce::SubscriptionSnapshot& snapshot,
                                           base::Time at) override {
    return s_.ReconcileSubscription(ctx, snapshot, at);
  }

 private:
  commerce::sqlite::Store& s_;
};

}  // namespace tavermoss::commerceworker
