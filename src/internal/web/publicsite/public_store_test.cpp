// The public site over a real application store on a temporary file: content is written
// through the store, as the back office and the import write it, and read back through the
// whole handler.
#include "base/log/log.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/test_support.h"
#include "base/timefmt/timefmt.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"
#include "internal/web/handler.h"
#include "internal/web/publicsite/public_test_support.h"
#include "internal/web/publicsite/render_costs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <string>

namespace tavermoss::web::publicsite {
namespace {

using publictest::Serve;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kCtx = base::Context::Background();

// Dereferences the parse result without a check, so it is meant only for the literal RFC 3339
// times written in these tests.
base::Time at(std::string_view rfc3339) { return *base::timefmt::ParseRFC3339(rfc3339); }

// Taken by value so a caller can fill fields such as Topics first; the schema is set here in every
// case, so callers never need to set it and cannot pick another one.
std::string newsMeta(content::NewsMetadata m = {}) {
  m.Schema = "ferrolin.news.v1";
  return *m.Encode();
}

// The author is fixed and the mirror note is empty unless one is given. The note is shown in bold
// on the mirrored page.
std::string writingMeta(const std::string& original, std::string note = {}) {
  auto m = *content::NewWritingMetadata(original, "A. Writer");
  m.MirrorNote = std::move(note);
  return *m.Encode();
}

// status is the long status shown in the project page's hero. cardStatus and cardName are the
// label and heading on the /projects/ card; when they are empty the card falls back to the status
// and the title. The "vkq" argument turns into the project-hero--vkq and action--vkq classes. An
// action flagged true gets that class, as the Sail link does.
std::string projectMeta(const std::string& status, std::string cardStatus, std::string cardName) {
  auto m = *content::NewProjectMetadata(status, "A kicker", "vkq", "Boundary");
  m.CardStatus = std::move(cardStatus);
  m.CardName = std::move(cardName);
  m.Facts = {{"Hull", "Oak"}};
  m.Actions = {{"Sail", "/sail/", true}, {"Harbour", "https://harbour.example/", false}};
  return *m.Encode();
}

std::string policyMeta(const std::string& kind) { return *content::NewPolicyMetadata(kind)->Encode(); }

// The entries of an index or list page, by the identifier prefix of their articles.
std::vector<std::string> listed(const std::string& html, const std::string& prefix) {
  // Each FindAndConsume call moves input past its match, so the slugs come out in page order. A
  // slug may hold only lowercase letters, digits and hyphens.
  std::vector<std::string> out;
  re2::StringPiece input(html);
  std::string slug;
  const RE2 pattern("<article aria-labelledby=\"" + prefix + "([a-z0-9-]+)\">");
  while (RE2::FindAndConsume(&input, pattern, &slug)) out.push_back(slug);
  return out;
}

// Project cards carry their link in an h3 heading. Each captured href is a /projects/<slug>/ path,
// in page order.
std::vector<std::string> cardURLs(const std::string& html) {
  std::vector<std::string> out;
  re2::StringPiece input(html);
  std::string url;
  while (RE2::FindAndConsume(&input, R"re(<h3><a href="(/projects/[a-z0-9-]+/)">)re", &url)) out.push_back(url);
  return out;
}

// Each test gets a new temporary directory holding a migrated application store, and a handler
// built over it with default options.
class PublicStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file sits at dir_/app.db, the same path exec() opens, so raw SQL and the store see the
    // same data.
    auto store = persistence::Open(dir_ / "app.db");
    ASSERT_TRUE(store) << store.error().Message();
    // Migrate must run before any draft is written, because it creates the tables the store and
    // exec() write into.
    ASSERT_TRUE(store->Migrate(kCtx));
    // The store is owned by state_, not by the handler. Calling build() again therefore replaces
    // the handler and keeps every item already written.
    state_.AppStore = std::make_unique<persistence::Store>(std::move(*store));
    build();
  }

  // Tests call this again to set a public origin or a placement budget. Each call swaps in a new
  // log sink, so log checks after it see only what the new handler logged.
  void build(std::string publicOrigin = {}, std::chrono::nanoseconds atOnceBudget = {}) {
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"example.com"};
    o.Logger = base::log::Logger(logs_);
    // The handler reaches the store only through this pointer. state_ is declared before handler_,
    // so it is destroyed after it.
    o.Platform = &state_;
    o.PublicOrigin = std::move(publicOrigin);
    o.AtOnceBudget = atOnceBudget;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  persistence::Store& store() { return *state_.AppStore; }

  // Each call returns a new audit id within the test: the first is audit-100001 and the third
  // audit-100003. Organisation, user, action and time are fixed.
  persistence::AuditEvent audit(const std::string& id) {
    return {"audit-" + std::to_string(100000 + ++audits_),
            "org-home-01",
            "user-editor-01",
            "content.change",
            "content",
            id,
            "changed content",
            at("2026-01-01T00:00:00Z")};
  }

  // A new draft: revision 1.
  void draft(const std::string& kind, const std::string& id, const std::string& slug, const std::string& title,
             const std::string& metadata, std::string markdown = "Body of the item.\n") {
    persistence::ContentRevision r;
    r.ContentID = id;
    r.Kind = kind;
    r.Slug = slug;
    r.Title = title;
    // The summary is derived from the title. The page tests below expect exactly this text
    // wherever a page falls back to the summary.
    r.Summary = "Summary of " + title;
    r.Markdown = std::move(markdown);
    r.MetadataJSON = metadata;
    r.AuthorUserID = "user-author-01";
    r.CreatedAt = at("2026-01-01T00:00:00Z");
    // Creating the draft makes revision 1 of the item, with its own audit event.
    auto done = store().CreateContentDraft(kCtx, r, audit(id));
    ASSERT_TRUE(done) << done.error().Message();
  }

  // expected is the revision number the item stands at now. It is 1 after draft(), 2 after
  // publish(), and one more for each later revision.
  void transition(const std::string& id, std::int64_t expected, std::string_view state, std::string_view when) {
    auto done = store().TransitionContent(kCtx, id, expected, state, "user-publisher-01", at(when), audit(id));
    ASSERT_TRUE(done) << done.error().Message();
  }

  // A draft published at once: its published revision is 2.
  void publish(const std::string& kind, const std::string& id, const std::string& slug, const std::string& title,
               const std::string& metadata, std::string_view when, std::string markdown = "Body of the item.\n") {
    draft(kind, id, slug, title, metadata, std::move(markdown));
    // Publishing from revision 1 appends revision 2. That is why the archive transitions and
    // policy revision addresses below use 2.
    transition(id, 1, "published", when);
  }

  // Statements run on a connection of their own, outside the store, as an operator's
  // tool or a damaged file would change the data.
  void exec(const std::vector<std::string>& statements) {
    // A second connection to the same file. The 5000 ms busy timeout lets it wait for a lock held
    // by the store's own connection instead of failing at once.
    auto conn = base::sqlite::Conn::Open(dir_ / "app.db", base::sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(conn->Exec("PRAGMA busy_timeout=5000"));
    // Each statement is checked on its own, and a failure names the SQL that failed.
    for (const std::string& sql : statements) {
      auto done = conn->Exec(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().Message();
    }
  }

  // Every fixture request goes through the current handler_, so after a build() call the requests
  // reach the rebuilt handler.
  publictest::Response get(std::string_view target) { return Serve(*handler_, "GET", target); }

  // The plain body and no-store header are what the handler answers for any failing page. The
  // target is attached to each check so a loop shows which address failed.
  void expectInternalError(std::string_view target) {
    auto res = get(target);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_EQ(res.body, "internal server error\n") << target;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << target;
  }

  base::sqlite::testing::TempDir dir_;
  // The handler's Options point at this member, so it must live as long as handler_.
  platform::State state_;
  std::shared_ptr<base::log::StringSink> logs_;
  std::unique_ptr<Handler> handler_;
  int audits_ = 0;
};

// This is how the four compiled news entries are listed once a store is present. The store-less
// index in the other test file lists the two brasket entries the other way round.
const std::vector<std::string> kCompiledNewsSorted = {
    "brindle-ysmer-v1-rc1-reaches-macos-and-linux", "brasket-makes-small-go-deployments-boring",
    "brasketing-a-faster-safer-release-path", "vkq-helper-moves-to-brindle-ysmer"};

// ---- lists ----

TEST_F(PublicStoreTest, AnEmptyStoreSortsTheCompiledEntriesAndCachesAMinute) {
  // With a store, even an empty one, the index pages, feed and sitemap are cached for 60 seconds,
  // not the 300 seconds used without a store.
  auto news = get("/news/");
  EXPECT_EQ(news.status, 200);
  EXPECT_EQ(news.header.Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(listed(news.body, "news-index-"), kCompiledNewsSorted);
  EXPECT_EQ(get("/writing/").header.Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(get("/projects/").header.Get("Cache-Control"), "public, max-age=60");
  // The landing page is rendered per request and never cached.
  EXPECT_EQ(get("/").header.Get("Cache-Control"), "no-store");

  auto feed = get("/news/feed.xml");
  EXPECT_EQ(feed.header.Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(feed.header.Get("Content-Type"), "application/atom+xml; charset=utf-8");
  // The feed's updated time is the newest compiled entry's date at 12:00 UTC.
  EXPECT_THAT(feed.body, HasSubstr("\n  <updated>2026-08-24T12:00:00Z</updated>\n"));
  std::vector<std::string> ids;
  // Feed entry ids are the canonical origin, /news/, the slug and a closing slash.
  for (const auto& slug : kCompiledNewsSorted) ids.push_back("https://ferrolin.dev/news/" + slug + "/");
  EXPECT_EQ(publictest::CheckAtomFeed(feed.body), ids);
}

TEST_F(PublicStoreTest, PublishedNewsJoinsEveryListByDateThenSlug) {
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-01T08:00:00Z");
  // Same calendar day: slug order, whatever the time of day.
  publish("news", "content_news_zzz", "zzz-late-note", "Late note", newsMeta(), "2026-09-02T01:00:00Z");
  // aaa-early-note was published 22 hours after zzz-late-note on the same day. Both dates are
  // later than any compiled entry, so all three stored items come first.
  publish("news", "content_news_aaa", "aaa-early-note", "Early note", newsMeta(), "2026-09-02T23:00:00Z");

  std::vector<std::string> want = {"aaa-early-note", "zzz-late-note", "harbour-lights"};
  want.insert(want.end(), kCompiledNewsSorted.begin(), kCompiledNewsSorted.end());
  EXPECT_EQ(listed(get("/news/").body, "news-index-"), want);
  // The landing page marks its news entries with the shorter "news-" prefix.
  EXPECT_EQ(listed(get("/").body, "news-"), want);

  auto feed = get("/news/feed.xml");
  std::vector<std::string> ids;
  for (const auto& slug : want) ids.push_back("https://ferrolin.dev/news/" + slug + "/");
  EXPECT_EQ(publictest::CheckAtomFeed(feed.body), ids);
  // The time of day is dropped. The newest item, published at 23:00 on 2026-09-02, appears as
  // 12:00 that day.
  EXPECT_THAT(feed.body, HasSubstr("\n  <updated>2026-09-02T12:00:00Z</updated>\n"));
  // The 08:00 publication on 2026-09-01 shows up as 12:00 too.
  EXPECT_THAT(feed.body, HasSubstr("<published>2026-09-01T12:00:00Z</published>"));

  auto sitemap = get("/sitemap.xml");
  EXPECT_EQ(sitemap.header.Get("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(sitemap.header.Get("Content-Type"), "application/xml; charset=utf-8");
  const auto locations = publictest::SitemapLocations(sitemap.body);
  // 22 is the 19 embedded sitemap addresses plus the three stored news items.
  ASSERT_EQ(locations.size(), 22u);
  // After the embedded addresses, in the store's order: newest publication first.
  EXPECT_EQ(locations[19], "https://ferrolin.dev/news/aaa-early-note/");
  EXPECT_EQ(locations[20], "https://ferrolin.dev/news/zzz-late-note/");
  EXPECT_EQ(locations[21], "https://ferrolin.dev/news/harbour-lights/");
  // An empty string means the sitemap passed the schema check.
  EXPECT_EQ(publictest::SitemapSchemaErrors(sitemap.body), "");
  // Only addresses: no comment, dates, frequencies or priorities.
  for (const char* absent : {"<!--", "lastmod", "changefreq", "priority"}) {
    EXPECT_THAT(sitemap.body, Not(HasSubstr(absent))) << absent;
  }
}

TEST_F(PublicStoreTest, DraftsAndArchivedItemsStayOutOfEveryList) {
  // One item never leaves the draft state. A news item and a project are published and then
  // archived.
  draft("news", "content_news_draft", "still-a-draft", "Draft", newsMeta());
  publish("news", "content_news_gone", "gone-soon", "Gone soon", newsMeta(), "2026-09-01T08:00:00Z");
  // Archiving passes 2 because publication made revision 2.
  transition("content_news_gone", 2, "archived", "2026-09-03T08:00:00Z");
  publish("project", "content_project_draft", "boat", "Boat", projectMeta("Afloat", "", ""), "2026-09-01T08:00:00Z");
  transition("content_project_draft", 2, "archived", "2026-09-03T08:00:00Z");

  for (const char* path : {"/news/still-a-draft/", "/news/gone-soon/", "/projects/boat/"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
  EXPECT_EQ(listed(get("/news/").body, "news-index-"), kCompiledNewsSorted);
  const std::string feed = get("/news/feed.xml").body;
  EXPECT_THAT(feed, Not(HasSubstr("still-a-draft")));
  EXPECT_THAT(feed, Not(HasSubstr("gone-soon")));
  // 19 is the embedded sitemap alone, and 7 is the count of compiled project cards alone.
  EXPECT_EQ(publictest::SitemapLocations(get("/sitemap.xml").body).size(), 19u);
  EXPECT_EQ(cardURLs(get("/projects/").body).size(), 7u);
}

TEST_F(PublicStoreTest, StoredItemsUnderACompiledSlugAreNotListedTwice) {
  // Both slugs match compiled pages, one news item and one project.
  publish("news", "content_news_copy", "vkq-helper-moves-to-brindle-ysmer", "A stored copy", newsMeta(),
          "2026-09-01T08:00:00Z");
  publish("project", "content_project_copy", "oskel", "Stored Oskel", projectMeta("Afloat", "", ""),
          "2026-09-01T08:00:00Z");
  EXPECT_EQ(listed(get("/news/").body, "news-index-"), kCompiledNewsSorted);
  // Still only the four compiled feed entries.
  EXPECT_EQ(publictest::CheckAtomFeed(get("/news/feed.xml").body).size(), 4u);
  EXPECT_EQ(publictest::SitemapLocations(get("/sitemap.xml").body).size(), 19u);
  EXPECT_EQ(cardURLs(get("/projects/").body).size(), 7u);
  // The address answers the pre-rendered page, never the store item.
  EXPECT_THAT(get("/news/vkq-helper-moves-to-brindle-ysmer/").body, Not(HasSubstr("A stored copy")));
}

// zeta has no card fields, so its card uses the long status and the title. boat has card fields,
// so its card shows "Afloat" and "Anchor".
TEST_F(PublicStoreTest, StoredProjectsFollowTheCompiledCardsByName) {
  publish("project", "content_project_zeta", "zeta", "Zeta", projectMeta("Long status zeta", "", ""),
          "2026-09-01T08:00:00Z");
  publish("project", "content_project_boat", "boat", "Boat", projectMeta("Long status boat", "Afloat", "Anchor"),
          "2026-09-02T08:00:00Z");
  auto res = get("/projects/");
  const auto urls = cardURLs(res.body);
  // Seven compiled cards and the two stored ones.
  ASSERT_EQ(urls.size(), 9u);
  EXPECT_EQ(urls[0], "/projects/oskel/");
  EXPECT_EQ(urls[6], "/projects/vkq-helper/");
  EXPECT_EQ(urls[7], "/projects/boat/");  // "Anchor" before "Zeta"
  EXPECT_EQ(urls[8], "/projects/zeta/");
  EXPECT_THAT(res.body, HasSubstr("<p class=\"label\">Afloat</p>\n<h3><a href=\"/projects/boat/\">Anchor</a></h3>"));
  EXPECT_THAT(res.body, HasSubstr("<p class=\"label\">Long status zeta</p>\n<h3><a href=\"/projects/zeta/\">Zeta</a>"));
  // The card text is the item's summary.
  EXPECT_THAT(res.body, HasSubstr("<p>Summary of Boat</p>"));
  // Stored projects never reach the landing page's seven cards.
  EXPECT_THAT(get("/").body, Not(HasSubstr("/projects/boat/")));
}

TEST_F(PublicStoreTest, OnlyTheNewestFiveHundredOfAKindAreListed) {
  // All 1002 inserts run in one transaction. Their values follow the tables' column order, so they
  // depend on the schema Migrate creates.
  std::vector<std::string> sql = {"BEGIN"};
  const std::string meta = newsMeta();
  // i runs from 0 to 500 inclusive, which makes 501 items, one more than the list keeps.
  for (int i = 0; i <= 500; ++i) {
    const std::string id = "content_bulk_" + std::to_string(1000 + i);
    const std::string slug = "bulk-" + std::to_string(1000 + i);
    // Times rise strictly with i, so bulk-1500 is the newest and bulk-1000 the oldest. The
    // four-digit numbers keep text order and numeric order the same.
    const std::string when = std::to_string(1790000000 + i * 86400);
    sql.push_back("INSERT INTO ferrolin_content VALUES('" + id + "','news','" + slug + "',1,'published'," + when + "," +
                  when + ")");
    sql.push_back("INSERT INTO ferrolin_content_revisions VALUES('" + id + "',1,'" + slug + "','Bulk','Sum','Body.','" +
                  meta + "','published','user-author-01','user-publisher-01'," + when + "," + when + ")");
  }
  sql.emplace_back("COMMIT");
  exec(sql);
  const auto slugs = listed(get("/news/").body, "news-index-");
  // 500 stored items and the 4 compiled ones. The oldest stored item, bulk-1000, is the one left
  // out.
  EXPECT_EQ(slugs.size(), 504u);
  EXPECT_THAT(slugs, Not(::testing::Contains("bulk-1000")));
  EXPECT_THAT(slugs, ::testing::Contains("bulk-1001"));
  EXPECT_EQ(slugs.front(), "bulk-1500");
}

// ---- content pages ----

TEST_F(PublicStoreTest, ANewsPageWithItsValidatorsAndFallbacks) {
  content::NewsMetadata meta;
  meta.Topics = {"harbour", "lights"};
  // The markdown heading gets an id made from its text, as the h2 check below shows.
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(meta), "2026-09-01T08:30:00Z",
          "## Section\n\nThe **body**.\n");
  auto res = get("/news/harbour-lights/");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=60");
  // The validator is the quoted SHA-256 of the body. So a conditional GET that sends it back
  // matches only while the page is byte for byte the same.
  EXPECT_EQ(res.header.Get("ETag"), publictest::QuotedSha256(res.body));
  EXPECT_FALSE(res.header.Has("X-Robots-Tag"));
  // No headline, deck or descriptions: the title and the summary stand in.
  EXPECT_THAT(res.body, HasSubstr("<h1>Harbour lights</h1>\n<p class=\"intro\">Summary of Harbour lights</p>"));
  EXPECT_THAT(res.body, HasSubstr("<meta name=\"description\" content=\"Summary of Harbour lights\">"));
  EXPECT_THAT(res.body, HasSubstr("<meta property=\"og:description\" content=\"Summary of Harbour lights\">"));
  // The datetime attribute keeps the full publication time, while the shown text is the date
  // alone.
  EXPECT_THAT(res.body, HasSubstr("<time datetime=\"2026-09-01T08:30:00Z\">September 1, 2026</time>"));
  EXPECT_THAT(res.body, HasSubstr("<h2 id=\"section\">Section</h2>\n<p>The <strong>body</strong>.</p>"));
  EXPECT_THAT(res.body, HasSubstr("<li>harbour</li>\n<li>lights</li>"));
  EXPECT_THAT(res.body, HasSubstr("<link rel=\"canonical\" href=\"https://ferrolin.dev/news/harbour-lights/\">"));

  auto conditional = Serve(*handler_, "GET", "/news/harbour-lights/", {{"If-None-Match", res.header.Get("ETag")}});
  EXPECT_EQ(conditional.status, 304);
  EXPECT_EQ(conditional.body, "");
  // A HEAD request answers the GET's length with an empty body.
  auto head = Serve(*handler_, "HEAD", "/news/harbour-lights/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(res.body.size()));
}

TEST_F(PublicStoreTest, TheLatestPublishedRevisionIsShownPastLaterDrafts) {
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-01T08:30:00Z",
          "Published words.\n");
  persistence::ContentRevision next;
  next.Slug = "harbour-lights";
  next.Title = "Unreviewed title";
  next.Markdown = "Unreviewed words.\n";
  next.MetadataJSON = newsMeta();
  next.AuthorUserID = "user-author-01";
  next.CreatedAt = at("2026-09-02T08:00:00Z");
  // The expected revision is 2, so the revision lands on top of the published one and becomes
  // revision 3, unpublished.
  ASSERT_TRUE(store().ReviseContent(kCtx, "content_news_harbour", 2, next, audit("content_news_harbour")));
  auto res = get("/news/harbour-lights/");
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("Published words."));
  EXPECT_THAT(res.body, Not(HasSubstr("Unreviewed")));
  // The list also keeps the published title, not the unreviewed one.
  EXPECT_THAT(get("/news/").body, HasSubstr(">Harbour lights</a>"));
}

TEST_F(PublicStoreTest, AFormerSlugRedirectsToTheCanonicalAddress) {
  publish("project", "content_project_boat", "old-boat", "Boat", projectMeta("Afloat", "", ""), "2026-09-01T08:00:00Z");
  persistence::ContentRevision next;
  next.Slug = "new-boat";
  next.Title = "Boat";
  next.Markdown = "Renamed.\n";
  next.MetadataJSON = projectMeta("Afloat", "", "");
  next.AuthorUserID = "user-author-01";
  next.CreatedAt = at("2026-09-02T08:00:00Z");
  ASSERT_TRUE(store().ReviseContent(kCtx, "content_project_boat", 2, next, audit("content_project_boat")));
  // Revision 3 carries the new slug. Publishing it makes new-boat the current address and old-boat
  // a former one.
  transition("content_project_boat", 3, "published", "2026-09-02T09:00:00Z");

  auto res = get("/projects/old-boat/?from=feed");
  // A 308 keeps the method. The query string is carried over to the new address.
  EXPECT_EQ(res.status, 308);
  EXPECT_EQ(res.header.Get("Location"), "/projects/new-boat/?from=feed");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(get("/projects/new-boat/").status, 200);
  EXPECT_EQ(get("/projects/never-was/").status, 404);
  // The path grammar accepts any slug text; the store's lookup is what turns this address into a
  // 404.
  EXPECT_EQ(get("/projects/Not_A_Slug/").status, 404);
}

TEST_F(PublicStoreTest, AProjectPageWithFactsAndActions) {
  publish("project", "content_project_boat", "boat", "Boat", projectMeta("Afloat in the harbour", "Afloat", "Anchor"),
          "2026-09-01T08:00:00Z");
  auto res = get("/projects/boat/");
  ASSERT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("<a href=\"/projects/\" aria-current=\"page\">Projects</a>"));
  EXPECT_THAT(res.body, HasSubstr("<header class=\"project-hero project-hero--vkq\">\n<p class=\"label\">Afloat in the "
                                  "harbour</p>\n<h1>Boat</h1>"));
  EXPECT_THAT(res.body, HasSubstr("<p><strong>Hull:</strong> Oak</p>"));
  EXPECT_THAT(res.body, HasSubstr("<a class=\"action action--vkq\" href=\"/sail/\">Sail</a>\n"
                                  "<a class=\"action\" href=\"https://harbour.example/\">Harbour</a>"));
}

TEST_F(PublicStoreTest, WritingMirrorsNameTheirOriginalAndStayOutOfTheSitemap) {
  publish("writing", "content_writing_tides", "on-tides", "On tides",
          writingMeta("https://essays.example/on-tides/", "Mirrored in full."), "2026-09-01T08:00:00Z");
  auto res = get("/writing/on-tides/");
  ASSERT_EQ(res.status, 200);
  // A mirror's canonical link and og:url name the original, not this site.
  EXPECT_THAT(res.body, HasSubstr("<link rel=\"canonical\" href=\"https://essays.example/on-tides/\">"));
  EXPECT_THAT(res.body, HasSubstr("<meta property=\"og:url\" content=\"https://essays.example/on-tides/\">"));
  EXPECT_THAT(res.body, HasSubstr("<strong>Mirrored in full.</strong>"));
  // The stored mirror is listed ahead of the compiled essay in both lists.
  EXPECT_THAT(listed(get("/writing/").body, "writing-entry-"), ElementsAre("on-tides", "ambrel-iambic-pentameter"));
  EXPECT_THAT(listed(get("/").body, "writing-home-"), ElementsAre("on-tides", "ambrel-iambic-pentameter"));
  EXPECT_THAT(get("/writing/").body, HasSubstr("<a href=\"https://essays.example/on-tides/\">Original on"));
  EXPECT_THAT(get("/sitemap.xml").body, Not(HasSubstr("on-tides")));
}

// ---- policies and their revisions ----

TEST_F(PublicStoreTest, PolicyPagesAndTheirPermanentRevisions) {
  publish("policy", "content_policy_terms", "terms", "Terms of sale", policyMeta("terms"), "2026-09-01T08:00:00Z");
  auto page = get("/policies/terms/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Cache-Control"), "public, max-age=60");
  // The publication time is shown in full in both the attribute and the text, unlike the date-only
  // news pages.
  EXPECT_THAT(page.body, HasSubstr("<p class=\"label\">policy</p>\n<p>Published <time "
                                   "datetime=\"2026-09-01T08:00:00Z\">2026-09-01T08:00:00Z</time></p>"));
  // Policies are not one of the sections marked in the header, so no link carries aria-current.
  EXPECT_THAT(page.body, Not(HasSubstr("aria-current")));

  // Revision 1 is the draft; the publication appended revision 2.
  auto revision = get("/policies/terms/revisions/2/");
  ASSERT_EQ(revision.status, 200);
  // A published revision is cached for a year and marked immutable.
  EXPECT_EQ(revision.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(revision.header.Get("ETag"), publictest::QuotedSha256(revision.body));
  EXPECT_THAT(revision.body,
              HasSubstr("<link rel=\"canonical\" href=\"https://ferrolin.dev/policies/terms/revisions/2/\">"));
  EXPECT_EQ(
      Serve(*handler_, "GET", "/policies/terms/revisions/2/", {{"If-None-Match", revision.header.Get("ETag")}}).status,
      304);
  // Leading zeros name the same revision, and the body is the same.
  auto padded = get("/policies/terms/revisions/002/");
  EXPECT_EQ(padded.status, 200);
  EXPECT_EQ(padded.body, revision.body);
  EXPECT_EQ(get("/policies/terms/revisions/2").status, 308);
  // Revision 1 exists but was never published, so it is not served.
  EXPECT_EQ(get("/policies/terms/revisions/1/").status, 404);  // a draft
  EXPECT_EQ(get("/policies/terms/revisions/3/").status, 404);
  EXPECT_EQ(get("/policies/privacy/revisions/2/").status, 404);

  const auto locations = publictest::SitemapLocations(get("/sitemap.xml").body);
  EXPECT_THAT(locations, ::testing::Contains("https://ferrolin.dev/policies/terms/"));
  // Revision addresses never appear in the sitemap; only the policy page itself does.
  for (const auto& l : locations) EXPECT_EQ(l.find("/revisions/"), std::string::npos) << l;

  // Archived: the page goes, the permanent revision stays.
  transition("content_policy_terms", 2, "archived", "2026-09-05T08:00:00Z");
  // Archiving removes the current page, but the published revision 2 is still served unchanged.
  EXPECT_EQ(get("/policies/terms/").status, 404);
  EXPECT_EQ(get("/policies/terms/revisions/2/").body, revision.body);
}

// ---- where an item's page is made ----

// One item's page is made at once on the connection's thread until a timed rendering of it
// (one in eight on a thread) takes longer than the budget; from then on it goes to a page
// thread, under every spelling of its address. Addresses that show no item are never moved,
// nor items within the budget.
TEST_F(PublicStoreTest, AnItemThatTookLongerThanTheBudgetIsMadeOnAPageThread) {
  using http::Placement;
  publish("news", "content_news_long", "long-read", "A long read", newsMeta(), "2026-09-01T08:30:00Z");
  publish("policy", "content_policy_terms", "terms", "Terms of sale", policyMeta("terms"), "2026-09-01T08:00:00Z");
  auto place = [&](std::string_view target) { return handler_->Place(*http::Request::New("GET", target)); };
  // A 1 ns budget is exceeded by any timed rendering, and a one-hour budget by none. So heavy is
  // the placement expected once an item has been timed.
  for (const auto& [budget, heavy] : {std::pair{std::chrono::nanoseconds(1), Placement::Page},
                                      std::pair{std::chrono::nanoseconds(std::chrono::hours(1)), Placement::AtOnce}}) {
    SCOPED_TRACE(budget.count());
    build({}, budget);
    // Before any rendering, both items are placed at once.
    EXPECT_EQ(place("/news/long-read/"), Placement::AtOnce);
    EXPECT_EQ(place("/policies/terms/revisions/2/"), Placement::AtOnce);

    // kSampleEvery requests are enough for at least one of them to be a timed rendering.
    for (unsigned i = 0; i < renderCosts::kSampleEvery; ++i) ASSERT_EQ(get("/news/long-read/").status, 200);
    EXPECT_EQ(place("/news/long-read/"), heavy);
    // A query string does not change which item the address names.
    EXPECT_EQ(place("/news/long-read/?from=feed"), heavy);
    // The same slug under another kind names no stored item, so it is placed at once.
    EXPECT_EQ(place("/writing/long-read/"), Placement::AtOnce);
    for (unsigned i = 0; i < renderCosts::kSampleEvery; ++i) {
      // The padded number is the same revision, so timings taken here count for /revisions/2/.
      ASSERT_EQ(get("/policies/terms/revisions/002/").status, 200);
    }
    EXPECT_EQ(place("/policies/terms/revisions/2/"), heavy);
    // Only the revision was rendered, never the policy page itself, so the page stays at once.
    EXPECT_EQ(place("/policies/terms/"), Placement::AtOnce);

    for (unsigned i = 0; i < renderCosts::kSampleEvery; ++i) {
      // Addresses that answer 404 are rendered just as often but are never moved.
      EXPECT_EQ(get("/news/no-such-read/").status, 404);
      EXPECT_EQ(get("/policies/terms/revisions/9/").status, 404);
    }
    EXPECT_EQ(place("/news/no-such-read/"), Placement::AtOnce);
    EXPECT_EQ(place("/policies/terms/revisions/9/"), Placement::AtOnce);
  }
}

// ---- public origin ----

TEST_F(PublicStoreTest, TheSitemapNamesStoredItemsUnderThePublicOrigin) {
  // The handler is rebuilt with the public origin before anything is published. The store made in
  // SetUp is kept.
  build("https://www.example.org");
  publish("news", "content_news_copy", "vkq-helper-moves-to-brindle-ysmer", "A stored copy", newsMeta(),
          "2026-09-01T08:00:00Z");
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-02T08:00:00Z");
  const auto locations = publictest::SitemapLocations(get("/sitemap.xml").body);
  // Here the stored copy under a compiled slug is counted: 19 embedded addresses plus 2 stored
  // ones.
  ASSERT_EQ(locations.size(), 21u);
  // The embedded addresses keep the canonical origin. Only stored items take the public origin.
  EXPECT_EQ(locations[0], "https://ferrolin.dev/");
  // harbour-lights was published a day later than the copy, so it comes first.
  EXPECT_EQ(locations[19], "https://www.example.org/news/harbour-lights/");
  EXPECT_EQ(locations[20], "https://www.example.org/news/vkq-helper-moves-to-brindle-ysmer/");
  // Pages and feed keep the canonical origin.
  EXPECT_THAT(get("/news/harbour-lights/").body,
              HasSubstr("<link rel=\"canonical\" href=\"https://ferrolin.dev/news/harbour-lights/\">"));
  EXPECT_THAT(get("/news/feed.xml").body, Not(HasSubstr("www.example.org")));
}

// ---- failures ----

TEST_F(PublicStoreTest, ANewsItemWhoseMetadataNoLongerDecodesFailsItsLists) {
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-01T08:00:00Z");
  // With no WHERE clause, every revision's metadata is rewritten. The added field is what stops it
  // from decoding.
  exec({"UPDATE ferrolin_content_revisions SET metadata_json = '{\"schema\":\"ferrolin.news.v1\",\"extra\":1}'"});
  expectInternalError("/");
  // The landing page's failure is logged under its own message.
  EXPECT_THAT(logs_->Contents(), HasSubstr("\"msg\":\"render landing page\""));
  expectInternalError("/news/");
  expectInternalError("/news/feed.xml");
  expectInternalError("/news/harbour-lights/");
  // The sitemap answers normally because it does not read news metadata.
  EXPECT_EQ(get("/sitemap.xml").status, 200);  // news metadata is not read there
}

// A public page that fails is logged by the one failure path, naming the public site, the
// page's route label and its path, so that an operator can tell which page it was.
TEST_F(PublicStoreTest, AFailingPageIsLoggedWithItsRouteAndPath) {
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-01T08:00:00Z");
  // Every revision gets the same metadata as in the test above, which no longer decodes.
  exec({"UPDATE ferrolin_content_revisions SET metadata_json = '{\"schema\":\"ferrolin.news.v1\",\"extra\":1}'"});
  const struct {
    std::string target;
    std::string route;
  } cases[] = {
      {"/news/", "/news/"},
      {"/news/feed.xml", "/news/feed.xml"},
      {"/news/harbour-lights/", "/content/*"},
  };
  for (const auto& c : cases) {
    // A new handler and log sink for each case, so the log holds only that one failed request.
    build();
    expectInternalError(c.target);
    const std::string logged = logs_->Contents();
    EXPECT_THAT(logged, HasSubstr(R"("level":"ERROR","msg":"account request failed","error":")")) << c.target;
    EXPECT_THAT(logged, HasSubstr(R"(","area":"public site","route":")" + c.route + R"(","path":")" + c.target + "\"}"))
        << c.target;
  }
}

// A client that went away before its page was read is no failure of the server's: its
// request's context ended, and the store's refusal to go on is logged at Info, with the
// route, not as an error.
TEST_F(PublicStoreTest, AClientThatWentAwayIsNoError) {
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-01T08:00:00Z");
  auto r = http::Request::New("GET", "/news/harbour-lights/");
  ASSERT_TRUE(r);
  // The context is stopped before ServeHTTP runs, so the store sees it as already ended.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel.request_stop();
  r->SetContext(ctx);
  http::ResponseRecorder rec;
  handler_->ServeHTTP(rec, *r);
  // The client still gets a 500, but the log entry is at INFO level, not ERROR.
  EXPECT_EQ(rec.Code(), 500);
  const std::string logged = logs_->Contents();
  EXPECT_THAT(logged, HasSubstr(R"("level":"INFO","msg":"request cancelled before its answer","route":"/content/*",)"
                                R"("path":"/news/harbour-lights/","error":")"));
  EXPECT_THAT(logged, HasSubstr("context canceled"));
  EXPECT_THAT(logged, Not(HasSubstr("ERROR")));
}

TEST_F(PublicStoreTest, PolicyMetadataOfAnotherKindIsAnInternalError) {
  publish("policy", "content_policy_terms", "terms", "Terms", policyMeta("terms"), "2026-09-01T08:00:00Z");
  // The terms item now carries metadata that decodes but names the privacy kind.
  exec({"UPDATE ferrolin_content_revisions SET metadata_json = '" + policyMeta("privacy") + "'"});
  expectInternalError("/policies/terms/");
  EXPECT_THAT(logs_->Contents(), HasSubstr("web: invalid published policy metadata"));
  // The sitemap reads policy metadata, so it fails the same way.
  expectInternalError("/sitemap.xml");
  // The store's own revision rules refuse such a revision before the page sees it.
  EXPECT_EQ(get("/policies/terms/revisions/2/").status, 404);
}

TEST_F(PublicStoreTest, PolicyMetadataThatNoLongerDecodesKeepsItsCause) {
  publish("policy", "content_policy_terms", "terms", "Terms", policyMeta("terms"), "2026-09-01T08:00:00Z");
  exec({"UPDATE ferrolin_content_revisions SET metadata_json = '{\"kind\":\"terms\",\"extra\":1}'"});
  // Decoded here as well, so the check below can expect the decoder's own error text after the web
  // prefix.
  const auto decoded = content::DecodePolicyMetadata("{\"kind\":\"terms\",\"extra\":1}");
  ASSERT_FALSE(decoded);
  for (const char* target : {"/policies/terms/", "/sitemap.xml"}) {
    // A new handler for each target, so the log checked is that request's own.
    build();
    expectInternalError(target);
    EXPECT_THAT(logs_->Contents(), HasSubstr("web: invalid published policy metadata: " + decoded.error().Message()))
        << target;
  }
}

TEST_F(PublicStoreTest, ABodyThatNoLongerRendersIsAnInternalError) {
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-01T08:00:00Z");
  // The store's writing path is bypassed. Raw HTML in the body is refused only when the page is
  // rendered.
  exec({"UPDATE ferrolin_content_revisions SET markdown = '<script>alert(1)</script>'"});
  expectInternalError("/news/harbour-lights/");
  EXPECT_THAT(logs_->Contents(), HasSubstr("raw HTML is not allowed"));
}

TEST_F(PublicStoreTest, AStoreFailureInTheThirdKindWritesNoSitemap) {
  publish("news", "content_news_harbour", "harbour-lights", "Harbour lights", newsMeta(), "2026-09-01T08:00:00Z");
  // A published project whose time no longer reads back fails the project list alone.
  const std::string meta = projectMeta("Afloat", "", "");
  // The row's publication time is a far-out-of-range number. The store fails when it reads it
  // back.
  exec({"INSERT INTO ferrolin_content VALUES('content_project_bad','project','bad',1,'published',1,1)",
        "INSERT INTO ferrolin_content_revisions VALUES('content_project_bad',1,'bad','Bad','','Body.','" + meta +
            "','published','user-author-01','user-publisher-01',1,99999999999999999)"});
  // One unreadable project fails the whole sitemap, not just that entry.
  expectInternalError("/sitemap.xml");
  expectInternalError("/projects/");
  // The feed reads news items only, so it still answers.
  EXPECT_EQ(get("/news/feed.xml").status, 200);
}

TEST_F(PublicStoreTest, AnUnreadableStoreFailsTheStoreBackedPagesOnly) {
  // Every store query that uses the content table now fails.
  exec({"ALTER TABLE ferrolin_content RENAME TO ferrolin_content_moved"});
  expectInternalError("/news/");
  expectInternalError("/writing/");
  expectInternalError("/projects/");
  expectInternalError("/news/feed.xml");
  expectInternalError("/sitemap.xml");
  // No such item was ever written, yet the store's failure comes before any 404.
  expectInternalError("/news/harbour-lights/");
  expectInternalError("/policies/terms/revisions/2/");
  // Pre-rendered pages and robots.txt do not touch the store.
  EXPECT_EQ(get("/news/vkq-helper-moves-to-brindle-ysmer/").status, 200);
  EXPECT_EQ(get("/robots.txt").status, 200);
}

}  // namespace
}  // namespace tavermoss::web::publicsite
