// Helpers shared by this package's tests: a store on a temporary file, raw access to that
// file, and a text dump of a whole database to prove that a failed operation changed nothing.
#pragma once

#include "internal/persistence/store.h"

#include "base/sqlite/sqlite.h"
#include "base/sqlite/test_support.h"
#include "base/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavermoss::persistence::testing {

inline const base::Context kCtx = base::Context::Background();

// A time with whole seconds, as columns keep them: 2026-03-01T12:00:00Z plus offset.
inline base::Time At(std::int64_t offsetSeconds = 0) {
  return *base::timefmt::FromUnixSeconds(1772366400 + offsetSeconds);
}

// A connection of its own on the file, outside any store's pool.
inline base::sqlite::Conn RawConn(const std::string& path) {
  auto conn = base::sqlite::Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(conn->Exec("PRAGMA busy_timeout=5000"));
  return std::move(*conn);
}

inline void ExecAll(base::sqlite::Conn& conn, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    auto done = conn.Exec(s);
    ASSERT_TRUE(done) << s << ": " << done.error().Message();
  }
}

// Every schema object and every row of every table, as text, in a fixed order.
inline std::string Dump(base::sqlite::Conn& conn) {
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

// A directory of its own and a store opened on a file in it.
class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "app.db"; }

  // Opens (creating) the store, migrated to the current schema.
  Store OpenMigrated() {
    auto store = Open(Path());
    EXPECT_TRUE(store) << store.error().Message();
    auto migrated = store->Migrate(kCtx);
    EXPECT_TRUE(migrated) << migrated.error().Message();
    return std::move(*store);
  }

  base::sqlite::testing::TempDir dir_;
};

}  // namespace tavermoss::persistence::testing
