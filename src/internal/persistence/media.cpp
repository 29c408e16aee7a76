// The media registry: one row per stored file, keyed by the SHA-256 of its bytes.

#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

namespace tavermoss::persistence {

namespace {

// The inclusive upper bound that validMediaObject applies: 104857600 is 100 × 1024 × 1024 bytes,
// so a file of exactly that size passes and a file one byte larger fails.
constexpr std::int64_t kMaxMediaSize = 104857600;  // 100 MiB
// The upper bound on ListMedia's limit; a limit of 0 or 201 is refused before any connection is
// taken.
constexpr int kMaxMediaList = 200;

// The SELECT prefix shared by MediaByKey and ListMedia. Its ten columns follow MediaRow and
// fromRow in order. The last column is a correlated count of the reference rows that name the
// object, so an unused file reads back with ReferenceCount 0. The text ends in a space so that
// callers can append a WHERE or ORDER BY clause directly.
constexpr std::string_view kMediaColumns =
    "SELECT m.object_key, m.kind, m.media_type, m.size, m.original_name, m.width, m.height, m.created_by_user_id, "
    "m.created_at, (SELECT COUNT(*) FROM ferrolin_media_references r WHERE r.object_key = m.object_key) "
    "FROM ferrolin_media_objects m ";

using MediaRow = std::tuple<std::string, std::string, std::string, std::int64_t, std::string, int, int, std::string,
                            std::int64_t, std::int64_t>;

// NOLINTNEXTLINE(performance-unnecessary-value-param): the row's texts are moved out below
base::Result<MediaObject> fromRow(MediaRow row) {
  // The structured binding refers into the row the function owns, so the strings below are moved
  // out of it rather than copied.
  auto& [key, kind, mediaType, size, name, width, height, by, created, references] = row;
  MediaObject m;
  m.Key = std::move(key);
  m.Kind = std::move(kind);
  m.MediaType = std::move(mediaType);
  m.OriginalName = std::move(name);
  m.CreatedByUserID = std::move(by);
  m.Size = size;
  m.ReferenceCount = references;
  m.Width = width;
  m.Height = height;
  // Columns hold whole Unix seconds. If columnTime fails, that failure becomes this function's
  // error, so one bad row fails the whole read.
  m.CreatedAt = TM_TRY(columnTime(created));
  return m;
}

}  // namespace

// The kind decides the allowed media type and dimensions. An image must be JPEG or PNG with both
// sides at least 1. An attachment must be a PDF with both sides 0. Any other kind fails. For
// example, a PNG image of width 0 fails, and so does a PDF with width 1.
bool validMediaObject(const MediaObject& m) {
  if (!validMediaKey(m.Key) || !validIdentifier(m.CreatedByUserID)) return false;
  if (m.Size < 1 || m.Size > kMaxMediaSize) return false;
  if (base::timefmt::IsZero(m.CreatedAt)) return false;
  if (m.Width < 0 || m.Height < 0) return false;
  if (m.Kind == "image") {
    if (m.MediaType != "image/jpeg" && m.MediaType != "image/png") return false;
    if (m.Width < 1 || m.Height < 1) return false;
  } else if (m.Kind == "attachment") {
    if (m.MediaType != "application/pdf") return false;
    if (m.Width != 0 || m.Height != 0) return false;
  } else {
    return false;
  }
  // The original name must be 1 to 240 bytes on a single line; the tests show that LF, CR and NUL
  // each fail singleLine.
  return !m.OriginalName.empty() && m.OriginalName.size() <= 240 && singleLine(m.OriginalName);
}

// Every check runs before a transaction opens. The audit event must describe this very object:
// resource type "media" and a resource ID equal to the key. The insert, the comparison and the
// audit write share one write transaction, so a failing audit insert leaves no media row behind.
base::Result<void> Store::RegisterMedia(const base::Context& ctx, const MediaObject& object, const AuditEvent& audit) {
  if (!validMediaObject(object) || !validAudit(audit) || audit.ResourceType != "media" ||
      audit.ResourceID != object.Key) {
    return base::Error(ErrInvalidMedia);
  }
  return writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    TM_TRY(
        tx.Exec("INSERT INTO ferrolin_media_objects(object_key, kind, media_type, size, original_name, width, height, "
                "created_by_user_id, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(object_key) DO NOTHING",
                object.Key, object.Kind, object.MediaType, object.Size, object.OriginalName, object.Width,
                object.Height, object.CreatedByUserID, unixSeconds(object.CreatedAt)));
    // The same bytes registered again keep the first row; the same key with other
    // attributes cannot be the same bytes, so it is refused rather than merged.
    const auto stored = TM_TRY((tx.QueryRow<std::string, std::string, std::int64_t, std::int64_t, std::int64_t>(
        "SELECT kind, media_type, size, width, height FROM ferrolin_media_objects WHERE object_key = ?", object.Key)));
    // Only kind, type, size and dimensions are compared, so registering again under a new name,
    // creator or time succeeds and keeps the first row. A stored size of 2048 against a new size
    // of 2049 fails instead. Width and height are widened to match the query's int64 columns.
    if (!stored ||
        *stored != std::make_tuple(object.Kind, object.MediaType, object.Size, static_cast<std::int64_t>(object.Width),
                                   static_cast<std::int64_t>(object.Height))) {
      return base::Error(ErrInvalidMedia);
    }
    // The audit event is written even when the insert changed nothing, so each accepted
    // registration adds one audit row.
    return insertAudit(ctx, tx, audit);
  });
}

// A malformed key gives ErrInvalidMedia; a well-formed key with no row gives ErrMediaNotFound.
base::Result<MediaObject> Store::MediaByKey(const base::Context& ctx, std::string_view key) {
  if (!validMediaKey(key)) return base::Error(ErrInvalidMedia);
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<MediaObject> {
    auto row =
        TM_TRY((conn.QueryRow<std::string, std::string, std::string, std::int64_t, std::string, int, int, std::string,
                              std::int64_t, std::int64_t>(std::string(kMediaColumns) + "WHERE m.object_key = ?", key)));
    if (!row) return base::Error(ErrMediaNotFound);
    return fromRow(std::move(*row));
  });
}

// Rows come newest first. Equal creation times fall back to ascending key, so the order is fully
// determined and a shorter limit returns a prefix of a longer one.
base::Result<std::vector<MediaObject>> Store::ListMedia(const base::Context& ctx, int limit) {
  if (limit < 1 || limit > kMaxMediaList) return base::Error(ErrInvalidMedia);
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<std::vector<MediaObject>> {
    auto rows = TM_TRY((conn.Query<std::string, std::string, std::string, std::int64_t, std::string, int, int,
                                   std::string, std::int64_t, std::int64_t>(
        std::string(kMediaColumns) + "ORDER BY m.created_at DESC, m.object_key ASC LIMIT ?", limit)));
    std::vector<MediaObject> out;
    out.reserve(rows.size());
    // A single row that fromRow rejects fails the whole list.
    for (auto& row : rows) out.push_back(TM_TRY(fromRow(std::move(row))));
    return out;
  });
}

// The result is false, not an error, for a well-formed key that is unregistered or unreferenced.
base::Result<bool> Store::MediaPublic(const base::Context& ctx, std::string_view key) {
  if (!validMediaKey(key)) return base::Error(ErrInvalidMedia);
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<bool> {
    // Public exactly when the latest published revision of a published item names it:
    // drafts, superseded publications and unpublished items never expose a file.
    auto count = TM_TRY(conn.QueryRow<std::int64_t>(
        "SELECT COUNT(*) FROM ferrolin_media_references r "
        "JOIN ferrolin_content c ON c.id = r.content_id "
        "JOIN ferrolin_content_revisions v ON v.content_id = r.content_id AND v.revision = r.revision "
        "WHERE r.object_key = ? AND c.state = 'published' AND v.state = 'published' "
        "AND v.revision = (SELECT MAX(p.revision) FROM ferrolin_content_revisions p "
        "WHERE p.content_id = r.content_id AND p.state = 'published')",
        key));
    // A missing count row and a zero count both mean the file is not public.
    return count && *count > 0;
  });
}

}  // namespace tavermoss::persistence
