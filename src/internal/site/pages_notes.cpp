// The fixed news notes, the mirrored essay and the case studies. The notes and the essay
// take their titles, dates, descriptions and bodies from the reviewed editorial texts.
#include "base/timefmt/timefmt.h"
#include "internal/content/editorial_texts.h"
#include "internal/site/pages_fixed.h"
#include "internal/site/public_common.h"
#include "internal/site/public_pages.h"

#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// Linear search by exact slug that moves the first match out of the list it iterates. An unknown
// slug yields a default-constructed note, not an error, so the page is still built, with empty
// title, dates and paragraphs.
content::EditorialNewsNote editorialNote(std::string_view slug) {
  for (content::EditorialNewsNote& n : content::EditorialNewsNotes()) {
    if (n.Slug == slug) return std::move(n);
  }
  return {};
}

using actionsFunc = std::vector<ActionLink> (*)(const PageView&);

// Everything that can fail, the lookup and the conversion of paragraphs to body, happens once here
// when the component is built; rendering only writes the values prepared now.
vintra::ComponentFunc newsNote(PageView v, std::string_view slug, actionsFunc actions) {
  content::EditorialNewsNote note = editorialNote(slug);
  auto body = EditorialBody(note.Paragraphs);
  // On failure no page is built: the returned component yields the same captured error on every
  // render, so the caller sees it when it renders rather than when it builds.
  if (!body) {
    base::Error err = body.error();
    return [err](const Context&, vintra::Sink&) -> Result<void> { return err; };
  }
  // Both dates come from the same Published value: FormatDate fills the machine-readable datetime
  // attribute and FormatLongDate the visible text.
  const std::string machine = base::timefmt::FormatDate(note.Published);
  const std::string display = base::timefmt::FormatLongDate(note.Published);
  // The links are built from the view once at construction, so changing the view afterwards does
  // not change a built page.
  const std::vector<ActionLink> links = actions(v);
  // The same id goes on the article's aria-labelledby and on the h1, tying them together; slug "x"
  // gives "note-x", and a missing note gives just "note-".
  const std::string headingID = "note-" + note.Slug;
  const std::string title = note.Title;
  // The deck falls back to the note's summary when the metadata has none; the meta and social
  // descriptions below use the same fallback.
  const std::string deck = note.Meta.DeckOr(note.Summary);
  // [=] copies every local above into the component and the body is moved in, so the component
  // keeps no reference to this function's stack.
  vintra::ComponentFunc article = [=, html = std::move(*body)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<article class=\"news-article\" aria-labelledby=\"");
    out.WriteAttr(headingID);
    out.WriteString("\">\n<p class=\"label\"><time datetime=\"");
    out.WriteAttr(machine);
    out.WriteString("\">");
    out.WriteText(display);
    out.WriteString("</time> \xC2\xB7 Development note</p>\n<h1 id=\"");
    out.WriteAttr(headingID);
    out.WriteString("\">");
    out.WriteText(title);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(deck);
    out.WriteString("</p>\n<div class=\"prose\">\n");
    out.WriteText(html);
    out.WriteString("</div>\n<section class=\"note-actions\" aria-label=\"Further reading\">\n");
    WriteActions(out, links);
    out.WriteString("</section>\n</article>\n");
    return out.Err();
  };
  // Feed is set only for these notes in this file; the note's title serves as page title, social
  // title and the short name after the News crumb.
  return RenderFixedPage(std::move(v), {
                                           .Title = note.Title,
                                           .Description = note.Meta.MetaDescriptionOr(note.Summary),
                                           .OGType = "article",
                                           .OGTitle = note.Title,
                                           .OGDescription = note.Meta.SocialDescriptionOr(note.Summary),
                                           .Feed = true,
                                           .Crumbs = {{.Label = "News", .URL = "/news/"}},
                                           .ShortName = note.Title,
                                           .Article = std::move(article),
                                       });
}

std::vector<ActionLink> rc1Actions(const PageView& v) {
  return {{"Downloads", v.YsmerDownloadsURL, "ysmer"},
          {"Release announcement", v.YsmerRCNewsURL, ""},
          {"Release tag", v.YsmerReleaseURL, ""}};
}

// Shared by two notes, NewsBrasketReleasePath and NewsBrasket, so both show the same two links.
std::vector<ActionLink> brasketActions(const PageView& v) {
  return {{"Brasket source", v.BrasketSourceURL, "brasket"}, {"Dogfood evidence", v.BrasketEvidenceURL, ""}};
}

std::vector<ActionLink> vkqActions(const PageView& v) {
  return {{"Migration notes", v.YsmerMigrationURL, ""}, {"Open VKQ Helper", v.VKQURL, "vkq"}};
}

}  // namespace

// Each slug must match an editorial note's Slug exactly; a mismatch renders a note with empty
// content rather than failing.
vintra::ComponentFunc NewsBrindleYsmerRC1(PageView v) {
  return newsNote(std::move(v), "brindle-ysmer-v1-rc1-reaches-macos-and-linux", rc1Actions);
}
vintra::ComponentFunc NewsBrasketReleasePath(PageView v) {
  return newsNote(std::move(v), "brasketing-a-faster-safer-release-path", brasketActions);
}
vintra::ComponentFunc NewsBrasket(PageView v) {
  return newsNote(std::move(v), "brasket-makes-small-go-deployments-boring", brasketActions);
}
vintra::ComponentFunc NewsVKQMigration(PageView v) {
  return newsNote(std::move(v), "vkq-helper-moves-to-brindle-ysmer", vkqActions);
}

// Builds the mirror page of one essay, whose canonical address is the author's copy given in the
// view.
vintra::ComponentFunc WritingAmbrel(const WritingArticleView& v) {
  const content::EditorialEssay essay = content::EditorialMirroredEssay();
  // The editorial body opens with its own mirror notice; the page writes that notice
  // itself, around the view's address, and takes the verse that follows.
  std::vector<std::string> verse(essay.Paragraphs.begin() + (essay.Paragraphs.empty() ? 0 : 1), essay.Paragraphs.end());
  auto body = EditorialBody(verse);
  if (!body) {
    base::Error err = body.error();
    return [err](const Context&, vintra::Sink&) -> Result<void> { return err; };
  }
  // Copied out of the view and the essay so the component captures plain strings by value.
  const std::string original = v.OriginalURL;
  const std::string author = essay.Meta.AuthorName;
  const std::string title = essay.Title;
  const std::string deck = essay.Meta.DeckOr(essay.Summary);
  const std::string display = base::timefmt::FormatLongDate(essay.Published);
  vintra::ComponentFunc article = [=, html = std::move(*body)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<article class=\"news-article writing-article\" aria-labelledby=\"essay-title\">\n"
        "<p class=\"label\"><time datetime=\"");
    // The datetime attribute and the PublishedTime metadata both use kEssayPublishedTime, while
    // the visible date is formatted from essay.Published; the two come from separate sources, so
    // changing one leaves the other unchanged.
    out.WriteString(kEssayPublishedTime);
    out.WriteString("\">");
    out.WriteText(display);
    out.WriteString("</time> \xC2\xB7 ");
    out.WriteText(author);
    out.WriteString("</p>\n<h1 id=\"essay-title\">");
    out.WriteText(title);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(deck);
    out.WriteString("</p>\n<p class=\"notice\">This page is Ferrolin's complete mirror of the essay; ");
    WriteLink(out, original, "the copy on the author's own site");
    out.WriteString(" is the canonical one.</p>\n<div class=\"prose\">\n");
    out.WriteText(html);
    out.WriteString("</div>\n</article>\n");
    return out.Err();
  };
  // v is a const reference, so a PageView copy is made to be moved into RenderFixedPage.
  PageView page = v;
  return RenderFixedPage(std::move(page), {
                                              .Title = essay.Title,
                                              .Description = essay.Meta.MetaDescriptionOr(essay.Summary),
                                              .OGType = "article",
                                              .OGTitle = essay.Title,
                                              .OGDescription = essay.Meta.SocialDescriptionOr(essay.Summary),
                                              .CanonicalOverride = original,
                                              .PublishedTime = std::string(kEssayPublishedTime),
                                              .Author = author,
                                              .Crumbs = {{.Label = "Writing", .URL = "/writing/"}},
                                              .ShortName = essay.Title,
                                              .Article = std::move(article),
                                          });
}

// Entries are copied from the view into the component, so the index renders from that copy
// whatever happens to the view later.
vintra::ComponentFunc CaseStudies(const CaseStudyIndexView& v) {
  std::vector<CaseStudyEntry> entries = v.Entries;
  vintra::ComponentFunc article = [entries = std::move(entries)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<header class=\"page-hero\">\n<p class=\"label\">Case studies</p>\n<h1>Work carried end to end</h1>\n"
        "<p class=\"intro\">Long accounts of projects we took from someone else's plans to a running service, "
        "with the evidence that it works.</p>\n</header>\n"
        "<section class=\"case-study-list\" aria-labelledby=\"case-study-list-title\">\n"
        "<h2 id=\"case-study-list-title\">Long-form studies</h2>\n");
    // Each slug yields both the article id and the link: slug "s" gives id "case-study-s" and href
    // "/case-studies/s/". An empty list leaves a section holding only its heading.
    for (const CaseStudyEntry& e : entries) {
      const std::string id = "case-study-" + e.Slug;
      const std::string href = "/case-studies/" + e.Slug + "/";
      WriteEntryArticle(out, {
                                 .Id = id,
                                 .HeadingTag = "h3",
                                 .Href = href,
                                 .Title = e.Title,
                                 .Summary = e.Summary,
                                 .Label = [&](vintra::Writer& w) { w.WriteText(e.Period); },
                                 .AfterSummary =
                                     [&](vintra::Writer& w) {
                                       w.WriteString("<p>");
                                       WriteReadMoreLink(w, href, "Read the case study \xE2\x86\x92");
                                       w.WriteString("</p>\n");
                                     },
                             });
    }
    out.WriteString("</section>\n");
    return out.Err();
  };
  PageView page = v;
  return RenderFixedPage(std::move(page), {
                                              .Title = "Case studies",
                                              .Description = "Long-form case studies of projects Ferrolin carried "
                                                             "from inheritance to release.",
                                              .OGType = "website",
                                              .WithBreadcrumbs = false,
                                              .Article = std::move(article),
                                          });
}

// The study's title, period and summary come from the first entry of CaseStudyEntries; an empty
// list gives a default entry, so those fields render empty.
vintra::ComponentFunc CaseStudyHarrowden(const HarrowdenCaseStudyView& v) {
  const std::vector<CaseStudyEntry> entries = CaseStudyEntries();
  const CaseStudyEntry entry = entries.empty() ? CaseStudyEntry{} : entries.front();
  const std::string clientURL = v.ClientPlatformURL;
  const std::string portfolioURL = v.PriorPortfolioURL;
  // The scope, evidence and timeline lists are copied into the component so rendering does not
  // depend on the view's lifetime.
  vintra::ComponentFunc article = [=, scope = v.OriginalScope, evidence = v.Evidence, timeline = v.Timeline](
                                      const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<article class=\"case-study\">\n<header class=\"case-study-hero\">\n<p class=\"label\">");
    out.WriteText(entry.Period);
    out.WriteString("</p>\n<h1>");
    out.WriteText(entry.Title);
    out.WriteString("</h1>\n<p>For ");
    WriteLink(out, clientURL, "the Harrowden booking platform");
    out.WriteString("</p>\n<p class=\"deck\">");
    out.WriteText(entry.Summary);
    // The ten anchors here match the ids that the OpenSection calls below open, in the same order;
    // renaming a section means changing both places.
    out.WriteString(
        "</p>\n</header>\n"
        "<nav class=\"case-study-toc\" aria-label=\"Contents\">\n<ol>\n"
        "<li><a href=\"#summary\">Summary</a></li>\n"
        "<li><a href=\"#inherited-role\">The inherited role</a></li>\n"
        "<li><a href=\"#lineage\">Lineage</a></li>\n"
        "<li><a href=\"#live-validation\">Live validation</a></li>\n"
        "<li><a href=\"#platform\">The platform</a></li>\n"
        "<li><a href=\"#timeline\">Release timeline</a></li>\n"
        "<li><a href=\"#leadership\">Leadership</a></li>\n"
        "<li><a href=\"#editors-letter\">An editor's letter</a></li>\n"
        "<li><a href=\"#provenance\">Notes and provenance</a></li>\n"
        "<li><a href=\"#resume\">R\xC3\xA9sum\xC3\xA9 summary</a></li>\n"
        "</ol>\n</nav>\n");
    // Every OpenSection is paired with a CloseSection before the next one opens, so sections do
    // not nest.
    OpenSection(out, "summary", "Summary");
    out.WriteString(
        "<p>Harrowden runs ferries and freight crossings. Its new booking platform had stalled half-built when we "
        "took it over; three years later it takes every booking, and Harrowden's own team runs it.</p>\n");
    CloseSection(out);
    OpenSection(out, "inherited-role", "The inherited role");
    out.WriteString("<p>The scope we inherited, by share of the work:</p>\n<dl class=\"allocation-list\">\n");
    // An empty scope list leaves an empty dl; each row's percentage, area and summary are escaped
    // as text.
    for (const ScopeAllocation& row : scope) {
      out.WriteString("<dt><span class=\"allocation-percent\">");
      out.WriteText(row.Percent);
      out.WriteString("</span> ");
      out.WriteText(row.Area);
      out.WriteString("</dt>\n<dd>");
      out.WriteText(row.Summary);
      out.WriteString("</dd>\n");
    }
    out.WriteString("</dl>\n");
    CloseSection(out);
    OpenSection(out, "lineage", "Lineage");
    out.WriteString("<p>The platform began with another team, whose work is shown in ");
    WriteLink(out, portfolioURL, "their portfolio");
    out.WriteString("; we kept their data model and replaced what could not be proved.</p>\n");
    CloseSection(out);
    OpenSection(out, "live-validation", "Live validation");
    out.WriteString("<dl class=\"evidence-list\">\n");
    for (const EvidenceItem& row : evidence) {
      out.WriteString("<dt><span class=\"evidence-value\">");
      out.WriteText(row.Value);
      out.WriteString("</span> ");
      out.WriteText(row.Label);
      out.WriteString("</dt>\n<dd>");
      out.WriteText(row.Context);
      out.WriteString("</dd>\n");
    }
    out.WriteString("</dl>\n");
    CloseSection(out);
    OpenSection(out, "platform", "The platform");
    out.WriteString("<p>Fares and seats are computed by one engine whose rules are listed on ");
    // These two links are fixed in the code, unlike the client and portfolio links, which come
    // from the view.
    WriteLink(out, "https://platform.harrowden.example/fares/", "the public fares page");
    out.WriteString("; the crossings' live state is on ");
    WriteLink(out, "https://platform.harrowden.example/status/", "the service status page");
    out.WriteString(".</p>\n");
    CloseSection(out);
    OpenSection(out, "timeline", "Release timeline");
    out.WriteString("<ol class=\"timeline\">\n");
    for (const TimelineItem& item : timeline) {
      out.WriteString("<li>\n<p class=\"label\">");
      out.WriteText(item.Period);
      out.WriteString("</p>\n<h3>");
      out.WriteText(item.Title);
      out.WriteString("</h3>\n<p>");
      out.WriteText(item.Summary);
      out.WriteString("</p>\n</li>\n");
    }
    out.WriteString("</ol>\n");
    CloseSection(out);
    OpenSection(out, "leadership", "Leadership");
    out.WriteString(
        "<p>We led the work in the open: every plan, risk and rollback was written where Harrowden's staff could "
        "read it.</p>\n");
    CloseSection(out);
    OpenSection(out, "editors-letter", "An editor's letter");
    out.WriteString(
        "<p>This study was checked against Harrowden's own records; where our memory and their logs disagreed, "
        "the logs won.</p>\n");
    CloseSection(out);
    OpenSection(out, "provenance", "Notes and provenance");
    out.WriteString("<p>Figures come from the platform's monitoring and booking records, as of the handover.</p>\n");
    CloseSection(out);
    OpenSection(out, "resume", "R\xC3\xA9sum\xC3\xA9 summary");
    out.WriteString(
        "<p>Took over a stalled booking platform, replaced it step by step under live traffic, and handed it to "
        "its owners in working order.</p>\n");
    CloseSection(out);
    out.WriteString("</article>\n");
    return out.Err();
  };
  PageView page = v;
  // The page title and description follow the first case-study entry, while the short name after
  // the crumb is fixed.
  return RenderFixedPage(std::move(page), {
                                              .Title = entry.Title,
                                              .Description = entry.Summary,
                                              .OGType = "article",
                                              .Crumbs = {{.Label = "Case studies", .URL = "/case-studies/"}},
                                              .ShortName = "Harrowden",
                                              .Article = std::move(article),
                                          });
}

}  // namespace tavermoss::site
