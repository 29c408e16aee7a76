// The statements a connection keeps: each text parsed once, every use starting from a
// rewound, unbound statement, the number kept bounded, and nothing kept past Close.
#include "base/sqlite/sqlite.h"

#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tavermoss::base::sqlite {
namespace {

class StmtCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Conn::Open(dir_ / "cache.db", kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->Exec("CREATE TABLE v(x)"));
    ASSERT_TRUE(conn_->Exec("INSERT INTO v(x) VALUES (1), (2), (3)"));
  }

  // The text of every statement prepared on the connection, kept or in use.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn_->Handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn_->Handle(), s)) {
      out.emplace_back(sqlite3_sql(s));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A statement the test keeps for a while.
  std::optional<Stmt> hold(const std::string& sql) {
    auto stmt = conn_->Prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().Message();
    if (!stmt) return std::nullopt;
    return std::move(*stmt);
  }

  std::size_t countOf(const std::string& sql) const {
    const auto all = statements();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), sql));
  }

  testing::TempDir dir_;
  std::optional<Conn> conn_;
};

TEST_F(StmtCacheTest, EachTextIsPreparedOnceWhateverTheCall) {
  const std::string select = "SELECT x FROM v WHERE x >= ? ORDER BY x";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(conn_->Exec("UPDATE v SET x = x WHERE x = ?", i));
    auto one = conn_->QueryRow<std::int64_t>(select, 2);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(**one, 2);
    auto all = conn_->Query<std::int64_t>(select, 1);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::int64_t>{1, 2, 3}));
    auto stmt = conn_->Prepare(select);
    ASSERT_TRUE(stmt);
  }
  EXPECT_EQ(countOf(select), 1u);
  EXPECT_EQ(countOf("UPDATE v SET x = x WHERE x = ?"), 1u);
  // A transaction's statements are kept the same way.
  ASSERT_TRUE(conn_->Exec("BEGIN"));
  Tx tx(*conn_);
  ASSERT_TRUE(tx.QueryRow<std::int64_t>(select, 3));
  ASSERT_TRUE(conn_->Exec("COMMIT"));
  EXPECT_EQ(countOf(select), 1u);
}

TEST_F(StmtCacheTest, AStatementComesBackRewoundAndUnbound) {
  // Read only the first of three rows: a statement left where it stopped would still hold
  // its read of v, and the table could not be dropped.
  auto first = conn_->QueryRow<std::int64_t>("SELECT x FROM v ORDER BY x");
  ASSERT_TRUE(first && *first);
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn_->Handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn_->Handle(), s)) {
    EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
  }

  // A value bound for one use does not reach the next: unbound, the parameter is NULL.
  ASSERT_TRUE(conn_->Exec("INSERT INTO v(x) VALUES (?)", 42));
  {
    auto again = conn_->Prepare("INSERT INTO v(x) VALUES (?)");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->Run());
  }
  auto nulls = conn_->QueryRow<std::int64_t>("SELECT COUNT(*) FROM v WHERE x IS NULL");
  ASSERT_TRUE(nulls && *nulls);
  EXPECT_EQ(**nulls, 1);

  // A statement that failed is as good as new at its next use.
  ASSERT_TRUE(conn_->Exec("CREATE UNIQUE INDEX v_x ON v(x)"));
  EXPECT_FALSE(conn_->Exec("INSERT INTO v(x) VALUES (?)", 42));
  EXPECT_TRUE(conn_->Exec("INSERT INTO v(x) VALUES (?)", 43));

  EXPECT_TRUE(conn_->Exec("DROP TABLE v"));
}

TEST_F(StmtCacheTest, ATextInUseGetsAStatementOfItsOwn) {
  const std::string select = "SELECT x FROM v ORDER BY x";
  std::optional<Stmt> held = hold(select);
  ASSERT_TRUE(held);
  ASSERT_EQ(*held->Step(), StepResult::Row);
  EXPECT_EQ(held->Int64(0), 1);

  auto all = conn_->Query<std::int64_t>(select);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::int64_t>{1, 2, 3}));
  // The held statement went on where it was.
  ASSERT_EQ(*held->Step(), StepResult::Row);
  EXPECT_EQ(held->Int64(0), 2);

  held.reset();
  EXPECT_EQ(countOf(select), 1u);
  auto again = conn_->Query<std::int64_t>(select);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
}

TEST_F(StmtCacheTest, AtMostTheCapacityIsKeptAndTheLeastRecentlyUsedGoesFirst) {
  auto text = [](std::size_t i) { return "SELECT " + std::to_string(i); };
  const std::size_t n = kStatementCacheCapacity + 5;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(conn_->QueryRow<std::int64_t>(text(i)));
    // The first text stays in use all along, so it is never the least recent.
    ASSERT_TRUE(conn_->QueryRow<std::int64_t>(text(0)));
  }
  const auto kept = statements();
  EXPECT_EQ(kept.size(), kStatementCacheCapacity);
  EXPECT_EQ(countOf(text(0)), 1u);
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_EQ(countOf(text(i)), 0u) << text(i);
  for (std::size_t i = n - 5; i < n; ++i) EXPECT_EQ(countOf(text(i)), 1u) << text(i);
}

TEST_F(StmtCacheTest, AChangedTableIsSeenThroughAKeptStatement) {
  const std::string select = "SELECT * FROM v ORDER BY 1 LIMIT 1";
  ASSERT_TRUE(conn_->QueryRow<std::int64_t>(select));
  // Changed by another connection: the kept statement is prepared again when it runs.
  {
    auto other = Conn::Open(dir_ / "cache.db", kOpenReadWrite);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec("ALTER TABLE v ADD COLUMN y TEXT DEFAULT 'new'"));
  }
  auto row = conn_->QueryRow<std::int64_t, std::string>(select);
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().Message());
  EXPECT_EQ(std::get<1>(**row), "new");
}

TEST_F(StmtCacheTest, CloseLetsGoOfEveryKeptStatement) {
  ASSERT_TRUE(conn_->QueryRow<std::int64_t>("SELECT COUNT(*) FROM v"));
  ASSERT_FALSE(statements().empty());
  EXPECT_TRUE(conn_->Close());
}

TEST_F(StmtCacheTest, CloseWithAStatementInUseFailsAndTheStatementEndsSafely) {
  std::optional<Stmt> held = hold("SELECT x FROM v");
  ASSERT_TRUE(held);
  ASSERT_TRUE(conn_->QueryRow<std::int64_t>("SELECT COUNT(*) FROM v"));
  auto closed = conn_->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(HasCode(closed.error(), kBusy)) << closed.error().Message();
  // The connection is gone once its last statement is; the sanitizers see any misstep.
  held.reset();
  EXPECT_TRUE(conn_->Prepare("SELECT 1").error().Is(ErrClosed));
}

}  // namespace
}  // namespace tavermoss::base::sqlite
