/*
 * Tests the chrome components and Document by rendering them, either to strings with
 * pagetest::render or into vintra sinks through vintra::Render, then checking substrings, exact
 * output, counts or order. The cases cover which navigation link is marked current, where the
 * empty account slot sits, stopping at the first sink error, escaping of every view field, refusal
 * of javascript: addresses, the fixed order and independence of ProjectEntries, and the order of a
 * full Document from doctype to footer.
 */
#include "internal/site/chrome.h"

#include "internal/site/document.h"
#include "internal/site/render_test_support.h"
#include "vintra/errors.h"
#include "vintra/sink.h"
#include "vintra/test_sinks.h"
#include "vintra/write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavermoss::site {
namespace {

using pagetest::render;
using ::testing::HasSubstr;
using ::testing::Not;

// Restarts the search one byte past each match, so overlapping matches all count: "aa" in "aaa" is
// found at 0 and 1, giving 2.
size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Each case expects either no aria-current at all or exactly one, on the named link. "News" marks
// nothing because matching is case-sensitive, and empty or unknown sections also mark nothing.
TEST(SiteHeader, MarksExactlyTheCurrentSection) {
  struct Case {
    std::string current;
    std::string markedLink;  // the opening tag that must carry aria-current, or empty for none
  };
  const Case cases[] = {
      {"news", "<a href=\"/news/\" aria-current=\"page\">News</a>"},
      {"projects", "<a href=\"/projects/\" aria-current=\"page\">Projects</a>"},
      {"writing", "<a href=\"/writing/\" aria-current=\"page\">Writing</a>"},
      {"case-studies", "<a href=\"/case-studies/\" aria-current=\"page\">Case Studies</a>"},
      {"home", "<a class=\"brand\" href=\"/\" aria-current=\"page\">Ferrolin</a>"},
      {"News", ""},
      {"", ""},
      {"nonsense", ""},
  };
  for (const Case& c : cases) {
    const std::string html = render(SiteHeader({.Current = c.current}));
    if (c.markedLink.empty()) {
      EXPECT_EQ(count(html, "aria-current"), 0u) << c.current;
    } else {
      EXPECT_EQ(count(html, "aria-current"), 1u) << c.current;
      EXPECT_THAT(html, HasSubstr(c.markedLink)) << c.current;
    }
  }
}

// The size checks pin both marker constants to their literal lengths, so any edit to a marker
// shows up here. The slot must come after the link list closes and before the nav closes.
TEST(SiteHeader, HoldsTheEmptyAccountSlotOnceInsideTheNavigation) {
  const std::string html = render(SiteHeader({.Current = "news"}));
  const std::string slot = std::string(kAccountNavigationStart) + std::string(kAccountNavigationEnd);
  EXPECT_EQ(kAccountNavigationStart.size(), 42u);
  EXPECT_EQ(kAccountNavigationEnd.size(), 40u);
  EXPECT_EQ(count(html, kAccountNavigationStart), 1u);
  EXPECT_EQ(count(html, kAccountNavigationEnd), 1u);
  const size_t at = html.find(slot);
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(html.find("</ul>"), at);
  EXPECT_LT(at, html.find("</nav>"));
  EXPECT_THAT(html, HasSubstr("<a class=\"skip-link\" href=\"#content\">Skip to content</a>"));
  EXPECT_THAT(html, HasSubstr("<nav class=\"site-nav\" aria-label=\"Primary navigation\">"));
  EXPECT_THAT(html, HasSubstr("<li><a href=\"/llms.txt\">Plain-text summary</a></li>"));
}

// The failing sink reports "disk full". Render must return that message, and the sink must see
// exactly two calls, with nothing attempted after the one that failed.
TEST(SiteHeader, StopsAtTheFirstWriteError) {
  vintra::testing::FailingSink sink(base::NewError("disk full"), 1);
  auto r = vintra::Render(base::Context::Background(), sink, SiteHeader({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  EXPECT_EQ(sink.calls, 2);  // nothing is attempted after the failure
}

TEST(SiteFooter, RenderingTimeOnlyWhenSet) {
  const std::string without = render(SiteFooter({.YsmerURL = "https://ysmer.example/", .RenderedAt = ""}));
  EXPECT_THAT(without, Not(HasSubstr("<time")));
  EXPECT_THAT(without, HasSubstr("Built with <a href=\"https://ysmer.example/\">"));
  EXPECT_THAT(without, HasSubstr("Released with <a href=\"/projects/brasket/\">Brasket</a>"));
  EXPECT_THAT(without, HasSubstr("aria-hidden=\"true\""));

  // The timestamp carries <, & and a quote so that both escapes show; they become &lt;, &amp; and
  // &#34; in the attribute and in the text alike.
  const std::string with =
      render(SiteFooter({.YsmerURL = "https://ysmer.example/", .RenderedAt = "2026-01-02T03:04:05Z<&\""}));
  EXPECT_THAT(with, HasSubstr("<time datetime=\"2026-01-02T03:04:05Z&lt;&amp;&#34;\">"
                              "2026-01-02T03:04:05Z&lt;&amp;&#34;</time>"));
}

// A javascript: engine address must fail the render with an error matching ErrUnsafeURL rather
// than emit the link.
TEST(SiteFooter, RefusesAnUnsafeEngineAddress) {
  vintra::StringSink sink;
  auto r = vintra::Render(base::Context::Background(), sink, SiteFooter({.YsmerURL = "javascript:alert(1)"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(vintra::ErrUnsafeURL));
}

TEST(YsmerFooter, FinePrintOnlyWhenSet) {
  // Exact output is compared, so any change of tags or whitespace breaks this; the first case also
  // shows that the lead is text-escaped.
  EXPECT_EQ(render(YsmerFooter({.Lead = "Lead <b>", .FinePrint = ""})), "<footer>\n<p>Lead &lt;b&gt;</p>\n</footer>\n");
  EXPECT_EQ(render(YsmerFooter({.Lead = "Lead", .FinePrint = "Small & fine"})),
            "<footer>\n<p>Lead</p>\n<p class=\"fine-print\">Small &amp; fine</p>\n</footer>\n");
}

TEST(ProjectCard, WritesEveryFieldEscaped) {
  // The accent tries to close the class attribute and add an onclick; the expected output keeps it
  // inside the class value with its quotes turned into &#34;.
  const std::string html = render(ProjectCard({
      .Status = "Beta <1>",
      .Name = "A&B",
      .Kicker = "Kick",
      .Summary = "Sum",
      .URL = "/projects/a-b/",
      .Accent = "x\" onclick=\"y",
  }));
  EXPECT_EQ(html,
            "<article class=\"project-card project-card--x&#34; onclick=&#34;y\">\n"
            "<p class=\"label\">Beta &lt;1&gt;</p>\n"
            "<h3><a href=\"/projects/a-b/\">A&amp;B</a></h3>\n"
            "<p class=\"project-kicker\">Kick</p>\n"
            "<p>Sum</p>\n"
            "<p><a class=\"text-link\" href=\"/projects/a-b/\">Explore A&amp;B \xE2\x86\x92</a></p>\n"
            "</article>\n");
}

TEST(ProjectCard, UnsafeAddressFailsWithTheRefusal) {
  vintra::StringSink sink;
  // The refusal is a URLSafetyError whose Scheme names the refused scheme; the Document render
  // after it shows that the card's failure fails the page that holds it.
  auto r = vintra::Render(base::Context::Background(), sink,
                          ProjectCard({.Name = "n", .URL = "javascript:x", .Accent = "web"}));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Is(vintra::ErrUnsafeURL));
  ASSERT_NE(r.error().As<vintra::URLSafetyError>(), nullptr);
  EXPECT_EQ(r.error().As<vintra::URLSafetyError>()->Scheme, "javascript");
  // A page holding the card fails as a whole.
  auto page = Document({.Title = "t",
                        .Page = PageView{.StylesheetURL = "/assets/landing.css"},
                        .Main = ProjectCard({.URL = "javascript:x"})});
  vintra::StringSink pageSink;
  EXPECT_FALSE(vintra::Render(base::Context::Background(), pageSink, page));
}

// Pins the seven cards' URLs and accents in index order and renders each one. It then changes and
// shrinks the first list to show that a second call still returns all seven with the original
// first name.
TEST(ProjectEntries, SevenIndependentCopiesInOrder) {
  auto first = ProjectEntries();
  ASSERT_EQ(first.size(), 7u);
  const std::pair<std::string, std::string> want[] = {
      {"/projects/oskel/", "oskel"},    {"/projects/gantrel/", "gantrel"},     {"/projects/brindle-ysmer/", "ysmer"},
      {"/projects/loomstead/", "web"},  {"/projects/vigilmoor/", "vigilmoor"}, {"/projects/brasket/", "brasket"},
      {"/projects/vkq-helper/", "vkq"},
  };
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(first[i].URL, want[i].first);
    EXPECT_EQ(first[i].Accent, want[i].second);
    EXPECT_FALSE(first[i].Name.empty());
    EXPECT_FALSE(first[i].Status.empty());
    // Every compiled card renders.
    render(ProjectCard(first[i]));
  }
  first[0].Name = "changed";
  first.pop_back();
  auto second = ProjectEntries();
  EXPECT_EQ(second.size(), 7u);
  EXPECT_EQ(second[0].Name, "Oskel");
}

// Each expected piece must appear after the end of the previous one, so this checks presence and
// order together; the title piece shows that Title is text-escaped and followed by the site name.
TEST(Document, FollowsThePageSkeleton) {
  PageView page;
  page.Current = "writing";
  page.StylesheetURL = "/assets/landing.0123456789abcdef.css";
  page.RenderedAt = "2026-01-01T00:00:00Z";
  const std::string html = render(Document({
      .Title = "Essay <1>",
      .NoIndex = true,
      .Page = page,
      .Head = vintra::ComponentFunc([](const base::Context&, vintra::Sink& s) {
        return vintra::WriteString(&s, "<meta name=\"description\" content=\"d\">\n");
      }),
      .Scripts = {{.URL = "/assets/passkeys.00000000000000aa.js", .Integrity = "sha384-abc"}},
      .Main = vintra::ComponentFunc(
          [](const base::Context&, vintra::Sink& s) { return vintra::WriteString(&s, "<p>body</p>"); }),
  }));
  const std::string_view order[] = {
      "<!doctype html>\n<html lang=\"en\">",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<meta name=\"robots\" content=\"noindex,nofollow\">",
      "<title>Essay &lt;1&gt; \xE2\x80\x94 Ferrolin</title>",
      "<meta name=\"description\" content=\"d\">",
      "<link rel=\"icon\" href=\"/assets/favicon.svg\" type=\"image/svg+xml\">",
      "<link rel=\"stylesheet\" href=\"/assets/landing.0123456789abcdef.css\">",
      "<script src=\"/assets/passkeys.00000000000000aa.js\" integrity=\"sha384-abc\" crossorigin=\"anonymous\" defer></script>",
      "<div class=\"page\">",
      "<header class=\"site-header\">",
      "<a href=\"/writing/\" aria-current=\"page\">Writing</a>",
      "<main id=\"content\">\n<p>body</p></main>",
      "<footer class=\"site-footer\">",
      "<time datetime=\"2026-01-01T00:00:00Z\">",
      "</html>\n",
  };
  size_t at = 0;
  for (std::string_view piece : order) {
    const size_t found = html.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
}

// Without NoIndex and without Scripts, the page must hold no robots element and no script tag.
TEST(Document, PublicPagesCarryNoRobotsElement) {
  const std::string html =
      render(Document({.Title = "t",
                       .Page = PageView{.StylesheetURL = "/s.css"},
                       .Main = vintra::ComponentFunc([](const base::Context&, vintra::Sink&) { return base::Ok(); })}));
  EXPECT_THAT(html, Not(HasSubstr("robots")));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
}

}  // namespace
}  // namespace tavermoss::site
