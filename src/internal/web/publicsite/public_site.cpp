// What the public site prepares at start-up (the base landing view, the fixed pages, the
// start-up news feed, the module-metadata and product pages and the public files), its
// route table, and the routes that serve what was prepared.
#include "internal/web/publicsite/public_site.h"

#include "base/timefmt/timefmt.h"
#include "internal/site/embedded.h"
#include "internal/web/publicsite/feed.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace tavermoss::web::publicsite {
namespace {

using base::Result;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kPreparedCache = "public, max-age=300";

bool treeMatch(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

vintra::ComponentFunc PublicSite::projectsPage(site::PageView view) {
  return site::Projects({std::move(view), site::ProjectEntries()});
}

vintra::ComponentFunc PublicSite::newsPage(site::PageView view) {
  return site::NewsIndex({std::move(view), site::NewsEntries()});
}

vintra::ComponentFunc PublicSite::writingPage(site::PageView view) {
  return site::Writing({std::move(view), site::WritingEntries()});
}

vintra::ComponentFunc PublicSite::ambrelPage(site::PageView view) {
  const std::vector<site::WritingEntry> writing = site::WritingEntries();
  return site::WritingAmbrel({std::move(view), writing.empty() ? std::string() : writing.front().OriginalURL});
}

vintra::ComponentFunc PublicSite::caseStudiesPage(site::PageView view) {
  return site::CaseStudies({std::move(view), site::CaseStudyEntries()});
}

vintra::ComponentFunc PublicSite::harrowdenPage(site::PageView view) {
  return site::CaseStudyHarrowden(
      {std::move(view), site::HarrowdenOriginalScope(), site::HarrowdenEvidence(), site::HarrowdenTimeline()});
}

Result<std::unique_ptr<PublicSite>> PublicSite::New(RequestKit& kit, Settings settings) {
  // A 10 KB item's whole answer takes about 90 µs of processor time here, a 20 KB one 150 µs;
  // 64 visitors on items just within the budget keep a cheap answer waiting a few
  // milliseconds at most behind them.
  const std::chrono::nanoseconds budget =
      settings.AtOnceBudget > std::chrono::nanoseconds::zero() ? settings.AtOnceBudget : std::chrono::microseconds(250);
  std::unique_ptr<PublicSite> site(new PublicSite(kit, settings.Preview, budget));
  site->media_ = std::move(settings.Media);
  TM_TRY(site->prepare(settings.Files.empty() ? site::EmbeddedFiles() : settings.Files));
  site->routes_ = std::make_unique<RouteTable<PublicSite>>(site->table(), /*labelSlashless=*/true);
  return site;
}

Result<void> PublicSite::prepare(std::span<const base::embed::File> files) {
  // The landing view every request starts from; one rendering proves the template works.
  site::LandingView landing{kit_.pageViewFor("/", "home"), site::NewsEntries(), site::CaseStudyEntries(),
                            site::WritingEntries()};
  landing.RenderedAt = "1970-01-01T00:00:00.000000000Z";
  if (auto check = rendered(site::Landing(landing), std::string(kHTML), "no-store", false); !check) {
    return base::Wrap(check.error(), "web: render landing");
  }
  landingView_ = std::move(landing);

  for (const fixedPage& p : kFixedPages) {
    auto resp =
        rendered(p.page(kit_.pageViewFor(p.path, p.section)), std::string(kHTML), std::string(kPreparedCache), false);
    if (!resp) return base::Wrap(resp.error(), fmt::format("web: render {}", p.path));
    pages_[std::string(p.path)] = std::move(*resp);
  }

  // The feed of the compiled notes, served while there is no store to read.
  auto feed = renderNewsFeed(landingView_.News);
  if (!feed) return base::Wrap(feed.error(), "web: render news feed");
  files_["/news/feed.xml"] =
      newImmutable(*feed, "application/atom+xml; charset=utf-8", std::string(kPreparedCache), false);

  // The template engine's product pages and the module-metadata pages: never cached by
  // shared caches, never indexed.
  const std::string origin(site::kCanonicalOrigin);
  const struct {
    immutableResponse PublicSite::*field;
    vintra::ComponentFunc component;
    std::string_view context;
  } products[] = {
      {&PublicSite::ysmer_,
       site::YsmerProject(
           {.CanonicalURL = origin + "/brindle-ysmer/", .RepositoryURL = std::string(site::kYsmerRepository)}),
       "web: render Brindle Ysmer page"},
      {&PublicSite::vintra_,
       site::VintraRuntime({.CanonicalURL = origin + "/brindle-ysmer/vintra/",
                            .ProjectURL = origin + "/brindle-ysmer/",
                            .RuntimeSourceURL = std::string(site::kYsmerRepository) + "/src/branch/main/vintra"}),
       "web: render vintra page"},
      {&PublicSite::brasket_, site::BrasketProject(), "web: render Brasket module metadata"},
      {&PublicSite::webModule_, site::WebModule({.SourceURL = std::string(site::kWebRepository)}),
       "web: render Loomstead module metadata"},
      {&PublicSite::vigilmoorModule_, site::VigilmoorModule({.SourceURL = std::string(site::kVigilmoorRepository)}),
       "web: render Vigilmoor module metadata"},
  };
  for (const auto& p : products) {
    auto resp = rendered(p.component, std::string(kHTML), "private, no-store", true);
    if (!resp) return base::Wrap(resp.error(), p.context);
    this->*p.field = std::move(*resp);
  }

  for (const publicFile& f : kPublicFiles) {
    const std::string_view data = TM_TRY(readNonEmpty(files, f.file));
    files_[std::string(f.path)] =
        newImmutable(data, std::string(f.contentType), std::string(kPreparedCache), f.noIndex);
  }
  // The document every dynamic sitemap starts from; a failure is answered per request.
  if (auto embedded = files_.find("/sitemap.xml"); embedded != files_.end()) {
    embeddedSitemap_ = parseSitemap(embedded->second.Body());
  }
  return base::Ok();
}

bool PublicSite::route(http::ResponseWriter& w, http::Request& r) {
  return routes_->Serve(*this, w, r, [this](http::ResponseWriter& w, http::Request& r) { kit_.slashForm(w, r); });
}

http::Placement PublicSite::placement(const http::Request& r) const {
  using http::Placement;
  const auto hit = routes_->Claim(r.Path(), r.RawQuery());
  if (!hit) return Placement::Worker;
  if (hit->slashless) return Placement::AtOnce;
  const auto serve = routes_->HandlerOf(*hit);
  // Held in memory since start-up: on the connection's own thread, where a hand-off would
  // cost more than the answer.
  if (serve == &PublicSite::module || serve == &PublicSite::ysmerPage || serve == &PublicSite::vintraPage ||
      serve == &PublicSite::fixed || serve == &PublicSite::file) {
    return Placement::AtOnce;
  }
  // One item read from the store (no lock, no wait) and rendered: at once too, unless its
  // last rendering took longer than an I/O thread may spend on one answer.
  if (serve == &PublicSite::dynamicPolicyRevision || serve == &PublicSite::dynamicContent) {
    return costs_.heavy(r.Path()) ? Placement::Page : Placement::AtOnce;
  }
  // Lists read from the store: no lock and no wait either, but on a site of many items they
  // take milliseconds, which would hold up every other connection of an I/O thread.
  if (serve == &PublicSite::landing || serve == &PublicSite::projectsIndex || serve == &PublicSite::newsIndex ||
      serve == &PublicSite::writingIndex || serve == &PublicSite::dynamicSitemap ||
      serve == &PublicSite::dynamicNewsFeed) {
    return Placement::Page;
  }
  // The probes stay with the handler threads: their answers tell whether requests are being
  // handled, which an answer from another thread would claim even with every handler stuck.
  // Media stays there too: a stored file is opened from disk.
  return Placement::Worker;
}

bool PublicSite::healthz(http::ResponseWriter& w, http::Request& r) {
  kit_.writeProbe(w, r, 200, "ok\n");
  return true;
}

bool PublicSite::readyz(http::ResponseWriter& w, http::Request& r) {
  if (kit_.ready()) {
    kit_.writeProbe(w, r, 200, "ready\n");
  } else {
    kit_.writeProbe(w, r, 503, "not ready\n");
  }
  return true;
}

bool PublicSite::previewGate(http::ResponseWriter& w, http::Request& r) {
  if (preview_) return false;
  kit_.notFound(w, r);
  return true;
}

bool PublicSite::module(http::ResponseWriter& w, http::Request& r) {
  for (const modulePage& m : kModules) {
    if (treeMatch(r.Path(), m.path)) {
      kit_.writeImmutable(w, r, this->*m.page);
      return true;
    }
  }
  return false;
}

bool PublicSite::ysmerPage(http::ResponseWriter& w, http::Request& r) {
  kit_.writeImmutable(w, r, ysmer_);
  return true;
}

bool PublicSite::vintraPage(http::ResponseWriter& w, http::Request& r) {
  kit_.writeImmutable(w, r, vintra_);
  return true;
}

bool PublicSite::fixed(http::ResponseWriter& w, http::Request& r) {
  const auto it = pages_.find(r.Path());
  if (it == pages_.end()) return false;
  kit_.writeImmutable(w, r, it->second);
  return true;
}

bool PublicSite::file(http::ResponseWriter& w, http::Request& r) {
  auto it = std::as_const(files_).find(r.Path());
  if (it == files_.end()) {
    it = kit_.assets().find(r.Path());
    if (it == kit_.assets().end()) return false;
  }
  kit_.writeImmutable(w, r, it->second);
  return true;
}

}  // namespace tavermoss::web::publicsite
