/*
 * Tests the commerce SQLite store against a real database file in a fresh temporary directory: the
 * rules for opening a path, the file mode, the connection settings and pool size, how the schema
 * version is read and required, the migration to version 5, and the constraints the migrated
 * schema enforces. The expected version-5 schema is written out as data with small column, index
 * and foreign-key builders and compared with what the migration built. Tests also reach the file
 * through a separate raw connection, to prepare older or broken files before or after the store
 * opens and to dump the whole file before and after an operation. Equal dumps are how "nothing
 * changed" is checked.
 */
#include "web/commerce/sqlite/store.h"

#include "base/sqlite/schema_testing.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tavermoss::commerce::sqlite {
namespace {

using base::sqlite::testing::Asc;
using base::sqlite::testing::Col;
using base::sqlite::testing::Column;
using base::sqlite::testing::Desc;
using base::sqlite::testing::ExecAll;
using base::sqlite::testing::ForeignKey;
using base::sqlite::testing::Index;
using base::sqlite::testing::IndexKey;
using base::sqlite::testing::RawConn;
using base::sqlite::testing::ReadTable;
using base::sqlite::testing::Table;
using ::testing::HasSubstr;

// Every call below uses this context; only the pool test narrows it with a deadline.
const base::Context kCtx = base::Context::Background();

// ---- the schema of version 5, written out as data ----

Column text(std::string name) { return Col(std::move(name), "TEXT", true); }
// The three column builders fix the type and the third argument, true for plain columns. textKey
// passes false and a 1 instead, the form used for each table's key column; a default, where one
// exists, is a fifth argument.
Column integer(std::string name) { return Col(std::move(name), "INTEGER", true); }
Column textKey(std::string name) { return Col(std::move(name), "TEXT", false, 1); }
Index primary(std::string c) { return Index{"", true, "pk", {Asc(std::move(c))}}; }
Index unique(std::string c) { return Index{"", true, "u", {Asc(std::move(c))}}; }
// A named, non-unique index made by CREATE INDEX. Key order and direction matter:
// {Asc("organization_id"), Desc("created_at")} is not the same index as two Asc keys.
Index created(std::string name, std::vector<IndexKey> keys) {
  return Index{std::move(name), false, "c", std::move(keys)};
}
// The arguments read in the order from, table, to, but the struct takes the referenced table
// first, so they are reordered here.
ForeignKey ref(std::string from, std::string table, std::string to) {
  return ForeignKey{std::move(table), {std::move(from)}, {std::move(to)}};
}

// Built once and shared by all tests, keyed by table name; each Table holds columns, indexes and
// foreign keys in that order. Column defaults appear only where the schema declares them, such as
// the inventory's reserved "0" and the event failure "''". CHECK rules are not part of this data
// and are exercised by the last test instead.
const std::map<std::string, Table>& expectedSchema() {
  static const std::map<std::string, Table> schema = {
      {"commerce_migrations", {{Col("version", "INTEGER", false, 1), integer("applied_at")}, {}, {}}},
      {"commerce_products",
       {{textKey("id"), text("slug"), text("status"), integer("revision"), Col("document", "BLOB", true),
         integer("created_at"), integer("updated_at")},
        {primary("id"), unique("slug")},
        {}}},
      {"commerce_variants",
       {{textKey("id"), text("product_id"), text("status"), integer("revision"), Col("document", "BLOB", true),
         integer("created_at"), integer("updated_at")},
        {primary("id"), created("commerce_variants_product", {Asc("product_id"), Asc("status")})},
        {ref("product_id", "commerce_products", "id")}}},
      {"commerce_prices",
       {{textKey("id"), text("product_id"), Col("variant_id", "TEXT", false), integer("active"),
         Col("document", "BLOB", true), integer("created_at")},
        {primary("id"), created("commerce_prices_product", {Asc("product_id"), Asc("variant_id"), Asc("active")})},
        {ref("product_id", "commerce_products", "id"), ref("variant_id", "commerce_variants", "id")}}},
      {"commerce_inventory",
       {{textKey("stock_id"), integer("on_hand"), Col("reserved", "INTEGER", true, 0, "0"), integer("updated_at")},
        {primary("stock_id")},
        {}}},
      {"commerce_orders",
       {{textKey("id"), text("organization_id"), text("user_id"), text("status"),
         Col("stripe_checkout_id", "TEXT", false), Col("stripe_payment_intent_id", "TEXT", false),
         Col("stripe_subscription_id", "TEXT", false), Col("document", "BLOB", true), integer("created_at"),
         integer("updated_at")},
        {primary("id"), unique("stripe_checkout_id"),
         created("commerce_orders_organization", {Asc("organization_id"), Desc("created_at")}),
         created("commerce_orders_user", {Asc("user_id"), Desc("created_at")})},
        {}}},
      {"commerce_customers",
       {{textKey("organization_id"), text("created_by_user_id"), text("stripe_customer_id"), integer("created_at"),
         integer("updated_at")},
        {primary("organization_id"), unique("stripe_customer_id")},
        {}}},
      {"commerce_subscriptions",
       {{textKey("id"), text("organization_id"), text("stripe_customer_id"), text("status"),
         integer("current_period_end"), Col("document", "BLOB", true), integer("created_at"), integer("updated_at")},
        {primary("id"), created("commerce_subscriptions_organization", {Asc("organization_id"), Desc("created_at")}),
         created("commerce_subscriptions_status_period", {Asc("status"), Asc("current_period_end")})},
        {}}},
      {"commerce_refunds",
       {{textKey("id"), text("order_id"), text("requested_by_user_id"), text("status"),
         Col("stripe_refund_id", "TEXT", false), text("payment_intent_id"), integer("amount"), text("currency"),
         text("reason"), Col("document", "BLOB", true), integer("created_at"), integer("updated_at")},
        {primary("id"), unique("stripe_refund_id"),
         created("commerce_refunds_order_created", {Asc("order_id"), Desc("created_at")}),
         created("commerce_refunds_status_updated", {Asc("status"), Asc("updated_at")})},
        {ref("order_id", "commerce_orders", "id")}}},
      {"commerce_reservations",
       {{textKey("id"), text("order_id"), text("stock_id"), integer("quantity"), integer("created_at"),
         integer("expires_at"), Col("committed_at", "INTEGER", false), Col("released_at", "INTEGER", false)},
        {primary("id"),
         created("commerce_reservations_expiry", {Asc("expires_at"), Asc("committed_at"), Asc("released_at")})},
        {ref("order_id", "commerce_orders", "id"), ref("stock_id", "commerce_inventory", "stock_id")}}},
      {"commerce_stripe_events",
       {{textKey("id"), text("event_type"), text("object_id"), Col("payload", "BLOB", true), integer("received_at"),
         Col("processed_at", "INTEGER", false), Col("failure", "TEXT", true, 0, "''")},
        {primary("id"), created("commerce_stripe_events_pending", {Asc("processed_at"), Asc("received_at")})},
        {}}},
      {"commerce_worker_leases", {{textKey("name"), text("holder"), integer("expires_at")}, {primary("name")}, {}}},
      {"commerce_settings",
       {{textKey("name"), text("value"), integer("revision"), text("updated_by_user_id"), integer("updated_at")},
        {primary("name")},
        {}}},
      {"commerce_audit_events",
       {{textKey("id"), text("organization_id"), text("actor_user_id"), text("action"), text("resource_type"),
         text("resource_id"), text("summary"), integer("created_at")},
        {primary("id"), created("commerce_audit_organization_created", {Asc("organization_id"), Desc("created_at")})},
        {}}},
  };
  return schema;
}

// Every schema object and every row of every table: equal dumps mean an operation left the
// file as it was.
std::string dump(const std::string& path) {
  // A new raw connection per dump, so the snapshot is taken outside the store's own pool.
  auto conn = RawConn(path);
  return base::sqlite::testing::Dump(conn);
}

// Maps each recorded version to its applied_at. A failed query records a test failure and leaves
// the map empty.
std::map<std::int64_t, std::int64_t> versions(const std::string& path) {
  auto conn = RawConn(path);
  auto rows = conn.Query<std::int64_t, std::int64_t>("SELECT version, applied_at FROM commerce_migrations");
  EXPECT_TRUE(rows) << rows.error().Message();
  std::map<std::int64_t, std::int64_t> out;
  if (rows) {
    for (const auto& [v, at] : *rows) out[v] = at;
  }
  return out;
}

// Each test gets its own TempDir, so every test starts without a database file at Path().
class CommerceStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "commerce.db"; }

  // Opens without migrating, so the store sees whatever version the file already has.
  Store OpenStore() {
    auto store = Open(Path());
    EXPECT_TRUE(store) << store.error().Message();
    return std::move(*store);
  }

  // Leaves the file at version 5 before the test body runs.
  Store OpenMigrated() {
    Store store = OpenStore();
    auto migrated = store.Migrate(kCtx);
    EXPECT_TRUE(migrated) << migrated.error().Message();
    return store;
  }

  base::sqlite::testing::TempDir dir_;
};

// ---- opening ----

TEST_F(CommerceStoreTest, OpenRefusesUnsafePathsWithItsOwnWords) {
  // One example of each bad target: a symlinked directory, a regular file used as a parent, a
  // symlinked database file, and a directory where the database file should be.
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linkdir");
  std::ofstream(dir_ / "plain-file") << "x";
  std::ofstream(dir_ / "real/target.db") << "";
  std::filesystem::create_symlink(dir_ / "real/target.db", dir_ / "link.db");
  std::filesystem::create_directory(dir_ / "dir.db");

  // Messages are compared whole, so these tests pin the store's exact wording, not just the fact
  // of refusal.
  const std::string pathText = "commerce/sqlite: database path must be clean and absolute";
  const std::string parentText = "commerce/sqlite: database parent must be an existing non-symlink directory";
  const std::string regularText = "commerce/sqlite: database must be a regular file";
  const struct {
    std::string path, want;
  } cases[] = {
      {"commerce.db", pathText},
      {"./commerce.db", pathText},
      {dir_ / "commerce.db/", pathText},
      {dir_ / "real/../commerce.db", pathText},
      {dir_ / "./commerce.db", pathText},
      {dir_.Path() + "//commerce.db", pathText},
      {"", pathText},
      {dir_.Path() + "/a" + std::string(1, '\0') + "b.db", pathText},
      {dir_ / "missing/commerce.db", parentText},
      {dir_ / "plain-file/commerce.db", parentText},
      {dir_ / "linkdir/commerce.db", parentText},
      {dir_ / "link.db", regularText},
      {dir_ / "dir.db", regularText},
  };
  // Each case must fail and give its own message. The first eight cases are relative,
  // trailing-slash, dotted, doubled-slash, empty, or hold an embedded NUL. std::string(1, '\0')
  // keeps that NUL inside the path string.
  for (const auto& c : cases) {
    auto store = Open(c.path);
    ASSERT_FALSE(store) << c.path;
    EXPECT_EQ(store.error().Message(), c.want) << c.path;
  }
  // Refusals touch nothing on disk: no file appeared anywhere.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "commerce.db"));
  // Opening through linkdir would have created the file here by following the symlink.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "real/commerce.db"));
  // A refused path must not cause its missing parent directory to be made.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// The store is closed before lstat so the file is checked after the pool has let go of it.
TEST_F(CommerceStoreTest, OpenCreatesPrivateFileAndNarrowsAnExistingOne) {
  {
    Store store = OpenStore();
    ASSERT_TRUE(store.Close());
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link would be inspected itself rather than its target.
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so 0600 rules those out
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // Widened by hand to check that Open narrows an existing file back to 0600. Ping shows the
  // reopened file still works.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  {
    Store store = OpenStore();
    ASSERT_TRUE(store.Ping(kCtx));
    ASSERT_TRUE(store.Close());
  }
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
}

TEST_F(CommerceStoreTest, OpenReturnsTheEngineErrorForAFileThatIsNoDatabase) {
  // 4096 bytes that do not start with a SQLite header.
  std::ofstream(Path()) << std::string(4096, 'z');
  auto store = Open(Path());
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), HasSubstr("not a database"));
  // The engine's error reaches the caller unwrapped, without the store's own prefix.
  EXPECT_THAT(store.error().Message(), ::testing::Not(HasSubstr("commerce/sqlite")));
}

// Expected values: busy_timeout in milliseconds (5000), foreign_keys on (1), journal_mode wal, and
// synchronous 2, which SQLite reports for FULL.
TEST_F(CommerceStoreTest, ConnectionsCarryTheStoreSettingsAndThePoolHoldsFour) {
  Store store = OpenStore();
  auto settings = store.DB().WithConn(kCtx, [](base::sqlite::Conn& conn) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const char* pragma : {"busy_timeout", "foreign_keys", "journal_mode", "synchronous"}) {
      // The pragmas answer integers and text alike; read each as SQLite renders it.
      auto stmt = TM_TRY(conn.Prepare(std::string("PRAGMA ") + pragma));
      if (TM_TRY(stmt.Step()) != base::sqlite::StepResult::Row) return base::NewError(pragma);
      out.push_back(stmt.Text(0));
    }
    return out;
  });
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(*settings, (std::vector<std::string>{"5000", "1", "wal", "2"}));

  std::vector<base::sqlite::Lease> leases;
  // All four leases stay held in the vector until the test ends. The fifth acquire therefore can
  // only wait; failing with the deadline error after 50 ms shows the pool stops at four instead of
  // growing.
  for (int i = 0; i < 4; ++i) {
    auto lease = store.DB().Acquire(kCtx);
    ASSERT_TRUE(lease) << i << ": " << lease.error().Message();
    leases.push_back(std::move(*lease));
  }
  auto fifth = store.DB().Acquire(kCtx.WithTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(fifth.error().Is(base::ErrDeadlineExceeded)) << fifth.error().Message();
}

TEST_F(CommerceStoreTest, ClosedStoreAnswersTheClosedError) {
  Store store = OpenMigrated();
  ASSERT_TRUE(store.Close());
  // Any call after Close should do; the error must match the pool's ErrClosed.
  auto version = store.CurrentSchema(kCtx);
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().Is(base::sqlite::ErrClosed));
}

// ---- version ----

TEST_F(CommerceStoreTest, FreshFileIsVersionZeroAndRefusedUntilMigrated) {
  Store store = OpenStore();
  // A fresh file has no version table at all, which reads as 0.
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 0);
  auto required = store.RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "commerce/sqlite: schema version 0; run migration for version 5");

  // An empty version table is version 0 too.
  auto conn = RawConn(Path());
  // The raw connection creates the table while the store is open; the store's next read must see
  // it.
  ExecAll(conn, {"CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"});
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 0);

  // Migrate must work on top of the existing empty version table rather than fail on it.
  ASSERT_TRUE(store.Migrate(kCtx));
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 5);
  EXPECT_TRUE(store.RequireCurrentSchema(kCtx));
}

TEST_F(CommerceStoreTest, OtherVersionsAreRefusedWithTheOperatorText) {
  Store store = OpenMigrated();
  auto conn = RawConn(Path());
  const struct {
    std::string statement;
    std::string want;
  } cases[] = {
      {"DELETE FROM commerce_migrations WHERE version > 3",
       "commerce/sqlite: schema version 3; run migration for version 5"},
      {"INSERT INTO commerce_migrations VALUES (4, 1), (5, 1), (6, 1)",
       "commerce/sqlite: schema version 6; run migration for version 5"},
  };
  // The cases share one file and run in order. The first deletes 4 and 5, leaving 1 to 3, so the
  // version reads 3. The second adds 4, 5 and 6, so it reads 6. The version is the highest one
  // recorded, and a newer file gets the same text as an older one.
  for (const auto& c : cases) {
    ExecAll(conn, {c.statement});
    auto required = store.RequireCurrentSchema(kCtx);
    ASSERT_FALSE(required) << c.statement;
    EXPECT_EQ(required.error().Message(), c.want);
  }
}

TEST_F(CommerceStoreTest, ReadFailureOfTheVersionIsReturnedAsItIs) {
  Store store = OpenStore();
  // A version table whose rows cannot be read as integers.
  auto conn = RawConn(Path());
  // The table exists, but 'five' cannot be read as an integer version.
  ExecAll(conn, {"CREATE TABLE commerce_migrations (version TEXT, applied_at INTEGER)",
                 "INSERT INTO commerce_migrations VALUES ('five', 1)"});
  auto required = store.RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  // The read error is passed on as it is, not turned into the "run migration" advice.
  EXPECT_THAT(required.error().Message(), ::testing::Not(HasSubstr("run migration")));
}

// ---- migration ----

TEST_F(CommerceStoreTest, MigrationBuildsExactlyTheVersionFiveSchema) {
  Store store = OpenMigrated();
  auto conn = RawConn(Path());

  // Compares columns, defaults, indexes and foreign keys table by table against the data above.
  base::sqlite::testing::ExpectTables(conn, expectedSchema());
  // Guards the data itself, so a table dropped from the map cannot pass silently.
  EXPECT_EQ(expectedSchema().size(), 14u);

  const auto recorded = versions(Path());
  ASSERT_EQ(recorded.size(), 5u);
  for (std::int64_t v = 1; v <= 5; ++v) {
    ASSERT_TRUE(recorded.contains(v)) << v;
    // All five versions are recorded by one migration, so they share one applied_at.
    EXPECT_EQ(recorded.at(v), recorded.at(1)) << "one migration, one time";
    // This floor rules out small fixed times like those the setups write, so applied_at must come
    // from the clock.
    EXPECT_GT(recorded.at(v), 1700000000);
  }
}

TEST_F(CommerceStoreTest, SecondMigrationChangesNothing) {
  Store store = OpenMigrated();
  // Distinct old times, so a migration that rewrote them could not pass by landing in the
  // same second.
  auto conn = RawConn(Path());
  ExecAll(conn, {"UPDATE commerce_migrations SET applied_at = 1000 + version",
                 "INSERT INTO commerce_inventory(stock_id, on_hand, updated_at) VALUES ('stock_1', 3, 5)"});
  // The dump covers every row, including the inventory row and the rewritten version times. An
  // equal dump shows the second Migrate rewrote neither.
  const std::string before = dump(Path());
  ASSERT_TRUE(store.Migrate(kCtx));
  EXPECT_EQ(dump(Path()), before);
}

TEST_F(CommerceStoreTest, OlderFileKeepsItsRowsAndRecordedTimes) {
  {
    auto conn = RawConn(Path());
    ExecAll(conn, {
                      "CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
                      "INSERT INTO commerce_migrations VALUES (1, 111), (2, 222), (3, 333)",
                      "CREATE TABLE commerce_worker_leases (name TEXT PRIMARY KEY, holder TEXT NOT NULL, "
                      "expires_at INTEGER NOT NULL)",
                      "INSERT INTO commerce_worker_leases VALUES ('reconcile', 'worker-a', 77)",
                  });
  }
  Store store = OpenStore();
  // The file has versions 1 to 3 and only the lease table; Migrate must fill in everything else
  // around it.
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 3);
  ASSERT_TRUE(store.Migrate(kCtx));
  EXPECT_TRUE(store.RequireCurrentSchema(kCtx));

  const auto recorded = versions(Path());
  // Versions already recorded keep their first times, 111, 222 and 333.
  EXPECT_EQ(recorded.at(1), 111);
  EXPECT_EQ(recorded.at(2), 222);
  EXPECT_EQ(recorded.at(3), 333);
  // Versions 4 and 5 are added by this one run, so they share a clock time.
  EXPECT_EQ(recorded.at(4), recorded.at(5));
  EXPECT_GT(recorded.at(4), 1700000000);

  auto conn = RawConn(Path());
  // The row written before migration survives unchanged.
  auto lease = conn.QueryRow<std::string, std::string, std::int64_t>("SELECT * FROM commerce_worker_leases");
  ASSERT_TRUE(lease && *lease);
  EXPECT_EQ(**lease, std::make_tuple(std::string("reconcile"), std::string("worker-a"), std::int64_t{77}));
}

TEST_F(CommerceStoreTest, AuditLogWithoutOrganizationGainsTheColumnAndItsIndex) {
  {
    auto conn = RawConn(Path());
    ExecAll(conn, {
                      "CREATE TABLE commerce_audit_events (id TEXT PRIMARY KEY, actor_user_id TEXT NOT NULL, "
                      "action TEXT NOT NULL, resource_type TEXT NOT NULL, resource_id TEXT NOT NULL, "
                      "summary TEXT NOT NULL, created_at INTEGER NOT NULL)",
                      "INSERT INTO commerce_audit_events VALUES ('audit_old_1', 'user_1', 'catalog.product.create', "
                      "'product', 'product_1', 'Created', 1700000000)",
                  });
  }
  // The old table lacks organization_id; migration must add it in place instead of recreating the
  // table.
  Store store = OpenMigrated();
  auto conn = RawConn(Path());

  const Table got = ReadTable(conn, "commerce_audit_events");
  // The added column comes last and carries the default that filled the old rows.
  const std::vector<Column> wantColumns = {
      textKey("id"),       text("actor_user_id"), text("action"),        text("resource_type"),
      text("resource_id"), text("summary"),       integer("created_at"), Col("organization_id", "TEXT", true, 0, "''")};
  EXPECT_EQ(got.columns, wantColumns);
  // The organization index is created once the column exists.
  EXPECT_EQ(got.indexes, expectedSchema().at("commerce_audit_events").indexes);

  auto org = conn.QueryRow<std::string>("SELECT organization_id FROM commerce_audit_events WHERE id='audit_old_1'");
  ASSERT_TRUE(org && *org);
  // The old row reads back the default, an empty string, not NULL.
  EXPECT_EQ(**org, "");
  EXPECT_TRUE(store.RequireCurrentSchema(kCtx));
}

TEST_F(CommerceStoreTest, NewerFileIsRefusedAndLeftUntouched) {
  {
    auto conn = RawConn(Path());
    ExecAll(conn, {"CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
                   "INSERT INTO commerce_migrations VALUES (6, 1)"});
  }
  Store store = OpenStore();
  const std::string before = dump(Path());
  // Migrate refuses a newer file with its own wording. RequireCurrentSchema below uses the shared
  // "run migration" text.
  auto migrated = store.Migrate(kCtx);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().Message(), "commerce/sqlite: schema version 6 is newer than supported version 5");
  // The refusal happens before anything is written.
  EXPECT_EQ(dump(Path()), before);
  auto required = store.RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "commerce/sqlite: schema version 6; run migration for version 5");
}

// A failure anywhere in the migration keeps nothing of it: not the tables created before
// the failing step, not the added audit column, not a version row.
TEST_F(CommerceStoreTest, FailingMigrationLeavesTheFileAsItWas) {
  // The audit table as it was before organization_id. The trigger case includes it so the
  // migration has added a column by the time the version insert fails.
  const std::string oldAudit =
      "CREATE TABLE commerce_audit_events (id TEXT PRIMARY KEY, actor_user_id TEXT NOT NULL, action TEXT NOT NULL, "
      "resource_type TEXT NOT NULL, resource_id TEXT NOT NULL, summary TEXT NOT NULL, created_at INTEGER NOT NULL)";
  const struct {
    std::string name;
    std::vector<std::string> setup;
    std::string wantInError;
  } cases[] = {
      {"version row refused by a trigger",
       {"CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
        "CREATE TRIGGER refuse_versions BEFORE INSERT ON commerce_migrations "
        "BEGIN SELECT RAISE(ABORT, 'injected version failure'); END",
        oldAudit, "INSERT INTO commerce_audit_events VALUES ('audit_old_1', 'user_1', 'a', 'product', 'p', 's', 1)"},
       "injected version failure"},
      {"index over a stray table that lacks its column",
       {"CREATE TABLE commerce_variants (id TEXT PRIMARY KEY, product_id TEXT NOT NULL)",
        "INSERT INTO commerce_variants VALUES ('variant_1', 'product_1')"},
       "status"},
      {"audit column blocked by a view",
       {"CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
        "INSERT INTO commerce_migrations VALUES (1, 10)", "CREATE VIEW commerce_audit_events AS SELECT 1 AS id"},
       "view"},
  };
  // The three cases fail at different steps. A trigger aborts the version insert. A stray
  // commerce_variants table, kept because it already exists, lacks status for
  // commerce_variants_product. A view with the audit table's name cannot take the added column.
  // Each error must mention its cause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database runs in WAL mode, so its -wal and -shm side files are removed as well. Each
    // case then starts from an empty file.
    std::filesystem::remove(Path());
    std::filesystem::remove(Path() + "-wal");
    std::filesystem::remove(Path() + "-shm");
    {
      auto conn = RawConn(Path());
      ExecAll(conn, c.setup);
    }
    Store store = OpenStore();
    const std::string before = dump(Path());
    auto migrated = store.Migrate(kCtx);
    ASSERT_FALSE(migrated);
    EXPECT_THAT(migrated.error().Message(), HasSubstr(c.wantInError));
    EXPECT_EQ(dump(Path()), before);
    // Closing before the next case keeps its file removal from happening under an open pool.
    ASSERT_TRUE(store.Close());
  }
}

// ---- what the engine itself refuses ----

TEST_F(CommerceStoreTest, DatabaseRefusesBrokenRowsThroughTheStoreConnections) {
  Store store = OpenMigrated();
  // Seeds through the store's own connections, which run with foreign keys on. The reservation
  // holds 2 of variant_1's 5 units on hand.
  auto seeded = store.DB().WithConn(kCtx, [](base::sqlite::Conn& conn) -> base::Result<void> {
    for (const char* s : {
             "INSERT INTO commerce_products VALUES ('product_1', 'widget', 'active', 1, x'7b7d', 1, 1)",
             "INSERT INTO commerce_variants VALUES ('variant_1', 'product_1', 'active', 1, x'7b7d', 1, 1)",
             "INSERT INTO commerce_inventory(stock_id, on_hand, updated_at) VALUES ('variant_1', 5, 1)",
             "INSERT INTO commerce_orders VALUES ('order_1', 'org_1', 'user_1', 'pending', 'cs_1', NULL, NULL, "
             "x'7b7d', 1, 1)",
             "INSERT INTO commerce_customers VALUES ('org_1', 'user_1', 'cus_1', 1, 1)",
             "INSERT INTO commerce_refunds VALUES ('refund_1', 'order_1', 'user_1', 'succeeded', 're_1', 'pi_1', "
             "100, 'cad', 'duplicate', x'7b7d', 1, 1)",
             "INSERT INTO commerce_reservations VALUES ('order_1:1', 'order_1', 'variant_1', 2, 1, 2, NULL, NULL)",
         }) {
      TM_TRY(conn.Exec(s));
    }
    return base::Ok();
  });
  ASSERT_TRUE(seeded) << seeded.error().Message();

  const struct {
    std::string statement;
    int code;
  } cases[] = {
      {"UPDATE commerce_inventory SET reserved = 6 WHERE stock_id = 'variant_1'", base::sqlite::kConstraintCheck},
      {"UPDATE commerce_inventory SET reserved = -1 WHERE stock_id = 'variant_1'", base::sqlite::kConstraintCheck},
      {"UPDATE commerce_inventory SET on_hand = -1 WHERE stock_id = 'variant_1'", base::sqlite::kConstraintCheck},
      {"INSERT INTO commerce_prices VALUES ('price_1', 'product_1', NULL, 2, x'7b7d', 1)",
       base::sqlite::kConstraintCheck},
      {"INSERT INTO commerce_refunds VALUES ('refund_2', 'order_1', 'user_1', 'requested', NULL, 'pi_1', 0, "
       "'cad', 'duplicate', x'7b7d', 1, 1)",
       base::sqlite::kConstraintCheck},
      {"INSERT INTO commerce_reservations VALUES ('order_1:2', 'order_1', 'variant_1', 0, 1, 2, NULL, NULL)",
       base::sqlite::kConstraintCheck},
      {"INSERT INTO commerce_reservations VALUES ('order_1:3', 'order_1', 'no_stock', 1, 1, 2, NULL, NULL)",
       base::sqlite::kConstraintForeignKey},
      {"INSERT INTO commerce_reservations VALUES ('order_9:1', 'order_9', 'variant_1', 1, 1, 2, NULL, NULL)",
       base::sqlite::kConstraintForeignKey},
      {"INSERT INTO commerce_refunds VALUES ('refund_3', 'order_9', 'user_1', 'requested', NULL, 'pi_1', 1, "
       "'cad', 'duplicate', x'7b7d', 1, 1)",
       base::sqlite::kConstraintForeignKey},
      {"INSERT INTO commerce_variants VALUES ('variant_2', 'product_9', 'active', 1, x'7b7d', 1, 1)",
       base::sqlite::kConstraintForeignKey},
      {"INSERT INTO commerce_prices VALUES ('price_2', 'product_1', 'variant_9', 1, x'7b7d', 1)",
       base::sqlite::kConstraintForeignKey},
      {"DELETE FROM commerce_orders WHERE id = 'order_1'", base::sqlite::kConstraintForeignKey},
      {"INSERT INTO commerce_products VALUES ('product_2', 'widget', 'draft', 1, x'7b7d', 1, 1)",
       base::sqlite::kConstraintUnique},
      {"INSERT INTO commerce_orders VALUES ('order_2', 'org_1', 'user_1', 'pending', 'cs_1', NULL, NULL, x'7b7d', "
       "1, 1)",
       base::sqlite::kConstraintUnique},
      {"INSERT INTO commerce_customers VALUES ('org_2', 'user_1', 'cus_1', 1, 1)", base::sqlite::kConstraintUnique},
      {"INSERT INTO commerce_refunds VALUES ('refund_4', 'order_1', 'user_1', 'pending', 're_1', 'pi_1', 1, "
       "'cad', 'duplicate', x'7b7d', 1, 1)",
       base::sqlite::kConstraintUnique},
      {"INSERT INTO commerce_audit_events(id, actor_user_id, action, resource_type, resource_id, summary, "
       "created_at) VALUES ('audit_1', 'u', 'a', 'product', 'p', 's', 1)",
       base::sqlite::kConstraintNotNull},
  };
  // Each statement runs alone and must fail with its exact extended code. Checks: reserved above
  // on_hand (6 > 5) or below 0, on_hand below 0, an active value of 2, and refund amount or
  // reservation quantity 0. Foreign keys: unknown stock, order, product or variant, and deleting
  // an order that refunds and reservations still name. Unique: the slug, the checkout session, the
  // Stripe customer and the refund id repeated.
  for (const auto& c : cases) {
    // A failed statement changes nothing, so later cases still see the seeded rows as they were.
    auto done = store.DB().WithConn(kCtx, [&](base::sqlite::Conn& conn) { return conn.Exec(c.statement); });
    ASSERT_FALSE(done) << c.statement;
    EXPECT_TRUE(base::sqlite::HasCode(done.error(), c.code)) << c.statement << ": " << done.error().Message();
  }

  // Orders may leave the Checkout session unset more than once; events start without failure.
  auto more = store.DB().WithConn(kCtx, [](base::sqlite::Conn& conn) -> base::Result<std::string> {
    // Two orders with a NULL stripe_checkout_id are both accepted, because a SQLite UNIQUE column
    // treats NULLs as distinct.
    TM_TRY(
        conn.Exec("INSERT INTO commerce_orders VALUES ('order_3', 'o', 'u', 'pending', NULL, NULL, NULL, x'00', "
                  "1, 1), ('order_4', 'o', 'u', 'pending', NULL, NULL, NULL, x'00', 1, 1)"));
    // failure is left out of the insert, so it takes the column default.
    TM_TRY(
        conn.Exec("INSERT INTO commerce_stripe_events(id, event_type, object_id, payload, received_at) "
                  "VALUES ('evt_1', 'checkout.session.completed', 'cs_1', x'7b7d', 1)"));
    auto failure = TM_TRY(conn.QueryRow<std::string>("SELECT failure FROM commerce_stripe_events"));
    return failure.value_or("<none>");
  });
  ASSERT_TRUE(more) << more.error().Message();
  EXPECT_EQ(*more, "");
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
