/*
 * Tests for the content store. Standalone checks cover revision and state-transition validation
 * and how SQLite constraint errors are classified. A fixture then opens a migrated store for each
 * test and drives drafts, revisions, transitions, media references and public reads through it.
 * Its helpers stamp every write with an audit event whose identifier is unique within the test.
 * Counts, states and database dumps are read through a separate raw connection on the same file,
 * which is also how several tests damage rows behind the store. Bodiless listings are compared
 * with the full published read at many limits, so the two reads must agree on items, order and
 * failures.
 */
#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "internal/persistence/test_support.h"

#include "internal/content/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tavermoss::persistence {
namespace {

using testing::At;
using ::testing::ElementsAre;
using testing::kCtx;
using testing::RawConn;

// Each condition is independent and at most one matches, so an unknown kind keeps the initial
// error. The EXPECT then fails with the kind in its message, and the function returns an empty
// string. policyKind is used only for the "policy" kind.
std::string metadataFor(std::string_view kind, std::string_view policyKind = "terms") {
  base::Result<std::string> encoded = base::NewError("unknown kind");
  if (kind == "news") encoded = content::NewNewsMetadata({"release"})->Encode();
  if (kind == "writing")
    encoded = content::NewWritingMetadata("https://essays.example/on-boats", "A. Writer")->Encode();
  if (kind == "project") encoded = content::NewProjectMetadata("Active", "A boat", "default", "Scope")->Encode();
  if (kind == "policy") encoded = content::NewPolicyMetadata(policyKind)->Encode();
  EXPECT_TRUE(encoded) << kind;
  return encoded ? *encoded : "";
}

// Builds a revision that the tests expect to pass validation: revision 1, state "draft", no
// publisher and no publication time. Tests that revise an item pass an empty id here, because
// ReviseContent takes the item's id as a separate argument.
ContentRevision draft(std::string id, std::string kind, std::string slug) {
  ContentRevision r;
  r.ContentID = std::move(id);
  // The metadata is derived from kind before Kind takes the moved string. Reading kind after the
  // move would see a moved-from value.
  r.MetadataJSON = metadataFor(kind);
  r.Kind = std::move(kind);
  r.Slug = std::move(slug);
  r.Title = "A title";
  r.Summary = "A summary";
  r.Markdown = "# Heading\n\nBody text.\n";
  r.State = "draft";
  r.Revision = 1;
  r.AuthorUserID = "user-author-01";
  r.CreatedAt = At();
  return r;
}

// Media keys in these tests are 64 characters of one letter. For example, key('a') is 64 'a's.
// Upper-case keys such as key('A') are expected to be refused.
std::string key(char c) { return std::string(64, c); }

// Each case changes one field of a known-good news draft and states whether the result must still
// validate. The size limits are tested in pairs just at and just past the bound: slug 100/101,
// title 160/161, summary 500/501 and body 131072/131073.
TEST(ContentRules, RevisionRules) {
  const ContentRevision good = draft("item-0001", "news", "first-news");
  ASSERT_TRUE(validContentRevision(good));
  struct Case {
    const char* name;
    // A plain function pointer, so every case lambda must be captureless.
    void (*change)(ContentRevision&);
    bool ok;
  };
  // Titles refuse every control character except tab. Summaries also accept LF but still refuse CR
  // and NUL. Metadata must match the encoder's exact output: an inserted space or reordered keys
  // fail even though the JSON means the same.
  const Case cases[] = {
      {"short id", [](ContentRevision& r) { r.ContentID = "item"; }, false},
      {"unknown kind", [](ContentRevision& r) { r.Kind = "essay"; }, false},
      {"slug of 100", [](ContentRevision& r) { r.Slug = std::string(100, 'a'); }, true},
      {"slug of 101", [](ContentRevision& r) { r.Slug = std::string(101, 'a'); }, false},
      {"doubled hyphen", [](ContentRevision& r) { r.Slug = "a--b"; }, false},
      {"leading hyphen", [](ContentRevision& r) { r.Slug = "-ab"; }, false},
      {"trailing hyphen", [](ContentRevision& r) { r.Slug = "ab-"; }, false},
      {"upper case", [](ContentRevision& r) { r.Slug = "Ab"; }, false},
      {"empty slug", [](ContentRevision& r) { r.Slug = ""; }, false},
      {"revision 0", [](ContentRevision& r) { r.Revision = 0; }, false},
      {"bad author", [](ContentRevision& r) { r.AuthorUserID = "author"; }, false},
      {"zero creation", [](ContentRevision& r) { r.CreatedAt = base::Time{}; }, false},
      {"unknown state", [](ContentRevision& r) { r.State = "pending"; }, false},
      {"draft with publisher", [](ContentRevision& r) { r.PublisherUserID = "user-pub-0001"; }, false},
      {"draft with publication", [](ContentRevision& r) { r.PublishedAt = At(); }, false},
      {"published without publisher",
       [](ContentRevision& r) {
         // Publishing requires a publisher as well as a publication time.
         r.State = "published";
         r.PublishedAt = At();
       },
       false},
      {"published",
       [](ContentRevision& r) {
         r.State = "published";
         r.PublisherUserID = "user-pub-0001";
         r.PublishedAt = At();
       },
       true},
      {"archived with publisher",
       [](ContentRevision& r) {
         // An archived revision may not carry a publisher.
         r.State = "archived";
         r.PublisherUserID = "user-pub-0001";
       },
       false},
      {"title of 160", [](ContentRevision& r) { r.Title = std::string(160, 't'); }, true},
      {"title of 161", [](ContentRevision& r) { r.Title = std::string(161, 't'); }, false},
      {"empty title", [](ContentRevision& r) { r.Title = ""; }, false},
      {"title with LF", [](ContentRevision& r) { r.Title = "a\nb"; }, false},
      {"title with CR", [](ContentRevision& r) { r.Title = "a\rb"; }, false},
      {"title with NUL", [](ContentRevision& r) { r.Title = std::string("a\0b", 3); }, false},
      {"title with U+0001",
       [](ContentRevision& r) {
         // The literal is split so that the hex escape stops after 01 and does not swallow the
         // following 'b'.
         r.Title =
             "a\x01"
             "b";
       },
       false},
      {"title with U+001F", [](ContentRevision& r) { r.Title = "a\x1f"; }, false},
      {"title with DEL", [](ContentRevision& r) { r.Title = "a\x7f"; }, false},
      {"title with tab", [](ContentRevision& r) { r.Title = "a\tb"; }, true},
      {"summary with LF", [](ContentRevision& r) { r.Summary = "a\nb"; }, true},
      {"summary with U+0001",
       [](ContentRevision& r) {
         r.Summary =
             "a\x01"
             "b";
       },
       false},
      {"summary with U+001F", [](ContentRevision& r) { r.Summary = "a\x1f"; }, false},
      {"summary with DEL", [](ContentRevision& r) { r.Summary = "a\x7f"; }, false},
      {"summary with tab", [](ContentRevision& r) { r.Summary = "a\tb"; }, true},
      {"summary with CR", [](ContentRevision& r) { r.Summary = "a\rb"; }, false},
      {"summary with NUL", [](ContentRevision& r) { r.Summary = std::string("a\0b", 3); }, false},
      {"empty summary", [](ContentRevision& r) { r.Summary = ""; }, true},
      {"summary of 500", [](ContentRevision& r) { r.Summary = std::string(500, 's'); }, true},
      {"summary of 501", [](ContentRevision& r) { r.Summary = std::string(501, 's'); }, false},
      {"empty body", [](ContentRevision& r) { r.Markdown = ""; }, false},
      {"body of 131072", [](ContentRevision& r) { r.Markdown = std::string(131072, 'm'); }, true},
      {"body of 131073", [](ContentRevision& r) { r.Markdown = std::string(131073, 'm'); }, false},
      {"empty metadata", [](ContentRevision& r) { r.MetadataJSON = ""; }, false},
      {"metadata not JSON", [](ContentRevision& r) { r.MetadataJSON = "{"; }, false},
      {"metadata spaced", [](ContentRevision& r) { r.MetadataJSON.insert(1, " "); }, false},
      {"metadata reordered",
       [](ContentRevision& r) { r.MetadataJSON = R"({"topics":["release"],"schema":"ferrolin.news.v1"})"; }, false},
      {"metadata of another kind", [](ContentRevision& r) { r.MetadataJSON = metadataFor("project"); }, false},
      {"metadata over 16384", [](ContentRevision& r) { r.MetadataJSON = std::string(16385, ' '); }, false},
  };
  // Each case mutates a fresh copy of the good draft, so one case's change never leaks into the
  // next.
  for (const auto& c : cases) {
    ContentRevision r = good;
    c.change(r);
    EXPECT_EQ(validContentRevision(r), c.ok) << c.name;
  }

  // The draft starts with the default policy metadata, which is replaced before the first check.
  // The test expects a refund policy to validate only under the slug "refunds", so both "refund"
  // and "terms" are refused.
  ContentRevision refund = draft("item-0002", "policy", "refunds");
  refund.MetadataJSON = metadataFor("policy", "refund");
  EXPECT_TRUE(validContentRevision(refund));
  refund.Slug = "refund";
  EXPECT_FALSE(validContentRevision(refund)) << "a refund policy lives at refunds";
  refund.Slug = "terms";
  EXPECT_FALSE(validContentRevision(refund));
}

// Draft to draft is refused, while republishing is allowed. Archived items can reach published
// only by going through draft. Any unknown state is refused, as source or as target.
TEST(ContentRules, Transitions) {
  struct Case {
    std::string_view from, to;
    bool ok;
  };
  const Case cases[] = {
      {"draft", "draft", false},    {"draft", "published", true},     {"draft", "archived", true},
      {"published", "draft", true}, {"published", "published", true}, {"published", "archived", true},
      {"archived", "draft", true},  {"archived", "published", false}, {"archived", "archived", false},
      {"draft", "deleted", false},  {"deleted", "draft", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validContentTransition(c.from, c.to), c.ok) << c.from << " -> " << c.to;
}

// Produces real SQLite errors on a throwaway in-memory table. Both a duplicate primary key and a
// duplicate UNIQUE value are classified as ErrContentSlugConflict. A NOT NULL failure passes
// through unclassified, and its message stays unchanged.
TEST(ContentRules, UniquenessFailuresAreSlugConflicts) {
  auto conn = base::sqlite::Conn::Open(":memory:", base::sqlite::kOpenReadWrite | base::sqlite::kOpenMemory);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, u TEXT UNIQUE, n INTEGER NOT NULL)"));
  ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES('a', 'x', 1)"));
  // Duplicate primary key 'a', the way a reused content id would fail.
  EXPECT_TRUE(classifyContentWrite(conn->Exec("INSERT INTO t VALUES('a', 'y', 1)").error()).Is(ErrContentSlugConflict));
  // Duplicate value in the UNIQUE column, the way a taken slug would fail.
  EXPECT_TRUE(classifyContentWrite(conn->Exec("INSERT INTO t VALUES('b', 'x', 1)").error()).Is(ErrContentSlugConflict));
  const base::Error notNull = conn->Exec("INSERT INTO t VALUES('c', 'z', NULL)").error();
  EXPECT_FALSE(classifyContentWrite(notNull).Is(ErrContentSlugConflict));
  EXPECT_EQ(classifyContentWrite(notNull).Message(), notNull.Message());
}

class ContentTest : public testing::StoreTest {
 protected:
  // store() dereferences store_, so the store is usable only once SetUp has emplaced the migrated
  // store.
  void SetUp() override { store_.emplace(OpenMigrated()); }
  Store& store() { return *store_; }

  // The counter is pre-incremented, so the first call yields "audit-10001" and the next
  // "audit-10002". No two events in a test share an id, even across rounds that clear the content
  // tables.
  AuditEvent audit(const std::string& contentID, const std::string& action = "content.change") {
    return AuditEvent{"audit-" + std::to_string(10000 + ++audits_),
                      "org-home-01",
                      "user-editor-01",
                      action,
                      "content",
                      contentID,
                      "changed content",
                      At()};
  }

  // The ASSERT only returns from this helper, but it still marks the test failed with the store's
  // error message.
  void create(const ContentRevision& r) {
    auto done = store().CreateContentDraft(kCtx, r, audit(r.ContentID, "content.create"));
    ASSERT_TRUE(done) << done.error().Message();
  }
  // The expected argument is the revision the caller believes is current. A mismatch is how the
  // store detects a concurrent save. CreatedAt is overwritten with At(at), so callers control the
  // revision's time.
  base::Result<void> revise(const std::string& id, std::int64_t expected, ContentRevision r, std::int64_t at = 0) {
    r.CreatedAt = At(at);
    return store().ReviseContent(kCtx, id, expected, r, audit(id, "content.revise"));
  }
  // The publisher and the publication time are passed on every transition. Tests expect them to be
  // kept only on published revisions.
  base::Result<void> move(const std::string& id, std::int64_t expected, std::string_view state, std::int64_t at = 0) {
    return store().TransitionContent(kCtx, id, expected, state, "user-publisher-01", At(at), audit(id));
  }

  // Registers a 10-byte PNG under key(c). The audit resource type is switched to "media", because
  // audit() builds content events.
  void registerMedia(char c) {
    MediaObject m{key(c), "image", "image/png", "a.png", "user-editor-01", 10, 0, 1, 1, At()};
    AuditEvent a = audit(m.Key);
    a.ResourceType = "media";
    ASSERT_TRUE(store().RegisterMedia(kCtx, m, a));
  }

  // Each call opens a fresh raw connection on the store's file, so it sees only committed state. A
  // failed query returns -1 after a failed EXPECT. The helper also serves single-integer reads
  // that are not counts, such as replaced_at.
  std::int64_t count(const std::string& sql) {
    auto conn = RawConn(Path());
    auto n = conn.QueryRow<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql;
    return n ? **n : -1;
  }

  // Returns one state per stored revision, in revision order. Refused writes must therefore leave
  // this list unchanged.
  std::vector<std::string> revisionStates(const std::string& id) {
    auto conn = RawConn(Path());
    auto rows = conn.Query<std::string>(
        "SELECT state FROM ferrolin_content_revisions WHERE content_id = ? ORDER BY revision", id);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }

  // The bodiless listings of a kind, at every limit up to one past the number of items
  // and at the largest, give what the full read gives: the same items in the same order
  // with the same fields, or a failure where it fails.
  void expectListingsAsTheFullRead(std::string_view kind, int items) {
    // Starts with 500, the largest limit the published reads accept, then adds every limit from 1
    // to one past the item count. For example, items=6 gives 500, 1, 2, ..., 7.
    std::vector<int> limits = {500};
    for (int limit = 1; limit <= items + 1; ++limit) limits.push_back(limit);
    for (int limit : limits) {
      SCOPED_TRACE(limit);
      auto full = store().ListPublishedContent(kCtx, kind, limit);
      auto listings = store().ListPublishedListings(kCtx, kind, limit);
      // Both reads must succeed or both must fail. The message shows the failing side's error, or
      // the full read's error when both fail.
      ASSERT_EQ(static_cast<bool>(listings), static_cast<bool>(full))
          << (full ? listings.error().Message() : full.error().Message());
      // When both reads fail there is nothing further to compare at this limit.
      if (!full) continue;
      ASSERT_EQ(listings->size(), full->size());
      for (std::size_t i = 0; i < full->size(); ++i) {
        const ContentRecord& rec = (*full)[i];
        // A listing is the record without its body: id, kind, canonical slug, title, summary,
        // metadata and publication time of the shown revision.
        EXPECT_EQ((*listings)[i],
                  (PublishedListing{rec.ID, rec.Kind, rec.CanonicalSlug, rec.Revision.Title, rec.Revision.Summary,
                                    rec.Revision.MetadataJSON, rec.Revision.PublishedAt}))
            << i;
      }
    }
  }

  std::optional<Store> store_;
  // Counts audit events built so far in this test. audit() uses it to make identifiers.
  int audits_ = 0;
};

// For every kind, draft goes to published, archived and back to draft. Each move writes a new
// revision, so the expected revisions are 1, 2 and 3 and the item ends at revision 4. That makes
// four audit events: one create and three moves.
TEST_F(ContentTest, EveryKindGoesThroughItsLifecycleWithNumberedRevisionsAndOneAuditEach) {
  const std::pair<std::string, std::string> kinds[] = {
      {"news", "launch-day"}, {"writing", "on-boats"}, {"project", "boat"}, {"policy", "terms"}};
  int n = 0;
  for (const auto& [kind, slug] : kinds) {
    SCOPED_TRACE(kind);
    // For example, "item-news-1" for the first kind.
    const std::string id = "item-" + kind + "-" + std::to_string(++n);
    const std::int64_t auditsBefore = count("SELECT COUNT(*) FROM ferrolin_audit_events");
    create(draft(id, kind, slug));
    ASSERT_TRUE(move(id, 1, "published", 10));
    ASSERT_TRUE(move(id, 2, "archived", 20));
    ASSERT_TRUE(move(id, 3, "draft", 30));

    auto rec = store().ContentByID(kCtx, id);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(rec->Kind, kind);
    EXPECT_EQ(rec->State, "draft");
    EXPECT_EQ(rec->CurrentRevision, 4);
    EXPECT_EQ(rec->CanonicalSlug, slug);
    // CreatedAt stays at creation (At()), while UpdatedAt follows the last move at At(30).
    EXPECT_EQ(rec->CreatedAt, At());
    EXPECT_EQ(rec->UpdatedAt, At(30));
    EXPECT_EQ(rec->Revision.Revision, 4);
    EXPECT_EQ(rec->Revision.State, "draft");
    EXPECT_EQ(rec->Revision.Kind, "") << "the record carries the kind";
    EXPECT_EQ(rec->Revision.PublisherUserID, "");
    EXPECT_EQ(rec->Revision.CreatedAt, At(30));
    EXPECT_EQ(revisionStates(id), (std::vector<std::string>{"draft", "published", "archived", "draft"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events") - auditsBefore, 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE resource_id = '" + id + "'"), 4);

    // Only the published revision carries a publisher and a publication time.
    auto lease = store().DB().Acquire(kCtx);
    ASSERT_TRUE(lease);
    auto published = loadContentRevision(kCtx, **lease, id, 2);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->PublisherUserID, "user-publisher-01");
    EXPECT_EQ(published->PublishedAt, At(10));
    EXPECT_EQ(published->Title, "A title");
  }
}

// Creation is expected to ignore the caller's revision, state, publisher and publication time, and
// to store a plain revision-1 draft.
TEST_F(ContentTest, ANewDraftIsRevisionOneWhateverTheCallerSays) {
  ContentRevision r = draft("item-0001", "news", "launch-day");
  r.Revision = 7;
  r.State = "published";
  r.PublisherUserID = "user-publisher-01";
  r.PublishedAt = At();
  create(r);
  auto rec = store().ContentByID(kCtx, "item-0001");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->CurrentRevision, 1);
  EXPECT_EQ(rec->State, "draft");
  EXPECT_EQ(rec->Revision.State, "draft");
  EXPECT_EQ(rec->Revision.PublisherUserID, "");
  EXPECT_EQ(rec->Revision.PublishedAt, base::Time{});
}

// After create (1) the item goes through archive (2), draft (3), publish (4) and republish (5).
// The refused moves write no revision, which the final list of five states confirms. A move still
// expecting 4 after the republish hits a revision conflict, not a rule error.
TEST_F(ContentTest, RefusedTransitionsAndMissingItems) {
  create(draft("item-0001", "news", "launch-day"));
  auto same = move("item-0001", 1, "draft");
  EXPECT_TRUE(same.error().Is(ErrInvalidContent));
  ASSERT_TRUE(move("item-0001", 1, "archived"));
  EXPECT_TRUE(move("item-0001", 2, "published").error().Is(ErrInvalidContent));
  EXPECT_TRUE(move("item-0001", 2, "archived").error().Is(ErrInvalidContent));
  ASSERT_TRUE(move("item-0001", 2, "draft"));
  ASSERT_TRUE(move("item-0001", 3, "published"));
  ASSERT_TRUE(move("item-0001", 4, "published")) << "republishing is allowed";
  EXPECT_TRUE(move("item-0001", 4, "draft").error().Is(ErrContentRevisionConflict));
  EXPECT_TRUE(move("item-9999", 1, "published").error().Is(ErrContentNotFound));
  EXPECT_TRUE(revise("item-9999", 1, draft("item-9999", "news", "x")).error().Is(ErrContentNotFound));
  EXPECT_TRUE(store().ContentByID(kCtx, "item-9999").error().Is(ErrContentNotFound));
  EXPECT_EQ(revisionStates("item-0001"),
            (std::vector<std::string>{"draft", "archived", "draft", "published", "published"}));
}

// The store is closed before any call, so each of these results comes without a usable database.
// Each must still be ErrInvalidContent.
TEST_F(ContentTest, BadInputIsRefusedBeforeAnyStatement) {
  ContentRevision good = draft("item-0001", "news", "launch-day");
  ASSERT_TRUE(store().Close());
  ContentRevision badTitle = good;
  badTitle.Title = "";
  // Audit events that fail the checks: wrong item, wrong resource type, empty summary, an action
  // of 129 characters, and a resource type of 65 characters.
  AuditEvent otherItem = audit("item-0002");
  AuditEvent otherType = audit("item-0001");
  otherType.ResourceType = "media";
  AuditEvent noSummary = audit("item-0001");
  noSummary.Summary = "";
  AuditEvent longAction = audit("item-0001");
  longAction.Action = std::string(129, 'a');
  AuditEvent longType = audit("item-0001");
  longType.ResourceType = std::string(65, 't');
  ContentRevision tooManyKeys = good;
  tooManyKeys.MediaKeys.assign(65, key('a'));
  ContentRevision upperKey = good;
  upperKey.MediaKeys = {key('A')};

  // The audit() calls inside this list still advance the counter, which does not matter because
  // nothing is written.
  std::vector<base::Result<void>> results = {
      store().CreateContentDraft(kCtx, badTitle, audit("item-0001")),
      store().CreateContentDraft(kCtx, good, otherItem),
      store().CreateContentDraft(kCtx, good, otherType),
      store().CreateContentDraft(kCtx, good, noSummary),
      store().CreateContentDraft(kCtx, good, longAction),
      store().CreateContentDraft(kCtx, good, longType),
      store().CreateContentDraft(kCtx, tooManyKeys, audit("item-0001")),
      store().CreateContentDraft(kCtx, upperKey, audit("item-0001")),
      store().ReviseContent(kCtx, "item-0001", 1, badTitle, audit("item-0001")),
      store().ReviseContent(kCtx, "item-0001", 0, good, audit("item-0001")),
      store().ReviseContent(kCtx, "bad id", 1, good, audit("bad id")),
      store().ReviseContent(kCtx, "item-0001", 1, good, noSummary),
      store().ReviseContent(kCtx, "item-0001", 1, tooManyKeys, audit("item-0001")),
      store().TransitionContent(kCtx, "item-0001", 1, "deleted", "user-publisher-01", At(), audit("item-0001")),
      store().TransitionContent(kCtx, "item-0001", 1, "published", "pub", At(), audit("item-0001")),
      store().TransitionContent(kCtx, "item-0001", 1, "published", "user-publisher-01", {}, audit("item-0001")),
      store().TransitionContent(kCtx, "item-0001", 0, "published", "user-publisher-01", At(), audit("item-0001")),
      store().TransitionContent(kCtx, "item-0001", 1, "published", "user-publisher-01", At(), longType),
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_TRUE(results[i].error().Is(ErrInvalidContent)) << i << ": " << results[i].error().Message();
  }
  // Reads with out-of-range arguments: a short id, ListContent limits outside 1..200, published
  // limits of 0 or 501, the unknown kind "essay", an upper-case slug, and revision 0.
  std::vector<base::Error> reads = {
      store().ContentByID(kCtx, "short").error(),
      store().ListContent(kCtx, 0).error(),
      store().ListContent(kCtx, 201).error(),
      store().ListPublishedContent(kCtx, "essay", 10).error(),
      store().ListPublishedContent(kCtx, "news", 501).error(),
      store().ListPublishedListings(kCtx, "essay", 10).error(),
      store().ListPublishedListings(kCtx, "news", 0).error(),
      store().ListPublishedListings(kCtx, "news", 501).error(),
      store().PublishedContent(kCtx, "essay", "a").error(),
      store().PublishedContent(kCtx, "news", "A").error(),
      store().PublishedContentRevision(kCtx, "news", "a", 0).error(),
  };
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_TRUE(reads[i].Is(ErrInvalidContent)) << i;
}

// Slugs are unique only within a kind: a writing item may reuse a news slug. Reusing item-0001's
// id also reports a slug conflict, as the classification test shows for duplicate keys. An item
// may revise while keeping its own slug.
TEST_F(ContentTest, SlugsAreUniquePerKindAcrossItemsAndHistories) {
  create(draft("item-0001", "news", "launch-day"));
  // Another kind is another namespace.
  create(draft("item-0002", "writing", "launch-day"));

  auto taken = store().CreateContentDraft(kCtx, draft("item-0003", "news", "launch-day"), audit("item-0003"));
  EXPECT_TRUE(taken.error().Is(ErrContentSlugConflict));
  auto sameID = store().CreateContentDraft(kCtx, draft("item-0001", "news", "other"), audit("item-0001"));
  EXPECT_TRUE(sameID.error().Is(ErrContentSlugConflict)) << sameID.error().Message();
  // Revising item-0002 with its own slug is not a conflict.
  EXPECT_TRUE(revise("item-0002", 1, draft("", "writing", "launch-day")));

  // item-0001 moves to a new slug: its old one goes into its history and stays its own.
  ASSERT_TRUE(move("item-0001", 1, "published"));
  // item-0001 goes draft 1, published 2, draft 3 under launch-week, then published 4 at time 60.
  // That publication moves launch-day into its history.
  ASSERT_TRUE(revise("item-0001", 2, draft("", "news", "launch-week")));
  ASSERT_TRUE(move("item-0001", 3, "published", 60));
  create(draft("item-0004", "news", "other-news"));
  // item-0004 may not take launch-day, because item-0001's history still owns it.
  auto history = revise("item-0004", 1, draft("", "news", "launch-day"));
  EXPECT_TRUE(history.error().Is(ErrContentSlugConflict));

  // A slug that only a pending draft asks for is not reserved: another item may take it,
  // and then the draft cannot be published.
  ASSERT_TRUE(move("item-0004", 1, "published"));
  ASSERT_TRUE(revise("item-0004", 2, draft("", "news", "fresh-slug")));
  create(draft("item-0005", "news", "unrelated"));
  ASSERT_TRUE(revise("item-0005", 1, draft("", "news", "fresh-slug")));
  EXPECT_TRUE(move("item-0004", 3, "published").error().Is(ErrContentSlugConflict));
  EXPECT_EQ(store().ContentByID(kCtx, "item-0004")->CanonicalSlug, "other-news");
}

// Revision 2 is published at time 10. Revision 3, a draft at time 20, renames the slug to
// launch-week. Until revision 4 is published, the public read by launch-day shows revision 2 and
// launch-week is not found.
TEST_F(ContentTest, PublishedItemKeepsItsAddressUntilPublishedAgain) {
  create(draft("item-0001", "news", "launch-day"));
  ASSERT_TRUE(move("item-0001", 1, "published", 10));
  ContentRevision renamed = draft("", "news", "launch-week");
  renamed.Title = "Renamed";
  ASSERT_TRUE(revise("item-0001", 2, renamed, 20));

  auto before = store().PublishedContent(kCtx, "news", "launch-day");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->CanonicalSlug, "launch-day");
  EXPECT_EQ(before->CurrentRevision, 3);
  EXPECT_EQ(before->Revision.Revision, 2) << "the pending draft is not public";
  EXPECT_EQ(before->Revision.Title, "A title");
  EXPECT_EQ(before->RedirectedFrom, "");
  EXPECT_TRUE(store().PublishedContent(kCtx, "news", "launch-week").error().Is(ErrContentNotFound));

  // After publication, launch-week serves revision 4 directly. launch-day still finds the item,
  // reporting the slug it came through in RedirectedFrom.
  ASSERT_TRUE(move("item-0001", 3, "published", 30));
  auto moved = store().PublishedContent(kCtx, "news", "launch-week");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Revision.Revision, 4);
  EXPECT_EQ(moved->Revision.Title, "Renamed");
  EXPECT_EQ(moved->RedirectedFrom, "");
  auto old = store().PublishedContent(kCtx, "news", "launch-day");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ID, "item-0001");
  EXPECT_EQ(old->CanonicalSlug, "launch-week");
  EXPECT_EQ(old->RedirectedFrom, "launch-day");
  // The history row's replaced_at is the publication time of the revision that replaced the slug
  // (time 30), not the time of the draft that asked for it.
  EXPECT_EQ(count("SELECT replaced_at FROM ferrolin_slug_history WHERE slug = 'launch-day'"),
            base::timefmt::UnixSeconds(At(30)));

  // Back to the first slug: it leaves the history, the slug it leaves enters it.
  ASSERT_TRUE(revise("item-0001", 4, draft("", "news", "launch-day"), 40));
  ASSERT_TRUE(move("item-0001", 5, "published", 50));
  // Revision 5 at time 40 asks for launch-day back, and revision 6 publishes it at time 50. Only
  // launch-week should remain in the history.
  auto conn = RawConn(Path());
  auto rows = conn.Query<std::string>("SELECT slug FROM ferrolin_slug_history ORDER BY slug");
  EXPECT_THAT(*rows, ElementsAre("launch-week"));
  EXPECT_EQ(store().PublishedContent(kCtx, "news", "launch-week")->RedirectedFrom, "launch-week");

  // Unpublishing keeps the slug but hides the item, through its history too.
  ASSERT_TRUE(move("item-0001", 6, "draft", 60));
  // The draft at time 60 is revision 7, and it hides the item under both its current and its
  // former slug.
  EXPECT_TRUE(store().PublishedContent(kCtx, "news", "launch-day").error().Is(ErrContentNotFound));
  EXPECT_TRUE(store().PublishedContent(kCtx, "news", "launch-week").error().Is(ErrContentNotFound));
  EXPECT_EQ(store().ContentByID(kCtx, "item-0001")->CanonicalSlug, "launch-day");
}

// Revisions of item-0001: 1 old-name, 2 published, 3 new-name, 4 published. item-0002 goes 1
// second, 2 third, 3 fourth, and the refused rename to old-name adds nothing.
TEST_F(ContentTest, PublishingAnotherItemsHistorySlugIsAConflict) {
  create(draft("item-0001", "news", "old-name"));
  ASSERT_TRUE(move("item-0001", 1, "published"));
  ASSERT_TRUE(revise("item-0001", 2, draft("", "news", "new-name")));
  // item-0002 asks for a slug nobody holds yet as a draft...
  create(draft("item-0002", "news", "second"));
  // This draft's slug is never published. It only ensures that item-0002 has a pending draft.
  ASSERT_TRUE(revise("item-0002", 1, draft("", "news", "third")));
  // ...then item-0001 is published under new-name, putting old-name into its history.
  ASSERT_TRUE(move("item-0001", 3, "published"));
  ASSERT_TRUE(revise("item-0002", 2, draft("", "news", "fourth")));
  // A draft of item-0002 cannot even ask for old-name...
  EXPECT_TRUE(revise("item-0002", 3, draft("", "news", "old-name")).error().Is(ErrContentSlugConflict));
  // ...and a revision that asked for it before it was taken cannot be published.
  {
    // Rewrites item-0002's draft revision 3 to old-name behind the store, simulating a draft that
    // asked for the slug before it entered the history.
    auto conn = RawConn(Path());
    testing::ExecAll(conn, {"UPDATE ferrolin_content_revisions SET slug = 'old-name' WHERE content_id = 'item-0002' "
                            "AND revision = 3"});
  }
  auto published = move("item-0002", 3, "published");
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().Is(ErrContentSlugConflict));
  // The refused publish would have written revision 4, so the current revision stays at 3.
  EXPECT_EQ(store().ContentByID(kCtx, "item-0002")->CurrentRevision, 3);
}

// The first save moves the item from revision 1 to 2. A second save still based on 1 gets a
// conflict instead of overwriting.
TEST_F(ContentTest, TwoSavesFromOneRevisionGiveOneConflict) {
  create(draft("item-0001", "news", "launch-day"));
  ASSERT_TRUE(revise("item-0001", 1, draft("", "news", "launch-day")));
  auto second = revise("item-0001", 1, draft("", "news", "launch-day"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrContentRevisionConflict));
  EXPECT_EQ(store().ContentByID(kCtx, "item-0001")->CurrentRevision, 2);
}

// Two processes writing one item at once: one wins, the other gets a conflict, and the
// item holds exactly the winner's revision.
TEST_F(ContentTest, TwoStoresWritingOneItemAtOnceNeverMerge) {
  // other is a second store opened on the same database file.
  create(draft("item-0001", "news", "launch-day"));
  auto other = Open(Path());
  ASSERT_TRUE(other);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t expected = store().ContentByID(kCtx, "item-0001")->CurrentRevision;
    ContentRevision a = draft("", "news", "launch-day");
    a.Title = "Title from A " + std::to_string(round);
    ContentRevision b = a;
    b.Title = "Title from B " + std::to_string(round);
    const AuditEvent auditA = audit("item-0001");
    const AuditEvent auditB = audit("item-0001");
    // Each result is filled by its thread. The jthreads join when the block ends, so both are set
    // before they are read.
    std::optional<base::Result<void>> ra, rb;
    {
      std::jthread ta([&] { ra = store().ReviseContent(kCtx, "item-0001", expected, a, auditA); });
      std::jthread tb([&] { rb = other->ReviseContent(kCtx, "item-0001", expected, b, auditB); });
    }
    // Exactly one of the two saves succeeds.
    ASSERT_NE(static_cast<bool>(*ra), static_cast<bool>(*rb));
    // Picks whichever of the two saves failed.
    const base::Result<void>& lost = *ra ? *rb : *ra;
    EXPECT_TRUE(lost.error().Is(ErrContentRevisionConflict)) << lost.error().Message();
    auto rec = store().ContentByID(kCtx, "item-0001");
    EXPECT_EQ(rec->CurrentRevision, expected + 1);
    EXPECT_EQ(rec->Revision.Title, (*ra ? a : b).Title);
    // The loser's audit event was rolled back with its revision.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE id = '" + (*ra ? auditB : auditA).ID + "'"), 0);
  }
  // One revision from the create plus one winner in each of the five rounds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_content_revisions"), 6);
}

// A trigger aborts every insert into the audit table. The dump is taken after the trigger exists,
// so the before and after dumps differ only if a content write survived.
TEST_F(ContentTest, AFailingAuditInsertRollsEveryWriteBack) {
  create(draft("item-0001", "news", "launch-day"));
  {
    auto conn = RawConn(Path());
    testing::ExecAll(conn, {"CREATE TRIGGER refuse_audit BEFORE INSERT ON ferrolin_audit_events BEGIN "
                            "SELECT RAISE(ABORT, 'audit refused'); END"});
  }
  const std::string before = [&] {
    auto conn = RawConn(Path());
    return testing::Dump(conn);
  }();
  std::vector<base::Result<void>> results = {
      store().CreateContentDraft(kCtx, draft("item-0002", "news", "second"), audit("item-0002")),
      revise("item-0001", 1, draft("", "news", "renamed")),
      move("item-0001", 1, "published"),
  };
  // Create, revise and publish must each fail with the trigger's message.
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("audit refused"));
  }
  auto conn = RawConn(Path());
  // An identical dump shows that the content writes in each transaction were rolled back with the
  // refused audit insert.
  EXPECT_EQ(testing::Dump(conn), before);
}

// The duplicated key 'a' is stored once, so revision 1 gets two reference rows.
TEST_F(ContentTest, MediaReferencesAreCheckedWrittenOnceAndCarriedForward) {
  registerMedia('a');
  registerMedia('b');
  ContentRevision r = draft("item-0001", "news", "launch-day");
  r.MediaKeys = {key('a'), key('b'), key('a')};
  create(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_media_references WHERE revision = 1"), 2);

  // Key 'c' was never registered. The whole revision is refused with ErrMediaNotFound, so the
  // current revision and the reference rows stay as they were.
  ContentRevision unknown = draft("", "news", "launch-day");
  unknown.MediaKeys = {key('a'), key('c')};
  auto missing = revise("item-0001", 1, unknown);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrMediaNotFound));
  EXPECT_EQ(store().ContentByID(kCtx, "item-0001")->CurrentRevision, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_media_references"), 2);

  // Sixty-four keys alternating 'a' and 'b' are accepted. The refused list earlier had sixty-five.
  ContentRevision sixtyFour = draft("", "news", "launch-day");
  for (int i = 0; i < 64; ++i) sixtyFour.MediaKeys.push_back(i % 2 == 0 ? key('a') : key('b'));
  ASSERT_TRUE(revise("item-0001", 1, sixtyFour));

  // Publishing writes revision 3, and the references of revision 2 are copied onto it with the
  // publication time 90 as created_at.
  ASSERT_TRUE(move("item-0001", 2, "published", 90));
  auto conn = RawConn(Path());
  auto copied = conn.Query<std::string, std::int64_t>(
      "SELECT object_key, created_at FROM ferrolin_media_references WHERE revision = 3 ORDER BY object_key");
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied,
            (std::vector<std::tuple<std::string, std::int64_t>>{{key('a'), base::timefmt::UnixSeconds(At(90))},
                                                                {key('b'), base::timefmt::UnixSeconds(At(90))}}));
  EXPECT_TRUE(*store().MediaPublic(kCtx, key('a')));
  // Key 'a' is referenced once each by revisions 1, 2 and 3.
  EXPECT_EQ(store().MediaByKey(kCtx, key('a'))->ReferenceCount, 3);

  // Called directly, the reference writer refuses what the pre-checks refuse.
  auto lease = store().DB().Acquire(kCtx);
  // The transaction is begun by hand on the leased connection and rolled back at the end, so these
  // refused calls leave nothing behind.
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->Exec("BEGIN IMMEDIATE"));
  base::sqlite::Tx tx(**lease);
  // Sixty-five keys are refused by the writer itself, not only by the store's pre-checks.
  EXPECT_TRUE(insertMediaReferences(kCtx, tx, "item-0001", 3, std::vector<std::string>(65, key('a')), At())
                  .error()
                  .Is(ErrInvalidContent));
  EXPECT_TRUE(insertMediaReferences(kCtx, tx, "item-0001", 3, {key('A')}, At()).error().Is(ErrInvalidContent));
  ASSERT_TRUE((*lease)->Exec("ROLLBACK"));
}

// Four news drafts and one project draft. Items 0001, 0002, 0003 and 0005 are published at times
// 100, 300, 200 and 400. item-0002 then gets a pending draft at 500, and item-0003 is archived at
// 600.
TEST_F(ContentTest, ListsAndPublicReads) {
  for (const auto& [id, slug] : std::vector<std::pair<std::string, std::string>>{
           {"item-0001", "first"}, {"item-0002", "second"}, {"item-0003", "third"}, {"item-0004", "fourth"}}) {
    create(draft(id, "news", slug));
  }
  create(draft("item-0005", "project", "boat"));
  ASSERT_TRUE(move("item-0001", 1, "published", 100));
  ASSERT_TRUE(move("item-0002", 1, "published", 300));
  ASSERT_TRUE(move("item-0003", 1, "published", 200));
  ASSERT_TRUE(move("item-0005", 1, "published", 400));
  // A pending draft on item-0002 and item-0003 archived.
  ContentRevision pending = draft("", "news", "second");
  // The pending draft's title differs, so the published list can be seen to ignore it.
  pending.Title = "Pending";
  ASSERT_TRUE(revise("item-0002", 2, pending, 500));
  ASSERT_TRUE(move("item-0003", 2, "archived", 600));

  auto news = store().ListPublishedContent(kCtx, "news", 500);
  ASSERT_TRUE(news) << news.error().Message();
  std::vector<std::string> ids;
  for (const auto& rec : *news) ids.push_back(rec.ID);
  // Newest publication first: item-0002 (300) before item-0001 (100). item-0003 is archived,
  // item-0004 never published, and item-0005 is a project.
  EXPECT_THAT(ids, ElementsAre("item-0002", "item-0001"));
  // The list shows published revision 2 while the item's current revision is the pending draft 3.
  // Unlike ContentByID, this read fills in Revision.Kind.
  EXPECT_EQ((*news)[0].Revision.Revision, 2);
  EXPECT_EQ((*news)[0].Revision.Title, "A title");
  EXPECT_EQ((*news)[0].Revision.Kind, "news");
  EXPECT_EQ((*news)[0].CurrentRevision, 3);
  EXPECT_EQ(store().ListPublishedContent(kCtx, "news", 1)->size(), 1u);

  // The bodiless listings: the same items in the same order, with the fields a list shows
  // taken from the latest published revision, not from the pending draft.
  auto listings = store().ListPublishedListings(kCtx, "news", 500);
  ASSERT_TRUE(listings) << listings.error().Message();
  ASSERT_EQ(listings->size(), news->size());
  for (std::size_t i = 0; i < news->size(); ++i) {
    const ContentRecord& rec = (*news)[i];
    EXPECT_EQ((*listings)[i],
              (PublishedListing{rec.ID, rec.Kind, rec.CanonicalSlug, rec.Revision.Title, rec.Revision.Summary,
                                rec.Revision.MetadataJSON, rec.Revision.PublishedAt}))
        << i;
  }
  EXPECT_EQ(store().ListPublishedListings(kCtx, "news", 1)->size(), 1u);
  EXPECT_EQ(store().ListPublishedListings(kCtx, "project", 500)->front().CanonicalSlug, "boat");

  auto all = store().ListContent(kCtx, 200);
  ASSERT_TRUE(all);
  ids.clear();
  for (const auto& rec : *all) ids.push_back(rec.ID);
  // Every item, ordered by last change: 0003 at 600, 0002 at 500, 0005 at 400, 0001 at 100, then
  // 0004 last changed at creation. Each shows its current revision, pending or archived.
  EXPECT_THAT(ids, ElementsAre("item-0003", "item-0002", "item-0005", "item-0001", "item-0004"));
  EXPECT_EQ((*all)[1].Revision.Title, "Pending");
  EXPECT_EQ((*all)[1].Revision.Kind, "news");
  EXPECT_EQ((*all)[0].Revision.State, "archived");
  EXPECT_EQ(store().ListContent(kCtx, 2)->size(), 2u);

  // Archived, never published, and a slug that exists only under another kind.
  EXPECT_TRUE(store().PublishedContent(kCtx, "news", "third").error().Is(ErrContentNotFound));
  EXPECT_TRUE(store().PublishedContent(kCtx, "news", "fourth").error().Is(ErrContentNotFound));
  EXPECT_TRUE(store().PublishedContent(kCtx, "news", "boat").error().Is(ErrContentNotFound));
  EXPECT_EQ(store().PublishedContent(kCtx, "project", "boat")->ID, "item-0005");
}

// Which revision a list shows when an item has many: the newest published one, whatever
// lies above it (drafts, an archived one that hides the item) or below it (older published
// revisions); items published at the same second keep their identifier order; items of
// the other kinds never mix in.
TEST_F(ContentTest, ListsShowEachItemsLatestPublishedRevision) {
  // Builds a writing revision with the given slug and title, for revisions whose title must
  // identify them.
  auto titled = [](std::string slug, std::string title) {
    ContentRevision r = draft("", "writing", std::move(slug));
    r.Title = std::move(title);
    return r;
  };
  // item-0001: published twice, then a pending draft above the second edition.
  create(draft("item-0001", "writing", "editions"));
  // item-0001 revisions: 2 published at 100, 4 published at 120, 5 a pending draft. The list
  // should show revision 4.
  ASSERT_TRUE(move("item-0001", 1, "published", 100));
  ASSERT_TRUE(revise("item-0001", 2, titled("editions", "Second edition"), 110));
  ASSERT_TRUE(move("item-0001", 3, "published", 120));
  ASSERT_TRUE(revise("item-0001", 4, titled("editions", "Pending"), 130));
  // item-0002 and item-0003: published at the same second as each other.
  create(draft("item-0003", "writing", "tie-b"));
  // item-0003 is created and published first, yet item-0002 sorts ahead of it at the shared time
  // 200 because of identifier order.
  create(draft("item-0002", "writing", "tie-a"));
  ASSERT_TRUE(move("item-0003", 1, "published", 200));
  ASSERT_TRUE(move("item-0002", 1, "published", 200));
  // item-0004: published, then taken back to draft: not listed.
  create(draft("item-0004", "writing", "withdrawn"));
  // The draft at 310 is revision 3 and hides the item.
  ASSERT_TRUE(move("item-0004", 1, "published", 300));
  ASSERT_TRUE(move("item-0004", 2, "draft", 310));
  // item-0005: published, then archived: not listed.
  create(draft("item-0005", "writing", "archived"));
  ASSERT_TRUE(move("item-0005", 1, "published", 400));
  ASSERT_TRUE(move("item-0005", 2, "archived", 410));
  // item-0006: republished after a draft without changes: the later publication counts.
  create(draft("item-0006", "writing", "republished"));
  // Published at 50 as revision 2 and again at 150 as revision 4. The list takes 150, so the item
  // sorts between the tie at 200 and item-0001 at 120.
  ASSERT_TRUE(move("item-0006", 1, "published", 50));
  ASSERT_TRUE(revise("item-0006", 2, titled("republished", "Republished"), 60));
  ASSERT_TRUE(move("item-0006", 3, "published", 150));
  // Never published, and items of other kinds.
  create(draft("item-0007", "writing", "unpublished"));
  // Published news and policy items must not appear in the writing list.
  create(draft("item-0008", "news", "other-kind"));
  ASSERT_TRUE(move("item-0008", 1, "published", 500));
  create(draft("item-0009", "policy", "terms"));
  ASSERT_TRUE(move("item-0009", 1, "published", 600));

  struct Want {
    std::string id, title;
    std::int64_t revision, publishedAt;
  };
  // Expected order, newest publication first, with ties by identifier.
  const std::vector<Want> want = {
      {"item-0002", "A title", 2, 200},
      {"item-0003", "A title", 2, 200},
      {"item-0006", "Republished", 4, 150},
      {"item-0001", "Second edition", 4, 120},
  };
  auto full = store().ListPublishedContent(kCtx, "writing", 500);
  auto listings = store().ListPublishedListings(kCtx, "writing", 500);
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_TRUE(listings) << listings.error().Message();
  ASSERT_EQ(full->size(), want.size());
  ASSERT_EQ(listings->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const ContentRecord& rec = (*full)[i];
    EXPECT_EQ(rec.ID, want[i].id) << i;
    EXPECT_EQ(rec.Revision.Revision, want[i].revision) << i;
    EXPECT_EQ(rec.Revision.Title, want[i].title) << i;
    EXPECT_EQ(rec.Revision.PublishedAt, At(want[i].publishedAt)) << i;
    EXPECT_EQ((*listings)[i],
              (PublishedListing{rec.ID, rec.Kind, rec.CanonicalSlug, rec.Revision.Title, rec.Revision.Summary,
                                rec.Revision.MetadataJSON, rec.Revision.PublishedAt}))
        << i;
  }
  // The limit cuts the same ordered list.
  auto two = store().ListPublishedListings(kCtx, "writing", 2);
  // A limit of 2 keeps the first two items of the full order, both from the tie at 200.
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].ID, "item-0002");
  EXPECT_EQ((*two)[1].ID, "item-0003");
  // The single public read agrees with the lists.
  EXPECT_EQ(store().PublishedContent(kCtx, "writing", "editions")->Revision.Title, "Second edition");
  // The item drafted after its publication is not found by slug either.
  EXPECT_TRUE(store().PublishedContent(kCtx, "writing", "withdrawn").error().Is(ErrContentNotFound));
}

// Many items with a draft pending after their published revision, republished items and
// publication times shared by two items, cut at every limit, also limits far below the
// number of items.
TEST_F(ContentTest, ListingsAgreeWithTheFullReadAtEveryLimit) {
  // Item i is first published at 100 + (i/2)*10, so items 0 and 1 share 100, 2 and 3 share 110,
  // and so on up to item 12 at 160.
  constexpr int kItems = 13;
  for (int i = 0; i < kItems; ++i) {
    const std::string id = "item-" + std::to_string(1000 + i);
    const std::string slug = "note-" + std::to_string(i);
    create(draft(id, "news", slug));
    ASSERT_TRUE(move(id, 1, "published", 100 + (i / 2) * 10));
    std::int64_t current = 2;
    // Items 0, 4, 8 and 12 get a second edition published at 310 - i (310, 306, 302, 298), which
    // moves them ahead of every first publication.
    if (i % 4 == 0) {
      ContentRevision edition = draft("", "news", slug);
      edition.Title = "Second edition " + std::to_string(i);
      ASSERT_TRUE(revise(id, 2, edition, 300));
      ASSERT_TRUE(move(id, 3, "published", 310 - i));
      current = 4;
    }
    // Items 0, 3, 6, 9 and 12 end with a pending draft at 400 above their published revision.
    if (i % 3 == 0) {
      ContentRevision pending = draft("", "news", slug);
      pending.Title = "Pending";
      ASSERT_TRUE(revise(id, current, pending, 400));
    }
  }
  // item-1005 had neither edition nor pending draft, so its current revision is 2. The draft at
  // 500 removes it from the lists.
  ASSERT_TRUE(move("item-1005", 2, "draft", 500));
  // Compares at limit 500 and at every limit from 1 to 14.
  expectListingsAsTheFullRead("news", kItems);
}

// Rows written behind the store's back that break its own rules are listed as the join over
// each item's latest published revision lists them, also in the order of values of other
// types than the columns declare; a value that cannot be read fails the list only at the
// limits that show it. The read of one item by its slug takes the same revision, and fails
// for the item whose values cannot be read. One damage at a time, among healthy items.
TEST_F(ContentTest, PublicReadsOfADamagedStoreAgreeWithTheFullRead) {
  // Valid writing metadata and time 104 as Unix seconds, used to insert a whole item by hand.
  const std::string meta = metadataFor("writing");
  const std::string time104 = std::to_string(base::timefmt::UnixSeconds(At(104)));
  struct Case {
    const char* name;
    std::vector<std::string> damage;
    // For example, 4 means the list still reads at limit 4 and fails at limit 5.
    int shownWithout;             // the largest limit that does not show an unreadable value; 0 when none is
    std::string unreadable = "";  // the slug of the item whose read fails
  };
  // Base state for every case: items 2000 to 2004 first published at 100 to 104, and item-2000
  // republished as revision 4 at 210. In newest-first order, the 1.5 publication time sorts below
  // the integer times, so item-2003 comes fifth and limit 4 still reads.
  const std::vector<Case> cases = {
      {"revisions above the current one",
       {"UPDATE ferrolin_content SET current_revision = 2 WHERE id = 'item-2000'"},
       0},
      {"no revision from the current one up",
       {"UPDATE ferrolin_content SET current_revision = 9 WHERE id = 'item-2001'"},
       0},
      {"no publication time",
       {"UPDATE ferrolin_content_revisions SET published_at = NULL WHERE content_id = 'item-2002' AND revision = 2"},
       0},
      {"a publication time that is not an integer",
       {"UPDATE ferrolin_content_revisions SET published_at = 1.5 WHERE content_id = 'item-2003' AND revision = 2"},
       4,
       "essay-3"},
      {"metadata that is not text",
       {"UPDATE ferrolin_content_revisions SET metadata_json = 7 WHERE content_id = 'item-2000' AND revision = 4"},
       0,
       "essay-0"},
      {"metadata that is not text above the current revision",
       {"UPDATE ferrolin_content SET current_revision = 2 WHERE id = 'item-2000'",
        "UPDATE ferrolin_content_revisions SET metadata_json = 7 WHERE content_id = 'item-2000' AND revision = 4"},
       0,
       "essay-0"},
      {"an identifier stored as a blob, published at the same second as item-2004",
       {"INSERT INTO ferrolin_content VALUES(X'6974656D2D31393939', 'writing', 'blob-essay', 1, 'published', 1, 1)",
        "INSERT INTO ferrolin_content_revisions VALUES(X'6974656D2D31393939', 1, 'blob-essay', 'Blob', '', 'Body.', '" +
            meta + "', 'published', 'user-author-01', 'user-publisher-01', 1, " + time104 + ")"},
       0},
  };
  // Each case starts from empty content tables, filled through the store and then damaged. Audit
  // rows are not cleared, but the audit counter keeps their identifiers distinct.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn(Path());
    // Child tables are emptied before the content table they refer to.
    testing::ExecAll(conn, {"DELETE FROM ferrolin_media_references", "DELETE FROM ferrolin_slug_history",
                            "DELETE FROM ferrolin_content_revisions", "DELETE FROM ferrolin_content"});
    for (int i = 0; i < 5; ++i) {
      const std::string id = "item-" + std::to_string(2000 + i);
      create(draft(id, "writing", "essay-" + std::to_string(i)));
      ASSERT_TRUE(move(id, 1, "published", 100 + i));
    }
    // item-2000 has a second edition, published after everything else.
    ContentRevision edition = draft("", "writing", "essay-0");
    // Revision 3 is this edition and revision 4 publishes it.
    edition.Title = "Second edition";
    ASSERT_TRUE(revise("item-2000", 2, edition, 200));
    ASSERT_TRUE(move("item-2000", 3, "published", 210));
    // The damage is applied through the raw connection after the healthy writes, bypassing the
    // store's checks.
    testing::ExecAll(conn, c.damage);
    // Six limits beyond 500 cover every position, including the hand-inserted blob item.
    expectListingsAsTheFullRead("writing", 6);
    // Where a value is unreadable, the listing must read at the largest limit that stops short of
    // it and fail one past it.
    if (c.shownWithout > 0) {
      EXPECT_TRUE(store().ListPublishedListings(kCtx, "writing", c.shownWithout));
      EXPECT_FALSE(store().ListPublishedListings(kCtx, "writing", c.shownWithout + 1));
    }
    // The read by slug: the full read's record (whose revision carries the kind, which this
    // read leaves empty), or a failure for the unreadable item alone.
    auto full = store().ListPublishedContent(kCtx, "writing", c.shownWithout > 0 ? c.shownWithout : 500);
    // The full read succeeds unless an unreadable value falls within its limit. With no safe limit
    // it fails, and the loop below sees no records.
    ASSERT_EQ(static_cast<bool>(full), c.unreadable.empty() || c.shownWithout > 0);
    for (ContentRecord want : full ? *full : std::vector<ContentRecord>{}) {
      auto got = store().PublishedContent(kCtx, "writing", want.CanonicalSlug);
      ASSERT_TRUE(got) << want.CanonicalSlug << ": " << got.error().Message();
      // The read by slug leaves Revision.Kind empty, so the expected record is cleared before
      // comparing.
      want.Revision.Kind.clear();
      EXPECT_EQ(*got, want) << want.CanonicalSlug;
    }
    if (!c.unreadable.empty()) {
      EXPECT_FALSE(store().PublishedContent(kCtx, "writing", c.unreadable));
    }
  }
}

// Revisions: 1 draft old-name, 2 published at 10, 3 draft new-name at 20, 4 published at 30.
TEST_F(ContentTest, PublishedRevisionsAnswerOnlyUnderTheirOwnSlug) {
  create(draft("item-0001", "news", "old-name"));
  ASSERT_TRUE(move("item-0001", 1, "published", 10));
  ASSERT_TRUE(revise("item-0001", 2, draft("", "news", "new-name"), 20));
  ASSERT_TRUE(move("item-0001", 3, "published", 30));

  auto current = store().PublishedContentRevision(kCtx, "news", "new-name", 4);
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(current->Revision.Revision, 4);
  // This read fills in the revision's kind, unlike the read of the current record by id.
  EXPECT_EQ(current->Revision.Kind, "news");
  EXPECT_EQ(current->RedirectedFrom, "");
  struct Case {
    const char* slug;
    std::int64_t revision;
  };
  // Each case must be not found: a revision published under another slug, the former slug, a
  // draft, a revision that does not exist, and an unknown slug.
  const Case notFound[] = {
      {"new-name", 2},  // published, but under the former slug
      {"old-name", 2},  // the history is not consulted
      {"new-name", 3},  // a draft
      {"new-name", 5},  // no such revision
      {"nobody", 1},
  };
  for (const auto& c : notFound) {
    auto r = store().PublishedContentRevision(kCtx, "news", c.slug, c.revision);
    ASSERT_FALSE(r) << c.slug << " " << c.revision;
    EXPECT_TRUE(r.error().Is(ErrContentNotFound)) << c.slug << " " << c.revision;
  }
  // A stored revision that no longer passes the rules is not shown.
  auto conn = RawConn(Path());
  // A space inside the metadata makes it differ from the encoder's exact output, which the rules
  // refuse. The stored revision is then reported as not found rather than shown.
  testing::ExecAll(conn, {"UPDATE ferrolin_content_revisions SET metadata_json = '{ }' WHERE revision = 4"});
  EXPECT_TRUE(store().PublishedContentRevision(kCtx, "news", "new-name", 4).error().Is(ErrContentNotFound));
}

}  // namespace
}  // namespace tavermoss::persistence
