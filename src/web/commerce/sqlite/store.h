// The commerce store: the catalog, inventory, orders with their stock reservations, Stripe
// customer bindings, refunds, subscriptions, the inbox of Stripe webhook events, the worker
// lease and the commerce audit log, kept in the commerce schema of the one database file
// that the identity and application stores share (each with its own pool and version table).
//
// A Store is one pool of at most four connections on that file. Every connection runs with
// a 5 s busy time-out, foreign keys, write-ahead logging and full synchronous commits, and
// every write transaction begins IMMEDIATE, so the checks and writes of one operation see
// no other writer; a second writer waits for the lock up to the busy time-out.
//
// The server requires exactly schema version 5 (RequireCurrentSchema) and never migrates
// by itself; the operator's migrate command brings a file there (Migrate). All methods may
// be called from any number of threads at once.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"

#include <cstdint>
#include <string_view>

namespace tavermoss::commerce::sqlite {

// The commerce schema version this program reads and writes.
inline constexpr std::int64_t kSchemaVersion = 5;

class Store {
 public:
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // Closes the connection pool; later calls answer the pool's closed error.
  base::Result<void> Close();
  // Checks that the database answers.
  base::Result<void> Ping(const base::Context& ctx);

  // ---- schema ----

  // The stored schema version: 0 when the version table is absent or empty.
  base::Result<std::int64_t> CurrentSchema(const base::Context& ctx);
  // Succeeds only at exactly kSchemaVersion; any other version, older or newer, gives
  // "commerce/sqlite: schema version N; run migration for version 5". A failed read is
  // returned as it is.
  base::Result<void> RequireCurrentSchema(const base::Context& ctx);
  // Brings the schema to kSchemaVersion in one transaction: creates what is missing, adds
  // the audit log's organization column to an older table, records versions 1 to 5 (a
  // version already recorded keeps its first time). A failure keeps nothing and is returned
  // as it is. A newer stored version is refused before anything changes.
  base::Result<void> Migrate(const base::Context& ctx);

  // The pool, for this package's operations and for tests that inspect the file.
  base::sqlite::Pool& DB() { return pool_; }

 private:
  friend base::Result<Store> Open(std::string_view path);
  explicit Store(base::sqlite::Pool pool) : pool_(std::move(pool)) {}

  base::sqlite::Pool pool_;
};

// Opens the commerce store on the database file at path: the path must be clean and
// absolute, its parent an existing directory that is not a symbolic link; a missing file is
// created exclusively with mode 0600, an existing one must be a regular file (no symbolic
// link) and is set to mode 0600. The database must answer within 10 seconds.
base::Result<Store> Open(std::string_view path);

}  // namespace tavermoss::commerce::sqlite
