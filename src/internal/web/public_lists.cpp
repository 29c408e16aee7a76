// The landing page and the three index pages, rendered per request from the compiled
// entries merged with the items published through the application store.
#include "base/timefmt/timefmt.h"
#include "internal/content/kinds.h"
#include "internal/persistence/store.h"
#include "internal/site/public_pages.h"
#include "internal/web/handler.h"
#include "internal/web/public_site.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace tavermoss::web {
namespace {

using base::Result;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
// Lists that reflect the store may change at any publication; the compiled lists alone
// change only with a new build.
constexpr std::string_view kStoreCache = "public, max-age=60";
// Compiled-only lists are served for five minutes.
constexpr std::string_view kCompiledCache = "public, max-age=300";
// The most published items of one kind a list reads; older ones are left out.
constexpr int kListLimit = 500;

// Later dates first, byte by byte on the year-month-day text; one day's entries by slug.
template <class Entry>
void sortByDateThenSlug(std::vector<Entry>& entries) {
  // Stable sort, newest date first by text comparison; on the same date slug "alpha" sorts before
  // "beta".
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.PublishedMachine != b.PublishedMachine) return a.PublishedMachine > b.PublishedMachine;
    return a.Slug < b.Slug;
  });
}

// fromStore picks the one-minute policy, otherwise the five-minute one.
std::string cacheFor(bool fromStore) { return std::string(fromStore ? kStoreCache : kCompiledCache); }

}  // namespace

// Null when there is no platform or it has no application store; every list then falls back to the
// compiled entries.
persistence::Store* Handler::appStore() const { return platform_ != nullptr ? platform_->AppStore.get() : nullptr; }

// Compiled entries come first and win on a duplicate slug; store items with unseen slugs are
// appended and the whole list is sorted again.
Result<publishedEntries<site::NewsEntry>> Handler::publishedNewsEntries(const base::Context& ctx) const {
  publishedEntries<site::NewsEntry> out{.entries = landingView_.News, .fromStore = false};
  persistence::Store* store = appStore();
  if (store == nullptr) return out;
  // A store error fails the whole list instead of falling back to the compiled entries.
  const auto items = TM_TRY(store->ListPublishedContent(ctx, content::KindNews, kListLimit));
  std::unordered_set<std::string> seen;
  for (const site::NewsEntry& e : out.entries) seen.insert(e.Slug);
  for (const persistence::ContentRecord& item : items) {
    if (seen.contains(item.CanonicalSlug)) continue;
    // Only checked: a news item whose metadata no longer decodes fails every list it is in.
    TM_TRY(content::DecodeNewsMetadata(item.Revision.MetadataJSON));
    out.entries.push_back({
        .Slug = item.CanonicalSlug,
        .PublishedMachine = base::timefmt::FormatDate(item.Revision.PublishedAt),
        .PublishedDisplay = base::timefmt::FormatLongDate(item.Revision.PublishedAt),
        .Title = item.Revision.Title,
        .Summary = item.Revision.Summary,
    });
    // Recording the slug keeps only the first of two store items with the same canonical slug.
    seen.insert(item.CanonicalSlug);
  }
  sortByDateThenSlug(out.entries);
  // Set whenever a store exists, even if it returned no items, so the list gets the one-minute
  // cache.
  out.fromStore = true;
  return out;
}

Result<publishedEntries<site::WritingEntry>> Handler::publishedWritingEntries(const base::Context& ctx) const {
  publishedEntries<site::WritingEntry> out{.entries = landingView_.Writing, .fromStore = false};
  persistence::Store* store = appStore();
  if (store == nullptr) return out;
  const auto items = TM_TRY(store->ListPublishedContent(ctx, content::KindWriting, kListLimit));
  std::unordered_set<std::string> seen;
  for (const site::WritingEntry& e : out.entries) seen.insert(e.Slug);
  for (const persistence::ContentRecord& item : items) {
    if (seen.contains(item.CanonicalSlug)) continue;
    // As with news, metadata that fails to decode fails the whole writing list.
    const content::WritingMetadata meta = TM_TRY(content::DecodeWritingMetadata(item.Revision.MetadataJSON));
    out.entries.push_back({
        .Slug = item.CanonicalSlug,
        .Path = "/writing/" + item.CanonicalSlug + "/",
        .PublishedMachine = base::timefmt::FormatDate(item.Revision.PublishedAt),
        .PublishedDisplay = base::timefmt::FormatLongDate(item.Revision.PublishedAt),
        .Title = item.Revision.Title,
        .Summary = item.Revision.Summary,
        .OriginalURL = meta.OriginalURL,
    });
    seen.insert(item.CanonicalSlug);
  }
  sortByDateThenSlug(out.entries);
  out.fromStore = true;
  return out;
}

// Compiled cards carry URLs rather than slugs, so the slug is cut out of each URL before
// duplicates are checked.
Result<publishedEntries<site::ProjectCardView>> Handler::publishedProjectEntries(const base::Context& ctx) const {
  publishedEntries<site::ProjectCardView> out{.entries = site::ProjectEntries(), .fromStore = false};
  persistence::Store* store = appStore();
  if (store == nullptr) return out;
  const auto items = TM_TRY(store->ListPublishedContent(ctx, content::KindProject, kListLimit));
  std::unordered_set<std::string> seen;
  for (const site::ProjectCardView& card : out.entries) {
    std::string_view slug = card.URL;
    // "/projects/oskel/" becomes "oskel"; a URL without this prefix is kept whole and only loses a
    // trailing slash.
    if (slug.starts_with("/projects/")) slug.remove_prefix(10);
    if (slug.ends_with('/')) slug.remove_suffix(1);
    seen.emplace(slug);
  }
  std::vector<site::ProjectCardView> stored;
  for (const persistence::ContentRecord& item : items) {
    if (seen.contains(item.CanonicalSlug)) continue;
    const content::ProjectMetadata meta = TM_TRY(content::DecodeProjectMetadata(item.Revision.MetadataJSON));
    stored.push_back({
        .Status = meta.CardStatusOr(meta.Status),
        .Name = meta.CardNameOr(item.Revision.Title),
        .Kicker = meta.Kicker,
        .Summary = item.Revision.Summary,
        .URL = "/projects/" + item.CanonicalSlug + "/",
        .Accent = meta.Accent,
    });
    seen.insert(item.CanonicalSlug);
  }
  // The compiled cards keep their order; published ones follow by name.
  std::stable_sort(stored.begin(), stored.end(), [](const site::ProjectCardView& a, const site::ProjectCardView& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.URL < b.URL;
  });
  std::move(stored.begin(), stored.end(), std::back_inserter(out.entries));
  out.fromStore = true;
  return out;
}

Result<immutableResponse> Handler::renderLanding(const base::Context& ctx) const {
  site::LandingView v = landingView_;
  v.News = TM_TRY(publishedNewsEntries(ctx)).entries;
  v.Writing = TM_TRY(publishedWritingEntries(ctx)).entries;
  // The page carries the time of this request, so it is rendered every time and sent as
  // "no-store".
  v.RenderedAt = base::timefmt::FormatRFC3339Fixed9(clock_->Now());
  return rendered(site::Landing(std::move(v)), std::string(kHTML), "no-store", false);
}

Result<immutableResponse> Handler::renderNewsIndex(const base::Context& ctx) const {
  auto list = TM_TRY(publishedNewsEntries(ctx));
  // Built on the shared news list: the same merge and sort feed the landing page and this index.
  site::NewsIndexView v{pageViewFor("/news/", "news"), std::move(list.entries)};
  return rendered(site::NewsIndex(std::move(v)), std::string(kHTML), cacheFor(list.fromStore), false);
}

Result<immutableResponse> Handler::renderWritingIndex(const base::Context& ctx) const {
  auto list = TM_TRY(publishedWritingEntries(ctx));
  site::WritingIndexView v{pageViewFor("/writing/", "writing"), std::move(list.entries)};
  return rendered(site::Writing(std::move(v)), std::string(kHTML), cacheFor(list.fromStore), false);
}

Result<immutableResponse> Handler::renderProjectsIndex(const base::Context& ctx) const {
  auto list = TM_TRY(publishedProjectEntries(ctx));
  site::ProjectsView v{pageViewFor("/projects/", "projects"), std::move(list.entries)};
  // Cards keep their order: compiled ones first, then published ones by name.
  return rendered(site::Projects(std::move(v)), std::string(kHTML), cacheFor(list.fromStore), false);
}

}  // namespace tavermoss::web
