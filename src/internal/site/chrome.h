// The page chrome every HTML page of the site shares: the page view record, the site
// header with its primary navigation and the empty account-navigation slot, the site
// footer, the template engine's product footer, and the project cards.
#pragma once

#include "vintra/component.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::site {

// The site's name, as the brand link and every page title show it.
inline constexpr std::string_view kSiteName = "Ferrolin";

// The site's canonical origin: canonical page addresses, feed identifiers and module
// paths are built from it, whatever public origin the server is configured with.
inline constexpr std::string_view kCanonicalOrigin = "https://ferrolin.dev";

// The two comments that bound the per-request account navigation in the site header.
// Only SiteHeader writes them; the response writer replaces what stands between them.
inline constexpr std::string_view kAccountNavigationStart = "<!-- ferrolin-account-navigation:start -->";
inline constexpr std::string_view kAccountNavigationEnd = "<!-- ferrolin-account-navigation:end -->";

// What every page view carries. A default-constructed view holds the outside addresses
// the fixed pages quote, and nothing else; the handler fills in the style sheet once and
// each page its canonical address and section.
struct PageView {
  // The site's canonical origin followed by the page path; empty in the base view.
  std::string CanonicalURL{};
  // "home", "projects", "news", "writing", "case-studies", or empty for none.
  std::string Current{};
  // The content-hashed address of the site style sheet.
  std::string StylesheetURL{};
  std::string YsmerURL = "https://ysmer.ferrolin.dev/";
  std::string YsmerDocsURL = "https://ysmer.ferrolin.dev/docs/";
  std::string YsmerMigrationURL = "https://ysmer.ferrolin.dev/notes/vkq-helper-on-ysmer/";
  std::string YsmerToolingURL = "https://code.ferrolin.dev/ferrolin/ysmer-tooling";
  std::string YsmerTutorialURL = "https://ysmer.ferrolin.dev/tutorial/";
  std::string YsmerTutorialRepo = "https://code.ferrolin.dev/ferrolin/ysmer-tutorial";
  std::string YsmerSourceURL = "https://code.ferrolin.dev/ferrolin/brindle-ysmer";
  std::string YsmerDownloadsURL = "https://ysmer.ferrolin.dev/downloads/";
  std::string YsmerRCNewsURL = "https://ysmer.ferrolin.dev/news/v1-rc1/";
  std::string YsmerReleaseURL = "https://code.ferrolin.dev/ferrolin/brindle-ysmer/releases/tag/v1.0.0-rc1";
  std::string BrasketSourceURL = "https://code.ferrolin.dev/ferrolin/brasket";
  std::string BrasketReleaseURL = "https://code.ferrolin.dev/ferrolin/brasket/releases/tag/v0.1.0-preview.3";
  std::string BrasketEvidenceURL = "https://code.ferrolin.dev/ferrolin/brasket/src/branch/main/EVIDENCE.md";
  std::string WebSourceURL = "https://code.ferrolin.dev/ferrolin/loomstead";
  std::string WebDocsURL = "https://code.ferrolin.dev/ferrolin/loomstead/src/branch/main/docs/getting-started.md";
  std::string VigilmoorURL = "https://vigilmoor.ferrolin.dev/";
  // The configurator's store listing; there is none yet.
  std::string GantrelAppStoreURL{};
  std::string VKQURL = "https://vkq.ferrolin.dev/";
  std::string VKQSourcesURL = "https://vkq.ferrolin.dev/sources/";
  std::string VKQDevelopersURL = "https://vkq.ferrolin.dev/developers/";
  std::string ClientPlatformURL = "https://platform.harrowden.example/";
  std::string PriorPortfolioURL = "https://portfolio.harrowden.example/";
  // When the live service rendered the page; empty except on the landing page.
  std::string RenderedAt{};
};

struct HeaderView {
  std::string Current{};
};

struct FooterView {
  std::string YsmerURL{};
  std::string RenderedAt{};
};

struct YsmerFooterView {
  std::string Lead{};
  std::string FinePrint{};
};

struct ProjectCardView {
  std::string Status{};
  std::string Name{};
  std::string Kicker{};
  std::string Summary{};
  std::string URL{};
  // One of the project accents; selects the card's colour class.
  std::string Accent{};
};

// The site header: skip link, brand, primary navigation (the link of the current section
// marked with aria-current) and the empty account-navigation slot.
vintra::ComponentFunc SiteHeader(HeaderView v);

// The site footer; the rendering-time paragraph appears only when RenderedAt is set.
vintra::ComponentFunc SiteFooter(FooterView v);

// The short footer of the template engine's own product pages.
vintra::ComponentFunc YsmerFooter(YsmerFooterView v);

// One project card. An address the URL check refuses fails the card (and its page).
vintra::ComponentFunc ProjectCard(ProjectCardView v);

// A fresh list of the seven compiled project cards, in the order the projects index
// shows them; callers may change it freely.
std::vector<ProjectCardView> ProjectEntries();

}  // namespace tavermoss::site
