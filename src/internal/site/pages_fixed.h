// Package-internal: the frame the hand-written fixed pages share (head, breadcrumb trail,
// the page's own article) and small writers for their links.
#pragma once

#include "internal/site/chrome.h"
#include "internal/site/public_common.h"
#include "vintra/component.h"
#include "vintra/writer.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::site {

struct FixedPage {
  // The page's own title; the skeleton adds " — Ferrolin".
  std::string Title{};
  std::string Description{};
  std::string OGType{};  // "website" or "article"
  std::string OGTitle{};
  std::string OGDescription{};
  // Only the essay sets these: its first publication elsewhere is canonical.
  std::string CanonicalOverride{};
  std::string PublishedTime{};
  std::string Author{};
  // News notes link the Atom feed.
  bool Feed = false;
  // The breadcrumb trail; none on the case-study index.
  std::vector<Crumb> Crumbs{};
  std::string ShortName{};
  bool WithBreadcrumbs = true;
  // The page's own content after the trail.
  vintra::ComponentFunc Article{};
};

// The whole document of a fixed page over its view.
vintra::ComponentFunc RenderFixedPage(PageView v, const FixedPage& p);

// `<a href="url">text</a>`, the address through the URL writer.
void WriteLink(vintra::Writer& out, const vintra::Value& url, std::string_view text, std::string_view cls = {});

// One action of a row of actions: class "action", plus "action--accent" when accent is set.
struct ActionLink {
  std::string Label{};
  std::string URL{};
  std::string Accent{};
};
void WriteActions(vintra::Writer& out, const std::vector<ActionLink>& actions);

// `<section aria-labelledby="id">` and its heading.
void OpenSection(vintra::Writer& out, std::string_view id, std::string_view heading);
inline void CloseSection(vintra::Writer& out) { out.WriteString("</section>\n"); }

}  // namespace tavermoss::site
