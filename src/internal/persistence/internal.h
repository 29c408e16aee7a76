// Package-internal functions of the application store, shared by its operations and
// reached by its tests. Nothing outside this package includes this header.
#pragma once

#include "internal/persistence/records.h"

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"
#include "base/sqlite/sqlite.h"
#include "base/timefmt/timefmt.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tavermoss::persistence {

// ---- schema ----

// The rebuild of the four content tables of stored versions 1 to 3, whose kind checks
// lack the policy kind; runs inside the migration's transaction.
base::Result<void> migrateContentPolicyV4(const base::Context& ctx, base::sqlite::Tx& tx);

// Every write of the store: one transaction that takes the write lock when it begins.
template <class F>
auto writeTx(base::sqlite::Pool& pool, const base::Context& ctx, F&& fn) {
  return pool.WithTransaction(ctx, base::sqlite::Begin::Immediate, std::forward<F>(fn));
}

// ---- shared rules ----

// "^[A-Za-z0-9_-]{8,128}$": item, user, organization and audit identifiers.
bool validIdentifier(std::string_view s);
// "^[0-9a-f]{64}$": a media key, the SHA-256 of the object's bytes.
bool validMediaKey(std::string_view s);
// Every byte outside NUL, CR and LF.
bool singleLine(std::string_view s);

// Times in columns: whole Unix seconds; the zero time is never stored where a time is
// required (the rules refuse it), and NULL stands for it where a column may be empty.
inline std::int64_t unixSeconds(base::Time t) { return base::timefmt::UnixSeconds(t); }
inline std::optional<std::int64_t> unixSecondsOrNull(base::Time t) {
  if (base::timefmt::IsZero(t)) return std::nullopt;
  return base::timefmt::UnixSeconds(t);
}
inline base::Result<base::Time> columnTime(std::int64_t seconds) { return base::timefmt::FromUnixSeconds(seconds); }
inline base::Result<base::Time> columnTime(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return base::Time{};
  return base::timefmt::FromUnixSeconds(*seconds);
}

// ---- audit events ----

bool validAudit(const AuditEvent& e);
// Writes the event inside the caller's transaction; checks nothing (an identifier already
// in the log fails on the primary key).
base::Result<void> insertAudit(const base::Context& ctx, base::sqlite::Tx& tx, const AuditEvent& e);
// One event by identifier through the pool's connection or an open transaction; nullopt
// when there is none.
template <class Q>
base::Result<std::optional<AuditEvent>> loadAudit(const base::Context& ctx, Q& q, std::string_view id);

// ---- media registry and sealed settings ----

bool validMediaObject(const MediaObject& m);
// "^[a-z0-9][a-z0-9._-]{0,127}$".
bool validSettingName(std::string_view name);
// A stored setting carries its revision (at least 1); one handed in to be written carries 0.
bool validSealedSetting(bool stored, const SealedSetting& s);

// ---- editing keys ----

// SHA-256 of a fixed 23-byte domain tag, one zero byte and the whole token as presented:
// the only form of a token the store keeps.
base::Result<std::string> editingKeyDigest(std::string_view token);
// The key in the current row of a statement selecting id, organization_id, user_id, label,
// scopes_json, created_at, expires_at, revoked_at. Scopes that do not decode to a valid
// scope list, or times out of range, are ErrEditingKeyUnavailable; a column of the wrong
// type is the read's own error. The label is not checked again.
base::Result<EditingKey> scanEditingKey(const base::sqlite::Stmt& stmt);

// ---- content ----

// Typed reads of a row whose columns are the types of a tuple, on the pool's connection or
// an open transaction (both offer the same query operations).
template <class Tuple>
struct TupleQuery;
template <class... Ts>
struct TupleQuery<std::tuple<Ts...>> {
  template <class Q, class... A>
  static base::Result<std::optional<std::tuple<Ts...>>> Row(Q& q, std::string_view sql, const A&... args) {
    return q.template QueryRow<Ts...>(sql, args...);
  }
  template <class Q, class... A>
  static base::Result<std::vector<std::tuple<Ts...>>> Rows(Q& q, std::string_view sql, const A&... args) {
    return q.template Query<Ts...>(sql, args...);
  }
};

// The twelve stored columns of a revision: content_id, revision, slug, title, summary,
// markdown, metadata_json, state, author_user_id, publisher_user_id, created_at,
// published_at.
using RevisionColumns =
    std::tuple<std::string, std::int64_t, std::string, std::string, std::string, std::string, std::string, std::string,
               std::string, std::string, std::int64_t, std::optional<std::int64_t>>;
using RevisionQuery = TupleQuery<RevisionColumns>;

bool validContentKind(std::string_view kind);
// 1 to 100 bytes of "^[a-z0-9]+(?:-[a-z0-9]+)*$".
bool validContentSlug(std::string_view slug);
// Whether an item in state from may move to state to.
bool validContentTransition(std::string_view from, std::string_view to);
// The event passes validAudit and is about this content item.
bool validContentAudit(const AuditEvent& e, std::string_view contentID);
// Every rule of a stored revision, its kind's metadata schema and canonical form included.
bool validContentRevision(const ContentRevision& r);
// A uniqueness violation becomes ErrContentSlugConflict; any other error passes unchanged.
base::Error classifyContentWrite(const base::Error& err);

// A revision from its twelve columns; the kind and the media keys stay empty.
base::Result<ContentRevision> scanContentRevision(RevisionColumns row);
// The item row alone (Revision left empty); ErrContentNotFound when there is none.
base::Result<ContentRecord> loadContentForUpdate(const base::Context& ctx, base::sqlite::Tx& tx, std::string_view id);
// One revision by number, or the item's published revision with the highest number;
// ErrContentNotFound when there is none. Q is base::sqlite::Conn or base::sqlite::Tx.
template <class Q>
base::Result<ContentRevision> loadContentRevision(const base::Context& ctx, Q& q, std::string_view id,
                                                  std::int64_t revision);
template <class Q>
base::Result<ContentRevision> loadLatestPublishedRevision(const base::Context& ctx, Q& q, std::string_view id);
// One revision row from the record's fields; checks nothing and writes no media references.
base::Result<void> insertContentRevision(const base::Context& ctx, base::sqlite::Tx& tx, const ContentRevision& r);
// The references of one revision: at most 64 well-formed keys (ErrInvalidContent), each
// registered (ErrMediaNotFound); a repeated key is written once.
base::Result<void> insertMediaReferences(const base::Context& ctx, base::sqlite::Tx& tx, std::string_view id,
                                         std::int64_t revision, const std::vector<std::string>& keys,
                                         base::Time createdAt);
// Whether no other item of the kind holds the slug, as its canonical slug or in its history.
base::Result<bool> contentSlugAvailable(const base::Context& ctx, base::sqlite::Tx& tx, std::string_view kind,
                                        std::string_view slug, std::string_view id);

// ---- published-content import ----

// One stage of an import plan: a draft revision (number 2k+1) followed by its published
// revision (2k+2), their two audit events, and the item's canonical slug and slug history
// once the stage is applied (former slug -> Unix seconds it was replaced).
struct PublishedContentImportStage {
  ContentRevision draft;
  ContentRevision published;
  AuditEvent reviseAudit;
  AuditEvent publishAudit;
  std::string canonicalSlug;
  std::map<std::string, std::int64_t> history;
};

// The first stage's revision as passed in (identifier, kind, creation time of the item)
// and every stage in order; a plan of n stages ends at revision 2n.
struct PublishedContentImportPlan {
  ContentRevision first;
  std::vector<PublishedContentImportStage> stages;
};

// The plan of an import record, or ErrInvalidContent.
base::Result<PublishedContentImportPlan> buildPublishedContentImportPlan(const PublishedContentImport& in);
// Whether the stored item holds exactly the first `applied` stages of the plan and nothing
// else: item row, revisions, slug history, media references and audit events.
base::Result<bool> exactImportedContent(const base::Context& ctx, base::sqlite::Tx& tx, std::size_t applied,
                                        const ContentRecord& item, const PublishedContentImportPlan& plan);
// The history change of a stage whose slug differs from the previous stage's: the item
// takes the new slug back from its own history and the previous slug enters it.
base::Result<void> applyImportedHistoryTransition(const base::Context& ctx, base::sqlite::Tx& tx,
                                                  std::string_view previousSlug, std::string_view newSlug,
                                                  const ContentRevision& first, base::Time publishedAt);
// Field by field, times in whole seconds; the kind and the media keys are not compared.
bool sameContentRevision(const ContentRevision& stored, const ContentRevision& expected);
bool sameAudit(const AuditEvent& stored, const AuditEvent& expected);
// The former slugs of a history in ascending byte order.
std::vector<std::string> sortedImportHistory(const std::map<std::string, std::int64_t>& history);

}  // namespace tavermoss::persistence
