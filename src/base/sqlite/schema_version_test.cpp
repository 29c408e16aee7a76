/*
 * Tests version reading and recording against a file database opened through a pool. Each test
 * builds its own store_migrations table, or leaves it out, with raw SQL through exec. It then
 * checks ReadSchemaVersion or RecordSchemaVersions, running the write inside an immediate
 * transaction.
 */
#include "base/sqlite/schema_version.h"

#include "base/sqlite/open.h"
#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

namespace tavermoss::base::sqlite {
namespace {

constexpr std::string_view kTable = "store_migrations";
constexpr std::string_view kCreate =
    "CREATE TABLE store_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)";

class SchemaVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions o;
    o.create = true;
    auto pool = OpenDatabase(dir_ / "versions.db", o);
    ASSERT_TRUE(pool) << pool.error().cause.Message();
    // Held in an optional because the pool only exists once opening has succeeded in SetUp.
    pool_.emplace(std::move(*pool));
  }

  void exec(std::string_view sql) {
    auto r = pool_->WithConn(ctx_, [&](Conn& c) { return c.Exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  Result<std::int64_t> version(std::string_view table = kTable) {
    return pool_->WithConn(ctx_, [&](Conn& c) { return ReadSchemaVersion(c, table); });
  }

  // A failed read is reported and yields an empty list.
  std::vector<std::tuple<std::int64_t, std::int64_t>> rows() {
    auto r = pool_->WithConn(ctx_, [](Conn& c) {
      return c.Query<std::int64_t, std::int64_t>("SELECT version, applied_at FROM store_migrations ORDER BY version");
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<std::tuple<std::int64_t, std::int64_t>>{};
  }

  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::optional<Pool> pool_;
};

TEST_F(SchemaVersionTest, AbsentOrEmptyTableIsVersionZero) {
  EXPECT_EQ(version().value(), 0);
  exec(kCreate);
  EXPECT_EQ(version().value(), 0);
  // Another store's table says nothing about this one.
  exec("INSERT INTO store_migrations VALUES (4, 1)");
  // Reading the absent other_migrations table gives 0, even though store_migrations holds version
  // 4.
  EXPECT_EQ(version("other_migrations").value(), 0);
}

TEST_F(SchemaVersionTest, HighestRecordedVersionWins) {
  exec(kCreate);
  // The versions are inserted out of order, so the result must come from MAX rather than the last
  // row.
  exec("INSERT INTO store_migrations VALUES (1, 10), (7, 70), (3, 30)");
  EXPECT_EQ(version().value(), 7);
  auto inTx = pool_->WithTransaction(ctx_, Begin::Immediate, [](Tx& tx) { return ReadSchemaVersion(tx, kTable); });
  ASSERT_TRUE(inTx) << inTx.error().Message();
  EXPECT_EQ(*inTx, 7);
}

TEST_F(SchemaVersionTest, AVersionThatIsNotAnIntegerIsAFailureNotAVersion) {
  exec("CREATE TABLE store_migrations (version TEXT, applied_at INTEGER)");
  // MAX over a TEXT column returns 'five' as text, which the strict integer read refuses.
  exec("INSERT INTO store_migrations VALUES ('five', 1)");
  EXPECT_FALSE(version());
}

TEST_F(SchemaVersionTest, ATableNameIsOneIdentifier) {
  exec("CREATE TABLE \"odd \"\"name\" (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
  exec("INSERT INTO \"odd \"\"name\" VALUES (2, 1)");
  // The embedded quote must be doubled for the lookup to reach the table created above.
  EXPECT_EQ(version("odd \"name").value(), 2);
}

TEST_F(SchemaVersionTest, RecordingKeepsTheFirstTimeOfEveryVersion) {
  exec(kCreate);
  exec("INSERT INTO store_migrations VALUES (1, 111), (2, 222)");
  auto recorded =
      pool_->WithTransaction(ctx_, Begin::Immediate, [](Tx& tx) { return RecordSchemaVersions(tx, kTable, 4, 1000); });
  ASSERT_TRUE(recorded) << recorded.error().Message();
  using R = std::tuple<std::int64_t, std::int64_t>;
  // Versions 1 and 2 keep 111 and 222, while only the new versions 3 and 4 take 1000.
  EXPECT_EQ(rows(), (std::vector<R>{{1, 111}, {2, 222}, {3, 1000}, {4, 1000}}));
}

TEST_F(SchemaVersionTest, ARefusedVersionRowIsReturned) {
  exec(kCreate);
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON store_migrations WHEN NEW.version = 2 "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  auto recorded =
      pool_->WithTransaction(ctx_, Begin::Immediate, [](Tx& tx) { return RecordSchemaVersions(tx, kTable, 3, 1000); });
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().Message(), "injected failure");
  // No rows remain, not even version 1, so the transaction was rolled back as a whole.
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace tavermoss::base::sqlite
