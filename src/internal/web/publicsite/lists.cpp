// The landing page and the three index pages, rendered per request from the compiled
// entries merged with the items published through the application store.
#include "base/timefmt/timefmt.h"
#include "internal/content/kinds.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/site/public_pages.h"
#include "internal/web/publicsite/public_site.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tavermoss::web::publicsite {
namespace {

using base::Result;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
// Lists that reflect the store may change at any publication; the compiled lists alone
// change only with a new build.
constexpr std::string_view kStoreCache = "public, max-age=60";
// Compiled lists are cached longer because they change only with a new build.
constexpr std::string_view kCompiledCache = "public, max-age=300";

// Sorts stably by reference and then moves each entry into its place once: an entry is
// five to seven strings, which a sort would otherwise move many times over.
template <class Entry, class Less>
void sortEntries(std::vector<Entry>& entries, Less less) {
  // Only pointers are sorted, so a comparison never moves an entry.
  std::vector<Entry*> order;
  order.reserve(entries.size());
  for (Entry& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [&](const Entry* a, const Entry* b) { return less(*a, *b); });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (Entry* e : order) sorted.push_back(std::move(*e));
  entries = std::move(sorted);
}

// Later dates first, byte by byte on the year-month-day text; one day's entries by slug.
template <class Entry>
void sortByDateThenSlug(std::vector<Entry>& entries) {
  // Byte order on year-month-day text matches date order, so a reverse string comparison puts the
  // latest day first. Entries from the same day run by ascending slug.
  sortEntries(entries, [](const Entry& a, const Entry& b) {
    if (a.PublishedMachine != b.PublishedMachine) return a.PublishedMachine > b.PublishedMachine;
    return a.Slug < b.Slug;
  });
}

// The slugs a list holds so far: the compiled entries' and the listed items', looked at in
// place (both outlive the set).
using seenSlugs = std::unordered_set<std::string_view>;

// The cache time depends on whether the store was read, not on whether it added anything.
std::string cacheFor(bool fromStore) { return std::string(fromStore ? kStoreCache : kCompiledCache); }

}  // namespace

// Null when there is no platform or the platform has no store. Callers then serve the compiled
// lists alone.
persistence::Store* PublicSite::appStore() const {
  return kit_.platform() != nullptr ? kit_.platform()->AppStore.get() : nullptr;
}

bool PublicSite::landing(http::ResponseWriter& w, http::Request& r) {
  auto page = renderLanding(r.Context());
  // The landing page reports its own failures and writes the response directly, instead of going
  // through respond.
  if (!page) {
    kit_.internalError(w, page.error(), "render landing page");
  } else {
    kit_.writeImmutable(w, r, *page);
  }
  return true;
}

bool PublicSite::projectsIndex(http::ResponseWriter& w, http::Request& r) {
  kit_.respond(w, r, renderProjectsIndex(r.Context()));
  return true;
}

bool PublicSite::newsIndex(http::ResponseWriter& w, http::Request& r) {
  kit_.respond(w, r, renderNewsIndex(r.Context()));
  return true;
}

bool PublicSite::writingIndex(http::ResponseWriter& w, http::Request& r) {
  kit_.respond(w, r, renderWritingIndex(r.Context()));
  return true;
}

Result<publishedEntries<site::NewsEntry>> PublicSite::publishedNewsEntries(const base::Context& ctx) const {
  // The list starts from the compiled entries and stays that way when no store exists, with
  // fromStore false.
  publishedEntries<site::NewsEntry> out{.entries = landingView_.News, .fromStore = false};
  persistence::Store* store = appStore();
  if (store == nullptr) return out;
  auto items = TM_TRY(store->ListPublishedListings(ctx, content::KindNews, kListLimit));
  seenSlugs seen;
  for (const site::NewsEntry& e : landingView_.News) seen.insert(e.Slug);
  out.entries.reserve(out.entries.size() + items.size());
  // Compiled entries win on a slug clash, and at most kListLimit store items are considered.
  for (persistence::PublishedListing& item : items) {
    if (seen.contains(item.CanonicalSlug)) continue;
    // Only checked: a news item whose metadata no longer decodes fails every list it is in.
    TM_TRY(content::DecodeNewsMetadata(item.MetadataJSON));
    // The slug is copied, not moved, because seen holds a view into it. Only the title and summary
    // are moved.
    out.entries.push_back({
        .Slug = item.CanonicalSlug,
        .PublishedMachine = base::timefmt::FormatDate(item.PublishedAt),
        .PublishedDisplay = base::timefmt::FormatLongDate(item.PublishedAt),
        .Title = std::move(item.Title),
        .Summary = std::move(item.Summary),
    });
    // Recording the slug also drops a second listing with the same slug.
    seen.insert(item.CanonicalSlug);
  }
  // Sorting happens after the merge, so compiled and published entries are interleaved by date.
  sortByDateThenSlug(out.entries);
  out.fromStore = true;
  return out;
}

Result<publishedEntries<site::WritingEntry>> PublicSite::publishedWritingEntries(const base::Context& ctx) const {
  publishedEntries<site::WritingEntry> out{.entries = landingView_.Writing, .fromStore = false};
  persistence::Store* store = appStore();
  if (store == nullptr) return out;
  auto items = TM_TRY(store->ListPublishedListings(ctx, content::KindWriting, kListLimit));
  seenSlugs seen;
  for (const site::WritingEntry& e : landingView_.Writing) seen.insert(e.Slug);
  out.entries.reserve(out.entries.size() + items.size());
  // Merging works as in publishedNewsEntries, except that the original address of a mirror is
  // taken from its decoded metadata.
  for (persistence::PublishedListing& item : items) {
    if (seen.contains(item.CanonicalSlug)) continue;
    content::WritingMetadata meta = TM_TRY(content::DecodeWritingMetadata(item.MetadataJSON));
    out.entries.push_back({
        .Slug = item.CanonicalSlug,
        .Path = "/writing/" + item.CanonicalSlug + "/",
        .PublishedMachine = base::timefmt::FormatDate(item.PublishedAt),
        .PublishedDisplay = base::timefmt::FormatLongDate(item.PublishedAt),
        .Title = std::move(item.Title),
        .Summary = std::move(item.Summary),
        .OriginalURL = std::move(meta.OriginalURL),
    });
    seen.insert(item.CanonicalSlug);
  }
  sortByDateThenSlug(out.entries);
  out.fromStore = true;
  return out;
}

Result<publishedEntries<site::ProjectCardView>> PublicSite::publishedProjectEntries(const base::Context& ctx) const {
  publishedEntries<site::ProjectCardView> out{.entries = site::ProjectEntries(), .fromStore = false};
  persistence::Store* store = appStore();
  if (store == nullptr) return out;
  auto items = TM_TRY(store->ListPublishedListings(ctx, content::KindProject, kListLimit));
  seenSlugs seen;
  // Compiled cards hold URLs, not slugs, so the slug is cut out of each URL: "/projects/alpha/"
  // gives "alpha".
  for (const site::ProjectCardView& card : out.entries) {
    std::string_view slug = card.URL;
    if (slug.starts_with("/projects/")) slug.remove_prefix(10);
    if (slug.ends_with('/')) slug.remove_suffix(1);
    seen.insert(slug);
  }
  // Published cards are gathered apart, so out.entries is not changed while seen points into its
  // URLs.
  std::vector<site::ProjectCardView> stored;
  stored.reserve(items.size());
  for (persistence::PublishedListing& item : items) {
    if (seen.contains(item.CanonicalSlug)) continue;
    content::ProjectMetadata meta = TM_TRY(content::DecodeProjectMetadata(item.MetadataJSON));
    // The card's status and name fall back to the project status and the item title when the
    // metadata gives none.
    stored.push_back({
        .Status = meta.CardStatusOr(meta.Status),
        .Name = meta.CardNameOr(item.Title),
        .Kicker = std::move(meta.Kicker),
        .Summary = std::move(item.Summary),
        .URL = "/projects/" + item.CanonicalSlug + "/",
        .Accent = std::move(meta.Accent),
    });
    seen.insert(item.CanonicalSlug);
  }
  // The compiled cards keep their order; published ones follow by name.
  sortEntries(stored, [](const site::ProjectCardView& a, const site::ProjectCardView& b) {
    // Two published cards with the same name are ordered by their URL.
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.URL < b.URL;
  });
  out.entries.reserve(out.entries.size() + stored.size());
  std::move(stored.begin(), stored.end(), std::back_inserter(out.entries));
  out.fromStore = true;
  return out;
}

Result<immutableResponse> PublicSite::renderLanding(const base::Context& ctx) const {
  // The copy keeps the compiled view intact. Only its news and writing lists are replaced, which
  // costs two store reads per request.
  site::LandingView v = landingView_;
  v.News = TM_TRY(publishedNewsEntries(ctx)).entries;
  v.Writing = TM_TRY(publishedWritingEntries(ctx)).entries;
  // The time is stamped per request, and the page is sent as "no-store".
  v.RenderedAt = base::timefmt::FormatRFC3339Fixed9(kit_.clock().Now());
  return rendered(site::Landing(std::move(v)), std::string(kHTML), "no-store", false, hints_.landing);
}

Result<immutableResponse> PublicSite::renderNewsIndex(const base::Context& ctx) const {
  auto list = TM_TRY(publishedNewsEntries(ctx));
  site::NewsIndexView v{kit_.pageViewFor("/news/", "news"), std::move(list.entries)};
  // The index renders the same merged list as the feed, and its cache time follows whether the
  // store was read.
  return rendered(site::NewsIndex(std::move(v)), std::string(kHTML), cacheFor(list.fromStore), false, hints_.newsIndex);
}

Result<immutableResponse> PublicSite::renderWritingIndex(const base::Context& ctx) const {
  auto list = TM_TRY(publishedWritingEntries(ctx));
  site::WritingIndexView v{kit_.pageViewFor("/writing/", "writing"), std::move(list.entries)};
  return rendered(site::Writing(std::move(v)), std::string(kHTML), cacheFor(list.fromStore), false,
                  hints_.writingIndex);
}

Result<immutableResponse> PublicSite::renderProjectsIndex(const base::Context& ctx) const {
  auto list = TM_TRY(publishedProjectEntries(ctx));
  site::ProjectsView v{kit_.pageViewFor("/projects/", "projects"), std::move(list.entries)};
  return rendered(site::Projects(std::move(v)), std::string(kHTML), cacheFor(list.fromStore), false,
                  hints_.projectsIndex);
}

}  // namespace tavermoss::web::publicsite
