/*
 * Builds the document for a hand-written fixed page and supplies small writers other pages use for
 * links, action rows and sections. RenderFixedPage derives head metadata from the FixedPage,
 * falling back to the plain title and description when the Open Graph ones are empty. It then
 * wraps the breadcrumb trail and the page's Article component in Document. The writer helpers
 * append to an existing Writer and leave error checking to whoever later calls Err on it.
 */
#include "internal/site/pages_fixed.h"

#include "internal/site/document.h"

#include <utility>

namespace tavermoss::site {

vintra::ComponentFunc RenderFixedPage(PageView v, const FixedPage& p) {
  // A non-empty CanonicalOverride wins, and the same value feeds both OGURL and Canonical, so the
  // two always agree.
  const std::string canonical = p.CanonicalOverride.empty() ? v.CanonicalURL : p.CanonicalOverride;
  HeadMeta head{
      .Description = p.Description,
      .OGType = p.OGType,
      .OGTitle = p.OGTitle.empty() ? p.Title : p.OGTitle,
      .OGDescription = p.OGDescription.empty() ? p.Description : p.OGDescription,
      .OGURL = canonical,
      .PublishedTime = p.PublishedTime,
      .Author = p.Author,
      .Canonical = canonical,
      .Feed = p.Feed,
  };
  // p is copied into the lambda, so the returned component does not depend on the caller's
  // FixedPage object.
  vintra::ComponentFunc main = [p](const base::Context& ctx, vintra::Sink& sink) -> base::Result<void> {
    vintra::Writer out(sink);
    // The trail comes before the article, and only when WithBreadcrumbs is set.
    if (p.WithBreadcrumbs) out.Render(ctx, Breadcrumbs(p.Crumbs, p.ShortName));
    out.Render(ctx, p.Article);
    return out.Err();
  };
  return Document({
      .Title = p.Title,
      .NoIndex = false,
      .Page = std::move(v),
      .Head = PageHead(std::move(head)),
      .Scripts = {},
      .Main = std::move(main),
  });
}

void WriteLink(vintra::Writer& out, const vintra::Value& url, std::string_view text, std::string_view cls) {
  out.WriteString("<a ");
  if (!cls.empty()) {
    out.WriteString("class=\"");
    out.WriteString(cls);
    out.WriteString("\" ");
  }
  out.WriteString("href=\"");
  out.WriteURL(url);
  out.WriteString("\">");
  // text and cls are written unescaped, so callers must pass markup-safe strings; only the URL is
  // processed.
  out.WriteString(text);
  out.WriteString("</a>");
}

void WriteActions(vintra::Writer& out, const std::vector<ActionLink>& actions) {
  out.WriteString("<div class=\"actions\">\n");
  for (const ActionLink& a : actions) {
    out.WriteString("<a class=\"");
    // An empty Accent gives class "action", and Accent "x" gives "action action--x". The class,
    // URL and label are each escaped for their context.
    out.WriteAttr(a.Accent.empty() ? std::string("action") : "action action--" + a.Accent);
    out.WriteString("\" href=\"");
    out.WriteURL(a.URL);
    out.WriteString("\">");
    out.WriteText(a.Label);
    out.WriteString("</a>\n");
  }
  out.WriteString("</div>\n");
}

// id is written twice so the section's aria-labelledby points at its own h2. id and heading are
// written raw. Each call must be paired with CloseSection.
void OpenSection(vintra::Writer& out, std::string_view id, std::string_view heading) {
  out.WriteString("<section aria-labelledby=\"");
  out.WriteString(id);
  out.WriteString("\">\n<h2 id=\"");
  out.WriteString(id);
  out.WriteString("\">");
  out.WriteString(heading);
  out.WriteString("</h2>\n");
}

}  // namespace tavermoss::site
