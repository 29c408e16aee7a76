// Publication transitions over a real store: the refusals in the order the checks run, the
// life of an item with the audit event of each step, and the store's own refusals.
#include "internal/editorial/editorial.h"

#include "internal/editorial/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::editorial::testing {
namespace {

class TransitionsTest : public EditorialTest {
 protected:
  base::Result<void> move(const std::string& id, std::int64_t revision, std::string state, std::string keyID = "") {
    return Transition(stores(), kCtx, actor(std::move(keyID)),
                      {.ContentID = id, .Revision = revision, .State = std::move(state)}, clock_, random_);
  }
};

TEST_F(TransitionsTest, RefusalsInCheckOrderWriteNothing) {
  const std::string id = create(newsDraft("harbour-news"));
  // An item whose address became a fixed page after it was drafted.
  persistence::ContentRevision shadow;
  shadow.ContentID = "content_shadow_01";
  shadow.Kind = "news";
  shadow.Slug = "fixed-news";
  shadow.Title = "Shadow";
  shadow.Markdown = "x";
  shadow.MetadataJSON = newsMetadata();
  shadow.AuthorUserID = std::string(kAuthor);
  shadow.CreatedAt = clock_.Now();
  ASSERT_TRUE(
      store_->CreateContentDraft(kCtx, shadow,
                                 {"audit_shadow_01", std::string(kOrganization), std::string(kAuthor), "content.create",
                                  "content", shadow.ContentID, "Content draft created", clock_.Now()}));
  struct Refusal {
    std::string name, id;
    std::int64_t revision;
    std::string state;
    const base::ErrorCode* code;
  };
  const Refusal cases[] = {
      {"no such item", "content_missing_0001", 1, "published", &ErrNotFound},
      {"malformed identifier", "x/y", 1, "published", &ErrNotFound},
      {"revision zero before the state", id, 0, "deleted", &ErrStale},
      {"older revision", id, 2, "published", &ErrStale},
      {"draft to draft", id, 1, "draft", &ErrTransitionUnavailable},
      {"state in capitals", id, 1, "Published", &ErrTransitionUnavailable},
      {"unknown state", id, 1, "deleted", &ErrTransitionUnavailable},
      {"publishing over a fixed page", shadow.ContentID, 1, "published", &ErrTransitionUnavailable},
  };
  const std::string before = dump();
  for (const Refusal& c : cases) {
    auto got = move(c.id, c.revision, c.state);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.code)) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(dump(), before);
  // Archiving it is still possible.
  EXPECT_TRUE(move(shadow.ContentID, 1, "archived"));
}

TEST_F(TransitionsTest, LifeOfAnItemWithTheAuditEventOfEachStep) {
  const std::string id = create(newsDraft("harbour-news"));
  // The identifier and the state are trimmed.
  ASSERT_TRUE(move(" " + id + " ", 1, " published ", "key_abcdefgh"));
  auto again = move(id, 2, "published");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTransitionUnavailable)) << "the published revision is not published again";
  Draft draft = newsDraft("harbour-news");
  draft.Revision = 2;
  ASSERT_TRUE(ReviseDraft(stores(), kCtx, actor(), id, draft, clock_, random_));
  ASSERT_TRUE(move(id, 3, "published"));
  ASSERT_TRUE(move(id, 4, "draft"));
  ASSERT_TRUE(move(id, 5, "archived"));
  auto archived = move(id, 6, "published");
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().Is(ErrTransitionUnavailable));
  ASSERT_TRUE(move(id, 6, "draft"));

  auto item = store_->ContentByID(kCtx, id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->State, "draft");
  EXPECT_EQ(item->CurrentRevision, 7);
  std::vector<std::pair<std::string, std::string>> steps;
  for (const AuditRow& row : audits(id)) {
    EXPECT_EQ(std::get<1>(row), kAuthor);
    EXPECT_EQ(std::get<2>(row), kOrganization);
    steps.emplace_back(std::get<0>(row), std::get<3>(row));
  }
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>>{
                       {"content.create", "Content draft created"},
                       {"content.publish", "Content revision published via API key key_abcdefgh"},
                       {"content.revise", "Content draft revision appended"},
                       {"content.publish", "Content revision published"},
                       {"content.unpublish", "Content returned to draft"},
                       {"content.archive", "Content archived"},
                       {"content.restore", "Archived content restored as a draft"},
                   }));
}

TEST_F(TransitionsTest, TheStoresOwnChecksAfterOursAreConflictsOrRefusals) {
  const std::string id = create(newsDraft("harbour-news"));
  // Another writer moves the item between the checks and the write: the guarded update
  // then changes no row.
  exec(
      "CREATE TRIGGER raced BEFORE UPDATE ON ferrolin_content WHEN NEW.state = 'published' "
      "BEGIN SELECT RAISE(IGNORE); END");
  std::string before = dump();
  auto raced = move(id, 1, "published");
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().Is(ErrConflict)) << raced.error().Message();
  EXPECT_EQ(dump(), before);
  exec("DROP TRIGGER raced");

  // The store finds the slug of the draft to publish taken meanwhile: a refusal, not a failure.
  const std::string other = create(newsDraft("other-news"));
  ASSERT_TRUE(move(other, 1, "published"));
  Draft renamed = newsDraft("claimed-news");
  renamed.Revision = 2;
  ASSERT_TRUE(ReviseDraft(stores(), kCtx, actor(), other, renamed, clock_, random_));
  create(newsDraft("claimed-news"));  // free: the published item keeps its address until published
  before = dump();
  auto claimed = move(other, 3, "published");
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().Is(ErrTransitionUnavailable)) << claimed.error().Message();
  EXPECT_EQ(dump(), before);

  // When the audit event cannot be written, the transition is not made either.
  exec(
      "CREATE TRIGGER no_audit BEFORE INSERT ON ferrolin_audit_events BEGIN SELECT RAISE(ABORT, 'audit refused'); "
      "END");
  before = dump();
  auto unaudited = move(id, 1, "published");
  ASSERT_FALSE(unaudited);
  EXPECT_FALSE(unaudited.error().Is(ErrConflict) || unaudited.error().Is(ErrTransitionUnavailable))
      << unaudited.error().Message();
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace tavermoss::editorial::testing
