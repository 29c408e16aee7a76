/*
 * Renders the full HTML page around one page's own parts. The returned lambda owns the
 * DocumentView and writes, in fixed order, the head (robots meta when NoIndex, title, the optional
 * Head component, icon, style sheet and deferred scripts), then the body with the site header, the
 * main element and the site footer. Each value goes through the writer method for its context:
 * RCDATA for the title, URL for addresses, attribute or text otherwise.
 */
#include "internal/site/document.h"

#include "vintra/writer.h"

#include <utility>

namespace tavermoss::site {

vintra::ComponentFunc Document(DocumentView v) {
  // The view is moved into the closure, so the component keeps working after the caller's view is
  // gone.
  return [v = std::move(v)](const base::Context& ctx, vintra::Sink& sink) -> base::Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    if (v.NoIndex) out.WriteString("<meta name=\"robots\" content=\"noindex,nofollow\">\n");
    out.WriteString("<title>");
    out.WriteRCDATA(v.Title);
    out.WriteString(" \xE2\x80\x94 Ferrolin</title>\n");
    if (v.Head) out.Render(ctx, *v.Head);
    out.WriteString(
        "<link rel=\"icon\" href=\"/assets/favicon.svg\" type=\"image/svg+xml\">\n<link rel=\"stylesheet\" href=\"");
    out.WriteURL(v.Page.StylesheetURL);
    out.WriteString("\">\n");
    for (const PageScript& script : v.Scripts) {
      out.WriteString("<script src=\"");
      out.WriteURL(script.URL);
      out.WriteString("\" integrity=\"");
      out.WriteAttr(script.Integrity);
      out.WriteString("\" crossorigin=\"anonymous\" defer></script>\n");
    }
    out.WriteString("</head>\n<body");
    if (!v.BodyClass.empty()) {
      out.WriteString(" class=\"");
      out.WriteAttr(v.BodyClass);
      out.WriteString("\"");
    }
    out.WriteString(">\n<div class=\"page\">\n");
    // The header gets only the section from PageView, and the footer only its address and render
    // time; pages that clear these fields pass them on empty.
    out.Render(ctx, SiteHeader({.Current = v.Page.Current}));
    out.WriteString("<main id=\"content\">\n");
    out.Render(ctx, v.Main);
    out.WriteString("</main>\n");
    out.Render(ctx, SiteFooter({.YsmerURL = v.Page.YsmerURL, .RenderedAt = v.Page.RenderedAt}));
    out.WriteString("</div>\n</body>\n</html>\n");
    return out.Err();
  };
}

}  // namespace tavermoss::site
