// The content endpoints of the editing API: list, read and save as a draft. A save applies
// the back office editor's rules (typed metadata per kind, safe Markdown naming registered
// media, no shadowing of pre-rendered pages, optimistic revisions) and names the key in its
// audit event.
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/web/content_rules.h"
#include "internal/web/editing.h"
#include "internal/web/editingapi/editing_api.h"

#include "base/encoding/encoding.h"
#include "base/random/random.h"

#include <string>
#include <vector>

namespace tavermoss::web::editingapi {
namespace {

bool knownKind(std::string_view kind) {
  return kind == persistence::KindNews || kind == persistence::KindWriting || kind == persistence::KindProject ||
         kind == persistence::KindPolicy;
}

}  // namespace

base::Result<std::string> newOpaqueID(std::string_view prefix) {
  const std::string bytes = TM_TRY(base::Bytes(base::SystemRandom::Default(), 18));
  return std::string(prefix) + base::encoding::EncodeBase64RawURL(bytes);
}

base::Result<editingContent> readEditingContent(const http::Request& r) {
  editingContent c;
  TM_TRY(readBoundedJSON(r, kMaxContentBodyBytes, [&c](base::json::ObjectReader& in) {
    in.String("id", c.id)
        .String("kind", c.kind)
        .Int("revision", c.revision)
        .String("state", c.state)
        .String("slug", c.slug)
        .String("title", c.title)
        .String("summary", c.summary)
        .String("markdown", c.markdown)
        .Raw("metadata", c.metadata);
  }));
  return c;
}

void writeEditingContent(base::json::Writer& out, const editingContent& c) {
  out.BeginObject()
      .StringMember("id", c.id)
      .StringMember("kind", c.kind)
      .IntMember("revision", c.revision)
      .OmitEmptyString("state", c.state)
      .StringMember("slug", c.slug)
      .StringMember("title", c.title)
      .StringMember("summary", c.summary)
      .StringMember("markdown", c.markdown)
      .Key("metadata")
      .RawValue(c.metadata)
      .EndObject();
}

editingContent editingContentFromRecord(const persistence::ContentRecord& record) {
  return editingContent{
      .id = record.ID,
      .kind = record.Kind,
      .revision = record.CurrentRevision,
      .state = record.State,
      .slug = record.Revision.Slug,
      .title = record.Revision.Title,
      .summary = record.Revision.Summary,
      .markdown = record.Revision.Markdown,
      .metadata = record.Revision.MetadataJSON,
  };
}

base::Result<std::string> canonicalAutomationMetadata(std::string_view kind, std::string_view metadata) {
  if (kind == persistence::KindNews) return TM_TRY(content::DecodeNewsMetadata(metadata)).Encode();
  if (kind == persistence::KindWriting) return TM_TRY(content::DecodeWritingMetadata(metadata)).Encode();
  if (kind == persistence::KindProject) return TM_TRY(content::DecodeProjectMetadata(metadata)).Encode();
  if (kind == persistence::KindPolicy) return TM_TRY(content::DecodePolicyMetadata(metadata)).Encode();
  return base::Error(persistence::ErrInvalidContent);
}

void EditingAPI::contentList(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                             std::string_view) {
  auto items = kit_.platform()->AppStore->ListContent(r.Context(), kMaxListedItems + 1);
  if (!items) {
    kit_.internalError(w, items.error());
    return;
  }
  base::json::Writer out;
  out.BeginObject().Key("items").BeginArray();
  const std::size_t shown = std::min<std::size_t>(items->size(), kMaxListedItems);
  for (std::size_t i = 0; i < shown; ++i) writeEditingContent(out, editingContentFromRecord((*items)[i]));
  out.EndArray().BoolMember("truncated", items->size() > kMaxListedItems).EndObject();
  editingJSON(w, 200, out);
}

void EditingAPI::contentRead(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                             std::string_view id) {
  auto item = kit_.platform()->AppStore->ContentByID(r.Context(), id);
  if (!item) {
    editingError(w, 404, "not_found", "Content not found.");
    return;
  }
  base::json::Writer out;
  writeEditingContent(out, editingContentFromRecord(*item));
  editingJSON(w, 200, out);
}

void EditingAPI::contentSave(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                             std::string_view) {
  saveAPIContent(w, r, key.UserID);
}

void EditingAPI::contentTransition(http::ResponseWriter& w, const http::Request& r,
                                   const persistence::EditingKey& key, std::string_view id) {
  unavailable(w, r, key, id);
}

void EditingAPI::saveAPIContent(http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID) {
  const platform::State& state = *kit_.platform();
  persistence::Store& store = *state.AppStore;

  auto in = readEditingContent(r);
  if (!in) {
    editingError(w, 400, "invalid_input", "Invalid content fields.");
    return;
  }
  if (!knownKind(in->kind) || contentPathReserved(in->kind, in->slug)) {
    editingError(w, 422, "invalid_input", "Invalid content type or reserved path.");
    return;
  }
  auto metadata = canonicalAutomationMetadata(in->kind, in->metadata);
  if (!metadata) {
    editingError(w, 422, "invalid_input", "Invalid typed content metadata.");
    return;
  }
  auto mediaKeys = contentMediaReferences(store, r.Context(), in->markdown);
  if (!mediaKeys) {
    editingError(w, 422, "invalid_input", "Unsafe Markdown or media reference.");
    return;
  }

  const bool creating = in->id.empty();
  std::string contentID = in->id;
  if (!creating) {
    auto existing = store.ContentByID(r.Context(), in->id);
    if (!existing) {
      editingError(w, 404, "not_found", "Content not found.");
      return;
    }
    if (existing->Kind != in->kind) {
      editingError(w, 422, "invalid_input", "Content type is immutable.");
      return;
    }
  } else {
    if (in->revision != 0) {
      editingError(w, 400, "invalid_input", "New content must have revision zero.");
      return;
    }
    auto id = newOpaqueID("content_");
    if (!id) {
      kit_.internalError(w, id.error());
      return;
    }
    contentID = std::move(*id);
  }

  const base::Time now = kit_.clock().Now();
  auto auditID = newOpaqueID("audit_");
  if (!auditID) {
    kit_.internalError(w, auditID.error());
    return;
  }
  const persistence::AuditEvent audit{
      .ID = std::move(*auditID),
      .OrganizationID = state.HomeOrganizationID,
      .ActorUserID = std::string(actorUserID),
      .Action = creating ? "content.create" : "content.revise",
      .ResourceType = "content",
      .ResourceID = contentID,
      .Summary = editingAuditSummary(r.Context(), creating ? "Content draft created" : "Content draft revision appended"),
      .CreatedAt = now,
  };
  persistence::ContentRevision revision{
      .ContentID = contentID,
      .Kind = in->kind,
      .Slug = in->slug,
      .Title = in->title,
      .Summary = in->summary,
      .Markdown = in->markdown,
      .MetadataJSON = std::move(*metadata),
      .MediaKeys = std::move(*mediaKeys),
      .State = {},
      .Revision = 0,
      .AuthorUserID = std::string(actorUserID),
      .PublisherUserID = {},
      .CreatedAt = now,
      .PublishedAt = {},
  };

  auto saved = creating ? store.CreateContentDraft(r.Context(), std::move(revision), audit)
                        : store.ReviseContent(r.Context(), contentID, in->revision, std::move(revision), audit);
  if (!saved) {
    if (saved.error().Is(persistence::ErrContentRevisionConflict)) {
      editingError(w, 409, "revision_conflict", "Content changed. Reload its revision before saving.");
    } else if (saved.error().Is(persistence::ErrInvalidContent) ||
               saved.error().Is(persistence::ErrContentSlugConflict)) {
      editingError(w, 422, "invalid_input", "Invalid typed metadata, content fields, or duplicate slug.");
    } else {
      kit_.internalError(w, saved.error());
    }
    return;
  }

  auto item = store.ContentByID(r.Context(), contentID);
  if (!item) {
    kit_.internalError(w, item.error());
    return;
  }
  base::json::Writer out;
  writeEditingContent(out, editingContentFromRecord(*item));
  editingJSON(w, 200, out);
}

}  // namespace tavermoss::web::editingapi
