// The public site's page components and the lists compiled into the program.
//
// Fixed pages (projects, the controller app's guide and privacy statement, news notes, the
// mirrored essay, the case studies) read nothing but their view: the handler renders each
// once at start-up. The landing and index pages are rendered per request from the compiled
// lists merged with published content; the content pages from one published revision. The
// module-metadata and product pages carry the go-import and go-source metadata of the
// modules hosted under the canonical host.
//
// Titles, summaries and dates of the news notes, the essay and the project cards come from
// the reviewed editorial texts (internal/content/editorial_texts.h), so the fixed pages, the
// compiled lists and the imported store items always agree.
#pragma once

#include "internal/site/chrome.h"
#include "internal/site/public_views.h"
#include "vintra/component.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::site {

// The host of the canonical origin, below which the modules live.
inline constexpr std::string_view kCanonicalHost = "ferrolin.dev";

// Source repositories of the modules hosted under the canonical host.
inline constexpr std::string_view kWebRepository = "https://code.ferrolin.dev/ferrolin/loomstead";
inline constexpr std::string_view kVigilmoorRepository = "https://code.ferrolin.dev/ferrolin/vigilmoor";
inline constexpr std::string_view kBrasketRepository = "https://code.ferrolin.dev/ferrolin/brasket";
inline constexpr std::string_view kYsmerRepository = "https://code.ferrolin.dev/ferrolin/brindle-ysmer";

// The template engine's first public release.
inline constexpr std::string_view kYsmerReleaseVersion = "v1.0.0-rc.1";

// The mirrored essay's publication time as its author's site states it (the same instant
// as the editorial essay's publication, in the author's zone).
inline constexpr std::string_view kEssayPublishedTime = "2026-08-16T11:50:00-04:00";

// ---- compiled lists ----

// The four news notes, in compiled order (the release-candidate note first, then the three
// notes of 2026-08-14).
std::vector<NewsEntry> NewsEntries();
// The mirrored essay.
std::vector<WritingEntry> WritingEntries();
// The one case study.
std::vector<CaseStudyEntry> CaseStudyEntries();
// The case study's rows: five scope allocations, eleven evidence rows, ten timeline items.
std::vector<ScopeAllocation> HarrowdenOriginalScope();
std::vector<EvidenceItem> HarrowdenEvidence();
std::vector<TimelineItem> HarrowdenTimeline();

// The person behind the site (the landing page's and the feed's author).
const std::string& SiteAuthorName();
// The name of the author's own site, where the essays first appear.
std::string_view EssayBlogName();

// ---- landing and index pages ----

vintra::ComponentFunc Landing(LandingView v);
vintra::ComponentFunc NewsIndex(NewsIndexView v);
vintra::ComponentFunc Writing(WritingIndexView v);
vintra::ComponentFunc Projects(ProjectsView v);

// ---- store-backed content pages ----

vintra::ComponentFunc ContentPage(ContentPageView v);
vintra::ComponentFunc NewsPage(NewsPageView v);
vintra::ComponentFunc WritingPage(WritingPageView v);
vintra::ComponentFunc ProjectPage(ProjectPageView v);

// ---- fixed pages ----

vintra::ComponentFunc ProjectOskel(PageView v);
vintra::ComponentFunc ProjectGantrel(PageView v);
vintra::ComponentFunc GantrelDocs(PageView v);
vintra::ComponentFunc GantrelPrivacy(PageView v);
vintra::ComponentFunc ProjectYsmer(PageView v);
vintra::ComponentFunc ProjectLoomstead(PageView v);
vintra::ComponentFunc ProjectVigilmoor(PageView v);
vintra::ComponentFunc ProjectBrasket(PageView v);
vintra::ComponentFunc ProjectVKQ(PageView v);
vintra::ComponentFunc NewsBrindleYsmerRC1(PageView v);
vintra::ComponentFunc NewsBrasketReleasePath(PageView v);
vintra::ComponentFunc NewsBrasket(PageView v);
vintra::ComponentFunc NewsVKQMigration(PageView v);
vintra::ComponentFunc WritingAmbrel(const WritingArticleView& v);
vintra::ComponentFunc CaseStudies(const CaseStudyIndexView& v);
vintra::ComponentFunc CaseStudyHarrowden(const HarrowdenCaseStudyView& v);

// ---- module-metadata and product pages ----

vintra::ComponentFunc WebModule(WebModuleView v);
vintra::ComponentFunc VigilmoorModule(VigilmoorModuleView v);
vintra::ComponentFunc BrasketProject();
vintra::ComponentFunc YsmerProject(YsmerProjectView v);
vintra::ComponentFunc VintraRuntime(VintraRuntimeView v);

}  // namespace tavermoss::site
