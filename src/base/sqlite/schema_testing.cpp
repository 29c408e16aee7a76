#include "base/sqlite/schema_testing.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace tavermoss::base::sqlite::testing {

bool Index::operator<(const Index& o) const {
  // Orders on all four fields, so std::set keeps two indexes apart whenever any field differs.
  return std::tie(origin, name, unique, keys) < std::tie(o.origin, o.name, o.unique, o.keys);
}

void PrintTo(const Column& c, std::ostream* os) {
  *os << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "") << " default=" << c.dflt.value_or("<none>")
      << " pk=" << c.pk;
}

void PrintTo(const IndexKey& k, std::ostream* os) { *os << k.column << (k.desc ? " DESC" : ""); }

void PrintTo(const Index& i, std::ostream* os) {
  *os << i.origin << " " << i.name << (i.unique ? " unique" : "") << " (";
  for (const auto& k : i.keys) {
    PrintTo(k, os);
    *os << ",";
  }
  *os << ")";
}

void PrintTo(const ForeignKey& f, std::ostream* os) {
  *os << ::testing::PrintToString(f.from) << " -> " << f.table << ::testing::PrintToString(f.to) << " ON DELETE "
      << f.onDelete;
}

Column Col(std::string name, std::string type, bool notNull, int pk, std::optional<std::string> dflt) {
  // Col takes pk before dflt, while Column holds dflt before pk; the fields are placed explicitly
  // here.
  return Column{std::move(name), std::move(type), notNull, std::move(dflt), pk};
}
IndexKey Asc(std::string column) { return IndexKey{std::move(column), false}; }
IndexKey Desc(std::string column) { return IndexKey{std::move(column), true}; }

Table ReadTable(Conn& conn, std::string_view name) {
  Table t;
  auto cols =
      conn.Query<std::int64_t, std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>(
          "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", name);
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
    for (const auto& [iname, unique, origin] : *indexes) {
      // Only CREATE INDEX indexes keep their name; the ones SQLite makes for PRIMARY KEY and
      // UNIQUE get an empty name, as the header's layout expects.
      Index idx{origin == "c" ? iname : "", unique == 1, origin, {}};
      // index_xinfo rather than index_info: only it tells a descending key apart.
      auto keys = conn.Query<std::optional<std::string>, std::int64_t>(
          "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key=1 ORDER BY seqno", iname);
      EXPECT_TRUE(keys) << keys.error().Message();
      if (keys) {
        // A null name marks an expression key.
        for (const auto& [kname, d] : *keys) idx.keys.push_back(IndexKey{kname.value_or("<expr>"), d == 1});
      }
      t.indexes.insert(idx);
    }
  }
  auto fks = conn.Query<std::int64_t, std::string, std::string, std::optional<std::string>, std::string>(
      "SELECT id, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq", name);
  EXPECT_TRUE(fks) << fks.error().Message();
  if (fks) {
    // A foreign key over several columns comes as one row per column with the same id; ordered by
    // seq, the rows fill from and to in step, so FOREIGN KEY(a,b) REFERENCES p(x,y) gives from
    // {a,b} and to {x,y}.
    std::map<std::int64_t, ForeignKey> byID;
    for (const auto& [id, table, from, to, onDelete] : *fks) {
      auto& fk = byID[id];
      fk.table = table;
      fk.from.push_back(from);
      // A null parent column means the key refers to the parent's primary key.
      fk.to.push_back(to.value_or("<primary key>"));
      fk.onDelete = onDelete;
    }
    for (const auto& entry : byID) t.foreignKeys.insert(entry.second);
  }
  return t;
}

std::vector<std::string> TableNames(Conn& conn) {
  auto names = conn.Query<std::string>(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(names) << names.error().Message();
  return names ? *names : std::vector<std::string>{};
}

void ExpectTables(Conn& conn, const std::map<std::string, Table>& want) {
  std::vector<std::string> names;
  // A std::map yields its keys in byte order, the same order as SQLite's default binary collation
  // used by TableNames.
  for (const auto& entry : want) names.push_back(entry.first);
  EXPECT_EQ(TableNames(conn), names);
  for (const auto& [name, expected] : want) {
    SCOPED_TRACE(name);
    const Table got = ReadTable(conn, name);
    EXPECT_EQ(got.columns, expected.columns);
    EXPECT_EQ(got.indexes, expected.indexes);
    EXPECT_EQ(got.foreignKeys, expected.foreignKeys);
  }
}

Conn RawConn(const std::string& path) {
  auto conn = Conn::Open(path, kOpenReadWrite | kOpenCreate);
  if (!conn) {
    // Nothing of the test could run without it.
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), conn.error().Message().c_str());
    std::abort();
  }
  // The raw connection waits up to 5 s for locks that pooled connections hold instead of failing
  // at once.
  EXPECT_TRUE(conn->Exec("PRAGMA busy_timeout=5000"));
  return std::move(*conn);
}

void ExecAll(Conn& conn, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    auto done = conn.Exec(s);
    // ASSERT_TRUE returns from this helper only, skipping the statements left; the calling test
    // continues unless it checks for fatal failures.
    ASSERT_TRUE(done) << s << ": " << done.error().Message();
  }
}

std::vector<std::string> Rows(Conn& conn, std::string_view table) {
  std::vector<std::string> rows;
  // Quotes the table name as an identifier, doubling each quote: a"b becomes "a""b".
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  auto stmt = conn.Prepare("SELECT * FROM " + quoted);
  EXPECT_TRUE(stmt) << stmt.error().Message();
  if (!stmt) return rows;
  for (;;) {
    auto step = stmt->Step();
    EXPECT_TRUE(step) << step.error().Message();
    if (!step || *step == StepResult::Done) break;
    std::string row;
    for (int c = 0; c < stmt->ColumnCount(); ++c) {
      // The storage class is read before the text: reading a value as text converts it,
      // and SQLite's answer for the class after that is undefined.
      const int type = sqlite3_column_type(stmt->Handle(), c);
      row += " ";
      // Each column gives its storage class and text, or NULL: an integer 7 then a null give " 1:7
      // NULL".
      row += type == SQLITE_NULL ? "NULL" : std::to_string(type) + ":" + stmt->Text(c);
    }
    rows.push_back(std::move(row));
  }
  // Sorted, so the result does not depend on the order SQLite stores rows in.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string Dump(Conn& conn) {
  std::string out;
  auto objects = conn.Query<std::string, std::string, std::optional<std::string>>(
      "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(objects) << objects.error().Message();
  if (!objects) return out;
  for (const auto& [type, name, sql] : *objects) {
    // Indexes SQLite makes itself have no SQL text and print an empty one.
    out += type + " " + name + ": " + sql.value_or("") + "\n";
    // Only tables list rows; indexes, views and triggers show just their SQL.
    if (type != "table") continue;
    for (const auto& row : Rows(conn, name)) out += "  row:" + row + "\n";
  }
  return out;
}

}  // namespace tavermoss::base::sqlite::testing
