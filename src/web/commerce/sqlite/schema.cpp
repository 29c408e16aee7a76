// Opening the store, the commerce schema and its migration.

#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/store.h"

#include "base/clock/clock.h"
#include "base/sqlite/open.h"
#include "base/sqlite/schema_version.h"
#include "base/timefmt/timefmt.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace tavermoss::commerce::sqlite {

namespace {

// The schema of version 5 in creation order: each statement creates only what is missing
// and leaves an existing object as it is. Every `document` column holds the record's
// canonical JSON, the authority for the record; the other columns repeat what queries
// filter, order or guard on. Organization and user identifiers are plain text: nothing here
// references the identity or application schema.
constexpr std::array<std::string_view, 24> kSchema = {
    "CREATE TABLE IF NOT EXISTS commerce_migrations ("
    "version INTEGER PRIMARY KEY,"
    "applied_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS commerce_products ("
    "id TEXT PRIMARY KEY,"
    "slug TEXT NOT NULL UNIQUE,"
    "status TEXT NOT NULL,"
    "revision INTEGER NOT NULL,"
    "document BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS commerce_variants ("
    "id TEXT PRIMARY KEY,"
    "product_id TEXT NOT NULL REFERENCES commerce_products(id),"
    "status TEXT NOT NULL,"
    "revision INTEGER NOT NULL,"
    "document BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE INDEX IF NOT EXISTS commerce_variants_product ON commerce_variants(product_id, status)",

    // Prices are never edited, only deactivated, so they carry no revision.
    "CREATE TABLE IF NOT EXISTS commerce_prices ("
    "id TEXT PRIMARY KEY,"
    "product_id TEXT NOT NULL REFERENCES commerce_products(id),"
    "variant_id TEXT REFERENCES commerce_variants(id),"
    "active INTEGER NOT NULL CHECK(active IN (0,1)),"
    "document BLOB NOT NULL,"
    "created_at INTEGER NOT NULL)",

    "CREATE INDEX IF NOT EXISTS commerce_prices_product ON commerce_prices(product_id, variant_id, active)",

    // The engine itself refuses stock that would go negative or be over-reserved, whatever
    // a statement computes.
    "CREATE TABLE IF NOT EXISTS commerce_inventory ("
    "stock_id TEXT PRIMARY KEY,"
    "on_hand INTEGER NOT NULL CHECK(on_hand >= 0),"
    "reserved INTEGER NOT NULL DEFAULT 0 CHECK(reserved >= 0 AND reserved <= on_hand),"
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS commerce_orders ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "user_id TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "stripe_checkout_id TEXT UNIQUE,"
    "stripe_payment_intent_id TEXT,"
    "stripe_subscription_id TEXT,"
    "document BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE INDEX IF NOT EXISTS commerce_orders_organization ON commerce_orders(organization_id, created_at DESC)",

    "CREATE INDEX IF NOT EXISTS commerce_orders_user ON commerce_orders(user_id, created_at DESC)",

    "CREATE TABLE IF NOT EXISTS commerce_customers ("
    "organization_id TEXT PRIMARY KEY,"
    "created_by_user_id TEXT NOT NULL,"
    "stripe_customer_id TEXT NOT NULL UNIQUE,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS commerce_subscriptions ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "stripe_customer_id TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "current_period_end INTEGER NOT NULL,"
    "document BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE INDEX IF NOT EXISTS commerce_subscriptions_organization ON commerce_subscriptions(organization_id, "
    "created_at DESC)",

    "CREATE INDEX IF NOT EXISTS commerce_subscriptions_status_period ON commerce_subscriptions(status, "
    "current_period_end)",

    "CREATE TABLE IF NOT EXISTS commerce_refunds ("
    "id TEXT PRIMARY KEY,"
    "order_id TEXT NOT NULL REFERENCES commerce_orders(id),"
    "requested_by_user_id TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "stripe_refund_id TEXT UNIQUE,"
    "payment_intent_id TEXT NOT NULL,"
    "amount INTEGER NOT NULL CHECK(amount > 0),"
    "currency TEXT NOT NULL,"
    "reason TEXT NOT NULL,"
    "document BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE INDEX IF NOT EXISTS commerce_refunds_order_created ON commerce_refunds(order_id, created_at DESC)",

    "CREATE INDEX IF NOT EXISTS commerce_refunds_status_updated ON commerce_refunds(status, updated_at)",

    // One row per finite order line: the order identifier, ":" and the line's 1-based position.
    "CREATE TABLE IF NOT EXISTS commerce_reservations ("
    "id TEXT PRIMARY KEY,"
    "order_id TEXT NOT NULL REFERENCES commerce_orders(id),"
    "stock_id TEXT NOT NULL REFERENCES commerce_inventory(stock_id),"
    "quantity INTEGER NOT NULL CHECK(quantity > 0),"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL,"
    "committed_at INTEGER,"
    "released_at INTEGER)",

    "CREATE INDEX IF NOT EXISTS commerce_reservations_expiry ON commerce_reservations(expires_at, committed_at, "
    "released_at)",

    "CREATE TABLE IF NOT EXISTS commerce_stripe_events ("
    "id TEXT PRIMARY KEY,"
    "event_type TEXT NOT NULL,"
    "object_id TEXT NOT NULL,"
    "payload BLOB NOT NULL,"
    "received_at INTEGER NOT NULL,"
    "processed_at INTEGER,"
    "failure TEXT NOT NULL DEFAULT '')",

    "CREATE INDEX IF NOT EXISTS commerce_stripe_events_pending ON commerce_stripe_events(processed_at, received_at)",

    "CREATE TABLE IF NOT EXISTS commerce_worker_leases ("
    "name TEXT PRIMARY KEY,"
    "holder TEXT NOT NULL,"
    "expires_at INTEGER NOT NULL)",

    // Created for files that expect it; nothing reads or writes it.
    "CREATE TABLE IF NOT EXISTS commerce_settings ("
    "name TEXT PRIMARY KEY,"
    "value TEXT NOT NULL,"
    "revision INTEGER NOT NULL,"
    "updated_by_user_id TEXT NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS commerce_audit_events ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "actor_user_id TEXT NOT NULL,"
    "action TEXT NOT NULL,"
    "resource_type TEXT NOT NULL,"
    "resource_id TEXT NOT NULL,"
    "summary TEXT NOT NULL,"
    "created_at INTEGER NOT NULL)",
};

// Needs the organization column, so it is created after ensureAuditOrganizationColumn.
constexpr std::string_view kAuditOrganizationIndex =
    "CREATE INDEX IF NOT EXISTS commerce_audit_organization_created ON commerce_audit_events(organization_id, "
    "created_at DESC)";

constexpr std::string_view kVersionTable = "commerce_migrations";

// How long Open waits for its first connection to answer.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// An audit log from before the logs were kept per organization lacks the column; its rows
// belong to no organization and read as ''.
base::Result<void> ensureAuditOrganizationColumn(base::sqlite::Tx& tx) {
  const auto found = TM_TRY(tx.QueryRow<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('commerce_audit_events') WHERE name='organization_id'"));
  if (found && *found > 0) return base::Ok();
  return tx.Exec("ALTER TABLE commerce_audit_events ADD COLUMN organization_id TEXT NOT NULL DEFAULT ''");
}

}  // namespace

base::Result<Store> Open(std::string_view path) {
  base::sqlite::OpenOptions options;
  options.path = base::sqlite::PathRule::RequireCleanAbsolute;
  options.checkParent = true;
  options.create = true;
  options.secureExisting = true;
  options.pool.size = 4;
  options.pool.busyTimeout = std::chrono::milliseconds(5000);

  base::sqlite::Pool pool =
      TM_TRY(base::sqlite::OpenStore(path, options, base::sqlite::PrefixWording("commerce/sqlite"), kConnectTimeout));
  return Store(std::move(pool));
}

base::Result<void> Store::Close() { return pool_.Close(); }

base::Result<void> Store::Ping(const base::Context& ctx) { return pool_.Ping(ctx); }

base::Result<std::int64_t> Store::CurrentSchema(const base::Context& ctx) {
  return pool_.WithConn(ctx,
                        [](base::sqlite::Conn& conn) { return base::sqlite::ReadSchemaVersion(conn, kVersionTable); });
}

base::Result<void> Store::RequireCurrentSchema(const base::Context& ctx) {
  const std::int64_t version = TM_TRY(CurrentSchema(ctx));
  if (version == kSchemaVersion) return base::Ok();
  return base::NewError(
      fmt::format("commerce/sqlite: schema version {}; run migration for version {}", version, kSchemaVersion));
}

base::Result<void> Store::Migrate(const base::Context& ctx) {
  const base::Time now = base::SystemClock::Default().Now();
  return writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    // A file written by a newer program may hold tables this one does not know how to
    // keep; recording the old versions on it would only hide that from the operator.
    const std::int64_t stored = TM_TRY(base::sqlite::ReadSchemaVersion(tx, kVersionTable));
    if (stored > kSchemaVersion) {
      return base::NewError(
          fmt::format("commerce/sqlite: schema version {} is newer than supported version {}", stored, kSchemaVersion));
    }
    for (std::string_view statement : kSchema) TM_TRY(tx.Exec(statement));
    TM_TRY(ensureAuditOrganizationColumn(tx));
    TM_TRY(tx.Exec(kAuditOrganizationIndex));
    const std::int64_t appliedAt = base::timefmt::UnixSeconds(now);
    TM_TRY(base::sqlite::RecordSchemaVersions(tx, kVersionTable, kSchemaVersion, appliedAt));
    return base::Ok();
  });
}

}  // namespace tavermoss::commerce::sqlite
