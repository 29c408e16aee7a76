// The pages of published store content: policies (also their numbered revisions), news,
// writing mirrors and projects. Each shows one published revision; the body arrives as
// markup already rendered under the content rules.
#include "internal/site/document.h"
#include "internal/site/public_common.h"
#include "internal/site/public_pages.h"
#include "vintra/writer.h"

#include <string>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// The machine value goes into the time element's datetime attribute, and the display text becomes
// its content.
void published(vintra::Writer& out, const std::string& machine, const std::string& display) {
  out.WriteString("<p>Published <time datetime=\"");
  out.WriteAttr(machine);
  out.WriteString("\">");
  out.WriteText(display);
  out.WriteString("</time></p>\n");
}

// Every published content page goes through this wrapper: indexing allowed, no scripts, and the
// head built by PageHead from the given metadata.
vintra::ComponentFunc page(std::string title, PageView pageView, HeadMeta head, vintra::ComponentFunc main) {
  return Document({
      .Title = std::move(title),
      .NoIndex = false,
      .Page = std::move(pageView),
      .Head = PageHead(std::move(head)),
      .Scripts = {},
      .Main = std::move(main),
  });
}

}  // namespace

// The summary doubles as the head description, and the canonical address comes from the page view.
vintra::ComponentFunc ContentPage(ContentPageView v) {
  HeadMeta head{.Description = v.Summary, .Canonical = v.Page.CanonicalURL};
  // The kind word is the page's section in the view only: policies have no navigation
  // entry, so the header marks none.
  PageView pageView = v.Page;
  pageView.Current.clear();
  // The title and page view are taken out before v moves into the lambda, because Document needs
  // them outside it.
  std::string title = v.Title;
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<article class=\"detail-layout dynamic-content\">\n<aside class=\"detail-aside\">\n<p class=\"label\">");
    out.WriteText(v.Kind);
    out.WriteString("</p>\n");
    // One stored string serves as both the machine value and the displayed date.
    published(out, v.Published, v.Published);
    out.WriteString("</aside>\n<div class=\"prose\">\n<h1>");
    out.WriteText(v.Title);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(v.Summary);
    out.WriteString("</p>\n");
    // The rendered body follows the heading and intro inside the prose block.
    out.WriteText(v.HTML);
    out.WriteString("</div>\n</article>\n");
    return out.Err();
  };
  return page(std::move(title), std::move(pageView), std::move(head), std::move(main));
}

// News is described as an article with its publish time and feed flag. The canonical URL serves as
// both og:url and the canonical link. Unlike ContentPage, this page leaves the view's Current as
// set.
vintra::ComponentFunc NewsPage(NewsPageView v) {
  HeadMeta head{
      .Description = v.MetaDescription,
      .OGType = "article",
      .OGTitle = v.Title,
      .OGDescription = v.SocialDescription,
      .OGURL = v.Page.CanonicalURL,
      .PublishedTime = v.PublishedMachine,
      .Canonical = v.Page.CanonicalURL,
      .Feed = true,
  };
  PageView pageView = v.Page;
  std::string title = v.Title;
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<article class=\"detail-layout dynamic-content\">\n<aside class=\"detail-aside\">\n"
        "<p class=\"label\">News \xC2\xB7 development note</p>\n");
    published(out, v.PublishedMachine, v.PublishedDisplay);
    // The topics block, heading included, is written only when there are topics.
    if (!v.Topics.empty()) {
      out.WriteString("<p class=\"label\">Topics</p>\n<ul>\n");
      for (const std::string& topic : v.Topics) {
        out.WriteString("<li>");
        out.WriteText(topic);
        out.WriteString("</li>\n");
      }
      out.WriteString("</ul>\n");
    }
    out.WriteString(
        "<p><a class=\"text-link\" href=\"/news/\">All news \xE2\x86\x92</a></p>\n</aside>\n"
        "<div class=\"prose\">\n<h1>");
    // The body shows Headline and Deck, while Title only names the document and the social title.
    out.WriteText(v.Headline);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(v.Deck);
    out.WriteString("</p>\n");
    out.WriteText(v.HTML);
    out.WriteString("</div>\n</article>\n");
    return out.Err();
  };
  return page(std::move(title), std::move(pageView), std::move(head), std::move(main));
}

// The author's name goes into the head too. Unlike news, no feed flag is set.
vintra::ComponentFunc WritingPage(WritingPageView v) {
  // A mirror names the essay's first publication as canonical, never its own address.
  HeadMeta head{
      .Description = v.MetaDescription,
      .OGType = "article",
      .OGTitle = v.Title,
      .OGDescription = v.SocialDescription,
      .OGURL = v.OriginalURL,
      .PublishedTime = v.PublishedMachine,
      .Author = v.AuthorName,
      .Canonical = v.OriginalURL,
  };
  PageView pageView = v.Page;
  std::string title = v.Title;
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<article class=\"detail-layout dynamic-content writing-article\">\n<aside class=\"detail-aside\">\n"
        "<p class=\"label\">Writing</p>\n");
    published(out, v.PublishedMachine, v.PublishedDisplay);
    out.WriteString("<p>By ");
    out.WriteText(v.AuthorName);
    out.WriteString(
        "</p>\n<p><a class=\"text-link\" href=\"/writing/\">All writing \xE2\x86\x92</a></p>\n"
        "<p><a href=\"");
    // The original's link is always shown in the aside. The mirror notice below repeats it only
    // when MirrorNote is set.
    out.WriteURL(v.OriginalURL);
    out.WriteString("\">Canonical original \xE2\x86\x92</a></p>\n</aside>\n<div class=\"prose\">\n<h1>");
    out.WriteText(v.Headline);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(v.Deck);
    out.WriteString("</p>\n");
    if (!v.MirrorNote.empty()) {
      out.WriteString("<p class=\"notice\"><strong>");
      out.WriteText(v.MirrorNote);
      out.WriteString("</strong> This page is Ferrolin's complete mirror of the essay. <a href=\"");
      out.WriteURL(v.OriginalURL);
      out.WriteString("\">The author's own blog remains the canonical original.</a></p>\n");
    }
    out.WriteText(v.HTML);
    out.WriteString("</div>\n</article>\n");
    return out.Err();
  };
  return page(std::move(title), std::move(pageView), std::move(head), std::move(main));
}

// Projects are described as a website, and the social title has its own field rather than reusing
// Title.
vintra::ComponentFunc ProjectPage(ProjectPageView v) {
  HeadMeta head{
      .Description = v.MetaDescription,
      .OGType = "website",
      .OGTitle = v.SocialTitle,
      .OGDescription = v.SocialDescription,
      .OGURL = v.Page.CanonicalURL,
      .Canonical = v.Page.CanonicalURL,
  };
  PageView pageView = v.Page;
  std::string title = v.Title;
  // This is the only page here that uses the context, which it passes on to render the breadcrumbs
  // that lead from the projects list to this title.
  vintra::ComponentFunc main = [v = std::move(v)](const Context& ctx, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.Render(ctx, Breadcrumbs({{.Label = "Projects", .URL = "/projects/"}}, v.Title));
    out.WriteString("<header class=\"");
    // The hero class is built from the accent, so "web" gives "project-hero project-hero--web",
    // written as an escaped attribute.
    out.WriteAttr("project-hero project-hero--" + v.Accent);
    out.WriteString("\">\n<p class=\"label\">");
    out.WriteText(v.Status);
    out.WriteString("</p>\n<h1>");
    out.WriteText(v.Headline);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(v.Summary);
    out.WriteString("</p>\n</header>\n<div class=\"detail-layout\">\n<aside class=\"detail-aside\" aria-label=\"");
    out.WriteAttr(v.Title + " status");
    out.WriteString("\">\n<p class=\"label\">");
    out.WriteText(v.BoundaryLabel);
    out.WriteString("</p>\n");
    for (const ProjectFactView& fact : v.Facts) {
      out.WriteString("<p><strong>");
      // The colon is joined to the label before escaping, so "Licence" shows as "Licence:".
      out.WriteText(fact.Label + ":");
      out.WriteString("</strong> ");
      out.WriteText(fact.Value);
      out.WriteString("</p>\n");
    }
    out.WriteString("</aside>\n<article class=\"detail-prose dynamic-content\">\n");
    out.WriteText(v.HTML);
    // The actions block appears only when there are actions. A primary action takes the accent
    // class, e.g. "action action--web", while the others get plain "action", and every address
    // goes through WriteURL.
    if (!v.Actions.empty()) {
      out.WriteString("<div class=\"actions\">\n");
      for (const ProjectActionView& action : v.Actions) {
        out.WriteString("<a class=\"");
        out.WriteAttr(action.Primary ? "action action--" + v.Accent : std::string("action"));
        out.WriteString("\" href=\"");
        out.WriteURL(action.URL);
        out.WriteString("\">");
        out.WriteText(action.Label);
        out.WriteString("</a>\n");
      }
      out.WriteString("</div>\n");
    }
    out.WriteString("</article>\n</div>\n");
    return out.Err();
  };
  return page(std::move(title), std::move(pageView), std::move(head), std::move(main));
}

}  // namespace tavermoss::site
