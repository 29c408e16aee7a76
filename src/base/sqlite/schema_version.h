// The version table of a store's schema. Each store records the versions it has applied in
// a table of its own, (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL), and
// reads the highest of them to decide whether the file is current, older or newer.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

#include <cstdint>
#include <string_view>

namespace tavermoss::base::sqlite {

// The highest recorded version: 0 when the table does not exist or holds no version. A
// value that is not an integer is a read failure, never taken for a version. Through Tx,
// read inside the transaction, so a migration decides on what its own lock protects.
Result<std::int64_t> ReadSchemaVersion(Conn& conn, std::string_view table);
Result<std::int64_t> ReadSchemaVersion(Tx& tx, std::string_view table);

// Records versions 1 to upTo, applied at appliedAt (Unix seconds). A version already
// recorded keeps the time it was first recorded at.
Result<void> RecordSchemaVersions(Tx& tx, std::string_view table, std::int64_t upTo, std::int64_t appliedAt);

}  // namespace tavermoss::base::sqlite
