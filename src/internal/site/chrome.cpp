/*
 * Renders the page chrome shared by the site's pages as vintra components. Each factory moves its
 * view into a lambda that streams HTML through a vintra::Writer and returns the writer's first
 * error from Err. Fixed markup goes out unescaped with WriteString. View strings go through
 * WriteText, WriteAttr or WriteURL, so the call used for a field decides whether it is escaped and
 * whether it faces the URL check. The header walks the fixed navigation table, and ProjectEntries
 * builds card views from the editorial project texts for ProjectCard to render.
 */
#include "internal/site/chrome.h"

#include "internal/content/editorial_texts.h"
#include "vintra/writer.h"

#include <array>
#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// One navigation entry; key is compared with HeaderView::Current by exact, case-sensitive equality
// to decide which link gets aria-current.
struct NavLink {
  std::string_view key;
  std::string_view href;
  std::string_view text;
};

// The primary navigation, in the order the header lists it. The plain-text summary has
// no section of its own, so no page ever marks it current.
constexpr std::array<NavLink, 5> kNavLinks{{
    {"projects", "/projects/", "Projects"},
    {"news", "/news/", "News"},
    {"writing", "/writing/", "Writing"},
    {"case-studies", "/case-studies/", "Case Studies"},
    {"", "/llms.txt", "Plain-text summary"},
}};

}  // namespace

// The view is moved into the returned lambda, so the component owns its copy and outlives the
// caller's view. The brand link is not in kNavLinks, so "home" is tested on its own. At most one
// link is marked, because the keys are distinct and none of them is "home".
vintra::ComponentFunc SiteHeader(HeaderView v) {
  return [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<header class=\"site-header\">\n"
        "<a class=\"skip-link\" href=\"#content\">Skip to content</a>\n"
        "<nav class=\"site-nav\" aria-label=\"Primary navigation\">\n"
        "<a class=\"brand\" href=\"/\"");
    if (v.Current == "home") out.WriteString(" aria-current=\"page\"");
    out.WriteString(">Ferrolin</a>\n<ul class=\"nav-links\">\n");
    for (const NavLink& link : kNavLinks) {
      out.WriteString("<li><a href=\"");
      out.WriteString(link.href);
      out.WriteString("\"");
      // An empty key never matches: the empty section marks nothing.
      if (!link.key.empty() && v.Current == link.key) out.WriteString(" aria-current=\"page\"");
      out.WriteString(">");
      out.WriteString(link.text);
      out.WriteString("</a></li>\n");
    }
    out.WriteString("</ul>\n");
    // Both markers are written raw and back to back, so the slot is empty at render time; they
    // must stay byte-identical to the header constants for the replacement to find them.
    out.WriteString(kAccountNavigationStart);
    out.WriteString(kAccountNavigationEnd);
    out.WriteString("\n</nav>\n</header>\n");
    // The writer makes no sink call after a failed write, so a failing sink ends the component
    // there and Err reports that first error.
    return out.Err();
  };
}

vintra::ComponentFunc SiteFooter(FooterView v) {
  return [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<footer class=\"site-footer\">\n"
        "<p><strong>Ferrolin is the public home of a small software studio.</strong> "
        "We build our own tools, ship them to people who rely on them, and look after them "
        "for as long as they are in use.</p>\n"
        "<p>Built with <a href=\"");
    // WriteURL refuses schemes such as javascript:, which fails the whole footer instead of
    // emitting the link.
    out.WriteURL(v.YsmerURL);
    out.WriteString(
        "\">Brindle Ysmer</a>. This site itself is compiled from <code>.vintra</code> "
        "templates. The compiler catches our template mistakes before a visitor ever could. "
        "<span aria-hidden=\"true\">\xE2\x9C\xA8\xF0\x9F\x9B\xA0\xEF\xB8\x8F</span></p>\n"
        "<p>Released with <a href=\"/projects/brasket/\">Brasket</a>: every release is a "
        "reviewed artifact, promoted only after its candidate passes its health checks, "
        "switched live explicitly and always with a recorded way back.</p>\n");
    // RenderedAt is written twice: attribute-escaped for datetime and text-escaped for the visible
    // time.
    if (!v.RenderedAt.empty()) {
      out.WriteString("<p>The live service rendered this page at <time datetime=\"");
      out.WriteAttr(v.RenderedAt);
      out.WriteString("\">");
      out.WriteText(v.RenderedAt);
      out.WriteString(
          "</time>; its page code was generated ahead of time by the Brindle Ysmer "
          "compiler.</p>\n");
    }
    out.WriteString("</footer>\n");
    return out.Err();
  };
}

vintra::ComponentFunc YsmerFooter(YsmerFooterView v) {
  return [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<footer>\n<p>");
    out.WriteText(v.Lead);
    out.WriteString("</p>\n");
    if (!v.FinePrint.empty()) {
      out.WriteString("<p class=\"fine-print\">");
      out.WriteText(v.FinePrint);
      out.WriteString("</p>\n");
    }
    out.WriteString("</footer>\n");
    return out.Err();
  };
}

vintra::ComponentFunc ProjectCard(ProjectCardView v) {
  return [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<article class=\"");
    // Accent is joined to the class prefix before WriteAttr, so a quote in it is escaped inside
    // the value instead of closing it; an empty accent yields a bare "project-card--".
    out.WriteAttr("project-card project-card--" + v.Accent);
    out.WriteString("\">\n<p class=\"label\">");
    out.WriteText(v.Status);
    out.WriteString("</p>\n<h3><a href=\"");
    out.WriteURL(v.URL);
    out.WriteString("\">");
    out.WriteText(v.Name);
    out.WriteString("</a></h3>\n<p class=\"project-kicker\">");
    out.WriteText(v.Kicker);
    out.WriteString("</p>\n<p>");
    out.WriteText(v.Summary);
    out.WriteString("</p>\n<p><a class=\"text-link\" href=\"");
    out.WriteURL(v.URL);
    out.WriteString("\">");
    out.WriteText("Explore " + v.Name + " \xE2\x86\x92");
    out.WriteString("</a></p>\n</article>\n");
    return out.Err();
  };
}

std::vector<ProjectCardView> ProjectEntries() {
  // The cards read the reviewed project texts, so a card always says what the project's
  // page and its imported store item say. Built once; each call hands out its own copy.
  static const std::vector<ProjectCardView> cards = [] {
    std::vector<ProjectCardView> out;
    for (const content::EditorialProject& p : content::EditorialProjects()) {
      out.push_back({
          .Status = p.Meta.CardStatusOr(p.Meta.Status),
          .Name = p.Meta.CardNameOr(p.Title),
          .Kicker = p.Meta.Kicker,
          .Summary = p.Summary,
          .URL = "/projects/" + p.Slug + "/",
          .Accent = p.Meta.Accent,
      });
    }
    return out;
  }();
  return cards;
}

}  // namespace tavermoss::site
