// The discovery documents while a store exists: the sitemap, built per request from the
// sitemap file compiled into the program and the published items, and the news feed of the
// compiled and published notes.
#include "internal/content/kinds.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/web/publicsite/feed.h"
#include "internal/web/publicsite/public_site.h"
#include "internal/web/publicsite/published.h"
#include "internal/web/publicsite/sitemap.h"

#include <string>
#include <unordered_set>
#include <utility>

namespace tavermoss::web::publicsite {

bool PublicSite::dynamicSitemap(http::ResponseWriter& w, http::Request& r) {
  persistence::Store* store = appStore();
  // Without a store the request is left to other routes.
  if (store == nullptr) return false;
  kit_.respond(w, r, sitemap(r.Context(), *store));
  return true;
}

bool PublicSite::dynamicNewsFeed(http::ResponseWriter& w, http::Request& r) {
  if (appStore() == nullptr) return false;
  kit_.respond(w, r, newsFeed(r.Context()));
  return true;
}

// Store-backed and compiled notes are merged first. renderNewsFeed then refuses an empty merged
// list, which fails the request.
base::Result<immutableResponse> PublicSite::newsFeed(const base::Context& ctx) const {
  const auto list = TM_TRY(publishedNewsEntries(ctx));
  std::string feed = TM_TRY(renderNewsFeed(list.entries));
  return ownedImmutable(std::move(feed), "application/atom+xml; charset=utf-8", "public, max-age=60", false);
}

base::Result<immutableResponse> PublicSite::sitemap(const base::Context& ctx, persistence::Store& store) const {
  // A failure to read the compiled sitemap is reported on every request, not only once.
  if (!embeddedSitemap_) return embeddedSitemap_.error();
  // The compiled document is copied so each request can add to it. The namespace is set whatever
  // the compiled file declared.
  sitemapDocument doc = *embeddedSitemap_;
  doc.XMLNS = std::string(kSitemapNamespace);
  std::unordered_set<std::string> seen;
  // Compiled locations take precedence: a published item at the same address is not added twice.
  for (const sitemapURL& u : doc.URLs) seen.insert(u.Location);

  // Locations are appended kind by kind in this order, after all compiled ones.
  for (std::string_view kind : {content::KindNews, content::KindWriting, content::KindProject, content::KindPolicy}) {
    // Any store or metadata error fails the whole sitemap, not just that item.
    const auto items = TM_TRY(store.ListPublishedListings(ctx, kind, kListLimit));
    for (const persistence::PublishedListing& item : items) {
      const std::string& json = item.MetadataJSON;
      if (kind == content::KindPolicy) {
        TM_TRY(publishedPolicy(json, item.CanonicalSlug, "web: invalid published policy metadata"));
      } else if (kind == content::KindProject) {
        TM_TRY(content::DecodeProjectMetadata(json));
      } else if (kind == content::KindWriting) {
        // A mirror names its first publication elsewhere as canonical: never listed here.
        TM_TRY(content::DecodeWritingMetadata(json));
        continue;
      }
      // For example, the project "alpha" becomes origin + "/projects/alpha/".
      std::string location = kit_.publicOrigin() + "/" + contentPathKind(kind) + "/" + item.CanonicalSlug + "/";
      if (!seen.insert(location).second) continue;
      doc.URLs.push_back({.Location = std::move(location)});
    }
  }
  return ownedImmutable(renderSitemap(doc), "application/xml; charset=utf-8", "public, max-age=60", false);
}

}  // namespace tavermoss::web::publicsite
