#include "web/authsqlite/store.h"

#include "base/sqlite/open.h"
#include "base/sqlite/schema_version.h"
#include "web/authsqlite/schema.h"

#include <fmt/format.h>

#include <chrono>

namespace tavermoss::authsqlite {

namespace {

constexpr int kPoolSize = 4;
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::chrono::seconds kOpenDeadline{15};

base::Error openFailure(const base::sqlite::OpenFailure& f) {
  using Kind = base::sqlite::OpenFailureKind;
  switch (f.kind) {
    case Kind::NotRegular:
      return base::Error::WrapText(f.cause, "authsqlite: database must be a regular file, not a symlink");
    case Kind::Create: return base::Wrap(f.cause, "authsqlite: create private database");
    case Kind::Secure: return base::Wrap(f.cause, "authsqlite: secure database mode");
    case Kind::Connect:
      // The pool connects (and checks its settings) as it opens, so this is the failure
      // of the first contact with the database.
      return base::Wrap(f.cause, "authsqlite: open");
    case Kind::Path:
    case Kind::Parent:
    case Kind::Missing:
    case Kind::Examine: break;
  }
  return f.cause;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::OpenWithOptions(std::string_view path, Options options) {
  base::sqlite::OpenOptions open;
  open.path = base::sqlite::PathRule::Resolve;
  open.create = true;
  open.secureExisting = true;
  open.pool.size = kPoolSize;
  open.pool.busyTimeout = kBusyTimeout;
  // The first answer is awaited below, together with the migration, under one deadline.
  base::sqlite::Pool pool = TM_TRY(base::sqlite::OpenStore(path, open, openFailure));

  std::unique_ptr<Store> store(new Store(std::move(pool), std::move(options.AccessManagePermission)));
  // Independent of any caller: start-up and the migrate command bound their own wait.
  const base::Context ctx = base::Context::Background().WithTimeout(kOpenDeadline);
  auto ready = store->Ping(ctx);
  if (ready && options.MigrateOnOpen) ready = store->Migrate(ctx);
  if (!ready) {
    (void)store->Close();
    return base::Wrap(ready.error(), "authsqlite: open");
  }
  return store;
}

base::Result<std::int64_t> Store::CurrentSchema(const base::Context& ctx) {
  return pool_.WithConn(ctx,
                        [](base::sqlite::Conn& conn) { return base::sqlite::ReadSchemaVersion(conn, kVersionTable); });
}

base::Result<void> Store::RequireCurrentSchema(const base::Context& ctx) {
  const std::int64_t version = TM_TRY(CurrentSchema(ctx));
  if (version != kCurrentSchemaVersion) {
    return base::NewError(
        fmt::format("authsqlite: schema version {}; run migration for version {}", version, kCurrentSchemaVersion));
  }
  return base::Ok();
}

base::Result<void> Store::Ping(const base::Context& ctx) { return pool_.Ping(ctx); }

base::Result<void> Store::Close() { return pool_.Close(); }

}  // namespace tavermoss::authsqlite
