// Pages of published store content: one page per published news item, writing mirror,
// project and policy, and the permanent pages of numbered policy revisions. Each request is
// one store read, one Markdown rendering and one template rendering; nothing is kept.
#include "base/timefmt/timefmt.h"
#include "internal/content/kinds.h"
#include "internal/content/markdown.h"
#include "internal/persistence/store.h"
#include "internal/site/public_pages.h"
#include "internal/web/publicsite/public_site.h"
#include "internal/web/publicsite/published.h"

#include <string>
#include <utility>

namespace tavermoss::web::publicsite {
namespace {

using base::Result;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kContentCache = "public, max-age=60";
// A revision's address never changes what it shows.
constexpr std::string_view kRevisionCache = "public, max-age=31536000, immutable";

// A published item that is absent, or whose address is no valid one, is not found.
template <class T>
Result<T> published(Result<T> looked) {
  // A successful lookup passes through unchanged.
  if (looked) return looked;
  const base::Error& err = looked.error();
  if (err.Is(persistence::ErrContentNotFound) || err.Is(persistence::ErrInvalidContent))
    return base::Error(ErrNotFound);
  return looked;
}

// The section the header marks for a kind; policies have none of their own.
std::string_view sectionOf(std::string_view kind) {
  if (kind == content::KindNews) return "news";
  if (kind == content::KindWriting) return "writing";
  if (kind == content::KindProject) return "projects";
  // Any other kind, policy included, is returned unchanged as the section name.
  return kind;
}

// The page of one published revision, or the error that makes it an internal error.
Result<vintra::ComponentFunc> contentComponent(const persistence::ContentRecord& rec, site::PageView page,
                                               vintra::TrustedHTML html) {
  const persistence::ContentRevision& rev = rec.Revision;
  // Every page shows the RFC 3339 form of the publication time.
  const std::string machine = base::timefmt::FormatRFC3339(rev.PublishedAt);
  if (rec.Kind == content::KindPolicy) {
    // Policy metadata is only validated against the slug. Nothing decoded from it reaches the
    // page.
    TM_TRY(publishedPolicy(rev.MetadataJSON, rev.Slug, "web: invalid published policy metadata"));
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
    // Each page text falls back to the revision's own title or summary when the metadata leaves it
    // out.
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
  // Only writing and news pages show the long date, so it is formatted after the policy and
  // project branches have returned.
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
  // Every kind that is not policy, project or writing is rendered as a news page.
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

// False when no media handler is set; otherwise whatever that handler returns.
bool PublicSite::mediaObject(http::ResponseWriter& w, http::Request& r) { return media_ && media_(w, r); }

// The checks run in order: a missing trailing slash redirects, then the publishing requirement,
// then the store lookup. A null return means a response has already been written.
persistence::Store* PublicSite::publishedContentStore(http::ResponseWriter& w, const http::Request& r) const {
  if (!r.Path().ends_with('/')) {
    kit_.redirectSlash(w, r);
    return nullptr;
  }
  if (!kit_.requirePublishing(w, r)) return nullptr;
  persistence::Store* store = appStore();
  if (store == nullptr) kit_.notFound(w, r);
  return store;
}

template <class MakePage>
void PublicSite::respondTimed(http::ResponseWriter& w, const http::Request& r, const MakePage& page) {
  // Only paths that costs_ tracks are measured, and only on the calling thread's processor time.
  const bool timed = costs_.timed(r.Path());
  const std::chrono::nanoseconds start = timed ? threadProcessorTime() : std::chrono::nanoseconds::zero();
  const Result<immutableResponse> made = page();
  kit_.respond(w, r, made);
  // Failed renders are not noted, so errors do not skew the recorded costs.
  if (timed && made) costs_.note(r.Path(), threadProcessorTime() - start);
}

bool PublicSite::dynamicContent(http::ResponseWriter& w, http::Request& r) {
  const auto address = dynamicContentPath(r.Path());
  // A path that does not match is left to the other routes. Once it matches, the request is
  // claimed even when the answer is a redirect or a not-found page.
  if (!address) return false;
  if (persistence::Store* store = publishedContentStore(w, r)) {
    respondTimed(w, r, [&] { return contentPage(*store, r, *address); });
  }
  return true;
}

bool PublicSite::dynamicPolicyRevision(http::ResponseWriter& w, http::Request& r) {
  const auto address = dynamicPolicyRevisionPath(r.Path());
  if (!address) return false;
  if (persistence::Store* store = publishedContentStore(w, r)) {
    respondTimed(w, r, [&] { return policyRevisionPage(*store, r, *address); });
  }
  return true;
}

Result<immutableResponse> PublicSite::contentPage(persistence::Store& store, const http::Request& r,
                                                  const contentAddress& address) const {
  const persistence::ContentRecord rec =
      TM_TRY(published(store.PublishedContent(r.Context(), address.kind, address.slug)));
  // The address is rebuilt from the record, not the request: kind "project" with canonical slug
  // "alpha" gives "/projects/alpha/".
  const std::string canonicalPath = "/" + contentPathKind(address.kind) + "/" + rec.CanonicalSlug + "/";
  // A former slug leads to the current address and shows nothing itself.
  if (!rec.RedirectedFrom.empty()) return movedTo(canonicalPath);
  // A Markdown failure ends the request as an error before any template runs.
  vintra::TrustedHTML html = TM_TRY(content::TrustedMarkdown(rec.Revision.Markdown));
  const vintra::ComponentFunc page =
      TM_TRY(contentComponent(rec, kit_.pageViewFor(canonicalPath, sectionOf(rec.Kind)), std::move(html)));
  // Each kind keeps its own size hint. Any kind outside news, writing and project uses the policy
  // hint.
  renderSizeHint& hint = rec.Kind == content::KindNews      ? hints_.news
                         : rec.Kind == content::KindWriting ? hints_.writing
                         : rec.Kind == content::KindProject ? hints_.project
                                                            : hints_.policy;
  return rendered(page, std::string(kHTML), std::string(kContentCache), false, hint);
}

Result<immutableResponse> PublicSite::policyRevisionPage(persistence::Store& store, const http::Request& r,
                                                         const policyRevisionAddress& address) const {
  const persistence::ContentRecord rec =
      TM_TRY(published(store.PublishedContentRevision(r.Context(), content::KindPolicy, address.slug, address.number)));
  const persistence::ContentRevision& rev = rec.Revision;
  // The slug checked is the requested one, because a revision lookup has no canonical slug to
  // compare against.
  TM_TRY(publishedPolicy(rev.MetadataJSON, address.slug, "web: invalid published policy revision metadata"));
  vintra::TrustedHTML html = TM_TRY(content::TrustedMarkdown(rev.Markdown));
  // The number as parsed: "007" and "+7" are served directly and name the plain form.
  const std::string canonicalPath = "/policies/" + address.slug + "/revisions/" + std::to_string(address.number) + "/";
  // The page carries the policy kind as its section, matching what sectionOf gives policy pages.
  return rendered(site::ContentPage({
                      .Page = kit_.pageViewFor(canonicalPath, content::KindPolicy),
                      .Kind = std::string(content::KindPolicy),
                      .Title = rev.Title,
                      .Summary = rev.Summary,
                      .Published = base::timefmt::FormatRFC3339(rev.PublishedAt),
                      .HTML = std::move(html),
                  }),
                  std::string(kHTML), std::string(kRevisionCache), false, hints_.revision);
}

}  // namespace tavermoss::web::publicsite
