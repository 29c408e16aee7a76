// The view records of the public pages: the list entries that the landing page, the
// index pages and the news feed show, the views of the pre-rendered fixed pages, of the
// store-backed content pages and of the module-metadata and product pages.
//
// Views are plain values. A view that embeds PageView inherits it, so that the page's
// canonical address, section, style sheet and outside addresses read as its own fields.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/value.h"

#include <string>
#include <vector>

namespace tavermoss::site {

// ---- list entries ----

struct NewsEntry {
  std::string Slug{};
  std::string PublishedMachine{};  // "2026-08-24"
  std::string PublishedDisplay{};  // "August 24, 2026"
  std::string Title{};
  std::string Summary{};

  bool operator==(const NewsEntry&) const = default;
};

struct WritingEntry {
  std::string Slug{};
  std::string Path{};  // "/writing/" + slug + "/"
  std::string PublishedMachine{};
  std::string PublishedDisplay{};
  std::string Title{};
  std::string Summary{};
  std::string OriginalURL{};  // the essay's first publication elsewhere

  bool operator==(const WritingEntry&) const = default;
};

struct CaseStudyEntry {
  std::string Slug{};
  std::string Period{};
  std::string Title{};
  std::string Summary{};

  bool operator==(const CaseStudyEntry&) const = default;
};

// ---- landing and index pages ----

struct LandingView : PageView {
  std::vector<NewsEntry> News{};
  std::vector<CaseStudyEntry> CaseStudies{};
  std::vector<WritingEntry> Writing{};
};

struct NewsIndexView : PageView {
  std::vector<NewsEntry> Entries{};
};

struct WritingIndexView : PageView {
  std::vector<WritingEntry> Entries{};
};

struct ProjectsView : PageView {
  std::vector<ProjectCardView> Entries{};
};

// ---- fixed pages ----

struct WritingArticleView : PageView {
  // The address of the essay's canonical copy on its author's own site.
  std::string OriginalURL{};
};

struct CaseStudyIndexView : PageView {
  std::vector<CaseStudyEntry> Entries{};
};

struct ScopeAllocation {
  std::string Percent{};  // "35%"
  std::string Area{};
  std::string Summary{};
};

struct EvidenceItem {
  std::string Value{};
  std::string Label{};
  std::string Context{};
};

struct TimelineItem {
  std::string Period{};
  std::string Title{};
  std::string Summary{};
};

struct HarrowdenCaseStudyView : PageView {
  std::vector<ScopeAllocation> OriginalScope{};
  std::vector<EvidenceItem> Evidence{};
  std::vector<TimelineItem> Timeline{};
};

// ---- store-backed content pages ----

// A policy page, and a policy revision page.
struct ContentPageView {
  PageView Page{};
  std::string Kind{};  // shown as the aside label
  std::string Title{};
  std::string Summary{};
  std::string Published{};  // RFC 3339, UTC, whole seconds
  vintra::TrustedHTML HTML{};
};

struct NewsPageView {
  PageView Page{};
  std::string Title{};
  std::string Headline{};
  std::string Summary{};  // carried, not shown
  std::string Deck{};
  std::string MetaDescription{};
  std::string SocialDescription{};
  std::string PublishedMachine{};  // RFC 3339, UTC, whole seconds
  std::string PublishedDisplay{};  // "August 24, 2026"
  std::vector<std::string> Topics{};
  vintra::TrustedHTML HTML{};
};

// A mirror of an essay first published elsewhere.
struct WritingPageView {
  PageView Page{};
  std::string Title{};
  std::string Headline{};
  std::string Summary{};
  std::string Deck{};
  std::string MetaDescription{};
  std::string SocialDescription{};
  std::string OriginalURL{};
  std::string AuthorName{};
  std::string MirrorNote{};  // may be empty: no notice then
  std::string PublishedMachine{};
  std::string PublishedDisplay{};
  vintra::TrustedHTML HTML{};
};

struct ProjectFactView {
  std::string Label{};
  std::string Value{};

  bool operator==(const ProjectFactView&) const = default;
};

struct ProjectActionView {
  std::string Label{};
  std::string URL{};
  bool Primary = false;

  bool operator==(const ProjectActionView&) const = default;
};

struct ProjectPageView {
  PageView Page{};
  std::string Title{};
  std::string Headline{};
  std::string Summary{};
  std::string MetaDescription{};
  std::string SocialTitle{};
  std::string SocialDescription{};
  std::string Status{};
  std::string Accent{};
  std::string BoundaryLabel{};
  std::vector<ProjectFactView> Facts{};
  std::vector<ProjectActionView> Actions{};
  vintra::TrustedHTML HTML{};
};

// ---- module-metadata and product pages ----

struct WebModuleView {
  std::string SourceURL{};
};

struct VigilmoorModuleView {
  std::string SourceURL{};
};

struct YsmerProjectView {
  std::string CanonicalURL{};
  std::string RepositoryURL{};
};

struct VintraRuntimeView {
  std::string CanonicalURL{};
  std::string ProjectURL{};
  std::string RuntimeSourceURL{};
};

}  // namespace tavermoss::site
