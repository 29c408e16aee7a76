/*
 * Reads and records the versions in a store's version table, whose name each caller passes in.
 * Reads check sqlite_master before touching the table, so a missing table counts as version 0.
 * Recording inserts every version from 1 up to the target and skips any that are already present.
 */
#include "base/sqlite/schema_version.h"

#include <optional>
#include <string>

namespace tavermoss::base::sqlite {

namespace {

// The table named as an SQL identifier: names are fixed by each store, but quoting keeps
// any of them a single identifier.
std::string identifier(std::string_view name) {
  // Each double quote is doubled inside the quotes, so odd "name becomes "odd ""name".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Q is Conn or Tx; both offer QueryRow, which is a dependent template and so needs the template
// keyword.
template <class Q>
Result<std::int64_t> readVersion(Q& q, std::string_view table) {
  const auto tables = TM_TRY(
      q.template QueryRow<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", table));
  if (!tables || *tables == 0) return std::int64_t{0};
  // MAX is NULL on an empty table, giving 0; a text maximum fails the strict integer read.
  const auto highest =
      TM_TRY(q.template QueryRow<std::optional<std::int64_t>>("SELECT MAX(version) FROM " + identifier(table)));
  if (!highest || !*highest) return std::int64_t{0};
  return **highest;
}

}  // namespace

Result<std::int64_t> ReadSchemaVersion(Conn& conn, std::string_view table) { return readVersion(conn, table); }

Result<std::int64_t> ReadSchemaVersion(Tx& tx, std::string_view table) { return readVersion(tx, table); }

// A failed insert returns at once, and undoing the rows already added is left to the caller's
// transaction; an upTo below 1 inserts nothing.
Result<void> RecordSchemaVersions(Tx& tx, std::string_view table, std::int64_t upTo, std::int64_t appliedAt) {
  const std::string insert =
      "INSERT INTO " + identifier(table) + "(version, applied_at) VALUES(?, ?) ON CONFLICT(version) DO NOTHING";
  for (std::int64_t version = 1; version <= upTo; ++version) TM_TRY(tx.Exec(insert, version, appliedAt));
  return Ok();
}

}  // namespace tavermoss::base::sqlite
