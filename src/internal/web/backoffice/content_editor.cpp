// The content editor: the index of items, the typed editors of the four kinds, new drafts
// and appended draft revisions. Saving never publishes; the publication controls of an
// item's editor call the transition routine.
#include "internal/web/backoffice/back_office.h"

#include "base/text/text.h"
#include "internal/content/kinds.h"
#include "internal/content/markdown.h"
#include "internal/content/metadata.h"
#include "internal/editorial/editorial.h"
#include "internal/persistence/store.h"
#include "internal/site/account.h"
#include "internal/web/content_transitions.h"
#include "internal/web/editing.h"
#include "web/authhttp/csrf.h"
#include "web/websec/body.h"
#include "web/websec/origin.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

using site::ContentEditorView;

// The form body is capped before it is parsed: a Markdown body of 128 KiB fits with room
// for its escaping and the typed fields.
constexpr std::size_t kContentFormBytes = 524288;
// The most items the index asks ListContent for; which items it returns beyond this cap is decided
// by the store.
constexpr int kIndexLimit = 200;
// A project editor shows at least this many rows to fill.
constexpr std::size_t kProjectFactRows = 6;
// renderContentEditor pads a project's actions to this many rows, as it pads facts to
// kProjectFactRows, so blank rows are there to fill in.
constexpr std::size_t kProjectActionRows = 4;

// Both the new-draft form and the save form mint and verify their token with this purpose;
// kPublishPurpose is only minted for staff who may publish.
constexpr std::string_view kDraftPurpose = "content-draft";
constexpr std::string_view kPublishPurpose = "content-publish";

// Sent with status 400 when a new-draft post fails form parsing, the same-origin check or the CSRF
// check.
constexpr std::string_view kNotAccepted = "The draft request was not accepted. Reload and try again.";
// Used for both ErrStale and ErrConflict, so a concurrent change and an outdated revision read the
// same to the editor.
constexpr std::string_view kStale = "This content changed. Reload the current revision before saving again.";
constexpr std::string_view kNoTypedEditor = "New content must use an available typed editor.";
constexpr std::string_view kNewFieldsInvalid = "The typed content fields were invalid.";
// Shown when an existing item is saved; kNewFieldsInvalid replaces it for a new draft through
// editorRefusal::newSentence.
constexpr std::string_view kSavedFieldsInvalid = "The typed metadata fields were invalid.";
constexpr std::string_view kUnsafeMarkdown = "The Markdown contains unsafe or unsupported content.";
constexpr std::string_view kShadowsPage = "That path belongs to an existing compiled page and cannot be shadowed.";
constexpr std::string_view kRefused = "The draft fields were invalid or its slug is already reserved.";

// Copies the trimmed text, because the views keep std::string fields.
std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// The i-th value of a repeated field, or empty where the list is shorter.
std::string nth(const std::vector<std::string>& values, std::size_t i) {
  // With labels ["a","b"] and values ["x"], i = 1 gives label "b" and value "", so row 1 is kept
  // with an empty value.
  return i < values.size() ? trimmed(values[i]) : std::string();
}

// Any parse failure returns 0: empty text, "12a" with trailing characters, or a value out of
// range. A leading minus is accepted, so "-3" gives -3. The store call that receives the revision
// decides what 0 or a negative number means.
std::int64_t parseRevision(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// How the editor answers a refused save: the status and the sentence of the re-rendered
// editor, and the new-draft editor's own sentence where it has one.
struct editorRefusal {
  // Compared with err.Is, so an error that wraps this code also matches.
  const base::ErrorCode* identity;
  int status;
  std::string_view sentence;
  // Left empty by every entry except ErrInvalidMetadata; when it is empty, new drafts get the same
  // sentence as saves.
  std::string_view newSentence{};
};
// contentSaveError scans these in order and stops at the first code err.Is matches, so an error
// that matches several codes takes the earliest entry's status and sentence.
constexpr editorRefusal kEditorRefusals[] = {
    {&editorial::ErrStale, 409, kStale},
    {&editorial::ErrConflict, 409, kStale},
    {&editorial::ErrUnknownKind, 422, kNoTypedEditor},
    {&editorial::ErrInvalidMetadata, 422, kSavedFieldsInvalid, kNewFieldsInvalid},
    {&editorial::ErrUnsafeMarkdown, 422, kUnsafeMarkdown},
    {&editorial::ErrReservedAddress, 422, kShadowsPage},
    {&editorial::ErrRefused, 422, kRefused},
};

// The failed steps that an internal error names by their own words.
struct failedStep {
  const base::ErrorCode* identity;
  std::string_view message;
};
// Checked only after kEditorRefusals finds no match. The message here replaces the caller's own
// failure description in the internal error.
constexpr failedStep kFailedSteps[] = {
    {&editorial::ErrContentIdentifier, "new content identifier"},
    {&editorial::ErrAuditIdentifier, "new audit identifier"},
};

// The draft a submitted editor asks to store: the kind's typed fields become its metadata.
base::Result<editorial::Draft> draftOf(const ContentEditorView& v) {
  // Whatever error the typed fields raise (a bad topic list, an unknown kind, a policy slug that
  // does not match) is collapsed into ErrInvalidMetadata, so the refusal table answers 422 with
  // the invalid-fields sentence.
  auto metadata = contentMetadataFromEditor(v);
  if (!metadata) return base::Error(editorial::ErrInvalidMetadata);
  // Revision is copied from the form; adminContentNew then overwrites it with 0.
  return editorial::Draft{.Kind = v.Kind,
                          .Slug = v.Slug,
                          .Title = v.Title,
                          .Summary = v.Summary,
                          .Markdown = v.Markdown,
                          .MetadataJSON = std::move(*metadata),
                          .Revision = v.Revision};
}

}  // namespace

// "/admin/content/abc/" gives "abc". "/admin/content//" is too short and "/admin/content/a/b/"
// holds a slash, so both give nullopt. Any single segment passes, "new" included.
std::optional<std::string> adminContentID(std::string_view path) {
  constexpr std::string_view prefix = "/admin/content/";
  if (!path.starts_with(prefix) || !path.ends_with("/")) return std::nullopt;
  if (path.size() <= prefix.size() + 1) return std::nullopt;
  const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - 1);
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// Reads PostForm, so parseContentForm must run first. Every text field is trimmed except the
// Markdown body, which keeps its leading and trailing whitespace. State is always set to draft,
// whatever the form says.
ContentEditorView contentEditorFromForm(const http::Request& r) {
  const http::Values& f = r.PostForm();
  ContentEditorView v;
  v.ID = trimmed(f.Get("content_id"));
  v.Revision = parseRevision(trimmed(f.Get("revision")));
  v.Kind = trimmed(f.Get("kind"));
  v.Slug = trimmed(f.Get("slug"));
  v.Title = trimmed(f.Get("title"));
  v.Summary = trimmed(f.Get("summary"));
  v.Headline = trimmed(f.Get("headline"));
  v.Deck = trimmed(f.Get("deck"));
  v.MetaDescription = trimmed(f.Get("meta_description"));
  v.SocialDescription = trimmed(f.Get("social_description"));
  v.OriginalURL = trimmed(f.Get("original_url"));
  v.AuthorName = trimmed(f.Get("author_name"));
  v.MirrorNote = trimmed(f.Get("mirror_note"));
  v.PolicyKind = trimmed(f.Get("policy_kind"));
  v.ProjectStatus = trimmed(f.Get("project_status"));
  v.CardStatus = trimmed(f.Get("card_status"));
  v.Kicker = trimmed(f.Get("kicker"));
  v.CardName = trimmed(f.Get("card_name"));
  v.Intro = trimmed(f.Get("intro"));
  v.SocialTitle = trimmed(f.Get("social_title"));
  v.Accent = trimmed(f.Get("accent"));
  v.BoundaryLabel = trimmed(f.Get("boundary_label"));
  v.Markdown = f.Get("markdown");
  v.Topics = trimmed(f.Get("topics"));
  v.State = std::string(persistence::StateDraft);

  const auto& factLabels = f.All("fact_label");
  const auto& factValues = f.All("fact_value");
  // Runs to the longer of the two lists. Labels ["Size",""] with values ["3",""] keep one fact,
  // because row 1 is blank on both sides.
  for (std::size_t i = 0; i < std::max(factLabels.size(), factValues.size()); ++i) {
    site::ProjectFactView row;
    row.Label = nth(factLabels, i);
    row.Value = nth(factValues, i);
    if (row.Label.empty() && row.Value.empty()) continue;
    v.Facts.push_back(std::move(row));
  }
  // A checkbox is named by its row's position among all submitted rows, blank ones
  // included, so skipping a blank row never moves another row's emphasis.
  const auto& actionLabels = f.All("action_label");
  const auto& actionURLs = f.All("action_url");
  for (std::size_t i = 0; i < std::max(actionLabels.size(), actionURLs.size()); ++i) {
    site::ProjectActionView row;
    row.Label = nth(actionLabels, i);
    row.URL = nth(actionURLs, i);
    // An unchecked checkbox is not submitted, so a missing action_primary_i reads as false.
    row.Primary = f.Get("action_primary_" + std::to_string(i)) == "on";
    if (row.Label.empty() && row.URL.empty()) continue;
    v.Actions.push_back(std::move(row));
  }
  return v;
}

// Kind decides which typed metadata is built and encoded. Each constructor or parser validates its
// own inputs, and TM_TRY returns the first error unchanged. Fields copied after construction are
// taken as they are. An unrecognised kind gives ErrInvalidContent.
base::Result<std::string> contentMetadataFromEditor(const ContentEditorView& v) {
  if (v.Kind == content::KindNews) {
    content::NewsMetadata m = TM_TRY(content::ParseNewsTopics(v.Topics));
    m.Headline = v.Headline;
    m.Deck = v.Deck;
    m.MetaDescription = v.MetaDescription;
    m.SocialDescription = v.SocialDescription;
    return m.Encode();
  }
  if (v.Kind == content::KindWriting) {
    content::WritingMetadata m = TM_TRY(content::NewWritingMetadata(v.OriginalURL, v.AuthorName));
    m.Headline = v.Headline;
    m.Deck = v.Deck;
    m.MetaDescription = v.MetaDescription;
    m.SocialDescription = v.SocialDescription;
    m.MirrorNote = v.MirrorNote;
    return m.Encode();
  }
  if (v.Kind == content::KindProject) {
    content::ProjectMetadata m =
        TM_TRY(content::NewProjectMetadata(v.ProjectStatus, v.Kicker, v.Accent, v.BoundaryLabel));
    m.CardName = v.CardName;
    m.CardStatus = v.CardStatus;
    m.Headline = v.Headline;
    m.Intro = v.Intro;
    m.MetaDescription = v.MetaDescription;
    m.SocialTitle = v.SocialTitle;
    m.SocialDescription = v.SocialDescription;
    for (const auto& f : v.Facts) m.Facts.push_back({.Label = f.Label, .Value = f.Value});
    for (const auto& a : v.Actions) m.Actions.push_back({.Label = a.Label, .URL = a.URL, .Primary = a.Primary});
    return m.Encode();
  }
  if (v.Kind == content::KindPolicy) {
    // A policy's address is fixed by its kind.
    const std::string_view slug = content::PolicySlug(v.PolicyKind);
    // An empty PolicySlug means the policy kind is not recognised. Otherwise the submitted slug
    // must equal the kind's own slug exactly, or the save is refused.
    if (slug.empty() || v.Slug != slug) return base::Error(persistence::ErrInvalidContent);
    const content::PolicyMetadata m = TM_TRY(content::NewPolicyMetadata(v.PolicyKind));
    return m.Encode();
  }
  return base::Error(persistence::ErrInvalidContent);
}

// The reverse of contentMetadataFromEditor for a stored record. Revision is taken from
// CurrentRevision, and the save form posts it back so that Editable can compare it. A kind outside
// the four known kinds leaves the typed fields empty without an error. Metadata that fails to
// decode returns the error, and adminContentDetail turns that into an internal error.
base::Result<ContentEditorView> editorFromRecord(const persistence::ContentRecord& record) {
  ContentEditorView v;
  v.ID = record.ID;
  v.Kind = record.Kind;
  v.Slug = record.Revision.Slug;
  v.Title = record.Revision.Title;
  v.Summary = record.Revision.Summary;
  v.Markdown = record.Revision.Markdown;
  v.MetadataJSON = record.Revision.MetadataJSON;
  v.State = record.State;
  v.RevisionState = record.Revision.State;
  v.Revision = record.CurrentRevision;
  v.Updated = site::humanAccountTime(record.UpdatedAt);
  const std::string& json = record.Revision.MetadataJSON;
  if (record.Kind == content::KindNews) {
    const auto m = TM_TRY(content::DecodeNewsMetadata(json));
    v.Headline = m.Headline;
    v.Deck = m.Deck;
    v.MetaDescription = m.MetaDescription;
    v.SocialDescription = m.SocialDescription;
    v.Topics = m.TopicsText();
  } else if (record.Kind == content::KindWriting) {
    const auto m = TM_TRY(content::DecodeWritingMetadata(json));
    v.Headline = m.Headline;
    v.Deck = m.Deck;
    v.MetaDescription = m.MetaDescription;
    v.SocialDescription = m.SocialDescription;
    v.OriginalURL = m.OriginalURL;
    v.AuthorName = m.AuthorName;
    v.MirrorNote = m.MirrorNote;
  } else if (record.Kind == content::KindProject) {
    const auto m = TM_TRY(content::DecodeProjectMetadata(json));
    v.ProjectStatus = m.Status;
    v.CardStatus = m.CardStatus;
    v.Kicker = m.Kicker;
    v.CardName = m.CardName;
    v.Headline = m.Headline;
    v.Intro = m.Intro;
    v.MetaDescription = m.MetaDescription;
    v.SocialTitle = m.SocialTitle;
    v.SocialDescription = m.SocialDescription;
    v.Accent = m.Accent;
    v.BoundaryLabel = m.BoundaryLabel;
    for (const auto& f : m.Facts) v.Facts.push_back({.Label = f.Label, .Value = f.Value});
    for (const auto& a : m.Actions) v.Actions.push_back({.Label = a.Label, .URL = a.URL, .Primary = a.Primary});
  } else if (record.Kind == content::KindPolicy) {
    const auto m = TM_TRY(content::DecodePolicyMetadata(json));
    v.PolicyKind = m.Kind;
  }
  return v;
}

// The media type is the header's text before any ';', trimmed and lowercased, so
// "Application/X-WWW-Form-Urlencoded; charset=utf-8" is accepted and multipart is rejected. The
// body limit is installed before ParseForm, so the cap also applies while the form is being
// parsed.
base::Result<void> BackOffice::parseContentForm(http::ResponseWriter& w, http::Request& r) const {
  const std::string type = r.Header().Get("Content-Type");
  const std::string mediaType =
      base::text::ToLowerSimple(base::text::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  if (mediaType != "application/x-www-form-urlencoded") {
    return base::NewError("web: unsupported content form type");
  }
  websec::LimitBody(w, r, kContentFormBytes);
  return r.ParseForm();
}

void BackOffice::contentAdminPage(http::ResponseWriter& w, const http::Request& r, int status,
                                  const site::ContentAdminView& v) {
  // The page is marked private and no-store, so the editor's tokens and drafts are not kept by
  // caches.
  auto page = rendered(site::ContentAdminPage(v), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error(), "render content administration page");
    return;
  }
  kit_.writeStatus(w, r, status, *page);
}

// view is taken by value, so padding the project rows and setting Transitions never changes the
// caller's copy. Each token or permission lookup that fails writes an internal error and returns
// before anything is rendered.
void BackOffice::renderContentEditor(http::ResponseWriter& w, const http::Request& r, int status,
                                     const staffCaller& staff, ContentEditorView view, bool isNew,
                                     std::string_view error) {
  if (view.Kind == content::KindProject) {
    if (view.Facts.size() < kProjectFactRows) view.Facts.resize(kProjectFactRows);
    if (view.Actions.size() < kProjectActionRows) view.Actions.resize(kProjectActionRows);
  }
  site::ContentAdminView v;
  auto draftToken = authhttp::CSRFToken(staff.sessionToken, kDraftPurpose);
  if (!draftToken) {
    kit_.internalError(w, draftToken.error(), "content editor token");
    return;
  }
  v.DraftCSRFToken = std::move(*draftToken);
  const std::string& user = staff.principal.User.ID;
  auto canPublish = contentPermission(kit_, r.Context(), user, "content.publish");
  if (!canPublish) {
    kit_.internalError(w, canPublish.error(), "authorize content editor");
    return;
  }
  auto canMedia = contentPermission(kit_, r.Context(), user, "media.manage");
  if (!canMedia) {
    kit_.internalError(w, canMedia.error(), "authorize content editor");
    return;
  }
  v.CanPublish = *canPublish;
  v.CanMedia = *canMedia;
  // Only existing items get a preview, a set of transitions and a publish token; a new draft has
  // no stored state to move between.
  if (!isNew) {
    // A body that no longer renders shows an empty preview; the editor still opens.
    if (auto html = content::TrustedMarkdown(view.Markdown)) v.PreviewHTML = std::move(*html);
    view.Transitions = contentTransitions(view.State, view.RevisionState);
    // The publish token and the passkey script are issued only to staff with content.publish, so
    // the publication controls have nothing to submit for anyone else.
    if (v.CanPublish) {
      auto publishToken = authhttp::CSRFToken(staff.sessionToken, kPublishPurpose);
      if (!publishToken) {
        kit_.internalError(w, publishToken.error(), "content editor token");
        return;
      }
      v.PublishCSRFToken = std::move(*publishToken);
      v.PasskeyScriptURL = kit_.scripts().content.url;
      v.PasskeyScriptIntegrity = kit_.scripts().content.sri;
    }
  }
  v.Page = kit_.pageViewFor(r.Path(), "");
  v.Error = std::string(error);
  v.IsNew = isNew;
  // Every caller has already required content.draft.manage, so drafting is always offered here.
  v.CanDraft = true;
  // New drafts post back to the new-draft route and existing items post to the save route, which
  // matches the two handlers below.
  v.FormAction = isNew ? "/admin/content/new/" : "/admin/content/save";
  v.Record = std::move(view);
  contentAdminPage(w, r, status, v);
}

// Errors are resolved in a fixed order: not found gives 404, then a refusal re-renders the editor
// with its status, then a named internal step, and last the caller's own failure text.
void BackOffice::contentSaveError(http::ResponseWriter& w, const http::Request& r, const staffCaller& staff,
                                  ContentEditorView view, bool isNew, const base::Error& err,
                                  std::string_view failure) {
  if (err.Is(editorial::ErrNotFound)) {
    kit_.notFound(w, r);
    return;
  }
  for (const editorRefusal& refusal : kEditorRefusals) {
    if (err.Is(*refusal.identity)) {
      // ErrInvalidMetadata on a new draft shows kNewFieldsInvalid; on a save it shows
      // kSavedFieldsInvalid.
      const std::string_view sentence = isNew && !refusal.newSentence.empty() ? refusal.newSentence : refusal.sentence;
      renderContentEditor(w, r, refusal.status, staff, std::move(view), isNew, sentence);
      return;
    }
  }
  for (const failedStep& step : kFailedSteps) {
    if (err.Is(*step.identity)) {
      kit_.internalError(w, err, step.message);
      return;
    }
  }
  kit_.internalError(w, err, failure);
}

// Dereferences the platform's AppStore and pairs it with fixedPages_. Creating and revising drafts
// both receive these stores.
editorial::Stores BackOffice::contentStores() const {
  return editorial::Stores{.App = *kit_.platform()->AppStore, .FixedPage = fixedPages_};
}

// Every path returns true, meaning the request has been answered, whether with the page, a refusal
// from contentPrincipal or an error.
bool BackOffice::adminContentIndex(http::ResponseWriter& w, http::Request& r) {
  const auto staff = contentPrincipal(kit_, w, r, "content.draft.manage", true);
  if (!staff) return true;
  auto items = kit_.platform()->AppStore->ListContent(r.Context(), kIndexLimit);
  if (!items) {
    kit_.internalError(w, items.error(), "list content");
    return true;
  }
  site::ContentAdminView v;
  for (const persistence::ContentRecord& item : *items) {
    v.Entries.push_back({.ID = item.ID,
                         .Kind = item.Kind,
                         .Slug = item.Revision.Slug,
                         .Title = item.Revision.Title,
                         .Summary = item.Revision.Summary,
                         .State = item.State,
                         .Updated = site::humanAccountTime(item.UpdatedAt),
                         .EditURL = "/admin/content/" + item.ID + "/"});
  }
  // Both permissions are looked up in turn; the first lookup that fails ends the request with an
  // internal error and nothing is rendered.
  for (const auto& [permission, into] : {std::pair{"content.publish", &v.CanPublish}, {"media.manage", &v.CanMedia}}) {
    auto allowed = contentPermission(kit_, r.Context(), staff->principal.User.ID, permission);
    if (!allowed) {
      kit_.internalError(w, allowed.error(), "authorize content index");
      return true;
    }
    *into = *allowed;
  }
  v.Page = kit_.pageViewFor("/admin/content/", "");
  v.IsIndex = true;
  v.CanDraft = true;
  contentAdminPage(w, r, 200, v);
  return true;
}

bool BackOffice::adminContentNew(http::ResponseWriter& w, http::Request& r) {
  const auto staff = contentPrincipal(kit_, w, r, "content.draft.manage", true);
  if (!staff) return true;
  const http::Values query = r.Query();
  std::string kind = trimmed(query.Get("kind"));
  // A missing kind opens the news editor. An unknown kind gives 404 before the method is checked,
  // so a POST with a bad query kind also gets 404.
  if (kind.empty()) kind = content::KindNews;
  if (!content::ValidKind(kind)) {
    kit_.notFound(w, r);
    return true;
  }
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    ContentEditorView start;
    start.Kind = kind;
    start.State = std::string(persistence::StateDraft);
    if (kind == content::KindProject) {
      start.Accent = "default";
      start.BoundaryLabel = "Current boundary";
    }
    if (kind == content::KindPolicy) {
      const std::string policy = trimmed(query.Get("policy"));
      // An unrecognised policy falls back to "terms", and the slug is then taken from the chosen
      // policy kind.
      start.PolicyKind = content::PolicySlug(policy).empty() ? "terms" : policy;
      start.Slug = std::string(content::PolicySlug(start.PolicyKind));
    }
    renderContentEditor(w, r, 200, *staff, std::move(start), true, "");
    return true;
  }
  // Its own check: here the sign-in and the kind come before the method, and a row's table
  // checks the method first.
  if (r.Method() != "POST") {
    kit_.methodNotAllowed(w, "GET, HEAD, POST");
    return true;
  }

  // The checks short-circuit, so CSRF is not verified when parsing or the origin check fails. The
  // view is still built from whatever PostForm holds, so the editor is re-rendered with 400
  // instead of losing the typed text.
  const bool accepted = parseContentForm(w, r) && websec::SameOrigin(r, kit_.publicOrigin()) &&
                        authhttp::VerifyCSRF(staff->sessionToken, kDraftPurpose, r.PostForm().Get("csrf_token"));
  ContentEditorView view = contentEditorFromForm(r);
  if (!accepted) {
    renderContentEditor(w, r, 400, *staff, std::move(view), true, kNotAccepted);
    return true;
  }
  auto id = [&]() -> base::Result<std::string> {
    // The form names the kind; the query's kind only had to be one with an editor.
    TM_TRY(editorial::CheckKind(view.Kind));
    editorial::Draft draft = TM_TRY(draftOf(view));
    // Zero marks a new item whatever revision the form carries.
    draft.Revision = 0;  // a new item, whatever revision the form carries
    return editorial::CreateDraft(contentStores(), r.Context(),
                                  editingActor(kit_, r.Context(), staff->principal.User.ID), std::move(draft),
                                  kit_.clock(), kit_.random());
  }();
  if (!id) {
    contentSaveError(w, r, *staff, std::move(view), true, id.error(), "create content draft");
    return true;
  }
  // Redirects to the new item's editor page, so reloading does not post the form again.
  kit_.redirectAfterPost(w, "/admin/content/" + *id + "/");
  return true;
}

// The id comes from the path; an id that is not found gives 404, and any other read failure gives
// an internal error.
bool BackOffice::adminContentDetail(http::ResponseWriter& w, http::Request& r) {
  const auto staff = contentPrincipal(kit_, w, r, "content.draft.manage", true);
  if (!staff) return true;
  const auto id = adminContentID(r.Path());
  if (!id) {
    kit_.notFound(w, r);
    return true;
  }
  auto record = editorial::Find(contentStores(), r.Context(), *id);
  if (!record) {
    if (record.error().Is(editorial::ErrNotFound)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, record.error(), "read content");
    }
    return true;
  }
  auto view = editorFromRecord(*record);
  if (!view) {
    kit_.internalError(w, view.error(), "decode stored content metadata");
    return true;
  }
  renderContentEditor(w, r, 200, *staff, std::move(*view), false, "");
  return true;
}

bool BackOffice::adminContentSave(http::ResponseWriter& w, http::Request& r) {
  const auto staff = contentPrincipal(kit_, w, r, "content.draft.manage", false);
  if (!staff) return true;
  // Unlike a new draft, a failed parse, origin or CSRF check here gets passkeyUnauthorized, and
  // the editor is not re-rendered.
  if (!parseContentForm(w, r) || !websec::SameOrigin(r, kit_.publicOrigin()) ||
      !authhttp::VerifyCSRF(staff->sessionToken, kDraftPurpose, r.PostForm().Get("csrf_token"))) {
    kit_.passkeyUnauthorized(w);
    return true;
  }
  ContentEditorView view = contentEditorFromForm(r);
  const editorial::Stores stores = contentStores();
  // Fetches the item against the form's revision. Errors go through contentSaveError, where
  // ErrStale or ErrConflict re-render the editor with 409 and kStale, and ErrNotFound gives 404.
  auto current = editorial::Editable(stores, r.Context(), view.ID, view.Revision);
  if (!current) {
    contentSaveError(w, r, *staff, std::move(view), false, current.error(), "read content");
    return true;
  }
  // An item never changes kind: the stored one decides the typed fields.
  view.Kind = current->Kind;
  auto revised = [&]() -> base::Result<void> {
    editorial::Draft draft = TM_TRY(draftOf(view));
    return editorial::ReviseDraft(stores, r.Context(), editingActor(kit_, r.Context(), staff->principal.User.ID),
                                  view.ID, std::move(draft), kit_.clock(), kit_.random());
  }();
  if (!revised) {
    contentSaveError(w, r, *staff, std::move(view), false, revised.error(), "save content revision");
    return true;
  }
  // The id comes from the form, which Editable has already accepted, so the redirect points at the
  // item that was just revised.
  kit_.redirectAfterPost(w, "/admin/content/" + view.ID + "/");
  return true;
}

}  // namespace tavermoss::web::backoffice
