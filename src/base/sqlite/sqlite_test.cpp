/*
 * Tests for Conn: opening a database, binding values and reading them back with strict
 * storage-class checks, the one-statement rule of Exec, errors that carry SQLite's message and
 * extended code, stepping prepared statements, and interruption through a context. Each ConnTest
 * starts from a fresh database file in its own temporary directory, holding one table v with a
 * single untyped column. The roundTrip helper clears v, inserts one value and reads it back, so
 * every value check in these tests goes through a real store and load.
 */
#include "base/sqlite/sqlite.h"

#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace tavermoss::base::sqlite {
namespace {

using namespace std::chrono_literals;

// Never finishes by itself: counts without end until interrupted.
constexpr std::string_view kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

// Fixture shared by the Conn tests; conn_ is filled by SetUp, and the tests dereference it without
// checking.
class ConnTest : public ::testing::Test {
 protected:
  // A failed ASSERT here stops the test before its body runs, so the tests never see an empty
  // conn_.
  void SetUp() override {
    auto conn = Conn::Open(dir_ / "test.db", kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_.emplace(std::move(*conn));
    // Columns without a declared type keep whatever storage class is bound.
    ASSERT_TRUE(conn_->Exec("CREATE TABLE v(x)"));
  }

  // Stores value, then reads it back as T; also gives SQLite's typeof() of what was stored.
  template <class T, class V>
  std::pair<Result<T>, std::string> roundTrip(const V& value) {
    // Clearing first leaves exactly one row, so typeof() and the read below both see this value
    // and not an earlier one.
    EXPECT_TRUE(conn_->Exec("DELETE FROM v"));
    auto stored = conn_->Exec("INSERT INTO v(x) VALUES (?)", value);
    // A bind failure has no stored value to describe, so the type comes back empty.
    if (!stored) return {stored.error(), ""};
    auto type = conn_->QueryRow<std::string>("SELECT typeof(x) FROM v");
    // The outer check is that the query succeeded; the inner one is that a row came back.
    EXPECT_TRUE(type && *type);
    auto back = conn_->QueryRow<T>("SELECT x FROM v");
    // The storage class is still returned on a failed read, so callers can see what was stored.
    if (!back) return {back.error(), **type};
    EXPECT_TRUE(*back);
    return {std::move(**back), **type};
  }

  // Declared before conn_, so it is destroyed after it: the connection closes before its directory
  // is removed.
  testing::TempDir dir_;
  std::optional<Conn> conn_;
};

TEST_F(ConnTest, ValuesKeepTheirTypeAndValue) {
  // The int64 extremes show that no value is narrowed on the way in or out.
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                         std::numeric_limits<std::int64_t>::max()}) {
    auto [back, type] = roundTrip<std::int64_t>(v);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(type, "integer");
  }
  {
    auto [back, type] = roundTrip<double>(-2.5);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, -2.5);
    EXPECT_EQ(type, "real");
  }
  {
    // A bool has no storage class of its own and is stored as an integer.
    auto [back, type] = roundTrip<bool>(true);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back);
    EXPECT_EQ(type, "integer");
  }
  {
    // 4000000000 is above the int32 maximum of 2147483647 but fits in int64, so it is stored as an
    // integer and comes back unsigned.
    auto [back, type] = roundTrip<std::uint32_t>(std::uint32_t{4000000000U});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, 4000000000U);
  }
  // The empty text, the multibyte UTF-8 text and the 3-byte text with an inner NUL show that
  // lengths are passed explicitly, not found by scanning for a terminator.
  for (const std::string& text : {std::string(), std::string("h\xc3\xa9llo"), std::string("a\0b", 3)}) {
    auto [back, type] = roundTrip<std::string>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
    EXPECT_EQ(type, "text") << "an empty string must not become NULL";
  }
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 255, 0}}) {
    auto [back, type] = roundTrip<std::vector<std::uint8_t>>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(type, "blob") << "an empty blob must not become NULL";
  }
  {
    // Zero bytes in the middle and a high last byte check that the fixed-size array keeps all 32
    // bytes.
    std::array<std::uint8_t, 32> digest{};
    digest[0] = 1;
    digest[31] = 0xfe;
    auto [back, type] = roundTrip<std::array<std::uint8_t, 32>>(digest);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, digest);
    EXPECT_EQ(type, "blob");
  }
  {
    // A default string_view has no storage at all: still an empty text, not NULL.
    auto [text, textType] = roundTrip<std::string>(std::string_view());
    ASSERT_TRUE(text);
    EXPECT_EQ(textType, "text");
    // Wrapping the same empty view in Blob changes the storage class, not the empty value.
    auto [blob, blobType] = roundTrip<std::string>(Blob(std::string_view()));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blobType, "blob");
  }
  {
    // A blob may be read as std::string, so the bytes come back unchanged.
    auto [back, type] = roundTrip<std::string>(Blob(std::string_view("{\"a\":1}")));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "{\"a\":1}");
    EXPECT_EQ(type, "blob");
  }
  {
    auto [back, type] = roundTrip<std::optional<std::int64_t>>(std::optional<std::int64_t>(7));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, 7);
    EXPECT_EQ(type, "integer");
  }
  // Null, an empty optional and nullptr are three ways to bind SQL NULL; each must store "null"
  // and read back as an empty optional.
  for (int which = 0; which < 3; ++which) {
    auto [back, type] = which == 0   ? roundTrip<std::optional<std::string>>(Null)
                        : which == 1 ? roundTrip<std::optional<std::string>>(std::optional<std::string>())
                                     : roundTrip<std::optional<std::string>>(nullptr);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->has_value());
    EXPECT_EQ(type, "null");
  }
}

// The uint64 maximum, 18446744073709551615, is above the int64 maximum of 9223372036854775807, so
// binding it fails and nothing is inserted.
TEST_F(ConnTest, AnUnsignedValueBeyondInt64IsRefusedNotWrapped) {
  auto r = conn_->Exec("INSERT INTO v(x) VALUES (?)", std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("out of range"), std::string::npos);
  auto count = conn_->QueryRow<std::int64_t>("SELECT count(*) FROM v");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 0);
}

TEST_F(ConnTest, ReadsAreStrictAboutStorageClass) {
  // Each read of the wrong kind is an error, not a silent conversion.
  EXPECT_FALSE(conn_->QueryRow<std::int64_t>("SELECT NULL"));
  EXPECT_FALSE(conn_->QueryRow<std::string>("SELECT NULL"));
  EXPECT_FALSE(conn_->QueryRow<std::int64_t>("SELECT '12'"));
  EXPECT_FALSE(conn_->QueryRow<std::int64_t>("SELECT 1.5"));
  // 300 is above the int8 maximum of 127.
  EXPECT_FALSE(conn_->QueryRow<std::int8_t>("SELECT 300"));
  EXPECT_FALSE(conn_->QueryRow<std::uint32_t>("SELECT -1"));
  EXPECT_FALSE(conn_->QueryRow<std::string>("SELECT 12"));
  // The array length must match exactly: a 2-byte blob does not fill 3 bytes.
  EXPECT_FALSE((conn_->QueryRow<std::array<std::uint8_t, 3>>("SELECT x'0102'")));
  // Text of the right length is still not a blob.
  EXPECT_FALSE((conn_->QueryRow<std::array<std::uint8_t, 2>>("SELECT 'ab'")));
  // Reading fewer or more columns than the row has is a fault of the caller.
  EXPECT_FALSE(conn_->QueryRow<std::int64_t>("SELECT 1, 2"));
  EXPECT_FALSE((conn_->QueryRow<std::int64_t, std::int64_t>("SELECT 1")));

  // Integer 2 is read without error but gives false.
  auto flag = conn_->QueryRow<bool>("SELECT 2");
  ASSERT_TRUE(flag && *flag);
  EXPECT_FALSE(**flag) << "only 1 reads as true";
  // Unlike text to integer, reading an integer as double is allowed.
  auto real = conn_->QueryRow<double>("SELECT 3");
  ASSERT_TRUE(real && *real);
  EXPECT_EQ(**real, 3.0);

  // The error names the column alias, so the failing column can be found in a wide row.
  auto named = conn_->QueryRow<std::int64_t>("SELECT 'x' AS amount");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().Message().find("amount"), std::string::npos) << named.error().Message();
}

TEST_F(ConnTest, MismatchedArgumentsAndSecondStatementsAreRefused) {
  // One placeholder with no argument, then with two arguments: both counts are refused.
  EXPECT_FALSE(conn_->Exec("INSERT INTO v(x) VALUES (?)"));
  EXPECT_FALSE(conn_->Exec("INSERT INTO v(x) VALUES (?)", 1, 2));
  // Nothing runs when a second statement follows: not even the first.
  auto two = conn_->Exec("INSERT INTO v(x) VALUES (1); DROP TABLE v");
  ASSERT_FALSE(two);
  auto count = conn_->QueryRow<std::int64_t>("SELECT count(*) FROM v");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 0);
  // Separators and comments after the statement are fine.
  EXPECT_TRUE(conn_->Exec("INSERT INTO v(x) VALUES (1);  -- one row\n ; /* done */ "));
  // Only a comment means no statement at all, which is refused too.
  EXPECT_FALSE(conn_->Exec("  -- nothing "));
}

TEST_F(ConnTest, SqliteFailuresCarryTheirMessageAndExtendedCode) {
  ASSERT_TRUE(conn_->Exec("CREATE TABLE u(name TEXT UNIQUE)"));
  ASSERT_TRUE(conn_->Exec("INSERT INTO u VALUES (?)", "ada"));
  auto dup = conn_->Exec("INSERT INTO u VALUES (?)", "ada");
  ASSERT_FALSE(dup);
  // The text is SQLite's own message, with no prefix added.
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: u.name");
  EXPECT_EQ(ExtendedCode(dup.error()), kConstraintUnique);
  EXPECT_TRUE(HasCode(dup.error(), kConstraintUnique));
  // HasCode also matches the primary code kConstraint that the extended code kConstraintUnique
  // belongs to, but not a sibling extended code.
  EXPECT_TRUE(HasCode(dup.error(), kConstraint));
  EXPECT_FALSE(HasCode(dup.error(), kConstraintPrimaryKey));
  EXPECT_FALSE(HasCode(dup.error(), kBusy));
  // Found again through a wrap.
  EXPECT_TRUE(HasCode(Wrap(dup.error(), "store: save"), kConstraintUnique));
  EXPECT_FALSE(HasCode(Error::New("other"), kConstraint));

  auto syntax = conn_->Exec("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(HasCode(syntax.error(), kError));
  EXPECT_NE(syntax.error().Message().find("syntax error"), std::string::npos);

  // RAISE(ABORT, ...) turns the trigger's message into the error message, under the trigger
  // constraint code.
  ASSERT_TRUE(
      conn_->Exec("CREATE TRIGGER no_bob BEFORE INSERT ON u WHEN NEW.name='bob' "
                  "BEGIN SELECT RAISE(ABORT, 'bob is not welcome'); END"));
  auto raised = conn_->Exec("INSERT INTO u VALUES ('bob')");
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().Message(), "bob is not welcome");
  EXPECT_TRUE(HasCode(raised.error(), kConstraintTrigger));
}

TEST_F(ConnTest, StatementsRebindAfterResetAndCountChanges) {
  auto insert = conn_->Prepare("INSERT INTO v(x) VALUES (?)");
  ASSERT_TRUE(insert);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(insert->BindAll(i));
    auto step = insert->Step();
    ASSERT_TRUE(step);
    // An INSERT produces no row, so its one step ends in Done.
    EXPECT_EQ(*step, StepResult::Done);
    insert->Reset();
  }
  // Reset clears bindings: a run without binding stores NULL.
  ASSERT_TRUE(insert->Run());
  // Changes counts the rows of the last statement only: here the one NULL row.
  EXPECT_EQ(conn_->Changes(), 1);

  ASSERT_TRUE(conn_->Exec("UPDATE v SET x = x * 10 WHERE x IS NOT NULL"));
  // Rows 1, 2 and 3 become 10, 20 and 30; the NULL row is skipped, so 3.
  EXPECT_EQ(conn_->Changes(), 3);

  auto rows = conn_->Query<std::optional<std::int64_t>, std::string>("SELECT x, typeof(x) FROM v ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4U);
  EXPECT_EQ(std::get<0>((*rows)[0]), 10);
  EXPECT_EQ(std::get<0>((*rows)[2]), 30);
  EXPECT_EQ(std::get<0>((*rows)[3]), std::nullopt);
  EXPECT_EQ(std::get<1>((*rows)[3]), "null");

  // No matching row is a success with an empty optional, not an error.
  auto none = conn_->QueryRow<std::int64_t>("SELECT x FROM v WHERE x = ?", 999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Rows above 15 are 20 and 30, in that order, then the statement is done.
  auto stmt = conn_->Prepare("SELECT x FROM v WHERE x > ? ORDER BY x");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->BindAll(15));
  ASSERT_EQ(*stmt->Step(), StepResult::Row);
  EXPECT_EQ(stmt->Int64(0), 20);
  EXPECT_FALSE(stmt->IsNull(0));
  ASSERT_EQ(*stmt->Step(), StepResult::Row);
  EXPECT_EQ(stmt->Int64(0), 30);
  EXPECT_EQ(*stmt->Step(), StepResult::Done);
}

TEST_F(ConnTest, WriteWithReturningReportsAFailureAfterItsFirstRow) {
  // A deferred foreign key is checked when the statement's own transaction commits, after
  // the returned row has been produced: reading only that row must not hide the failure.
  ASSERT_TRUE(conn_->Exec("PRAGMA foreign_keys=ON"));
  ASSERT_TRUE(conn_->Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(conn_->Exec("CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  // QueryRow has to run the statement to completion after its first row, or the commit-time
  // foreign key failure would go unseen.
  auto r = conn_->QueryRow<std::int64_t>("INSERT INTO child(pid) VALUES (?) RETURNING pid", 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasCode(r.error(), kConstraintForeignKey)) << r.error().Message();
  // The failed insert leaves no row behind.
  auto left = conn_->QueryRow<std::int64_t>("SELECT count(*) FROM child");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, 0);

  ASSERT_TRUE(conn_->Exec("INSERT INTO parent(id) VALUES (5)"));
  auto ok = conn_->QueryRow<std::int64_t>("INSERT INTO child(pid) VALUES (?) RETURNING pid", 5);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, 5);
}

TEST_F(ConnTest, CancellingTheContextInterruptsARunningQuery) {
  // WithCancel gives the context and the handle that ends it.
  auto [ctx, stop] = Context::Background().WithCancel();
  conn_->SetContext(ctx);
  // The jthread joins when it goes out of scope, so the stop request never outlives the test.
  std::jthread canceller([stop = stop]() mutable {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // The endless query can only end by interruption; the stop comes after 50 ms.
  auto r = conn_->QueryRow<std::int64_t>(kEndlessQuery);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  // The message states both the SQLite interruption and the context's reason.
  EXPECT_EQ(r.error().Message(), "sqlite: interrupted: context canceled");

  // The ended context refuses new statements outright, even short ones.
  auto after = conn_->Exec("INSERT INTO v(x) VALUES (1)");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrCanceled));

  // Without it the connection works as before.
  conn_->SetContext(std::nullopt);
  EXPECT_TRUE(conn_->Exec("INSERT INTO v(x) VALUES (1)"));
}

TEST_F(ConnTest, ADeadlineInterruptsARunningQuery) {
  conn_->SetContext(Context::Background().WithTimeout(50ms));
  auto r = conn_->QueryRow<std::int64_t>(kEndlessQuery);
  ASSERT_FALSE(r);
  // A deadline reports ErrDeadlineExceeded and is told apart from a cancel.
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(ErrCanceled));
}

TEST(Conn, OpenFailureIsReported) {
  testing::TempDir dir;
  // Without kOpenCreate, a file that does not exist cannot be opened.
  auto missing = Conn::Open(dir / "absent.db", kOpenReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasCode(missing.error(), kCantOpen));
  // A path with an embedded NUL is refused rather than cut short at the NUL.
  auto withNul = Conn::Open(std::string(dir / "a") + std::string("\0b", 2), kOpenReadWrite | kOpenCreate);
  EXPECT_FALSE(withNul);
}

}  // namespace
}  // namespace tavermoss::base::sqlite
