#include "base/sqlite/schema_testing.h"

#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavermoss::base::sqlite::testing {
namespace {

class SchemaTestingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExecAll(conn_, {"CREATE TABLE parent (a TEXT NOT NULL, b INTEGER NOT NULL, PRIMARY KEY(a, b))",
                    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over two lines
                    "CREATE TABLE child (id TEXT PRIMARY KEY, a TEXT, b INTEGER, note TEXT NOT NULL DEFAULT '', "
                    "code TEXT UNIQUE, FOREIGN KEY(a, b) REFERENCES parent(a, b) ON DELETE CASCADE)",
                    "CREATE INDEX child_recent ON child(note DESC, a)", "INSERT INTO parent VALUES ('x', 1)",
                    "INSERT INTO child VALUES ('c1', 'x', 1, 'n', NULL)"});
  }

  TempDir dir_;
  Conn conn_ = RawConn(dir_ / "t.db");
};

// What the stores' tests rely on: the reading says everything a layout states.
TEST_F(SchemaTestingTest, ReadTableDescribesTheWholeTable) {
  std::map<std::string, Table> want = {
      {"child",
       {{Col("id", "TEXT", false, 1), Col("a", "TEXT", false), Col("b", "INTEGER", false),
         Col("note", "TEXT", true, 0, "''"), Col("code", "TEXT", false)},
        {{"", true, "pk", {Asc("id")}},
         {"", true, "u", {Asc("code")}},
         {"child_recent", false, "c", {Desc("note"), Asc("a")}}},
        {{"parent", {"a", "b"}, {"a", "b"}, "CASCADE"}}}},
      {"parent",
       {{Col("a", "TEXT", true, 1), Col("b", "INTEGER", true, 2)}, {{"", true, "pk", {Asc("a"), Asc("b")}}}, {}}},
  };
  ExpectTables(conn_, want);
}

// A dump that missed a change would let every "changes nothing" test pass by itself.
TEST_F(SchemaTestingTest, DumpSeesEveryKindOfChange) {
  const std::string before = Dump(conn_);
  const std::vector<std::string> changes[] = {
      {"UPDATE child SET note = 'm'"},        {"UPDATE child SET code = ''"},  // NULL and empty differ
      {"UPDATE child SET note = X'6E'"},                                       // the same bytes as a blob
      {"INSERT INTO parent VALUES ('y', 2)"}, {"CREATE INDEX parent_b ON parent(b)"}, {"CREATE TABLE empty (x)"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.front());
    ExecAll(conn_, {"BEGIN"});
    ExecAll(conn_, change);
    EXPECT_NE(Dump(conn_), before);
    ExecAll(conn_, {"ROLLBACK"});
    EXPECT_EQ(Dump(conn_), before);
  }
}

}  // namespace
}  // namespace tavermoss::base::sqlite::testing
