// The owner boundary over the real identity store, and the conflict answer with its
// sentence table, including refusals that arrive wrapped.
#include "internal/web/backoffice/access_rules.h"

#include "internal/web/backoffice/access_test_support.h"
#include "web/access/access.h"
#include "web/organizations/organizations.h"

#include <gtest/gtest.h>

namespace tavermoss::web::accesstest {
namespace {

using backoffice::accessConflict;
using backoffice::accessConflictRule;
using backoffice::accessConflictSentence;
using backoffice::accessOwnerBoundary;

// Fixture for the boundary tests: it adds a request kit built over the fixture's platform state,
// clock and random source.
class AccessRulesTest : public AccessFixture {
 protected:
  // Builds a kit whose allowed host and public origin match the fixture's. When construction
  // fails, EXPECT_TRUE records the error text and nullptr is returned, so every caller must
  // ASSERT_TRUE on the result before dereferencing it.
  std::unique_ptr<RequestKit> kit() {
    KitSettings s;
    s.AllowedHosts = {"ferrolin.dev"};
    s.PublicOrigin = std::string(kOrigin);
    s.Platform = state_.get();
    s.Clock = &clock_;
    s.Random = &random_;
    auto k = RequestKit::New(std::move(s));
    EXPECT_TRUE(k) << k.error().Message();
    return k ? std::move(*k) : nullptr;
  }
};

TEST_F(AccessRulesTest, OwnerBoundaryTellsWhichOfTheTwoHoldsADirectOwnerBinding) {
  // A second owner, and an owner binding that was revoked or sits below a project: neither
  // of the last two counts.
  db_->insertUser("user_owner_02");
  db_->insertMember(kHomeOrganization, "user_owner_02", "owner");
  // Revoking the author's own binding and then adding a second owner binding for them that is
  // revoked too leaves the author with owner rows that carry revoked_at. The table still expects
  // false for them, so only live rows count.
  db_->exec("UPDATE qmv_access_bindings SET revoked_at=1, revoked_by_user_id=? WHERE id=?", kOwner,
            "binding-" + std::string(kAuthor));
  db_->exec(
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
      "granted_at) VALUES('binding-old-owner',?,'user',?,'owner',?,1)",
      kHomeOrganization, kAuthor, kOwner);
  db_->exec("UPDATE qmv_access_bindings SET revoked_at=2, revoked_by_user_id=? WHERE id='binding-old-owner'", kOwner);
  // This owner binding carries a project_id. Since kPlain is expected to be no owner, a binding
  // scoped to a project is not a direct owner binding.
  db_->exec(
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
      "granted_by_user_id,granted_at) VALUES('binding-project-owner',?,'user',?,'owner','proj_0001',?,1)",
      kHomeOrganization, kPlain, kOwner);
  // An owner of another organization is nobody here.
  const auto k = kit();
  ASSERT_TRUE(k);
  struct Case {
    std::string_view actor, target;
    bool actorIsOwner, targetIsOwner;
  };
  // An actor may be their own target, and a stranger who owns another organization gets false for
  // both flags. The call still succeeds for them rather than failing.
  for (const Case& c : std::vector<Case>{{kOwner, kOwner, true, true},
                                         {kOwner, "user_owner_02", true, true},
                                         {kOwner, kAdmin, true, false},
                                         {kAdmin, kOwner, false, true},
                                         {kAdmin, kAuthor, false, false},
                                         {kAdmin, kPlain, false, false},
                                         {kStranger, kStranger, false, false}}) {
    // One call answers for both people, so a handler gets both flags from a single read.
    auto got = accessOwnerBoundary(*k, base::Context::Background(), c.actor, c.target);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->actorIsOwner, c.actorIsOwner) << c.actor << " " << c.target;
    EXPECT_EQ(got->targetIsOwner, c.targetIsOwner) << c.actor << " " << c.target;
  }
}

TEST_F(AccessRulesTest, OwnerBoundaryRefusesToDecideOnAFullRoleList) {
  // 1999 direct bindings in all: still decided.
  const auto fill = [&](int n, std::string_view prefix) {
    db_->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
        "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,"
        "granted_by_user_id,granted_at) SELECT ?||printf('%05d',i),?,'user',?,'author',?,1 FROM n",
        n, prefix, kHomeOrganization, kPlain, kOwner);
  };
  // Only live bindings of the home organization are counted, so fill tops them up to exactly 1999.
  // For example, with 5 live fixture bindings it inserts 1994.
  const std::int64_t existing =
      count("SELECT COUNT(*) FROM qmv_access_bindings WHERE organization_id='org_home_0001' AND revoked_at IS NULL");
  fill(static_cast<int>(1999 - existing), "bulk-a-");
  const auto k = kit();
  ASSERT_TRUE(k);
  auto below = accessOwnerBoundary(*k, base::Context::Background(), kOwner, kAdmin);
  ASSERT_TRUE(below) << below.error().Message();
  EXPECT_TRUE(below->actorIsOwner);

  // One more makes 2000 live bindings. The boundary then fails with ErrRoleListBound instead of
  // deciding on a list that may have been cut short.
  fill(1, "bulk-b-");
  auto full = accessOwnerBoundary(*k, base::Context::Background(), kOwner, kAdmin);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(backoffice::ErrRoleListBound));
  EXPECT_EQ(full.error().Message(), "web: home organization role list reached its safety bound");
}

TEST(AccessConflict, AnswersTheSentenceAsPlainTextThatNoCacheKeeps) {
  http::ResponseRecorder rec;
  accessConflict(rec, "the direct role is unchanged");
  // The status is 409, and the body is the sentence with a newline appended.
  EXPECT_EQ(rec.Code(), 409);
  EXPECT_EQ(rec.Body(), "the direct role is unchanged\n");
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store");
}

TEST(AccessConflict, TheFirstRuleWhoseErrorTheFailureCarriesGivesTheSentenceEvenWhenWrapped) {
  // Two rules share one sentence. Rule order matters when one error carries several known
  // refusals.
  const accessConflictRule rules[] = {
      {&organizations::ErrRevisionConflict, "membership state changed; reload and try again"},
      {&organizations::ErrMembershipNotFound, "membership state changed; reload and try again"},
      {&organizations::ErrLastOwner, "the final active owner cannot be suspended or removed"},
  };
  struct Case {
    const char* name;
    base::Error err;
    std::optional<std::string_view> want;
  };
  // "unknown" has the same text as a known refusal but is a new error value, so matching goes by
  // error identity and not by message. An error from another package that is absent from the table
  // gives no sentence either.
  const std::vector<Case> cases = {
      {"bare", organizations::ErrLastOwner, "the final active owner cannot be suspended or removed"},
      {"wrapped twice",
       base::Wrap(base::Wrap(organizations::ErrMembershipNotFound, "authsqlite: suspend"), "organizations: change"),
       "membership state changed; reload and try again"},
      {"under a replaced text", base::Error::WrapText(organizations::ErrRevisionConflict, "store said no"),
       "membership state changed; reload and try again"},
      // Both known refusals in one error: the earlier rule decides.
      {"joined", base::Error::Join({organizations::ErrLastOwner, organizations::ErrRevisionConflict}),
       "membership state changed; reload and try again"},
      {"unknown", base::NewError("organizations: revision conflict"), std::nullopt},
      {"another package's value", access::ErrLastDirectOwner, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accessConflictSentence(c.err, rules), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavermoss::web::accesstest
