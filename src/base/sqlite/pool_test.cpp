/*
 * Tests Pool through files made by OpenDatabase: transactions that commit or roll back,
 * cancellation that interrupts a running statement, per-thread readers, the cap on leased
 * connections, Close, and the settings every connection carries. Most tests use the PoolTest
 * fixture, whose pool has two connections and a table t with unique names, so two Acquire calls
 * take every connection. Reader tests run their reads on a new thread that turned UseOwnReaders
 * on, and tell connections apart by their SQLite handle.
 */
#include "base/sqlite/pool.h"

#include "base/sqlite/open.h"
#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavermoss::base::sqlite {
namespace {

using namespace std::chrono_literals;

// An error code of the test's own, so a check can tell fn's own failure apart from any error the
// pool or the database could give.
constexpr ErrorCode ErrRefused{"test: refused"};

// The recursive query has no bound and never finishes by itself, so the only way it ends is the
// context's cancellation interrupting it.
constexpr std::string_view kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

// Goes through OpenDatabase with create on, since Pool::Open refuses a missing file; it aborts on
// failure because no test can go on without its pool.
Pool mustOpen(const std::string& path, PoolOptions options = {}) {
  OpenOptions o;
  o.create = true;
  o.pool = options;
  auto pool = OpenDatabase(path, o);
  if (!pool) {
    ADD_FAILURE() << pool.error().cause.Message();
    std::abort();
  }
  return std::move(*pool);
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two connections, so two Acquire calls exhaust the pool; the tests on waiting and on the cap
    // rely on that number.
    pool_.emplace(mustOpen(path_, PoolOptions{.size = 2}));
    ASSERT_TRUE(pool_->WithConn(ctx_, [](Conn& c) { return c.Exec("CREATE TABLE t(name TEXT NOT NULL UNIQUE)"); }));
  }

  // A failed read is recorded and then gives an empty list, so it also shows up as a mismatch in
  // the caller's comparison.
  std::vector<std::string> names() {
    auto rows = pool_->WithConn(ctx_, [](Conn& c) { return c.Query<std::string>("SELECT name FROM t ORDER BY name"); });
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<std::string>{};
  }

  testing::TempDir dir_;
  // Declared after dir_, so members are initialized in that order and dir_ exists when the path is
  // built from it.
  std::string path_ = dir_ / "pool.db";
  Context ctx_ = Context::Background();
  // Optional because Pool has no default constructor; SetUp fills it in.
  std::optional<Pool> pool_;
};

TEST_F(PoolTest, TransactionCommitsWhenFnSucceeds) {
  auto r = pool_->WithTransaction(ctx_, Begin::Immediate, [](Tx& tx) -> Result<std::int64_t> {
    TM_TRY(tx.Exec("INSERT INTO t(name) VALUES (?), (?)", "a", "b"));
    // Changes counts the rows of the last statement: one INSERT of two rows gives 2.
    return tx.Changes();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PoolTest, TransactionRollsBackOnEveryFailure) {
  ASSERT_TRUE(pool_->WithConn(ctx_, [](Conn& c) {
    return c.Exec(
        "CREATE TRIGGER no_bad BEFORE INSERT ON t WHEN NEW.name='bad' "
        "BEGIN SELECT RAISE(ABORT, 'bad names are refused'); END");
  }));

  // fn reports an error of its own after a successful write.
  auto own = pool_->WithTransaction(ctx_, Begin::Deferred, [](Tx& tx) -> Result<void> {
    TM_TRY(tx.Exec("INSERT INTO t(name) VALUES ('kept?')"));
    // fn fails after its insert succeeded, so WithTransaction must roll back and 'kept?' never
    // appears.
    return ErrRefused;
  });
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(ErrRefused));

  // A statement fails inside the database: the trigger aborts it.
  auto raised = pool_->WithTransaction(ctx_, Begin::Immediate, [](Tx& tx) -> Result<void> {
    TM_TRY(tx.Exec("INSERT INTO t(name) VALUES ('first')"));
    TM_TRY(tx.Exec("INSERT INTO t(name) VALUES ('bad')"));
    return Ok();
  });
  ASSERT_FALSE(raised);
  // The message is the trigger's RAISE text, passed through unchanged.
  EXPECT_EQ(raised.error().Message(), "bad names are refused");
  EXPECT_TRUE(HasCode(raised.error(), kConstraintTrigger));

  // A unique violation, the database's own error unchanged.
  ASSERT_TRUE(pool_->WithConn(ctx_, [](Conn& c) { return c.Exec("INSERT INTO t(name) VALUES ('dup')"); }));
  auto dup = pool_->WithTransaction(ctx_, Begin::Immediate, [](Tx& tx) -> Result<void> {
    TM_TRY(tx.Exec("INSERT INTO t(name) VALUES ('second')"));
    return tx.Exec("INSERT INTO t(name) VALUES ('dup')");
  });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(HasCode(dup.error(), kConstraintUnique));

  // 'kept?', 'first' and 'second' were each rolled back; only 'dup', inserted outside any
  // transaction, remains.
  EXPECT_EQ(names(), std::vector<std::string>{"dup"});
  // Every connection went back clean: none is left inside a transaction.
  auto a = pool_->Acquire(ctx_);
  auto b = pool_->Acquire(ctx_);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->InTransaction());
  EXPECT_FALSE((*b)->InTransaction());
}

TEST_F(PoolTest, ACommitRefusedWhenTheContextEndedDuringFn) {
  // The stop is requested inside fn after its write succeeded and fn still returns Ok, so only the
  // commit, which runs under ctx, can catch it.
  auto [ctx, stop] = ctx_.WithCancel();
  auto r = pool_->WithTransaction(ctx, Begin::Immediate, [&stop = stop](Tx& tx) -> Result<void> {
    TM_TRY(tx.Exec("INSERT INTO t(name) VALUES ('late')"));
    stop.request_stop();
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_TRUE(names().empty());
}

TEST_F(PoolTest, CancellingInterruptsATransactionAndRollsItBack) {
  auto [ctx, stop] = ctx_.WithCancel();
  // Cancels after 50 ms, while the endless query is running, so the cancellation must interrupt a
  // statement under way rather than one about to begin.
  std::jthread canceller([stop = stop]() mutable {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto r = pool_->WithTransaction(ctx, Begin::Immediate, [](Tx& tx) -> Result<void> {
    TM_TRY(tx.Exec("INSERT INTO t(name) VALUES ('before the long query')"));
    TM_TRY(tx.QueryRow<std::int64_t>(kEndlessQuery));
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_TRUE(names().empty());
  // The write lock was given back: another immediate transaction gets it at once.
  EXPECT_TRUE(pool_->WithTransaction(ctx_, Begin::Immediate,
                                     [](Tx& tx) { return tx.Exec("INSERT INTO t(name) VALUES ('after')"); }));
}

TEST_F(PoolTest, ATransactionLeftOpenIsRolledBackWhenTheConnectionReturns) {
  // WithConn manages no transaction; the BEGIN left open here is rolled back when the lease
  // returns the connection, so 'abandoned' is gone.
  ASSERT_TRUE(pool_->WithConn(ctx_, [](Conn& c) -> Result<void> {
    TM_TRY(c.Exec("BEGIN"));
    return c.Exec("INSERT INTO t(name) VALUES ('abandoned')");
  }));
  EXPECT_TRUE(names().empty());
}

// Runs fn on a thread of its own that reads through its own connections.
template <class F>
void onReaderThread(F fn) {
  // The thread captures fn by reference, which holds because it is joined before onReaderThread
  // returns.
  std::thread t([&] {
    // UseOwnReaders applies to the calling thread only, so it is turned on inside the new thread
    // and the test's own thread keeps pooled reads.
    UseOwnReaders(true);
    fn();
  });
  t.join();
}

// The handle's address identifies a connection: two reads on the same SQLite connection give equal
// values.
std::intptr_t handleOf(Conn& c) { return reinterpret_cast<std::intptr_t>(c.Handle()); }

TEST_F(PoolTest, ReadsElsewhereUseThePoolsConnections) {
  ASSERT_TRUE(pool_->WithConn(ctx_, [](Conn& c) { return c.Exec("INSERT INTO t(name) VALUES ('a')"); }));
  // This thread did not turn its own readers on: the read is a pooled one, and writes work.
  auto wrote = pool_->WithReader(ctx_, [](Conn& c) { return c.Exec("INSERT INTO t(name) VALUES ('b')"); });
  EXPECT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(pool_->OwnReaders(), 0);
}

TEST_F(PoolTest, AnOwnReaderNeverWaitsForThePoolAndCannotWrite) {
  ASSERT_TRUE(pool_->WithConn(ctx_, [](Conn& c) { return c.Exec("INSERT INTO t(name) VALUES ('a')"); }));
  // Every pooled connection is taken, one of them inside a write transaction.
  auto first = pool_->Acquire(ctx_);
  auto second = pool_->Acquire(ctx_);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE((*first)->Exec("INSERT INTO t(name) VALUES ('uncommitted')"));

  onReaderThread([&] {
    auto names =
        pool_->WithReader(ctx_, [](Conn& c) { return c.Query<std::string>("SELECT name FROM t ORDER BY name"); });
    ASSERT_TRUE(names) << names.error().Message();
    // Only 'a': the reader sees the last committed state, not the row the open transaction
    // inserted.
    EXPECT_EQ(*names, (std::vector<std::string>{"a"}));
    auto wrote = pool_->WithReader(ctx_, [](Conn& c) { return c.Exec("INSERT INTO t(name) VALUES ('b')"); });
    ASSERT_FALSE(wrote);
    // The thread's own connection is read-only, so the insert fails with SQLITE_READONLY instead
    // of waiting.
    EXPECT_TRUE(HasCode(wrote.error(), SQLITE_READONLY)) << wrote.error().Message();
  });

  // Committed, the write is what the next read sees.
  ASSERT_TRUE((*first)->Exec("COMMIT"));
  // A new thread, hence a new reader, which sees 'a' and the now-committed row: a count of 2.
  onReaderThread([&] {
    auto count = pool_->WithReader(ctx_, [](Conn& c) { return c.QueryRow<std::int64_t>("SELECT count(*) FROM t"); });
    ASSERT_TRUE(count) << count.error().Message();
    EXPECT_EQ(**count, 2);
  });
}

// Reads on one thread share one reader; a second thread gets another, and the pool's count of
// readers goes 1, 2, back to 1 when the inner thread ends, then 0.
TEST_F(PoolTest, EachThreadKeepsOneReaderUntilItEnds) {
  std::intptr_t firstRead = 0;
  std::intptr_t secondRead = 0;
  std::intptr_t otherThread = 0;
  onReaderThread([&] {
    ASSERT_TRUE(pool_->WithReader(ctx_, [&](Conn& c) -> Result<void> {
      firstRead = handleOf(c);
      return Ok();
    }));
    ASSERT_TRUE(pool_->WithReader(ctx_, [&](Conn& c) -> Result<void> {
      secondRead = handleOf(c);
      return Ok();
    }));
    EXPECT_EQ(pool_->OwnReaders(), 1);
    onReaderThread([&] {
      ASSERT_TRUE(pool_->WithReader(ctx_, [&](Conn& c) -> Result<void> {
        otherThread = handleOf(c);
        return Ok();
      }));
      EXPECT_EQ(pool_->OwnReaders(), 2);
    });
    // The inner thread ended and gave its reader back.
    EXPECT_EQ(pool_->OwnReaders(), 1);
  });
  EXPECT_EQ(firstRead, secondRead);
  EXPECT_NE(firstRead, otherThread);
  EXPECT_EQ(pool_->OwnReaders(), 0);
}

TEST_F(PoolTest, AnOwnReaderEndsWithItsPool) {
  std::atomic<bool> read{false};
  std::atomic<bool> closed{false};
  // Written by the thread and read only after join, which orders the two.
  std::optional<Result<std::int64_t>> afterClose;
  std::thread t([&] {
    UseOwnReaders(true);
    ASSERT_TRUE(pool_->WithReader(ctx_, [](Conn& c) { return c.QueryRow<std::int64_t>("SELECT 1"); }));
    read = true;
    while (!closed) std::this_thread::yield();
    // The thread still has the reader it opened before the close, yet this read must fail with
    // ErrClosed.
    afterClose = pool_->WithReader(ctx_, [](Conn& c) -> Result<std::int64_t> {
      auto one = TM_TRY(c.QueryRow<std::int64_t>("SELECT 1"));
      return one.value_or(0);
    });
  });
  while (!read) std::this_thread::yield();
  EXPECT_EQ(pool_->OwnReaders(), 1);
  ASSERT_TRUE(pool_->Close());
  closed = true;
  t.join();
  ASSERT_TRUE(afterClose.has_value());
  ASSERT_FALSE(*afterClose);
  EXPECT_TRUE(afterClose->error().Is(ErrClosed)) << afterClose->error().Message();
}

TEST_F(PoolTest, AnOwnReaderStopsAtTheEndOfItsContext) {
  onReaderThread([&] {
    auto [ctx, cancel] = ctx_.WithCancel();
    // The context ends before the thread's first read, so the check happens before any reader is
    // used.
    cancel.request_stop();
    auto r = pool_->WithReader(ctx, [](Conn& c) { return c.QueryRow<std::int64_t>("SELECT 1"); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  });
}

TEST(PoolLocking, ImmediateTakesTheWriteLockAtBeginDeferredAtFirstWrite) {
  testing::TempDir dir;
  const std::string path = dir / "locks.db";
  // Two stores on one file, each with its own pool; the second gives up quickly.
  Pool holder = mustOpen(path);
  // Two pools on one file stand for two stores; the 50 ms busy time-out makes the expected kBusy
  // failures arrive in 50 ms instead of the default 5000.
  Pool other = mustOpen(path, PoolOptions{.busyTimeout = 50ms});
  const Context ctx = Context::Background();
  ASSERT_TRUE(holder.WithConn(ctx, [](Conn& c) { return c.Exec("CREATE TABLE t(x)"); }));

  auto write = [](Tx& tx) { return tx.Exec("INSERT INTO t(x) VALUES (1)"); };
  auto read = [](Tx& tx) -> Result<std::int64_t> {
    auto n = TM_TRY(tx.QueryRow<std::int64_t>("SELECT count(*) FROM t"));
    return n.value_or(-1);
  };

  // The calls on other run on this same thread while holder's immediate transaction holds the
  // write lock.
  auto held = holder.WithTransaction(ctx, Begin::Immediate, [&](Tx& tx) -> Result<void> {
    // The lock is held before this transaction has written anything.
    auto immediate = other.WithTransaction(ctx, Begin::Immediate, read);
    EXPECT_FALSE(immediate);
    if (!immediate) {
      EXPECT_TRUE(HasCode(immediate.error(), kBusy)) << immediate.error().Message();
    }
    // A deferred transaction only reading is not blocked (write-ahead log)...
    auto reader = other.WithTransaction(ctx, Begin::Deferred, read);
    EXPECT_TRUE(reader);
    // ...and waits for the lock only at its first write.
    auto writer = other.WithTransaction(ctx, Begin::Deferred, write);
    EXPECT_FALSE(writer);
    if (!writer) {
      EXPECT_TRUE(HasCode(writer.error(), kBusy));
    }
    // holder writes last, so its row is one of the two counted at the end.
    return write(tx);
  });
  ASSERT_TRUE(held) << held.error().Message();

  // A deferred transaction that has only read holds no write lock: a writer passes.
  auto reading = holder.WithTransaction(ctx, Begin::Deferred, [&](Tx& tx) -> Result<void> {
    TM_TRY(read(tx));
    // other's immediate write commits while holder's deferred transaction is open, having only
    // read; this is the second row.
    return other.WithTransaction(ctx, Begin::Immediate, write);
  });
  EXPECT_TRUE(reading) << reading.error().Message();

  auto count = other.WithConn(ctx, [](Conn& c) { return c.QueryRow<std::int64_t>("SELECT count(*) FROM t"); });
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 2);
}

TEST_F(PoolTest, HandsOutAtMostNConnectionsAndAWaitEndsWithTheContext) {
  auto first = pool_->Acquire(ctx_);
  auto second = pool_->Acquire(ctx_);
  ASSERT_TRUE(first && second);

  // Both connections are leased, so this wait can only end through the 50 ms deadline.
  auto timedOut = pool_->Acquire(ctx_.WithTimeout(50ms));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrDeadlineExceeded)) << timedOut.error().Message();

  auto [ctx, stop] = ctx_.WithCancel();
  std::jthread canceller([stop = stop]() mutable {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto cancelled = pool_->Acquire(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled)) << cancelled.error().Message();

  // A waiter with no end gets the first connection given back, and nothing before.
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto lease = pool_->Acquire(ctx_);
    got = static_cast<bool>(lease);
  });
  while (pool_->Waiting() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(pool_->Waiting(), 1);
  { Lease giveBack = std::move(*first); }
  waiter.join();
  EXPECT_TRUE(got.load());
}

// Eight threads of five rounds each, one read and one insert per round; inUse and most track how
// many connections are held at once.
TEST_F(PoolTest, ManyThreadsNeverHoldMoreThanNConnections) {
  std::atomic<int> inUse{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
      workers.emplace_back([&, i] {
        for (int j = 0; j < 5; ++j) {
          auto held = pool_->WithConn(ctx_, [&](Conn& c) -> Result<void> {
            const int now = ++inUse;
            int seen = most.load();
            // Raises most to now only when now is higher; a failed exchange reloads seen and
            // retries.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);
            auto res = c.QueryRow<std::int64_t>("SELECT count(*) FROM t");
            --inUse;
            if (!res) return res.error();
            return Ok();
          });
          auto wrote = pool_->WithTransaction(ctx_, Begin::Immediate, [&](Tx& tx) {
            // i*100+j with j below 5 keeps the 40 names apart (thread 3, round 4 gives "304"), so
            // the unique column refuses none.
            return tx.Exec("INSERT INTO t(name) VALUES (?)", std::to_string(i * 100 + j));
          });
          if (!held || !wrote) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(names().size(), 40U);
}

TEST_F(PoolTest, CloseEndsWaitersAndLaterUse) {
  auto first = pool_->Acquire(ctx_);
  auto second = pool_->Acquire(ctx_);
  ASSERT_TRUE(first && second);
  std::optional<Result<Lease>> waited;
  // waited is written by the thread and read only after join.
  std::jthread waiter([&] { waited.emplace(pool_->Acquire(ctx_)); });
  // The close must end a wait that is under way, not one that begins after it.
  while (pool_->Waiting() == 0) std::this_thread::yield();
  EXPECT_TRUE(pool_->Close());
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(waited->error().Is(ErrClosed));

  // Leases out at the close still work until they end.
  EXPECT_TRUE((*first)->Exec("INSERT INTO t(name) VALUES ('still open')"));
  auto after = pool_->Acquire(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrClosed));
  EXPECT_FALSE(pool_->Ping(ctx_));
}

TEST_F(PoolTest, EveryConnectionRunsWithTheStoreSettings) {
  auto a = pool_->Acquire(ctx_);
  auto b = pool_->Acquire(ctx_);
  ASSERT_TRUE(a && b);
  for (Lease* lease : {&*a, &*b}) {
    Conn& c = **lease;
    EXPECT_EQ(*c.QueryRow<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*c.QueryRow<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*c.QueryRow<std::int64_t>("PRAGMA synchronous"), 2);
    // 5000 is the default time-out, since the fixture sets none; synchronous 2 is FULL.
    EXPECT_EQ(*c.QueryRow<std::int64_t>("PRAGMA busy_timeout"), 5000);
  }
  // Foreign keys are enforced, not merely declared.
  ASSERT_TRUE((*a)->Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE((*a)->Exec("CREATE TABLE child(pid INTEGER REFERENCES parent(id))"));
  // The insert runs on the other connection, so foreign keys hold on every connection, not only
  // the one that made the tables.
  auto orphan = (*b)->Exec("INSERT INTO child(pid) VALUES (1)");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(HasCode(orphan.error(), kConstraintForeignKey));
}

TEST(PoolOpen, RefusesWhatIsNotADatabaseAndBadOptions) {
  testing::TempDir dir;
  const std::string path = dir / "text.db";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database file, whatever its name says......................\n", f);
    std::fclose(f);
  }
  // The file exists but holds text, so the open fails with SQLITE_NOTADB.
  auto notDb = Pool::Open(path, {});
  ASSERT_FALSE(notDb);
  EXPECT_TRUE(HasCode(notDb.error(), SQLITE_NOTADB)) << notDb.error().Message();

  EXPECT_FALSE(Pool::Open(dir / "absent.db", {})) << "a pool never creates its file";
  // A negative size and a negative time-out are each refused at Open.
  EXPECT_FALSE(Pool::Open(path, PoolOptions{.size = -1}));
  EXPECT_FALSE(Pool::Open(path, PoolOptions{.busyTimeout = -1ms}));
}

TEST(PoolOpen, PingAnswers) {
  testing::TempDir dir;
  Pool pool = mustOpen(dir / "ping.db");
  EXPECT_TRUE(pool.Ping(Context::Background()));
  auto [ctx, stop] = Context::Background().WithCancel();
  // The context ends before the ping, so the ping gives ErrCanceled.
  stop.request_stop();
  auto ended = pool.Ping(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace tavermoss::base::sqlite
