// Pieces the public page templates share: the description, social and canonical elements
// of a page head, the breadcrumb trail, and the editorial bodies that the fixed pages take
// from the reviewed content texts.
#pragma once

#include "vintra/component.h"
#include "vintra/value.h"
#include "vintra/writer.h"

#include <functional>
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

// One entry of a section listing: an article labelled by its heading, a label paragraph,
// the heading linking the entry, and its summary. The listings differ only in what the label
// holds and what follows the summary, so those two are the caller's.
struct EntryArticle {
  std::string_view Id{};
  std::string_view HeadingTag{};  // "h2" or "h3"
  std::string_view Href{};
  std::string_view Title{};
  std::string_view Summary{};
  std::function<void(vintra::Writer&)> Label{};
  std::function<void(vintra::Writer&)> AfterSummary{};
};

void WriteEntryArticle(vintra::Writer& out, const EntryArticle& e);

// The "text-link" anchor to an entry; text is markup the template owns, written as is.
void WriteReadMoreLink(vintra::Writer& out, std::string_view href, std::string_view text);

// Characters the templates write often, as UTF-8.
inline constexpr std::string_view kArrow = "\xE2\x86\x92";  // →
inline constexpr std::string_view kMiddleDot = "\xC2\xB7";  // ·

}  // namespace tavermoss::site
