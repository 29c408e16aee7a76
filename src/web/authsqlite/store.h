// The identity store: every identity and access record of the system, in the identity
// schema of the shared SQLite file, behind one pool of four connections.
//
// Store owns the pool and the schema; the operations live in groups, one per repository
// interface of the identity services, each a class over the Store in its own file
// (AuthRepository for the password and session service, and so on). Every group follows
// the same rules:
//  - the whole input is checked before any statement; invalid input is one fresh error
//    "authsqlite: invalid ..." for the operation, never per-field detail;
//  - a condition that a service decides on comes back as that service's error value;
//    database failures, constraint violations included, come back unchanged;
//  - a change of more than one statement is one transaction, begun deferred, whose first
//    statement writes, so the write lock is taken at once (a transaction that read first
//    could not take it later once another connection had committed); the migration, which
//    must read before it writes, begins immediate instead; audit rows are written inside
//    the transaction, after the change;
//  - times are stored as whole Unix seconds and read back in UTC.
// Store keeps no cache, clock or random source: every identifier, digest and time comes
// from the caller. It is safe to use from any number of threads.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::authsqlite {

inline constexpr std::int64_t kCurrentSchemaVersion = 9;

struct Options {
  // Runs Migrate before the store is handed out.
  bool MigrateOnOpen = false;
  // The permission an actor must hold for every role, membership and invitation change, as
  // the access policy names it; the store assumes no name. Without one no actor qualifies,
  // so every such change is refused.
  std::string AccessManagePermission{};
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // Opens the store on the database file at path (made absolute against the working
  // directory). A missing file is created exclusively with mode 0600; an existing one must
  // be a regular file reached without a symbolic link and is set to mode 0600. The ping
  // (and the migration, when asked) run under a fresh 15-second deadline of their own.
  static base::Result<std::unique_ptr<Store>> OpenWithOptions(std::string_view path, Options options = {});

  // The identity schema version recorded in the file; 0 when none is.
  base::Result<std::int64_t> CurrentSchema(const base::Context& ctx);
  // Succeeds only at exactly the current version; an older and a newer one are refused.
  base::Result<void> RequireCurrentSchema(const base::Context& ctx);
  // Creates or upgrades the identity schema to the current version in one transaction,
  // which takes the write lock at its start, waiting for other writers up to the busy
  // time-out.
  base::Result<void> Migrate(const base::Context& ctx);
  // Checks that a connection can be had and answers under ctx.
  base::Result<void> Ping(const base::Context& ctx);
  // Closes the pool; later operations fail with the pool's closed error.
  base::Result<void> Close();

  // The connection pool, for the operation groups of this package.
  base::sqlite::Pool& Pool() { return pool_; }
  // Options::AccessManagePermission.
  const std::string& AccessManagePermission() const { return accessManagePermission_; }

 private:
  Store(base::sqlite::Pool pool, std::string accessManagePermission)
      : pool_(std::move(pool)), accessManagePermission_(std::move(accessManagePermission)) {}
  base::sqlite::Pool pool_;
  std::string accessManagePermission_;
};

}  // namespace tavermoss::authsqlite
