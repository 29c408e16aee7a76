// The content store: items of the four kinds, their append-only revisions, the slug
// history that keeps old addresses working, and the media references of each revision.

#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "base/json/json.h"
#include "internal/content/kinds.h"
#include "internal/content/metadata.h"

#include <algorithm>
#include <limits>
#include <set>

namespace tavermoss::persistence {

namespace {

constexpr std::size_t kMaxMarkdown = 131072;
constexpr std::size_t kMaxMetadata = 16384;
constexpr std::size_t kMaxMediaKeys = 64;
constexpr int kMaxContentList = 200;
constexpr int kMaxPublishedList = 500;

bool validState(std::string_view s) { return s == StateDraft || s == StatePublished || s == StateArchived; }

// The rules of a revision that do not depend on its kind's schema.
bool validRevisionShape(const ContentRevision& r) {
  if (!validIdentifier(r.ContentID) || !validContentSlug(r.Slug)) return false;
  if (r.Revision < 1 || !validIdentifier(r.AuthorUserID)) return false;
  if (base::timefmt::IsZero(r.CreatedAt) || !validState(r.State)) return false;
  if (r.State == StatePublished) {
    if (!validIdentifier(r.PublisherUserID) || base::timefmt::IsZero(r.PublishedAt)) return false;
  } else if (!r.PublisherUserID.empty() || !base::timefmt::IsZero(r.PublishedAt)) {
    return false;
  }
  if (!content::ValidTitle(r.Title) || !content::ValidSummary(r.Summary)) return false;
  if (r.Markdown.empty() || r.Markdown.size() > kMaxMarkdown) return false;
  if (r.MetadataJSON.empty() || r.MetadataJSON.size() > kMaxMetadata) return false;
  return base::json::Valid(r.MetadataJSON);
}

// At most 64 keys, each a media key; repeats are allowed (they are written once).
bool validMediaKeys(const std::vector<std::string>& keys) {
  if (keys.size() > kMaxMediaKeys) return false;
  for (const auto& k : keys) {
    if (!validMediaKey(k)) return false;
  }
  return true;
}

// The item row and the chosen revision: the seven item columns, then the twelve revision
// columns in the order scanContentRevision reads them.
#define TM_ITEM_COLUMNS "c.id, c.kind, c.canonical_slug, c.state, c.current_revision, c.created_at, c.updated_at"
#define TM_REVISION_COLUMNS                                                                                        \
  "r.content_id, r.revision, r.slug, r.title, r.summary, r.markdown, r.metadata_json, r.state, r.author_user_id, " \
  "r.publisher_user_id, r.created_at, r.published_at"
// The latest published revision: the item's revisions are walked newest first through the
// key index and the walk stops at the first published one. A revision's state lies behind its
// Markdown body in the row, so every revision looked at costs a walk over the body's pages;
// MAX() over all published revisions would look at every revision of the item.
#define TM_LATEST_PUBLISHED                                                                      \
  "r.revision = (SELECT p.revision FROM ferrolin_content_revisions p WHERE p.content_id = c.id " \
  "AND p.state = 'published' ORDER BY p.revision DESC LIMIT 1)"

using ItemColumns =
    std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>;
using RecordRow = decltype(std::tuple_cat(std::declval<ItemColumns>(), std::declval<RevisionColumns>()));

// NOLINTNEXTLINE(performance-unnecessary-value-param): its strings are moved out through the bindings
base::Result<ContentRecord> itemFromColumns(ItemColumns row) {
  auto& [id, kind, slug, state, current, created, updated] = row;
  ContentRecord rec;
  rec.ID = std::move(id);
  rec.Kind = std::move(kind);
  rec.CanonicalSlug = std::move(slug);
  rec.State = std::move(state);
  rec.CurrentRevision = current;
  rec.CreatedAt = TM_TRY(columnTime(created));
  rec.UpdatedAt = TM_TRY(columnTime(updated));
  return rec;
}

// A record from one joined row; withKind copies the item's kind into the revision.
base::Result<ContentRecord> recordFromRow(RecordRow row, bool withKind) {
  auto split = [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>, std::index_sequence<J...>) {
    return std::make_pair(ItemColumns(std::move(std::get<I>(row))...),
                          RevisionColumns(std::move(std::get<sizeof...(I) + J>(row))...));
  };
  auto [item, revision] = split(std::make_index_sequence<std::tuple_size_v<ItemColumns>>{},
                                std::make_index_sequence<std::tuple_size_v<RevisionColumns>>{});
  ContentRecord rec = TM_TRY(itemFromColumns(std::move(item)));
  rec.Revision = TM_TRY(scanContentRevision(std::move(revision)));
  if (withKind) rec.Revision.Kind = rec.Kind;
  return rec;
}

using Records = TupleQuery<RecordRow>;

// Moves the canonical slug of a published item: the item takes a slug back from its own
// history, and the slug it leaves goes into the history so that old addresses still lead
// to it.
base::Result<void> moveCanonicalSlug(base::sqlite::Tx& tx, const ContentRecord& item, const std::string& newSlug,
                                     base::Time at) {
  TM_TRY(tx.Exec("DELETE FROM ferrolin_slug_history WHERE kind = ? AND slug = ? AND content_id = ?", item.Kind, newSlug,
                 item.ID));
  return tx.Exec(
      "INSERT INTO ferrolin_slug_history(kind, slug, content_id, replaced_at) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(kind, slug) DO NOTHING",
      item.Kind, item.CanonicalSlug, item.ID, unixSeconds(at));
}

base::Result<void> updateItem(base::sqlite::Tx& tx, const std::string& id, const std::string& canonicalSlug,
                              std::int64_t revision, const std::string& state, base::Time at, std::int64_t expected) {
  auto updated = tx.Exec(
      "UPDATE ferrolin_content SET canonical_slug = ?, current_revision = ?, state = ?, updated_at = ? "
      "WHERE id = ? AND current_revision = ?",
      canonicalSlug, revision, state, unixSeconds(at), id, expected);
  if (!updated) return classifyContentWrite(updated.error());
  if (tx.Changes() != 1) return base::Error(ErrContentRevisionConflict);
  return base::Ok();
}

}  // namespace

// ---- rules ----

bool validContentKind(std::string_view kind) { return content::ValidKind(kind); }

bool validContentSlug(std::string_view slug) { return content::ValidSlug(slug); }

bool validContentTransition(std::string_view from, std::string_view to) {
  if (!validState(to)) return false;
  if (from == StateDraft) return to != StateDraft;
  if (from == StatePublished) return true;
  if (from == StateArchived) return to == StateDraft;
  return false;
}

bool validContentAudit(const AuditEvent& e, std::string_view contentID) {
  return validAudit(e) && e.ResourceType == "content" && e.ResourceID == contentID;
}

bool validContentRevision(const ContentRevision& r) {
  if (!validContentKind(r.Kind) || !validRevisionShape(r)) return false;
  if (!content::CheckCanonicalMetadata(r.Kind, r.MetadataJSON)) return false;
  if (r.Kind == KindPolicy) {
    auto policy = content::DecodePolicyMetadata(r.MetadataJSON);
    if (!policy || content::PolicySlug(policy->Kind) != r.Slug) return false;
  }
  return true;
}

base::Error classifyContentWrite(const base::Error& err) {
  if (base::sqlite::HasCode(err, base::sqlite::kConstraintUnique) ||
      base::sqlite::HasCode(err, base::sqlite::kConstraintPrimaryKey)) {
    return base::Error(ErrContentSlugConflict);
  }
  return err;
}

// ---- row functions ----

// NOLINTNEXTLINE(performance-unnecessary-value-param): its strings are moved out through the bindings
base::Result<ContentRevision> scanContentRevision(RevisionColumns row) {
  auto& [id, revision, slug, title, summary, markdown, metadata, state, author, publisher, created, published] = row;
  ContentRevision r;
  r.ContentID = std::move(id);
  r.Revision = revision;
  r.Slug = std::move(slug);
  r.Title = std::move(title);
  r.Summary = std::move(summary);
  r.Markdown = std::move(markdown);
  r.MetadataJSON = std::move(metadata);
  r.State = std::move(state);
  r.AuthorUserID = std::move(author);
  r.PublisherUserID = std::move(publisher);
  r.CreatedAt = TM_TRY(columnTime(created));
  r.PublishedAt = TM_TRY(columnTime(published));
  return r;
}

base::Result<ContentRecord> loadContentForUpdate(const base::Context& /*ctx*/, base::sqlite::Tx& tx,
                                                 std::string_view id) {
  auto row =
      TM_TRY((tx.QueryRow<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>(
          "SELECT " TM_ITEM_COLUMNS " FROM ferrolin_content c WHERE c.id = ?", id)));
  if (!row) return base::Error(ErrContentNotFound);
  return itemFromColumns(std::move(*row));
}

template <class Q>
base::Result<ContentRevision> loadContentRevision(const base::Context& /*ctx*/, Q& q, std::string_view id,
                                                  std::int64_t revision) {
  auto row = TM_TRY(RevisionQuery::Row(
      q, "SELECT " TM_REVISION_COLUMNS " FROM ferrolin_content_revisions r WHERE r.content_id = ? AND r.revision = ?",
      id, revision));
  if (!row) return base::Error(ErrContentNotFound);
  return scanContentRevision(std::move(*row));
}

template <class Q>
base::Result<ContentRevision> loadLatestPublishedRevision(const base::Context& /*ctx*/, Q& q, std::string_view id) {
  auto row = TM_TRY(RevisionQuery::Row(q,
                                       "SELECT " TM_REVISION_COLUMNS
                                       " FROM ferrolin_content_revisions r WHERE r.content_id = ? AND "
                                       "r.state = 'published' ORDER BY r.revision DESC LIMIT 1",
                                       id));
  if (!row) return base::Error(ErrContentNotFound);
  return scanContentRevision(std::move(*row));
}

template base::Result<ContentRevision> loadContentRevision(const base::Context&, base::sqlite::Conn&, std::string_view,
                                                           std::int64_t);
template base::Result<ContentRevision> loadContentRevision(const base::Context&, base::sqlite::Tx&, std::string_view,
                                                           std::int64_t);
template base::Result<ContentRevision> loadLatestPublishedRevision(const base::Context&, base::sqlite::Conn&,
                                                                   std::string_view);
template base::Result<ContentRevision> loadLatestPublishedRevision(const base::Context&, base::sqlite::Tx&,
                                                                   std::string_view);

base::Result<void> insertContentRevision(const base::Context& /*ctx*/, base::sqlite::Tx& tx, const ContentRevision& r) {
  return tx.Exec(
      "INSERT INTO ferrolin_content_revisions(content_id, revision, slug, title, summary, markdown, metadata_json, "
      "state, author_user_id, publisher_user_id, created_at, published_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.ContentID, r.Revision, r.Slug, r.Title, r.Summary, base::sqlite::Blob(r.Markdown),
      base::sqlite::Blob(r.MetadataJSON), r.State, r.AuthorUserID, r.PublisherUserID, unixSeconds(r.CreatedAt),
      unixSecondsOrNull(r.PublishedAt));
}

base::Result<void> insertMediaReferences(const base::Context& /*ctx*/, base::sqlite::Tx& tx, std::string_view id,
                                         std::int64_t revision, const std::vector<std::string>& keys,
                                         base::Time createdAt) {
  if (keys.size() > kMaxMediaKeys) return base::Error(ErrInvalidContent);
  std::set<std::string_view> seen;
  for (const auto& key : keys) {
    if (!validMediaKey(key)) return base::Error(ErrInvalidContent);
    if (!seen.insert(key).second) continue;
    const auto found =
        TM_TRY(tx.QueryRow<std::int64_t>("SELECT COUNT(*) FROM ferrolin_media_objects WHERE object_key = ?", key));
    if (!found || *found != 1) return base::Error(ErrMediaNotFound);
    TM_TRY(tx.Exec(
        "INSERT INTO ferrolin_media_references(content_id, revision, object_key, created_at) VALUES(?, ?, ?, ?)", id,
        revision, key, unixSeconds(createdAt)));
  }
  return base::Ok();
}

base::Result<bool> contentSlugAvailable(const base::Context& /*ctx*/, base::sqlite::Tx& tx, std::string_view kind,
                                        std::string_view slug, std::string_view id) {
  const auto taken = TM_TRY(tx.QueryRow<std::int64_t>(
      "SELECT (SELECT COUNT(*) FROM ferrolin_content WHERE kind = ? AND canonical_slug = ? AND id <> ?) + "
      "(SELECT COUNT(*) FROM ferrolin_slug_history WHERE kind = ? AND slug = ? AND content_id <> ?)",
      kind, slug, id, kind, slug, id));
  return taken && *taken == 0;
}

// ---- writes ----

base::Result<void> Store::CreateContentDraft(const base::Context& ctx, ContentRevision revision,
                                             const AuditEvent& audit) {
  revision.Revision = 1;
  revision.State = std::string(StateDraft);
  revision.PublisherUserID.clear();
  revision.PublishedAt = base::Time{};
  if (!validContentRevision(revision) || !validMediaKeys(revision.MediaKeys) ||
      !validContentAudit(audit, revision.ContentID)) {
    return base::Error(ErrInvalidContent);
  }
  return writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    if (!TM_TRY(contentSlugAvailable(ctx, tx, revision.Kind, revision.Slug, revision.ContentID))) {
      return base::Error(ErrContentSlugConflict);
    }
    const std::int64_t at = unixSeconds(revision.CreatedAt);
    auto inserted = tx.Exec(
        "INSERT INTO ferrolin_content(id, kind, canonical_slug, current_revision, state, created_at, updated_at) "
        "VALUES(?, ?, ?, 1, 'draft', ?, ?)",
        revision.ContentID, revision.Kind, revision.Slug, at, at);
    if (!inserted) return classifyContentWrite(inserted.error());
    TM_TRY(insertContentRevision(ctx, tx, revision));
    TM_TRY(insertMediaReferences(ctx, tx, revision.ContentID, 1, revision.MediaKeys, revision.CreatedAt));
    return insertAudit(ctx, tx, audit);
  });
}

base::Result<void> Store::ReviseContent(const base::Context& ctx, std::string_view id, std::int64_t expectedRevision,
                                        ContentRevision revision, const AuditEvent& audit) {
  if (!validIdentifier(id) || expectedRevision < 1 || expectedRevision == std::numeric_limits<std::int64_t>::max() ||
      !validContentAudit(audit, id)) {
    return base::Error(ErrInvalidContent);
  }
  revision.ContentID = std::string(id);
  revision.Revision = expectedRevision + 1;
  revision.State = std::string(StateDraft);
  revision.PublisherUserID.clear();
  revision.PublishedAt = base::Time{};
  // What can be judged without the item is judged before touching the database; the
  // schema of the metadata depends on the item's kind and waits for it.
  if (!validRevisionShape(revision) || !validMediaKeys(revision.MediaKeys)) return base::Error(ErrInvalidContent);
  return writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    const ContentRecord item = TM_TRY(loadContentForUpdate(ctx, tx, id));
    if (item.CurrentRevision != expectedRevision) return base::Error(ErrContentRevisionConflict);
    revision.Kind = item.Kind;
    if (!validContentRevision(revision)) return base::Error(ErrInvalidContent);
    if (!TM_TRY(contentSlugAvailable(ctx, tx, item.Kind, revision.Slug, item.ID))) {
      return base::Error(ErrContentSlugConflict);
    }
    TM_TRY(insertContentRevision(ctx, tx, revision));
    TM_TRY(insertMediaReferences(ctx, tx, item.ID, revision.Revision, revision.MediaKeys, revision.CreatedAt));
    // A published item keeps its public address until it is published again.
    const std::string& canonical = item.State == StatePublished ? item.CanonicalSlug : revision.Slug;
    TM_TRY(updateItem(tx, item.ID, canonical, revision.Revision, item.State, revision.CreatedAt, expectedRevision));
    return insertAudit(ctx, tx, audit);
  });
}

base::Result<void> Store::TransitionContent(const base::Context& ctx, std::string_view id,
                                            std::int64_t expectedRevision, std::string_view targetState,
                                            std::string_view actorUserID, base::Time at, const AuditEvent& audit) {
  if (!validIdentifier(id) || !validIdentifier(actorUserID) || expectedRevision < 1 ||
      expectedRevision == std::numeric_limits<std::int64_t>::max() || base::timefmt::IsZero(at) ||
      !validState(targetState) || !validContentAudit(audit, id)) {
    return base::Error(ErrInvalidContent);
  }
  return writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    ContentRecord item = TM_TRY(loadContentForUpdate(ctx, tx, id));
    if (item.CurrentRevision != expectedRevision) return base::Error(ErrContentRevisionConflict);
    if (!validContentTransition(item.State, targetState)) return base::Error(ErrInvalidContent);
    ContentRevision next = TM_TRY(loadContentRevision(ctx, tx, item.ID, expectedRevision));
    next.Revision = expectedRevision + 1;
    next.State = std::string(targetState);
    next.CreatedAt = at;
    next.PublisherUserID.clear();
    next.PublishedAt = base::Time{};
    const bool publishing = targetState == StatePublished;
    if (publishing) {
      next.PublisherUserID = std::string(actorUserID);
      next.PublishedAt = at;
      if (!TM_TRY(contentSlugAvailable(ctx, tx, item.Kind, next.Slug, item.ID))) {
        return base::Error(ErrContentSlugConflict);
      }
    }
    TM_TRY(insertContentRevision(ctx, tx, next));
    TM_TRY(tx.Exec(
        "INSERT INTO ferrolin_media_references(content_id, revision, object_key, created_at) "
        "SELECT content_id, ?, object_key, ? FROM ferrolin_media_references WHERE content_id = ? AND revision = ?",
        next.Revision, unixSeconds(at), item.ID, expectedRevision));
    std::string canonical = item.CanonicalSlug;
    if (publishing && next.Slug != item.CanonicalSlug) {
      TM_TRY(moveCanonicalSlug(tx, item, next.Slug, at));
      canonical = next.Slug;
    }
    TM_TRY(updateItem(tx, item.ID, canonical, next.Revision, next.State, at, expectedRevision));
    return insertAudit(ctx, tx, audit);
  });
}

// ---- reads ----

base::Result<ContentRecord> Store::ContentByID(const base::Context& ctx, std::string_view id) {
  if (!validIdentifier(id)) return base::Error(ErrInvalidContent);
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<ContentRecord> {
    auto row = TM_TRY(Records::Row(conn,
                                   "SELECT " TM_ITEM_COLUMNS ", " TM_REVISION_COLUMNS
                                   " FROM ferrolin_content c JOIN ferrolin_content_revisions r "
                                   "ON r.content_id = c.id AND r.revision = c.current_revision WHERE c.id = ?",
                                   id));
    if (!row) return base::Error(ErrContentNotFound);
    return recordFromRow(std::move(*row), false);
  });
}

base::Result<std::vector<ContentRecord>> Store::ListContent(const base::Context& ctx, int limit) {
  if (limit < 1 || limit > kMaxContentList) return base::Error(ErrInvalidContent);
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<std::vector<ContentRecord>> {
    auto rows = TM_TRY(Records::Rows(conn,
                                     "SELECT " TM_ITEM_COLUMNS ", " TM_REVISION_COLUMNS
                                     " FROM ferrolin_content c JOIN ferrolin_content_revisions r "
                                     "ON r.content_id = c.id AND r.revision = c.current_revision "
                                     "ORDER BY c.updated_at DESC, c.id ASC LIMIT ?",
                                     limit));
    std::vector<ContentRecord> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(TM_TRY(recordFromRow(std::move(row), true)));
    return out;
  });
}

base::Result<std::vector<ContentRecord>> Store::ListPublishedContent(const base::Context& ctx, std::string_view kind,
                                                                     int limit) {
  if (!validContentKind(kind) || limit < 1 || limit > kMaxPublishedList) return base::Error(ErrInvalidContent);
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<std::vector<ContentRecord>> {
    auto rows = TM_TRY(Records::Rows(conn,
                                     "SELECT " TM_ITEM_COLUMNS ", " TM_REVISION_COLUMNS
                                     " FROM ferrolin_content c JOIN ferrolin_content_revisions r "
                                     "ON r.content_id = c.id AND " TM_LATEST_PUBLISHED
                                     " WHERE c.kind = ? AND c.state = 'published' "
                                     "ORDER BY r.published_at DESC, c.id ASC LIMIT ?",
                                     kind, limit));
    std::vector<ContentRecord> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(TM_TRY(recordFromRow(std::move(row), true)));
    return out;
  });
}

namespace {

// The general read of a kind's list: every published item joined to its latest published
// revision, sorted and cut by SQLite. Choosing the revision reads its state, and reading
// its columns reads the row again, each time past the Markdown body that lies in front of
// them; the direct read below is the one the pages use, and it leaves to this one only the
// lists it cannot judge itself.
base::Result<std::vector<PublishedListing>> joinedListings(base::sqlite::Conn& conn, std::string_view kind, int limit) {
  // Only the columns a list shows: the sort then moves small rows, never the bodies.
  auto rows =
      TM_TRY((conn.Query<std::string, std::string, std::string, std::string, std::string, std::string,
                         std::optional<std::int64_t>>(
          "SELECT c.id, c.kind, c.canonical_slug, r.title, r.summary, r.metadata_json, r.published_at"
          " FROM ferrolin_content c JOIN ferrolin_content_revisions r "
          "ON r.content_id = c.id AND " TM_LATEST_PUBLISHED " WHERE c.kind = ? AND c.state = 'published' "
          "ORDER BY r.published_at DESC, c.id ASC LIMIT ?",
          kind, limit)));
  std::vector<PublishedListing> out;
  out.reserve(rows.size());
  for (auto& [id, itemKind, slug, title, summary, metadata, published] : rows) {
    // Read before the record is built: an early return from inside its braces would leave
    // the members made so far behind.
    const base::Time publishedAt = TM_TRY(columnTime(published));
    out.push_back({
        .ID = std::move(id),
        .Kind = std::move(itemKind),
        .CanonicalSlug = std::move(slug),
        .Title = std::move(title),
        .Summary = std::move(summary),
        .MetadataJSON = std::move(metadata),
        .PublishedAt = publishedAt,
    });
  }
  return out;
}

// One listed item of the direct read, its publication time not judged yet.
struct listedItem {
  PublishedListing listing;
  std::optional<std::int64_t> publishedAt;
};

// The lists' order as SQLite gives it for integer times and text identifiers: the newest
// publication first, an item without a time (only in a damaged store) last, then the
// identifiers in byte order.
bool listedBefore(const listedItem& a, const listedItem& b) {
  if (a.publishedAt.has_value() != b.publishedAt.has_value()) return a.publishedAt.has_value();
  if (a.publishedAt && *a.publishedAt != *b.publishedAt) return *a.publishedAt > *b.publishedAt;
  return a.listing.ID < b.listing.ID;
}

// The columns a list shows, at first..first+3 of the statement's row: title, summary,
// metadata and publication time.
base::Result<void> readListed(const base::sqlite::Stmt& row, int first, listedItem& item) {
  item.listing.Title = TM_TRY(row.Get<std::string>(first));
  item.listing.Summary = TM_TRY(row.Get<std::string>(first + 1));
  item.listing.MetadataJSON = TM_TRY(row.Get<std::string>(first + 2));
  item.publishedAt = TM_TRY(row.Get<std::optional<std::int64_t>>(first + 3));
  return base::Ok();
}

// The direct read of a kind's list, inside the read transaction of the caller.
//
// Nearly every published item's newest revision is its published one. So each item is
// joined to its revisions from its current one up, which is that one row alone, and the
// row gives the state, the title, the summary, the metadata and the time: it is read once,
// past its body once. An item whose rows are not one published revision (a draft pending
// after the published one, or rows that break the store's own rules: revisions above the
// current one, none from it up) takes its latest published revision from the general
// join, in one second query for all such items; the transaction makes both queries see
// the same store. The rows are sorted and cut here rather than copied once more through
// SQLite's sorter.
//
// nullopt when a row holds what this read does not order or take as SQLite does (a value
// of another type than the columns declare, which only a damaged store holds): the
// general read then judges the whole list, with its own order, rows and errors.
base::Result<std::optional<std::vector<PublishedListing>>> directListings(base::sqlite::Conn& conn,
                                                                          std::string_view kind, int limit) {
  using Listings = std::optional<std::vector<PublishedListing>>;
  const auto size = static_cast<std::size_t>(limit);
  std::vector<listedItem> items;
  items.reserve(std::min<std::size_t>(size, 64));
  std::vector<std::string> others;  // items whose latest published revision the join finds
  {
    base::sqlite::Stmt row =
        TM_TRY(conn.Prepare("SELECT c.id, c.canonical_slug, typeof(c.id) = 'text', r.state IS 'published', "
                            "r.title, r.summary, r.metadata_json, r.published_at "
                            "FROM ferrolin_content c LEFT JOIN ferrolin_content_revisions r "
                            "ON r.content_id = c.id AND r.revision >= c.current_revision "
                            "WHERE c.kind = ? AND c.state = 'published'"));
    TM_TRY(row.BindAll(kind));
    std::optional<std::string> previous;
    while (TM_TRY(row.Step()) == base::sqlite::StepResult::Row) {
      auto id = row.Get<std::string>(0);
      if (!id) return Listings();
      // The item table leads the join, so an item's rows come one after another; a second
      // row is a revision above the current one, and the item goes to the join.
      if (previous == *id) {
        if (others.empty() || others.back() != *id) {
          if (!items.empty() && items.back().listing.ID == *id) items.pop_back();
          others.push_back(std::move(*id));
        }
        continue;
      }
      previous = *id;
      auto textID = row.Get<bool>(2);
      auto newestPublished = row.Get<bool>(3);
      if (!textID || !*textID || !newestPublished) return Listings();
      if (!*newestPublished) {
        others.push_back(std::move(*id));
        continue;
      }
      // Only the first `limit` in the lists' order can be shown: at most twice that are
      // kept. The last item stays last until the next one begins, should a second row of
      // it still come.
      if (items.size() >= 2 * size) {
        std::nth_element(items.begin(), items.begin() + limit, items.end(), listedBefore);
        items.resize(size);
      }
      listedItem item;
      item.listing.ID = std::move(*id);
      item.listing.Kind = std::string(kind);
      auto slug = row.Get<std::string>(1);
      if (!slug || !readListed(row, 4, item)) return Listings();
      item.listing.CanonicalSlug = std::move(*slug);
      items.push_back(std::move(item));
    }
  }
  if (!others.empty()) {
    // The identifiers go in as one JSON array; they are judged first, so that each one
    // reads back from it as exactly itself.
    base::json::Writer ids;
    ids.BeginArray();
    for (const std::string& id : others) {
      if (!validIdentifier(id)) return Listings();
      ids.String(id);
    }
    ids.EndArray();
    const std::string list = TM_TRY(ids.Take());
    base::sqlite::Stmt row = TM_TRY(conn.Prepare(
        "SELECT c.id, c.canonical_slug, r.title, r.summary, r.metadata_json, r.published_at"
        " FROM ferrolin_content c JOIN ferrolin_content_revisions r "
        "ON r.content_id = c.id AND " TM_LATEST_PUBLISHED " WHERE c.id IN (SELECT value FROM json_each(?))"));
    TM_TRY(row.BindAll(list));
    while (TM_TRY(row.Step()) == base::sqlite::StepResult::Row) {
      listedItem item;
      auto id = row.Get<std::string>(0);
      auto slug = row.Get<std::string>(1);
      if (!id || !slug || !readListed(row, 2, item)) return Listings();
      item.listing.ID = std::move(*id);
      item.listing.Kind = std::string(kind);
      item.listing.CanonicalSlug = std::move(*slug);
      items.push_back(std::move(item));
    }
  }
  // Sorted by reference, so that each listing moves once, into the answer.
  std::vector<listedItem*> order;
  order.reserve(items.size());
  for (listedItem& item : items) order.push_back(&item);
  std::sort(order.begin(), order.end(), [](const listedItem* a, const listedItem* b) { return listedBefore(*a, *b); });
  if (order.size() > size) order.resize(size);
  std::vector<PublishedListing> out;
  out.reserve(order.size());
  for (listedItem* item : order) {
    item->listing.PublishedAt = TM_TRY(columnTime(item->publishedAt));
    out.push_back(std::move(item->listing));
  }
  return Listings(std::move(out));
}

}  // namespace

base::Result<std::vector<PublishedListing>> Store::ListPublishedListings(const base::Context& ctx,
                                                                         std::string_view kind, int limit) {
  if (!validContentKind(kind) || limit < 1 || limit > kMaxPublishedList) return base::Error(ErrInvalidContent);
  return pool_.WithReader(ctx, [&](base::sqlite::Conn& conn) -> base::Result<std::vector<PublishedListing>> {
    // One snapshot for every query of the read; the transaction reads only, so its end
    // cannot fail for the store's sake, and on an early return the connection's lease ends it.
    TM_TRY(conn.Exec("BEGIN"));
    std::optional<std::vector<PublishedListing>> out = TM_TRY(directListings(conn, kind, limit));
    if (!out) out = TM_TRY(joinedListings(conn, kind, limit));
    TM_TRY(conn.Exec("COMMIT"));
    return std::move(*out);
  });
}

base::Result<ContentRecord> Store::PublishedContent(const base::Context& ctx, std::string_view kind,
                                                    std::string_view slug) {
  if (!validContentKind(kind) || !validContentSlug(slug)) return base::Error(ErrInvalidContent);
  return pool_.WithReader(ctx, [&](base::sqlite::Conn& conn) -> base::Result<ContentRecord> {
    auto row = TM_TRY(Records::Row(conn,
                                   "SELECT " TM_ITEM_COLUMNS ", " TM_REVISION_COLUMNS
                                   " FROM ferrolin_content c JOIN ferrolin_content_revisions r "
                                   "ON r.content_id = c.id AND " TM_LATEST_PUBLISHED
                                   " WHERE c.kind = ? AND c.canonical_slug = ? AND c.state = 'published'",
                                   kind, slug));
    if (row) return recordFromRow(std::move(*row), false);
    row = TM_TRY(Records::Row(conn,
                              "SELECT " TM_ITEM_COLUMNS ", " TM_REVISION_COLUMNS
                              " FROM ferrolin_slug_history h JOIN ferrolin_content c ON c.id = h.content_id "
                              "AND c.kind = h.kind JOIN ferrolin_content_revisions r "
                              "ON r.content_id = c.id AND " TM_LATEST_PUBLISHED
                              " WHERE h.kind = ? AND h.slug = ? AND c.state = 'published'",
                              kind, slug));
    if (!row) return base::Error(ErrContentNotFound);
    ContentRecord rec = TM_TRY(recordFromRow(std::move(*row), false));
    rec.RedirectedFrom = std::string(slug);
    return rec;
  });
}

base::Result<ContentRecord> Store::PublishedContentRevision(const base::Context& ctx, std::string_view kind,
                                                            std::string_view slug, std::int64_t revision) {
  if (!validContentKind(kind) || !validContentSlug(slug) || revision < 1) return base::Error(ErrInvalidContent);
  return pool_.WithReader(ctx, [&](base::sqlite::Conn& conn) -> base::Result<ContentRecord> {
    auto row = TM_TRY(Records::Row(conn,
                                   "SELECT " TM_ITEM_COLUMNS ", " TM_REVISION_COLUMNS
                                   " FROM ferrolin_content c JOIN ferrolin_content_revisions r "
                                   "ON r.content_id = c.id AND r.revision = ? "
                                   "WHERE c.kind = ? AND c.canonical_slug = ?",
                                   revision, kind, slug));
    if (!row) return base::Error(ErrContentNotFound);
    ContentRecord rec = TM_TRY(recordFromRow(std::move(*row), true));
    // Only a revision that was published under exactly this address, and that still
    // passes the rules, is shown at its permanent address.
    if (rec.Revision.State != StatePublished || rec.Revision.Slug != slug || !validContentRevision(rec.Revision)) {
      return base::Error(ErrContentNotFound);
    }
    return rec;
  });
}

}  // namespace tavermoss::persistence
