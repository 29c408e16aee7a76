// Refunds of whole orders: the staff request, and Stripe's outcome applied to the refund
// and its order.

#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/store.h"

#include <limits>

namespace tavermoss::commerce::sqlite {

namespace {

using base::sqlite::Conn;
using commerce::Order;
using commerce::Refund;

// The largest page PendingRefundRequestsAfter accepts through limitWithin; the tests show 32
// accepted and both 0 and 33 refused as invalid.
constexpr int kMaxPendingRefunds = 32;
constexpr std::string_view kRefund = "refund";

// Failed and canceled are the ending states that give the order back; a latest refund in either
// lets a new request start, while succeeded, also final, is handled on its own.
bool finalFailure(std::string_view status) { return status == kRefundFailed || status == kRefundCanceled; }

// The order's status once the refund's new status is known.
std::string orderStatusAfter(const Order& order, const Refund& refund) {
  // A success makes the order refunded whatever status it held before.
  if (refund.Status == kRefundSucceeded) return std::string(kOrderRefunded);
  // A failure restores the status recorded when staff asked; a refund on a fulfilled order puts it
  // back to fulfilled with its tracking kept.
  if (finalFailure(refund.Status)) return refund.PreviousOrderStatus;
  // In-progress statuses such as pending or requires_action leave the order where it is, normally
  // refund_pending.
  return order.Status;
}

}  // namespace

// Records a staff request for the whole paid amount. In one write transaction it checks the order
// as staff saw it and looks for an open refund. It then inserts the refund, moves the order to
// refund_pending and writes the audit event.
base::Result<void> Store::RequestFullRefundAudited(const base::Context& ctx, base::Time expectedOrderUpdatedAt,
                                                   const Refund& refund, const AuditEvent& event) {
  // These checks need no read, so they fail as invalid before any transaction. The refund must be
  // fresh (UpdatedAt equal to CreatedAt), and the event must match its action and creation time.
  if (!refund.Validate() || refund.Status != kRefundRequested || refund.UpdatedAt != refund.CreatedAt ||
      expectedOrderUpdatedAt == base::Time{} || !validAudit(kResourceRefund, refund.ID, event) ||
      event.Action != kActionRefundRequest || event.CreatedAt != refund.CreatedAt) {
    return base::Error(ErrInvalidValue);
  }
  // Encoded before the transaction, so an encoding failure returns before anything is written.
  const std::string document = TM_TRY(commerce::EncodeDocument(refund));
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    // An unknown order id comes back as not found; the tests expect kNotFound for it.
    const Order read = TM_TRY(loadOrderForMutation(tx, refund.OrderID));
    // Only the whole paid amount, of the order as the staff member saw it, and only after
    // its last change.
    if (read.UpdatedAt != expectedOrderUpdatedAt || read.Status != refund.PreviousOrderStatus ||
        read.UpdatedAt >= refund.CreatedAt || read.StripePaymentIntentID != refund.PaymentIntentID ||
        read.Currency != refund.Currency || read.Total != refund.Amount) {
      // A conflict means the order moved on or the refund does not fit it. For example, a refund
      // created at the very time of the order's last change fails read.UpdatedAt >=
      // refund.CreatedAt.
      return base::Error(ErrRevisionConflict);
    }
    // The newest refund by creation time, with id breaking ties. That is the same order
    // RefundForOrder uses, and it reads the status column.
    auto latest = TM_TRY(tx.QueryRow<std::string>(
        "SELECT status FROM commerce_refunds WHERE order_id=? ORDER BY created_at DESC,id LIMIT 1", read.ID));
    // No earlier refund, or a latest one that failed or was canceled, lets the request go on.
    // Requested, pending, requires_action or succeeded refuse it.
    if (latest && !finalFailure(*latest)) return base::Error(ErrRevisionConflict);

    // stripe_refund_id stays NULL until Stripe reports; SQLite lets several NULLs share a UNIQUE
    // column.
    TM_TRY(tx.Exec(
        "INSERT INTO commerce_refunds(id,order_id,requested_by_user_id,status,stripe_refund_id,payment_intent_id,"
        "amount,currency,reason,document,created_at,updated_at) VALUES(?,?,?,?,NULL,?,?,?,?,?,?,?)",
        refund.ID, refund.OrderID, refund.RequestedByUserID, refund.Status, refund.PaymentIntentID, refund.Amount,
        refund.Currency, refund.Reason, base::sqlite::Blob(document), unixSeconds(refund.CreatedAt),
        unixSeconds(refund.UpdatedAt)));
    // The order's update time becomes the refund's creation time, which is later than its old one,
    // so a staff command prepared earlier now conflicts.
    Order changed = read;
    changed.Status = kOrderRefundPending;
    changed.UpdatedAt = refund.CreatedAt;
    const std::string orderDocument = TM_TRY(checkedOrderDocument(changed));
    TM_TRY(updateOrderGuarded(tx, read, changed, orderDocument));
    // The audit row is written in the same transaction as the refund and the order.
    return insertAudit(tx, event);
  });
}

// Returns the order's latest refund decoded from its document; storeKey refuses an empty id as
// invalid, and an order with no refund gives not found.
base::Result<Refund> Store::RefundForOrder(const base::Context& ctx, std::string_view orderID) {
  if (!storeKey(orderID)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    return storedOne<Refund>(
        c, kRefund, "SELECT document FROM commerce_refunds WHERE order_id=? ORDER BY created_at DESC,id LIMIT 1",
        orderID);
  });
}

base::Result<std::vector<Refund>> Store::PendingRefundRequests(const base::Context& ctx, int limit) {
  // A zero time and an empty id mean no cursor, so the listing starts at the oldest request.
  return PendingRefundRequestsAfter(ctx, base::Time{}, "", limit);
}

base::Result<std::vector<Refund>> Store::PendingRefundRequestsAfter(const base::Context& ctx, base::Time afterCreatedAt,
                                                                    std::string_view afterID, int limit) {
  if (!limitWithin(limit, kMaxPendingRefunds)) return base::Error(ErrInvalidValue);
  // The cursor counts as given if either part is set. Otherwise after is the smallest int64, so
  // created_at>after matches every row.
  const bool from = afterCreatedAt != base::Time{} || !afterID.empty();
  const std::int64_t after = from ? unixSeconds(afterCreatedAt) : std::numeric_limits<std::int64_t>::min();
  return pool_.WithConn(ctx, [&](Conn& c) {
    // Keyset paging by (created_at,id): the next page passes the last refund's CreatedAt and ID.
    // The predicate checks each decoded document; in the tests a row whose column says requested
    // but whose document does not makes the whole call fail.
    return storedList<Refund>(
        c, kRefund, [](const Refund& r) { return r.Status == kRefundRequested; },
        "SELECT document FROM commerce_refunds WHERE status=? AND (created_at>? OR (created_at=? AND id>?)) "
        "ORDER BY created_at,id LIMIT ?",
        kRefundRequested, after, after, std::string(afterID), limit);
  });
}

// Applies a Stripe refund snapshot at time at. It checks the snapshot against the stored refund
// and treats a final outcome reported again as no change. Otherwise it writes the new refund
// status and the derived order status, each update guarded by what was read.
base::Result<void> Store::ReconcileRefund(const base::Context& ctx, const commerce::RefundSnapshot& snapshot,
                                          base::Time at) {
  // Validate refuses, among others, the status requested, which the tests treat as no Stripe
  // status.
  if (!snapshot.Validate() || at == base::Time{}) return base::Error(ErrInvalidValue);
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    const base::Error conflict(ErrRevisionConflict);
    // An unknown refund id comes back as not found.
    const Refund read =
        TM_TRY(storedOne<Refund>(tx, kRefund, "SELECT document FROM commerce_refunds WHERE id=?", snapshot.RefundID));
    // A Stripe refund id, once stored, binds the row; while it is empty any snapshot id is taken.
    // A report dated before the request, say 19min against 20min, conflicts.
    if (read.OrderID != snapshot.OrderID || read.PaymentIntentID != snapshot.PaymentIntentID ||
        read.Amount != snapshot.Amount || read.Currency != snapshot.Currency || at < read.CreatedAt ||
        (!read.StripeRefundID.empty() && read.StripeRefundID != snapshot.ID)) {
      return conflict;
    }
    // A final outcome never changes; the same one reported again is no change. That holds
    // whatever the order did since: a failed or canceled refund has already given the order
    // back, and a report of it that comes again (a retried event) must not read as refused.
    if (read.Status == kRefundSucceeded || finalFailure(read.Status)) {
      // The same outcome and Stripe id return Ok without writing, even while a newer refund on the
      // order is open.
      if (snapshot.Status == read.Status && snapshot.ID == read.StripeRefundID) return base::Ok();
      return conflict;
    }
    const Order order = TM_TRY(loadOrderForMutation(tx, read.OrderID));
    // The order must still wait on this refund; the only exception is a succeeded report while the
    // order is already refunded.
    if (order.Status != kOrderRefundPending &&
        !(order.Status == kOrderRefunded && snapshot.Status == kRefundSucceeded)) {
      return conflict;
    }

    // Failure is replaced by the snapshot's, so an in-progress report with an empty failure clears
    // it.
    Refund refund = read;
    refund.Status = snapshot.Status;
    refund.StripeRefundID = snapshot.ID;
    refund.Failure = snapshot.Failure;
    refund.UpdatedAt = at;
    Order changed = order;
    changed.Status = orderStatusAfter(order, refund);
    changed.UpdatedAt = at;
    auto refundDocument = commerce::EncodeDocument(refund);
    // A snapshot that yields an invalid refund or document is refused as invalid before any write.
    if (!refund.Validate() || !refundDocument) return base::Error(ErrInvalidValue);
    const std::string orderDocument = TM_TRY(checkedOrderDocument(changed));

    // Database failures come back as they are, for the worker to retry; only a row that
    // moved on is a conflict.
    TM_TRY(
        tx.Exec("UPDATE commerce_refunds SET status=?,stripe_refund_id=?,document=?,updated_at=? "
                "WHERE id=? AND status=? AND updated_at=?",
                refund.Status, refund.StripeRefundID, base::sqlite::Blob(*refundDocument), unixSeconds(at), read.ID,
                read.Status, unixSeconds(read.UpdatedAt)));
    // The UPDATE is guarded on the status and update time that were read; oneChanged checks its
    // effect, so a row changed since the read becomes the conflict.
    TM_TRY(oneChanged(tx));
    // The order update is guarded against the order as loaded in this transaction.
    return updateOrderGuarded(tx, order, changed, orderDocument);
  });
}

// Fails a request that has no Stripe refund yet, and returns the order to the status it held
// before the request; in the tests this lets staff ask again at once.
base::Result<void> Store::FailRefundRequest(const base::Context& ctx, std::string_view refundID,
                                            std::string_view failure, base::Time at) {
  if (refundID.empty() || failure.empty() || at == base::Time{}) return base::Error(ErrInvalidValue);
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    const base::Error conflict(ErrRevisionConflict);
    const Refund read =
        TM_TRY(storedOne<Refund>(tx, kRefund, "SELECT document FROM commerce_refunds WHERE id=?", refundID));
    // Only an untouched request can fail this way; failing it a second time conflicts because its
    // status is already failed.
    if (read.Status != kRefundRequested || !read.StripeRefundID.empty() || at < read.CreatedAt) return conflict;
    const Order order = TM_TRY(loadOrderForMutation(tx, read.OrderID));
    // The order must still be refund_pending, which is what the request set.
    if (order.Status != kOrderRefundPending) return conflict;

    Refund refund = read;
    refund.Status = kRefundFailed;
    refund.Failure = std::string(failure);
    refund.UpdatedAt = at;
    Order changed = order;
    changed.Status = orderStatusAfter(order, refund);
    changed.UpdatedAt = at;
    auto refundDocument = commerce::EncodeDocument(refund);
    if (!refund.Validate() || !refundDocument) return base::Error(ErrInvalidValue);
    const std::string orderDocument = TM_TRY(checkedOrderDocument(changed));
    // stripe_refund_id is not in the SET list, so it stays NULL.
    TM_TRY(
        tx.Exec("UPDATE commerce_refunds SET status=?,document=?,updated_at=? WHERE id=? AND status=? AND updated_at=?",
                refund.Status, base::sqlite::Blob(*refundDocument), unixSeconds(at), read.ID, read.Status,
                unixSeconds(read.UpdatedAt)));
    TM_TRY(oneChanged(tx));
    return updateOrderGuarded(tx, order, changed, orderDocument);
  });
}

}  // namespace tavermoss::commerce::sqlite
