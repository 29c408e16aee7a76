/*
 * Tests for importing a published content item as a plan of stages into a freshly migrated store.
 * stage() and plan() build the import record, and the ImportTest fixture runs
 * ImportPublishedContent with or without a dry run. The fixture compares whole-database dumps
 * taken over a separate raw connection to show that dry runs, refusals and failures leave nothing
 * behind. The tests cover creating an item, finding it unchanged, appending later stages, refusing
 * drifted stored state or malformed records, slug conflicts with other items, and rollback when an
 * audit insert fails.
 */
#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "internal/persistence/test_support.h"

#include "internal/content/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace tavermoss::persistence {
namespace {

using testing::At;
using ::testing::ElementsAre;
using testing::kCtx;
using ::testing::Pair;
using testing::RawConn;

constexpr const char* kID = "item-import-01";

// Every stage uses the same encoded news metadata, so stages differ only in slug, title, summary,
// body and times.
std::string newsMetadata() { return *content::NewNewsMetadata({"release"})->Encode(); }

// The audit describes the "content" resource kID. Its time is supplied by the caller and must
// match the revision time it accompanies; the one-nanosecond cases below show that any difference
// is refused.
AuditEvent importAudit(std::string id, std::string action, base::Time at) {
  return AuditEvent{std::move(id), "org-home-01", "user-operator-01",          std::move(action),
                    "content",     kID,           "imported reviewed content", at};
}

// Stage k of a plan: created at 1000k seconds, published 100 seconds later.
PublishedContentUpgrade stage(int k, std::string slug) {
  // Revision number and State stay default; the import assigns 2k+1 to the draft and 2k+2 to the
  // published revision, and setting either field is refused.
  PublishedContentUpgrade s;
  ContentRevision& r = s.Revision;
  r.ContentID = kID;
  r.Kind = "news";
  r.Slug = std::move(slug);
  r.Title = "Stage " + std::to_string(k);
  r.Summary = "What changed in stage " + std::to_string(k);
  r.Markdown = "Body of stage " + std::to_string(k) + ".\n";
  r.MetadataJSON = newsMetadata();
  r.AuthorUserID = "user-author-01";
  r.PublisherUserID = "user-operator-01";
  r.CreatedAt = At(1000 * k);
  r.PublishedAt = At(1000 * k + 100);
  // Only stage 0 creates the item, so it alone carries the create action. Each stage's audit
  // identifiers embed k, which keeps them distinct across a plan.
  s.ReviseAudit = importAudit("import-" + std::to_string(k) + "-revise",
                              k == 0 ? "content.import.create" : "content.import.revise", r.CreatedAt);
  s.PublishAudit = importAudit("import-" + std::to_string(k) + "-publish", "content.import.publish", r.PublishedAt);
  return s;
}

// A plan whose stages carry these slugs in order.
PublishedContentImport plan(const std::vector<std::string>& slugs) {
  PublishedContentImport in;
  // Stage 0 fills the record's own fields, and stages 1 to n-1 become Upgrades. An empty slug list
  // throws from at(0).
  const PublishedContentUpgrade first = stage(0, slugs.at(0));
  in.Revision = first.Revision;
  in.ReviseAudit = first.ReviseAudit;
  in.PublishAudit = first.PublishAudit;
  for (std::size_t k = 1; k < slugs.size(); ++k) in.Upgrades.push_back(stage(static_cast<int>(k), slugs[k]));
  return in;
}

// Traced through the plan: beta replaces alpha at stage 2 (At(2100)), gamma replaces beta at 3100,
// beta returns at 4100 and pushes gamma out, and stage 5 keeps beta. The expected history is
// therefore alpha at 2100 and gamma at 4100, with canonical slug beta at revision 12.
const std::vector<std::string> kSix = {"alpha", "alpha", "beta", "gamma", "beta", "beta"};

class ImportTest : public testing::StoreTest {
 public:
  // store_ is optional so tests can close the store, delete its files and reopen on a new
  // database.
  void SetUp() override { store_.emplace(OpenMigrated()); }
  Store& store() { return *store_; }

  base::Result<ImportOutcome> run(const PublishedContentImport& in, bool dryRun = false) {
    return store().ImportPublishedContent(kCtx, dryRun, in);
  }
  // A failed run records a test failure and returns "", so the caller's comparison fails as well
  // instead of dereferencing an error.
  std::string outcome(const PublishedContentImport& in, bool dryRun = false) {
    auto r = run(in, dryRun);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    EXPECT_EQ(r->ContentID, kID);
    return r->Outcome;
  }
  // Reads through its own connection rather than the store, so the snapshot reflects what is
  // committed on disk.
  std::string dump() {
    auto conn = RawConn(Path());
    return testing::Dump(conn);
  }
  std::vector<std::pair<std::string, std::int64_t>> history() {
    auto conn = RawConn(Path());
    // Ordered by slug so ElementsAre comparisons do not depend on insertion order.
    auto rows = conn.Query<std::string, std::int64_t>(
        "SELECT slug, replaced_at FROM ferrolin_slug_history WHERE content_id = ? ORDER BY slug", kID);
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& [slug, at] : *rows) out.emplace_back(slug, at);
    return out;
  }
  void exec(const std::string& sql) {
    auto conn = RawConn(Path());
    testing::ExecAll(conn, {sql});
  }
  // Drift must be reported the same way by a dry run and a real run, and neither may change any
  // row.
  void expectDrift(const PublishedContentImport& in) {
    const std::string before = dump();
    for (bool dryRun : {true, false}) {
      auto r = run(in, dryRun);
      ASSERT_FALSE(r) << "dry run " << dryRun;
      EXPECT_TRUE(r.error().Is(ErrImportedContentDrift)) << r.error().Message();
    }
    EXPECT_EQ(dump(), before);
  }

  std::optional<Store> store_;
};

TEST_F(ImportTest, ANewItemIsCreatedWithItsStagesAndAudits) {
  const auto in = plan({"launch-day"});
  const std::string empty = dump();
  EXPECT_EQ(outcome(in, true), "would-create");
  EXPECT_EQ(dump(), empty) << "a dry run leaves nothing behind";

  EXPECT_EQ(outcome(in), "created");
  auto rec = store().ContentByID(kCtx, kID);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->State, "published");
  // A one-stage plan stores two revisions: draft 1 and published 2.
  EXPECT_EQ(rec->CurrentRevision, 2);
  EXPECT_EQ(rec->CreatedAt, At(0));
  EXPECT_EQ(rec->UpdatedAt, At(100));
  EXPECT_EQ(rec->Revision.CreatedAt, At(100)) << "the published revision is created when it is published";
  EXPECT_EQ(rec->Revision.PublisherUserID, "user-operator-01");

  auto lease = store().DB().Acquire(kCtx);
  ASSERT_TRUE(lease);
  // Revision 1 is the stage's draft, so it carries no publisher and no publication time, only the
  // creation time.
  auto first = loadContentRevision(kCtx, **lease, kID, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, "draft");
  EXPECT_EQ(first->PublisherUserID, "");
  EXPECT_EQ(first->PublishedAt, base::Time{});
  EXPECT_EQ(first->CreatedAt, At(0));
  EXPECT_TRUE(history().empty());
  for (const char* id : {"import-0-revise", "import-0-publish"}) {
    auto event = loadAudit(kCtx, **lease, id);
    ASSERT_TRUE(event && *event) << id;
  }
  auto events = (*lease)->QueryRow<std::int64_t>("SELECT COUNT(*) FROM ferrolin_audit_events");
  // Exactly the two audits of stage 0 are in the log, with nothing extra written.
  EXPECT_EQ(**events, 2);

  auto page = store().PublishedContent(kCtx, "news", "launch-day");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Revision.Title, "Stage 0");
}

TEST_F(ImportTest, AnImportedItemImportsAsUnchanged) {
  const auto in = plan(kSix);
  ASSERT_EQ(outcome(in), "created");
  const std::string before = dump();
  EXPECT_EQ(outcome(in, true), "unchanged");
  EXPECT_EQ(outcome(in), "unchanged");
  EXPECT_EQ(dump(), before);
}

TEST_F(ImportTest, LaterStagesAreAppendedToAnItemHoldingTheFirstOnes) {
  ASSERT_EQ(outcome(plan({"alpha", "alpha"})), "created");
  const auto in = plan(kSix);
  const std::string before = dump();
  // The stored item holds stages 0 and 1 (revisions up to 4), which the six-stage plan begins
  // with, so the remaining four stages are to be appended.
  EXPECT_EQ(outcome(in, true), "would-upgrade");
  EXPECT_EQ(dump(), before);

  EXPECT_EQ(outcome(in), "upgraded");
  auto rec = store().ContentByID(kCtx, kID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->CurrentRevision, 12);
  EXPECT_EQ(rec->CanonicalSlug, "beta");
  EXPECT_EQ(rec->UpdatedAt, At(5100));
  // gamma was left at stage 4; beta, taken back at stage 4, is no longer history; alpha
  // was left at stage 2.
  EXPECT_THAT(history(), ElementsAre(Pair("alpha", base::timefmt::UnixSeconds(At(2100))),
                                     Pair("gamma", base::timefmt::UnixSeconds(At(4100)))));
  // gamma is in history, so a lookup by gamma resolves to the item and reports the slug it
  // redirected from.
  EXPECT_EQ(store().PublishedContent(kCtx, "news", "gamma")->RedirectedFrom, "gamma");

  // The upgraded item is exactly what a fresh import of the whole plan gives.
  std::filesystem::remove(Path());
  std::filesystem::remove(Path() + "-wal");
  std::filesystem::remove(Path() + "-shm");
  store_.reset();
  store_.emplace(OpenMigrated());
  ASSERT_EQ(outcome(in), "created");
  EXPECT_EQ(store().ContentByID(kCtx, kID)->CurrentRevision, 12);
  EXPECT_THAT(history(), ElementsAre(Pair("alpha", base::timefmt::UnixSeconds(At(2100))),
                                     Pair("gamma", base::timefmt::UnixSeconds(At(4100)))));
  // Re-importing the freshly created item matches exactly, as with the upgraded one.
  EXPECT_EQ(outcome(in), "unchanged");
}

TEST_F(ImportTest, DriftIsRefusedAndLeftUntouched) {
  const auto six = plan(kSix);
  struct Case {
    const char* name;
    std::function<void(ImportTest&)> prepare;
  };
  // Each case leaves stored state that no prefix of the six-stage plan produces exactly.
  const Case cases[] = {
      {"created by staff under the same identifier",
       [](ImportTest& t) {
         // A staff draft under kID: same identifier and first stage's fields, but not the import's
         // revisions or audits.
         ContentRevision r = stage(0, "alpha").Revision;
         r.State = "draft";
         r.PublisherUserID.clear();
         r.PublishedAt = {};
         ASSERT_TRUE(t.store().CreateContentDraft(kCtx, r, importAudit("staff-create-1", "content.create", At())));
       }},
      {"a staff draft after the import",
       [](ImportTest& t) {
         // Revising at expected revision 2 adds revision 3, which differs from the plan's stage 1
         // draft in time, content and audit.
         ASSERT_EQ(t.outcome(plan({"alpha"})), "created");
         ContentRevision r = stage(0, "alpha").Revision;
         r.CreatedAt = At(50000);
         ASSERT_TRUE(t.store().ReviseContent(kCtx, kID, 2, r, importAudit("staff-revise-1", "content.revise", At())));
       }},
      {"more stages than the plan",
       [](ImportTest& t) {
         // Seven stored stages (14 revisions) go beyond the plan's twelve, so the plan cannot be a
         // continuation.
         auto seven = kSix;
         seven.emplace_back("beta");
         ASSERT_EQ(t.outcome(plan(seven)), "created");
       }},
      {"archived",
       [](ImportTest& t) {
         ASSERT_EQ(t.outcome(plan({"alpha"})), "created");
         t.exec("UPDATE ferrolin_content SET state = 'archived'");
       }},
      {"a media reference",
       [](ImportTest& t) {
         ASSERT_EQ(t.outcome(plan({"alpha"})), "created");
         const std::string key(64, 'a');
         // Registers a media object and then references it from revision 2; the plan lists no
         // media keys.
         t.exec("INSERT INTO ferrolin_media_objects VALUES('" + key + "','image','image/png',1,'a.png',1,1,'u',1)");
         t.exec("INSERT INTO ferrolin_media_references VALUES('" + std::string(kID) + "',2,'" + key + "',1)");
       }},
      {"an extra history row",
       [](ImportTest& t) {
         ASSERT_EQ(t.outcome(plan({"alpha"})), "created");
         t.exec("INSERT INTO ferrolin_slug_history VALUES('news','older','" + std::string(kID) + "',5)");
       }},
      {"a history row at another time",
       [](ImportTest& t) {
         // This plan puts alpha in history at 2100. Shifting replaced_at by a second is enough to
         // count as drift.
         ASSERT_EQ(t.outcome(plan({"alpha", "alpha", "beta"})), "created");
         t.exec("UPDATE ferrolin_slug_history SET replaced_at = replaced_at + 1");
       }},
      {"an edited revision",
       [](ImportTest& t) {
         ASSERT_EQ(t.outcome(plan({"alpha"})), "created");
         t.exec("UPDATE ferrolin_content_revisions SET title = 'Edited' WHERE revision = 1");
       }},
      {"a changed audit event",
       [](ImportTest& t) {
         ASSERT_EQ(t.outcome(plan({"alpha"})), "created");
         t.exec("UPDATE ferrolin_audit_events SET summary = 'other' WHERE id = 'import-0-publish'");
       }},
      {"a later stage's audit identifier exists",
       [](ImportTest& t) {
         ASSERT_EQ(t.outcome(plan({"alpha"})), "created");
         // Only stage 0 is stored, yet stage 3's revise audit identifier is already taken, so the
         // log holds more than the applied stages.
         t.exec("INSERT INTO ferrolin_audit_events VALUES('import-3-revise','o','u','a','t','r','s',1)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is closed before its files are deleted, so every case starts from a newly
    // migrated, empty database.
    store_.reset();
    std::filesystem::remove(Path());
    std::filesystem::remove(Path() + "-wal");
    std::filesystem::remove(Path() + "-shm");
    store_.emplace(OpenMigrated());
    c.prepare(*this);
    expectDrift(six);
  }
}

TEST_F(ImportTest, BadRecordsAreRefusedBeforeAnyTransaction) {
  // With the store closed, each expected ErrInvalidContent has to come from checks on the record
  // itself, before any transaction begins.
  ASSERT_TRUE(store().Close());
  struct Case {
    const char* name;
    std::function<void(PublishedContentImport&)> change;
  };
  const Case cases[] = {
      {"65 upgrades",
       [](PublishedContentImport& in) {
         in.Upgrades.clear();
         // 65 upgrades make a plan of 66 stages, revisions up to 132, which the import refuses.
         for (int k = 1; k <= 65; ++k) in.Upgrades.push_back(stage(k, "alpha"));
       }},
      {"revise audit one nanosecond off",
       [](PublishedContentImport& in) { in.ReviseAudit.CreatedAt += std::chrono::nanoseconds(1); }},
      {"publish audit one nanosecond off",
       [](PublishedContentImport& in) { in.Upgrades[0].PublishAudit.CreatedAt -= std::chrono::nanoseconds(1); }},
      {"audit of another resource type", [](PublishedContentImport& in) { in.PublishAudit.ResourceType = "media"; }},
      {"audit of another item",
       [](PublishedContentImport& in) { in.Upgrades[1].ReviseAudit.ResourceID = "item-other"; }},
      {"two audits with one identifier",
       [](PublishedContentImport& in) { in.Upgrades[1].PublishAudit.ID = in.ReviseAudit.ID; }},
      {"one stage's audits share an identifier",
       [](PublishedContentImport& in) { in.PublishAudit.ID = in.ReviseAudit.ID; }},
      {"a revision number", [](PublishedContentImport& in) { in.Revision.Revision = 1; }},
      {"a state", [](PublishedContentImport& in) { in.Revision.State = "published"; }},
      {"media keys", [](PublishedContentImport& in) { in.Revision.MediaKeys = {std::string(64, 'a')}; }},
      {"no publication time",
       [](PublishedContentImport& in) {
         // The audit time is cleared too, so only the missing publication time is wrong.
         in.Revision.PublishedAt = {};
         in.PublishAudit.CreatedAt = {};
       }},
      {"published before created",
       [](PublishedContentImport& in) {
         // The publish audit follows the moved time, so only the order of publication before
         // creation is at fault: At(-1) against At(0).
         in.Revision.PublishedAt = in.Revision.CreatedAt - std::chrono::seconds(1);
         in.PublishAudit.CreatedAt = in.Revision.PublishedAt;
       }},
      {"a stage created before the previous publication",
       [](PublishedContentImport& in) {
         // Stage 1 starts at At(99), one second before stage 0's publication at At(100).
         in.Upgrades[0].Revision.CreatedAt = in.Revision.PublishedAt - std::chrono::seconds(1);
         in.Upgrades[0].ReviseAudit.CreatedAt = in.Upgrades[0].Revision.CreatedAt;
       }},
      {"another identifier in a later stage",
       [](PublishedContentImport& in) {
         in.Upgrades[0].Revision.ContentID = "item-other";
         in.Upgrades[0].ReviseAudit.ResourceID = "item-other";
         in.Upgrades[0].PublishAudit.ResourceID = "item-other";
       }},
      {"another kind in a later stage", [](PublishedContentImport& in) { in.Upgrades[0].Revision.Kind = "writing"; }},
      {"a revision the rules refuse", [](PublishedContentImport& in) { in.Upgrades[2].Revision.Title = ""; }},
      {"no publisher", [](PublishedContentImport& in) { in.Revision.PublisherUserID = ""; }},
  };
  for (const auto& c : cases) {
    PublishedContentImport in = plan(kSix);
    c.change(in);
    auto r = run(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidContent)) << c.name << ": " << r.error().Message();
  }
}

TEST_F(ImportTest, AStageMayBeginWhenThePreviousOneWasPublished) {
  PublishedContentImport in = plan({"alpha", "beta"});
  // Stage 1 now begins at At(100), exactly when stage 0 was published; equal times are allowed.
  in.Upgrades[0].Revision.CreatedAt = in.Revision.PublishedAt;
  in.Upgrades[0].ReviseAudit.CreatedAt = in.Revision.PublishedAt;
  auto built = buildPublishedContentImportPlan(in);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->stages.size(), 2u);
  EXPECT_EQ(built->stages[1].draft.Revision, 3);
  EXPECT_EQ(built->stages[1].published.Revision, 4);
  // The published revision is created at its own publication time, At(1100).
  EXPECT_EQ(built->stages[1].published.CreatedAt, in.Upgrades[0].Revision.PublishedAt);
  // alpha enters history when stage 1 is published (At(1100)), not when its draft was created.
  EXPECT_THAT(built->stages[1].history, ElementsAre(Pair("alpha", base::timefmt::UnixSeconds(At(1100)))));
  EXPECT_EQ(outcome(in), "created");
}

TEST_F(ImportTest, ASlugHeldElsewhereIsAConflictAndNothingIsStored) {
  // Another item holds gamma, which only stage 3 of the six-stage plan uses.
  ContentRevision other = stage(0, "gamma").Revision;
  other.ContentID = "item-staff-01";
  other.PublisherUserID.clear();
  other.PublishedAt = {};
  AuditEvent a = importAudit("staff-create-1", "content.create", At());
  a.ResourceID = other.ContentID;
  ASSERT_TRUE(store().CreateContentDraft(kCtx, other, a));
  const std::string before = dump();
  for (bool dryRun : {true, false}) {
    auto r = run(plan(kSix), dryRun);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrContentSlugConflict)) << r.error().Message();
  }
  EXPECT_EQ(dump(), before);

  // The same when the item exists and only a later stage collides.
  ASSERT_EQ(outcome(plan({"alpha", "alpha", "beta"})), "created");
  const std::string imported = dump();
  auto r = run(plan(kSix));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContentSlugConflict));
  EXPECT_EQ(dump(), imported);
}

TEST_F(ImportTest, AFailingAuditInsertLeavesNothing) {
  // The trigger refuses only stage 0's publish audit. An unchanged dump then shows the revisions,
  // item row and other audit are rolled back with it, and the trigger's message reaches the error.
  exec(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON ferrolin_audit_events WHEN NEW.id = 'import-0-publish' BEGIN "
      "SELECT RAISE(ABORT, 'audit refused'); END");
  const std::string before = dump();
  auto r = run(plan({"alpha"}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("audit refused"));
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace tavermoss::persistence
