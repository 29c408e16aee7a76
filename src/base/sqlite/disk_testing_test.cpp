#include "base/sqlite/disk_testing.h"

#include "base/sqlite/open.h"
#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavermoss::base::sqlite::testing {
namespace {

// What the other packages' tests rely on: a pool's own connections meet SQLite's real
// "database or disk is full" once the disk is filled, keep reading, and write again once
// room is given back; a file under another path is not affected.
TEST(FullDisk, APoolsWritesFailAsOnAFullDiskUntilRoomIsGivenBack) {
  TempDir dir;
  FullDisk disk;
  const Context ctx = Context::Background();
  std::optional<Pool> full, other;
  for (auto [pool, name] : {std::pair{&full, "full.db"}, std::pair{&other, "other.db"}}) {
    OpenOptions o;
    o.create = true;
    auto opened = OpenDatabase(dir / name, o);
    ASSERT_TRUE(opened) << opened.error().cause.Message();
    pool->emplace(std::move(*opened));
    ASSERT_TRUE((*pool)->WithConn(ctx, [](Conn& c) -> Result<void> {
      TM_TRY(c.Exec("CREATE TABLE t(x TEXT)"));
      return c.Exec("INSERT INTO t(x) VALUES ('before')");
    }));
  }
  auto insert = [&](Pool& pool) {
    return pool.WithTransaction(ctx, Begin::Immediate,
                                [](Tx& tx) { return tx.Exec("INSERT INTO t(x) VALUES (zeroblob(8192))"); });
  };
  auto count = [&](Pool& pool) {
    return pool.WithConn(ctx, [](Conn& c) { return c.QueryRow<std::int64_t>("SELECT count(*) FROM t"); });
  };

  disk.Fill(dir / "full.db");
  auto refused = insert(*full);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasCode(refused.error(), kFull)) << refused.error().Message();
  EXPECT_EQ(refused.error().Message(), "database or disk is full");
  auto read = count(*full);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(**read, 1);
  EXPECT_TRUE(insert(*other));

  disk.Free();
  auto written = insert(*full);
  EXPECT_TRUE(written) << written.error().Message();
  EXPECT_EQ(**count(*full), 2);
  ASSERT_TRUE(full->Close());
  ASSERT_TRUE(other->Close());
}

}  // namespace
}  // namespace tavermoss::base::sqlite::testing
