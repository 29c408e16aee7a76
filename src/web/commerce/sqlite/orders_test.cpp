/*
 * Exercises the store's order operations against a database seeded with a small catalog by the
 * StoreTest fixture. Most tests place orders through the store and then inspect the rows directly
 * through a raw connection, either the reservation rows, the stock counts, the audit count, or a
 * full dump. Refused cases go through ExpectRefusedUnchanged, which checks the error text against
 * the wanted outcome and, going by its name and how it is used, checks that the write left the
 * database unchanged. Some tests edit rows with plain SQL to reach states the store's operations
 * do not set up here, such as a paid order or a corrupted document.
 */
#include "web/commerce/sqlite/test_support.h"

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

class OrderStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Seeds the catalog with 4 units; the tee stock pairs expected below start from 4.
    SeedCatalog(4);
  }

  // Reservations of an order as "id stock quantity open|committed|released".
  std::vector<std::string> Holds(std::string_view orderID) {
    // A raw connection, outside the store, so the rows are read as stored.
    auto conn = Raw();
    auto rows = conn.Query<std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                           std::optional<std::int64_t>, std::optional<std::int64_t>>(
        "SELECT id,stock_id,quantity,created_at,expires_at,committed_at,released_at FROM commerce_reservations "
        "WHERE order_id=? ORDER BY id",
        orderID);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    for (const auto& [id, stock, quantity, created, expires, committed, released] : *rows) {
      // expires - created is the hold length, so "1800s" is a 30-minute hold; committed is checked
      // before released.
      out.push_back(fmt::format("{} {} {} {}s {}", id, stock, quantity, expires - created,
                                committed  ? "committed"
                                : released ? "released"
                                           : "open"));
    }
    return out;
  }

  // A paid physical order of two tees, as reconciliation leaves it.
  Order PaidOrder() {
    Order o = PendingOrder("order_paid", {TeeLine(2)});
    // Placed through the store first, so its holds exist, then moved to paid with plain SQL.
    PlaceOrder(o);
    o.Status = "paid";
    o.StripeCheckoutID = "cs_paid";
    o.StripePaymentIntentID = "pi_paid";
    // The update time is 10 minutes, the value staff moves must pass as expectedUpdatedAt.
    o.UpdatedAt = At(10min);
    auto document = commerce::EncodeDocument(o);
    EXPECT_TRUE(document);
    auto conn = Raw();
    // Column and document are rewritten together, since the guarded writes compare the status
    // column while the loads decode the document.
    EXPECT_TRUE(
        conn.Exec("UPDATE commerce_orders SET status='paid',stripe_checkout_id='cs_paid',document=?,"
                  "updated_at=? WHERE id='order_paid'",
                  base::sqlite::Blob(*document), base::timefmt::UnixSeconds(o.UpdatedAt)));
    return o;
  }
};

TEST_F(OrderStoreTest, APendingOrderIsStoredWithAHoldForEachFiniteLine) {
  Order o = PendingOrder("order_1", {TeeLine(1), SupportLine(), TeeLine(2)});
  PlaceOrder(o);
  // The stored document reads back equal to the order placed.
  EXPECT_EQ(Stored("order_1"), o);
  // Named by line position: the support line in position 2 holds nothing.
  EXPECT_EQ(Holds("order_1"), (std::vector<std::string>{"order_1:1 variant_tee_small 1 1800s open",
                                                        "order_1:3 variant_tee_small 2 1800s open"}));
  EXPECT_EQ(Stock("variant_tee_small"), (std::pair<std::int64_t, std::int64_t>{4, 3}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_orders WHERE stripe_checkout_id IS NULL AND "
                  "stripe_payment_intent_id IS NULL AND stripe_subscription_id IS NULL"),
            1);
  // The 6 rows are the fixture's own, so placing an order added none.
  EXPECT_EQ(AuditRows(), 6) << "storefront orders write no audit row";
}

TEST_F(OrderStoreTest, AnOrderThatCannotBeHeldWhollyIsNotStoredAtAll) {
  Order unlimitedStock = PendingOrder("order_u", {SupportLine()});
  Order otherVariant = PendingOrder("order_v", {TeeLine()});
  // No inventory row exists for this variant, so the reserving update matches nothing.
  otherVariant.Lines[0].VariantID = "variant_tee_large";
  Order bad = PendingOrder("order_b", {TeeLine()});
  bad.Status = "paid";
  const struct {
    std::string name;
    Order order;
    std::chrono::nanoseconds hold;
    std::string want;
  } cases[] = {
      {"more than available after an earlier line held", PendingOrder("order_1", {TeeLine(2), TeeLine(3)}), 30min,
       kInsufficient},
      {"more than on hand", PendingOrder("order_1", {TeeLine(5)}), 30min, kInsufficient},
      {"stock that was never counted", otherVariant, 30min, kInsufficient},
      {"hold of 59 seconds", unlimitedStock, 59s, kInvalid},
      {"hold of an hour and a second", unlimitedStock, 1h + 1s, kInvalid},
      {"not pending", bad, 30min, kInvalid},
      {"updated after creation",
       [] {
         Order o = PendingOrder("order_1", {SupportLine()});
         o.UpdatedAt = At(1s);
         return o;
       }(),
       30min, kInvalid},
      {"with a session",
       [] {
         Order o = PendingOrder("order_1", {SupportLine()});
         o.StripeCheckoutID = "cs_1";
         return o;
       }(),
       30min, kInvalid},
      {"breaking the order rule",
       [] {
         Order o = PendingOrder("order_1", {SupportLine()});
         // Total no longer agrees with the order's rule, so Validate refuses it.
         o.Total += 1;
         return o;
       }(),
       30min, kInvalid},
  };
  for (const auto& c : cases) {
    ExpectRefusedUnchanged(c.name, c.want, [&] { return S().CreateOrderAndReserve(kCtx, c.hold, c.order); });
  }
  // The exact bounds of the hold are accepted.
  for (auto hold : {std::chrono::nanoseconds(1min), std::chrono::nanoseconds(1h)}) {
    Order o = PendingOrder(fmt::format("order_hold_{}", hold.count()), {TeeLine()});
    ASSERT_TRUE(S().CreateOrderAndReserve(kCtx, hold, o)) << hold.count();
  }
  PlaceOrder(PendingOrder("order_dup", {SupportLine()}));
  // The duplicate key error from SQLite comes back as it is, and the earlier order is untouched.
  ExpectRefusedUnchanged("repeated identifier", "UNIQUE constraint failed: commerce_orders.id", [&] {
    return S().CreateOrderAndReserve(kCtx, 30min, PendingOrder("order_dup", {TeeLine()}));
  });
}

TEST_F(OrderStoreTest, ACheckoutSessionIsAttachedOnce) {
  PlaceOrder(PendingOrder("order_1", {TeeLine()}));
  ASSERT_TRUE(S().AttachCheckout(kCtx, "order_1", "cs_one", At(1s)));
  const std::string once = Dump();
  EXPECT_EQ(Stored("order_1").StripeCheckoutID, "cs_one");
  EXPECT_EQ(Stored("order_1").UpdatedAt, At(1s));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_orders WHERE stripe_checkout_id='cs_one'"), 1);
  // A later call with the same session succeeds but writes nothing, so the dump is identical.
  ASSERT_TRUE(S().AttachCheckout(kCtx, "order_1", "cs_one", At(5s)));
  EXPECT_EQ(Dump(), once) << "the same session again changes nothing";

  PlaceOrder(PendingOrder("order_2", {SupportLine()}));
  PlaceOrder(PendingOrder("order_3", {SupportLine()}));
  // order_3 is cancelled first so it can serve as the non-pending case.
  ASSERT_TRUE(S().CancelUnattachedOrderAudited(kCtx, "order_3", T0(), At(1s),
                                               Audit("order", "order_3", "order.cancel", At(1s))));
  const struct {
    std::string name;
    std::string order, session;
    base::Time at;
    std::string want;
  } cases[] = {
      {"another session", "order_1", "cs_two", At(2s), kConflict},
      {"a session bound to another order", "order_2", "cs_one", At(2s),
       "UNIQUE constraint failed: commerce_orders.stripe_checkout_id"},
      {"a cancelled order", "order_3", "cs_three", At(2s), kConflict},
      {"before the order was made", "order_2", "cs_two", T0() - 1s, kConflict},
      {"a missing order", "order_none", "cs_two", At(2s), kNotFound},
      {"not a session", "order_2", "pi_two", At(2s), kInvalid},
      {"a session of 256 bytes", "order_2", "cs_" + std::string(253, 'x'), At(2s), kInvalid},
      {"zero time", "order_2", "cs_two", base::Time{}, kInvalid},
      {"key out of shape", "o", "cs_two", At(2s), kInvalid},
  };
  for (const auto& c : cases) {
    ExpectRefusedUnchanged(c.name, c.want, [&] { return S().AttachCheckout(kCtx, c.order, c.session, c.at); });
  }
}

TEST_F(OrderStoreTest, ListsAreNewestFirstAndRefuseBadLimits) {
  for (int i = 0; i < 3; ++i) {
    Order o = PendingOrder(fmt::format("order_{}", i), {SupportLine()});
    // order_0 and order_2 share the 5-minute creation time and are ordered by id; order_1, at 0
    // minutes, comes last.
    o.CreatedAt = o.UpdatedAt = At(std::chrono::minutes(i == 1 ? 0 : 5));
    if (i == 2) o.UserID = "user_other";
    PlaceOrder(o);
  }
  auto all = S().Orders(kCtx, 10);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& o : *all) ids.push_back(o.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"order_0", "order_2", "order_1"}));
  auto mine = S().OrdersForUser(kCtx, "user_buyer", 10);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 2u);
  // A user with no orders gets an empty list, not ErrNotFound.
  EXPECT_EQ(S().OrdersForUser(kCtx, "user_nobody", 10).value().size(), 0u);

  for (int limit : {0, 501}) {
    EXPECT_EQ(Outcome(S().Orders(kCtx, limit)), kInvalid) << limit;
    EXPECT_EQ(Outcome(S().OrdersForUser(kCtx, "user_buyer", limit)), kInvalid) << limit;
  }
  EXPECT_EQ(Outcome(S().Orders(kCtx, 500)), "ok");
  // A key too short to be an identifier is refused before any read.
  EXPECT_EQ(Outcome(S().OrdersForUser(kCtx, "u", 10)), kInvalid);
  EXPECT_EQ(Outcome(S().OrderByID(kCtx, "")), kInvalid);
  EXPECT_EQ(Outcome(S().OrderByID(kCtx, "order_none")), kNotFound);

  // One stored order that no longer passes its rules fails every read that would show it.
  Exec(R"(UPDATE commerce_orders SET document=replace(document,'"Total":1000','"Total":999') WHERE id='order_2')");
  const std::string corrupt = "commerce/sqlite: invalid stored order";
  EXPECT_EQ(Outcome(S().OrderByID(kCtx, "order_2")), corrupt);
  EXPECT_EQ(Outcome(S().Orders(kCtx, 10)), corrupt);
  EXPECT_EQ(Outcome(S().OrdersForUser(kCtx, "user_other", 10)), corrupt);
  // order_2 belongs to user_other, so user_buyer's list never decodes it and still succeeds.
  EXPECT_EQ(Outcome(S().OrdersForUser(kCtx, "user_buyer", 10)), "ok");
}

TEST_F(OrderStoreTest, StaffPackAndFulfilAPaidPhysicalOrder) {
  const Order paid = PaidOrder();
  const std::int64_t audits = AuditRows();
  // The expected time is the paid order's 10 minutes; the move stamps 20 minutes.
  ASSERT_TRUE(S().MarkOrderPackingAudited(kCtx, paid.ID, paid.UpdatedAt, At(20min),
                                          Audit("order", paid.ID, "order.pack", At(20min))));
  Order packing = Stored(paid.ID);
  EXPECT_EQ(packing.Status, "packing");
  EXPECT_EQ(packing.UpdatedAt, At(20min));
  // Surrounding spaces, tab and newline are trimmed before storing; expected is now the packing
  // time.
  ASSERT_TRUE(S().FulfillOrderAudited(kCtx, paid.ID, "  Royal Mail ", "\tRR123GB\n", At(20min), At(30min),
                                      Audit("order", paid.ID, "order.fulfill", At(30min))));
  Order fulfilled = Stored(paid.ID);
  EXPECT_EQ(fulfilled.Status, "fulfilled");
  EXPECT_EQ(fulfilled.TrackingCarrier, "Royal Mail");
  EXPECT_EQ(fulfilled.TrackingNumber, "RR123GB");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_orders WHERE status='fulfilled'"), 1);
  // One audit row for each move.
  EXPECT_EQ(AuditRows(), audits + 2);
}

TEST_F(OrderStoreTest, StaffMovesAreGuardedAndLeaveNothingWhenRefused) {
  const Order paid = PaidOrder();
  PlaceOrder(PendingOrder("order_support", {SupportLine()}));
  // Column and document are both set to paid, since the guard compares the column and the move's
  // checks read the document.
  Exec("UPDATE commerce_orders SET status='paid' WHERE id='order_support'");
  Exec(
      R"(UPDATE commerce_orders SET document=replace(document,'"Status":"pending"','"Status":"paid"') WHERE id='order_support')");
  const base::Time now = At(20min);
  auto pack = [&](const std::string& id, base::Time expected, base::Time at) {
    return S().MarkOrderPackingAudited(kCtx, id, expected, at, Audit("order", id, "order.pack", at));
  };
  const struct {
    std::string name;
    std::function<base::Result<void>()> write;
    std::string want;
  } cases[] = {
      {"pack with an older update time", [&] { return pack(paid.ID, T0(), now); }, kConflict},
      {"pack before the last change", [&] { return pack(paid.ID, paid.UpdatedAt, At(5min)); }, kConflict},
      {"pack an order of support only", [&] { return pack("order_support", T0(), now); }, kConflict},
      {"pack a missing order", [&] { return pack("order_none", T0(), now); }, kNotFound},
      {"fulfil a paid order",
       [&] {
         // Fulfilment needs packing first.
         return S().FulfillOrderAudited(kCtx, paid.ID, "Post", "1", paid.UpdatedAt, now,
                                        Audit("order", paid.ID, "order.fulfill", now));
       },
       kConflict},
      {"cancel a paid order",
       [&] {
         // Only a pending order can be cancelled by staff.
         return S().CancelUnattachedOrderAudited(kCtx, paid.ID, paid.UpdatedAt, now,
                                                 Audit("order", paid.ID, "order.cancel", now));
       },
       kConflict},
      {"pack at zero time", [&] { return pack(paid.ID, paid.UpdatedAt, base::Time{}); }, kInvalid},
  };
  for (const auto& c : cases) ExpectRefusedUnchanged(c.name, c.want, c.write);

  // Every refusal left the order unchanged, so the original expected time still packs it.
  ASSERT_TRUE(pack(paid.ID, paid.UpdatedAt, now));
  auto fulfil = [&](const std::string& carrier, const std::string& number) {
    return S().FulfillOrderAudited(kCtx, paid.ID, carrier, number, now, At(30min),
                                   Audit("order", paid.ID, "order.fulfill", At(30min)));
  };
  // Trimmed to empty, so the move's own check refuses it as a conflict.
  ExpectRefusedUnchanged("carrier of only spaces", kConflict, [&] { return fulfil("   ", "RR1"); });
  ExpectRefusedUnchanged("no tracking number", kConflict, [&] { return fulfil("Post", ""); });
  // Within the move's checks but over the order's rule, so checkedOrderDocument refuses it as
  // invalid.
  ExpectRefusedUnchanged("carrier of 121 bytes", kInvalid, [&] { return fulfil(std::string(121, 'c'), "RR1"); });
}

TEST_F(OrderStoreTest, CancellingAnUnattachedOrderReleasesItsOpenHolds) {
  Order o = PendingOrder("order_1", {TeeLine(1), TeeLine(2)});
  PlaceOrder(o);
  // Line 1's hold was given back already; only line 2's is still open.
  Exec("UPDATE commerce_reservations SET released_at=1 WHERE id='order_1:1'");
  Exec("UPDATE commerce_inventory SET reserved=2");
  const base::Time now = At(3min);
  ASSERT_TRUE(
      S().CancelUnattachedOrderAudited(kCtx, "order_1", T0(), now, Audit("order", "order_1", "order.cancel", now)));
  EXPECT_EQ(Stored("order_1").Status, "cancelled");
  EXPECT_EQ(Stock("variant_tee_small"), (std::pair<std::int64_t, std::int64_t>{4, 0}));
  // The already released hold keeps its earlier released_at of 1.
  EXPECT_EQ(Count("SELECT released_at FROM commerce_reservations WHERE id='order_1:1'"), 1);
  EXPECT_EQ(Count("SELECT released_at FROM commerce_reservations WHERE id='order_1:2'"),
            base::timefmt::UnixSeconds(now));

  PlaceOrder(PendingOrder("order_2", {TeeLine(1)}));
  ASSERT_TRUE(S().AttachCheckout(kCtx, "order_2", "cs_2", At(1s)));
  // A pending order with a session is not cancelled; only the session's expiry may do that.
  ExpectRefusedUnchanged("an order with a session", kConflict, [&] {
    return S().CancelUnattachedOrderAudited(kCtx, "order_2", At(1s), now,
                                            Audit("order", "order_2", "order.cancel", now));
  });
}

TEST_F(OrderStoreTest, CustomerBindingIsReadAndCheckedLikeAnyRecord) {
  EXPECT_EQ(Outcome(S().CustomerForOrganization(kCtx, "org_buyer")), kNotFound);
  // An out-of-shape key is refused before the lookup.
  EXPECT_EQ(Outcome(S().CustomerForOrganization(kCtx, "o")), kInvalid);
  // updated_at is 60 seconds after created_at, matching the expected T0() and At(1min).
  Exec("INSERT INTO commerce_customers VALUES ('org_buyer','user_buyer','cus_1',1772359200,1772359260)");
  EXPECT_EQ(S().CustomerForOrganization(kCtx, "org_buyer").value(), (Customer{.OrganizationID = "org_buyer",
                                                                              .CreatedByUserID = "user_buyer",
                                                                              .StripeCustomerID = "cus_1",
                                                                              .CreatedAt = T0(),
                                                                              .UpdatedAt = At(1min)}));
  // Stored times that break Customer's rule are reported rather than returned.
  Exec("UPDATE commerce_customers SET updated_at=1");
  EXPECT_EQ(Outcome(S().CustomerForOrganization(kCtx, "org_buyer")), "commerce/sqlite: invalid stored customer");
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
