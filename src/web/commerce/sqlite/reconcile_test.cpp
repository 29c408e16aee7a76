/*
 * Tests how Store reconciles Stripe Checkout reports against orders: a paid session pays a pending
 * order, commits its stock holds and binds the organization's customer, while an expired or failed
 * one cancels it and releases the holds. Each test places orders through the StoreTest helpers and
 * drives ReconcileCheckout or CancelFailedCheckout. It then compares the stored order, stock
 * counts, hold states and whole-database dumps. A repeated report must leave the dump identical.
 * Refusals are checked with ExpectRefusedUnchanged against an expected error text.
 */
#include "web/commerce/sqlite/test_support.h"

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

using StockCount = std::pair<std::int64_t, std::int64_t>;

class ReconcileTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SeedCatalog(5);
  }

  // Stripe's report of the order's session: complete and paid with 5.00 shipping.
  static CheckoutSnapshot Paid(const Order& o, std::string session = "cs_1") {
    // Total is Subtotal plus 500 shipping with no tax, so the sum check passes. A payment intent
    // without a subscription fits a one-time order, cus_1 gives the organization binding, and the
    // Home() shipping name satisfies physical lines.
    return CheckoutSnapshot{.ID = std::move(session),
                            .OrderID = o.ID,
                            .CustomerID = "cus_1",
                            .BillingEmail = "paid@example.com",
                            .Status = "complete",
                            .PaymentStatus = "paid",
                            .Currency = o.Currency,
                            .PaymentIntentID = "pi_1",
                            .Subtotal = o.Subtotal,
                            .Shipping = 500,
                            .Total = o.Subtotal + 500,
                            .BillingAddress = Home(),
                            .ShippingAddress = Home()};
  }
  static CheckoutSnapshot Expired(const Order& o, std::string session = "cs_1") {
    // Carries no customer, intent or address. Besides the order match made for every report, the
    // expired path checks only the status pair and the session ID.
    return CheckoutSnapshot{.ID = std::move(session),
                            .OrderID = o.ID,
                            .Status = "expired",
                            .PaymentStatus = "unpaid",
                            .Currency = o.Currency,
                            .Subtotal = o.Subtotal,
                            .Total = o.Subtotal};
  }
  // Reports default to ten minutes, well after the order's creation, so they pass the time check.
  // Tests pass later times to see UpdatedAt move.
  base::Result<void> Reconcile(const CheckoutSnapshot& s, base::Time at = At(10min)) {
    return S().ReconcileCheckout(kCtx, s, at);
  }
  // Reads the table directly and labels each hold of the order, in id order. A row with both times
  // set shows as committed.
  std::vector<std::string> HoldStates(std::string_view orderID) {
    auto conn = Raw();
    auto rows = conn.Query<std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>(
        "SELECT id,committed_at,released_at FROM commerce_reservations WHERE order_id=? ORDER BY id", orderID);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& [id, committed, released] : *rows) {
      out.push_back(id + (committed ? " committed" : released ? " released" : " open"));
    }
    return out;
  }
};

TEST_F(ReconcileTest, APaidSessionPaysOnceAndMayOnlyAddItsReceipt) {
  // The support line makes no hold, so only order_1:1 appears. Attaching cs_1 first means the
  // order accepts only that session.
  Order o = PendingOrder("order_1", {TeeLine(2), SupportLine()});
  PlaceOrder(o);
  ASSERT_TRUE(S().AttachCheckout(kCtx, o.ID, "cs_1", At(1s)));
  const CheckoutSnapshot paid = Paid(o);
  ASSERT_TRUE(Reconcile(paid));

  // Tax stays 0 and the receipt empty because the report carries neither. Every other paid field
  // comes from the report.
  Order want = o;
  want.Status = "paid";
  want.Shipping = 500;
  want.Total = o.Subtotal + 500;
  want.BillingEmail = "paid@example.com";
  want.BillingAddress = Home();
  want.ShippingAddress = Home();
  want.StripeCheckoutID = "cs_1";
  want.StripePaymentIntentID = "pi_1";
  want.UpdatedAt = At(10min);
  EXPECT_EQ(Stored(o.ID), want);
  EXPECT_EQ(Stock("variant_tee_small"), (StockCount{3, 0}));
  EXPECT_EQ(HoldStates(o.ID), std::vector<std::string>{"order_1:1 committed"});
  EXPECT_EQ(S().CustomerForOrganization(kCtx, "org_buyer").value(), (Customer{.OrganizationID = "org_buyer",
                                                                              .CreatedByUserID = "user_buyer",
                                                                              .StripeCustomerID = "cus_1",
                                                                              .CreatedAt = At(10min),
                                                                              .UpdatedAt = At(10min)}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_orders WHERE stripe_payment_intent_id='pi_1' AND status='paid'"), 1);
  EXPECT_EQ(AuditRows(), 6) << "reconciliation writes no audit row";

  // The same completion again changes nothing.
  const std::string once = Dump();
  // The order is already paid and every recorded field agrees, so the paid path returns false and
  // nothing is written, not even UpdatedAt.
  ASSERT_TRUE(Reconcile(paid, At(20min)));
  EXPECT_EQ(Dump(), once);

  // A later read carrying the receipt adds it, once.
  CheckoutSnapshot withReceipt = paid;
  withReceipt.ReceiptURL = "https://pay.stripe.com/receipts/1";
  // A paid order without a receipt takes the report's receipt, and only that change moves
  // UpdatedAt to 30 minutes.
  ASSERT_TRUE(Reconcile(withReceipt, At(30min)));
  EXPECT_EQ(Stored(o.ID).ReceiptURL, withReceipt.ReceiptURL);
  EXPECT_EQ(Stored(o.ID).UpdatedAt, At(30min));
  const std::string receipted = Dump();
  // Once a receipt is stored, a report with the same receipt or with none leaves the order as it
  // is.
  ASSERT_TRUE(Reconcile(withReceipt, At(40min)));
  ASSERT_TRUE(Reconcile(paid, At(40min))) << "a read without the receipt takes nothing away";
  EXPECT_EQ(Dump(), receipted);

  CheckoutSnapshot otherReceipt = withReceipt;
  otherReceipt.ReceiptURL = "https://pay.stripe.com/receipts/2";
  CheckoutSnapshot otherIntent = paid;
  otherIntent.PaymentIntentID = "pi_2";
  CheckoutSnapshot otherEmail = paid;
  otherEmail.BillingEmail = "other@example.com";
  CheckoutSnapshot otherTax = paid;
  // Tax 1 with Total raised by 1 still passes the sum check. The refusal therefore comes from
  // disagreeing with the stored Tax of 0.
  otherTax.Tax = 1;
  otherTax.Total += 1;
  for (const auto& [name, s] : {std::pair{"another receipt", otherReceipt}, std::pair{"another intent", otherIntent},
                                std::pair{"another e-mail", otherEmail}, std::pair{"another tax", otherTax}}) {
    // clang 14 captures no structured binding by name.
    ExpectRefusedUnchanged(name, kConflict, [&, &s = s] { return Reconcile(s, At(50min)); });
  }
  // The paid order is neither cancelled nor pending, so an expiry even for its own session is a
  // conflict.
  ExpectRefusedUnchanged("an expiry after payment", kConflict, [&] { return Reconcile(Expired(o), At(50min)); });
}

// A completion reported again after staff moved the paid order on (a retried event, or
// Stripe's repeated delivery) finds the payment already applied: nothing changes, not even a
// receipt address, so that a command staff prepared on the order still fits. A report that
// disagrees with the recorded payment is still refused.
TEST_F(ReconcileTest, APaidSessionReportedAgainLeavesAnOrderMovedOnAsItIs) {
  Order o = PendingOrder("order_1", {TeeLine(2)});
  PlaceOrder(o);
  const CheckoutSnapshot paid = Paid(o);
  ASSERT_TRUE(Reconcile(paid));
  CheckoutSnapshot withReceipt = paid;
  withReceipt.ReceiptURL = "https://pay.stripe.com/receipts/1";
  CheckoutSnapshot otherIntent = paid;
  otherIntent.PaymentIntentID = "pi_2";

  // Each staff move, then the same completion again.
  const std::vector<std::pair<std::string, std::function<base::Result<void>(const Order&)>>> moves = {
      {"packing",
       [&](const Order& now) {
         return S().MarkOrderPackingAudited(kCtx, o.ID, now.UpdatedAt, At(20min),
                                            Audit("order", o.ID, "order.pack", At(20min)));
       }},
      {"fulfilled",
       [&](const Order& now) {
         return S().FulfillOrderAudited(kCtx, o.ID, "Post", "RR1", now.UpdatedAt, At(21min),
                                        Audit("order", o.ID, "order.fulfill", At(21min)));
       }},
      {"refund_pending",
       [&](const Order& now) {
         const Refund r = commerce::testing::FullRefund(now, "refund_1", At(22min));
         return S().RequestFullRefundAudited(kCtx, now.UpdatedAt, r,
                                             Audit("refund", r.ID, "order.refund.request", At(22min)));
       }},
      {"refunded",
       [&](const Order& now) {
         // Refunds the whole Total against the recorded payment intent, which brings the order to
         // refunded.
         return S().ReconcileRefund(kCtx,
                                    RefundSnapshot{.ID = "re_1",
                                                   .RefundID = "refund_1",
                                                   .OrderID = o.ID,
                                                   .PaymentIntentID = now.StripePaymentIntentID,
                                                   .Currency = now.Currency,
                                                   .Status = "succeeded",
                                                   .Amount = now.Total},
                                    At(23min));
       }},
  };
  for (const auto& [status, move] : moves) {
    SCOPED_TRACE(status);
    // The moves run in sequence on one order with no reset, each starting from the status the
    // previous one left. Each is handed the stored UpdatedAt as the revision it expects.
    auto moved = move(Stored(o.ID));
    ASSERT_TRUE(moved) << moved.error().Message();
    ASSERT_EQ(Stored(o.ID).Status, status);
    const std::string before = Dump();
    ASSERT_TRUE(Reconcile(paid, At(30min)));
    // The receipt is not added here, since only an order still in paid status takes one. Both
    // reports return success without writing.
    ASSERT_TRUE(Reconcile(withReceipt, At(30min)));
    EXPECT_EQ(Dump(), before);
    // clang 14 captures no structured binding by name.
    ExpectRefusedUnchanged(status + ": another payment", kConflict, [&] { return Reconcile(otherIntent, At(30min)); });
    ExpectRefusedUnchanged(status + ": an expiry", kConflict, [&] { return Reconcile(Expired(o), At(30min)); });
  }
  // Through the refund, the two committed units stay sold and the hold stays committed.
  EXPECT_EQ(Stock("variant_tee_small"), (StockCount{3, 0}));
  EXPECT_EQ(HoldStates(o.ID), std::vector<std::string>{"order_1:1 committed"});
}

TEST_F(ReconcileTest, AnExpiredSessionCancelsOnceAndGivesTheStockBack) {
  Order o = PendingOrder("order_1", {TeeLine(2)});
  PlaceOrder(o);
  // The order has no session yet, so the expiry may name cs_1. Because the order records it, any
  // later report for another session fails the session check.
  ASSERT_TRUE(Reconcile(Expired(o)));
  Order cancelled = Stored(o.ID);
  EXPECT_EQ(cancelled.Status, "cancelled");
  EXPECT_EQ(cancelled.StripeCheckoutID, "cs_1");
  EXPECT_EQ(cancelled.UpdatedAt, At(10min));
  EXPECT_EQ(Stock("variant_tee_small"), (StockCount{5, 0}));
  EXPECT_EQ(HoldStates(o.ID), std::vector<std::string>{"order_1:1 released"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_orders WHERE stripe_checkout_id='cs_1'"), 1);

  const std::string once = Dump();
  // Cancelled with this same session recorded returns false, so the repeat writes nothing.
  ASSERT_TRUE(Reconcile(Expired(o), At(20min)));
  EXPECT_EQ(Dump(), once);
  // cs_2 is refused before either path runs, because the order already records cs_1.
  ExpectRefusedUnchanged("another session's expiry", kConflict, [&] { return Reconcile(Expired(o, "cs_2")); });
  // cs_1 passes the session check, but the paid path finds the order cancelled rather than
  // pending.
  ExpectRefusedUnchanged("a payment after expiry", kConflict, [&] { return Reconcile(Paid(o)); });
}

TEST_F(ReconcileTest, AFailedDelayedPaymentCancelsOnceAndGivesTheStockBack) {
  Order o = PendingOrder("order_1", {TeeLine(2)});
  PlaceOrder(o);
  // CancelFailedCheckout takes only a complete session with an unpaid status, which Paid with its
  // payment status changed provides.
  CheckoutSnapshot failed = Paid(o);
  failed.PaymentStatus = "unpaid";
  ASSERT_TRUE(S().CancelFailedCheckout(kCtx, failed, At(10min)));
  Order cancelled = Stored(o.ID);
  EXPECT_EQ(cancelled.Status, "cancelled");
  EXPECT_EQ(cancelled.StripeCheckoutID, "cs_1");
  EXPECT_EQ(Stock("variant_tee_small"), (StockCount{5, 0}));
  EXPECT_EQ(HoldStates(o.ID), std::vector<std::string>{"order_1:1 released"});

  const std::string once = Dump();
  ASSERT_TRUE(S().CancelFailedCheckout(kCtx, failed, At(20min)));
  EXPECT_EQ(Dump(), once);
  CheckoutSnapshot other = failed;
  other.ID = "cs_2";
  ExpectRefusedUnchanged("another session", kConflict,
                         [&] { return S().CancelFailedCheckout(kCtx, other, At(20min)); });
  // Status and payment status are checked before the order is read, so these come back invalid
  // rather than as conflicts.
  ExpectRefusedUnchanged("an expired session", kInvalid,
                         [&] { return S().CancelFailedCheckout(kCtx, Expired(o), At(20min)); });
  ExpectRefusedUnchanged("a paid session", kInvalid,
                         [&] { return S().CancelFailedCheckout(kCtx, Paid(o), At(20min)); });

  Order paid = PendingOrder("order_2", {TeeLine(1)});
  PlaceOrder(paid);
  ASSERT_TRUE(Reconcile(Paid(paid, "cs_3")));
  // The session cs_3 matches the one the order records, so the refusal comes from the order being
  // paid, not from the session check.
  CheckoutSnapshot late = Paid(paid, "cs_3");
  late.PaymentStatus = "unpaid";
  ExpectRefusedUnchanged("a paid order", kConflict, [&] { return S().CancelFailedCheckout(kCtx, late, At(20min)); });
}

TEST_F(ReconcileTest, AStaffCancelledOrderTakesNoSession) {
  Order o = PendingOrder("order_1", {TeeLine(2)});
  PlaceOrder(o);
  // The staff cancel leaves the order without a session. The expiry for cs_1 then differs from the
  // empty stored ID, and the paid report finds no pending order.
  ASSERT_TRUE(
      S().CancelUnattachedOrderAudited(kCtx, o.ID, T0(), At(1min), Audit("order", o.ID, "order.cancel", At(1min))));
  ExpectRefusedUnchanged("expired session", kConflict, [&] { return Reconcile(Expired(o)); });
  ExpectRefusedUnchanged("paid session", kConflict, [&] { return Reconcile(Paid(o)); });
  EXPECT_EQ(Stock("variant_tee_small"), (StockCount{5, 0}));
}

TEST_F(ReconcileTest, SessionsThatDoNotFitThePendingOrderAreRefused) {
  Order o = PendingOrder("order_1", {TeeLine(1)});
  PlaceOrder(o);
  Order supportOnly = PendingOrder("order_2", {SupportLine()});
  PlaceOrder(supportOnly);
  ResolvedLine monthly = SupportLine();
  monthly.Billing = "recurring";
  monthly.Interval = "month";
  Order recurring = PendingOrder("order_3", {monthly});
  PlaceOrder(recurring);
  // order_2 now accepts only cs_attached, which the "another session than the one attached" case
  // relies on.
  ASSERT_TRUE(S().AttachCheckout(kCtx, "order_2", "cs_attached", At(1s)));

  // Copies the paid report and applies one edit, so each case differs from a passing report in one
  // respect.
  auto change = [](CheckoutSnapshot s, const std::function<void(CheckoutSnapshot&)>& f) {
    f(s);
    return s;
  };
  const CheckoutSnapshot paid = Paid(o);
  const struct {
    std::string name;
    CheckoutSnapshot snapshot;
    base::Time at;
    std::string want;
  } cases[] = {
      {"unpaid", change(paid, [](auto& s) { s.PaymentStatus = "unpaid"; }), At(10min), kConflict},
      {"no payment required", change(paid, [](auto& s) { s.PaymentStatus = "no_payment_required"; }), At(10min),
       kConflict},
      {"one-time with a subscription", change(paid, [](auto& s) { s.SubscriptionID = "sub_1"; }), At(10min), kConflict},
      {"one-time without a payment intent", change(paid, [](auto& s) { s.PaymentIntentID = ""; }), At(10min),
       kConflict},
      {"recurring without a subscription", Paid(recurring), At(10min), kConflict},
      {"a discount", change(paid, [](auto& s) { s.Discount = 100, s.Total -= 100; }), At(10min), kInvalid},
      {"still open", change(paid, [](auto& s) { s.Status = "open"; }), At(10min), kInvalid},
      {"physical without a shipping name", change(paid, [](auto& s) { s.ShippingAddress = {}; }), At(10min), kInvalid},
      {"breaking the snapshot rule", change(paid, [](auto& s) { s.CustomerID = ""; }), At(10min), kInvalid},
      {"zero time", paid, base::Time{}, kInvalid},
      {"another currency", change(paid, [](auto& s) { s.Currency = "usd"; }), At(10min), kConflict},
      {"another subtotal", change(paid, [](auto& s) { s.Subtotal += 1, s.Total += 1; }), At(10min), kConflict},
      {"before the order was made", paid, T0() - 1s, kConflict},
      {"another session than the one attached", Paid(supportOnly, "cs_other"), At(10min), kConflict},
      {"an order that does not exist", change(paid, [](auto& s) { s.OrderID = "order_none"; }), At(10min),
       "commerce: not found"},
  };
  // o stays pending through all cases. Entry checks give invalid; the order match and the paid
  // path give conflict. For "another subtotal", Total also moves so the sum check passes, and only
  // the match against the stored subtotal refuses it.
  for (const auto& c : cases) ExpectRefusedUnchanged(c.name, c.want, [&] { return Reconcile(c.snapshot, c.at); });

  // Recurring billing is paid once a subscription ID is present, even with the payment intent
  // still set.
  CheckoutSnapshot subscribed = Paid(recurring);
  subscribed.SubscriptionID = "sub_1";
  ASSERT_TRUE(Reconcile(subscribed));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_orders WHERE stripe_subscription_id='sub_1' AND status='paid'"), 1);
}

TEST_F(ReconcileTest, TheFirstCustomerBindingOfAnOrganizationStays) {
  Order first = PendingOrder("order_1", {SupportLine()});
  Order second = PendingOrder("order_2", {SupportLine()});
  PlaceOrder(first);
  PlaceOrder(second);
  // The first paid order inserts the binding of org_buyer to cus_1, with both times at 10 minutes.
  ASSERT_TRUE(Reconcile(Paid(first, "cs_1")));
  // The second Checkout was opened before the first was paid and made a customer of its own.
  CheckoutSnapshot other = Paid(second, "cs_2");
  other.CustomerID = "cus_2";
  // cus_2 belongs to no organization and org_buyer already has cus_1. The order is paid and the
  // binding is left alone.
  ASSERT_TRUE(Reconcile(other, At(20min)));
  EXPECT_EQ(Stored("order_2").Status, "paid");
  EXPECT_EQ(S().CustomerForOrganization(kCtx, "org_buyer").value().StripeCustomerID, "cus_1");
  EXPECT_EQ(S().CustomerForOrganization(kCtx, "org_buyer").value().UpdatedAt, At(10min));

  // The same pair again moves the binding's update time, never back.
  Order third = PendingOrder("order_3", {SupportLine()});
  PlaceOrder(third);
  // Same pair again, so updated_at becomes the larger of 10 and 30 minutes.
  ASSERT_TRUE(Reconcile(Paid(third, "cs_3"), At(30min)));
  EXPECT_EQ(S().CustomerForOrganization(kCtx, "org_buyer").value().UpdatedAt, At(30min));
  Order fourth = PendingOrder("order_4", {SupportLine()});
  PlaceOrder(fourth);
  // Raises the stored time to 90 minutes. The report at 40 minutes keeps 90, because the larger
  // value wins.
  Exec("UPDATE commerce_customers SET updated_at=updated_at+3600");
  ASSERT_TRUE(Reconcile(Paid(fourth, "cs_4"), At(40min)));
  EXPECT_EQ(S().CustomerForOrganization(kCtx, "org_buyer").value().UpdatedAt, At(90min));

  // A customer that belongs to another organization is not this one's.
  Order foreign = PendingOrder("order_5", {SupportLine()});
  // cus_1 is already bound to org_buyer, so org_other paying with it is a conflict.
  foreign.OrganizationID = "org_other";
  PlaceOrder(foreign);
  ExpectRefusedUnchanged("customer of another organization", kConflict,
                         [&] { return Reconcile(Paid(foreign, "cs_5"), At(50min)); });
}

TEST_F(ReconcileTest, SettlementNeedsEveryHoldStillOpenAndMatchingTheLines) {
  const std::string mismatch = "commerce/sqlite: order reservations do not match order snapshot";
  const std::string settled = "commerce/sqlite: pending order has settled reservation";
  const struct {
    std::string name;
    std::string edit;
    bool expire;
    std::string want;
  } cases[] = {
      {"a released hold, paid", "UPDATE commerce_reservations SET released_at=1 WHERE id='order_1:2'", false,
       kInsufficient},
      {"a committed hold, paid", "UPDATE commerce_reservations SET committed_at=1 WHERE id='order_1:2'", false,
       settled},
      {"a released hold, expired", "UPDATE commerce_reservations SET released_at=1 WHERE id='order_1:2'", true,
       settled},
      {"one hold of five for two lines",
       "DELETE FROM commerce_reservations WHERE id='order_1:2'; UPDATE commerce_reservations SET quantity=5", false,
       mismatch},
      {"a hold on other stock", "UPDATE commerce_reservations SET stock_id='product_support' WHERE id='order_1:2'",
       false, mismatch},
  };
  // Two lines on one stock hold twice, 2 and 3 units.
  const Order o = PendingOrder("order_1", {TeeLine(2), TeeLine(3)});
  // Each case rebuilds the database, because placing the order reserves stock and each edit
  // changes the holds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SeedCatalog(5);
    PlaceOrder(o);
    // "One hold of five": stored units equal the expected 5, but one hold for two finite lines
    // fails the count. "Other stock": stored {tee 2, support 3} differs from {tee 5}.
    ExecScript(c.edit);
    // A released hold under commit reports insufficient stock. Any other settled hold reports the
    // settled-reservation error.
    ExpectRefusedUnchanged(c.name, c.want, [&] { return Reconcile(c.expire ? Expired(o) : Paid(o)); });
    EXPECT_EQ(Stored(o.ID).Status, "pending");
  }

  Reset();
  SeedCatalog(5);
  PlaceOrder(o);
  ASSERT_TRUE(Reconcile(Paid(o)));
  // Both holds, 2 and 3 units, commit against the 5 seeded, leaving {0, 0}.
  EXPECT_EQ(Stock("variant_tee_small"), (StockCount{0, 0}));
  EXPECT_EQ(HoldStates(o.ID), (std::vector<std::string>{"order_1:1 committed", "order_1:2 committed"}));
}

// A failure of the database inside settlement is the failure, not a rejection: the worker
// tries the event again instead of leaving a charged buyer's order pending for good.
TEST_F(ReconcileTest, ADatabaseFailureInsideSettlementComesBackAsItself) {
  Order o = PendingOrder("order_1", {TeeLine(2)});
  PlaceOrder(o);
  for (const std::string table : {"commerce_inventory", "commerce_reservations"}) {
    SCOPED_TRACE(table);
    // The trigger aborts every update of the table. The paid and the expired path both reach it
    // during settlement and are expected to return its message unchanged.
    Exec("CREATE TRIGGER injected BEFORE UPDATE ON " + table + " BEGIN SELECT RAISE(ABORT, 'disk I/O trouble'); END");
    for (const auto& s : {Paid(o), Expired(o)}) {
      ExpectRefusedUnchanged(s.Status, "disk I/O trouble", [&] { return Reconcile(s); });
    }
    Exec("DROP TRIGGER injected");
  }
  // With the trigger gone, the still-pending order pays, so the failed attempts left it payable.
  ASSERT_TRUE(Reconcile(Paid(o)));
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
