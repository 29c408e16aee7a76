// The landing page and the three section indexes. Their lists arrive in the view, already
// merged with published content and sorted by the handler.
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

// The skeleton appends its suffix to the document title itself, so only the Open Graph titles
// below need it added by hand.
const std::string kTitleSuffix = " \xE2\x80\x94 Ferrolin";

// machine goes into the datetime attribute through WriteAttr and display is written as text, so
// each is escaped for its context. Both are used as given, with no date parsing.
void timeElement(vintra::Writer& out, const std::string& machine, const std::string& display) {
  out.WriteString("<time datetime=\"");
  out.WriteAttr(machine);
  out.WriteString("\">");
  out.WriteText(display);
  out.WriteString("</time>");
}

// An essay's label: when it appeared, and the blog it first appeared on.
void essayLabel(vintra::Writer& out, const WritingEntry& e) {
  // The label is the publication date followed by a separator and the blog name, which WriteText
  // escapes.
  timeElement(out, e.PublishedMachine, e.PublishedDisplay);
  out.WriteString(" \xC2\xB7 ");
  out.WriteText(EssayBlogName());
}

// The summaries the landing page gives its seven cards, in card order; the rest of each
// card is the compiled card's.
constexpr std::string_view kLandingCardSummaries[] = {
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one sentence, split to fit the line
    "Our current priority: a small systems language where memory layout is written down and every operation "
    "has one defined result.",
    "A macOS app that remaps, calibrates and remembers your controllers, game by game.",
    "The template engine this site is built with: templates checked at build time, escaped by default.",
    "The packages our own servers are made of, published to be adopted one at a time.",
    "Logs, metrics and traces kept as evidence, under the operator's own collection policy.",
    "The deployment tool that made our releases boring, now archived and still readable.",
    "Answers to players' questions, each with the sources it came from.",
};

// Holds views into string literals, so the constexpr table below owns no storage.
struct Principle {
  std::string_view title;
  std::string_view text;
};

// Written with WriteString, unescaped, so every title and text here must already be valid markup.
constexpr Principle kPrinciples[] = {
    {"Small on purpose", "Each tool does one job, and we say plainly which jobs it does not do."},
    {"Checked before shipped", "Mistakes should fail a build in front of us, not a page in front of you."},
    {"Evidence over claims", "Every release names what it proves and where the proof can be read."},
    {"Looked after", "What we publish stays maintained, or is archived openly with its reasons."},
};

}  // namespace

// Builds the landing page. The head has a theme colour, a feed link and a plain-text summary. The
// main content is fixed markup interleaved with the project cards and the three preview lists the
// view carries. Each list keeps the order in which it arrives.
vintra::ComponentFunc Landing(LandingView v) {
  // This is the bare page title; the skeleton adds the suffix for <title>, and OGTitle adds it by
  // hand.
  const std::string title = "Software by " + SiteAuthorName();
  HeadMeta head{
      .Description = "Ferrolin is the public home of " + SiteAuthorName() +
                     "'s software studio: a systems language, developer tools, games utilities and the notes "
                     "behind them.",
      .ThemeColor = "#000000",
      .OGType = "website",
      .OGTitle = title + kTitleSuffix,
      .OGDescription = "Small, carefully checked software and the notes behind it.",
      .OGURL = v.CanonicalURL,
      .PublishedTime = {},
      .Author = SiteAuthorName(),
      .Canonical = v.CanonicalURL,
      .Feed = true,
      .PlainTextSummary = true,
  };
  // Copied before v is moved into the lambda below; taking it after the move would read a
  // moved-from view.
  PageView page = v;
  vintra::ComponentFunc main = [v = std::move(v)](const Context& ctx, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"hero\" aria-labelledby=\"home-heading\">\n"
        "<p class=\"label\">Independent software studio</p>\n"
        "<h1 id=\"home-heading\">Ferrolin</h1>\n"
        "<p class=\"intro\">We build a small number of tools, ship them to the people who rely on them and look "
        "after them for as long as they are in use.</p>\n"
        "<p class=\"tagline\">Small tools, checked early, kept honest.</p>\n"
        "</section>\n"
        "<section class=\"focus\" aria-labelledby=\"current-heading\">\n"
        "<p class=\"label\">Current priority \xC2\xB7 experimental</p>\n"
        "<h2 id=\"current-heading\">Oskel, a small systems language</h2>\n"
        "<p>Most memory bugs we have fixed came from layout nobody wrote down and behaviour nobody defined. Oskel "
        "is our experiment in making both explicit without growing a large language.</p>\n"
        "<p>It is not published and makes no promises of dates; its project page says what is demonstrated so far "
        "and what is not claimed.</p>\n"
        "<a class=\"action action--oskel\" href=\"/projects/oskel/\">Follow Oskel</a>\n"
        "</section>\n"
        "<section class=\"section-intro\" aria-labelledby=\"projects-heading\">\n"
        "<p class=\"label\">Projects</p>\n"
        "<h2 id=\"projects-heading\">What we build.</h2>\n"
        "<p class=\"section-copy\">Seven projects, from an experiment to a live service. Each page says what the "
        "project is today, not what it might become.</p>\n"
        "</section>\n"
        "<div class=\"project-grid\">\n");
    // The compiled cards are taken in card order, and the landing page replaces their summaries by
    // index.
    std::vector<ProjectCardView> cards = ProjectEntries();
    for (std::size_t i = 0; i < cards.size(); ++i) {
      // The bound check lets any card beyond the table's seven keep its compiled summary. For
      // example, card 0 gets the first summary and card 7 would keep its own. With fewer cards,
      // the surplus summaries go unused.
      if (i < std::size(kLandingCardSummaries)) cards[i].Summary = std::string(kLandingCardSummaries[i]);
      // The card is moved into ProjectCard because this local copy is not read again.
      out.Render(ctx, ProjectCard(std::move(cards[i])));
    }
    out.WriteString(
        "</div>\n"
        "<section class=\"case-study-preview\" aria-labelledby=\"case-studies-heading\">\n"
        "<div class=\"section-heading-row\">\n<div>\n<p class=\"label\">Work carried end to end</p>\n"
        "<h2 id=\"case-studies-heading\">Case studies.</h2>\n</div>\n"
        "<a class=\"action\" href=\"/case-studies/\">Read all case studies</a>\n</div>\n"
        "<div class=\"case-study-home-list\">\n");
    // Each case study gets id "case-study-<slug>" and href "/case-studies/<slug>/". For example,
    // slug "relay" gives "/case-studies/relay/".
    for (const CaseStudyEntry& e : v.CaseStudies) {
      const std::string id = "case-study-" + e.Slug;
      const std::string href = "/case-studies/" + e.Slug + "/";
      // Label and AfterSummary capture e and href by reference, so they must not be kept beyond
      // this loop iteration.
      WriteEntryArticle(out, {
                                 .Id = id,
                                 .HeadingTag = "h3",
                                 .Href = href,
                                 .Title = e.Title,
                                 .Summary = e.Summary,
                                 .Label = [&](vintra::Writer& w) { w.WriteText(e.Period); },
                                 .AfterSummary =
                                     [&](vintra::Writer& w) {
                                       // The read-more link reuses the same href as the heading.
                                       WriteReadMoreLink(w, href, "Read the case study \xE2\x86\x92");
                                       w.WriteString("\n");
                                     },
                             });
    }
    out.WriteString(
        "</div>\n</section>\n"
        "<section class=\"news-preview writing-preview\" aria-labelledby=\"writing-heading\">\n"
        "<div class=\"section-heading-row\">\n<div>\n<p class=\"label\">Essays and reflections</p>\n"
        "<h2 id=\"writing-heading\">Writing.</h2>\n</div>\n"
        "<a class=\"action\" href=\"/writing/\">Read all writing</a>\n</div>\n"
        "<div class=\"news-list\">\n");
    // Essays link to e.Path as given, not to a path built from the slug. The slug only forms the
    // id "writing-home-<slug>".
    for (const WritingEntry& e : v.Writing) {
      const std::string id = "writing-home-" + e.Slug;
      WriteEntryArticle(out, {
                                 .Id = id,
                                 .HeadingTag = "h3",
                                 .Href = e.Path,
                                 .Title = e.Title,
                                 .Summary = e.Summary,
                                 .Label = [&](vintra::Writer& w) { essayLabel(w, e); },
                                 .AfterSummary =
                                     [&](vintra::Writer& w) {
                                       // The read-more link points at the local mirror, not the
                                       // original.
                                       WriteReadMoreLink(w, e.Path, "Read the essay \xE2\x86\x92");
                                       w.WriteString("\n");
                                     },
                             });
    }
    out.WriteString(
        "</div>\n</section>\n"
        "<section class=\"news-preview\" aria-labelledby=\"news-heading\">\n"
        "<div class=\"section-heading-row\">\n<div>\n<p class=\"label\">Behind the scenes</p>\n"
        "<h2 id=\"news-heading\">Dev notes.</h2>\n</div>\n"
        "<a class=\"action\" href=\"/news/\">Read all news</a>\n</div>\n"
        "<div class=\"news-list\">\n");
    // News previews use the same article shape with a date label. No AfterSummary is passed, so
    // the landing page shows no read-more link for notes.
    for (const NewsEntry& e : v.News) {
      const std::string id = "news-" + e.Slug;
      const std::string href = "/news/" + e.Slug + "/";
      WriteEntryArticle(out,
                        {
                            .Id = id,
                            .HeadingTag = "h3",
                            .Href = href,
                            .Title = e.Title,
                            .Summary = e.Summary,
                            .Label = [&](vintra::Writer& w) { timeElement(w, e.PublishedMachine, e.PublishedDisplay); },
                        });
    }
    out.WriteString(
        "</div>\n</section>\n"
        "<section class=\"approach\" aria-labelledby=\"approach-heading\">\n"
        "<div class=\"approach-heading\">\n<p class=\"label\">How we work</p>\n"
        "<h2 id=\"approach-heading\">Four habits, kept on purpose.</h2>\n"
        "<p>They are why our projects are few, small and still maintained.</p>\n</div>\n"
        "<div class=\"approach-grid\">\n");
    // Each habit becomes a div holding a heading and a paragraph, in table order.
    for (const Principle& p : kPrinciples) {
      out.WriteString("<div>\n<h3>");
      out.WriteString(p.title);
      out.WriteString("</h3>\n<p>");
      out.WriteString(p.text);
      out.WriteString("</p>\n</div>\n");
    }
    out.WriteString("</div>\n</section>\n");
    // The writer's accumulated error is returned once, after every section has been written.
    return out.Err();
  };
  // The landing page is indexed, and its head comes from PageHead over the metadata built above.
  return Document({
      .Title = title,
      .NoIndex = false,
      .Page = std::move(page),
      .Head = PageHead(std::move(head)),
      .Scripts = {},
      .Main = std::move(main),
  });
}

// Builds the news index: a hero with a link to the Atom feed, then one article per entry in the
// order given, each with a date label and a read-more paragraph.
vintra::ComponentFunc NewsIndex(NewsIndexView v) {
  const std::string title = "News and development notes";
  HeadMeta head{
      .Description = "Development notes from Ferrolin: releases, migrations and the reasoning behind them.",
      .OGType = "website",
      .OGTitle = title + kTitleSuffix,
      .OGDescription = "Releases, migrations and the reasoning behind them, from the Ferrolin studio.",
      .OGURL = v.CanonicalURL,
      .Canonical = v.CanonicalURL,
      .Feed = true,
  };
  // Copied before Entries is moved out of v below.
  PageView page = v;
  // Only the entries are captured; the rest of the view reaches the skeleton through page.
  vintra::ComponentFunc main = [entries = std::move(v.Entries)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<header class=\"page-hero\">\n<p class=\"label\">News</p>\n<h1>Development notes</h1>\n"
        "<p class=\"intro\">What we released, what we moved and why, written down when it happened.</p>\n"
        "<p><a class=\"action\" href=\"/news/feed.xml\">Follow the Atom feed</a></p>\n</header>\n"
        "<div class=\"news-list news-list--index\">\n");
    for (const NewsEntry& e : entries) {
      // For example, slug "v2" gives id "news-index-v2" and href "/news/v2/".
      const std::string id = "news-index-" + e.Slug;
      const std::string href = "/news/" + e.Slug + "/";
      WriteEntryArticle(out,
                        {
                            .Id = id,
                            .HeadingTag = "h2",
                            .Href = href,
                            .Title = e.Title,
                            .Summary = e.Summary,
                            .Label = [&](vintra::Writer& w) { timeElement(w, e.PublishedMachine, e.PublishedDisplay); },
                            .AfterSummary =
                                [&](vintra::Writer& w) {
                                  // Unlike the landing preview, the read-more link here sits in
                                  // its own paragraph.
                                  w.WriteString("<p>");
                                  WriteReadMoreLink(w, href, "Read the note \xE2\x86\x92");
                                  w.WriteString("</p>\n");
                                },
                        });
    }
    out.WriteString("</div>\n");
    return out.Err();
  };
  return Document({
      .Title = title,
      .NoIndex = false,
      .Page = std::move(page),
      .Head = PageHead(std::move(head)),
      .Scripts = {},
      .Main = std::move(main),
  });
}

// Builds the essays index. The description names the author and the blog the essays are mirrored
// from. Each entry carries both a link to the local copy and a link to its original.
vintra::ComponentFunc Writing(WritingIndexView v) {
  const std::string title = "Writing";
  HeadMeta head{
      .Description = "Essays by " + SiteAuthorName() + ", mirrored in full from " + std::string(EssayBlogName()) + ".",
      .OGType = "website",
      .OGTitle = title + kTitleSuffix,
      .OGDescription = "Essays and reflections, mirrored in full with a link to each canonical original.",
      .OGURL = v.CanonicalURL,
      .Canonical = v.CanonicalURL,
  };
  PageView page = v;
  // The entries are moved out only after page has copied the view.
  vintra::ComponentFunc main = [entries = std::move(v.Entries)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<header class=\"page-hero\">\n<p class=\"label\">Writing</p>\n<h1>Essays and reflections</h1>\n"
        "<p class=\"intro\">The essays first appear on ");
    // The blog name is escaped as text in the middle of the raw intro markup.
    out.WriteText(EssayBlogName());
    out.WriteString(
        ", the author's own site, which stays their canonical home; this site keeps complete mirrors.</p>\n"
        "</header>\n"
        "<section class=\"news-list news-list--index\" aria-labelledby=\"writing-list-title\">\n"
        "<h2 id=\"writing-list-title\">Latest writing</h2>\n");
    for (const WritingEntry& e : entries) {
      // The "writing-entry-" prefix keeps these ids distinct from the landing page's
      // "writing-home-" ids.
      const std::string id = "writing-entry-" + e.Slug;
      WriteEntryArticle(out, {
                                 .Id = id,
                                 .HeadingTag = "h3",
                                 .Href = e.Path,
                                 .Title = e.Title,
                                 .Summary = e.Summary,
                                 .Label = [&](vintra::Writer& w) { essayLabel(w, e); },
                                 .AfterSummary =
                                     [&](vintra::Writer& w) {
                                       w.WriteString("<p>");
                                       WriteReadMoreLink(w, e.Path, "Read the essay \xE2\x86\x92");
                                       // The separator is aria-hidden, so assistive technology
                                       // announces only the two links.
                                       w.WriteString(" <span aria-hidden=\"true\">\xC2\xB7</span> <a href=\"");
                                       // OriginalURL goes through WriteURL, and the link text is
                                       // escaped by WriteText.
                                       w.WriteURL(e.OriginalURL);
                                       w.WriteString("\">");
                                       w.WriteText("Original on " + std::string(EssayBlogName()));
                                       w.WriteString("</a></p>\n");
                                     },
                             });
    }
    out.WriteString("</section>\n");
    return out.Err();
  };
  return Document({
      .Title = title,
      .NoIndex = false,
      .Page = std::move(page),
      .Head = PageHead(std::move(head)),
      .Scripts = {},
      .Main = std::move(main),
  });
}

// Lists every card from the view unchanged, without the landing page's summary overrides.
vintra::ComponentFunc Projects(ProjectsView v) {
  const std::string title = "Projects";
  HeadMeta head{
      .Description =
          "Every Ferrolin project, from the experimental systems language to the live game-reference "
          "service, with what each one is today.",
      .OGType = "website",
      .OGTitle = title + kTitleSuffix,
      .OGDescription = "What the Ferrolin studio builds, and the stage each project has reached.",
      .OGURL = v.CanonicalURL,
      .Canonical = v.CanonicalURL,
      .Feed = true,
  };
  PageView page = v;
  // ctx is kept here because the nested ProjectCard renders need it.
  vintra::ComponentFunc main = [entries = std::move(v.Entries)](const Context& ctx,
                                                                vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<header class=\"page-hero\">\n<p class=\"label\">Projects</p>\n<h1>What we build</h1>\n"
        "<p class=\"intro\">Each project states its stage plainly: experimental, in preview, live, or archived with "
        "its reasons.</p>\n</header>\n"
        "<div class=\"project-grid project-grid--index\">\n");
    // The card is copied into ProjectCard because the captured entries are const inside a
    // non-mutable lambda.
    for (const ProjectCardView& card : entries) out.Render(ctx, ProjectCard(card));
    out.WriteString("</div>\n");
    return out.Err();
  };
  return Document({
      .Title = title,
      .NoIndex = false,
      .Page = std::move(page),
      .Head = PageHead(std::move(head)),
      .Scripts = {},
      .Main = std::move(main),
  });
}

}  // namespace tavermoss::site
