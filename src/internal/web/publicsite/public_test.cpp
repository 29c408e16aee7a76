// The public site without an application store: the pre-rendered pages, the indexes of
// compiled entries, the start-up feed and sitemap, the module-metadata pages, and the pure
// pieces (address grammars, feed and sitemap writers).
#include "internal/site/embedded.h"
#include "internal/site/public_pages.h"
#include "internal/web/handler.h"
#include "internal/web/publicsite/addresses.h"
#include "internal/web/publicsite/feed.h"
#include "internal/web/publicsite/public_test_support.h"
#include "internal/web/publicsite/published.h"
#include "internal/web/publicsite/sitemap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <memory>
#include <string>

namespace tavermoss::web::publicsite {
namespace {

using publictest::Serve;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// The pre-rendered pages that are served as they are (the three index pages are rendered
// per request instead).
const std::vector<std::string> kFixedPaths = {
    "/projects/oskel/",
    "/projects/gantrel/",
    "/projects/gantrel/docs/",
    "/projects/gantrel/privacy/",
    "/projects/brindle-ysmer/",
    "/projects/loomstead/",
    "/projects/vigilmoor/",
    "/projects/brasket/",
    "/projects/vkq-helper/",
    "/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/",
    "/news/brasketing-a-faster-safer-release-path/",
    "/news/brasket-makes-small-go-deployments-boring/",
    "/news/vkq-helper-moves-to-brindle-ysmer/",
    "/writing/ambrel-iambic-pentameter/",
    "/case-studies/",
    "/case-studies/harrowden-future-platform/",
};

// There is no Platform, so the handler has no application store. preview switches on the
// module-metadata pages for brindle-ysmer.
std::unique_ptr<Handler> newHandler(bool preview = false, std::string publicOrigin = {}) {
  Options o;
  o.AllowedHosts = {"example.com"};
  o.Preview = preview;
  o.PublicOrigin = std::move(publicOrigin);
  auto h = Handler::New(std::move(o));
  EXPECT_TRUE(h) << h.error().Message();
  return h ? std::move(*h) : nullptr;
}

// The slugs of an index page's entries, in page order.
std::vector<std::string> indexSlugs(const std::string& html, const std::string& prefix) {
  std::vector<std::string> out;
  re2::StringPiece input(html);
  std::string slug;
  // As in the store tests, the slugs come out in page order, and each may hold only lowercase
  // letters, digits and hyphens.
  const RE2 pattern("<article aria-labelledby=\"" + prefix + "([a-z0-9-]+)\">");
  while (RE2::FindAndConsume(&input, pattern, &slug)) out.push_back(slug);
  return out;
}

// ---- pre-rendered pages ----

TEST(FixedPages, ServedPreparedWithAStableValidator) {
  auto h = newHandler();
  for (const std::string& path : kFixedPaths) {
    SCOPED_TRACE(path);
    auto res = Serve(*h, "GET", path);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Content-Type"), kHTML);
    // Without a store, fixed pages are cached for 300 seconds.
    EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(res.header.Get("ETag"), publictest::QuotedSha256(res.body));
    EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
    EXPECT_FALSE(res.header.Has("X-Robots-Tag"));
    // A second GET gives the same validator, so the body does not change between requests.
    EXPECT_EQ(Serve(*h, "GET", path).header.Get("ETag"), res.header.Get("ETag"));

    auto again = Serve(*h, "GET", path, {{"If-None-Match", res.header.Get("ETag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // A 304 carries no Content-Length.
    EXPECT_FALSE(again.header.Has("Content-Length"));

    // Dropping the final slash gives a 308 to the slash form. The encoded query is carried over
    // unchanged.
    auto slashless = Serve(*h, "GET", path.substr(0, path.size() - 1) + "?ref=a%20b");
    EXPECT_EQ(slashless.status, 308);
    EXPECT_EQ(slashless.header.Get("Location"), path + "?ref=a%20b");
  }
}

TEST(FixedPages, CanonicalAddressesIgnoreTheConfiguredPublicOrigin) {
  auto h = newHandler(false, "https://staging.example.org");
  for (const std::string& path : {std::string("/projects/oskel/"), std::string("/case-studies/"),
                                  std::string("/news/vkq-helper-moves-to-brindle-ysmer/")}) {
    const std::string body = Serve(*h, "GET", path).body;
    // The canonical link and og:url always use the canonical origin. The staging origin set above
    // never shows up in a page.
    EXPECT_THAT(body, HasSubstr("<link rel=\"canonical\" href=\"https://ferrolin.dev" + path + "\">")) << path;
    EXPECT_THAT(body, HasSubstr("<meta property=\"og:url\" content=\"https://ferrolin.dev" + path + "\">")) << path;
    EXPECT_THAT(body, Not(HasSubstr("staging.example.org"))) << path;
  }
  for (const char* target : {"/web?go-get=1", "/brasket/x?go-get=1"}) {
    // Module-metadata pages also name the canonical host.
    EXPECT_THAT(Serve(*h, "GET", target).body, HasSubstr("content=\"ferrolin.dev/")) << target;
  }
}

TEST(FixedPages, EachSectionIsMarkedInTheHeader) {
  auto h = newHandler();
  const std::pair<std::string, std::string> cases[] = {
      {"/projects/brasket/", "<a href=\"/projects/\" aria-current=\"page\">Projects</a>"},
      {"/news/brasket-makes-small-go-deployments-boring/", "<a href=\"/news/\" aria-current=\"page\">News</a>"},
      {"/writing/ambrel-iambic-pentameter/", "<a href=\"/writing/\" aria-current=\"page\">Writing</a>"},
      {"/case-studies/", "<a href=\"/case-studies/\" aria-current=\"page\">Case Studies</a>"},
  };
  for (const auto& [path, marked] : cases) EXPECT_THAT(Serve(*h, "GET", path).body, HasSubstr(marked)) << path;
}

// ---- landing and indexes without a store ----

TEST(Indexes, WithoutAStoreTheCompiledEntriesInCompiledOrder) {
  auto h = newHandler();
  auto news = Serve(*h, "GET", "/news/");
  EXPECT_EQ(news.status, 200);
  // Without a store, the index pages are cached for 300 seconds, and entries come in compiled
  // order, not date order.
  EXPECT_EQ(news.header.Get("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(news.header.Get("ETag"), publictest::QuotedSha256(news.body));
  EXPECT_THAT(indexSlugs(news.body, "news-index-"),
              ElementsAre("brindle-ysmer-v1-rc1-reaches-macos-and-linux", "brasketing-a-faster-safer-release-path",
                          "brasket-makes-small-go-deployments-boring", "vkq-helper-moves-to-brindle-ysmer"));
  auto writing = Serve(*h, "GET", "/writing/");
  EXPECT_EQ(writing.header.Get("Cache-Control"), "public, max-age=300");
  EXPECT_THAT(indexSlugs(writing.body, "writing-entry-"), ElementsAre("ambrel-iambic-pentameter"));
  auto projects = Serve(*h, "GET", "/projects/");
  EXPECT_EQ(projects.header.Get("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(projects.header.Get("Content-Type"), kHTML);

  // HEAD answers the GET headers without a body.
  auto head = Serve(*h, "HEAD", "/news/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(news.body.size()));
  EXPECT_EQ(head.header.Get("ETag"), news.header.Get("ETag"));
  EXPECT_EQ(head.header.Get("Cache-Control"), news.header.Get("Cache-Control"));
}

TEST(Landing, RenderedPerRequestAndNeverStored) {
  auto h = newHandler();
  auto res = Serve(*h, "GET", "/");
  ASSERT_EQ(res.status, 200);
  // The landing page shows the time it was rendered, so it is never cached.
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.header.Get("Content-Type"), kHTML);
  EXPECT_FALSE(res.header.Has("X-Robots-Tag"));
  std::string machine, shown;
  EXPECT_TRUE(RE2::PartialMatch(res.body, R"re(rendered this page at <time datetime="([^"]*)">([^<]*)</time>)re",
                                &machine, &shown));
  // The machine time has nanosecond precision. The shown text is the same string.
  EXPECT_TRUE(RE2::FullMatch(machine, R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)re")) << machine;
  EXPECT_EQ(shown, machine);
  EXPECT_THAT(indexSlugs(res.body, "news-"),
              ElementsAre("brindle-ysmer-v1-rc1-reaches-macos-and-linux", "brasketing-a-faster-safer-release-path",
                          "brasket-makes-small-go-deployments-boring", "vkq-helper-moves-to-brindle-ysmer"));
}

// ---- module-metadata and product pages ----

TEST(ModuleMetadata, OnlyForExactlyOneGoGetAndBehindThePreviewSwitch) {
  struct Case {
    bool preview;
    std::string target;
    int status;
    std::string marker;  // a text the page must hold
  };
  const std::string webImport = "<meta name=\"go-import\" content=\"ferrolin.dev/web git ";
  const std::string ysmerImport = "<meta name=\"go-import\" content=\"ferrolin.dev/brindle-ysmer git ";
  const std::string vintraImport = "<meta name=\"go-import\" content=\"ferrolin.dev/brindle-ysmer/vintra git ";
  // go-get must appear exactly once with the value 1; %31 counts because it decodes to 1.
  // brindle-ysmer and its vintra module answer only with preview on, and then even without go-get.
  const Case cases[] = {
      {false, "/web/requestmeta?go-get=1", 200, webImport},
      {false, "/web?go-get=1", 200, webImport},
      {false, "/web/x?go-get=%31", 200, webImport},
      {false, "/web/x?go-get=1&go-get=1", 404, "not-found-heading"},
      {false, "/web/x?go-get=0", 404, "not-found-heading"},
      {false, "/web/x", 404, "not-found-heading"},
      {false, "/vigilmoor?go-get=1&go-get=1", 404, "not-found-heading"},
      {false, "/vigilmoor?go-get=true", 404, "not-found-heading"},
      {false, "/vigilmoor/a/b?go-get=1", 200, "content=\"ferrolin.dev/vigilmoor git "},
      {false, "/brasket?go-get=1", 200, "content=\"ferrolin.dev/brasket git "},
      {false, "/brindle-ysmer?go-get=1", 404, "not-found-heading"},
      {false, "/brindle-ysmer/vintra/x?go-get=1", 404, "not-found-heading"},
      {true, "/brindle-ysmer?go-get=1", 200, ysmerImport},
      {true, "/brindle-ysmer/cmd/ysmerkin?go-get=1", 200, ysmerImport},
      {true, "/brindle-ysmer/vintra?go-get=1", 200, vintraImport},
      {true, "/brindle-ysmer/vintra/x/y?go-get=1", 200, vintraImport},
      {true, "/brindle-ysmer/", 200, ysmerImport},
      {true, "/brindle-ysmer/vintra/", 200, vintraImport},
      {true, "/brasket/cmd?go-get=1", 200, "content=\"ferrolin.dev/brasket git "},
  };
  auto closed = newHandler(false);
  auto open = newHandler(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.preview ? " (preview)" : ""));
    auto res = Serve(c.preview ? *open : *closed, "GET", c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_THAT(res.body, HasSubstr(c.marker));
    // Successful module-metadata pages are private, never stored and not indexed.
    if (c.status == 200) {
      EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store");
      EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
      EXPECT_EQ(res.header.Get("Content-Type"), kHTML);
    }
  }
  // The vintra form names its subdirectory; the product form does not.
  EXPECT_THAT(Serve(*open, "GET", "/brindle-ysmer/vintra/?go-get=1").body, HasSubstr(" vintra\">"));
}

// ---- start-up discovery documents ----

TEST(Discovery, WithoutAStoreTheStartUpFeedAndTheEmbeddedSitemap) {
  auto h = newHandler();
  auto feed = Serve(*h, "GET", "/news/feed.xml");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.header.Get("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_EQ(feed.header.Get("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(feed.header.Get("ETag"), publictest::QuotedSha256(feed.body));
  EXPECT_THAT(publictest::CheckAtomFeed(feed.body),
              ElementsAre("https://ferrolin.dev/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/",
                          "https://ferrolin.dev/news/brasketing-a-faster-safer-release-path/",
                          "https://ferrolin.dev/news/brasket-makes-small-go-deployments-boring/",
                          "https://ferrolin.dev/news/vkq-helper-moves-to-brindle-ysmer/"));
  EXPECT_THAT(feed.body, HasSubstr("\n  <updated>2026-08-24T12:00:00Z</updated>\n"));
  // The query string does not change the feed body.
  EXPECT_EQ(Serve(*h, "GET", "/news/feed.xml?x=1").body, feed.body);

  auto sitemap = Serve(*h, "GET", "/sitemap.xml");
  ASSERT_EQ(sitemap.status, 200);
  EXPECT_EQ(sitemap.header.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(sitemap.header.Get("Cache-Control"), "public, max-age=300");
  // Without a store, the sitemap is the embedded file byte for byte.
  EXPECT_EQ(sitemap.body, base::embed::Find(site::EmbeddedFiles(), "public/sitemap.xml")->data);
  EXPECT_EQ(publictest::SitemapSchemaErrors(sitemap.body), "");
  // The sitemap has no slash form, so a trailing slash is a 404 rather than a redirect.
  EXPECT_EQ(Serve(*h, "GET", "/sitemap.xml/").status, 404);
}

TEST(Discovery, TheEmbeddedSitemapListsTheLandingAndFixedPagesButTheMirror) {
  // The list opens with the landing page and the projects index. The news index goes before the
  // first news page, and the writing index takes the mirrored essay's place. That gives 2 + 16 − 1
  // + 2 = 19.
  std::vector<std::string> want = {"https://ferrolin.dev/", "https://ferrolin.dev/projects/"};
  for (const std::string& path : kFixedPaths) {
    if (path == "/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/") want.emplace_back("https://ferrolin.dev/news/");
    if (path == "/writing/ambrel-iambic-pentameter/") {
      want.emplace_back("https://ferrolin.dev/writing/");
      continue;
    }
    want.push_back("https://ferrolin.dev" + path);
  }
  auto doc = parseSitemap(base::embed::Find(site::EmbeddedFiles(), "public/sitemap.xml")->data);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->XMLNS, kSitemapNamespace);
  std::vector<std::string> got;
  for (const auto& u : doc->URLs) got.push_back(u.Location);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 19u);
}

TEST(Discovery, RobotsAndSummaryNameThePublicSite) {
  auto h = newHandler();
  auto robots = Serve(*h, "GET", "/robots.txt");
  EXPECT_THAT(robots.body, HasSubstr("Allow: /\n"));
  EXPECT_THAT(robots.body, HasSubstr("Sitemap: https://ferrolin.dev/sitemap.xml\n"));
  // The admin, account and api areas are disallowed for crawlers.
  for (const char* privatePath : {"/admin/", "/account/", "/api/"}) {
    EXPECT_THAT(robots.body, HasSubstr(std::string("Disallow: ") + privatePath + "\n"));
  }
  auto llms = Serve(*h, "GET", "/llms.txt");
  EXPECT_EQ(llms.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Each compiled project card must be linked under the canonical origin.
  for (const auto& card : site::ProjectEntries()) {
    EXPECT_THAT(llms.body, HasSubstr("(https://ferrolin.dev" + card.URL + ")")) << card.URL;
  }
}

// ---- the feed writer ----

TEST(RenderNewsFeed, RefusesAnEmptyList) {
  auto feed = renderNewsFeed({});
  ASSERT_FALSE(feed);
  // An empty entry list is an error, not an empty feed.
  EXPECT_EQ(feed.error().Message(), "web: news feed requires at least one entry");
}

TEST(RenderNewsFeed, ExactLayout) {
  // The fields are slug, date, shown date, title and summary. The title's & and the summary's <
  // and > test escaping.
  const site::NewsEntry entries[] = {{"a-note", "2026-09-02", "September 2, 2026", "A & B", "Sum <1>"}};
  auto feed = renderNewsFeed(entries);
  ASSERT_TRUE(feed);
  EXPECT_EQ(*feed,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
            "  <title>Ferrolin development notes</title>\n"
            "  <id>https://ferrolin.dev/news/</id>\n"
            "  <updated>2026-09-02T12:00:00Z</updated>\n"
            "  <link rel=\"self\" href=\"https://ferrolin.dev/news/feed.xml\" type=\"application/atom+xml\"></link>\n"
            "  <link rel=\"alternate\" href=\"https://ferrolin.dev/news/\" type=\"text/html\"></link>\n"
            "  <author>\n"
            "    <name>Ambrel Voss</name>\n"
            "  </author>\n"
            "  <entry>\n"
            "    <title>A &amp; B</title>\n"
            "    <id>https://ferrolin.dev/news/a-note/</id>\n"
            "    <published>2026-09-02T12:00:00Z</published>\n"
            "    <updated>2026-09-02T12:00:00Z</updated>\n"
            "    <link rel=\"alternate\" href=\"https://ferrolin.dev/news/a-note/\" type=\"text/html\"></link>\n"
            "    <summary type=\"text\">Sum &lt;1&gt;</summary>\n"
            "  </entry>\n"
            "</feed>\n");
}

TEST(RenderNewsFeed, TextThatXMLCannotCarryIsReplacedNotPassedOn) {
  // Control characters, noncharacters and invalid UTF-8 would make the document
  // ill-formed; a reader must still get one entry with the rest of the text intact.
  const site::NewsEntry entries[] = {
      {"x", "2026-09-02", "", std::string("bell\x07 <b>\xFF end\xEF\xBF\xBF"), "line one\nline\rtwo\t\"q\""}};
  auto feed = renderNewsFeed(entries);
  ASSERT_TRUE(feed);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(feed->data(), feed->size()));
  const pugi::xml_node entry = doc.child("feed").child("entry");
  // U+FFFD, the replacement character, is EF BF BD in UTF-8. The bell, the invalid FF byte and the
  // U+FFFF noncharacter each become one, while the text around them is kept.
  EXPECT_STREQ(entry.child("title").text().get(), "bell\xEF\xBF\xBD <b>\xEF\xBF\xBD end\xEF\xBF\xBD");
  EXPECT_STREQ(entry.child("summary").text().get(), "line one\nline\rtwo\t\"q\"");
}

// ---- the sitemap reader and writer ----

TEST(Sitemap, ReadingKeepsOnlyTheLocations) {
  // The comment, the lastmod, priority and changefreq elements, and the element order are all
  // dropped. The CDATA location comes back as plain text.
  auto doc = parseSitemap(
      "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
      "<url><loc>https://a.example/x</loc><lastmod>2026-01-01</lastmod><priority>0.5</priority></url>"
      "<url><changefreq>daily</changefreq><loc><![CDATA[https://a.example/y?a=1&b=2]]></loc></url></urlset>");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_EQ(doc->URLs.size(), 2u);
  EXPECT_EQ(doc->URLs[0].Location, "https://a.example/x");
  EXPECT_EQ(doc->URLs[1].Location, "https://a.example/y?a=1&b=2");
  // The writer escapes the & it reads out of the CDATA section.
  EXPECT_EQ(renderSitemap(*doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url>\n    <loc>https://a.example/x</loc>\n  </url>\n"
            "  <url>\n    <loc>https://a.example/y?a=1&amp;b=2</loc>\n  </url>\n"
            "</urlset>\n");
  // An empty document has no namespace attribute and no url elements.
  EXPECT_EQ(renderSitemap({}), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset></urlset>\n");
}

TEST(Sitemap, WhatTheWriterWritesTheReaderTakesBackUnchanged) {
  // Found by the fuzz target: a location of blanks alone once read back as empty.
  for (const char* location : {" ", "\t\r", "https://a.example/?a=1&b=<2>", "\x01\xFF"}) {
    sitemapDocument doc{.XMLNS = std::string(kSitemapNamespace), .URLs = {{.Location = location}}};
    const std::string xml = renderSitemap(doc);
    auto back = parseSitemap(xml);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(renderSitemap(*back), xml) << location;
  }
}

TEST(Sitemap, ReadingRefusesWhatIsNoSitemap) {
  // Inputs: an empty string, an unclosed root, the wrong root, and a mismatched closing tag.
  for (const char* xml : {"", "<urlset>", "<feed/>", "<urlset><url><loc>x</url></urlset>"}) {
    EXPECT_FALSE(parseSitemap(xml)) << xml;
  }
}

TEST(Sitemap, ReadingNeverExpandsDeclaredEntities) {
  // The declared entity is never resolved. The location keeps the reference as literal text.
  auto doc = parseSitemap(
      "<!DOCTYPE urlset [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><urlset><url><loc>&e;</loc></url></urlset>");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_EQ(doc->URLs.size(), 1u);
  EXPECT_EQ(doc->URLs[0].Location, "&e;");
}

// ---- address grammars ----

TEST(ContentPath, TwoSegmentsOfAKnownKind) {
  struct Case {
    std::string path;
    bool ok;
    std::string kind, slug;
  };
  // The outer slashes are optional. projects maps to the kind project and policies to policy. The
  // section name is case-sensitive, and there must be exactly two non-empty segments.
  const Case cases[] = {
      {"/news/a/", true, "news", "a"},
      {"/news/a", true, "news", "a"},
      {"news/a/", true, "news", "a"},
      {"/writing/essay/", true, "writing", "essay"},
      {"/projects/boat/", true, "project", "boat"},
      {"/policies/terms/", true, "policy", "terms"},
      {"/news/Not_A_Slug/", true, "news", "Not_A_Slug"},  // the store judges slugs
      {"/news/", false, "", ""},
      {"/news//", false, "", ""},
      {"/news/a/b/", false, "", ""},
      {"//news/a/", false, "", ""},
      {"/NEWS/a/", false, "", ""},
      {"/articles/a/", false, "", ""},
      {"/news/a//", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = dynamicContentPath(c.path);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    if (got && c.ok) {
      EXPECT_EQ(got->kind, c.kind) << c.path;
      EXPECT_EQ(got->slug, c.slug) << c.path;
    }
  }
}

TEST(PolicyRevisionPath, APositiveSixtyFourBitNumber) {
  struct Case {
    std::string path;
    std::int64_t number;  // 0: rejected
  };
  // Leading zeros and a plus sign are accepted, as is INT64_MAX. One more than INT64_MAX, zero,
  // negatives, blanks and trailing letters are refused. 0 can mark refusal here because 0 itself
  // is refused.
  const Case cases[] = {
      {"/policies/terms/revisions/3/", 3},
      {"/policies/terms/revisions/3", 3},
      {"/policies/terms/revisions/007/", 7},
      {"/policies/terms/revisions/+7/", 7},
      {"/policies/terms/revisions/9223372036854775807/", INT64_MAX},
      {"/policies/terms/revisions/9223372036854775808/", 0},
      {"/policies/terms/revisions/12345678901234567890/", 0},
      {"/policies/terms/revisions/0/", 0},
      {"/policies/terms/revisions/-2/", 0},
      {"/policies/terms/revisions/x/", 0},
      {"/policies/terms/revisions/7a/", 0},
      {"/policies/terms/revisions/ 7/", 0},
      {"/policies/terms/revisions//", 0},
      {"/policies//revisions/3/", 0},
      {"/policy/terms/revisions/3/", 0},
      {"/policies/terms/revision/3/", 0},
      {"/policies/terms/revisions/3/x/", 0},
  };
  for (const Case& c : cases) {
    auto got = dynamicPolicyRevisionPath(c.path);
    EXPECT_EQ(got.has_value(), c.number != 0) << c.path;
    if (got) {
      EXPECT_EQ(got->number, c.number) << c.path;
      EXPECT_EQ(got->slug, "terms") << c.path;
    }
  }
}

TEST(ContentRoutes, WithoutAStoreOnlyTheSlashRedirectAnswers) {
  auto h = newHandler();
  // Without a store, only the slash redirect answers; it still carries the query.
  auto redirect = Serve(*h, "GET", "/news/a-slug?x=1");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.header.Get("Location"), "/news/a-slug/?x=1");
  EXPECT_EQ(redirect.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Serve(*h, "GET", "/news/a-slug").header.Get("Location"), "/news/a-slug/");
  EXPECT_EQ(Serve(*h, "GET", "/policies/terms/revisions/3").header.Get("Location"), "/policies/terms/revisions/3/");
  // Both a valid and an invalid revision number end in the same not-found page without a store.
  for (const char* path : {"/news/a-slug/", "/policies/terms/", "/policies/terms/revisions/3/",
                           "/policies/terms/revisions/0/", "/policies/terms/revisions/-2/"}) {
    auto res = Serve(*h, "GET", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_THAT(res.body, HasSubstr("not-found-heading")) << path;
  }
}

TEST(ProjectViews, CopiedInOrder) {
  const std::vector<content::ProjectFact> facts = {{"A", "1"}, {"B", "2"}};
  // Facts and actions are copied field by field, in input order. An empty input gives an empty
  // result.
  EXPECT_THAT(projectFactViews(facts), ElementsAre(site::ProjectFactView{"A", "1"}, site::ProjectFactView{"B", "2"}));
  const std::vector<content::ProjectAction> actions = {{"Go", "/go/", true}, {"Stay", "https://x.example/", false}};
  EXPECT_THAT(projectActionViews(actions), ElementsAre(site::ProjectActionView{"Go", "/go/", true},
                                                       site::ProjectActionView{"Stay", "https://x.example/", false}));
  EXPECT_TRUE(projectFactViews({}).empty());
}

}  // namespace
}  // namespace tavermoss::web::publicsite
