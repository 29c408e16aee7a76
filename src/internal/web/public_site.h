// The public site's pure pieces: the list of one kind merged from compiled entries and
// published content, the views of project metadata, the Atom feed writer and the sitemap
// reader and writer. The handler methods that serve them live in public_*.cpp, feed.cpp
// and sitemap.cpp.
#pragma once

#include "base/error/error.h"
#include "internal/content/metadata.h"
#include "internal/site/public_views.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web {

// A list of one kind for the landing page, an index page or the feed, and whether the
// store was read for it (when not, the list holds the compiled entries alone and cannot
// change before the next build).
template <class Entry>
struct publishedEntries {
  std::vector<Entry> entries{};
  bool fromStore = false;
};

// One view per fact or action of project metadata, copied in order.
std::vector<site::ProjectFactView> projectFactViews(const std::vector<content::ProjectFact>& facts);
std::vector<site::ProjectActionView> projectActionViews(const std::vector<content::ProjectAction>& actions);

// ---- Atom feed ----

// The Sitemaps 0.9 and Atom namespaces.
inline constexpr std::string_view kSitemapNamespace = "http://www.sitemaps.org/schemas/sitemap/0.9";
inline constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";

// The serialised Atom feed of a news list, newest first as given: identifiers and links
// under the canonical origin, every time the entry's date at noon UTC, the feed's updated
// time the first entry's. An empty list is refused ("web: news feed requires at least one
// entry").
base::Result<std::string> renderNewsFeed(std::span<const site::NewsEntry> entries);

// ---- sitemap ----

struct sitemapURL {
  std::string Location{};
};

struct sitemapDocument {
  std::string XMLNS{};  // written as the attribute "xmlns" unless empty
  std::vector<sitemapURL> URLs{};
};

// Reads a sitemap: the root "urlset" and the "loc" of each "url"; anything else a
// sitemap may hold (modification dates, priorities, comments) is dropped.
base::Result<sitemapDocument> parseSitemap(std::string_view xml);

// Writes a sitemap in the site's layout: declaration, two-space indentation, final LF.
std::string renderSitemap(const sitemapDocument& doc);

}  // namespace tavermoss::web
