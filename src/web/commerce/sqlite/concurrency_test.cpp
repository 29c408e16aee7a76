// Writers racing on one file through stores of their own, released together: the write
// lock taken at the start of each transaction and the guards decide, never the timing.

#include "web/commerce/sqlite/test_support.h"

#include <atomic>
#include <latch>
#include <thread>

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

// Adds a two-writer race and a success count to StoreTest; each test repeats its race for kRounds
// rounds and checks that exactly one writer wins.
class RaceTest : public StoreTest {
 protected:
  // Runs write(0) and write(1) on two threads, each with its own store, released at once.
  template <class T>
  std::vector<base::Result<T>> Race(const std::function<base::Result<T>(Store&, int)>& write) {
    // Each writer gets its own Store from OpenAnother, so the two compete through separate stores
    // on one database and not inside one store.
    Store first = OpenAnother();
    Store second = OpenAnother();
    Store* stores[] = {&first, &second};
    // Every slot starts as an ErrInvalidValue error, so Succeeded counts only results that write
    // actually returned.
    std::vector<base::Result<T>> results(2, base::Error(ErrInvalidValue));
    // Neither thread calls write until both have arrived, which starts the two writes as close
    // together as threads allow.
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // i is copied so each thread writes only its own slot; everything else is captured by
      // reference.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = write(*stores[i], i);
      });
    }
    // The threads refer to this frame's stores, latch and results, so they must all finish before
    // it returns.
    for (auto& t : threads) t.join();
    return results;
  }

  // Counts results that hold a value; for a race of two this is 0, 1 or 2.
  static int Succeeded(const auto& results) {
    int n = 0;
    for (const auto& r : results) n += r ? 1 : 0;
    return n;
  }
};

constexpr int kRounds = 10;

TEST_F(RaceTest, TwoOrdersForTheLastUnitHoldItOnce) {
  SeedCatalog(0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // One unit is free each round: reserved equals round from earlier winners and on hand is set
    // to round + 1, so round 3 sets 4 on hand with 3 held.
    ASSERT_TRUE(S().SetInventoryAudited(kCtx, "variant_tee_small", round + 1, T0(),
                                        Audit("inventory", "variant_tee_small", "catalog.inventory.set")));
    auto results = Race<void>([&](Store& store, int i) {
      // Identifiers differ by round and thread, so the two orders compete only for stock, never
      // for an id.
      return store.CreateOrderAndReserve(kCtx, 30min, PendingOrder(fmt::format("order_{}_{}", round, i), {TeeLine()}));
    });
    EXPECT_EQ(Succeeded(results), 1);
    for (const auto& r : results) {
      if (!r) {
        // The loser must fail for lack of stock and not with any other error.
        EXPECT_TRUE(r.error().Is(ErrInsufficientInventory)) << r.error().Message();
      }
    }
    const auto [onHand, reserved] = Stock("variant_tee_small");
    EXPECT_EQ(reserved, round + 1);
    EXPECT_LE(reserved, onHand);
  }
  // Only winners leave an order row, so a refused order is created and reserved all or nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_orders"), kRounds);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_reservations"), kRounds);
}

TEST_F(RaceTest, TwoHoldersAskingForAFreeLeaseOneHoldsIt) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = fmt::format("lease-{}", round);
    // A fresh lease name each round means both holders ask for a free lease.
    auto results = Race<bool>(
        [&](Store& store, int i) { return store.AcquireLease(kCtx, name, fmt::format("holder-{}", i), T0(), 30s); });
    // Both calls must succeed; the contest shows only in the returned bool.
    ASSERT_TRUE(results[0] && results[1]) << Outcome(results[0]) << " / " << Outcome(results[1]);
    EXPECT_NE(*results[0], *results[1]);
    auto conn = Raw();
    auto holder = conn.QueryRow<std::string>("SELECT holder FROM commerce_worker_leases WHERE name=?", name);
    ASSERT_TRUE(holder && *holder);
    // The stored holder is the one whose call returned true.
    EXPECT_EQ(**holder, *results[0] ? "holder-0" : "holder-1");
  }
}

TEST_F(RaceTest, TwoStaffPacksOfTheSameOrderOneWinsWithOneAuditRow) {
  SeedCatalog(5 * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = fmt::format("order_{}", round);
    PlaceOrder(PendingOrder(id, {TeeLine()}));
    const CheckoutSnapshot paid{.ID = "cs_" + id,
                                .OrderID = id,
                                .CustomerID = "cus_1",
                                .BillingEmail = "buyer@example.com",
                                .Status = "complete",
                                .PaymentStatus = "paid",
                                .Currency = "eur",
                                .PaymentIntentID = "pi_" + id,
                                .Subtotal = 2500,
                                .Total = 2500,
                                .BillingAddress = commerce::testing::Home(),
                                .ShippingAddress = commerce::testing::Home()};
    // The order is paid before the race; both packers then pass the same At(1min) argument, and
    // the loser must get ErrRevisionConflict.
    ASSERT_TRUE(S().ReconcileCheckout(kCtx, paid, At(1min)));
    const std::int64_t audits = AuditRows();
    auto results = Race<void>([&](Store& store, int i) {
      // A second apart and with distinct ids, the two audit events could both be stored, so a
      // single new audit row shows the loser's event was not kept.
      const base::Time now = At(2min + std::chrono::seconds(i));
      AuditEvent event = Audit("order", id, "order.pack", now);
      event.ID += fmt::format("_{}", i);
      return store.MarkOrderPackingAudited(kCtx, id, At(1min), now, event);
    });
    EXPECT_EQ(Succeeded(results), 1);
    for (const auto& r : results) {
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrRevisionConflict)) << r.error().Message();
      }
    }
    EXPECT_EQ(AuditRows(), audits + 1);
    EXPECT_EQ(Stored(id).Status, "packing");
  }
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
