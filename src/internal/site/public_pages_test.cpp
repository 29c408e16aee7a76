/*
 * Checks the public page components by rendering each one to a string with the shared render
 * helper and matching fragments of the HTML it produces. The compiled news, writing and case-study
 * lists are compared with the editorial content, and the landing, index and fixed pages are
 * expected to draw on those same lists. Store-backed templates get hand-built views and are
 * rendered a second time after an optional field is cleared, which shows that the field's section
 * disappears. Fixed pages and module pages are checked in loops over their component functions,
 * with SCOPED_TRACE naming the case that fails. Every match is a plain substring, so the expected
 * fragments must keep the exact newlines and attribute order of the output.
 */
#include "internal/site/public_pages.h"

#include "base/timefmt/timefmt.h"
#include "internal/content/editorial_texts.h"
#include "internal/site/render_test_support.h"
#include "vintra/errors.h"
#include "vintra/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavermoss::site {
namespace {

using pagetest::render;
using ::testing::HasSubstr;
using ::testing::Not;

// Counts non-overlapping matches, because each search resumes after the whole needle. For example,
// "aa" occurs twice in "aaaa", not three times.
std::size_t count(const std::string& s, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

// Builds the minimal PageView the components need. The canonical address is the canonical origin
// followed by the path, and Current names the section the header should mark with aria-current.
// The stylesheet address is fixed and no test asserts on it.
PageView pageAt(std::string_view path, std::string_view section) {
  PageView v;
  v.CanonicalURL = std::string(kCanonicalOrigin) + std::string(path);
  v.Current = std::string(section);
  v.StylesheetURL = "/assets/landing.0123456789abcdef.css";
  return v;
}

// ---- compiled lists ----

TEST(CompiledLists, NewsNotesInCompiledOrderWithTheirDates) {
  // The compiled list holds four notes, with the most recent first. The last three share a
  // publication day, so the order among them is the compiled order rather than a date sort.
  const auto news = NewsEntries();
  ASSERT_EQ(news.size(), 4u);
  // Each row holds the slug, the machine-readable date and the display date, in the same order as
  // the compiled list.
  const std::string want[][3] = {
      {"brindle-ysmer-v1-rc1-reaches-macos-and-linux", "2026-08-24", "August 24, 2026"},
      {"brasketing-a-faster-safer-release-path", "2026-08-14", "August 14, 2026"},
      {"brasket-makes-small-go-deployments-boring", "2026-08-14", "August 14, 2026"},
      {"vkq-helper-moves-to-brindle-ysmer", "2026-08-14", "August 14, 2026"},
  };
  // Entry i of the compiled list and note i of the editorial notes must describe the same note, so
  // both lists have to keep the same order.
  const auto notes = content::EditorialNewsNotes();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(news[i].Slug, want[i][0]);
    EXPECT_EQ(news[i].PublishedMachine, want[i][1]);
    EXPECT_EQ(news[i].PublishedDisplay, want[i][2]);
    // The same facts the imported store items carry.
    EXPECT_EQ(news[i].Title, notes[i].Title);
    EXPECT_EQ(news[i].Summary, notes[i].Summary);
  }
}

// Exactly one essay and one case study are compiled. The three Harrowden list sizes checked here
// are also counted as rendered rows in the case-study page test below.
TEST(CompiledLists, TheEssayAndTheCaseStudy) {
  const auto writing = WritingEntries();
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_EQ(writing[0].Slug, "ambrel-iambic-pentameter");
  EXPECT_EQ(writing[0].Path, "/writing/ambrel-iambic-pentameter/");
  EXPECT_EQ(writing[0].PublishedMachine, "2026-08-16");
  EXPECT_EQ(writing[0].PublishedDisplay, "August 16, 2026");
  // The writing entry takes its original address from the editorial essay, so the two can never
  // disagree.
  EXPECT_EQ(writing[0].OriginalURL, content::EditorialMirroredEssay().Meta.OriginalURL);
  // The time the essay's page states is the editorial publication instant.
  EXPECT_EQ(*base::timefmt::ParseRFC3339(kEssayPublishedTime), content::EditorialMirroredEssay().Published);

  const auto studies = CaseStudyEntries();
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies[0].Slug, "harrowden-future-platform");
  // These counts fix how many rows the case-study page renders. If a list grows, this test and
  // CaseStudyRowsInListOrder must change together.
  EXPECT_EQ(HarrowdenOriginalScope().size(), 5u);
  EXPECT_EQ(HarrowdenEvidence().size(), 11u);
  EXPECT_EQ(HarrowdenTimeline().size(), 10u);
}

// A default-constructed PageView already carries the repository addresses, and they must equal the
// constants the module pages quote. The canonical origin must be exactly the https scheme followed
// by the canonical host.
TEST(CompiledLists, ModuleRepositoriesAreTheAddressesThePagesQuote) {
  const PageView base;
  EXPECT_EQ(kWebRepository, base.WebSourceURL);
  EXPECT_EQ(kBrasketRepository, base.BrasketSourceURL);
  EXPECT_EQ(kYsmerRepository, base.YsmerSourceURL);
  EXPECT_EQ(std::string("https://") + std::string(kCanonicalHost), kCanonicalOrigin);
}

// ---- store-backed content templates ----

TEST(ContentPage, PolicyMarksNoSectionAndShowsTheTimeAsTheDate) {
  // The title and summary contain <, > and &, so the test can show they are escaped in the title
  // tag, the meta description and the heading alike. The Published string appears unchanged, both
  // as the datetime attribute and as the visible text.
  const std::string html = render(ContentPage({
      .Page = pageAt("/policies/terms/", "policy"),
      .Kind = "policy",
      .Title = "Terms <of> use",
      .Summary = "What we & you agree.",
      .Published = "2026-08-24T09:30:00Z",
      .HTML = vintra::TrustHTML("<p>Body</p>\n"),
  }));
  EXPECT_THAT(html, HasSubstr("<title>Terms &lt;of&gt; use \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"description\" content=\"What we &amp; you agree.\">"));
  EXPECT_THAT(html, HasSubstr("<link rel=\"canonical\" href=\"https://ferrolin.dev/policies/terms/\">"));
  EXPECT_THAT(html, HasSubstr("<article class=\"detail-layout dynamic-content\">\n<aside class=\"detail-aside\">\n"
                              "<p class=\"label\">policy</p>\n"
                              "<p>Published <time datetime=\"2026-08-24T09:30:00Z\">2026-08-24T09:30:00Z</time></p>"));
  EXPECT_THAT(html, HasSubstr("<h1>Terms &lt;of&gt; use</h1>\n<p class=\"intro\">What we &amp; you agree.</p>\n"
                              "<p>Body</p>\n</div>"));
  // The "policy" section matches no header link, so no link is marked as the current page.
  EXPECT_THAT(html, Not(HasSubstr("aria-current")));
  // Content pages carry no social metadata and no feed link, unlike the news pages.
  EXPECT_THAT(html, Not(HasSubstr("og:")));
  EXPECT_THAT(html, Not(HasSubstr("feed.xml")));
}

// Renders once with two topics and again after clearing them. This shows the Topics block is
// written only for a non-empty list.
TEST(NewsPage, TopicsOnlyWhenThereAreAny) {
  NewsPageView v{
      .Page = pageAt("/news/a-note/", "news"),
      .Title = "A note",
      .Headline = "The headline",
      .Summary = "Summary",
      .Deck = "The deck",
      .MetaDescription = "Meta",
      .SocialDescription = "Social",
      .PublishedMachine = "2026-08-24T09:30:00Z",
      .PublishedDisplay = "August 24, 2026",
      .Topics = {"release", "tools"},
      .HTML = vintra::TrustHTML("<p>x</p>"),
  };
  const std::string with = render(NewsPage(v));
  EXPECT_THAT(with, HasSubstr("<p class=\"label\">Topics</p>\n<ul>\n<li>release</li>\n<li>tools</li>\n</ul>"));
  EXPECT_THAT(with, HasSubstr("<meta property=\"og:type\" content=\"article\">"));
  EXPECT_THAT(with, HasSubstr("<meta property=\"og:url\" content=\"https://ferrolin.dev/news/a-note/\">"));
  EXPECT_THAT(with, HasSubstr("<meta property=\"article:published_time\" content=\"2026-08-24T09:30:00Z\">"));
  EXPECT_THAT(with, HasSubstr("href=\"/news/feed.xml\""));
  // PublishedMachine becomes the datetime attribute and PublishedDisplay the visible text.
  EXPECT_THAT(with, HasSubstr("<time datetime=\"2026-08-24T09:30:00Z\">August 24, 2026</time>"));
  // The h1 takes Headline rather than Title, and the intro paragraph takes Deck rather than
  // Summary.
  EXPECT_THAT(with, HasSubstr("<h1>The headline</h1>\n<p class=\"intro\">The deck</p>"));
  // With Current set to "news", the header's News link is marked as the current page.
  EXPECT_THAT(with, HasSubstr("<a href=\"/news/\" aria-current=\"page\">News</a>"));
  EXPECT_THAT(with, HasSubstr("<a class=\"text-link\" href=\"/news/\">All news \xE2\x86\x92</a>"));
  v.Topics.clear();
  EXPECT_THAT(render(NewsPage(v)), Not(HasSubstr("Topics")));
}

// On a mirror, both the canonical link and og:url point at OriginalURL. The page's own address
// under the canonical origin must not appear anywhere.
TEST(WritingPage, NamesTheOriginalAsCanonicalAndShowsTheNoticeOnlyWithANote) {
  WritingPageView v{
      .Page = pageAt("/writing/an-essay/", "writing"),
      .Title = "An essay",
      .Headline = "An essay",
      .Deck = "Deck",
      .MetaDescription = "Meta",
      .SocialDescription = "Social",
      .OriginalURL = "https://essays.example/an-essay/",
      .AuthorName = "A. Writer",
      .MirrorNote = "Mirrored with permission.",
      .PublishedMachine = "2026-08-16T15:50:00Z",
      .PublishedDisplay = "August 16, 2026",
      .HTML = vintra::TrustHTML("<p>x</p>"),
  };
  const std::string with = render(WritingPage(v));
  EXPECT_THAT(with, HasSubstr("<link rel=\"canonical\" href=\"https://essays.example/an-essay/\">"));
  EXPECT_THAT(with, HasSubstr("<meta property=\"og:url\" content=\"https://essays.example/an-essay/\">"));
  EXPECT_THAT(with, HasSubstr("<meta name=\"author\" content=\"A. Writer\">"));
  EXPECT_THAT(with, Not(HasSubstr("https://ferrolin.dev/writing/an-essay/")));
  EXPECT_THAT(with, HasSubstr("<article class=\"detail-layout dynamic-content writing-article\">"));
  EXPECT_THAT(with, HasSubstr("<p>By A. Writer</p>"));
  EXPECT_THAT(with, HasSubstr("<p class=\"notice\"><strong>Mirrored with permission.</strong>"));
  EXPECT_THAT(with, HasSubstr("<a href=\"https://essays.example/an-essay/\">Canonical original \xE2\x86\x92</a>"));
  EXPECT_THAT(with, Not(HasSubstr("feed.xml")));
  // Clearing MirrorNote removes the notice paragraph entirely, as the view's "may be empty" field
  // allows.
  v.MirrorNote.clear();
  EXPECT_THAT(render(WritingPage(v)), Not(HasSubstr("class=\"notice\"")));
}

// The "vkq" accent becomes a modifier class on the hero and on the primary action. The non-primary
// action keeps the plain action class.
TEST(ProjectPage, FactsActionsAndTheAccentOfThePrimaryAction) {
  ProjectPageView v{
      .Page = pageAt("/projects/boat/", "projects"),
      .Title = "Boat",
      .Headline = "A boat",
      .Summary = "Intro",
      .MetaDescription = "Meta",
      .SocialTitle = "Boat social",
      .SocialDescription = "Social",
      .Status = "Afloat",
      .Accent = "vkq",
      .BoundaryLabel = "Scope",
      .Facts = {{"Hull", "Wood"}},
      .Actions = {{"Sail", "/sail/", true}, {"Moor", "https://moor.example/", false}},
      .HTML = vintra::TrustHTML("<p>x</p>\n"),
  };
  const std::string with = render(ProjectPage(v));
  EXPECT_THAT(with,
              HasSubstr("<nav class=\"breadcrumbs\" aria-label=\"Breadcrumb\">\n<a href=\"/projects/\">Projects</a> "
                        "<span aria-hidden=\"true\">/</span>\n<span>Boat</span>\n</nav>"));
  EXPECT_THAT(with, HasSubstr("<header class=\"project-hero project-hero--vkq\">\n<p class=\"label\">Afloat</p>\n"
                              "<h1>A boat</h1>\n<p class=\"intro\">Intro</p>"));
  // The aside's aria-label is Title followed by " status". BoundaryLabel heads the aside, and each
  // fact is written as a bold label followed by its value.
  EXPECT_THAT(with,
              HasSubstr("<aside class=\"detail-aside\" aria-label=\"Boat status\">\n<p class=\"label\">Scope</p>\n"
                        "<p><strong>Hull:</strong> Wood</p>\n</aside>"));
  EXPECT_THAT(with, HasSubstr("<a class=\"action action--vkq\" href=\"/sail/\">Sail</a>\n"
                              "<a class=\"action\" href=\"https://moor.example/\">Moor</a>"));
  EXPECT_THAT(with, HasSubstr("<meta property=\"og:title\" content=\"Boat social\">"));

  // With no facts and no actions, the aside keeps only its label and the actions container is left
  // out.
  v.Facts.clear();
  v.Actions.clear();
  const std::string bare = render(ProjectPage(v));
  EXPECT_THAT(bare, HasSubstr("<p class=\"label\">Scope</p>\n</aside>"));
  EXPECT_THAT(bare, Not(HasSubstr("class=\"actions\"")));
}

// Renders directly rather than through render(), because that helper would fail the test on the
// error this case expects.
TEST(ProjectPage, AnUnsafeActionAddressFailsThePage) {
  vintra::StringSink sink;
  auto r = vintra::Render(base::Context::Background(), sink,
                          ProjectPage({.Page = pageAt("/projects/x/", "projects"),
                                       .Title = "X",
                                       .Accent = "default",
                                       .Actions = {{"Run", "javascript:alert(1)", false}}}));
  ASSERT_FALSE(r);
  // A javascript: address in any action makes the whole render return ErrUnsafeURL. The error
  // message is streamed for diagnosis.
  EXPECT_TRUE(r.error().Is(vintra::ErrUnsafeURL)) << r.error().Message();
}

// ---- landing and indexes ----

TEST(Landing, ListsItsEntriesWithTheirIdentifiersAndTheRenderingTime) {
  // Built from the same compiled lists the index pages use. RenderedAt is set so the test can
  // check it is shown verbatim, nanoseconds included.
  LandingView v{pageAt("/", "home"), NewsEntries(), CaseStudyEntries(), WritingEntries()};
  v.RenderedAt = "2026-12-13T22:05:01.042000000Z";
  const std::string html = render(Landing(v));
  // With Current set to "home", the brand link is marked as the current page instead of a section
  // link.
  EXPECT_THAT(html, HasSubstr("<a class=\"brand\" href=\"/\" aria-current=\"page\">"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"theme-color\" content=\"#000000\">"));
  EXPECT_THAT(html, HasSubstr("<link rel=\"alternate\" type=\"text/plain\" title=\"Agent-readable site summary\" "
                              "href=\"/llms.txt\">"));
  EXPECT_THAT(html, HasSubstr("<a class=\"action action--oskel\" href=\"/projects/oskel/\">"));
  // Seven project cards are expected, the same count the projects index is expected to show.
  EXPECT_EQ(count(html, "<article class=\"project-card"), 7u);
  // On the landing page, element ids prefix the slug with "news-", "writing-home-" or
  // "case-study-". The news index uses a "news-index-" prefix instead.
  EXPECT_THAT(html, HasSubstr("<article aria-labelledby=\"news-vkq-helper-moves-to-brindle-ysmer\">"));
  EXPECT_THAT(html, HasSubstr("<h3 id=\"news-vkq-helper-moves-to-brindle-ysmer\"><a "
                              "href=\"/news/vkq-helper-moves-to-brindle-ysmer/\">"));
  EXPECT_THAT(html, HasSubstr("<article aria-labelledby=\"writing-home-ambrel-iambic-pentameter\">"));
  // The apostrophe in the outlet name must be written as a numeric entity.
  EXPECT_THAT(html, HasSubstr("\xC2\xB7 Ambrel&#39;s Notebook</p>"));
  EXPECT_THAT(html, HasSubstr("<h3 id=\"case-study-harrowden-future-platform\"><a "
                              "href=\"/case-studies/harrowden-future-platform/\">"));
  EXPECT_THAT(html,
              HasSubstr("<time datetime=\"2026-12-13T22:05:01.042000000Z\">2026-12-13T22:05:01.042000000Z</time>"));
  EXPECT_EQ(count(html, "<div>\n<h3>"), 4u);  // the four working principles
}

TEST(Indexes, EachEntryLinksItsPageUnderItsIdentifier) {
  // The title and og:title carry the same text, with the same escaped separator before the site
  // name.
  const std::string news = render(NewsIndex({pageAt("/news/", "news"), NewsEntries()}));
  EXPECT_THAT(news, HasSubstr("<title>News and development notes \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(news,
              HasSubstr("<meta property=\"og:title\" content=\"News and development notes \xE2\x80\x94 Ferrolin\">"));
  EXPECT_THAT(news, HasSubstr("<a class=\"action\" href=\"/news/feed.xml\">Follow the Atom feed</a>"));
  EXPECT_THAT(news, HasSubstr("<div class=\"news-list news-list--index\">"));
  // One article per compiled news entry, which is four. Index headings are h2, where the landing
  // page uses h3.
  EXPECT_EQ(count(news, "<article aria-labelledby=\"news-index-"), 4u);
  EXPECT_THAT(news, HasSubstr("<h2 id=\"news-index-brasket-makes-small-go-deployments-boring\"><a "
                              "href=\"/news/brasket-makes-small-go-deployments-boring/\">"));

  const std::string writing = render(Writing({pageAt("/writing/", "writing"), WritingEntries()}));
  EXPECT_THAT(writing,
              HasSubstr("<section class=\"news-list news-list--index\" aria-labelledby=\"writing-list-title\">"));
  EXPECT_THAT(writing, HasSubstr("<h2 id=\"writing-list-title\">Latest writing</h2>"));
  EXPECT_THAT(writing,
              HasSubstr("<a href=\"https://ambrelvoss.net/essays/iambic-pentameter/\">Original on Ambrel&#39;s "
                        "Notebook</a>"));
  // The writing index has no feed link, while the projects index below does.
  EXPECT_THAT(writing, Not(HasSubstr("feed.xml")));

  const std::string projects = render(Projects({pageAt("/projects/", "projects"), ProjectEntries()}));
  EXPECT_THAT(projects, HasSubstr("<div class=\"project-grid project-grid--index\">"));
  EXPECT_EQ(count(projects, "<article class=\"project-card"), 7u);
  EXPECT_THAT(projects, HasSubstr("href=\"/news/feed.xml\""));
}

// ---- fixed pages ----

TEST(FixedPages, GantrelAvailabilityFollowsTheStoreListing) {
  // An empty GantrelAppStoreURL gives the private-alpha text and makes the user guide the primary
  // action. Once the address is set, the store listing becomes the primary action and the guide
  // drops to a plain action.
  PageView v = pageAt("/projects/gantrel/", "projects");
  const std::string alpha = render(ProjectGantrel(v));
  EXPECT_THAT(alpha, HasSubstr("Private alpha."));
  EXPECT_THAT(alpha, HasSubstr("<a class=\"action action--gantrel\" href=\"/projects/gantrel/docs/\">User guide</a>\n"
                               "<a class=\"action\" href=\"/projects/gantrel/privacy/\">App privacy</a>"));
  EXPECT_THAT(alpha, Not(HasSubstr("Store listing")));

  v.GantrelAppStoreURL = "https://apps.example/gantrel";
  const std::string listed = render(ProjectGantrel(v));
  EXPECT_THAT(listed, Not(HasSubstr("Private alpha.")));
  EXPECT_THAT(listed, HasSubstr("<a class=\"action action--gantrel\" href=\"https://apps.example/gantrel\">Store "
                                "listing</a>\n<a class=\"action\" href=\"/projects/gantrel/docs/\">User guide</a>"));
}

// Each count equals the size of its compiled list: 5 scope rows, 11 evidence values and 10
// timeline items. So each row is rendered exactly once.
TEST(FixedPages, CaseStudyRowsInListOrder) {
  const std::string html =
      render(CaseStudyHarrowden({pageAt("/case-studies/harrowden-future-platform/", "case-studies"),
                                 HarrowdenOriginalScope(), HarrowdenEvidence(), HarrowdenTimeline()}));
  EXPECT_EQ(count(html, "<span class=\"allocation-percent\">"), 5u);
  EXPECT_EQ(count(html, "<span class=\"evidence-value\">"), 11u);
  EXPECT_EQ(count(html, "<li>\n<p class=\"label\">"), 10u);
  const auto timeline = HarrowdenTimeline();
  // The first timeline title appears before the last, so the rows keep their list order.
  EXPECT_LT(html.find(timeline.front().Title), html.find(timeline.back().Title));
  EXPECT_THAT(html, HasSubstr("<article class=\"case-study\">"));
  EXPECT_THAT(html, HasSubstr("href=\"https://platform.harrowden.example/\""));
  EXPECT_THAT(html, HasSubstr("href=\"https://portfolio.harrowden.example/\""));
  EXPECT_THAT(html, HasSubstr("<a href=\"/case-studies/\">Case studies</a>"));

  // The case-study index reuses the landing page's "case-study-" id prefix and has no breadcrumbs,
  // unlike the study page itself.
  const std::string index = render(CaseStudies({pageAt("/case-studies/", "case-studies"), CaseStudyEntries()}));
  EXPECT_THAT(index, HasSubstr("<section class=\"case-study-list\""));
  EXPECT_THAT(index, HasSubstr("<h2 id=\"case-study-list-title\">Long-form studies</h2>"));
  EXPECT_THAT(index, HasSubstr("<article aria-labelledby=\"case-study-harrowden-future-platform\">"));
  EXPECT_THAT(index, HasSubstr("<h3 id=\"case-study-harrowden-future-platform\"><a "
                               "href=\"/case-studies/harrowden-future-platform/\">"));
  EXPECT_THAT(index, Not(HasSubstr("breadcrumbs")));
}

// Both the canonical link and og:url name the original address read from the editorial essay. The
// published time here is asserted with a local offset rather than in UTC.
TEST(FixedPages, EssayNamesItsCanonicalCopy) {
  const std::string original = content::EditorialMirroredEssay().Meta.OriginalURL;
  const std::string html = render(WritingAmbrel({pageAt("/writing/ambrel-iambic-pentameter/", "writing"), original}));
  EXPECT_THAT(html, HasSubstr("<link rel=\"canonical\" href=\"" + original + "\">"));
  EXPECT_THAT(html, HasSubstr("<meta property=\"og:url\" content=\"" + original + "\">"));
  EXPECT_THAT(html, HasSubstr("<meta property=\"article:published_time\" content=\"2026-08-16T11:50:00-04:00\">"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"author\" content=\"Ambrel Voss\">"));
  EXPECT_THAT(html, HasSubstr("<article class=\"news-article writing-article\""));
  EXPECT_THAT(html, Not(HasSubstr("https://ferrolin.dev/writing/")));
  EXPECT_THAT(html, HasSubstr("<h2 id=\"the-measure\">"));
}

// Each fixed news component is paired with its index in the editorial notes, so the pairs must
// follow the order of the notes.
TEST(FixedPages, NewsNotesCarryTheirEditorialDateAndTheFeedLink) {
  const auto notes = content::EditorialNewsNotes();
  const std::pair<vintra::ComponentFunc (*)(PageView), std::size_t> pages[] = {
      {NewsBrindleYsmerRC1, 0}, {NewsBrasketReleasePath, 1}, {NewsBrasket, 2}, {NewsVKQMigration, 3}};
  for (const auto& [component, i] : pages) {
    const auto& note = notes[i];
    const std::string html = render(component(pageAt("/news/" + note.Slug + "/", "news")));
    SCOPED_TRACE(note.Slug);
    // The datetime attribute must equal the note's editorial instant as formatted by FormatDate. A
    // change to either the note or the page breaks this match.
    EXPECT_THAT(html, HasSubstr("<time datetime=\"" + base::timefmt::FormatDate(note.Published) + "\">"));
    EXPECT_THAT(html, HasSubstr("<title>" + note.Title + " \xE2\x80\x94 Ferrolin</title>"));
    EXPECT_THAT(html, HasSubstr("<article class=\"news-article\""));
    EXPECT_THAT(html, HasSubstr("<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Ferrolin news\" "
                                "href=\"/news/feed.xml\">"));
    EXPECT_THAT(html, HasSubstr("<a href=\"/news/\">News</a> <span aria-hidden=\"true\">/</span>"));
    EXPECT_THAT(html, HasSubstr("<meta property=\"og:type\" content=\"article\">"));
  }
}

// Each fixed project page is paired with its expected accent: the Loomstead page uses "web", and
// both Gantrel sub-pages share the app's accent. Every page is rendered at the same path to show
// that the canonical link follows the PageView rather than the component.
TEST(FixedPages, ProjectPagesUseTheirAccentAndNoScriptOrForm) {
  const std::pair<vintra::ComponentFunc (*)(PageView), std::string> pages[] = {
      {ProjectOskel, "oskel"},   {ProjectGantrel, "gantrel"},     {ProjectYsmer, "ysmer"},
      {ProjectLoomstead, "web"}, {ProjectVigilmoor, "vigilmoor"}, {ProjectBrasket, "brasket"},
      {ProjectVKQ, "vkq"},       {GantrelDocs, "gantrel"},        {GantrelPrivacy, "gantrel"},
  };
  for (const auto& [component, accent] : pages) {
    const std::string html = render(component(pageAt("/projects/x/", "projects")));
    SCOPED_TRACE(accent);
    EXPECT_THAT(html, HasSubstr("<header class=\"project-hero project-hero--" + accent + "\">"));
    EXPECT_THAT(html, HasSubstr("<nav class=\"breadcrumbs\" aria-label=\"Breadcrumb\">"));
    EXPECT_THAT(html, HasSubstr("<link rel=\"canonical\" href=\"https://ferrolin.dev/projects/x/\">"));
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(HasSubstr("<form")));
    EXPECT_THAT(html, Not(HasSubstr("feed.xml")));
  }
  // The controller app's sub-pages also link the app's own page in their trail.
  EXPECT_THAT(render(GantrelDocs(pageAt("/projects/gantrel/docs/", "projects"))),
              HasSubstr("<a href=\"/projects/gantrel/\">Gantrel</a> <span aria-hidden=\"true\">/</span>\n<span>User "
                        "guide</span>"));
}

// ---- module-metadata and product pages ----

TEST(ModulePages, BarePagesNameTheRepositoryAndNothingElse) {
  // Module pages take only a source address, and they render without the site stylesheet, header,
  // footer or favicon.
  const std::string web = render(WebModule({.SourceURL = std::string(kWebRepository)}));
  const std::string R(kWebRepository);
  // The go-import content is the module path, "git" and the repository. The go-source content adds
  // directory and file templates under the main branch.
  EXPECT_THAT(web, HasSubstr("<meta name=\"go-import\" content=\"ferrolin.dev/web git " + R + "\">"));
  EXPECT_THAT(web, HasSubstr("<meta name=\"go-source\" content=\"ferrolin.dev/web " + R + " " + R +
                             "/src/branch/main{/dir} " + R + "/src/branch/main{/dir}/{file}#L{line}\">"));
  EXPECT_THAT(web, HasSubstr("<meta name=\"description\" content=\"Vanity import metadata for Ferrolin Loomstead.\">"));
  EXPECT_THAT(web, HasSubstr("<meta name=\"robots\" content=\"noindex, nofollow\">"));
  EXPECT_THAT(web, HasSubstr("<title>Ferrolin Loomstead module metadata</title>"));
  EXPECT_THAT(web, HasSubstr("<h1>Ferrolin Loomstead</h1>"));
  // BrasketProject takes no view, so its repository can only come from kBrasketRepository.
  for (const std::string& html :
       {web, render(BrasketProject()), render(VigilmoorModule({.SourceURL = "https://x.example/v"}))}) {
    EXPECT_THAT(html, Not(HasSubstr("stylesheet")));
    EXPECT_THAT(html, Not(HasSubstr("site-header")));
    EXPECT_THAT(html, Not(HasSubstr("site-footer")));
    EXPECT_THAT(html, Not(HasSubstr("favicon")));
  }
  EXPECT_THAT(render(BrasketProject()),
              HasSubstr("content=\"ferrolin.dev/brasket git " + std::string(kBrasketRepository)));
  // A different SourceURL flows unchanged into go-import.
  EXPECT_THAT(render(VigilmoorModule({.SourceURL = "https://x.example/v"})),
              HasSubstr("content=\"ferrolin.dev/vigilmoor git https://x.example/v\""));
}

// Each product page declares a content security policy in a meta tag. The ysmer page also allows
// images from its own origin, while the runtime page does not.
TEST(ModulePages, ProductPagesCarryTheirModuleFormsAndPolicies) {
  const std::string R(kYsmerRepository);
  const std::string ysmer =
      render(YsmerProject({.CanonicalURL = "https://ferrolin.dev/brindle-ysmer/", .RepositoryURL = R}));
  EXPECT_THAT(ysmer, HasSubstr("<meta name=\"go-import\" content=\"ferrolin.dev/brindle-ysmer git " + R + "\">"));
  EXPECT_THAT(ysmer, HasSubstr("<meta name=\"ysmerkin-release-status\" content=\"v1.0.0-rc.1\">"));
  EXPECT_THAT(ysmer, HasSubstr("<meta name=\"theme-color\" content=\"#251849\">"));
  EXPECT_THAT(ysmer, HasSubstr("content=\"default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
                               "form-action 'none'\""));
  EXPECT_THAT(ysmer, HasSubstr("<link rel=\"stylesheet\" href=\"/brindle-ysmer/assets/site.css\">"));
  EXPECT_THAT(ysmer, HasSubstr("<main id=\"main\">"));
  EXPECT_THAT(ysmer, HasSubstr("id=\"status\""));
  // The ysmer page has five panels, and it keeps its own stylesheet but no site header.
  EXPECT_EQ(count(ysmer, "<section class=\"panel\""), 5u);
  EXPECT_THAT(ysmer, HasSubstr("<p class=\"fine-print\">"));
  EXPECT_THAT(ysmer, Not(HasSubstr("site-header")));

  const std::string vintra = render(VintraRuntime({.CanonicalURL = "https://ferrolin.dev/brindle-ysmer/vintra/",
                                                   .ProjectURL = "https://ferrolin.dev/brindle-ysmer/",
                                                   .RuntimeSourceURL = R + "/src/branch/main/vintra"}));
  // The runtime sits in a subdirectory of the ysmer repository. So go-import adds "vintra" as a
  // fourth field, and every go-source template points inside that subdirectory.
  EXPECT_THAT(vintra, HasSubstr("<meta name=\"go-import\" content=\"ferrolin.dev/brindle-ysmer/vintra git " + R +
                                " vintra\">"));
  EXPECT_THAT(vintra, HasSubstr("<meta name=\"go-source\" content=\"ferrolin.dev/brindle-ysmer/vintra " + R +
                                "/src/branch/main/vintra " + R + "/src/branch/main/vintra{/dir} " + R +
                                "/src/branch/main/vintra{/dir}/{file}#L{line}\">"));
  EXPECT_THAT(vintra,
              HasSubstr("content=\"default-src 'none'; style-src 'self'; base-uri 'none'; form-action 'none'\""));
  // The install command and the release tag name the same release-candidate version.
  EXPECT_THAT(vintra, HasSubstr("<code>vintra/v1.0.0-rc.1</code>"));
  EXPECT_THAT(vintra, HasSubstr("go get ferrolin.dev/brindle-ysmer/vintra@v1.0.0-rc.1"));
  EXPECT_THAT(vintra, HasSubstr("href=\"https://ferrolin.dev/brindle-ysmer/\""));
  EXPECT_THAT(vintra, Not(HasSubstr("fine-print")));
}

}  // namespace
}  // namespace tavermoss::site
