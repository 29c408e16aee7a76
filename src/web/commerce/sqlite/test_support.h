// What the commerce store's tests share: a migrated store on a temporary file, a connection
// of its own on the file for looking at rows, audit events, and a small catalog to buy from.
#pragma once

#include "web/commerce/sqlite/store.h"

#include "base/sqlite/schema_testing.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/test_support.h"
#include "web/commerce/document.h"
#include "web/commerce/errors.h"
#include "web/commerce/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavermoss::commerce::sqlite::testing {

using namespace std::chrono_literals;
using commerce::Order;
using commerce::testing::At;
using commerce::testing::Home;
using commerce::testing::MonthlySnapshot;
using commerce::testing::PendingOrder;
using commerce::testing::SupportLine;
using commerce::testing::T0;
using commerce::testing::TeeLine;

inline const base::Context kCtx = base::Context::Background();

// The texts of the commerce error values, as tables name outcomes.
inline const std::string kInvalid = "commerce: invalid value";
inline const std::string kNotFound = "commerce: not found";
inline const std::string kConflict = "commerce: revision conflict";
inline const std::string kInsufficient = "commerce: insufficient inventory";

// The error's text, or "ok" for a success: so a table can name either outcome.
template <class T>
std::string Outcome(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(Path());
    ASSERT_TRUE(opened) << opened.error().Message();
    store_.emplace(std::move(*opened));
    auto migrated = store_->Migrate(kCtx);
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }

  // A fresh, migrated and empty file in place of the test's one.
  void Reset() {
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Path() + suffix);
    StoreTest::SetUp();
  }

  std::string Path() const { return dir_ / "commerce.db"; }
  Store& S() { return *store_; }

  // A second store on the same file, as another process or pool would have.
  Store OpenAnother() {
    auto opened = Open(Path());
    EXPECT_TRUE(opened) << opened.error().Message();
    return std::move(*opened);
  }

  // A connection outside the store, for reading and bending rows behind its back.
  base::sqlite::Conn Raw() { return base::sqlite::testing::RawConn(Path()); }
  void Exec(const std::string& sql) {
    auto conn = Raw();
    base::sqlite::testing::ExecAll(conn, {sql});
  }
  // Several statements, settings included, on one connection of its own.
  void ExecScript(const std::string& sql) {
    auto conn = Raw();
    ASSERT_EQ(sqlite3_exec(conn.Handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  std::int64_t Count(const std::string& sql) {
    auto conn = Raw();
    auto n = conn.QueryRow<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql << ": " << n.error().Message();
    return n && *n ? **n : -1;
  }
  std::int64_t AuditRows() { return Count("SELECT COUNT(*) FROM commerce_audit_events"); }
  // Every object and row of the file: equal dumps mean nothing changed.
  std::string Dump() {
    auto conn = Raw();
    return base::sqlite::testing::Dump(conn);
  }
  // Runs a write that must be refused with want, and checks it left the file as it was.
  template <class F>
  void ExpectRefusedUnchanged(const std::string& name, const std::string& want, F write) {
    const std::string before = Dump();
    auto got = write();
    EXPECT_EQ(Outcome(got), want) << name;
    EXPECT_EQ(Dump(), before) << name << ": the refused write changed the file";
  }

  // An audit event about one record, at a time, with an identifier of its own.
  AuditEvent Audit(std::string_view type, std::string_view id, std::string_view action, base::Time at = T0()) {
    return AuditEvent{.ID = fmt::format("audit_{:04d}", ++audits_),
                      .OrganizationID = "org_home_1",
                      .ActorUserID = "user_staff_1",
                      .Action = std::string(action),
                      .ResourceType = std::string(type),
                      .ResourceID = std::string(id),
                      .Summary = "Changed by a test",
                      .CreatedAt = at};
  }

  // The tee shirt with its small variant and price, the support product with its
  // customer-set price, and stock of the small tee.
  void SeedCatalog(std::int64_t smallTees = 5) {
    auto done = [](const base::Result<void>& r) { ASSERT_TRUE(r) << r.error().Message(); };
    done(S().CreateProductAudited(kCtx, commerce::testing::TeeShirt(),
                                  Audit("product", "product_tee", "catalog.product.create")));
    done(S().CreateProductAudited(kCtx, commerce::testing::Support(),
                                  Audit("product", "product_support", "catalog.product.create")));
    done(S().CreateVariantAudited(kCtx, commerce::testing::SmallTee(),
                                  Audit("variant", "variant_tee_small", "catalog.variant.create")));
    done(S().CreatePriceAudited(kCtx, commerce::testing::SmallTeePrice(),
                                Audit("price", "price_tee_small", "catalog.price.create")));
    done(S().CreatePriceAudited(kCtx, commerce::testing::SupportPrice(),
                                Audit("price", "price_support", "catalog.price.create")));
    done(SetStock("variant_tee_small", smallTees));
  }

  base::Result<void> SetStock(std::string_view stockID, std::int64_t onHand) {
    return S().SetInventoryAudited(kCtx, stockID, onHand, T0(), Audit("inventory", stockID, "catalog.inventory.set"));
  }
  // On hand and reserved units of a stock identifier; {-1, -1} when it has no row.
  std::pair<std::int64_t, std::int64_t> Stock(std::string_view stockID) {
    auto conn = Raw();
    auto row = conn.QueryRow<std::int64_t, std::int64_t>(
        "SELECT on_hand,reserved FROM commerce_inventory WHERE stock_id=?", stockID);
    EXPECT_TRUE(row) << row.error().Message();
    if (!row || !*row) return {-1, -1};
    return {std::get<0>(**row), std::get<1>(**row)};
  }

  // Stores a pending order with a 30-minute hold.
  void PlaceOrder(const Order& order) {
    auto placed = S().CreateOrderAndReserve(kCtx, 30min, order);
    ASSERT_TRUE(placed) << placed.error().Message();
  }
  Order Stored(std::string_view id) {
    auto o = S().OrderByID(kCtx, id);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : Order{};
  }

 private:
  base::sqlite::testing::TempDir dir_;
  std::optional<Store> store_;
  int audits_ = 0;
};

}  // namespace tavermoss::commerce::sqlite::testing
