// Opening the store, the application schema and its migration.

#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "base/sqlite/open.h"
#include "base/sqlite/schema_version.h"
#include "base/timefmt/timefmt.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace tavermoss::persistence {

namespace {

// The kind and state checks are spelled once so that every table and the rebuild agree.
#define TM_KIND_CHECK "CHECK(kind IN ('news','writing','project','policy'))"
// Content rows and revision rows share this check, so an item and its revisions accept the same
// three states.
#define TM_STATE_CHECK "CHECK(state IN ('draft','published','archived'))"

// Column order matters: the rebuild of old content tables copies rows column for column.
#define TM_CONTENT_COLUMNS(table)                                  \
  "CREATE TABLE IF NOT EXISTS " table                              \
  " ("                                                             \
  "id TEXT PRIMARY KEY,"                                           \
  "kind TEXT NOT NULL " TM_KIND_CHECK                              \
  ","                                                              \
  "canonical_slug TEXT NOT NULL,"                                  \
  "current_revision INTEGER NOT NULL CHECK(current_revision > 0)," \
  "state TEXT NOT NULL " TM_STATE_CHECK                            \
  ","                                                              \
  "created_at INTEGER NOT NULL,"                                   \
  "updated_at INTEGER NOT NULL,"                                   \
  "UNIQUE(kind,canonical_slug))"

// Rows are keyed by item and revision number. published_at is the only nullable column, and
// metadata_json and publisher_user_id carry defaults. The content parameter lets the rebuild point
// the foreign key at the temporary table.
#define TM_REVISION_COLUMNS(table, content)        \
  "CREATE TABLE IF NOT EXISTS " table              \
  " ("                                             \
  "content_id TEXT NOT NULL REFERENCES " content   \
  "(id),"                                          \
  "revision INTEGER NOT NULL CHECK(revision > 0)," \
  "slug TEXT NOT NULL,"                            \
  "title TEXT NOT NULL,"                           \
  "summary TEXT NOT NULL,"                         \
  "markdown BLOB NOT NULL,"                        \
  "metadata_json BLOB NOT NULL DEFAULT '{}',"      \
  "state TEXT NOT NULL " TM_STATE_CHECK            \
  ","                                              \
  "author_user_id TEXT NOT NULL,"                  \
  "publisher_user_id TEXT NOT NULL DEFAULT '',"    \
  "created_at INTEGER NOT NULL,"                   \
  "published_at INTEGER,"                          \
  "PRIMARY KEY(content_id,revision))"

// One row per kind and slug, naming the item that formerly held the slug; a slug is unique within
// its kind here as it is in the content table.
#define TM_HISTORY_COLUMNS(table, content)       \
  "CREATE TABLE IF NOT EXISTS " table            \
  " ("                                           \
  "kind TEXT NOT NULL " TM_KIND_CHECK            \
  ","                                            \
  "slug TEXT NOT NULL,"                          \
  "content_id TEXT NOT NULL REFERENCES " content \
  "(id),"                                        \
  "replaced_at INTEGER NOT NULL,"                \
  "PRIMARY KEY(kind,slug))"

// Ties a revision to a media object. The composite primary key lets a revision name a file at most
// once. The revisions parameter lets the rebuild aim the foreign key at the temporary revisions
// table.
#define TM_REFERENCE_COLUMNS(table, revisions)             \
  "CREATE TABLE IF NOT EXISTS " table                      \
  " ("                                                     \
  "content_id TEXT NOT NULL,"                              \
  "revision INTEGER NOT NULL,"                             \
  "object_key TEXT NOT NULL,"                              \
  "created_at INTEGER NOT NULL,"                           \
  "PRIMARY KEY(content_id,revision,object_key),"           \
  "FOREIGN KEY(content_id,revision) REFERENCES " revisions \
  "(content_id,revision),"                                 \
  "FOREIGN KEY(object_key) REFERENCES ferrolin_media_objects(object_key))"

// Kept as a macro because the rebuild must create this index again after dropping the old
// revisions table.
#define TM_REVISION_STATE_INDEX \
  "CREATE INDEX IF NOT EXISTS ferrolin_content_revision_state ON ferrolin_content_revisions(state, created_at DESC)"

// The schema of version 6, in creation order.
constexpr std::array<std::string_view, 15> kSchema = {
    "CREATE TABLE IF NOT EXISTS ferrolin_app_migrations ("
    "version INTEGER PRIMARY KEY,"
    "applied_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS ferrolin_audit_events ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "actor_user_id TEXT NOT NULL,"
    "action TEXT NOT NULL,"
    "resource_type TEXT NOT NULL,"
    "resource_id TEXT NOT NULL,"
    "summary TEXT NOT NULL,"
    "created_at INTEGER NOT NULL)",

    "CREATE INDEX IF NOT EXISTS ferrolin_audit_created ON ferrolin_audit_events(organization_id, created_at DESC)",

    TM_CONTENT_COLUMNS("ferrolin_content"),
    TM_REVISION_COLUMNS("ferrolin_content_revisions", "ferrolin_content"),
    TM_REVISION_STATE_INDEX,
    TM_HISTORY_COLUMNS("ferrolin_slug_history", "ferrolin_content"),

    "CREATE TABLE IF NOT EXISTS ferrolin_media_objects ("
    "object_key TEXT PRIMARY KEY,"
    "kind TEXT NOT NULL CHECK(kind IN ('image','attachment')),"
    "media_type TEXT NOT NULL,"
    "size INTEGER NOT NULL CHECK(size > 0),"
    "original_name TEXT NOT NULL,"
    "width INTEGER NOT NULL CHECK(width >= 0),"
    "height INTEGER NOT NULL CHECK(height >= 0),"
    "created_by_user_id TEXT NOT NULL,"
    "created_at INTEGER NOT NULL)",

    "CREATE INDEX IF NOT EXISTS ferrolin_media_created ON ferrolin_media_objects(created_at DESC, object_key ASC)",

    TM_REFERENCE_COLUMNS("ferrolin_media_references", "ferrolin_content_revisions"),

    // Kept for the commerce schema's history; nothing reads or writes these two.
    "CREATE TABLE IF NOT EXISTS ferrolin_stripe_customers ("
    "organization_id TEXT PRIMARY KEY,"
    "stripe_customer_id TEXT NOT NULL UNIQUE,"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS ferrolin_policy_acceptances ("
    "organization_id TEXT NOT NULL,"
    "user_id TEXT NOT NULL,"
    "policy_kind TEXT NOT NULL,"
    "policy_revision TEXT NOT NULL,"
    "order_id TEXT NOT NULL,"
    "accepted_at INTEGER NOT NULL,"
    "PRIMARY KEY(organization_id,user_id,policy_kind,policy_revision,order_id))",

    "CREATE TABLE IF NOT EXISTS ferrolin_sealed_settings ("
    "name TEXT PRIMARY KEY,"
    "nonce BLOB NOT NULL,"
    "ciphertext BLOB NOT NULL,"
    "revision INTEGER NOT NULL CHECK(revision > 0),"
    "updated_by_user_id TEXT NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS ferrolin_editing_keys ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL,"
    "user_id TEXT NOT NULL,"
    "label TEXT NOT NULL,"
    "scopes_json TEXT NOT NULL,"
    "digest BLOB NOT NULL UNIQUE CHECK(length(digest)=32),"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL,"
    "revoked_at INTEGER,"
    "CHECK(expires_at>created_at))",

    "CREATE INDEX IF NOT EXISTS ferrolin_editing_keys_owner ON ferrolin_editing_keys(organization_id, user_id, "
    "created_at DESC)",
};

// Versions 1 to 3 kept content tables whose kind checks did not know the policy kind.
// SQLite cannot change a CHECK in place, so the four tables are built anew under a
// temporary name, filled, swapped in and renamed; foreign keys are checked at commit.
constexpr std::array<std::string_view, 18> kContentPolicyRebuild = {
    "PRAGMA defer_foreign_keys=ON",
    TM_CONTENT_COLUMNS("ferrolin_content_v4"),
    TM_REVISION_COLUMNS("ferrolin_content_revisions_v4", "ferrolin_content_v4"),
    TM_HISTORY_COLUMNS("ferrolin_slug_history_v4", "ferrolin_content_v4"),
    TM_REFERENCE_COLUMNS("ferrolin_media_references_v4", "ferrolin_content_revisions_v4"),
    "INSERT INTO ferrolin_content_v4 SELECT * FROM ferrolin_content",
    "INSERT INTO ferrolin_content_revisions_v4 SELECT * FROM ferrolin_content_revisions",
    "INSERT INTO ferrolin_slug_history_v4 SELECT * FROM ferrolin_slug_history",
    "INSERT INTO ferrolin_media_references_v4 SELECT * FROM ferrolin_media_references",
    "DROP TABLE ferrolin_media_references",
    "DROP TABLE ferrolin_slug_history",
    "DROP TABLE ferrolin_content_revisions",
    "DROP TABLE ferrolin_content",
    // SQLite rewrites the foreign keys that name a renamed table.
    "ALTER TABLE ferrolin_content_v4 RENAME TO ferrolin_content",
    "ALTER TABLE ferrolin_content_revisions_v4 RENAME TO ferrolin_content_revisions",
    "ALTER TABLE ferrolin_slug_history_v4 RENAME TO ferrolin_slug_history",
    "ALTER TABLE ferrolin_media_references_v4 RENAME TO ferrolin_media_references",
    // Dropping the old revisions table took its index with it.
    TM_REVISION_STATE_INDEX,
};

#undef TM_KIND_CHECK
#undef TM_STATE_CHECK
#undef TM_CONTENT_COLUMNS
#undef TM_REVISION_COLUMNS
#undef TM_HISTORY_COLUMNS
#undef TM_REFERENCE_COLUMNS
#undef TM_REVISION_STATE_INDEX

// The table that ReadSchemaVersion and RecordSchemaVersions use; it is the first table kSchema
// creates.
constexpr std::string_view kVersionTable = "ferrolin_app_migrations";

// How long Open waits for its first connection to answer.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

}  // namespace

// Opens a pool of four connections with a 5000 ms busy timeout. The path must be clean and
// absolute, the parent is checked, and the file is created if missing. No schema work happens
// here: callers check it with RequireCurrentSchema or run Migrate.
base::Result<Store> Open(std::string_view path) {
  base::sqlite::OpenOptions options;
  options.path = base::sqlite::PathRule::RequireCleanAbsolute;
  options.checkParent = true;
  options.create = true;
  options.secureExisting = true;
  options.pool.size = 4;
  options.pool.busyTimeout = std::chrono::milliseconds(5000);

  base::sqlite::Pool pool =
      TM_TRY(base::sqlite::OpenStore(path, options, base::sqlite::PrefixWording("persistence"), kConnectTimeout));
  return Store(std::move(pool));
}

base::Result<void> Store::Close() { return pool_.Close(); }

// Reads the recorded version on a pooled connection, outside any transaction.
base::Result<std::int64_t> Store::CurrentSchema(const base::Context& ctx) {
  return pool_.WithConn(ctx,
                        [](base::sqlite::Conn& conn) { return base::sqlite::ReadSchemaVersion(conn, kVersionTable); });
}

// Any mismatch, older or newer, becomes an error that names both versions and the migrate command.
base::Result<void> Store::RequireCurrentSchema(const base::Context& ctx) {
  const std::int64_t version = TM_TRY(CurrentSchema(ctx));
  if (version == kSchemaVersion) return base::Ok();
  return base::NewError(fmt::format("persistence: schema version {}; run tavermoss admin migrate for version {}",
                                    version, kSchemaVersion));
}

// Runs the rebuild statements in order on the caller's transaction and stops at the first failure
// with a wrapped error; undoing the partial rebuild is left to that transaction. The context is
// not used.
base::Result<void> migrateContentPolicyV4(const base::Context& /*ctx*/, base::sqlite::Tx& tx) {
  for (std::string_view statement : kContentPolicyRebuild) {
    if (auto done = tx.Exec(statement); !done) {
      return base::Wrap(done.error(), "persistence: migrate content policy schema");
    }
  }
  return base::Ok();
}

// The clock is read once before the transaction, so the recorded applied time does not include the
// wait for the write lock. An immediate transaction takes the write lock at its start.
base::Result<void> Store::Migrate(const base::Context& ctx) {
  const base::Time now = base::SystemClock::Default().Now();
  return pool_.WithTransaction(ctx, base::sqlite::Begin::Immediate, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    // Read under the write lock, so two migrations one after the other never both take
    // the file for an old one.
    const std::int64_t stored = TM_TRY(base::sqlite::ReadSchemaVersion(tx, kVersionTable));
    if (stored > kSchemaVersion) {
      return base::NewError(
          fmt::format("persistence: schema version {} is newer than supported version {}", stored, kSchemaVersion));
    }
    // Every statement uses IF NOT EXISTS, so this creates whatever is missing at any version. For
    // old files it also ensures all four tables the rebuild copies from exist, even if empty.
    // Existing tables keep their old checks.
    for (std::string_view statement : kSchema) TM_TRY(tx.Exec(statement));
    // Only versions 1 to 3 need the rebuild; a stored version below 1 skips both upgrade steps and
    // gets table creation alone.
    if (stored >= 1 && stored <= 3) TM_TRY(migrateContentPolicyV4(ctx, tx));
    // IF EXISTS keeps this step harmless on a file that never had the table.
    if (stored >= 1 && stored <= 4) {
      if (auto dropped = tx.Exec("DROP TABLE IF EXISTS ferrolin_feature_switches"); !dropped) {
        return base::Wrap(dropped.error(), "persistence: remove legacy feature switches");
      }
    }
    const std::int64_t appliedAt = base::timefmt::UnixSeconds(now);
    // The target version is recorded even when the file was already current, stamped with the time
    // read before the transaction.
    TM_TRY(base::sqlite::RecordSchemaVersions(tx, kVersionTable, kSchemaVersion, appliedAt));
    return base::Ok();
  });
}

}  // namespace tavermoss::persistence
