// Pieces the public page templates share: the description, social and canonical elements
// of a page head, the breadcrumb trail, and the editorial bodies that the fixed pages take
// from the reviewed content texts.
#pragma once

#include "vintra/component.h"
#include "vintra/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::site {

// The elements a page writes after its title, in this order: description, theme colour,
// the Open Graph properties (only with OGType set), the publication time, the author, the
// canonical link, the Atom feed link and the plain-text summary link. Empty texts are
// left out.
struct HeadMeta {
  std::string Description{};
  std::string ThemeColor{};
  std::string OGType{};
  std::string OGTitle{};
  std::string OGDescription{};
  std::string OGURL{};
  std::string PublishedTime{};
  std::string Author{};
  std::string Canonical{};
  bool Feed = false;
  bool PlainTextSummary = false;
};

vintra::ComponentFunc PageHead(HeadMeta m);

// One step of a breadcrumb trail that links its section.
struct Crumb {
  std::string Label{};
  std::string URL{};
};

// The trail labelled "Breadcrumb": each link, a "/" hidden from assistive technology, and
// the page's short name last.
vintra::ComponentFunc Breadcrumbs(std::vector<Crumb> links, std::string current);

// Paragraphs of the reviewed texts joined into one Markdown body and rendered under the
// content rules, as trusted markup. A body the rules refuse is an error.
base::Result<vintra::TrustedHTML> EditorialBody(const std::vector<std::string>& paragraphs);

// Characters the templates write often, as UTF-8.
inline constexpr std::string_view kArrow = "\xE2\x86\x92";   // →
inline constexpr std::string_view kMiddleDot = "\xC2\xB7";  // ·

}  // namespace tavermoss::site
