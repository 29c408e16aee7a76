// What the public site prepares at start-up: the base landing view, the fixed pages, the
// start-up news feed and the module-metadata and product pages. A page that fails to render
// stops the start-up instead of failing a request later.
#include "base/timefmt/timefmt.h"
#include "internal/site/public_pages.h"
#include "internal/web/handler.h"
#include "internal/web/public_site.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace tavermoss::web {
namespace {

using base::Result;

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// The cause under a text that names it, as "…: <cause>".
base::Error wrapf(const base::Error& cause, const std::string& context) {
  return base::Error::WrapText(cause, context + ": " + cause.Message());
}

}  // namespace

Result<void> Handler::prerenderPublicPages() {
  // The landing view every request starts from; one rendering proves the template works.
  site::LandingView landing{pageViewFor("/", "home"), site::NewsEntries(), site::CaseStudyEntries(),
                            site::WritingEntries()};
  landing.RenderedAt = "1970-01-01T00:00:00.000000000Z";
  if (auto check = rendered(site::Landing(landing), std::string(kHTML), "no-store", false); !check) {
    return wrapf(check.error(), "web: render landing");
  }
  landingView_ = std::move(landing);

  // The fixed pages, in the order they are rendered. The three index pages are answered
  // per request; their copies here only prove the templates at start-up.
  auto page = [this](std::string_view path, std::string_view section) { return pageViewFor(path, section); };
  const std::vector<std::pair<std::string_view, vintra::ComponentFunc>> fixed = {
      {"/projects/", site::Projects({page("/projects/", "projects"), site::ProjectEntries()})},
      {"/projects/oskel/", site::ProjectOskel(page("/projects/oskel/", "projects"))},
      {"/projects/gantrel/", site::ProjectGantrel(page("/projects/gantrel/", "projects"))},
      {"/projects/gantrel/docs/", site::GantrelDocs(page("/projects/gantrel/docs/", "projects"))},
      {"/projects/gantrel/privacy/", site::GantrelPrivacy(page("/projects/gantrel/privacy/", "projects"))},
      {"/projects/brindle-ysmer/", site::ProjectYsmer(page("/projects/brindle-ysmer/", "projects"))},
      {"/projects/loomstead/", site::ProjectLoomstead(page("/projects/loomstead/", "projects"))},
      {"/projects/vigilmoor/", site::ProjectVigilmoor(page("/projects/vigilmoor/", "projects"))},
      {"/projects/brasket/", site::ProjectBrasket(page("/projects/brasket/", "projects"))},
      {"/projects/vkq-helper/", site::ProjectVKQ(page("/projects/vkq-helper/", "projects"))},
      {"/news/", site::NewsIndex({page("/news/", "news"), landingView_.News})},
      {"/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/",
       site::NewsBrindleYsmerRC1(page("/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/", "news"))},
      {"/news/brasketing-a-faster-safer-release-path/",
       site::NewsBrasketReleasePath(page("/news/brasketing-a-faster-safer-release-path/", "news"))},
      {"/news/brasket-makes-small-go-deployments-boring/",
       site::NewsBrasket(page("/news/brasket-makes-small-go-deployments-boring/", "news"))},
      {"/news/vkq-helper-moves-to-brindle-ysmer/",
       site::NewsVKQMigration(page("/news/vkq-helper-moves-to-brindle-ysmer/", "news"))},
      {"/writing/", site::Writing({page("/writing/", "writing"), landingView_.Writing})},
      {"/writing/ambrel-iambic-pentameter/",
       site::WritingAmbrel({page("/writing/ambrel-iambic-pentameter/", "writing"),
                            landingView_.Writing.empty() ? std::string() : landingView_.Writing.front().OriginalURL})},
      {"/case-studies/", site::CaseStudies({page("/case-studies/", "case-studies"), landingView_.CaseStudies})},
      {"/case-studies/harrowden-future-platform/",
       site::CaseStudyHarrowden({page("/case-studies/harrowden-future-platform/", "case-studies"),
                                 site::HarrowdenOriginalScope(), site::HarrowdenEvidence(),
                                 site::HarrowdenTimeline()})},
  };
  for (const auto& [path, component] : fixed) {
    auto resp = rendered(component, std::string(kHTML), "public, max-age=300", false);
    if (!resp) return wrapf(resp.error(), fmt::format("web: render {}", path));
    pages_[std::string(path)] = std::move(*resp);
  }

  // The feed of the compiled notes, served while there is no store to read.
  auto feed = renderNewsFeed(landingView_.News);
  if (!feed) return wrapf(feed.error(), "web: render news feed");
  public_["/news/feed.xml"] = newImmutable(*feed, "application/atom+xml; charset=utf-8", "public, max-age=300", false);

  // The template engine's product pages and the module-metadata pages: never cached by
  // shared caches, never indexed.
  const std::string origin(site::kCanonicalOrigin);
  struct productPage {
    std::optional<immutableResponse> Handler::*field;
    vintra::ComponentFunc component;
    std::string_view error;
  };
  const productPage products[] = {
      {&Handler::ysmer_,
       site::YsmerProject({.CanonicalURL = origin + "/brindle-ysmer/", .RepositoryURL = std::string(site::kYsmerRepository)}),
       "web: render Brindle Ysmer page"},
      {&Handler::vintra_,
       site::VintraRuntime({.CanonicalURL = origin + "/brindle-ysmer/vintra/",
                            .ProjectURL = origin + "/brindle-ysmer/",
                            .RuntimeSourceURL = std::string(site::kYsmerRepository) + "/src/branch/main/vintra"}),
       "web: render vintra page"},
      {&Handler::brasket_, site::BrasketProject(), "web: render Brasket module metadata"},
      {&Handler::webModule_, site::WebModule({.SourceURL = std::string(site::kWebRepository)}),
       "web: render Loomstead module metadata"},
      {&Handler::vigilmoorModule_, site::VigilmoorModule({.SourceURL = std::string(site::kVigilmoorRepository)}),
       "web: render Vigilmoor module metadata"},
  };
  for (const productPage& p : products) {
    auto resp = rendered(p.component, std::string(kHTML), "private, no-store", true);
    if (!resp) return wrapf(resp.error(), std::string(p.error));
    this->*p.field = std::move(*resp);
  }
  return base::Ok();
}

}  // namespace tavermoss::web
