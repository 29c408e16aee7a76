// Pages of published store content: one page per published news item, writing mirror,
// project and policy, and the permanent pages of numbered policy revisions. Each request is
// one store read, one Markdown rendering and one template rendering; nothing is kept.
#include "base/timefmt/timefmt.h"
#include "internal/content/kinds.h"
#include "internal/content/markdown.h"
#include "internal/persistence/store.h"
#include "internal/site/public_pages.h"
#include "internal/web/handler.h"
#include "internal/web/public_site.h"

#include <string>
#include <utility>

namespace tavermoss::web {
namespace {

using base::Result;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
// Published items can change at any publication, so shared copies live only a minute.
constexpr std::string_view kContentCache = "public, max-age=60";
// A revision's address never changes what it shows.
constexpr std::string_view kRevisionCache = "public, max-age=31536000, immutable";

// Both an absent item and one the store reports as invalid are answered as not found, not as
// server errors.
bool missing(const base::Error& err) {
  return err.Is(persistence::ErrContentNotFound) || err.Is(persistence::ErrInvalidContent);
}

// The section the header marks for a kind; policies have none of their own.
std::string_view sectionOf(std::string_view kind) {
  if (kind == content::KindNews) return "news";
  if (kind == content::KindWriting) return "writing";
  if (kind == content::KindProject) return "projects";
  // Any other kind, policies included, is returned unchanged as its own section name.
  return kind;
}

// The page of one published revision, or the error that makes it an internal error.
Result<vintra::ComponentFunc> contentComponent(const persistence::ContentRecord& rec, site::PageView page,
                                               vintra::TrustedHTML html) {
  // Dispatches on the record's kind: policy, project and writing are tested in turn, and any other
  // kind is built as a news page.
  const persistence::ContentRevision& rev = rec.Revision;
  const std::string machine = base::timefmt::FormatRFC3339(rev.PublishedAt);
  if (rec.Kind == content::KindPolicy) {
    auto meta = content::DecodePolicyMetadata(rev.MetadataJSON);
    // The policy kind named in the metadata must map to the revision's slug; a mismatch is an
    // internal error, since the record itself was found.
    if (!meta || content::PolicySlug(meta->Kind) != rev.Slug) {
      return base::NewError("web: invalid published policy metadata");
    }
    return site::ContentPage({
        .Page = std::move(page),
        .Kind = std::string(content::KindPolicy),
        .Title = rev.Title,
        .Summary = rev.Summary,
        .Published = machine,
        .HTML = std::move(html),
    });
  }
  if (rec.Kind == content::KindProject) {
    // A project whose metadata does not decode fails the request with that decode error.
    const content::ProjectMetadata meta = TM_TRY(content::DecodeProjectMetadata(rev.MetadataJSON));
    return site::ProjectPage({
        .Page = std::move(page),
        .Title = rev.Title,
        .Headline = meta.HeadlineOr(rev.Title),
        .Summary = meta.IntroOr(rev.Summary),
        .MetaDescription = meta.MetaDescriptionOr(rev.Summary),
        .SocialTitle = meta.SocialTitleOr(rev.Title),
        .SocialDescription = meta.SocialDescriptionOr(rev.Summary),
        .Status = meta.Status,
        .Accent = meta.Accent,
        .BoundaryLabel = meta.BoundaryLabel,
        .Facts = projectFactViews(meta.Facts),
        .Actions = projectActionViews(meta.Actions),
        .HTML = std::move(html),
    });
  }
  // The long display date is formatted only for writing and news; policy and project pages have
  // already returned.
  const std::string display = base::timefmt::FormatLongDate(rev.PublishedAt);
  if (rec.Kind == content::KindWriting) {
    content::WritingMetadata meta = TM_TRY(content::DecodeWritingMetadata(rev.MetadataJSON));
    return site::WritingPage({
        .Page = std::move(page),
        .Title = rev.Title,
        .Headline = meta.HeadlineOr(rev.Title),
        .Summary = rev.Summary,
        .Deck = meta.DeckOr(rev.Summary),
        .MetaDescription = meta.MetaDescriptionOr(rev.Summary),
        .SocialDescription = meta.SocialDescriptionOr(rev.Summary),
        .OriginalURL = std::move(meta.OriginalURL),
        .AuthorName = std::move(meta.AuthorName),
        .MirrorNote = std::move(meta.MirrorNote),
        .PublishedMachine = machine,
        .PublishedDisplay = display,
        .HTML = std::move(html),
    });
  }
  // A record of any unmatched kind is decoded as news, so it fails only if its metadata does not
  // decode that way.
  content::NewsMetadata meta = TM_TRY(content::DecodeNewsMetadata(rev.MetadataJSON));
  return site::NewsPage({
      .Page = std::move(page),
      .Title = rev.Title,
      .Headline = meta.HeadlineOr(rev.Title),
      .Summary = rev.Summary,
      .Deck = meta.DeckOr(rev.Summary),
      .MetaDescription = meta.MetaDescriptionOr(rev.Summary),
      .SocialDescription = meta.SocialDescriptionOr(rev.Summary),
      .PublishedMachine = machine,
      .PublishedDisplay = display,
      .Topics = std::move(meta.Topics),
      .HTML = std::move(html),
  });
}

}  // namespace

// Copies label and value in order; an empty input gives an empty list.
std::vector<site::ProjectFactView> projectFactViews(const std::vector<content::ProjectFact>& facts) {
  std::vector<site::ProjectFactView> out;
  out.reserve(facts.size());
  for (const content::ProjectFact& f : facts) out.push_back({.Label = f.Label, .Value = f.Value});
  return out;
}

std::vector<site::ProjectActionView> projectActionViews(const std::vector<content::ProjectAction>& actions) {
  std::vector<site::ProjectActionView> out;
  out.reserve(actions.size());
  for (const content::ProjectAction& a : actions) out.push_back({.Label = a.Label, .URL = a.URL, .Primary = a.Primary});
  return out;
}

// Returns nullptr after it has already answered: a redirect for a missing trailing slash, a
// refusal from requirePublishing, or a 404 when there is no application store; callers must stop
// on nullptr.
persistence::Store* Handler::publishedContentStore(http::ResponseWriter& w, const http::Request& r) const {
  // "/news/item" is redirected before anything is read from the store.
  if (!r.Path().ends_with('/')) {
    redirectSlash(w, r);
    return nullptr;
  }
  if (!requirePublishing(w, r)) return nullptr;
  persistence::Store* store = appStore();
  if (store == nullptr) notFound(w, r);
  return store;
}

void Handler::publishedLookupFailed(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const {
  if (missing(err)) {
    notFound(w, r);
  } else {
    internalError(w, err);
  }
}

// Returns false only when the path is not a content address, so other routes may try it; true
// means the request was answered, errors included.
bool Handler::dynamicContent(http::ResponseWriter& w, http::Request& r) {
  const auto address = dynamicContentPath(r.Path());
  if (!address) return false;
  persistence::Store* store = publishedContentStore(w, r);
  if (store == nullptr) return true;
  auto rec = store->PublishedContent(r.Context(), address->kind, address->slug);
  if (!rec) {
    publishedLookupFailed(w, r, rec.error());
    return true;
  }
  // Built from the canonical slug, not the requested one: a request under a former slug gets this
  // path as its redirect target.
  const std::string canonicalPath = "/" + contentPathKind(address->kind) + "/" + rec->CanonicalSlug + "/";
  // A former slug leads to the current address and shows nothing itself.
  if (!rec->RedirectedFrom.empty()) {
    redirectTo(w, r, canonicalPath);
    return true;
  }
  // Markdown is rendered before the page component, so a Markdown failure becomes a 500 before any
  // template is built.
  auto html = content::TrustedMarkdown(rec->Revision.Markdown);
  if (!html) {
    internalError(w, html.error());
    return true;
  }
  auto component = contentComponent(*rec, pageViewFor(canonicalPath, sectionOf(rec->Kind)), std::move(*html));
  if (!component) {
    internalError(w, component.error());
    return true;
  }
  auto page = rendered(*component, std::string(kHTML), std::string(kContentCache), false);
  if (!page) {
    internalError(w, page.error());
    return true;
  }
  // writeImmutable receives the finished response; nothing is kept after this request.
  writeImmutable(w, r, *page);
  return true;
}

// Same contract as dynamicContent: false only when the path is not a policy revision address.
bool Handler::dynamicPolicyRevision(http::ResponseWriter& w, http::Request& r) {
  const auto address = dynamicPolicyRevisionPath(r.Path());
  if (!address) return false;
  persistence::Store* store = publishedContentStore(w, r);
  if (store == nullptr) return true;
  // Reads exactly the numbered revision, not the current one.
  auto rec = store->PublishedContentRevision(r.Context(), content::KindPolicy, address->slug, address->number);
  if (!rec) {
    publishedLookupFailed(w, r, rec.error());
    return true;
  }
  const persistence::ContentRevision& rev = rec->Revision;
  auto meta = content::DecodePolicyMetadata(rev.MetadataJSON);
  // The same slug consistency check as for current policies; a mismatch is an internal error, not
  // a 404.
  if (!meta || content::PolicySlug(meta->Kind) != address->slug) {
    internalError(w, base::NewError("web: invalid published policy revision metadata"));
    return true;
  }
  auto html = content::TrustedMarkdown(rev.Markdown);
  if (!html) {
    internalError(w, html.error());
    return true;
  }
  // The number as parsed: "007" and "+7" are served directly and name the plain form.
  const std::string canonicalPath =
      "/policies/" + address->slug + "/revisions/" + std::to_string(address->number) + "/";
  // A numbered revision is cached for a year as immutable, where the current content is cached for
  // a minute.
  auto page = rendered(site::ContentPage({
                           .Page = pageViewFor(canonicalPath, content::KindPolicy),
                           .Kind = std::string(content::KindPolicy),
                           .Title = rev.Title,
                           .Summary = rev.Summary,
                           .Published = base::timefmt::FormatRFC3339(rev.PublishedAt),
                           .HTML = std::move(*html),
                       }),
                       std::string(kHTML), std::string(kRevisionCache), false);
  if (!page) {
    internalError(w, page.error());
    return true;
  }
  writeImmutable(w, r, *page);
  return true;
}

}  // namespace tavermoss::web
