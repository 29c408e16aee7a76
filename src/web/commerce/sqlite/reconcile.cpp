// Checkout reconciliation: a completed session pays its order, binds the organization to
// the Stripe customer and commits the order's stock holds; an expired one cancels the
// order and gives the holds back.

#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/store.h"

#include <map>

namespace tavermoss::commerce::sqlite {

namespace {

using commerce::CheckoutSnapshot;
using commerce::Order;

enum class Settle { Commit, Release };

// Stock units per stock identifier, false when a sum overflows.
bool addUnits(std::map<std::string, std::int64_t>& totals, std::string_view stock, std::int64_t units) {
  std::int64_t& total = totals[std::string(stock)];
  return !__builtin_add_overflow(total, units, &total);
}

// Turns every hold of the order into a sale (commit) or gives it back (release). The holds
// must be exactly those the order's finite lines made, all still open.
base::Result<void> settleReservations(Tx& tx, base::Time at, Settle mode, const Order& order) {
  const base::Error mismatch = base::NewError("commerce/sqlite: order reservations do not match order snapshot");
  std::map<std::string, std::int64_t> expected;
  std::size_t finiteLines = 0;
  for (const commerce::ResolvedLine& line : order.Lines) {
    if (line.InventoryMode != kInventoryFinite) continue;
    if (!addUnits(expected, stockOf(line), line.Quantity)) return mismatch;
    ++finiteLines;
  }
  const std::vector<Reservation> held = TM_TRY(orderReservations(tx, order.ID, false));
  std::map<std::string, std::int64_t> stored;
  for (const Reservation& r : held) {
    if (!addUnits(stored, r.stockID, r.quantity)) return mismatch;
  }
  if (held.size() != finiteLines || stored != expected) return mismatch;

  for (const Reservation& r : held) {
    if (r.committedAt || r.releasedAt) {
      // Stock given back cannot be sold: the payment stands without its goods.
      if (mode == Settle::Commit && r.releasedAt) return base::Error(ErrInsufficientInventory);
      return base::NewError("commerce/sqlite: pending order has settled reservation");
    }
    if (mode == Settle::Release) {
      TM_TRY(releaseReservation(tx, r, at));
      continue;
    }
    // A database failure is returned as it is: the worker retries it, while a missing
    // count is final.
    TM_TRY(
        tx.Exec("UPDATE commerce_inventory SET on_hand=on_hand-?,reserved=reserved-?,updated_at=? "
                "WHERE stock_id=? AND on_hand>=? AND reserved>=?",
                r.quantity, r.quantity, unixSeconds(at), r.stockID, r.quantity, r.quantity));
    if (tx.Changes() != 1) return base::Error(ErrInsufficientInventory);
    TM_TRY(tx.Exec(
        "UPDATE commerce_reservations SET committed_at=? WHERE id=? AND committed_at IS NULL AND released_at IS NULL",
        unixSeconds(at), r.id));
    TM_TRY(oneChanged(tx));
  }
  return base::Ok();
}

// Binds the organization to the Stripe customer of its first paid order; a later paid order
// of the same pair moves the binding's update time. An organization that already has another
// customer keeps it: two Checkouts opened before the first was paid each made a customer, and
// the buyer has paid both, so the order settles all the same. A customer bound to another
// organization is a conflict.
base::Result<void> bindCustomerTx(Tx& tx, const commerce::Customer& c) {
  if (!c.Validate()) return base::Error(ErrInvalidValue);
  auto rows = TM_TRY((tx.Query<std::string, std::string>(
      "SELECT organization_id,stripe_customer_id FROM commerce_customers WHERE organization_id=? OR "
      "stripe_customer_id=?",
      c.OrganizationID, c.StripeCustomerID)));
  if (rows.empty()) {
    return tx.Exec(
        "INSERT INTO commerce_customers(organization_id,created_by_user_id,stripe_customer_id,created_at,updated_at) "
        "VALUES(?,?,?,?,?)",
        c.OrganizationID, c.CreatedByUserID, c.StripeCustomerID, unixSeconds(c.CreatedAt), unixSeconds(c.UpdatedAt));
  }
  bool samePair = false;
  for (const auto& [organization, customer] : rows) {
    if (customer == c.StripeCustomerID && organization != c.OrganizationID) return base::Error(ErrRevisionConflict);
    samePair = samePair || (organization == c.OrganizationID && customer == c.StripeCustomerID);
  }
  if (!samePair) return base::Ok();
  // Never backwards: a binding updated before it was created could not be read again.
  return tx.Exec(
      "UPDATE commerce_customers SET updated_at=MAX(updated_at,?) WHERE organization_id=? AND stripe_customer_id=?",
      unixSeconds(c.UpdatedAt), c.OrganizationID, c.StripeCustomerID);
}

// Whether a paid session's payment identifiers fit the order's billing: a one-time order
// is paid by a payment intent alone, a recurring one starts a subscription.
bool paymentFitsBilling(const Order& o, const CheckoutSnapshot& s) {
  if (o.Lines.front().Billing == kBillingRecurring) return !s.SubscriptionID.empty();
  return !s.PaymentIntentID.empty() && s.SubscriptionID.empty();
}

// Paid, or a status an order reaches only after it was paid.
bool paidOrLater(std::string_view status) {
  return status == kOrderPaid || status == kOrderPacking || status == kOrderFulfilled ||
         status == kOrderRefundPending || status == kOrderRefunded;
}

// The paid path; true when the order changed.
base::Result<bool> reconcilePaidCheckout(Tx& tx, Order& o, base::Time at, const CheckoutSnapshot& s) {
  const base::Error conflict(ErrRevisionConflict);
  std::int64_t total = 0;
  if (s.PaymentStatus != kPaymentPaid || __builtin_add_overflow(s.Subtotal, s.Tax, &total) ||
      __builtin_add_overflow(total, s.Shipping, &total) || total != s.Total) {
    return conflict;
  }
  if (!paymentFitsBilling(o, s)) return conflict;

  if (paidOrLater(o.Status)) {
    // The same completion again: everything recorded must agree, and only a receipt address
    // that was missing may be added to a paid order. An order that staff have moved on since
    // keeps its state, so that a command prepared on it still fits; the completion reported
    // again (a retried event) is no change rather than a refusal.
    if (o.StripeCheckoutID != s.ID || o.StripePaymentIntentID != s.PaymentIntentID ||
        o.StripeSubscriptionID != s.SubscriptionID || o.Total != s.Total || o.Tax != s.Tax ||
        o.Shipping != s.Shipping || o.BillingEmail != s.BillingEmail) {
      return conflict;
    }
    if (!o.ReceiptURL.empty() && !s.ReceiptURL.empty() && o.ReceiptURL != s.ReceiptURL) return conflict;
    if (o.Status != kOrderPaid || !o.ReceiptURL.empty() || s.ReceiptURL.empty()) return false;
    o.ReceiptURL = s.ReceiptURL;
    o.UpdatedAt = at;
    return true;
  }
  if (o.Status != kOrderPending) return conflict;
  if (o.HasPhysicalFulfillment() && s.ShippingAddress.Name.empty()) return base::Error(ErrInvalidValue);

  TM_TRY(bindCustomerTx(tx, commerce::Customer{.OrganizationID = o.OrganizationID,
                                               .CreatedByUserID = o.UserID,
                                               .StripeCustomerID = s.CustomerID,
                                               .CreatedAt = at,
                                               .UpdatedAt = at}));
  TM_TRY(settleReservations(tx, at, Settle::Commit, o));
  o.Status = kOrderPaid;
  o.Tax = s.Tax;
  o.Shipping = s.Shipping;
  o.Total = s.Total;
  o.BillingEmail = s.BillingEmail;
  o.BillingAddress = s.BillingAddress;
  o.ShippingAddress = s.ShippingAddress;
  o.StripeCheckoutID = s.ID;
  o.StripePaymentIntentID = s.PaymentIntentID;
  o.StripeSubscriptionID = s.SubscriptionID;
  o.ReceiptURL = s.ReceiptURL;
  o.UpdatedAt = at;
  return true;
}

// The expired path; true when the order changed.
base::Result<bool> reconcileExpiredCheckout(Tx& tx, Order& o, base::Time at, const CheckoutSnapshot& s) {
  const base::Error conflict(ErrRevisionConflict);
  if (s.Status != kCheckoutExpired || s.PaymentStatus != kPaymentUnpaid) return conflict;
  if (o.Status == kOrderCancelled) {
    // A staff-cancelled order never had a session; only the one that expired is the same.
    if (o.StripeCheckoutID == s.ID) return false;
    return conflict;
  }
  if (o.Status != kOrderPending) return conflict;
  TM_TRY(settleReservations(tx, at, Settle::Release, o));
  o.Status = kOrderCancelled;
  o.StripeCheckoutID = s.ID;
  o.UpdatedAt = at;
  return true;
}

// The failed delayed payment: the session stays complete and unpaid for good, so the
// order is cancelled and its holds given back, as for an expired session; true when the
// order changed.
base::Result<bool> cancelUnpaidCheckout(Tx& tx, Order& o, base::Time at, const CheckoutSnapshot& s) {
  const base::Error conflict(ErrRevisionConflict);
  if (o.Status == kOrderCancelled) {
    if (o.StripeCheckoutID == s.ID) return false;
    return conflict;
  }
  if (o.Status != kOrderPending) return conflict;
  TM_TRY(settleReservations(tx, at, Settle::Release, o));
  o.Status = kOrderCancelled;
  o.StripeCheckoutID = s.ID;
  o.UpdatedAt = at;
  return true;
}

using CheckoutPath = base::Result<bool> (*)(Tx&, Order&, base::Time, const CheckoutSnapshot&);

}  // namespace

base::Result<void> Store::CancelFailedCheckout(const base::Context& ctx, const CheckoutSnapshot& snapshot,
                                               base::Time at) {
  if (!snapshot.Validate() || at == base::Time{} || unixSeconds(at) < 1 || snapshot.Discount != 0 ||
      snapshot.Status != kCheckoutComplete || snapshot.PaymentStatus != kPaymentUnpaid) {
    return base::Error(ErrInvalidValue);
  }
  return applyCheckout(ctx, snapshot, at, cancelUnpaidCheckout);
}

base::Result<void> Store::ReconcileCheckout(const base::Context& ctx, const CheckoutSnapshot& snapshot, base::Time at) {
  if (!snapshot.Validate() || at == base::Time{} || unixSeconds(at) < 1 || snapshot.Discount != 0 ||
      snapshot.Status == kCheckoutOpen) {
    return base::Error(ErrInvalidValue);
  }
  return applyCheckout(ctx, snapshot, at,
                       snapshot.Status == kCheckoutComplete ? CheckoutPath(reconcilePaidCheckout)
                                                            : CheckoutPath(reconcileExpiredCheckout));
}

base::Result<void> Store::applyCheckout(const base::Context& ctx, const CheckoutSnapshot& snapshot, base::Time at,
                                        CheckoutPathFn path) {
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    const Order read = TM_TRY(loadOrderForMutation(tx, snapshot.OrderID));
    if ((!read.StripeCheckoutID.empty() && read.StripeCheckoutID != snapshot.ID) ||
        read.Currency != snapshot.Currency || read.Subtotal != snapshot.Subtotal || at < read.CreatedAt) {
      return base::Error(ErrRevisionConflict);
    }
    Order changed = read;
    const bool write = TM_TRY(path(tx, changed, at, snapshot));
    if (!write) return base::Ok();

    auto document = commerce::EncodeDocument(changed);
    if (!document || !changed.Validate()) return base::NewError("commerce/sqlite: invalid reconciled order");
    TM_TRY(
        tx.Exec("UPDATE commerce_orders SET status=?,stripe_checkout_id=?,stripe_payment_intent_id=?,"
                "stripe_subscription_id=?,document=?,updated_at=? WHERE id=? AND status=? AND updated_at=?",
                changed.Status, nullIfEmpty(changed.StripeCheckoutID), nullIfEmpty(changed.StripePaymentIntentID),
                nullIfEmpty(changed.StripeSubscriptionID), base::sqlite::Blob(*document),
                unixSeconds(changed.UpdatedAt), read.ID, read.Status, unixSeconds(read.UpdatedAt)));
    return oneChanged(tx);
  });
}

}  // namespace tavermoss::commerce::sqlite
