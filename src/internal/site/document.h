// The skeleton every full page of the site follows: head with title, icon, style sheet
// and scripts, then the site header, the page's main element and the site footer. Pages
// supply only what is theirs.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <optional>
#include <string>
#include <vector>

namespace tavermoss::site {

// A page script under its content-hashed address with its integrity digest.
struct PageScript {
  std::string URL{};
  std::string Integrity{};
};

struct DocumentView {
  // The page's own title; the document title adds " — Ferrolin".
  std::string Title{};
  // Private pages ask robots to neither index nor follow them.
  bool NoIndex = false;
  // The page view: section, style sheet, footer address and rendering time.
  PageView Page{};
  // Description, social and canonical elements, written after the title.
  std::optional<vintra::ComponentFunc> Head{};
  // Scripts loaded with their integrity digests, after the style sheet.
  std::vector<PageScript> Scripts{};
  // The contents of the main element (required: an empty one fails the page).
  vintra::ComponentFunc Main{};
  // The body's class attribute; none when empty ("utility-page" for staff and account pages).
  std::string BodyClass{};
};

// The whole page. The first write error or URL refusal stops it.
vintra::ComponentFunc Document(DocumentView v);

}  // namespace tavermoss::site
