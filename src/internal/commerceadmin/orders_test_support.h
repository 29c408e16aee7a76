// What the tests of the order commands, the order pages and the order endpoints share:
// stored orders in any state, made by the store and then moved as reconciliation or another
// change would leave them.
#pragma once

#include "base/timefmt/timefmt.h"
#include "internal/platform/test_support.h"
#include "web/commerce/document.h"
#include "web/commerce/sqlite/store.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavermoss::commerceadmin::testing {

// Replaces the stored order, its key columns with it.
inline void rewriteOrder(const std::string& databasePath, const commerce::Order& o) {
  auto document = commerce::EncodeDocument(o);
  ASSERT_TRUE(document) << document.error().Message();
  platform::testing::Database db(databasePath);
  db.exec(
      "UPDATE commerce_orders SET status=?,stripe_checkout_id=NULLIF(?,''),stripe_payment_intent_id=NULLIF(?,''),"
      "document=?,updated_at=? WHERE id=?",
      o.Status, o.StripeCheckoutID, o.StripePaymentIntentID, base::sqlite::Blob(*document),
      base::timefmt::UnixSeconds(o.UpdatedAt), o.ID);
}

// An order of the lines (needing no stock) in the given state, made and last changed at now.
// Past pending it carries a Checkout session and the payment intent; pending, the session
// only when one is given.
inline commerce::Order seedOrder(commerce::sqlite::Store& store, const std::string& databasePath, base::Time now,
                                 std::string id, std::string status, std::vector<commerce::ResolvedLine> lines,
                                 std::string intent = "pi_1", std::string session = "") {
  for (auto& l : lines) l.InventoryMode = "unlimited";
  commerce::Order o = commerce::testing::PendingOrder(std::move(id), std::move(lines));
  o.CreatedAt = o.UpdatedAt = now;
  auto placed = store.CreateOrderAndReserve(base::Context::Background(), std::chrono::minutes(30), o);
  EXPECT_TRUE(placed) << placed.error().Message();
  o.Status = std::move(status);
  if (o.Status != commerce::kOrderPending) {
    o.StripeCheckoutID = session.empty() ? "cs_" + o.ID : session;
    o.StripePaymentIntentID = std::move(intent);
  } else {
    o.StripeCheckoutID = std::move(session);
  }
  rewriteOrder(databasePath, o);
  return o;
}

}  // namespace tavermoss::commerceadmin::testing
