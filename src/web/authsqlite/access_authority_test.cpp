// The authority behind role, membership and invitation changes is proved by the statement
// that takes the write lock. A staff page checks the actor's permission first and asks for
// the change afterwards; whatever happens to the actor in between, through another
// connection to the same file, decides the change.
#include "web/authsqlite/access_repository.h"
#include "web/authsqlite/organizations_repository.h"
#include "web/authsqlite/organizations_rules.h"
#include "web/authsqlite/organizations_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace tavermoss::authsqlite {
namespace {

using testing::At;
using testing::kAccessManagePermission;
using testing::kOrg;
using testing::kOwnerRole;

// Holds the owner role; the actor's losses are made in its name.
const std::string kOwner = "owner-aaaaaa";
const std::string kAdmin = "admin-000001";   // the acting site administrator
const std::string kMember = "member-00001";  // the author whose access changes
const std::string kGuest = "guest-000001";   // the person invited
// Created in SetUp; this is the invitation Change::Revoke acts on.
const std::string kOpenInvitation = "invite-id-0001";

// Each kind of change the actor asks for; make performs one.
enum class Change { Role, Suspend, Remove, Invite, Revoke };
// What happens to the actor between the page's check and the change; lose performs one.
enum class Loss { None, Demoted, Removed };

// One row of the race matrix: the change, the loss and the expected outcome.
struct RaceCase {
  const char* name;
  Change change;
  Loss loss;
  // The refusal: an error value, or the text of a fresh error; neither for success.
  const base::ErrorCode* code = nullptr;
  // Checked only when code is null; each case sets at most one of the two.
  const char* message = nullptr;
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

// Two connections to the same store file: store_ belongs to the page, and second_ is where the
// owner's losses commit.
class AuthorityRaceTest : public testing::OrganizationsStoreTest, public ::testing::WithParamInterface<RaceCase> {
 protected:
  void SetUp() override {
    OrganizationsStoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The owner, the acting administrator, the author whose access changes, and the invited
    // person, who is not a member.
    addActiveMember(kOwner, "owner");
    addActiveMember(kAdmin, "site-admin");
    addActiveMember(kMember, "author");
    addUser(kGuest);
    organizations::Invitation open = invitation(kOpenInvitation, 1);
    // The administrator makes the open invitation while still site-admin, so Revoke has something
    // to act on.
    auto made = repo().CreateInvitation(
        ctx_, open, kOwnerRole, event("audit-open-inv", kAdmin, "invitation.create", "invitation", open.ID, {}, 0));
    ASSERT_TRUE(made) << made.error().Message();

    // A second store on the same path_, so each loss commits through another connection before the
    // page's write.
    auto second = Store::OpenWithOptions(path_, testing::TestOptions());
    ASSERT_TRUE(second) << second.error().Message();
    second_ = std::move(*second);
  }

  // An invitation by the actor for the author role.
  organizations::Invitation invitation(std::string id, std::uint8_t digestFill) {
    // Each invitation passes its own digestFill: 1 for the open one and 2 for the one Invite
    // creates.
    organizations::Invitation inv = openInvitation(std::move(id), digestFill, kAdmin, kGuest + "@example.test", 60);
    inv.DirectRole = "author";
    return inv;
  }

  // What the page's guard asked the store before the change: the actor's bindings grant
  // site-admin, the role that manages access.
  void checkedByThePage() {
    // The actor's bindings before any loss are exactly one, site-admin, so every race starts with
    // the page's check passed.
    auto bindings = AccessRepository(*store_).EffectiveBindings(ctx_, std::string(kOrg), kAdmin);
    ASSERT_TRUE(bindings) << bindings.error().Message();
    ASSERT_EQ(bindings->size(), 1u);
    ASSERT_EQ((*bindings)[0].Role, "site-admin");
  }

  // Meanwhile, through the other connection, the owner demotes or removes the actor.
  void lose(Loss loss) {
    switch (loss) {
      case Loss::None: return;
      case Loss::Demoted: {
        const access::Scope scope{std::string(kOrg), "", "", ""};
        // The administrator's site-admin binding is replaced by an author binding, granted by the
        // owner at At(30), before the change's At(60).
        access::Binding author{"demote-binding-1", "user", kAdmin, "author", scope, kOwner, At(30)};
        access::AuditEvent audit{"audit-demote-01",
                                 std::string(kOrg),
                                 kOwner,
                                 "access.role.replace",
                                 "user",
                                 kAdmin,
                                 "",
                                 "Direct organization role replaced",
                                 At(30)};
        auto demoted = AccessRepository(*second_).ReplaceOrganizationUserRole(ctx_, {"bind-" + kAdmin + "-site-admin"},
                                                                              author, kOwnerRole, audit);
        ASSERT_TRUE(demoted) << demoted.error().Message();
        return;
      }
      case Loss::Removed: {
        // The owner removes the administrator's active membership through the second connection.
        organizations::MembershipRemoval removal{std::string(kOrg), kAdmin, "active", kOwner, ""};
        auto removed = OrganizationsRepository(*second_).RemoveMembershipIfCurrent(
            ctx_, removal, kOwnerRole,
            event("audit-remove-01", kOwner, "membership.remove", "membership", kAdmin, {}, 30));
        ASSERT_TRUE(removed) << removed.error().Message();
        return;
      }
    }
  }

  // The change the actor asked for, through the page's own connection.
  base::Result<void> make(Change change) {
    switch (change) {
      case Change::Role: {
        access::Binding promoted{
            "new-binding-01", "user", kMember, "site-admin", access::Scope{std::string(kOrg), "", "", ""},
            kAdmin,           At(60)};
        access::AuditEvent audit{"audit-role-0001",
                                 std::string(kOrg),
                                 kAdmin,
                                 "access.role.replace",
                                 "user",
                                 kMember,
                                 "",
                                 "Direct organization role replaced",
                                 At(60)};
        // Promotes the member from author to site-admin with kAdmin as grantor; the grantor must
        // still be active and authorized when this writes.
        return AccessRepository(*store_).ReplaceOrganizationUserRole(ctx_, {"bind-" + kMember + "-author"}, promoted,
                                                                     kOwnerRole, audit);
      }
      case Change::Suspend: {
        // Suspends the member, expecting the status still to be active.
        organizations::MembershipStatusChange c{std::string(kOrg), kMember, "active", "suspended", kAdmin, ""};
        return repo().ChangeMembershipStatus(
            ctx_, c, kOwnerRole, event("audit-change-01", kAdmin, "membership.suspended", "membership", kMember));
      }
      case Change::Remove: {
        organizations::MembershipRemoval r{std::string(kOrg), kMember, "active", kAdmin, ""};
        return repo().RemoveMembershipIfCurrent(
            ctx_, r, kOwnerRole, event("audit-change-01", kAdmin, "membership.remove", "membership", kMember));
      }
      case Change::Invite: {
        // A new invitation with digestFill 2, distinct from the open one.
        organizations::Invitation inv = invitation("invite-id-0002", 2);
        return repo().CreateInvitation(
            ctx_, inv, kOwnerRole, event("audit-change-01", kAdmin, "invitation.create", "invitation", inv.ID, {}, 60));
      }
      case Change::Revoke:
        return repo().RevokeInvitation(
            ctx_, kOrg, kOpenInvitation, kOwnerRole, At(60),
            event("audit-change-01", kAdmin, "invitation.revoke", "invitation", kOpenInvitation, {}, 60));
    }
    // Reached only for a value outside the enum.
    return base::NewError("unknown change");
  }

  // Everything a change could have written: memberships, bindings, invitations, audit rows.
  std::string state() {
    std::string out;
    auto r = store_->Pool().WithConn(ctx_, [&](base::sqlite::Conn& c) -> base::Result<void> {
      for (const char* sql :
           {"SELECT group_concat(user_id||':'||status, ',') FROM (SELECT * FROM qmv_organization_memberships "
            "ORDER BY user_id)",
            "SELECT group_concat(id||':'||role_name||':'||ifnull(revoked_at,'-'), ',') FROM (SELECT * FROM "
            "qmv_access_bindings ORDER BY id)",
            "SELECT group_concat(id||':'||ifnull(revoked_at,'-'), ',') FROM (SELECT * FROM "
            "qmv_organization_invitations ORDER BY id)",
            "SELECT group_concat(id, ',') FROM (SELECT id FROM qmv_access_audit_events ORDER BY id)"}) {
        // group_concat over an empty table yields NULL, read as an empty inner optional.
        auto row = TM_TRY(c.QueryRow<std::optional<std::string>>(sql));
        // An empty table or a missing row becomes an empty line.
        out += (row && *row ? **row : "") + "\n";
      }
      return base::Ok();
    });
    EXPECT_TRUE(r) << r.error().Message();
    return out;
  }

  std::unique_ptr<Store> second_;
};

TEST_P(AuthorityRaceTest, TheActorsAuthorityAtTheWriteDecides) {
  const RaceCase& c = GetParam();
  // The race runs in this order: the page's check passes, then the loss commits through second_,
  // then the snapshot, then the change through store_.
  checkedByThePage();
  lose(c.loss);
  if (HasFatalFailure()) return;
  // Taken after the loss, so only the change's own writes can differ from it.
  const std::string before = state();
  const std::int64_t audits = auditCount();

  auto made = make(c.change);
  // A case with neither code nor message expects success and exactly one new audit row.
  if (c.code == nullptr && c.message == nullptr) {
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(auditCount(), audits + 1);
    return;
  }
  ASSERT_FALSE(made);
  if (c.code != nullptr) {
    // Error codes are compared by address, since each error value is a single object.
    EXPECT_EQ(made.error().Code(), c.code) << made.error().Message();
  } else {
    EXPECT_EQ(made.error().Message(), c.message);
  }
  // A refused change leaves every table as it was, audit rows included.
  EXPECT_EQ(state(), before);
  EXPECT_EQ(auditCount(), audits);
}

using organizations::ErrMembershipNotFound;
using organizations::ErrOwnerAuthorityRequired;

// The refusals are the values the staff pages already answer as changed authority.
INSTANTIATE_TEST_SUITE_P(
    Changes, AuthorityRaceTest,
    ::testing::Values(RaceCase{"role_unchanged_actor", Change::Role, Loss::None},
                      RaceCase{"role_demoted_actor", Change::Role, Loss::Demoted, &access::ErrOwnerApprovalRequired},
                      RaceCase{"role_removed_actor", Change::Role, Loss::Removed, nullptr,
                               "authsqlite: role grantor is not active in organization"},
                      RaceCase{"suspend_unchanged_actor", Change::Suspend, Loss::None},
                      RaceCase{"suspend_demoted_actor", Change::Suspend, Loss::Demoted, &ErrOwnerAuthorityRequired},
                      RaceCase{"suspend_removed_actor", Change::Suspend, Loss::Removed, &ErrMembershipNotFound},
                      RaceCase{"remove_unchanged_actor", Change::Remove, Loss::None},
                      RaceCase{"remove_demoted_actor", Change::Remove, Loss::Demoted, &ErrOwnerAuthorityRequired},
                      RaceCase{"remove_removed_actor", Change::Remove, Loss::Removed, &ErrMembershipNotFound},
                      RaceCase{"invite_unchanged_actor", Change::Invite, Loss::None},
                      RaceCase{"invite_demoted_actor", Change::Invite, Loss::Demoted, &ErrOwnerAuthorityRequired},
                      RaceCase{"invite_removed_actor", Change::Invite, Loss::Removed, &ErrMembershipNotFound},
                      RaceCase{"revoke_unchanged_actor", Change::Revoke, Loss::None},
                      RaceCase{"revoke_demoted_actor", Change::Revoke, Loss::Demoted, &ErrOwnerAuthorityRequired},
                      RaceCase{"revoke_removed_actor", Change::Revoke, Loss::Removed, &ErrMembershipNotFound}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// Which grants prove the permission in the locking statement: the same ones the access
// service's authorization accepts at organization scope.
class AuthorityProofTest : public testing::OrganizationsStoreTest {};

// Each case gives a fresh actor one kind of grant and asks it to create an invitation; allowed
// says whether the locking statement accepts that grant as authority.
TEST_F(AuthorityProofTest, TheLockAcceptsExactlyTheGrantsAuthorizationAccepts) {
  addOrganization("org-other-001");
  addTeam("team-active-01");
  addTeam("team-archive-1", "archived");
  // A second permission, so a break-glass grant of something other than access management can be
  // tried.
  exec("INSERT INTO qmv_access_permissions(name,description) VALUES('content.publish','publishing')");
  addUser(kGuest);
  // Binds a role to a whole team in kOrg, with no narrower scope; every member of the team
  // inherits it.
  auto teamBinding = [this](std::string_view id, std::string_view team, std::string_view role) {
    exec(
        "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
        "granted_at) VALUES(?,?,'team',?,?,?,?)",
        id, kOrg, team, role, kGuest, 1704067200);
  };
  // A break-glass row for one user and permission, created a minute before the fixed time and
  // expiring at the given second. An expiry equal to the change is refused, and one second later
  // is accepted.
  auto breakGlass = [this](std::string_view user, std::string_view permission, std::int64_t expires) {
    exec(
        "INSERT INTO qmv_break_glass(id,organization_id,user_id,permission_name,reason,created_at,expires_at) "
        "VALUES(?,?,?,?,'incident',?,?)",
        "glass-" + std::string(user), kOrg, user, permission, 1704067200 - 60, expires);
  };

  struct Case {
    const char* name;
    std::function<void(const std::string& actor)> grant;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"direct binding of a managing role", [&](const std::string& a) { bind("b-" + a, a, "site-admin"); }, true},
      {"direct binding of a role without the permission", [&](const std::string& a) { bind("b-" + a, a, "author"); },
       false},
      {"revoked binding",
       [&](const std::string& a) {
         bind("b-" + a, a, "owner");
         // The binding is revoked right after it is granted, so the owner role no longer counts.
         exec("UPDATE qmv_access_bindings SET revoked_at=1,revoked_by_user_id=? WHERE id=?", kGuest, "b-" + a);
       },
       false},
      {"binding scoped to a project", [&](const std::string& a) { bind("b-" + a, a, "owner", kOrg, "project-0001"); },
       false},
      {"binding in another organization", [&](const std::string& a) { bind("b-" + a, a, "owner", "org-other-001"); },
       false},
      {"binding of an active team the actor belongs to",
       [&](const std::string& a) {
         teamBinding("t-" + a, "team-active-01", "site-admin");
         // The actor joins the team, so the team's site-admin binding reaches them.
         joinTeam("team-active-01", a);
       },
       true},
      {"binding of an active team the actor does not belong to",
       [&](const std::string& a) { teamBinding("t-" + a, "team-active-01", "site-admin"); }, false},
      {"binding of an archived team",
       [&](const std::string& a) {
         teamBinding("t-" + a, "team-archive-1", "site-admin");
         // Membership in an archived team, whose bindings the lock does not accept.
         joinTeam("team-archive-1", a);
       },
       false},
      {"unexpired break-glass grant",
       [&](const std::string& a) { breakGlass(a, kAccessManagePermission, 1704067200 + 1); }, true},
      {"break-glass grant expiring at the change",
       [&](const std::string& a) { breakGlass(a, kAccessManagePermission, 1704067200); }, false},
      {"break-glass grant of another permission",
       [&](const std::string& a) { breakGlass(a, "content.publish", 1704067200 + 600); }, false},
  };
  // Numbers the cases, which keeps actor, invitation and audit IDs unique.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // A fresh actor per case, so one case's grants never serve another's; team bindings
    // are cleared because they reach every member of the team.
    exec("DELETE FROM qmv_access_bindings WHERE subject_kind='team'");
    // The actors are actor-1001, actor-1002 and so on, one per case.
    const std::string actor = "actor-" + std::to_string(1000 + n);
    addActiveMember(actor);
    c.grant(actor);
    const std::int64_t audits = auditCount();

    // digestFill n keeps each case's invitation digest distinct.
    const organizations::Invitation inv = openInvitation("invite-" + std::to_string(1000 + n),
                                                         static_cast<std::uint8_t>(n), actor, kGuest + "@example.test");
    auto made = repo().CreateInvitation(
        ctx_, inv, kOwnerRole, event("audit-" + inv.ID, actor, "invitation.create", "invitation", inv.ID, {}, 0));
    if (c.allowed) {
      EXPECT_TRUE(made) << made.error().Message();
      EXPECT_EQ(auditCount(), audits + 1);
    } else {
      ASSERT_FALSE(made);
      // Every refused grant kind gives the same ErrOwnerAuthorityRequired, and neither the
      // invitation nor its audit row is written.
      EXPECT_EQ(made.error().Code(), &ErrOwnerAuthorityRequired) << made.error().Message();
      EXPECT_EQ(auditCount(), audits);
      EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_invitations WHERE id='" + inv.ID + "'"), 0);
    }
  }
}

}  // namespace
}  // namespace tavermoss::authsqlite
