// The public site: the probes, the module-metadata and product pages, the landing page and
// the section indexes (rendered per request from the compiled entries and the published
// items), the fixed pages rendered at start-up, the feed and the sitemap, the static files
// and page assets, and the pages of published content and policy revisions. Every address
// is offered GET and HEAD requests only.
#pragma once

#include "base/embed/embed.h"
#include "base/http/server.h"
#include "internal/site/public_pages.h"
#include "internal/site/public_views.h"
#include "internal/web/kit.h"
#include "internal/web/publicsite/addresses.h"
#include "internal/web/publicsite/published.h"
#include "internal/web/publicsite/render_costs.h"
#include "internal/web/publicsite/sitemap.h"
#include "internal/web/response.h"
#include "internal/web/routes.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavermoss::persistence {
class Store;
}

namespace tavermoss::web::publicsite {

class PublicSite;

// A page rendered once at start-up. Its handler serves the prepared bytes, except for the
// three indexes, which are rendered per request: their copies only prove the templates.
struct fixedPage {
  std::string_view path;
  std::string_view section;
  vintra::ComponentFunc (*page)(site::PageView view);
  bool (PublicSite::*serve)(http::ResponseWriter&, http::Request&);
};

// A Go module whose import path is this site: its metadata page answers the path and every
// path under it, for a query of exactly one go-get=1.
struct modulePage {
  std::string_view path;
  std::string_view label;
  immutableResponse PublicSite::*page;
};

// A file of the embedded folders served at a fixed address.
struct publicFile {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
  bool noIndex;
};

// Settings of the public site that no other area reads.
struct Settings {
  // Off: the template engine's product paths answer not-found.
  bool Preview = false;
  // The embedded files; empty means those compiled into the program.
  std::span<const base::embed::File> Files{};
  // Answers the addresses under "/media/" (the media area's objects); none leaves them
  // to the later routes.
  std::function<bool(http::ResponseWriter&, http::Request&)> Media{};
  // The processor time one published item's page may take to be made at once, on an I/O
  // thread; an item that took longer is made on a page thread from then on (see
  // renderCosts). 0 = 250 µs.
  std::chrono::nanoseconds AtOnceBudget{};
};

class PublicSite {
 public:
  // Renders the landing view, the fixed pages, the start-up feed and the product and module
  // pages, and reads the public files; a page that fails to render stops the start-up.
  static base::Result<std::unique_ptr<PublicSite>> New(RequestKit& kit, Settings settings);

  PublicSite(const PublicSite&) = delete;
  PublicSite& operator=(const PublicSite&) = delete;

  // Answers a GET or HEAD request of one of the site's addresses; false, having written
  // nothing, for any other path.
  bool route(http::ResponseWriter& w, http::Request& r);
  // Where the answer of the row that claims the address is made: at once from memory, on a
  // page thread from a read of the store, or on a handler thread (see Handler::Place).
  http::Placement placement(const http::Request& r) const;

  const Routes& routes() const { return *routes_; }

  // Whether path is the address of a page rendered at start-up.
  static bool prerenderedPage(std::string_view path);

 private:
  // The most published items of one kind a list or the sitemap reads; older ones are left out.
  static constexpr int kListLimit = 500;

  static const fixedPage kFixedPages[];
  static const modulePage kModules[];
  static const publicFile kPublicFiles[];

  PublicSite(RequestKit& kit, bool preview, std::chrono::nanoseconds atOnceBudget)
      : kit_(kit), preview_(preview), costs_(atOnceBudget) {}
  base::Result<void> prepare(std::span<const base::embed::File> files);
  // The table below the class, in dispatch order.
  std::vector<Route<PublicSite>> table() const;

  // ---- probes, gate, product and module pages, prepared pages and files ----
  bool healthz(http::ResponseWriter& w, http::Request& r);
  bool readyz(http::ResponseWriter& w, http::Request& r);
  bool previewGate(http::ResponseWriter& w, http::Request& r);
  bool module(http::ResponseWriter& w, http::Request& r);
  bool ysmerPage(http::ResponseWriter& w, http::Request& r);
  bool vintraPage(http::ResponseWriter& w, http::Request& r);
  bool fixed(http::ResponseWriter& w, http::Request& r);
  bool file(http::ResponseWriter& w, http::Request& r);

  // ---- landing and indexes (lists.cpp) ----
  bool landing(http::ResponseWriter& w, http::Request& r);
  bool projectsIndex(http::ResponseWriter& w, http::Request& r);
  bool newsIndex(http::ResponseWriter& w, http::Request& r);
  bool writingIndex(http::ResponseWriter& w, http::Request& r);
  // The application store, or null when there is none (then the public pages show the
  // compiled entries alone and store-backed addresses are not found).
  persistence::Store* appStore() const;
  // The compiled entries of one kind merged with the published items, sorted for display.
  base::Result<publishedEntries<site::NewsEntry>> publishedNewsEntries(const base::Context& ctx) const;
  base::Result<publishedEntries<site::WritingEntry>> publishedWritingEntries(const base::Context& ctx) const;
  base::Result<publishedEntries<site::ProjectCardView>> publishedProjectEntries(const base::Context& ctx) const;
  base::Result<immutableResponse> renderLanding(const base::Context& ctx) const;
  base::Result<immutableResponse> renderNewsIndex(const base::Context& ctx) const;
  base::Result<immutableResponse> renderWritingIndex(const base::Context& ctx) const;
  base::Result<immutableResponse> renderProjectsIndex(const base::Context& ctx) const;

  // ---- feed and sitemap with a store (discovery.cpp) ----
  bool dynamicSitemap(http::ResponseWriter& w, http::Request& r);
  bool dynamicNewsFeed(http::ResponseWriter& w, http::Request& r);
  base::Result<immutableResponse> sitemap(const base::Context& ctx, persistence::Store& store) const;
  base::Result<immutableResponse> newsFeed(const base::Context& ctx) const;

  // ---- published content (content.cpp) ----
  bool mediaObject(http::ResponseWriter& w, http::Request& r);
  bool dynamicPolicyRevision(http::ResponseWriter& w, http::Request& r);
  bool dynamicContent(http::ResponseWriter& w, http::Request& r);
  // What a published item's address asks first: the slash form, whether or not such an
  // item exists, then the publishing gate, then the store. Null once the request is answered.
  persistence::Store* publishedContentStore(http::ResponseWriter& w, const http::Request& r) const;
  base::Result<immutableResponse> contentPage(persistence::Store& store, const http::Request& r,
                                              const contentAddress& address) const;
  base::Result<immutableResponse> policyRevisionPage(persistence::Store& store, const http::Request& r,
                                                     const policyRevisionAddress& address) const;
  // Answers with the item's page that page() makes, noting what that took when it is timed
  // (see renderCosts).
  template <class MakePage>
  void respondTimed(http::ResponseWriter& w, const http::Request& r, const MakePage& page);

  // The start-up pages of the three indexes and of the pages that show compiled entries.
  static vintra::ComponentFunc projectsPage(site::PageView view);
  static vintra::ComponentFunc newsPage(site::PageView view);
  static vintra::ComponentFunc writingPage(site::PageView view);
  static vintra::ComponentFunc ambrelPage(site::PageView view);
  static vintra::ComponentFunc caseStudiesPage(site::PageView view);
  static vintra::ComponentFunc harrowdenPage(site::PageView view);

  RequestKit& kit_;
  const bool preview_;
  // Which published items are made on a page thread rather than at once.
  renderCosts costs_;
  std::function<bool(http::ResponseWriter&, http::Request&)> media_;
  // The landing view each request copies: the base page view of "/" and the compiled
  // news, case-study and writing entries.
  site::LandingView landingView_;
  immutableResponse ysmer_, vintra_, brasket_, webModule_, vigilmoorModule_;
  std::unordered_map<std::string, immutableResponse> pages_;
  std::unordered_map<std::string, immutableResponse> files_;
  std::unique_ptr<RouteTable<PublicSite>> routes_;
  // The embedded sitemap as parsed once at start-up (or why it would not parse): its bytes
  // never change while the program runs, so every request would parse the same document.
  base::Result<sitemapDocument> embeddedSitemap_ = base::NewError("web: embedded sitemap is missing");
  // The size of the last rendering of each kind of per-request page.
  struct renderHints {
    renderSizeHint landing, newsIndex, writingIndex, projectsIndex, news, writing, project, policy, revision;
  };
  mutable renderHints hints_;
};

// The pages rendered at start-up, in the order they are rendered; the form of each without
// its final "/" redirects to it.
inline const fixedPage PublicSite::kFixedPages[] = {
    {"/projects/", "projects", &PublicSite::projectsPage, &PublicSite::projectsIndex},
    {"/projects/oskel/", "projects", &site::ProjectOskel, &PublicSite::fixed},
    {"/projects/gantrel/", "projects", &site::ProjectGantrel, &PublicSite::fixed},
    {"/projects/gantrel/docs/", "projects", &site::GantrelDocs, &PublicSite::fixed},
    {"/projects/gantrel/privacy/", "projects", &site::GantrelPrivacy, &PublicSite::fixed},
    {"/projects/brindle-ysmer/", "projects", &site::ProjectYsmer, &PublicSite::fixed},
    {"/projects/loomstead/", "projects", &site::ProjectLoomstead, &PublicSite::fixed},
    {"/projects/vigilmoor/", "projects", &site::ProjectVigilmoor, &PublicSite::fixed},
    {"/projects/brasket/", "projects", &site::ProjectBrasket, &PublicSite::fixed},
    {"/projects/vkq-helper/", "projects", &site::ProjectVKQ, &PublicSite::fixed},
    {"/news/", "news", &PublicSite::newsPage, &PublicSite::newsIndex},
    {"/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/", "news", &site::NewsBrindleYsmerRC1, &PublicSite::fixed},
    {"/news/brasketing-a-faster-safer-release-path/", "news", &site::NewsBrasketReleasePath, &PublicSite::fixed},
    {"/news/brasket-makes-small-go-deployments-boring/", "news", &site::NewsBrasket, &PublicSite::fixed},
    {"/news/vkq-helper-moves-to-brindle-ysmer/", "news", &site::NewsVKQMigration, &PublicSite::fixed},
    {"/writing/", "writing", &PublicSite::writingPage, &PublicSite::writingIndex},
    {"/writing/ambrel-iambic-pentameter/", "writing", &PublicSite::ambrelPage, &PublicSite::fixed},
    {"/case-studies/", "case-studies", &PublicSite::caseStudiesPage, &PublicSite::fixed},
    {"/case-studies/harrowden-future-platform/", "case-studies", &PublicSite::harrowdenPage, &PublicSite::fixed},
};

inline bool PublicSite::prerenderedPage(std::string_view path) {
  for (const fixedPage& p : kFixedPages) {
    if (p.path == path) return true;
  }
  return false;
}

// The module-metadata pages, tried in order: the first whose path or a path under it
// matches answers.
inline const modulePage PublicSite::kModules[] = {
    {"/vigilmoor", "/vigilmoor/*?go-get=1", &PublicSite::vigilmoorModule_},
    {"/web", "/web/*?go-get=1", &PublicSite::webModule_},
    {"/brasket", "/brasket/*?go-get=1", &PublicSite::brasket_},
    {"/brindle-ysmer/vintra", "/brindle-ysmer/*?go-get=1", &PublicSite::vintra_},
    {"/brindle-ysmer", "/brindle-ysmer/*?go-get=1", &PublicSite::ysmer_},
};

// The discovery and static files; beside them the page scripts under
// "/assets/<name>.<digest>.js" and the style sheet under "/assets/landing.css" and
// "/assets/landing.<digest>.css" (the request kit's assets), and the start-up news feed
// under "/news/feed.xml".
inline const publicFile PublicSite::kPublicFiles[] = {
    {"/assets/favicon.svg", "assets/favicon.svg", "image/svg+xml", false},
    {"/brindle-ysmer/assets/site.css", "assets/ysmer.css", "text/css; charset=utf-8", true},
    {"/llms.txt", "public/llms.txt", "text/plain; charset=utf-8", false},
    {"/robots.txt", "public/robots.txt", "text/plain; charset=utf-8", false},
    {"/sitemap.xml", "public/sitemap.xml", "application/xml; charset=utf-8", false},
};

// Every address of the public site, in the order the dispatch offers a request to them.
inline std::vector<Route<PublicSite>> PublicSite::table() const {
  std::vector<Route<PublicSite>> t = {
      {.path = "/healthz", .serve = &PublicSite::healthz},
      {.path = "/readyz", .serve = &PublicSite::readyz},
      {.path = "/brindle-ysmer", .match = Match::Tree, .log = Log::Unnamed, .serve = &PublicSite::previewGate},
  };
  for (const modulePage& m : kModules) {
    t.push_back({.path = m.path,
                 .match = Match::Tree,
                 .goGet = true,
                 .log = Log::Text,
                 .label = m.label,
                 .serve = &PublicSite::module});
  }
  t.push_back({.path = "/", .serve = &PublicSite::landing});
  t.push_back({.path = "/brindle-ysmer/", .slashless = true, .log = Log::Unnamed, .serve = &PublicSite::ysmerPage});
  t.push_back(
      {.path = "/brindle-ysmer/vintra/", .slashless = true, .log = Log::Unnamed, .serve = &PublicSite::vintraPage});
  for (const fixedPage& p : kFixedPages) t.push_back({.path = p.path, .slashless = true, .serve = p.serve});
  // With a store the sitemap and the feed are made per request; without one the start-up
  // copies among the files answer.
  t.push_back({.path = "/sitemap.xml", .serve = &PublicSite::dynamicSitemap});
  t.push_back({.path = "/news/feed.xml", .serve = &PublicSite::dynamicNewsFeed});
  // The public files and the start-up feed, then the page scripts and style sheets.
  for (const auto& files : {&files_, &kit_.assets()}) {
    for (const auto& [path, resp] : *files) t.push_back({.path = path, .serve = &PublicSite::file});
  }
  t.push_back({.path = "/media/", .match = Match::Below, .serve = &PublicSite::mediaObject});
  t.push_back({.path = "/policies/<slug>/revisions/<number>/",
               .match = Match::Parsed,
               .parses = [](std::string_view p) { return dynamicPolicyRevisionPath(p).has_value(); },
               .log = Log::Text,
               .label = "/policies/*/revisions/*",
               .serve = &PublicSite::dynamicPolicyRevision});
  t.push_back({.path = "/<kind>/<slug>/",
               .match = Match::Parsed,
               .parses = [](std::string_view p) { return dynamicContentPath(p).has_value(); },
               .log = Log::Text,
               .label = "/content/*",
               .serve = &PublicSite::dynamicContent});
  return t;
}

}  // namespace tavermoss::web::publicsite
