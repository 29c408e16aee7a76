/*
 * Tests for the SQLite store's refund requests, Stripe reconciliation, request failure and pending
 * listing. The RefundTest fixture seeds a catalog and an order paid through checkout
 * reconciliation. Its helpers build full refunds, audited requests and Stripe snapshots that fit
 * that order. Each refused write is checked through ExpectRefusedUnchanged against the expected
 * outcome.
 */
#include "web/commerce/sqlite/test_support.h"

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

class RefundTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SeedCatalog(5);
    // paid_ becomes paid at +10min, before the +20min default request time, so a default request
    // passes the creation-time check.
    paid_ = Pay(PendingOrder("order_1", {TeeLine(2)}), "cs_1", "pi_1");
  }

  // The order placed and paid through reconciliation at +10 min.
  Order Pay(const Order& pending, std::string session, std::string intent) {
    PlaceOrder(pending);
    // The checkout is complete and paid, with Total equal to Subtotal, so the order's total and
    // intent give the values a full refund must match.
    const CheckoutSnapshot s{.ID = std::move(session),
                             .OrderID = pending.ID,
                             .CustomerID = "cus_1",
                             .BillingEmail = pending.BillingEmail,
                             .Status = "complete",
                             .PaymentStatus = "paid",
                             .Currency = "eur",
                             .PaymentIntentID = std::move(intent),
                             .Subtotal = pending.Subtotal,
                             .Total = pending.Subtotal,
                             .BillingAddress = Home(),
                             .ShippingAddress = Home()};
    auto done = S().ReconcileCheckout(kCtx, s, At(10min));
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a helper that
    // returns a value.
    EXPECT_TRUE(done) << done.error().Message();
    // Re-read so that callers get the stored UpdatedAt, which Request passes as the expected order
    // time.
    return Stored(pending.ID);
  }

  Refund Requested(const Order& o, std::string id = "refund_1", base::Time at = At(20min)) {
    return commerce::testing::FullRefund(o, std::move(id), at);
  }
  base::Result<void> Request(const Order& o, const Refund& r) {
    // The order's own update time is the expected one, and the audit time equals the refund's
    // creation, so the event checks pass by default.
    return S().RequestFullRefundAudited(kCtx, o.UpdatedAt, r,
                                        Audit("refund", r.ID, "order.refund.request", r.CreatedAt));
  }
  RefundSnapshot Snapshot(const Refund& r, std::string status, std::string failure = "") {
    // The Stripe id is always re_1, and the other fields are copied from the refund so the
    // identity checks match unless a case changes them.
    return RefundSnapshot{.ID = "re_1",
                          .RefundID = r.ID,
                          .OrderID = r.OrderID,
                          .PaymentIntentID = r.PaymentIntentID,
                          .Currency = r.Currency,
                          .Status = std::move(status),
                          .Failure = std::move(failure),
                          .Amount = r.Amount};
  }

  Order paid_;
};

TEST_F(RefundTest, ARequestRecordsTheRefundAndMovesTheOrder) {
  const Refund r = Requested(paid_);
  const std::int64_t audits = AuditRows();
  ASSERT_TRUE(Request(paid_, r));
  // The stored refund decodes back equal to what was requested.
  EXPECT_EQ(S().RefundForOrder(kCtx, paid_.ID).value(), r);
  EXPECT_EQ(S().PendingRefundRequests(kCtx, 32).value(), std::vector<Refund>{r});
  Order o = Stored(paid_.ID);
  EXPECT_EQ(o.Status, "refund_pending");
  EXPECT_EQ(o.UpdatedAt, r.CreatedAt);
  EXPECT_EQ(AuditRows(), audits + 1);
  // The column is NULL until Stripe reports, not an empty string.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_refunds WHERE stripe_refund_id IS NULL AND status='requested'"), 1);
  EXPECT_EQ(Outcome(S().RefundForOrder(kCtx, "order_none")), kNotFound);
}

TEST_F(RefundTest, RequestsThatDoNotFitTheOrderAsSeenAreRefused) {
  Order pending = PendingOrder("order_2", {SupportLine()});
  PlaceOrder(pending);
  Order cancelled = PendingOrder("order_3", {SupportLine()});
  PlaceOrder(cancelled);
  // An expired, unpaid checkout at +11min moves order_3 out of pending; its stored copy is re-read
  // after.
  ASSERT_TRUE(S().ReconcileCheckout(kCtx,
                                    CheckoutSnapshot{.ID = "cs_3",
                                                     .OrderID = "order_3",
                                                     .Status = "expired",
                                                     .PaymentStatus = "unpaid",
                                                     .Currency = "eur",
                                                     .Subtotal = cancelled.Subtotal,
                                                     .Total = cancelled.Total},
                                    At(11min)));
  cancelled = Stored("order_3");
  // Starts each case from a request that would succeed and changes one field.
  auto with = [&](const std::function<void(Refund&)>& f) {
    Refund r = Requested(paid_);
    f(r);
    return r;
  };
  const struct {
    std::string name;
    std::function<base::Result<void>()> write;
    std::string want;
  } cases[] = {
      {"a stale update time",
       [&] {
         // T0 is older than paid_'s update time, so the order looks changed since staff saw it.
         return S().RequestFullRefundAudited(kCtx, T0(), Requested(paid_),
                                             Audit("refund", "refund_1", "order.refund.request", At(20min)));
       },
       kConflict},
      {"less than the total", [&] { return Request(paid_, with([](Refund& r) { r.Amount -= 1; })); }, kConflict},
      {"made when the order last changed",
       [&] { return Request(paid_, Requested(paid_, "refund_1", paid_.UpdatedAt)); }, kConflict},
      {"another payment intent", [&] { return Request(paid_, with([](Refund& r) { r.PaymentIntentID = "pi_2"; })); },
       kConflict},
      {"another currency", [&] { return Request(paid_, with([](Refund& r) { r.Currency = "usd"; })); }, kConflict},
      {"another previous status",
       [&] { return Request(paid_, with([](Refund& r) { r.PreviousOrderStatus = "packing"; })); }, kConflict},
      {"a pending order",
       [&] {
         // The refund keeps paid_'s previous status and payment intent, which the pending order
         // does not have.
         Refund r = Requested(paid_);
         r.OrderID = pending.ID;
         r.Amount = pending.Total;
         return S().RequestFullRefundAudited(kCtx, pending.UpdatedAt, r,
                                             Audit("refund", r.ID, "order.refund.request", r.CreatedAt));
       },
       kConflict},
      {"a cancelled order",
       [&] {
         Refund r = Requested(paid_);
         r.OrderID = cancelled.ID;
         r.Amount = cancelled.Total;
         // The order was never paid, so a previous status of paid does not match its stored
         // status.
         r.PreviousOrderStatus = "paid";
         return S().RequestFullRefundAudited(kCtx, cancelled.UpdatedAt, r,
                                             Audit("refund", r.ID, "order.refund.request", r.CreatedAt));
       },
       kConflict},
      {"an order never stored", [&] { return Request(paid_, with([](Refund& r) { r.OrderID = "order_none"; })); },
       kNotFound},
      {"not requested",
       [&] { return Request(paid_, with([](Refund& r) { r.Status = "pending", r.StripeRefundID = "re_1"; })); },
       kInvalid},
      {"updated after creation", [&] { return Request(paid_, with([](Refund& r) { r.UpdatedAt += 1s; })); }, kInvalid},
      {"zero expected time",
       [&] {
         return S().RequestFullRefundAudited(kCtx, base::Time{}, Requested(paid_),
                                             Audit("refund", "refund_1", "order.refund.request", At(20min)));
       },
       kInvalid},
      {"another action",
       [&] {
         return S().RequestFullRefundAudited(kCtx, paid_.UpdatedAt, Requested(paid_),
                                             Audit("refund", "refund_1", "order.refund", At(20min)));
       },
       kInvalid},
      {"event at another time",
       [&] {
         return S().RequestFullRefundAudited(kCtx, paid_.UpdatedAt, Requested(paid_),
                                             Audit("refund", "refund_1", "order.refund.request", At(21min)));
       },
       kInvalid},
  };
  // Each case runs against the same untouched store, since a refused write must leave it
  // unchanged.
  for (const auto& c : cases) ExpectRefusedUnchanged(c.name, c.want, c.write);
}

// While the latest refund is open or succeeded no other may start; after a failure a new
// one may, and becomes the order's latest.
TEST_F(RefundTest, OneRefundAtATime) {
  // Moves the order to refund_pending; revert below undoes that so only the refund rows decide.
  ASSERT_TRUE(Request(paid_, Requested(paid_)));
  // Puts the order back as it was before the request, so only the refunds decide.
  auto revert = [&] {
    auto document = commerce::EncodeDocument(paid_);
    ASSERT_TRUE(document);
    auto conn = Raw();
    // Writes the paid document back with paid_'s old update time, so Request(paid_, ...) matches
    // the order again.
    ASSERT_TRUE(conn.Exec("UPDATE commerce_orders SET status='paid',document=?,updated_at=? WHERE id=?",
                          base::sqlite::Blob(*document), base::timefmt::UnixSeconds(paid_.UpdatedAt), paid_.ID));
  };
  revert();
  for (std::string status : {"requested", "pending", "requires_action", "succeeded"}) {
    // Only the status column changes; that is what the latest-refund check reads.
    Exec("UPDATE commerce_refunds SET status='" + status + "'");
    ExpectRefusedUnchanged(status, kConflict, [&] { return Request(paid_, Requested(paid_, "refund_2", At(30min))); });
  }
  Exec("UPDATE commerce_refunds SET status='failed'");
  ASSERT_TRUE(Request(paid_, Requested(paid_, "refund_2", At(30min))));
  // refund_2 at +30min is now newer than refund_1 at +20min.
  EXPECT_EQ(S().RefundForOrder(kCtx, paid_.ID).value().ID, "refund_2");
  // The second request moved the order to refund_pending again, so it is reverted before the
  // third.
  revert();
  Exec("UPDATE commerce_refunds SET status='canceled' WHERE id='refund_2'");
  ASSERT_TRUE(Request(paid_, Requested(paid_, "refund_3", At(40min))));
}

TEST_F(RefundTest, StripesStateMovesTheRefundAndTheOrder) {
  const Refund r = Requested(paid_);
  ASSERT_TRUE(Request(paid_, r));

  // Still in progress at Stripe: the order stays refund_pending with a new update time, so
  // a staff command prepared before conflicts.
  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "pending"), At(25min)));
  EXPECT_EQ(S().RefundForOrder(kCtx, paid_.ID).value().Status, "pending");
  EXPECT_EQ(Stored(paid_.ID).UpdatedAt, At(25min));
  EXPECT_EQ(Stored(paid_.ID).Status, "refund_pending");
  // The order changed at +25min, so the +20min expected time is stale.
  EXPECT_EQ(Outcome(S().RequestFullRefundAudited(kCtx, At(20min), Requested(paid_, "refund_2", At(30min)),
                                                 Audit("refund", "refund_2", "order.refund.request", At(30min)))),
            kConflict);
  // Only refunds in status requested are listed, and this one is now pending.
  EXPECT_TRUE(S().PendingRefundRequests(kCtx, 32).value().empty());
  // A second request, made as if the order were still paid, against its current state.
  auto again = [&](std::string id, base::Time at) {
    const Order now = Stored(paid_.ID);
    Refund second = Requested(paid_, std::move(id), at);
    // The request fits the current update time but carries previous status paid, which the order
    // no longer has.
    return S().RequestFullRefundAudited(kCtx, now.UpdatedAt, second,
                                        Audit("refund", second.ID, "order.refund.request", at));
  };
  ExpectRefusedUnchanged("a request on a refund_pending order", kConflict,
                         [&] { return again("refund_2", At(26min)); });

  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "succeeded"), At(30min)));
  Refund succeeded = r;
  succeeded.Status = "succeeded";
  succeeded.StripeRefundID = "re_1";
  succeeded.UpdatedAt = At(30min);
  EXPECT_EQ(S().RefundForOrder(kCtx, paid_.ID).value(), succeeded);
  EXPECT_EQ(Stored(paid_.ID).Status, "refunded");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_refunds WHERE stripe_refund_id='re_1' AND status='succeeded'"), 1);

  const std::string once = Dump();
  // Reported again later at +40min, nothing moves, not even the update times.
  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "succeeded"), At(40min)));
  EXPECT_EQ(Dump(), once);
  ExpectRefusedUnchanged("a request on a refunded order", kConflict, [&] { return again("refund_3", At(45min)); });
  RefundSnapshot otherStripe = Snapshot(r, "succeeded");
  otherStripe.ID = "re_2";
  for (const auto& [name, s] :
       {std::pair{"failed after success", Snapshot(r, "failed", "late")},
        std::pair{"another Stripe refund", otherStripe}, std::pair{"pending after success", Snapshot(r, "pending")}}) {
    // clang 14 captures no structured binding by name.
    ExpectRefusedUnchanged(name, kConflict, [&, &s = s] { return S().ReconcileRefund(kCtx, s, At(50min)); });
  }
}

TEST_F(RefundTest, AFailedRefundReturnsTheOrderToItsStatusBefore) {
  // A second order is paid, then packed at +11min and fulfilled at +12min, so the refund's
  // previous status is fulfilled.
  Order fulfilled = Pay(PendingOrder("order_2", {TeeLine(1)}), "cs_2", "pi_2");
  ASSERT_TRUE(S().MarkOrderPackingAudited(kCtx, fulfilled.ID, fulfilled.UpdatedAt, At(11min),
                                          Audit("order", fulfilled.ID, "order.pack", At(11min))));
  ASSERT_TRUE(S().FulfillOrderAudited(kCtx, fulfilled.ID, "Post", "RR1", At(11min), At(12min),
                                      Audit("order", fulfilled.ID, "order.fulfill", At(12min))));
  fulfilled = Stored(fulfilled.ID);
  const Refund r = Requested(fulfilled, "refund_f");
  ASSERT_TRUE(Request(fulfilled, r));
  // A failure puts the order back to fulfilled from the order document as stored, so the tracking
  // number survives.
  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "failed", "card expired"), At(25min)));
  Order back = Stored(fulfilled.ID);
  EXPECT_EQ(back.Status, "fulfilled");
  EXPECT_EQ(back.TrackingNumber, "RR1");
  EXPECT_EQ(S().RefundForOrder(kCtx, fulfilled.ID).value().Failure, "card expired");

  // The same failure reported again, as a retried event does, changes nothing although the
  // order has moved back out of refund_pending; any other report after it is refused.
  const std::string failedOnce = Dump();
  // The refund is final, so this returns before the order, no longer refund_pending, is checked.
  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "failed", "card expired"), At(26min)));
  EXPECT_EQ(Dump(), failedOnce);
  ExpectRefusedUnchanged("canceled after failure", kConflict,
                         [&] { return S().ReconcileRefund(kCtx, Snapshot(r, "canceled"), At(26min)); });
  ExpectRefusedUnchanged("succeeded after failure", kConflict,
                         [&] { return S().ReconcileRefund(kCtx, Snapshot(r, "succeeded"), At(26min)); });

  // The failed refund frees the order for a new request at +30min.
  ASSERT_TRUE(Request(back, Requested(back, "refund_g", At(30min))));
  EXPECT_EQ(S().RefundForOrder(kCtx, fulfilled.ID).value().ID, "refund_g");
  // While the new refund is open, the old failure reported again is no change.
  const std::string open = Dump();
  // refund_f is no longer the latest refund, yet its repeated failure still matches its own row
  // and changes nothing.
  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "failed", "card expired"), At(31min)));
  EXPECT_EQ(Dump(), open);
}

TEST_F(RefundTest, ARequestStripeRefusesForGoodFailsAndFreesTheOrder) {
  const Refund r = Requested(paid_);
  ASSERT_TRUE(Request(paid_, r));
  // Stripe refused outright, so no Stripe refund id is ever recorded.
  ASSERT_TRUE(S().FailRefundRequest(kCtx, r.ID, "Charge ch_1 has already been refunded.", At(25min)));
  const Refund failed = S().RefundForOrder(kCtx, paid_.ID).value();
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Failure, "Charge ch_1 has already been refunded.");
  EXPECT_EQ(failed.StripeRefundID, "");
  // The order returns to paid, its status before the request.
  EXPECT_EQ(Stored(paid_.ID).Status, "paid");

  ExpectRefusedUnchanged("failing it again", kConflict,
                         [&] { return S().FailRefundRequest(kCtx, r.ID, "again", At(26min)); });
  ExpectRefusedUnchanged("no such refund", kNotFound,
                         [&] { return S().FailRefundRequest(kCtx, "refund_none", "x", At(26min)); });
  // Staff may ask again.
  ASSERT_TRUE(Request(Stored(paid_.ID), Requested(Stored(paid_.ID), "refund_2", At(30min))));
}

TEST_F(RefundTest, SnapshotsThatDoNotFitTheRefundAreRefused) {
  const Refund r = Requested(paid_);
  ASSERT_TRUE(Request(paid_, r));
  // requires_action keeps the refund open and stores re_1 as its Stripe id; that is why a snapshot
  // with re_9 conflicts below.
  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "requires_action"), At(21min)));
  auto with = [&](const std::function<void(RefundSnapshot&)>& f) {
    // Each case starts from an in-progress snapshot that fits and changes one field.
    RefundSnapshot s = Snapshot(r, "pending");
    f(s);
    return s;
  };
  const struct {
    std::string name;
    RefundSnapshot snapshot;
    base::Time at;
    std::string want;
  } cases[] = {
      {"another amount", with([](RefundSnapshot& s) { s.Amount -= 1; }), At(30min), kConflict},
      {"another payment intent", with([](RefundSnapshot& s) { s.PaymentIntentID = "pi_9"; }), At(30min), kConflict},
      {"another order", with([](RefundSnapshot& s) { s.OrderID = "order_9"; }), At(30min), kConflict},
      {"another currency", with([](RefundSnapshot& s) { s.Currency = "usd"; }), At(30min), kConflict},
      {"another Stripe refund once known", with([](RefundSnapshot& s) { s.ID = "re_9"; }), At(30min), kConflict},
      {"before the request", Snapshot(r, "pending"), At(19min), kConflict},
      {"a refund never requested", with([](RefundSnapshot& s) { s.RefundID = "refund_9"; }), At(30min), kNotFound},
      {"requested is no Stripe status", with([](RefundSnapshot& s) { s.Status = "requested"; }), At(30min), kInvalid},
      {"zero time", Snapshot(r, "pending"), base::Time{}, kInvalid},
  };
  for (const auto& c : cases) {
    ExpectRefusedUnchanged(c.name, c.want, [&] { return S().ReconcileRefund(kCtx, c.snapshot, c.at); });
  }
}

TEST_F(RefundTest, PendingRequestsAreListedOldestFirstAndChecked) {
  // refund_b at +20min is older than refund_a at +25min, so it comes first.
  Order second = Pay(PendingOrder("order_2", {SupportLine()}), "cs_2", "pi_2");
  ASSERT_TRUE(Request(second, Requested(second, "refund_b", At(20min))));
  ASSERT_TRUE(Request(paid_, Requested(paid_, "refund_a", At(25min))));
  auto pending = S().PendingRefundRequests(kCtx, 32);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ID, "refund_b");
  // Both ends of the allowed range are checked: 0 and one more than the maximum of 32.
  for (int limit : {0, 33}) EXPECT_EQ(Outcome(S().PendingRefundRequests(kCtx, limit)), kInvalid) << limit;
  // An empty order id is refused as invalid before any query.
  EXPECT_EQ(Outcome(S().RefundForOrder(kCtx, "")), kInvalid);

  // The column says requested, the document no longer does.
  Exec(R"(UPDATE commerce_refunds SET document=replace(replace(document,'"Status":"requested","Failure":""',)"
       R"('"Status":"failed","Failure":"x"'),'"StripeRefundID":""','"StripeRefundID":"re_b"') WHERE id='refund_b')");
  // The status column still selects refund_b, and its document then fails the requested predicate,
  // so the whole listing errors.
  EXPECT_EQ(Outcome(S().PendingRefundRequests(kCtx, 32)), "commerce/sqlite: invalid stored refund");
  // RefundForOrder reads by order with no status predicate, so the rewritten document still
  // decodes.
  EXPECT_EQ(Outcome(S().RefundForOrder(kCtx, "order_2")), "ok");
  // A document that is not a refund object makes the read fail.
  Exec("UPDATE commerce_refunds SET document='[]' WHERE id='refund_a'");
  EXPECT_EQ(Outcome(S().RefundForOrder(kCtx, paid_.ID)), "commerce/sqlite: invalid stored refund");
}

// A failure of the database while writing Stripe's outcome is the failure, for the worker
// to try again; only a row that moved on is a conflict.
TEST_F(RefundTest, ADatabaseFailureWritingTheOutcomeComesBackAsItself) {
  const Refund r = Requested(paid_);
  ASSERT_TRUE(Request(paid_, r));
  for (const std::string table : {"commerce_refunds", "commerce_orders"}) {
    // The trigger aborts every UPDATE on the table. The first pass fails the refund update; the
    // second fails the order update, which runs after the refund update has succeeded.
    Exec("CREATE TRIGGER injected BEFORE UPDATE ON " + table + " BEGIN SELECT RAISE(ABORT, 'disk I/O trouble'); END");
    // The trigger's message comes back as the error, not as a conflict.
    ExpectRefusedUnchanged(table, "disk I/O trouble",
                           [&] { return S().ReconcileRefund(kCtx, Snapshot(r, "succeeded"), At(30min)); });
    Exec("DROP TRIGGER injected");
  }
  // With the trigger gone the same report succeeds, so neither failed attempt left a partial
  // write.
  ASSERT_TRUE(S().ReconcileRefund(kCtx, Snapshot(r, "succeeded"), At(30min)));
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
