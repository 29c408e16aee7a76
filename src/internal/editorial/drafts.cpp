// Drafts: a new item, and a new draft revision of an item. The back office's editor and the
// editing API order a few checks of their own before these; what both share is here.
#include "internal/editorial/editorial.h"
#include "internal/editorial/internal.h"

#include "internal/content/kinds.h"
#include "internal/content/markdown.h"
#include "internal/content/metadata.h"

#include <utility>

namespace tavermoss::editorial {
namespace {

// These are the store's errors for content it will not take: an invalid record, or a slug already
// in use. Both become ErrRefused, and any other store error stays a failure.
bool refusedByStore(const base::Error& err) {
  return err.Is(persistence::ErrInvalidContent) || err.Is(persistence::ErrContentSlugConflict);
}

// The revision the store is asked to append; the store numbers it and makes it a draft.
persistence::ContentRevision revisionOf(Draft draft, std::vector<std::string> mediaKeys, const Actor& actor,
                                        base::Time at) {
  // The revision number and state are left unset; the store assigns them when it appends.
  persistence::ContentRevision revision;
  revision.Kind = std::move(draft.Kind);
  revision.Slug = std::move(draft.Slug);
  revision.Title = std::move(draft.Title);
  revision.Summary = std::move(draft.Summary);
  revision.Markdown = std::move(draft.Markdown);
  revision.MetadataJSON = std::move(draft.MetadataJSON);
  // The media keys come from the Markdown check, not from the draft.
  revision.MediaKeys = std::move(mediaKeys);
  revision.AuthorUserID = actor.UserID;
  revision.CreatedAt = at;
  return revision;
}

}  // namespace

// The package code's text comes first and the cause's message follows after a colon, so both
// appear in the message.
base::Error refusal(const base::ErrorCode& code, const base::Error& cause) {
  return base::Error::WithCode(code, std::string(code.Text()) + ": " + cause.Message());
}

// The source's message is kept under the caller's code. A test can then check both which
// identifier failed and base::ErrRandomFailed's text.
base::Result<std::string> newIdentifier(base::Random& random, std::string_view prefix, const base::ErrorCode& code) {
  auto id = base::OpaqueID(random, prefix);
  if (!id) return base::Error::WithCode(code, id.error().Message());
  return id;
}

bool addressReserved(const Stores& s, std::string_view kind, std::string_view slug) {
  // Without a fixed-page lookup, no address is reserved.
  if (s.FixedPage == nullptr) return false;
  // The path is formed the same way for every kind and ends in a slash. Because the kind's segment
  // is part of the path, a slug reserved under one kind stays free under another.
  std::string path = "/";
  path += content::PathSegment(kind);
  path += "/";
  path += slug;
  path += "/";
  return s.FixedPage(path);
}

// A content event names the item as its resource. Its summary gains the editing key when the actor
// used one.
persistence::AuditEvent ContentAudit(std::string id, const Actor& actor, std::string_view action, std::string contentID,
                                     std::string_view summary, base::Time at) {
  return persistence::AuditEvent{.ID = std::move(id),
                                 .OrganizationID = actor.OrganizationID,
                                 .ActorUserID = actor.UserID,
                                 .Action = std::string(action),
                                 .ResourceType = "content",
                                 .ResourceID = std::move(contentID),
                                 .Summary = AuditSummary(summary, actor.EditingKeyID),
                                 .CreatedAt = at};
}

// An empty key identifier leaves the summary unchanged. For example, "Content draft created" with
// key_abcdefgh becomes "Content draft created via API key key_abcdefgh".
std::string AuditSummary(std::string_view summary, std::string_view editingKeyID) {
  std::string out(summary);
  if (!editingKeyID.empty()) {
    out += " via API key ";
    out += editingKeyID;
  }
  return out;
}

base::Result<void> CheckKind(std::string_view kind) {
  if (!content::ValidKind(kind)) return base::Error(ErrUnknownKind);
  return base::Ok();
}

base::Result<void> CheckAddress(const Stores& s, std::string_view kind, std::string_view slug) {
  TM_TRY(CheckKind(kind));
  // The kind is checked first, so an unknown kind is reported even when the slug is reserved.
  if (addressReserved(s, kind, slug)) return base::Error(ErrReservedAddress);
  return base::Ok();
}

// Any metadata the content package rejects becomes ErrInvalidMetadata with the cause's text. That
// includes metadata of another kind's schema, a JSON null, and an unknown kind.
base::Result<std::string> CanonicalMetadata(std::string_view kind, std::string_view json) {
  auto canonical = content::CanonicalMetadata(kind, json);
  if (!canonical) return refusal(ErrInvalidMetadata, canonical.error());
  return canonical;
}

base::Result<std::vector<std::string>> MediaReferences(const Stores& s, const base::Context& ctx,
                                                       std::string_view markdown) {
  // Rendering both checks the Markdown and collects its media references; a render failure counts
  // as unsafe Markdown.
  auto rendered = content::RenderMarkdownWithReferences(markdown);
  if (!rendered) return refusal(ErrUnsafeMarkdown, rendered.error());
  std::vector<std::string> keys;
  keys.reserve(rendered->References.size());
  for (const content::MediaReference& ref : rendered->References) {
    // Every referenced key must name a stored object; an unknown key fails the whole draft as
    // unsafe Markdown.
    auto object = s.App.MediaByKey(ctx, ref.Key);
    if (!object) return refusal(ErrUnsafeMarkdown, object.error());
    // A link may name any stored object; an image must show one.
    if (ref.Inline && object->Kind != "image") return refusal(ErrUnsafeMarkdown, persistence::ErrInvalidMedia);
    // One key per reference the renderer reports. The tests show them in order of first use, each
    // only once.
    keys.push_back(ref.Key);
  }
  return keys;
}

base::Result<persistence::ContentRecord> Find(const Stores& s, const base::Context& ctx, std::string_view id) {
  auto item = s.App.ContentByID(ctx, id);
  // Only a missing item, or one the store calls invalid (such as a malformed identifier), becomes
  // not found. Any other storage failure passes through.
  if (!item && (item.error().Is(persistence::ErrContentNotFound) || item.error().Is(persistence::ErrInvalidContent))) {
    return refusal(ErrNotFound, item.error());
  }
  return item;
}

base::Result<persistence::ContentRecord> Editable(const Stores& s, const base::Context& ctx, std::string_view id,
                                                  std::int64_t revision) {
  persistence::ContentRecord item = TM_TRY(Find(s, ctx, id));
  // The caller must name the current revision; any other number means it is editing an older one.
  if (item.CurrentRevision != revision) return base::Error(ErrStale);
  return item;
}

base::Result<std::string> CreateDraft(const Stores& s, const base::Context& ctx, const Actor& actor, Draft draft,
                                      const base::Clock& clock, base::Random& random) {
  // The checks run in a fixed order: kind, then Markdown and media, then address, then revision.
  // The first failing check decides the error, and the tests depend on this order.
  TM_TRY(CheckKind(draft.Kind));
  std::vector<std::string> mediaKeys = TM_TRY(MediaReferences(s, ctx, draft.Markdown));
  TM_TRY(CheckAddress(s, draft.Kind, draft.Slug));
  // A new item must come with revision 0; any other number, a negative one included, is
  // ErrNewRevision.
  if (draft.Revision != 0) return base::Error(ErrNewRevision);

  // The item identifier is drawn before the audit identifier. Both are drawn before the store is
  // called, so a failure of either writes nothing.
  std::string id = TM_TRY(newIdentifier(random, "content_", ErrContentIdentifier));
  const base::Time now = clock.Now();
  std::string auditID = TM_TRY(newIdentifier(random, "audit_", ErrAuditIdentifier));
  persistence::ContentRevision revision = revisionOf(std::move(draft), std::move(mediaKeys), actor, now);
  revision.ContentID = id;
  // The store writes the revision and its audit event in one transaction: if the audit insert
  // fails, the item is not written either.
  auto created = s.App.CreateContentDraft(
      ctx, std::move(revision),
      ContentAudit(std::move(auditID), actor, "content.create", id, "Content draft created", now));
  if (!created) {
    // A taken slug, a title with a control character or metadata of another kind is found only by
    // the store, and is reported as ErrRefused.
    if (refusedByStore(created.error())) return refusal(ErrRefused, created.error());
    return created.error();
  }
  return id;
}

base::Result<void> ReviseDraft(const Stores& s, const base::Context& ctx, const Actor& actor, std::string_view id,
                               Draft draft, const base::Clock& clock, base::Random& random) {
  TM_TRY(CheckKind(draft.Kind));
  std::vector<std::string> mediaKeys = TM_TRY(MediaReferences(s, ctx, draft.Markdown));
  TM_TRY(CheckAddress(s, draft.Kind, draft.Slug));
  // Whatever keeps the item from being read is "not found": a client learns nothing more
  // about identifiers it may not know.
  auto item = s.App.ContentByID(ctx, id);
  // Any read error counts as not found here, unlike Find, which lets storage failures through.
  if (!item) return refusal(ErrNotFound, item.error());
  // A revision may never change the item's kind.
  if (item->Kind != draft.Kind) return base::Error(ErrKindChanged);

  const base::Time now = clock.Now();
  // Only an audit identifier is drawn; the item keeps its own identifier.
  std::string auditID = TM_TRY(newIdentifier(random, "audit_", ErrAuditIdentifier));
  // This is read before draft is moved away; it is the revision the store must still find current.
  const std::int64_t expected = draft.Revision;
  persistence::ContentRevision revision = revisionOf(std::move(draft), std::move(mediaKeys), actor, now);
  revision.ContentID = std::string(id);
  // The store appends only while the expected revision is current. The tests show that the new
  // revision is a draft, and that a published item stays published.
  auto revised = s.App.ReviseContent(ctx, id, expected, std::move(revision),
                                     ContentAudit(std::move(auditID), actor, "content.revise", std::string(id),
                                                  "Content draft revision appended", now));
  if (!revised) {
    // A revision made from one that is no longer current becomes ErrConflict. This is tested
    // before the general refusals.
    if (revised.error().Is(persistence::ErrContentRevisionConflict)) return refusal(ErrConflict, revised.error());
    if (refusedByStore(revised.error())) return refusal(ErrRefused, revised.error());
    return revised.error();
  }
  return base::Ok();
}

}  // namespace tavermoss::editorial
