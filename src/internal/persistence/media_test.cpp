/*
 * Tests the media registry and the audit rules it depends on. Table-driven tests pin the inclusive
 * bounds of validAudit and validMediaObject by changing one field of a valid value per case. The
 * MediaTest cases run against a freshly migrated store file and cover a full round trip, refusal
 * of invalid input before the database, idempotent re-registration, rollback when the audit write
 * fails, list order and limit, and the publication rule of MediaPublic. The item helper writes
 * content rows through a raw connection, so publication states can be arranged without the content
 * API.
 */
#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "internal/persistence/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavermoss::persistence {
namespace {

using testing::At;
using testing::kCtx;
using testing::RawConn;

// Organization, actor, action, summary and time are fixed. Callers choose the ID, resource type
// and resource ID so the event can match or mismatch the media object.
AuditEvent audit(std::string id, std::string type, std::string resource) {
  return AuditEvent{std::move(id),   "org-home-01",       "user-editor-01",    "media.register",
                    std::move(type), std::move(resource), "registered a file", At()};
}

// A valid PNG image with positive size and nonzero dimensions; each case departs from it in one
// field.
MediaObject image(std::string key) {
  MediaObject m;
  m.Key = std::move(key);
  m.Kind = "image";
  m.MediaType = "image/png";
  m.OriginalName = "diagram.png";
  m.CreatedByUserID = "user-editor-01";
  m.Size = 2048;
  m.Width = 640;
  m.Height = 480;
  m.CreatedAt = At();
  return m;
}

// Starts from image and turns it into a PDF attachment; width and height are reset to 0 because
// attachments must have no dimensions.
MediaObject pdf(std::string key) {
  MediaObject m = image(std::move(key));
  m.Kind = "attachment";
  m.MediaType = "application/pdf";
  m.OriginalName = "terms.pdf";
  m.Width = 0;
  m.Height = 0;
  return m;
}

// Sixty-four copies of c. This is a valid key only for lower-case hex digits; the rules tests show
// that 'A' and 'g' fail.
std::string key(char c) { return std::string(64, c); }

// Counts rows through a separate raw connection. A failed query records a failure and returns -1,
// so any count comparison that follows also fails.
std::int64_t count(const std::string& path, const std::string& table) {
  auto conn = RawConn(path);
  auto n = conn.QueryRow<std::int64_t>("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(n);
  return n ? **n : -1;
}

TEST(AuditRules, EveryFieldIsChecked) {
  const AuditEvent good = audit("audit-0001", "media", key('a'));
  ASSERT_TRUE(validAudit(good));
  struct Case {
    const char* name;
    void (*change)(AuditEvent&);
    bool ok;
  };
  // Each pair such as 128 and 129 marks an inclusive upper bound: the first length passes and one
  // byte more fails.
  const Case cases[] = {
      {"short id", [](AuditEvent& e) { e.ID = "1234567"; }, false},
      {"id of 128", [](AuditEvent& e) { e.ID = std::string(128, 'x'); }, true},
      {"id of 129", [](AuditEvent& e) { e.ID = std::string(129, 'x'); }, false},
      {"id with a dot", [](AuditEvent& e) { e.ID = "audit.0001"; }, false},
      {"organization", [](AuditEvent& e) { e.OrganizationID = "org"; }, false},
      {"actor", [](AuditEvent& e) { e.ActorUserID = "user editor"; }, false},
      {"empty action", [](AuditEvent& e) { e.Action = ""; }, false},
      {"action of 128", [](AuditEvent& e) { e.Action = std::string(128, 'a'); }, true},
      {"action of 129", [](AuditEvent& e) { e.Action = std::string(129, 'a'); }, false},
      {"resource type of 64", [](AuditEvent& e) { e.ResourceType = std::string(64, 't'); }, true},
      {"resource type of 65", [](AuditEvent& e) { e.ResourceType = std::string(65, 't'); }, false},
      {"empty resource", [](AuditEvent& e) { e.ResourceID = ""; }, false},
      {"resource of 129", [](AuditEvent& e) { e.ResourceID = std::string(129, 'r'); }, false},
      {"empty summary", [](AuditEvent& e) { e.Summary = ""; }, false},
      {"summary of 512", [](AuditEvent& e) { e.Summary = std::string(512, 's'); }, true},
      {"summary of 513", [](AuditEvent& e) { e.Summary = std::string(513, 's'); }, false},
      {"zero time", [](AuditEvent& e) { e.CreatedAt = base::Time{}; }, false},
  };
  // Each case copies the valid event, so changes from earlier cases never accumulate.
  for (const auto& c : cases) {
    AuditEvent e = good;
    c.change(e);
    EXPECT_EQ(validAudit(e), c.ok) << c.name;
  }
}

TEST(MediaRules, KindsTypesSizesAndNames) {
  struct Case {
    const char* name;
    MediaObject m;
    bool ok;
  };
  // Applies the change to a copy and returns it, so every case starts from a fresh valid object.
  auto with = [](MediaObject m, auto change) {
    change(m);
    return m;
  };
  const Case cases[] = {
      {"image", image(key('a')), true},
      {"attachment", pdf(key('a')), true},
      {"jpeg", with(image(key('a')), [](MediaObject& m) { m.MediaType = "image/jpeg"; }), true},
      {"image of width 0", with(image(key('a')), [](MediaObject& m) { m.Width = 0; }), false},
      {"image of height 0", with(image(key('a')), [](MediaObject& m) { m.Height = 0; }), false},
      {"attachment with a width", with(pdf(key('a')), [](MediaObject& m) { m.Width = 1; }), false},
      {"gif", with(image(key('a')), [](MediaObject& m) { m.MediaType = "image/gif"; }), false},
      {"png attachment", with(pdf(key('a')), [](MediaObject& m) { m.MediaType = "image/png"; }), false},
      {"other kind", with(image(key('a')), [](MediaObject& m) { m.Kind = "video"; }), false},
      {"size 0", with(image(key('a')), [](MediaObject& m) { m.Size = 0; }), false},
      {"size 100 MiB", with(image(key('a')), [](MediaObject& m) { m.Size = 104857600; }), true},
      {"size above 100 MiB", with(image(key('a')), [](MediaObject& m) { m.Size = 104857601; }), false},
      {"upper-case key", with(image(key('A')), [](MediaObject&) {}), false},
      {"short key", with(image(std::string(63, 'a')), [](MediaObject&) {}), false},
      {"non-hex key", with(image(key('g')), [](MediaObject&) {}), false},
      {"bad user", with(image(key('a')), [](MediaObject& m) { m.CreatedByUserID = "u"; }), false},
      {"zero time", with(image(key('a')), [](MediaObject& m) { m.CreatedAt = base::Time{}; }), false},
      {"empty name", with(image(key('a')), [](MediaObject& m) { m.OriginalName = ""; }), false},
      {"name of 240", with(image(key('a')), [](MediaObject& m) { m.OriginalName = std::string(240, 'n'); }), true},
      {"name of 241", with(image(key('a')), [](MediaObject& m) { m.OriginalName = std::string(241, 'n'); }), false},
      {"name with LF", with(image(key('a')), [](MediaObject& m) { m.OriginalName = "a\nb.png"; }), false},
      {"name with CR", with(image(key('a')), [](MediaObject& m) { m.OriginalName = "a\rb.png"; }), false},
      {"name with NUL", with(image(key('a')), [](MediaObject& m) { m.OriginalName = std::string("a\0b", 3); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validMediaObject(c.m), c.ok) << c.name;
}

class MediaTest : public testing::StoreTest {
 protected:
  // Every test gets its own freshly migrated store. The Store sits in an optional so that SetUp
  // can build it after the fixture is constructed.
  void SetUp() override { store_.emplace(OpenMigrated()); }
  Store& store() { return *store_; }

  // An item whose revisions 1 (draft), 2 (published) and 3 (given state) are written
  // straight into the file, with references from the given revisions to key.
  void item(const std::string& id, const std::string& itemState, const std::string& rev3State,
            const std::vector<std::pair<int, std::string>>& refs) {
    // The raw connection writes rows directly and skips the store's own validation.
    auto conn = RawConn(Path());
    testing::ExecAll(
        conn, {"INSERT INTO ferrolin_content VALUES('" + id + "','news','" + id + "',3,'" + itemState + "',1,1)"});
    // rev3State is a reference parameter that outlives the loop, so its c_str stays valid here.
    const char* states[] = {"draft", "published", rev3State.c_str()};
    for (int r = 1; r <= 3; ++r) {
      const std::string state = states[r - 1];
      // Published revisions get a publisher and a published_at equal to their revision number.
      // Other revisions get an empty publisher and a NULL publication time, which is why revision
      // 3 outranks revision 2 only when it is published.
      testing::ExecAll(conn, {"INSERT INTO ferrolin_content_revisions VALUES('" + id + "'," + std::to_string(r) + ",'" +
                              id + "','t','',X'61',X'7B7D','" + state + "','author-0001','" +
                              (state == "published" ? "publisher-1" : "") + "'," + std::to_string(r) + "," +
                              (state == "published" ? std::to_string(r) : "NULL") + ")"});
    }
    for (const auto& [rev, k] : refs) {
      // Each reference ties revision rev of this item to key k, with a creation time of 1.
      testing::ExecAll(conn, {"INSERT INTO ferrolin_media_references VALUES('" + id + "'," + std::to_string(rev) +
                              ",'" + k + "',1)"});
    }
  }

  std::optional<Store> store_;
};

TEST_F(MediaTest, RegisterThenRead) {
  const MediaObject m = image(key('a'));
  ASSERT_TRUE(store().RegisterMedia(kCtx, m, audit("audit-0001", "media", m.Key)));
  auto got = store().MediaByKey(kCtx, m.Key);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, m);
  EXPECT_EQ(count(Path(), "ferrolin_audit_events"), 1);
}

TEST_F(MediaTest, InvalidInputIsRefusedBeforeTheDatabase) {
  const MediaObject m = image(key('a'));
  // The store is closed first. Any case that reached the database would fail with a different
  // error, so ErrInvalidMedia here shows that the checks run first.
  ASSERT_TRUE(store().Close());
  struct Case {
    const char* name;
    MediaObject m;
    AuditEvent a;
  };
  MediaObject wide = m;
  wide.Width = 0;
  const Case cases[] = {
      {"bad object", wide, audit("audit-0001", "media", m.Key)},
      {"bad audit", m, audit("short", "media", m.Key)},
      {"audit of another type", m, audit("audit-0001", "content", m.Key)},
      {"audit of another key", m, audit("audit-0001", "media", key('b'))},
  };
  for (const auto& c : cases) {
    auto r = store().RegisterMedia(kCtx, c.m, c.a);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidMedia)) << c.name << ": " << r.error().Message();
  }
  // The bad key "A" and an upper-case hex key are both malformed; limits 0 and 201 sit just
  // outside 1 to 200.
  for (const auto& r : {store().MediaByKey(kCtx, "A").error(), store().MediaPublic(kCtx, key('G')).error(),
                        store().ListMedia(kCtx, 0).error(), store().ListMedia(kCtx, 201).error()}) {
    EXPECT_TRUE(r.Is(ErrInvalidMedia)) << r.Message();
  }
}

TEST_F(MediaTest, RegisteringTheSameBytesAgainKeepsTheFirstRow) {
  const MediaObject first = image(key('a'));
  ASSERT_TRUE(store().RegisterMedia(kCtx, first, audit("audit-0001", "media", first.Key)));
  // Only columns the registry does not compare are changed. The second call therefore succeeds,
  // the first row is kept, and a second audit event is still written.
  MediaObject again = first;
  again.OriginalName = "renamed.png";
  again.CreatedByUserID = "user-other-02";
  again.CreatedAt = At(60);
  ASSERT_TRUE(store().RegisterMedia(kCtx, again, audit("audit-0002", "media", first.Key)));
  EXPECT_EQ(*store().MediaByKey(kCtx, first.Key), first);
  EXPECT_EQ(count(Path(), "ferrolin_audit_events"), 2);

  struct Change {
    const char* name;
    MediaObject m;
  };
  auto with = [&](auto change) {
    MediaObject m = first;
    change(m);
    return m;
  };
  // Each change alters a compared column; the kind case swaps in a whole PDF attachment under the
  // same key.
  const Change changes[] = {
      {"size", with([](MediaObject& m) { m.Size += 1; })},
      {"width", with([](MediaObject& m) { m.Width += 1; })},
      {"height", with([](MediaObject& m) { m.Height += 1; })},
      {"media type", with([](MediaObject& m) { m.MediaType = "image/jpeg"; })},
      {"kind", pdf(first.Key)},
  };
  // Every case reuses audit-0003. Each failure rolls back, so the ID is never taken and the audit
  // count stays at 2.
  for (const auto& c : changes) {
    auto r = store().RegisterMedia(kCtx, c.m, audit("audit-0003", "media", first.Key));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidMedia)) << c.name;
  }
  EXPECT_EQ(*store().MediaByKey(kCtx, first.Key), first);
  EXPECT_EQ(count(Path(), "ferrolin_audit_events"), 2);
}

TEST_F(MediaTest, AFailingAuditInsertRollsTheRegistrationBack) {
  auto conn = RawConn(Path());
  // The trigger aborts any audit insert, so the last step of RegisterMedia fails after the media
  // insert has already run.
  testing::ExecAll(conn, {"CREATE TRIGGER refuse_audit BEFORE INSERT ON ferrolin_audit_events BEGIN "
                          "SELECT RAISE(ABORT, 'audit refused'); END"});
  const MediaObject m = image(key('a'));
  auto r = store().RegisterMedia(kCtx, m, audit("audit-0001", "media", m.Key));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("audit refused"));
  // The media insert ran earlier in the same transaction, so zero rows shows it was rolled back.
  EXPECT_EQ(count(Path(), "ferrolin_media_objects"), 0);
  EXPECT_TRUE(store().MediaByKey(kCtx, m.Key).error().Is(ErrMediaNotFound));
}

TEST_F(MediaTest, AnAuditIdentifierAlreadyInTheLogRollsBack) {
  const MediaObject a = image(key('a'));
  const MediaObject b = image(key('b'));
  ASSERT_TRUE(store().RegisterMedia(kCtx, a, audit("audit-0001", "media", a.Key)));
  // Reusing audit-0001 collides with the audit log's primary key. The whole registration of b
  // rolls back.
  ASSERT_FALSE(store().RegisterMedia(kCtx, b, audit("audit-0001", "media", b.Key)));
  EXPECT_TRUE(store().MediaByKey(kCtx, b.Key).error().Is(ErrMediaNotFound));
}

TEST_F(MediaTest, ListIsNewestFirstThenByKeyWithinTheLimit) {
  // Offsets are in seconds. b at +60 is newest; a and c tie at 0 and sort by key; d at -60 is
  // oldest. The expected order is therefore b, a, c, d, and d is the PDF, so the last entry is an
  // attachment.
  const std::pair<char, int> objects[] = {{'c', 0}, {'a', 0}, {'b', 60}, {'d', -60}};
  int n = 0;
  for (const auto& [c, offset] : objects) {
    MediaObject m = c == 'd' ? pdf(key(c)) : image(key(c));
    m.CreatedAt = At(offset);
    ASSERT_TRUE(store().RegisterMedia(kCtx, m, audit("audit-000" + std::to_string(++n), "media", m.Key)));
  }
  auto all = store().ListMedia(kCtx, 200);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> keys;
  for (const auto& m : *all) keys.push_back(m.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{key('b'), key('a'), key('c'), key('d')}));
  EXPECT_EQ(all->back().Kind, "attachment");
  auto two = store().ListMedia(kCtx, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // A well-formed key that was never registered gives not-found, not invalid.
  EXPECT_TRUE(store().MediaByKey(kCtx, key('e')).error().Is(ErrMediaNotFound));
}

// Case a is named by published revision 3, the latest, so it is public. Case b is named only by
// superseded revision 2. Case c is named by revision 2, which stays public behind draft revision
// 3, while d is named only by that draft. Case e belongs to an archived item. Case f has no
// references, so its ReferenceCount is 0 and the others have 1.
TEST_F(MediaTest, PublicOnlyThroughTheLatestPublishedRevisionOfAPublishedItem) {
  int n = 0;
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) {
    const MediaObject m = image(key(c));
    ASSERT_TRUE(store().RegisterMedia(kCtx, m, audit("audit-000" + std::to_string(++n), "media", m.Key)));
  }
  // Revision 3 is published, so it is the latest published one; revision 2 is superseded.
  item("item-published", "published", "published", {{3, key('a')}, {2, key('b')}});
  // Revision 3 is a pending draft: revision 2 stays the public one.
  item("item-pending", "published", "draft", {{2, key('c')}, {3, key('d')}});
  // The item itself is archived: nothing of it is public.
  item("item-archived", "archived", "archived", {{2, key('e')}});
  struct Case {
    char key;
    bool isPublic;
    std::int64_t references;
  };
  const Case cases[] = {{'a', true, 1},  {'b', false, 1}, {'c', true, 1},
                        {'d', false, 1}, {'e', false, 1}, {'f', false, 0}};
  for (const auto& c : cases) {
    auto isPublic = store().MediaPublic(kCtx, key(c.key));
    ASSERT_TRUE(isPublic) << c.key;
    EXPECT_EQ(*isPublic, c.isPublic) << c.key;
    EXPECT_EQ(store().MediaByKey(kCtx, key(c.key))->ReferenceCount, c.references) << c.key;
  }
  // key('9') is well-formed hex but unregistered, so the result is false, not an error.
  EXPECT_FALSE(*store().MediaPublic(kCtx, key('9')));
}

}  // namespace
}  // namespace tavermoss::persistence
