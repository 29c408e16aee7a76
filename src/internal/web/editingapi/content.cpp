// The content endpoints of the editing API: list, read and save as a draft. A save applies
// the back office editor's rules (typed metadata per kind, safe Markdown naming registered
// media, no shadowing of pre-rendered pages, optimistic revisions) and names the key in its
// audit event.
#include "internal/editorial/editorial.h"
#include "internal/persistence/store.h"
#include "internal/web/content_transitions.h"
#include "internal/web/editing.h"
#include "internal/web/editingapi/editing_api.h"

#include <array>
#include <string>
#include <vector>

namespace tavermoss::web::editingapi {
namespace {

// The replies of a refused save.
constexpr std::array kSaveAnswers = {
    editingAnswer{&editorial::ErrUnknownKind, 422, "invalid_input", "Invalid content type or reserved path."},
    editingAnswer{&editorial::ErrReservedAddress, 422, "invalid_input", "Invalid content type or reserved path."},
    editingAnswer{&editorial::ErrInvalidMetadata, 422, "invalid_input", "Invalid typed content metadata."},
    editingAnswer{&editorial::ErrUnsafeMarkdown, 422, "invalid_input", "Unsafe Markdown or media reference."},
    editingAnswer{&editorial::ErrNotFound, 404, "not_found", "Content not found."},
    editingAnswer{&editorial::ErrKindChanged, 422, "invalid_input", "Content type is immutable."},
    editingAnswer{&editorial::ErrNewRevision, 400, "invalid_input", "New content must have revision zero."},
    editingAnswer{&editorial::ErrConflict, 409, "revision_conflict",
                  "Content changed. Reload its revision before saving."},
    editingAnswer{&editorial::ErrRefused, 422, "invalid_input",
                  "Invalid typed metadata, content fields, or duplicate slug."},
};

// Creates the item the record describes, or appends a draft revision to the one it names,
// and returns the item's identifier.
base::Result<std::string> saveContent(const editorial::Stores& stores, const base::Context& ctx,
                                      const editorial::Actor& actor, const editingContent& in, const base::Clock& clock,
                                      base::Random& random) {
  // A client learns of an unknown kind or a reserved address before its metadata is read.
  TM_TRY(editorial::CheckAddress(stores, in.kind, in.slug));
  // Metadata is checked and rewritten only after the address check and before any revision check,
  // so a new item with revision 3 and bad metadata gets the metadata reply, not the revision one;
  // the stored text is canonical, e.g. { "topics":[...], "schema":... } becomes
  // {"schema":...,"topics":[...]}.
  std::string metadata = TM_TRY(editorial::CanonicalMetadata(in.kind, in.metadata));
  // The record's state is not copied into the draft, so a state sent with a save has no effect and
  // every save is a draft.
  editorial::Draft draft{.Kind = in.kind,
                         .Slug = in.slug,
                         .Title = in.title,
                         .Summary = in.summary,
                         .Markdown = in.markdown,
                         .MetadataJSON = std::move(metadata),
                         .Revision = in.revision};
  // An empty id means a new item, and CreateDraft supplies the identifier; any other id goes to
  // ReviseDraft, whose refusals (unknown item, changed kind, stale revision) reach the client
  // through kSaveAnswers.
  if (in.id.empty()) return editorial::CreateDraft(stores, ctx, actor, std::move(draft), clock, random);
  TM_TRY(editorial::ReviseDraft(stores, ctx, actor, in.id, std::move(draft), clock, random));
  // ReviseDraft's result only signals success, so the caller's own id is returned and
  // saveAPIContent reads the item back by it.
  return in.id;
}

}  // namespace

// Any failure to read the body is returned as an error, which saveAPIContent turns into one
// generic 400; the tests show unknown members, trailing data, wrong member types, a non-exact JSON
// content type and an oversized body all end here.
base::Result<editingContent> readEditingContent(const http::Request& r) {
  editingContent c;
  // kMaxContentBodyBytes caps the whole body, so a long Markdown text is refused here, before any
  // editorial check runs.
  TM_TRY(readBoundedJSON(r, kMaxContentBodyBytes, [&c](base::json::ObjectReader& in) {
    // "state" is accepted on input so a record read from this API can be sent back unchanged, but
    // saveContent never reads it.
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

// State is left out when empty, and metadata is written raw, so it must already hold valid JSON,
// as the canonical text from the store does.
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

// The revision is the item's current revision and the text comes from record.Revision; after a
// published item is revised, the tests show the new draft's title here while state stays
// "published".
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

// One more row than is shown is requested, so truncation is known without a count: with a limit of
// 100, 101 rows show 100 and set truncated, while 100 rows leave it false.
void EditingAPI::contentList(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                             std::string_view) {
  auto items = kit_.platform()->AppStore->ListContent(r.Context(), kMaxListedItems + 1);
  // A store failure answers 500 rather than an empty list.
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

// Every failed lookup answers 404 whatever its error, so a malformed identifier and a missing item
// look alike to the client.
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

// The path segment is not used; the body names the item, and the key's user is the actor.
void EditingAPI::contentSave(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                             std::string_view) {
  saveAPIContent(w, r, key.UserID);
}

// Transitions go through the shared saveContentTransition with the same stores and with the key's
// user as actor.
void EditingAPI::contentTransition(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                                   std::string_view) {
  saveContentTransition(kit_, contentStores(), w, r, key.UserID);
}

void EditingAPI::saveAPIContent(http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID) {
  auto in = readEditingContent(r);
  // Every parse failure gets the same reply, so the client is not told which member was wrong.
  if (!in) {
    editingError(w, 400, "invalid_input", "Invalid content fields.");
    return;
  }
  auto saved = saveContent(contentStores(), r.Context(), editingActor(kit_, r.Context(), actorUserID), *in,
                           kit_.clock(), kit_.random());
  if (!saved) {
    // Errors listed in kSaveAnswers get their mapped status and text; any other error, such as a
    // failing random source or store, answers 500 through internalError.
    if (!answerEditingError(w, saved.error(), kSaveAnswers)) kit_.internalError(w, saved.error());
    return;
  }
  // The reply is read back from the store so it carries the stored state, current revision and
  // canonical metadata; if this read fails, the reply is a 500 even though the save itself
  // succeeded.
  auto item = kit_.platform()->AppStore->ContentByID(r.Context(), *saved);
  if (!item) {
    kit_.internalError(w, item.error());
    return;
  }
  base::json::Writer out;
  writeEditingContent(out, editingContentFromRecord(*item));
  editingJSON(w, 200, out);
}

editorial::Stores EditingAPI::contentStores() const {
  // Every editorial call gets both the app store and fixedPages_, so address checks can see
  // pre-rendered pages as well as stored content.
  return editorial::Stores{.App = *kit_.platform()->AppStore, .FixedPage = fixedPages_};
}

}  // namespace tavermoss::web::editingapi
