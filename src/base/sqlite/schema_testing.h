// Test support for the stores' schema tests: a table as SQLite itself describes it (PRAGMA
// table_info, index_list, index_xinfo and foreign_key_list), so a test can compare a
// migrated file with the layout it writes out as data, and a text dump of a whole file,
// so a test can prove that a failed operation changed nothing. Failures to read are
// reported to GoogleTest and leave the reading empty.
#pragma once

#include "base/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::sqlite::testing {

struct Column {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> dflt;  // the default's SQL text
  int pk = 0;                       // position in the primary key, 0 when not part of it
  bool operator==(const Column&) const = default;
};

struct IndexKey {
  std::string column;  // "<expr>" for an expression
  bool desc = false;
  auto operator<=>(const IndexKey&) const = default;
};

struct Index {
  std::string name;  // empty for the indexes SQLite makes itself for PRIMARY KEY and UNIQUE
  bool unique = false;
  std::string origin;  // "c" made by CREATE INDEX, "pk" PRIMARY KEY, "u" UNIQUE
  std::vector<IndexKey> keys;
  bool operator==(const Index&) const = default;
  bool operator<(const Index& o) const;
};

struct ForeignKey {
  std::string table;
  std::vector<std::string> from, to;  // "<primary key>" when the parent column is implied
  std::string onDelete = "NO ACTION";
  auto operator<=>(const ForeignKey&) const = default;
};

struct Table {
  std::vector<Column> columns;
  std::set<Index> indexes;
  std::set<ForeignKey> foreignKeys;
};

void PrintTo(const Column& c, std::ostream* os);
void PrintTo(const IndexKey& k, std::ostream* os);
void PrintTo(const Index& i, std::ostream* os);
void PrintTo(const ForeignKey& f, std::ostream* os);

// Shorthands for writing a layout out as data.
Column Col(std::string name, std::string type, bool notNull, int pk = 0, std::optional<std::string> dflt = {});
IndexKey Asc(std::string column);
IndexKey Desc(std::string column);

// The table as the file describes it.
Table ReadTable(Conn& conn, std::string_view name);
// The names of the file's own tables (not SQLite's), sorted.
std::vector<std::string> TableNames(Conn& conn);
// The file holds exactly these tables, each with exactly its columns, indexes and foreign keys.
void ExpectTables(Conn& conn, const std::map<std::string, Table>& want);

// A connection of its own on the file (created when missing), outside any store's pool.
Conn RawConn(const std::string& path);
// Runs each statement; a failure fails the test and stops.
void ExecAll(Conn& conn, const std::vector<std::string>& statements);
// The rows of one table as text (storage class and value of each column), sorted.
std::vector<std::string> Rows(Conn& conn, std::string_view table);
// Every schema object and every row of every table, as text, in a fixed order: equal dumps
// mean the file holds the same.
std::string Dump(Conn& conn);

}  // namespace tavermoss::base::sqlite::testing
