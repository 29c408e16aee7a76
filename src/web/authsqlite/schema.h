// The identity schema (version 9) and its migration.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

#include <string_view>

namespace tavermoss::authsqlite {

// Where the identity schema records the versions it has applied.
inline constexpr std::string_view kVersionTable = "ferrolin_web_migrations";

// Whether table has a column named exactly column (case included), read inside tx. A
// table that does not exist has no columns.
base::Result<bool> sqliteColumnExists(base::sqlite::Tx& tx, std::string_view table, std::string_view column);

}  // namespace tavermoss::authsqlite
