// The sitemap reader and writer.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::publicsite {

inline constexpr std::string_view kSitemapNamespace = "http://www.sitemaps.org/schemas/sitemap/0.9";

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

}  // namespace tavermoss::web::publicsite
