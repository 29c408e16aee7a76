// New items and draft revisions over a real store: every refusal in the order the checks
// run, with nothing written; the audit event in the same transaction as the revision; the
// failures that are not refusals.
#include "internal/editorial/editorial.h"

#include "internal/editorial/test_support.h"

#include "base/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavermoss::editorial::testing {
namespace {

// True when err carries none of the package's refusals: a failure of the store or the
// random source, which a caller answers as an internal error.
bool failureOnly(const base::Error& err) {
  // The list holds every refusal code of the package that the tests use; an error matching none of
  // them is a plain failure.
  for (const base::ErrorCode* code :
       {&ErrUnknownKind, &ErrReservedAddress, &ErrInvalidMetadata, &ErrUnsafeMarkdown, &ErrNotFound, &ErrKindChanged,
        &ErrNewRevision, &ErrStale, &ErrConflict, &ErrRefused, &ErrTransitionUnavailable}) {
    if (err.Is(*code)) return false;
  }
  return true;
}

// An inline image of /media/<key>. MediaReferences requires it to name a stored image.
std::string image(const std::string& key) { return "![x](/media/" + key + ")\n"; }

using DraftsTest = EditorialTest;

TEST_F(DraftsTest, CreateRefusalsInCheckOrderWriteNothing) {
  // This fills taken-news, so that the slug-conflict case has something to conflict with.
  create(newsDraft("taken-news"));
  struct Refusal {
    std::string name;
    std::function<void(Draft&)> change;
    const base::ErrorCode* code;
  };
  // Where a case breaks two checks at once, the expected code shows which check runs first.
  const Refusal cases[] = {
      {"unknown kind before unsafe Markdown",
       [](Draft& d) {
         // The kind is checked first, so the unknown kind wins over the script tag.
         d.Kind = "essay";
         d.Markdown = "<script>x</script>";
       },
       &ErrUnknownKind},
      {"unsafe Markdown before a reserved address",
       [](Draft& d) {
         // The Markdown is checked before the address.
         d.Markdown = "<script>x</script>";
         d.Slug = "fixed-news";
       },
       &ErrUnsafeMarkdown},
      {"image of unregistered media", [](Draft& d) { d.Markdown = image(std::string(64, 'c')); }, &ErrUnsafeMarkdown},
      {"image showing a PDF", [](Draft& d) { d.Markdown = image(kPDFKey); }, &ErrUnsafeMarkdown},
      {"reserved address before a revision",
       [](Draft& d) {
         // The reserved address wins over a revision number on a new item.
         d.Slug = "fixed-news";
         d.Revision = 3;
       },
       &ErrReservedAddress},
      {"a project over a fixed project page",
       [](Draft& d) {
         // fixed-tool is reserved only under the project kind.
         d.Kind = "project";
         d.Slug = "fixed-tool";
       },
       &ErrReservedAddress},
      {"revision of a new item", [](Draft& d) { d.Revision = 3; }, &ErrNewRevision},
      {"negative revision", [](Draft& d) { d.Revision = -1; }, &ErrNewRevision},
      {"taken slug", [](Draft& d) { d.Slug = "taken-news"; }, &ErrRefused},
      {"title with a control character", [](Draft& d) { d.Title = "Harbour\x01news"; }, &ErrRefused},
      {"metadata of another kind", [](Draft& d) { d.Kind = "writing"; }, &ErrRefused},
  };
  // A dump of the whole database, compared once all the cases have run, to prove that no refusal
  // wrote anything.
  const std::string before = dump();
  for (const Refusal& c : cases) {
    // Every case starts from a fresh valid draft, so only its own change applies.
    Draft draft = newsDraft("fresh-news");
    c.change(draft);
    auto got = CreateDraft(stores(), kCtx, actor(), draft, clock_, random_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.code)) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(dump(), before);

  // Each kind's addresses are its own: a writing item may take a news page's slug.
  Draft writing = newsDraft("fixed-news");
  // A writing item needs writing metadata; news metadata would be refused by the store.
  writing.Kind = "writing";
  writing.MetadataJSON = *content::NewWritingMetadata("https://essays.example/a", "A. Writer")->Encode();
  // This create succeeds, which shows that fixed-news is reserved only for news.
  create(writing);
}

TEST_F(DraftsTest, CreateWritesRevisionOneAndItsAuditEventTogether) {
  Draft draft = newsDraft("harbour-news");
  // One image and one link to a PDF; both are recorded as media references of the item.
  draft.Markdown = image(kImageKey) + "and [the plan](/media/" + kPDFKey + ")\n";
  // The actor used an editing key, so the audit summary names that key.
  auto id = CreateDraft(stores(), kCtx, actor("key_abcdefgh"), draft, clock_, random_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(id->starts_with("content_")) << *id;

  auto item = store_->ContentByID(kCtx, *id);
  ASSERT_TRUE(item);
  // A new item is a draft at revision 1.
  EXPECT_EQ(item->State, "draft");
  EXPECT_EQ(item->CurrentRevision, 1);
  EXPECT_EQ(item->Revision.AuthorUserID, kAuthor);
  EXPECT_EQ(item->Revision.CreatedAt, clock_.Now());
  // Two references, one for each distinct media key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_media_references WHERE content_id = '" + *id + "'"), 2);
  const std::int64_t now = base::timefmt::UnixSeconds(clock_.Now());
  // The audit row carries its time as Unix seconds.
  EXPECT_EQ(audits(*id), (std::vector<AuditRow>{{"content.create", std::string(kAuthor), std::string(kOrganization),
                                                 "Content draft created via API key key_abcdefgh", now}}));

  // When the audit event cannot be written, neither is the item.
  exec(
      "CREATE TRIGGER no_audit BEFORE INSERT ON ferrolin_audit_events BEGIN SELECT RAISE(ABORT, 'audit refused'); "
      "END");
  // The dump is taken after the trigger is installed, so the failed create must leave the database
  // exactly as it is.
  const std::string before = dump();
  auto refused = CreateDraft(stores(), kCtx, actor(), newsDraft("second-news"), clock_, random_);
  ASSERT_FALSE(refused);
  // A trigger's abort is not a refusal: the error carries none of the package's codes.
  EXPECT_TRUE(failureOnly(refused.error())) << refused.error().Message();
  EXPECT_EQ(dump(), before);
}

TEST_F(DraftsTest, ReviseRefusalsInCheckOrderWriteNothing) {
  // other-news supplies a slug that belongs to a different item.
  const std::string id = create(newsDraft("harbour-news"));
  create(newsDraft("other-news"));
  struct Refusal {
    std::string name;
    std::string id;
    std::function<void(Draft&)> change;
    const base::ErrorCode* code;
  };
  const Refusal cases[] = {
      {"unsafe Markdown before the item is read", "content_missing_0001", [](Draft& d) { d.Markdown = "<b>x</b>"; },
       &ErrUnsafeMarkdown},
      {"reserved address before the item is read", "content_missing_0001", [](Draft& d) { d.Slug = "fixed-news"; },
       &ErrReservedAddress},
      {"no such item", "content_missing_0001", [](Draft&) {}, &ErrNotFound},
      {"malformed identifier", "x/y", [](Draft&) {}, &ErrNotFound},
      {"another kind", id,
       [](Draft& d) {
         // The metadata is valid writing metadata, so only the change of kind is at fault.
         d.Kind = "writing";
         d.MetadataJSON = *content::NewWritingMetadata("https://essays.example/a", "A. Writer")->Encode();
       },
       &ErrKindChanged},
      {"revision that is not current", id, [](Draft& d) { d.Revision = 2; }, &ErrConflict},
      {"revision zero of an existing item", id, [](Draft& d) { d.Revision = 0; }, &ErrRefused},
      {"another item's slug", id, [](Draft& d) { d.Slug = "other-news"; }, &ErrRefused},
      {"summary with DEL", id, [](Draft& d) { d.Summary = "Harbour\x7f"; }, &ErrRefused},
  };
  // The dump is compared once all cases have run; no refusal may write.
  const std::string before = dump();
  for (const Refusal& c : cases) {
    Draft draft = newsDraft("harbour-news");
    // Revision 1 is current, so each case fails only through its own change.
    draft.Revision = 1;
    c.change(draft);
    auto got = ReviseDraft(stores(), kCtx, actor(), c.id, draft, clock_, random_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.code)) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(DraftsTest, RevisionOfAPublishedItemStaysPublishedUntilItsNextPublication) {
  const std::string id = create(newsDraft("harbour-news"));
  // Publishing appends a revision, so the current revision becomes 2 and the next draft must name
  // it.
  ASSERT_TRUE(
      Transition(stores(), kCtx, actor(), {.ContentID = id, .Revision = 1, .State = "published"}, clock_, random_));
  clock_.Advance(std::chrono::minutes(5));
  Draft draft = newsDraft("harbour-news");
  draft.Title = "Harbour news, revised";
  // 2 is the current revision after the publication.
  draft.Revision = 2;
  ASSERT_TRUE(ReviseDraft(stores(), kCtx, actor(), id, draft, clock_, random_));

  auto item = store_->ContentByID(kCtx, id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->State, "published");
  // Revision 3 is the new draft, while the item as a whole stays published.
  EXPECT_EQ(item->CurrentRevision, 3);
  EXPECT_EQ(item->Revision.State, "draft");
  EXPECT_EQ(item->Revision.Title, "Harbour news, revised");
  // The public lookup still serves the published title.
  EXPECT_EQ(store_->PublishedContent(kCtx, "news", "harbour-news")->Revision.Title, "Harbour news");
  const auto rows = audits(id);
  // Creating, publishing and revising each wrote one audit event.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], (AuditRow{"content.revise", std::string(kAuthor), std::string(kOrganization),
                               "Content draft revision appended", base::timefmt::UnixSeconds(clock_.Now())}));

  // A second revision made from the same one loses.
  auto second = ReviseDraft(stores(), kCtx, actor(), id, draft, clock_, random_);
  // The same draft still names revision 2, which is no longer current, so it conflicts.
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrConflict)) << second.error().Message();
}

TEST_F(DraftsTest, RandomSourceFailuresNameTheIdentifierAndKeepTheSourcesText) {
  const std::string id = create(newsDraft("harbour-news"));
  struct Failure {
    std::string name;
    std::size_t okReads;
    std::function<base::Result<void>(base::Random&)> run;
    const base::ErrorCode* code;
  };
  // Wraps CreateDraft so that it returns no value, letting all cases share one signature.
  auto createWith = [&](base::Random& random) -> base::Result<void> {
    TM_TRY(CreateDraft(stores(), kCtx, actor(), newsDraft("fresh-news"), clock_, random));
    return base::Ok();
  };
  Draft revision = newsDraft("harbour-news");
  revision.Revision = 1;
  // okReads is the number of draws that succeed before the source fails. For CreateDraft, 0 fails
  // the item identifier and 1 fails the audit identifier.
  const Failure cases[] = {
      {"new item's identifier", 0, createWith, &ErrContentIdentifier},
      {"new item's audit identifier", 1, createWith, &ErrAuditIdentifier},
      {"revision's audit identifier", 0,
       [&](base::Random& random) { return ReviseDraft(stores(), kCtx, actor(), id, revision, clock_, random); },
       &ErrAuditIdentifier},
      {"transition's audit identifier", 0,
       [&](base::Random& random) {
         return Transition(stores(), kCtx, actor(), {.ContentID = id, .Revision = 1, .State = "published"}, clock_,
                           random);
       },
       &ErrAuditIdentifier},
  };
  const std::string before = dump();
  for (const Failure& c : cases) {
    // A fresh source for each case, so every case counts its reads from zero.
    base::FailingRandom random(c.okReads);
    auto got = c.run(random);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.code)) << c.name;
    EXPECT_TRUE(failureOnly(got.error())) << c.name;
    // The message is the random source's own text, without the code-and-colon prefix that refusals
    // get.
    EXPECT_EQ(got.error().Message(), base::ErrRandomFailed.Text()) << c.name;
  }
  // None of the identifier failures reached the store.
  EXPECT_EQ(dump(), before);
}

TEST_F(DraftsTest, AnItemThatCannotBeReadIsNotFoundOnlyWhereTheCallerSaysSo) {
  const std::string id = create(newsDraft("harbour-news"));
  // A missing identifier and a malformed one are both not found.
  for (const std::string missing : {"content_missing_0001", "x/y"}) {
    auto found = Find(stores(), kCtx, missing);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().Is(ErrNotFound)) << missing;
  }
  // Naming the current revision 1 gives the item back; naming 2 is stale.
  ASSERT_TRUE(Editable(stores(), kCtx, id, 1));
  auto stale = Editable(stores(), kCtx, id, 2);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrStale));

  // A storage failure is a failure for Find, while a revision or a transition, which tell
  // a client nothing about identifiers it may not know, answer it as not found.
  exec("ALTER TABLE ferrolin_content RENAME TO ferrolin_content_gone");
  auto broken = Find(stores(), kCtx, id);
  ASSERT_FALSE(broken);
  // Find lets the storage failure through as it is.
  EXPECT_TRUE(failureOnly(broken.error())) << broken.error().Message();
  Draft draft = newsDraft("harbour-news");
  draft.Revision = 1;
  auto revised = ReviseDraft(stores(), kCtx, actor(), id, draft, clock_, random_);
  ASSERT_FALSE(revised);
  // ReviseDraft reports the same breakage as not found.
  EXPECT_TRUE(revised.error().Is(ErrNotFound)) << revised.error().Message();
  auto moved =
      Transition(stores(), kCtx, actor(), {.ContentID = id, .Revision = 1, .State = "published"}, clock_, random_);
  ASSERT_FALSE(moved);
  // Transition does the same as ReviseDraft.
  EXPECT_TRUE(moved.error().Is(ErrNotFound)) << moved.error().Message();
}

TEST_F(DraftsTest, ChecksOfADraft) {
  struct Address {
    std::string kind, slug;
    const base::ErrorCode* code;  // null when accepted
  };
  const Address addresses[] = {
      {"news", "fixed-news", &ErrReservedAddress},
      {"writing", "fixed-news", nullptr},
      {"project", "fixed-tool", &ErrReservedAddress},
      {"news", "fixed-tool", nullptr},
      {"policy", "terms", nullptr},
      {"essay", "fixed-news", &ErrUnknownKind},
  };
  for (const Address& c : addresses) {
    auto got = CheckAddress(stores(), c.kind, c.slug);
    // The outcome must match, and a refused case must carry its expected code.
    EXPECT_EQ(static_cast<bool>(got), c.code == nullptr) << c.kind << " " << c.slug;
    if (!got && c.code != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.code)) << c.kind << " " << c.slug;
    }
  }
  // Without fixed pages no address is reserved.
  EXPECT_TRUE(CheckAddress(Stores{.App = *store_}, "news", "fixed-news"));

  // Whitespace is dropped and the keys come out sorted, so schema precedes topics.
  auto canonical = CanonicalMetadata("news", R"( { "topics" : ["harbour"], "schema" : "ferrolin.news.v1" } )");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, R"({"schema":"ferrolin.news.v1","topics":["harbour"]})");
  // Another kind's schema, a JSON null and an unknown kind are all refused as invalid metadata.
  for (const auto& [kind, json] :
       std::vector<std::pair<std::string, std::string>>{{"news", R"({"schema":"ferrolin.policy.v1"})"},
                                                        {"news", "null"},
                                                        {"essay", R"({"schema":"ferrolin.news.v1"})"}}) {
    auto refused = CanonicalMetadata(kind, json);
    ASSERT_FALSE(refused) << kind << " " << json;
    EXPECT_TRUE(refused.error().Is(ErrInvalidMetadata));
  }

  // Media keys in order of first use, each once; a link may name a document.
  auto keys = MediaReferences(stores(), kCtx, "[plan](/media/" + kPDFKey + ") " + image(kImageKey) + image(kImageKey));
  ASSERT_TRUE(keys) << keys.error().Message();
  // The PDF comes first, then the image only once, although it is used twice.
  EXPECT_EQ(*keys, (std::vector<std::string>{kPDFKey, kImageKey}));
}

}  // namespace
}  // namespace tavermoss::editorial::testing
