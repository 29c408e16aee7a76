#include "web/commerce/sqlite/store.h"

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

using ::testing::HasSubstr;

const base::Context kCtx = base::Context::Background();

// ---- the schema of version 5, written out as data ----

struct Column {
  std::string name, type;
  bool notNull = false;
  std::optional<std::string> dflt;
  int pk = 0;
  bool operator==(const Column&) const = default;
};

struct IndexKey {
  std::string column;
  bool desc = false;
  bool operator==(const IndexKey&) const = default;
  bool operator<(const IndexKey& o) const { return std::tie(column, desc) < std::tie(o.column, o.desc); }
};

// name is empty for the indexes SQLite makes itself for PRIMARY KEY ("pk") and UNIQUE ("u").
struct Index {
  std::string name;
  bool unique = false;
  std::string origin;
  std::vector<IndexKey> keys;
  bool operator==(const Index&) const = default;
  bool operator<(const Index& o) const {
    return std::tie(origin, name, unique, keys) < std::tie(o.origin, o.name, o.unique, o.keys);
  }
};

struct ForeignKey {
  std::string table;
  std::vector<std::string> from, to;
  bool operator==(const ForeignKey&) const = default;
  bool operator<(const ForeignKey& o) const { return std::tie(table, from, to) < std::tie(o.table, o.from, o.to); }
};

struct Table {
  std::vector<Column> columns;
  std::set<Index> indexes;
  std::set<ForeignKey> foreignKeys;
};

void PrintTo(const Column& c, std::ostream* os) {
  *os << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "") << " default=" << c.dflt.value_or("<none>")
      << " pk=" << c.pk;
}
void PrintTo(const Index& i, std::ostream* os) {
  *os << i.origin << " " << i.name << (i.unique ? " unique" : "") << " (";
  for (const auto& k : i.keys) *os << k.column << (k.desc ? " DESC" : "") << ",";
  *os << ")";
}
void PrintTo(const ForeignKey& f, std::ostream* os) {
  *os << ::testing::PrintToString(f.from) << " -> " << f.table << ::testing::PrintToString(f.to);
}

Column col(std::string name, std::string type, bool notNull, int pk = 0, std::optional<std::string> dflt = {}) {
  return Column{std::move(name), std::move(type), notNull, std::move(dflt), pk};
}
Column text(std::string name) { return col(std::move(name), "TEXT", true); }
Column integer(std::string name) { return col(std::move(name), "INTEGER", true); }
Column textKey(std::string name) { return col(std::move(name), "TEXT", false, 1); }
IndexKey asc(std::string c) { return IndexKey{std::move(c), false}; }
IndexKey desc(std::string c) { return IndexKey{std::move(c), true}; }
Index primary(std::string c) { return Index{"", true, "pk", {asc(std::move(c))}}; }
Index unique(std::string c) { return Index{"", true, "u", {asc(std::move(c))}}; }
Index created(std::string name, std::vector<IndexKey> keys) { return Index{std::move(name), false, "c", std::move(keys)}; }
ForeignKey ref(std::string from, std::string table, std::string to) {
  return ForeignKey{std::move(table), {std::move(from)}, {std::move(to)}};
}

const std::map<std::string, Table>& expectedSchema() {
  static const std::map<std::string, Table> schema = {
      {"commerce_migrations", {{col("version", "INTEGER", false, 1), integer("applied_at")}, {}, {}}},
      {"commerce_products",
       {{textKey("id"), text("slug"), text("status"), integer("revision"), col("document", "BLOB", true),
         integer("created_at"), integer("updated_at")},
        {primary("id"), unique("slug")},
        {}}},
      {"commerce_variants",
       {{textKey("id"), text("product_id"), text("status"), integer("revision"), col("document", "BLOB", true),
         integer("created_at"), integer("updated_at")},
        {primary("id"), created("commerce_variants_product", {asc("product_id"), asc("status")})},
        {ref("product_id", "commerce_products", "id")}}},
      {"commerce_prices",
       {{textKey("id"), text("product_id"), col("variant_id", "TEXT", false), integer("active"),
         col("document", "BLOB", true), integer("created_at")},
        {primary("id"), created("commerce_prices_product", {asc("product_id"), asc("variant_id"), asc("active")})},
        {ref("product_id", "commerce_products", "id"), ref("variant_id", "commerce_variants", "id")}}},
      {"commerce_inventory",
       {{textKey("stock_id"), integer("on_hand"), col("reserved", "INTEGER", true, 0, "0"), integer("updated_at")},
        {primary("stock_id")},
        {}}},
      {"commerce_orders",
       {{textKey("id"), text("organization_id"), text("user_id"), text("status"),
         col("stripe_checkout_id", "TEXT", false), col("stripe_payment_intent_id", "TEXT", false),
         col("stripe_subscription_id", "TEXT", false), col("document", "BLOB", true), integer("created_at"),
         integer("updated_at")},
        {primary("id"), unique("stripe_checkout_id"),
         created("commerce_orders_organization", {asc("organization_id"), desc("created_at")}),
         created("commerce_orders_user", {asc("user_id"), desc("created_at")})},
        {}}},
      {"commerce_customers",
       {{textKey("organization_id"), text("created_by_user_id"), text("stripe_customer_id"), integer("created_at"),
         integer("updated_at")},
        {primary("organization_id"), unique("stripe_customer_id")},
        {}}},
      {"commerce_subscriptions",
       {{textKey("id"), text("organization_id"), text("stripe_customer_id"), text("status"),
         integer("current_period_end"), col("document", "BLOB", true), integer("created_at"), integer("updated_at")},
        {primary("id"), created("commerce_subscriptions_organization", {asc("organization_id"), desc("created_at")}),
         created("commerce_subscriptions_status_period", {asc("status"), asc("current_period_end")})},
        {}}},
      {"commerce_refunds",
       {{textKey("id"), text("order_id"), text("requested_by_user_id"), text("status"),
         col("stripe_refund_id", "TEXT", false), text("payment_intent_id"), integer("amount"), text("currency"),
         text("reason"), col("document", "BLOB", true), integer("created_at"), integer("updated_at")},
        {primary("id"), unique("stripe_refund_id"),
         created("commerce_refunds_order_created", {asc("order_id"), desc("created_at")}),
         created("commerce_refunds_status_updated", {asc("status"), asc("updated_at")})},
        {ref("order_id", "commerce_orders", "id")}}},
      {"commerce_reservations",
       {{textKey("id"), text("order_id"), text("stock_id"), integer("quantity"), integer("created_at"),
         integer("expires_at"), col("committed_at", "INTEGER", false), col("released_at", "INTEGER", false)},
        {primary("id"),
         created("commerce_reservations_expiry", {asc("expires_at"), asc("committed_at"), asc("released_at")})},
        {ref("order_id", "commerce_orders", "id"), ref("stock_id", "commerce_inventory", "stock_id")}}},
      {"commerce_stripe_events",
       {{textKey("id"), text("event_type"), text("object_id"), col("payload", "BLOB", true), integer("received_at"),
         col("processed_at", "INTEGER", false), col("failure", "TEXT", true, 0, "''")},
        {primary("id"), created("commerce_stripe_events_pending", {asc("processed_at"), asc("received_at")})},
        {}}},
      {"commerce_worker_leases", {{textKey("name"), text("holder"), integer("expires_at")}, {primary("name")}, {}}},
      {"commerce_settings",
       {{textKey("name"), text("value"), integer("revision"), text("updated_by_user_id"), integer("updated_at")},
        {primary("name")},
        {}}},
      {"commerce_audit_events",
       {{textKey("id"), text("organization_id"), text("actor_user_id"), text("action"), text("resource_type"),
         text("resource_id"), text("summary"), integer("created_at")},
        {primary("id"), created("commerce_audit_organization_created", {asc("organization_id"), desc("created_at")})},
        {}}},
  };
  return schema;
}

// The same description read back from a database through the engine's own pragmas.
Table readTable(base::sqlite::Conn& conn, const std::string& name) {
  Table t;
  auto cols = conn.Query<std::int64_t, std::string, std::string, std::int64_t, std::optional<std::string>,
                         std::int64_t>("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                                       name);
  EXPECT_TRUE(cols) << cols.error().Message();
  if (cols) {
    for (const auto& [cid, cname, type, notNull, dflt, pk] : *cols) {
      t.columns.push_back(Column{cname, type, notNull == 1, dflt, static_cast<int>(pk)});
    }
  }
  auto indexes = conn.Query<std::string, std::int64_t, std::string>(
      "SELECT name, \"unique\", origin FROM pragma_index_list(?)", name);
  EXPECT_TRUE(indexes) << indexes.error().Message();
  if (indexes) {
    for (const auto& [iname, isUnique, origin] : *indexes) {
      Index idx{origin == "c" ? iname : "", isUnique == 1, origin, {}};
      // index_xinfo rather than index_info: only it tells a descending key apart.
      auto keys = conn.Query<std::optional<std::string>, std::int64_t>(
          "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key=1 ORDER BY seqno", iname);
      EXPECT_TRUE(keys) << keys.error().Message();
      if (keys) {
        for (const auto& [kname, d] : *keys) idx.keys.push_back(IndexKey{kname.value_or("<expr>"), d == 1});
      }
      t.indexes.insert(idx);
    }
  }
  auto fks = conn.Query<std::int64_t, std::string, std::string, std::optional<std::string>>(
      "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?) ORDER BY id, seq", name);
  EXPECT_TRUE(fks) << fks.error().Message();
  if (fks) {
    std::map<std::int64_t, ForeignKey> byID;
    for (const auto& [id, table, from, to] : *fks) {
      auto& fk = byID[id];
      fk.table = table;
      fk.from.push_back(from);
      fk.to.push_back(to.value_or("<primary key>"));
    }
    for (const auto& entry : byID) t.foreignKeys.insert(entry.second);
  }
  return t;
}

std::set<std::string> tableNames(base::sqlite::Conn& conn) {
  auto names = conn.Query<std::string>(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(names) << names.error().Message();
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

// A connection of its own on the file, outside any store's pool.
base::sqlite::Conn rawConn(const std::string& path) {
  auto conn = base::sqlite::Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(conn->Exec("PRAGMA busy_timeout=5000"));
  return std::move(*conn);
}

void execAll(base::sqlite::Conn& conn, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    auto done = conn.Exec(s);
    ASSERT_TRUE(done) << s << ": " << done.error().Message();
  }
}

// Every schema object and every row of every table, as text, in a fixed order: equal dumps
// mean an operation left the file as it was.
std::string dump(const std::string& path) {
  auto conn = rawConn(path);
  std::string out;
  auto objects = conn.Query<std::string, std::string, std::optional<std::string>>(
      "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(objects) << objects.error().Message();
  if (!objects) return out;
  for (const auto& [type, name, sql] : *objects) {
    out += type + " " + name + ": " + sql.value_or("") + "\n";
    if (type != "table") continue;
    auto stmt = conn.Prepare("SELECT * FROM \"" + name + "\"");
    EXPECT_TRUE(stmt) << stmt.error().Message();
    if (!stmt) continue;
    std::vector<std::string> rows;
    for (;;) {
      auto step = stmt->Step();
      EXPECT_TRUE(step) << step.error().Message();
      if (!step || *step == base::sqlite::StepResult::Done) break;
      std::string row = "  row:";
      for (int c = 0; c < stmt->ColumnCount(); ++c) {
        row += " ";
        row += stmt->IsNull(c) ? "NULL" : std::to_string(sqlite3_column_type(stmt->Handle(), c)) + ":" + stmt->Text(c);
      }
      rows.push_back(row + "\n");
    }
    std::sort(rows.begin(), rows.end());
    for (const auto& row : rows) out += row;
  }
  return out;
}

std::map<std::int64_t, std::int64_t> versions(const std::string& path) {
  auto conn = rawConn(path);
  auto rows = conn.Query<std::int64_t, std::int64_t>("SELECT version, applied_at FROM commerce_migrations");
  EXPECT_TRUE(rows) << rows.error().Message();
  std::map<std::int64_t, std::int64_t> out;
  if (rows) {
    for (const auto& [v, at] : *rows) out[v] = at;
  }
  return out;
}

class CommerceStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "commerce.db"; }

  Store OpenStore() {
    auto store = Open(Path());
    EXPECT_TRUE(store) << store.error().Message();
    return std::move(*store);
  }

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
  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "linkdir");
  std::ofstream(dir_ / "plain-file") << "x";
  std::ofstream(dir_ / "real/target.db") << "";
  std::filesystem::create_symlink(dir_ / "real/target.db", dir_ / "link.db");
  std::filesystem::create_directory(dir_ / "dir.db");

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
  for (const auto& c : cases) {
    auto store = Open(c.path);
    ASSERT_FALSE(store) << c.path;
    EXPECT_EQ(store.error().Message(), c.want) << c.path;
  }
  // Refusals touch nothing on disk: no file appeared anywhere.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "commerce.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "real/commerce.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(CommerceStoreTest, OpenCreatesPrivateFileAndNarrowsAnExistingOne) {
  {
    Store store = OpenStore();
    ASSERT_TRUE(store.Close());
  }
  struct stat st {};
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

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
  std::ofstream(Path()) << std::string(4096, 'z');
  auto store = Open(Path());
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), HasSubstr("not a database"));
  EXPECT_THAT(store.error().Message(), ::testing::Not(HasSubstr("commerce/sqlite")));
}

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
  auto version = store.CurrentSchema(kCtx);
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().Is(base::sqlite::ErrClosed));
}

// ---- version ----

TEST_F(CommerceStoreTest, FreshFileIsVersionZeroAndRefusedUntilMigrated) {
  Store store = OpenStore();
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 0);
  auto required = store.RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "commerce/sqlite: schema version 0; run migration for version 5");

  // An empty version table is version 0 too.
  auto conn = rawConn(Path());
  execAll(conn, {"CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"});
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 0);

  ASSERT_TRUE(store.Migrate(kCtx));
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 5);
  EXPECT_TRUE(store.RequireCurrentSchema(kCtx));
}

TEST_F(CommerceStoreTest, OtherVersionsAreRefusedWithTheOperatorText) {
  Store store = OpenMigrated();
  auto conn = rawConn(Path());
  const struct {
    std::string statement;
    std::string want;
  } cases[] = {
      {"DELETE FROM commerce_migrations WHERE version > 3",
       "commerce/sqlite: schema version 3; run migration for version 5"},
      {"INSERT INTO commerce_migrations VALUES (4, 1), (5, 1), (6, 1)",
       "commerce/sqlite: schema version 6; run migration for version 5"},
  };
  for (const auto& c : cases) {
    execAll(conn, {c.statement});
    auto required = store.RequireCurrentSchema(kCtx);
    ASSERT_FALSE(required) << c.statement;
    EXPECT_EQ(required.error().Message(), c.want);
  }
}

TEST_F(CommerceStoreTest, ReadFailureOfTheVersionIsReturnedAsItIs) {
  Store store = OpenStore();
  // A version table whose rows cannot be read as integers.
  auto conn = rawConn(Path());
  execAll(conn, {"CREATE TABLE commerce_migrations (version TEXT, applied_at INTEGER)",
                 "INSERT INTO commerce_migrations VALUES ('five', 1)"});
  auto required = store.RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  EXPECT_THAT(required.error().Message(), ::testing::Not(HasSubstr("run migration")));
}

// ---- migration ----

TEST_F(CommerceStoreTest, MigrationBuildsExactlyTheVersionFiveSchema) {
  Store store = OpenMigrated();
  auto conn = rawConn(Path());

  std::set<std::string> want;
  for (const auto& entry : expectedSchema()) want.insert(entry.first);
  EXPECT_EQ(tableNames(conn), want);
  EXPECT_EQ(want.size(), 14u);

  for (const auto& [name, expected] : expectedSchema()) {
    SCOPED_TRACE(name);
    const Table got = readTable(conn, name);
    EXPECT_EQ(got.columns, expected.columns);
    EXPECT_EQ(got.indexes, expected.indexes);
    EXPECT_EQ(got.foreignKeys, expected.foreignKeys);
  }

  const auto recorded = versions(Path());
  ASSERT_EQ(recorded.size(), 5u);
  for (std::int64_t v = 1; v <= 5; ++v) {
    ASSERT_TRUE(recorded.contains(v)) << v;
    EXPECT_EQ(recorded.at(v), recorded.at(1)) << "one migration, one time";
    EXPECT_GT(recorded.at(v), 1700000000);
  }
}

TEST_F(CommerceStoreTest, SecondMigrationChangesNothing) {
  Store store = OpenMigrated();
  // Distinct old times, so a migration that rewrote them could not pass by landing in the
  // same second.
  auto conn = rawConn(Path());
  execAll(conn, {"UPDATE commerce_migrations SET applied_at = 1000 + version",
                 "INSERT INTO commerce_inventory(stock_id, on_hand, updated_at) VALUES ('stock_1', 3, 5)"});
  const std::string before = dump(Path());
  ASSERT_TRUE(store.Migrate(kCtx));
  EXPECT_EQ(dump(Path()), before);
}

TEST_F(CommerceStoreTest, OlderFileKeepsItsRowsAndRecordedTimes) {
  {
    auto conn = rawConn(Path());
    execAll(conn, {
                      "CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
                      "INSERT INTO commerce_migrations VALUES (1, 111), (2, 222), (3, 333)",
                      "CREATE TABLE commerce_worker_leases (name TEXT PRIMARY KEY, holder TEXT NOT NULL, "
                      "expires_at INTEGER NOT NULL)",
                      "INSERT INTO commerce_worker_leases VALUES ('reconcile', 'worker-a', 77)",
                  });
  }
  Store store = OpenStore();
  EXPECT_EQ(store.CurrentSchema(kCtx).value(), 3);
  ASSERT_TRUE(store.Migrate(kCtx));
  EXPECT_TRUE(store.RequireCurrentSchema(kCtx));

  const auto recorded = versions(Path());
  EXPECT_EQ(recorded.at(1), 111);
  EXPECT_EQ(recorded.at(2), 222);
  EXPECT_EQ(recorded.at(3), 333);
  EXPECT_EQ(recorded.at(4), recorded.at(5));
  EXPECT_GT(recorded.at(4), 1700000000);

  auto conn = rawConn(Path());
  auto lease = conn.QueryRow<std::string, std::string, std::int64_t>("SELECT * FROM commerce_worker_leases");
  ASSERT_TRUE(lease && *lease);
  EXPECT_EQ(**lease, std::make_tuple(std::string("reconcile"), std::string("worker-a"), std::int64_t{77}));
}

TEST_F(CommerceStoreTest, AuditLogWithoutOrganizationGainsTheColumnAndItsIndex) {
  {
    auto conn = rawConn(Path());
    execAll(conn, {
                      "CREATE TABLE commerce_audit_events (id TEXT PRIMARY KEY, actor_user_id TEXT NOT NULL, "
                      "action TEXT NOT NULL, resource_type TEXT NOT NULL, resource_id TEXT NOT NULL, "
                      "summary TEXT NOT NULL, created_at INTEGER NOT NULL)",
                      "INSERT INTO commerce_audit_events VALUES ('audit_old_1', 'user_1', 'catalog.product.create', "
                      "'product', 'product_1', 'Created', 1700000000)",
                  });
  }
  Store store = OpenMigrated();
  auto conn = rawConn(Path());

  const Table got = readTable(conn, "commerce_audit_events");
  // The added column comes last and carries the default that filled the old rows.
  const std::vector<Column> wantColumns = {textKey("id"),          text("actor_user_id"),
                                           text("action"),         text("resource_type"),
                                           text("resource_id"),    text("summary"),
                                           integer("created_at"),  col("organization_id", "TEXT", true, 0, "''")};
  EXPECT_EQ(got.columns, wantColumns);
  EXPECT_EQ(got.indexes, expectedSchema().at("commerce_audit_events").indexes);

  auto org = conn.QueryRow<std::string>("SELECT organization_id FROM commerce_audit_events WHERE id='audit_old_1'");
  ASSERT_TRUE(org && *org);
  EXPECT_EQ(**org, "");
  EXPECT_TRUE(store.RequireCurrentSchema(kCtx));
}

TEST_F(CommerceStoreTest, NewerFileIsRefusedAndLeftUntouched) {
  {
    auto conn = rawConn(Path());
    execAll(conn, {"CREATE TABLE commerce_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
                   "INSERT INTO commerce_migrations VALUES (6, 1)"});
  }
  Store store = OpenStore();
  const std::string before = dump(Path());
  auto migrated = store.Migrate(kCtx);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().Message(), "commerce/sqlite: schema version 6 is newer than supported version 5");
  EXPECT_EQ(dump(Path()), before);
  auto required = store.RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "commerce/sqlite: schema version 6; run migration for version 5");
}

// A failure anywhere in the migration keeps nothing of it: not the tables created before
// the failing step, not the added audit column, not a version row.
TEST_F(CommerceStoreTest, FailingMigrationLeavesTheFileAsItWas) {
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
        oldAudit,
        "INSERT INTO commerce_audit_events VALUES ('audit_old_1', 'user_1', 'a', 'product', 'p', 's', 1)"},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path());
    std::filesystem::remove(Path() + "-wal");
    std::filesystem::remove(Path() + "-shm");
    {
      auto conn = rawConn(Path());
      execAll(conn, c.setup);
    }
    Store store = OpenStore();
    const std::string before = dump(Path());
    auto migrated = store.Migrate(kCtx);
    ASSERT_FALSE(migrated);
    EXPECT_THAT(migrated.error().Message(), HasSubstr(c.wantInError));
    EXPECT_EQ(dump(Path()), before);
    ASSERT_TRUE(store.Close());
  }
}

// ---- what the engine itself refuses ----

TEST_F(CommerceStoreTest, DatabaseRefusesBrokenRowsThroughTheStoreConnections) {
  Store store = OpenMigrated();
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
      {"UPDATE commerce_inventory SET reserved = 6 WHERE stock_id = 'variant_1'", SQLITE_CONSTRAINT_CHECK},
      {"UPDATE commerce_inventory SET reserved = -1 WHERE stock_id = 'variant_1'", SQLITE_CONSTRAINT_CHECK},
      {"UPDATE commerce_inventory SET on_hand = -1 WHERE stock_id = 'variant_1'", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO commerce_prices VALUES ('price_1', 'product_1', NULL, 2, x'7b7d', 1)", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO commerce_refunds VALUES ('refund_2', 'order_1', 'user_1', 'requested', NULL, 'pi_1', 0, "
       "'cad', 'duplicate', x'7b7d', 1, 1)",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO commerce_reservations VALUES ('order_1:2', 'order_1', 'variant_1', 0, 1, 2, NULL, NULL)",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO commerce_reservations VALUES ('order_1:3', 'order_1', 'no_stock', 1, 1, 2, NULL, NULL)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO commerce_reservations VALUES ('order_9:1', 'order_9', 'variant_1', 1, 1, 2, NULL, NULL)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO commerce_refunds VALUES ('refund_3', 'order_9', 'user_1', 'requested', NULL, 'pi_1', 1, "
       "'cad', 'duplicate', x'7b7d', 1, 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO commerce_variants VALUES ('variant_2', 'product_9', 'active', 1, x'7b7d', 1, 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO commerce_prices VALUES ('price_2', 'product_1', 'variant_9', 1, x'7b7d', 1)",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"DELETE FROM commerce_orders WHERE id = 'order_1'", SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO commerce_products VALUES ('product_2', 'widget', 'draft', 1, x'7b7d', 1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO commerce_orders VALUES ('order_2', 'org_1', 'user_1', 'pending', 'cs_1', NULL, NULL, x'7b7d', "
       "1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO commerce_customers VALUES ('org_2', 'user_1', 'cus_1', 1, 1)", SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO commerce_refunds VALUES ('refund_4', 'order_1', 'user_1', 'pending', 're_1', 'pi_1', 1, "
       "'cad', 'duplicate', x'7b7d', 1, 1)",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO commerce_audit_events(id, actor_user_id, action, resource_type, resource_id, summary, "
       "created_at) VALUES ('audit_1', 'u', 'a', 'product', 'p', 's', 1)",
       SQLITE_CONSTRAINT_NOTNULL},
  };
  for (const auto& c : cases) {
    auto done = store.DB().WithConn(kCtx, [&](base::sqlite::Conn& conn) { return conn.Exec(c.statement); });
    ASSERT_FALSE(done) << c.statement;
    EXPECT_TRUE(base::sqlite::HasCode(done.error(), c.code)) << c.statement << ": " << done.error().Message();
  }

  // Orders may leave the Checkout session unset more than once; events start without failure.
  auto more = store.DB().WithConn(kCtx, [](base::sqlite::Conn& conn) -> base::Result<std::string> {
    TM_TRY(conn.Exec("INSERT INTO commerce_orders VALUES ('order_3', 'o', 'u', 'pending', NULL, NULL, NULL, x'00', "
                     "1, 1), ('order_4', 'o', 'u', 'pending', NULL, NULL, NULL, x'00', 1, 1)"));
    TM_TRY(conn.Exec("INSERT INTO commerce_stripe_events(id, event_type, object_id, payload, received_at) "
                     "VALUES ('evt_1', 'checkout.session.completed', 'cs_1', x'7b7d', 1)"));
    auto failure = TM_TRY(conn.QueryRow<std::string>("SELECT failure FROM commerce_stripe_events"));
    return failure.value_or("<none>");
  });
  ASSERT_TRUE(more) << more.error().Message();
  EXPECT_EQ(*more, "");
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
