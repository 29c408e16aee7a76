// The application store: the site's content (items, revisions, slug history, media
// references), the media registry, the sealed settings, the editing-key rows and the
// application audit log, kept in the application schema of the one database file that the
// identity and commerce stores share.
//
// A Store is one pool of at most four connections on that file. Every connection runs with
// a 5 s busy time-out, foreign keys, write-ahead logging and full synchronous commits, and
// every write transaction begins IMMEDIATE, so the checks and writes of one operation see
// no other writer. Every write is one transaction that also writes its audit event; a
// failure leaves nothing behind.
//
// The server requires exactly schema version 6 (RequireCurrentSchema); the operator's
// migrate command brings an older file there (Migrate). All methods may be called from any
// number of threads at once.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/persistence/records.h"

namespace tavermoss::persistence {

// The application schema version this program reads and writes.
inline constexpr std::int64_t kSchemaVersion = 6;

inline constexpr base::ErrorCode ErrInvalidContent{"persistence: invalid content"};
inline constexpr base::ErrorCode ErrContentNotFound{"persistence: content not found"};
inline constexpr base::ErrorCode ErrContentRevisionConflict{"persistence: content revision conflict"};
inline constexpr base::ErrorCode ErrContentSlugConflict{"persistence: content slug conflict"};
inline constexpr base::ErrorCode ErrImportedContentDrift{"persistence: imported content drift"};
inline constexpr base::ErrorCode ErrInvalidMedia{"persistence: invalid media"};
inline constexpr base::ErrorCode ErrMediaNotFound{"persistence: media not found"};
inline constexpr base::ErrorCode ErrSettingRevisionConflict{"persistence: setting revision conflict"};

class Store {
 public:
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  // Closes the connection pool; later calls answer the pool's closed error.
  base::Result<void> Close();

  // ---- schema ----

  // The stored schema version: 0 when the version table is absent or empty.
  base::Result<std::int64_t> CurrentSchema(const base::Context& ctx);
  // Succeeds only at exactly kSchemaVersion; any other version tells the operator to migrate.
  base::Result<void> RequireCurrentSchema(const base::Context& ctx);
  // Brings the schema to kSchemaVersion in one transaction, or changes nothing. A newer
  // stored version is refused.
  base::Result<void> Migrate(const base::Context& ctx);

  // ---- content ----

  // The item with its current revision, in any state.
  base::Result<ContentRecord> ContentByID(const base::Context& ctx, std::string_view id);
  // Items of every kind and state with their current revisions, newest change first;
  // limit 1 to 200.
  base::Result<std::vector<ContentRecord>> ListContent(const base::Context& ctx, int limit);
  // Published items of one kind with their latest published revisions, newest publication
  // first; limit 1 to 500.
  base::Result<std::vector<ContentRecord>> ListPublishedContent(const base::Context& ctx, std::string_view kind,
                                                                int limit);
  // A new item: revision 1 in the draft state, whatever the revision's number and state say.
  base::Result<void> CreateContentDraft(const base::Context& ctx, ContentRevision revision, const AuditEvent& audit);
  // A new draft revision of an item whose current revision is expectedRevision.
  base::Result<void> ReviseContent(const base::Context& ctx, std::string_view id, std::int64_t expectedRevision,
                                   ContentRevision revision, const AuditEvent& audit);
  // A change of state of an item whose current revision is expectedRevision: a copy of that
  // revision appended in the target state.
  base::Result<void> TransitionContent(const base::Context& ctx, std::string_view id, std::int64_t expectedRevision,
                                       std::string_view targetState, std::string_view actorUserID, base::Time at,
                                       const AuditEvent& audit);
  // The public read by slug: a published item and its latest published revision. A slug
  // from the item's history finds it too, with RedirectedFrom set.
  base::Result<ContentRecord> PublishedContent(const base::Context& ctx, std::string_view kind, std::string_view slug);
  // The public read of one published revision under the item's current canonical slug.
  base::Result<ContentRecord> PublishedContentRevision(const base::Context& ctx, std::string_view kind,
                                                       std::string_view slug, std::int64_t revision);

  // ---- published-content import ----

  // Brings one reviewed item into the store exactly as the import plan describes it.
  // Returns the item's identifier and one of "would-create", "created", "unchanged",
  // "would-upgrade", "upgraded"; a dry run commits nothing.
  base::Result<ImportOutcome> ImportPublishedContent(const base::Context& ctx, bool dryRun,
                                                     const PublishedContentImport& in);

  // ---- media registry ----

  base::Result<void> RegisterMedia(const base::Context& ctx, const MediaObject& object, const AuditEvent& audit);
  base::Result<MediaObject> MediaByKey(const base::Context& ctx, std::string_view key);
  // Newest first, then by key; limit 1 to 200.
  base::Result<std::vector<MediaObject>> ListMedia(const base::Context& ctx, int limit);
  // Whether the object is named by the latest published revision of a published item.
  base::Result<bool> MediaPublic(const base::Context& ctx, std::string_view key);

  // ---- sealed settings ----

  // The stored setting, or one holding only the name with Revision 0 when none is stored.
  base::Result<persistence::SealedSetting> SealedSetting(const base::Context& ctx, std::string_view name);
  // Inserts (expectedRevision 0) or replaces (expectedRevision n) a sealed setting.
  base::Result<void> SetSealedSetting(const base::Context& ctx, std::int64_t expectedRevision,
                                      const persistence::SealedSetting& setting, const AuditEvent& audit);

  // The pool, for the editing-key rows kept in this schema by the editing automation and
  // for tests that inspect the file.
  base::sqlite::Pool& DB() { return pool_; }

 private:
  friend base::Result<Store> Open(std::string_view path);
  explicit Store(base::sqlite::Pool pool) : pool_(std::move(pool)) {}

  base::sqlite::Pool pool_;
};

// Opens the application store on the database file at path (clean and absolute, in an
// existing directory that is not a symbolic link; created with mode 0600 when missing, an
// existing regular file set to 0600).
base::Result<Store> Open(std::string_view path);

}  // namespace tavermoss::persistence
