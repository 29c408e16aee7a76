// Orders with their stock reservations, the staff order moves and customer bindings.

#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/store.h"

#include "base/text/text.h"

#include <fmt/format.h>

#include <functional>

namespace tavermoss::commerce::sqlite {

namespace {

using base::sqlite::Conn;
using commerce::Order;

// The largest limit Orders and OrdersForUser accept; the smallest is 1, so limits 0 and 501 are
// ErrInvalidValue while 500 is read.
constexpr int kMaxOrderList = 500;
// Bounds on a reservation's hold, both inclusive: CreateOrderAndReserve refuses 59 seconds and an
// hour and a second, but accepts exactly one minute and exactly one hour.
constexpr auto kMinHold = std::chrono::minutes(1);
constexpr auto kMaxHold = std::chrono::hours(1);

// Names the record in "commerce/sqlite: invalid stored order", the error for a stored order
// document that fails its rules.
constexpr std::string_view kOrder = "order";

// What a staff move needs before the database is asked: a well-formed key, a time, and an
// event about this order taken at that time.
bool validStaffMove(std::string_view orderID, base::Time now, const AuditEvent& event) {
  // The zero time is refused, and the event must be stamped with the same instant the move writes
  // as the order's update time, so the audit row and the order row agree on when the change
  // happened.
  return storeKey(orderID) && now != base::Time{} && validAudit(kResourceOrder, orderID, event) &&
         event.CreatedAt == now;
}

// Holds the line's units on its stock, only where that many are still available.
base::Result<void> reserve(Tx& tx, const Order& order, std::size_t position, std::chrono::nanoseconds hold) {
  // Positions are 1-based, matching the hold names "<order>:1", "<order>:2" and so on.
  const commerce::ResolvedLine& line = order.Lines[position - 1];
  // The order's creation second is both the inventory row's update time and the hold's start;
  // expiry is that plus hold, so a 30-minute hold stores expires_at 1800 seconds after created_at.
  const std::int64_t created = unixSeconds(order.CreatedAt);
  // The availability check and the increment are one statement, so no separate read can go stale:
  // with 4 on hand and 2 reserved, a line of 3 matches no row (4-2=2<3); a stock with no inventory
  // row also matches none.
  TM_TRY(
      tx.Exec("UPDATE commerce_inventory SET reserved=reserved+?,updated_at=? WHERE stock_id=? AND on_hand-reserved>=?",
              line.Quantity, created, stockOf(line), line.Quantity));
  // Either way the line cannot be held; the error fails the whole transaction, so earlier lines'
  // holds are not kept.
  if (tx.Changes() != 1) return base::Error(ErrInsufficientInventory);
  return tx.Exec(
      "INSERT INTO commerce_reservations(id,order_id,stock_id,quantity,created_at,expires_at) VALUES(?,?,?,?,?,?)",
      fmt::format("{}:{}", order.ID, position), order.ID, stockOf(line), line.Quantity, created,
      unixSeconds(order.CreatedAt + hold));
}

}  // namespace

// ---- shared with reconciliation and refunds ----

base::Result<Order> loadOrderForMutation(Tx& tx, std::string_view id) {
  // Called inside writeTx, whose lock is taken at begin, so the document read here still matches
  // the row when the same transaction writes it back.
  return storedOne<Order>(tx, kOrder, "SELECT document FROM commerce_orders WHERE id=?", id);
}

// The rule is checked before encoding; both a rule failure and an encoding failure come back as
// ErrInvalidValue, so callers cannot tell them apart.
base::Result<std::string> checkedOrderDocument(const Order& o) {
  if (!o.Validate()) return base::Error(ErrInvalidValue);
  auto document = commerce::EncodeDocument(o);
  if (!document) return base::Error(ErrInvalidValue);
  return std::move(*document);
}

base::Result<void> updateOrderGuarded(Tx& tx, const Order& read, const Order& changed, const std::string& document) {
  // The row is written only while its status and update second are still those read; if either
  // moved, no row matches and oneChanged reports ErrRevisionConflict.
  TM_TRY(tx.Exec("UPDATE commerce_orders SET status=?,document=?,updated_at=? WHERE id=? AND status=? AND updated_at=?",
                 changed.Status, base::sqlite::Blob(document), unixSeconds(changed.UpdatedAt), read.ID, read.Status,
                 unixSeconds(read.UpdatedAt)));
  return oneChanged(tx);
}

base::Result<std::vector<Reservation>> orderReservations(Tx& tx, std::string_view orderID, bool openOnly) {
  // With openOnly, only holds neither committed nor released are returned; both forms sort by the
  // reservation identifier.
  const std::string_view sql = openOnly
                                   ? "SELECT id,stock_id,quantity,committed_at,released_at FROM commerce_reservations "
                                     "WHERE order_id=? AND committed_at IS NULL AND released_at IS NULL ORDER BY id"
                                   : "SELECT id,stock_id,quantity,committed_at,released_at FROM commerce_reservations "
                                     "WHERE order_id=? ORDER BY id";
  auto rows = TM_TRY(
      (tx.Query<std::string, std::string, std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>>(
          sql, orderID)));
  std::vector<Reservation> out;
  out.reserve(rows.size());
  // Strings are moved out of the rows, which are not used after this loop.
  for (auto& [id, stock, quantity, committed, released] : rows) {
    out.push_back({.id = std::move(id),
                   .stockID = std::move(stock),
                   .quantity = quantity,
                   .committedAt = committed,
                   .releasedAt = released});
  }
  return out;
}

base::Result<void> releaseReservation(Tx& tx, const Reservation& r, base::Time at) {
  // Units go back only if at least that many are still reserved, so reserved never goes below
  // zero: 2 reserved less a hold of 2 leaves 0, while a hold of 3 matches no row and is a
  // conflict.
  TM_TRY(tx.Exec("UPDATE commerce_inventory SET reserved=reserved-?,updated_at=? WHERE stock_id=? AND reserved>=?",
                 r.quantity, unixSeconds(at), r.stockID, r.quantity));
  TM_TRY(oneChanged(tx));
  // Only an open hold can be marked released; one already committed or released changes no row,
  // and the conflict fails the caller's transaction, inventory change included.
  TM_TRY(tx.Exec(
      "UPDATE commerce_reservations SET released_at=? WHERE id=? AND committed_at IS NULL AND released_at IS NULL",
      unixSeconds(at), r.id));
  return oneChanged(tx);
}

// ---- creating and attaching ----

base::Result<void> Store::CreateOrderAndReserve(const base::Context& ctx, std::chrono::nanoseconds hold,
                                                const Order& order) {
  // A new order must be pending, never updated and without any Stripe identifier, which is why the
  // insert below writes NULL into all three Stripe columns.
  if (!order.Validate() || order.Status != kOrderPending || order.UpdatedAt != order.CreatedAt ||
      !order.StripeCheckoutID.empty() || !order.StripePaymentIntentID.empty() || !order.StripeSubscriptionID.empty() ||
      hold < kMinHold || hold > kMaxHold) {
    return base::Error(ErrInvalidValue);
  }
  // Encoded before the transaction starts; an encoding failure is returned as its own error, not
  // ErrInvalidValue.
  const std::string document = TM_TRY(commerce::EncodeDocument(order));
  // The order row and every hold share one transaction: if any line cannot be held, the order is
  // not stored at all.
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    TM_TRY(tx.Exec(
        "INSERT INTO commerce_orders(id,organization_id,user_id,status,stripe_checkout_id,stripe_payment_intent_id,"
        "stripe_subscription_id,document,created_at,updated_at) VALUES(?,?,?,?,NULL,NULL,NULL,?,?,?)",
        order.ID, order.OrganizationID, order.UserID, order.Status, base::sqlite::Blob(document),
        unixSeconds(order.CreatedAt), unixSeconds(order.UpdatedAt)));
    // Positions count every line, so a hold's name says which line it is for.
    for (std::size_t position = 1; position <= order.Lines.size(); ++position) {
      // Only finite-inventory lines hold stock; other lines are skipped but still use up their
      // position number.
      if (order.Lines[position - 1].InventoryMode != kInventoryFinite) continue;
      TM_TRY(reserve(tx, order, position, hold));
    }
    return base::Ok();
  });
}

base::Result<void> Store::AttachCheckout(const base::Context& ctx, std::string_view orderID, std::string_view sessionID,
                                         base::Time at) {
  // A session must start with "cs_" and be at most 255 bytes: "pi_two" and a 256-byte session are
  // refused here, before any database work.
  if (!storeKey(orderID) || !sessionID.starts_with("cs_") || sessionID.size() > 255 || at == base::Time{}) {
    return base::Error(ErrInvalidValue);
  }
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    const Order read = TM_TRY(loadOrderForMutation(tx, orderID));
    // Only a pending order takes a session, and never at a time before the order was created.
    if (read.Status != kOrderPending || at < read.CreatedAt) return base::Error(ErrRevisionConflict);
    if (!read.StripeCheckoutID.empty()) {
      // Attaching the same session again succeeds without writing, so the update time stays the
      // one from the first attach.
      if (read.StripeCheckoutID == sessionID) return base::Ok();
      return base::Error(ErrRevisionConflict);
    }
    Order changed = read;
    changed.StripeCheckoutID = sessionID;
    changed.UpdatedAt = at;
    const std::string document = TM_TRY(checkedOrderDocument(changed));
    // A session already bound to another order breaks the column's uniqueness; that error
    // is returned as it is.
    TM_TRY(tx.Exec(
        "UPDATE commerce_orders SET stripe_checkout_id=?,document=?,updated_at=? "
        "WHERE id=? AND status=? AND updated_at=? AND stripe_checkout_id IS NULL",
        sessionID, base::sqlite::Blob(document), unixSeconds(at), read.ID, read.Status, unixSeconds(read.UpdatedAt)));
    // Zero changed rows means the status, update time or session moved after the read.
    return oneChanged(tx);
  });
}

// ---- reads ----

base::Result<Order> Store::OrderByID(const base::Context& ctx, std::string_view id) {
  // A malformed key is refused before a connection is taken, so "" is ErrInvalidValue rather than
  // ErrNotFound.
  if (!storeKey(id)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(
      ctx, [&](Conn& c) { return storedOne<Order>(c, kOrder, "SELECT document FROM commerce_orders WHERE id=?", id); });
}

base::Result<std::vector<Order>> Store::Orders(const base::Context& ctx, int limit) {
  if (!limitWithin(limit, kMaxOrderList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    // No row is filtered out; a single stored order that fails its rules fails the whole list.
    return storedList<Order>(
        c, kOrder, [](const Order&) { return true; },
        "SELECT document FROM commerce_orders ORDER BY created_at DESC,id LIMIT ?", limit);
  });
}

base::Result<std::vector<Order>> Store::OrdersForUser(const base::Context& ctx, std::string_view userID, int limit) {
  // The user key and the limit are both checked before any query.
  if (!storeKey(userID) || !limitWithin(limit, kMaxOrderList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    return storedList<Order>(
        c, kOrder, [](const Order&) { return true; },
        "SELECT document FROM commerce_orders WHERE user_id=? ORDER BY created_at DESC,id LIMIT ?", userID, limit);
  });
}

// ---- staff moves ----

namespace {

// Loads the order, lets change move it (a refusal is its error), then writes it guarded on
// the status and update time read, with the audit row, all in one transaction.
base::Result<void> mutateOrderAudited(base::sqlite::Pool& pool, const base::Context& ctx, std::string_view orderID,
                                      base::Time now, const std::function<base::Result<void>(Order&)>& change,
                                      const AuditEvent& event) {
  return writeTx(pool, ctx, [&](Tx& tx) -> base::Result<void> {
    const Order read = TM_TRY(loadOrderForMutation(tx, orderID));
    // Time may not run backwards: an order updated at 10 minutes cannot be moved at 5 minutes.
    if (now < read.UpdatedAt) return base::Error(ErrRevisionConflict);
    Order changed = read;
    // change runs on a copy that still carries the stored update time, so it can compare that time
    // with the caller's expected one; the new time is set only afterwards.
    TM_TRY(change(changed));
    changed.UpdatedAt = now;
    const std::string document = TM_TRY(checkedOrderDocument(changed));
    TM_TRY(updateOrderGuarded(tx, read, changed, document));
    return insertAudit(tx, event);
  });
}

}  // namespace

base::Result<void> Store::MarkOrderPackingAudited(const base::Context& ctx, std::string_view orderID,
                                                  base::Time expectedUpdatedAt, base::Time now,
                                                  const AuditEvent& event) {
  if (event.Action != kActionOrderPack || !validStaffMove(orderID, now, event)) return base::Error(ErrInvalidValue);
  return mutateOrderAudited(
      pool_, ctx, orderID, now,
      [&](Order& o) -> base::Result<void> {
        // A stale expectedUpdatedAt means the caller saw an older state of the order; an order
        // without physical fulfilment is never packed.
        if (o.Status != kOrderPaid || o.UpdatedAt != expectedUpdatedAt || !o.HasPhysicalFulfillment()) {
          return base::Error(ErrRevisionConflict);
        }
        o.Status = kOrderPacking;
        return base::Ok();
      },
      event);
}

base::Result<void> Store::FulfillOrderAudited(const base::Context& ctx, std::string_view orderID,
                                              std::string_view carrier, std::string_view trackingNumber,
                                              base::Time expectedUpdatedAt, base::Time now, const AuditEvent& event) {
  if (event.Action != kActionOrderFulfill || !validStaffMove(orderID, now, event)) {
    return base::Error(ErrInvalidValue);
  }
  // Trimmed outside the callback; a value of only whitespace becomes empty and is refused as a
  // conflict, while one too long for the order's rules fails later in checkedOrderDocument as
  // ErrInvalidValue.
  const std::string_view trimmedCarrier = base::text::TrimSpace(carrier);
  const std::string_view trimmedNumber = base::text::TrimSpace(trackingNumber);
  return mutateOrderAudited(
      pool_, ctx, orderID, now,
      [&](Order& o) -> base::Result<void> {
        if (o.Status != kOrderPacking || o.UpdatedAt != expectedUpdatedAt || !o.HasPhysicalFulfillment() ||
            trimmedCarrier.empty() || trimmedNumber.empty()) {
          return base::Error(ErrRevisionConflict);
        }
        o.Status = kOrderFulfilled;
        o.TrackingCarrier = trimmedCarrier;
        o.TrackingNumber = trimmedNumber;
        return base::Ok();
      },
      event);
}

base::Result<void> Store::CancelUnattachedOrderAudited(const base::Context& ctx, std::string_view orderID,
                                                       base::Time expectedUpdatedAt, base::Time now,
                                                       const AuditEvent& event) {
  if (event.Action != kActionOrderCancel || !validStaffMove(orderID, now, event)) {
    return base::Error(ErrInvalidValue);
  }
  // A transaction of its own, not mutateOrderAudited, because the holds are released in the same
  // transaction and the write also requires that no session is attached.
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    const Order read = TM_TRY(loadOrderForMutation(tx, orderID));
    // An order with a Checkout session may be paid at any moment; only the session's own
    // expiry may cancel it.
    if (read.Status != kOrderPending || read.UpdatedAt != expectedUpdatedAt || !read.StripeCheckoutID.empty() ||
        now < read.UpdatedAt) {
      return base::Error(ErrRevisionConflict);
    }
    // Holds already committed or released are left as they are; only open ones give their units
    // back.
    const std::vector<Reservation> open = TM_TRY(orderReservations(tx, read.ID, true));
    for (const Reservation& r : open) TM_TRY(releaseReservation(tx, r, now));
    Order changed = read;
    changed.Status = kOrderCancelled;
    changed.UpdatedAt = now;
    const std::string document = TM_TRY(checkedOrderDocument(changed));
    // The extra guard on stripe_checkout_id matches no row if a session was attached after the
    // read.
    TM_TRY(
        tx.Exec("UPDATE commerce_orders SET status=?,document=?,updated_at=? "
                "WHERE id=? AND status=? AND updated_at=? AND stripe_checkout_id IS NULL",
                changed.Status, base::sqlite::Blob(document), unixSeconds(now), read.ID, read.Status,
                unixSeconds(read.UpdatedAt)));
    TM_TRY(oneChanged(tx));
    return insertAudit(tx, event);
  });
}

// ---- customer bindings ----

base::Result<commerce::Customer> Store::CustomerForOrganization(const base::Context& ctx,
                                                                std::string_view organizationID) {
  if (!storeKey(organizationID)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) -> base::Result<commerce::Customer> {
    // Read by column, not from a document, so each column is checked here.
    auto row = TM_TRY((c.QueryRow<std::string, std::string, std::string, std::int64_t, std::int64_t>(
        "SELECT organization_id,created_by_user_id,stripe_customer_id,created_at,updated_at FROM commerce_customers "
        "WHERE organization_id=?",
        organizationID)));
    if (!row) return base::Error(ErrNotFound);
    auto& [org, creator, customerID, created, updated] = *row;
    const auto createdAt = columnTime(created);
    const auto updatedAt = columnTime(updated);
    // A stored second outside the representable time range is reported as invalid stored data.
    if (!createdAt || !updatedAt) return invalidStored("customer");
    commerce::Customer customer{.OrganizationID = std::move(org),
                                .CreatedByUserID = std::move(creator),
                                .StripeCustomerID = std::move(customerID),
                                .CreatedAt = *createdAt,
                                .UpdatedAt = *updatedAt};
    // The binding built from the columns must pass Customer's rule like any decoded record.
    if (!customer.Validate()) return invalidStored("customer");
    return customer;
  });
}

}  // namespace tavermoss::commerce::sqlite
