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
// The one answer for every refused editing-key input, unknown, expired or revoked key,
// broken stored key and over-limit issue; callers choose their own reply.
inline constexpr base::ErrorCode ErrEditingKeyUnavailable{"persistence: invalid or unavailable editing key"};

// Scopes of 1 to 10 entries, each a member of EditingScopes (exact bytes), none twice; the
// order does not matter.
bool ValidEditingScopes(const std::vector<std::string>& scopes);
// Whether a presented editing-key token has the one form issue gives it: "fr_edit_" and the
// unpadded URL-safe Base64 of 32 bytes (51 characters, no stray low bits in the last).
bool WellFormedEditingKeyToken(std::string_view token);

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
  // The same items in the same order as ListPublishedContent, read without their bodies:
  // what the public lists, the feed and the sitemap show of them.
  base::Result<std::vector<PublishedListing>> ListPublishedListings(const base::Context& ctx, std::string_view kind,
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

  // ---- editing keys ----

  // Stores a new key with its audit event and returns its token, which exists nowhere
  // else. The key needs well-formed identifiers, a label that is not blank, at most 80
  // bytes and one line (stored untrimmed), a valid scope list, a creation time, a lifetime
  // of 60 s to 30 days (to the nanosecond) and no revocation time; the audit event must be
  // valid and name the key's organization, user (as actor) and identifier. A user already
  // holding 20 unrevoked keys that outlive the new key's creation second is refused. Every
  // refusal is ErrEditingKeyUnavailable; random-source and database errors pass unchanged.
  base::Result<std::string> IssueEditingKey(const base::Context& ctx, const EditingKey& key, const AuditEvent& audit);
  // The unrevoked key of a token whose expiry lies after now's whole second. A token of the
  // wrong form is refused without touching the database. The key's organization and user
  // are the caller's to compare.
  base::Result<EditingKey> AuthenticateEditingKey(const base::Context& ctx, std::string_view token, base::Time now);
  // The user's keys in the organization, in every state: newest first (then by identifier,
  // descending), at most 100. A stored key that fails its checks fails the whole list.
  base::Result<std::vector<EditingKey>> EditingKeys(const base::Context& ctx, std::string_view organizationID,
                                                    std::string_view userID);
  // Revokes one unrevoked key of that user in that organization at the audit event's time,
  // writing the event with it; an expired key can still be revoked. No such key, another
  // user's key, a key revoked already or an event that does not name this key, user and
  // organization: ErrEditingKeyUnavailable, nothing written.
  base::Result<void> RevokeEditingKey(const base::Context& ctx, std::string_view organizationID,
                                      std::string_view userID, std::string_view keyID, const AuditEvent& audit);

  // The pool, for tests that inspect the file.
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
