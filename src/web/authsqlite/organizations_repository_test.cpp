/*
 * Tests the organizations repository against a SQLite store. It covers organization and membership
 * reads, then membership status changes and removals that pass through an actor lock, owner rules,
 * an expected-status guard, request and event checks, and an audit row written in the same
 * transaction. The fixture builds requests with fixed status pairs and request IDs, and pairs each
 * with an audit event that matches it, so a test can spoil one field and watch the refusal. The
 * race tests open a second store on the same file and release threads together with a latch. They
 * check that concurrent owner actions still leave an active owner and write exactly one audit row
 * per success.
 */
#include "web/authsqlite/organizations_repository.h"

#include "web/authsqlite/organizations_rules.h"
#include "web/authsqlite/organizations_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

namespace tavermoss::authsqlite {
namespace {

using organizations::ErrLastOwner;
using organizations::ErrMembershipNotFound;
using organizations::ErrOrganizationNotFound;
using organizations::ErrOwnerAuthorityRequired;
using organizations::ErrRevisionConflict;
using organizations::MembershipRemoval;
using organizations::MembershipStatusChange;
using testing::At;
using testing::kOrg;
using testing::kOwnerRole;

// Actor and target IDs shared by every test. They have the same shape as "nobody-0001", which the
// user check accepts, unlike "x".
const std::string kOwnerA = "owner-aaaaaa";
const std::string kOwnerB = "owner-bbbbbb";
const std::string kMember = "member-00001";
const std::string kOtherMember = "member-00002";

// Adds request builders and event pairing to the store fixture, so each test states only the
// member and the actor.
class OrganizationsRepositoryTest : public testing::OrganizationsStoreTest {
 protected:
  // Builds an active-to-suspended change carrying request ID "req-1", which the audit test later
  // expects to find stored.
  MembershipStatusChange suspend(std::string_view member, std::string_view actor) {
    return {.OrganizationID = std::string(kOrg),
            .UserID = std::string(member),
            .ExpectedStatus = "active",
            .Status = "suspended",
            .ActorUserID = std::string(actor),
            .RequestID = "req-1"};
  }
  // Builds the reverse change with an empty request ID. The audit insert turns this into NULL, and
  // the suspension test counts on that.
  MembershipStatusChange activate(std::string_view member, std::string_view actor) {
    return {.OrganizationID = std::string(kOrg),
            .UserID = std::string(member),
            .ExpectedStatus = "suspended",
            .Status = "active",
            .ActorUserID = std::string(actor),
            .RequestID = {}};
  }
  // Defaults to an active target. Pass "suspended" to remove a member who is already suspended, as
  // the removal test does.
  MembershipRemoval removal(std::string_view member, std::string_view actor, std::string_view expected = "active") {
    return {.OrganizationID = std::string(kOrg),
            .UserID = std::string(member),
            .ExpectedStatus = std::string(expected),
            .ActorUserID = std::string(actor),
            .RequestID = "req-2"};
  }
  // Each event gets an ID of its own unless the test names one.
  std::string nextEventID() { return "audit-event-" + std::to_string(++events_); }
  // Pairs a change with an event whose action is "membership." plus the new status, for example
  // "membership.suspended". The resource type is "membership", the resource ID is the target user,
  // and the actor and request ID are copied from the change, so the pair passes the event checks.
  organizations::AuditEvent eventFor(const MembershipStatusChange& c, std::string id = {}) {
    if (id.empty()) id = nextEventID();
    return event(id, c.ActorUserID, "membership." + c.Status, "membership", c.UserID, c.RequestID);
  }
  // A removal's event uses the fixed action "membership.remove"; the request-check test shows that
  // any other action is refused.
  organizations::AuditEvent eventFor(const MembershipRemoval& r, std::string id = {}) {
    if (id.empty()) id = nextEventID();
    return event(id, r.ActorUserID, "membership.remove", "membership", r.UserID, r.RequestID);
  }
  // Counts generated event IDs; the first is "audit-event-1". The counter is a plain int, so the
  // race tests pass explicit IDs and their threads never call nextEventID.
  int events_ = 0;

  // Runs a change with the fixture's owner role name and a freshly numbered event, for tests that
  // don't care about the event ID.
  base::Result<void> change(const MembershipStatusChange& c) {
    return repo().ChangeMembershipStatus(ctx_, c, kOwnerRole, eventFor(c));
  }
  base::Result<void> remove(const MembershipRemoval& r) {
    return repo().RemoveMembershipIfCurrent(ctx_, r, kOwnerRole, eventFor(r));
  }
};

// ---- reads ----

TEST_F(OrganizationsRepositoryTest, OrganizationByIDReturnsTheRowAsStored) {
  addUser(kMember);
  // Writes the row with raw SQL so the test covers the column mapping. personal=1 must read back
  // as Personal=true, and created_at 1704067201 and updated_at 1704067300 must read back as At(1)
  // and At(100), which places At(0) at 1704067200.
  exec(
      "INSERT INTO qmv_organizations(id,slug,name,personal,personal_owner_user_id,status,revision,created_at,"
      "updated_at) VALUES('org-personal-1','personal-abc','Mine',1,?, 'archived',7,1704067201,1704067300)",
      kMember);
  auto org = repo().OrganizationByID(ctx_, "org-personal-1");
  ASSERT_TRUE(org) << org.error().Message();
  EXPECT_EQ(*org, (organizations::Organization{.ID = "org-personal-1",
                                               .Slug = "personal-abc",
                                               .Name = "Mine",
                                               .Status = "archived",
                                               .Personal = true,
                                               .Revision = 7,
                                               .CreatedAt = At(1),
                                               .UpdatedAt = At(100)}));
  auto home = repo().OrganizationByID(ctx_, kOrg);
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->Personal);

  // A missing ID, one that is too short and one with spaces all report ErrOrganizationNotFound
  // rather than a separate validation error.
  for (std::string_view id : {"org-missing-1", "short", "bad id with spaces"}) {
    auto missing = repo().OrganizationByID(ctx_, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(missing.error().Is(ErrOrganizationNotFound)) << id;
  }
}

// The expected order follows organization ID: "org-aaa-00001", then kOrg, then "org-zzz-00001".
// The list also keeps the suspended membership in the archived organization.
TEST_F(OrganizationsRepositoryTest, MembershipsForUserListsEveryStatusAndOrganizationByOrganizationID) {
  addUser(kMember);
  addOrganization("org-zzz-00001");
  addOrganization("org-aaa-00001", "archived");
  addMember(kMember, "active", 1704067300, "org-zzz-00001");
  addMember(kMember, "suspended", 1704067200, "org-aaa-00001");
  // With no organization given, addMember uses kOrg; it appears second, with joined_at 1704067250,
  // which is At(50).
  addMember(kMember, "active", 1704067250);
  auto list = repo().MembershipsForUser(ctx_, kMember);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (organizations::Membership{"org-aaa-00001", kMember, "suspended", At(0)}));
  EXPECT_EQ((*list)[1], (organizations::Membership{std::string(kOrg), kMember, "active", At(50)}));
  EXPECT_EQ((*list)[2].OrganizationID, "org-zzz-00001");

  auto none = repo().MembershipsForUser(ctx_, "nobody-0001");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A well-formed unknown user yields an empty list, while a malformed ID is an error.
  auto bad = repo().MembershipsForUser(ctx_, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "authsqlite: invalid user");
}

TEST_F(OrganizationsRepositoryTest, OrganizationMembershipsOrderByJoinTimeThenUserAndStopAtTheLimit) {
  // Two users join at the same second (+20), so the tie must fall back to user ID: cccccc (+10)
  // comes first, then aaaaaa, then bbbbbb. The suspended status of bbbbbb does not filter it out.
  const std::vector<std::pair<std::string, int>> rows = {{"user-cccccc", 10}, {"user-bbbbbb", 20}, {"user-aaaaaa", 20}};
  for (const auto& [user, joined] : rows) {
    addUser(user);
    addMember(user, user == "user-bbbbbb" ? "suspended" : "active", 1704067200 + joined);
  }
  auto all = repo().OrganizationMemberships(ctx_, kOrg, 2000);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].UserID, "user-cccccc");
  EXPECT_EQ((*all)[1].UserID, "user-aaaaaa");
  EXPECT_EQ((*all)[2].UserID, "user-bbbbbb");
  EXPECT_EQ((*all)[2].Status, "suspended");

  auto two = repo().OrganizationMemberships(ctx_, kOrg, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // The limit must lie between 1 and 2000: the query with 2000 above succeeds, while 0, -1 and
  // 2001 fail.
  for (int limit : {0, 2001, -1}) {
    auto bad = repo().OrganizationMemberships(ctx_, kOrg, limit);
    ASSERT_FALSE(bad) << limit;
    EXPECT_EQ(bad.error().Message(), "authsqlite: invalid organization member query");
  }
}

// ---- status changes and removal: the actor proof ----

TEST_F(OrganizationsRepositoryTest, AnActorWhoIsNotAnActiveMemberOfAnActiveOrganizationChangesNothing) {
  // Each case breaks exactly one condition that lockAuthorizedActor requires of the actor, while
  // the target stays a valid active member.
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"suspended membership",
       [this] { exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kOwnerA); }},
      {"no membership", [this] { exec("DELETE FROM qmv_organization_memberships WHERE user_id=?", kOwnerA); }},
      {"archived organization", [this] { exec("UPDATE qmv_organizations SET status='archived'"); }},
      {"suspended account", [this] { exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kOwnerA); }},
      {"disabled account", [this] { exec("UPDATE qmv_users SET status='disabled' WHERE id=?", kOwnerA); }},
      {"pending registration", [this] { exec("UPDATE qmv_users SET registration_pending=1 WHERE id=?", kOwnerA); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are reset before each case so that one spoil does not carry over into the next.
    resetRows();
    addActiveMember(kOwnerA, "owner");
    addActiveMember(kMember);
    c.spoil();

    auto changed = change(suspend(kMember, kOwnerA));
    ASSERT_FALSE(changed);
    // Each spoil also makes activeMember false, so the lock reports NotActiveMember, which
    // surfaces as ErrMembershipNotFound rather than as an authority error.
    EXPECT_TRUE(changed.error().Is(ErrMembershipNotFound));
    auto removed = remove(removal(kMember, kOwnerA));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(ErrMembershipNotFound));
    EXPECT_EQ(membershipStatusOf(kMember), "active");
    EXPECT_EQ(auditCount(), 0);
  }
}

// The store knows the permission only as it was told: told none, or another one, it lets no
// actor change anything, owners included.
TEST_F(OrganizationsRepositoryTest, AStoreNotToldTheAccessPermissionLetsNoActorChangeAnything) {
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kMember);
  // With an empty or unrelated permission name, the role-permission join finds no row, so the lock
  // update changes nothing. The actor is still an active member, so the refusal is the
  // lacks-authority one.
  for (const char* permission : {"", "content.publish"}) {
    SCOPED_TRACE(permission);
    // A separate store opens on the same database file, differing only in the permission it was
    // given.
    auto other = Store::OpenWithOptions(path_, Options{.AccessManagePermission = permission});
    ASSERT_TRUE(other) << other.error().Message();
    OrganizationsRepository r(**other);
    const auto c = suspend(kMember, kOwnerA);
    auto changed = r.ChangeMembershipStatus(ctx_, c, kOwnerRole, eventFor(c));
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().Is(ErrOwnerAuthorityRequired)) << changed.error().Message();
    const auto rm = removal(kMember, kOwnerA);
    auto removed = r.RemoveMembershipIfCurrent(ctx_, rm, kOwnerRole, eventFor(rm));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(ErrOwnerAuthorityRequired)) << removed.error().Message();
    EXPECT_EQ(membershipStatusOf(kMember), "active");
    EXPECT_EQ(auditCount(), 0);
    (void)(*other)->Close();
  }
  // The same change through the store told the permission goes through.
  EXPECT_TRUE(change(suspend(kMember, kOwnerA)));
}

// ---- status changes: the guard and the owner rules ----

TEST_F(OrganizationsRepositoryTest, SuspensionWritesTheStatusEndsTheTeamsOfThisOrganizationAndAudits) {
  // The member belongs to two organizations and three teams: an active and an archived team here,
  // and one active team in the other organization. Only the other organization's team should
  // survive the suspension, whatever the status of the teams here.
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kMember, "author");
  addOrganization("org-other-01");
  addMember(kMember, "active", 1704067200, "org-other-01");
  addTeam("team-home-01");
  addTeam("team-home-02", "archived");
  addTeam("team-other-1", "active", "org-other-01");
  for (auto team : {"team-home-01", "team-home-02", "team-other-1"}) joinTeam(team, kMember);

  const auto c = suspend(kMember, kOwnerA);
  ASSERT_TRUE(repo().ChangeMembershipStatus(ctx_, c, kOwnerRole, eventFor(c, "audit-change-1")));
  EXPECT_EQ(membershipStatusOf(kMember), "suspended");
  // One team row remains, and the next line checks that it is the other organization's team.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members WHERE user_id='member-00001'"), 1);
  EXPECT_EQ(one<std::string>("SELECT team_id FROM qmv_team_members").value_or(""), "team-other-1");
  // Bindings stay; an inactive membership simply makes them grant nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE revoked_at IS NULL AND subject_id='member-00001'"),
            1);

  // The audit row must carry the given event ID, the organization, the actor, the action, the
  // target, request "req-1" and the event time in unix seconds.
  auto audit =
      row<std::string, std::string, std::string, std::string, std::string, std::string, std::string, std::int64_t>(
          "SELECT id,organization_id,actor_user_id,action,resource_type,resource_id,"
          "request_id,created_at FROM qmv_access_audit_events");
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, std::make_tuple(std::string("audit-change-1"), std::string(kOrg), kOwnerA,
                                    std::string("membership.suspended"), std::string("membership"), kMember,
                                    std::string("req-1"), std::int64_t{1704067300}));

  // Reactivation brings the status back, not the teams.
  const auto back = activate(kMember, kOwnerA);
  // Reactivation leaves the team count at one, because the home team row was deleted and is not
  // restored.
  ASSERT_TRUE(repo().ChangeMembershipStatus(ctx_, back, kOwnerRole, eventFor(back, "audit-change-2")));
  EXPECT_EQ(membershipStatusOf(kMember), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members WHERE user_id='member-00001'"), 1);
  // Of the two audit rows, only the activation row has a NULL request ID, because its request ID
  // was empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE request_id IS NULL"), 1);
}

// The first suspension succeeds. After it, both a change and a removal that still expect "active"
// must fail with ErrRevisionConflict and write neither status nor audit.
TEST_F(OrganizationsRepositoryTest, AStaleExpectedStatusIsAConflictThatWritesNothing) {
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kMember);
  addTeam("team-home-01");
  joinTeam("team-home-01", kMember);
  ASSERT_TRUE(change(suspend(kMember, kOwnerA)));
  const std::int64_t audits = auditCount();

  // A second request that still saw "active".
  auto again = repo().ChangeMembershipStatus(ctx_, suspend(kMember, kOwnerA), kOwnerRole,
                                             eventFor(suspend(kMember, kOwnerA), "audit-change-2"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRevisionConflict));
  auto gone = repo().RemoveMembershipIfCurrent(ctx_, removal(kMember, kOwnerA, "active"), kOwnerRole,
                                               eventFor(removal(kMember, kOwnerA, "active")));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrRevisionConflict));
  EXPECT_EQ(membershipStatusOf(kMember), "suspended");
  EXPECT_EQ(auditCount(), audits);

  // The actor is valid here; the target was never added, so the error is not-found rather than a
  // conflict.
  auto missing = change(suspend(kOtherMember, kOwnerA));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrMembershipNotFound));
}

// kMember holds site-admin, which passes the actor lock, as its later successful change shows. So
// the refusals below come from the owner-target rule alone.
TEST_F(OrganizationsRepositoryTest, OnlyADirectOwnerMayChangeOrRemoveADirectOwner) {
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kOwnerB, "owner");
  addActiveMember(kMember, "site-admin");
  addActiveMember(kOtherMember);

  // The suspension and the removal are each tried against owner B; both must be refused and leave
  // B active.
  for (const auto& attempt : {std::function<base::Result<void>()>([&] { return change(suspend(kOwnerB, kMember)); }),
                              std::function<base::Result<void>()>([&] { return remove(removal(kOwnerB, kMember)); })}) {
    auto refused = attempt();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrOwnerAuthorityRequired)) << refused.error().Message();
  }
  EXPECT_EQ(membershipStatusOf(kOwnerB), "active");

  // Any active member may change a member who is not a direct owner: whether the actor may
  // manage access at all is the pages' decision.
  EXPECT_TRUE(change(suspend(kOtherMember, kMember)));
  // An owner binding that is revoked, or scoped below the organization, makes no owner.
  bind("bind-proj-own", kOtherMember, "owner", kOrg, "project-0001");
  // This owner binding is already revoked, so the check on revoked_at IS NULL excludes it as well.
  exec(
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
      "granted_at,revoked_by_user_id,revoked_at) VALUES('bind-revoked','org-home-0001','user',?,'owner',?,1,?,2)",
      kOtherMember, kOwnerA, kOwnerA);
  // The target is still no direct owner, so a non-owner actor may reactivate it.
  EXPECT_TRUE(change(activate(kOtherMember, kMember)));
  // A direct owner may change another direct owner.
  EXPECT_TRUE(change(suspend(kOwnerB, kOwnerA)));
}

// A is the only owner and targets itself. protectLastOwner excludes the target from its count, so
// the second binding adds nothing and there are zero other owners.
TEST_F(OrganizationsRepositoryTest, TheLastActiveDirectOwnerCannotBeSuspendedOrRemoved) {
  addActiveMember(kOwnerA, "owner");
  // A second owner binding of the same user counts once.
  bind("bind-owner-a-2", kOwnerA, "owner");

  // Both self-suspension and self-removal must fail with ErrLastOwner.
  for (const auto& attempt : {std::function<base::Result<void>()>([&] { return change(suspend(kOwnerA, kOwnerA)); }),
                              std::function<base::Result<void>()>([&] { return remove(removal(kOwnerA, kOwnerA)); })}) {
    auto refused = attempt();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrLastOwner)) << refused.error().Message();
  }
  EXPECT_EQ(membershipStatusOf(kOwnerA), "active");
  // The refused removal must leave both of A's bindings unrevoked and write no audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE revoked_at IS NOT NULL"), 0);
  EXPECT_EQ(auditCount(), 0);
}

// Each case changes one of the conditions under which protectLastOwner counts owner B: an active
// membership, an active account and an unrevoked binding.
TEST_F(OrganizationsRepositoryTest, AnotherOwnerCountsOnlyWhileTheirMembershipAndAccountAreActive) {
  struct Case {
    const char* name;
    std::string sql;  // applied to owner B; none when empty
    bool counts;
  };
  const std::vector<Case> cases = {
      {"active", "", true},
      {"suspended membership", "UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", false},
      {"suspended account", "UPDATE qmv_users SET status='suspended' WHERE id=?", false},
      {"disabled account", "UPDATE qmv_users SET status='disabled' WHERE id=?", false},
      {"owner binding revoked",
       "UPDATE qmv_access_bindings SET revoked_at=5,revoked_by_user_id=subject_id "
       "WHERE subject_id=?",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRows();
    addActiveMember(kOwnerA, "owner");
    addActiveMember(kOwnerB, "owner");
    // The SQL binds owner B's ID into its one placeholder.
    if (!c.sql.empty()) exec(c.sql, kOwnerB);
    // A suspends itself. This succeeds only when B still counts as another active owner.
    auto suspended = change(suspend(kOwnerA, kOwnerA));
    if (c.counts) {
      ASSERT_TRUE(suspended) << suspended.error().Message();
    } else {
      ASSERT_FALSE(suspended);
      EXPECT_TRUE(suspended.error().Is(ErrLastOwner)) << suspended.error().Message();
      EXPECT_EQ(membershipStatusOf(kOwnerA), "active");
    }
  }
}

// Once B is suspended, A is the only active owner, so A's removal is refused.
TEST_F(OrganizationsRepositoryTest, ASuspendedOwnerCanBeRemovedWhileTheActiveOneCannot) {
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kOwnerB, "owner");
  ASSERT_TRUE(change(suspend(kOwnerB, kOwnerA)));

  auto last = remove(removal(kOwnerA, kOwnerA));
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(ErrLastOwner));

  // B's removal names "suspended" as the expected status. The last-owner count for target B finds
  // A, so the removal passes.
  auto gone = repo().RemoveMembershipIfCurrent(ctx_, removal(kOwnerB, kOwnerA, "suspended"), kOwnerRole,
                                               eventFor(removal(kOwnerB, kOwnerA, "suspended"), "audit-remove-2"));
  ASSERT_TRUE(gone) << gone.error().Message();
  // The membership row is gone, so membershipStatusOf reports "none".
  EXPECT_EQ(membershipStatusOf(kOwnerB), "none");
}

// ---- removal ----

TEST_F(OrganizationsRepositoryTest, RemovalRevokesEveryBindingOfTheMemberHereAndLeavesEverythingElse) {
  // Setup for the removal: an org-wide author binding, a project-scoped binding, an owner binding
  // and membership in a personal organization, a team in this organization, and a binding that is
  // already revoked.
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kMember, "author");
  bind("bind-proj-01", kMember, "site-admin", kOrg, "project-0001");
  // The member's personal organization, with its own owner binding and membership.
  addOrganization("org-personal", "active", true);
  addMember(kMember, "active", 1704067200, "org-personal");
  bind("bind-personal", kMember, "owner", "org-personal");
  addTeam("team-home-01");
  joinTeam("team-home-01", kMember);
  // An already revoked binding keeps its first revocation.
  exec(
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
      "granted_at,revoked_by_user_id,revoked_at) VALUES('bind-old-001','org-home-0001','user',?,'author',?,1,?,2)",
      kMember, kOwnerA, kOwnerA);

  // Removal must touch only rows of this organization. The personal organization's membership and
  // binding must stay as they are.
  ASSERT_TRUE(remove(removal(kMember, kOwnerA)));

  EXPECT_EQ(membershipStatusOf(kMember), "none");
  EXPECT_EQ(membershipStatusOf(kMember, "org-personal"), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members"), 0);
  // Two bindings get revoked with the event time 1704067300 and owner A as revoker: the author
  // binding and the project binding.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE organization_id='org-home-0001' AND "
                  "subject_id='member-00001' AND revoked_at=1704067300 AND revoked_by_user_id='owner-aaaaaa'"),
            2);
  // The earlier revocation keeps revoked_at 2 and is not overwritten.
  EXPECT_EQ(one<std::int64_t>("SELECT revoked_at FROM qmv_access_bindings WHERE id='bind-old-001'").value_or(0), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE id='bind-personal' AND revoked_at IS NULL"), 1);
  // The user account itself is not deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users WHERE id='member-00001'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='membership.remove' AND "
                  "resource_id='member-00001' AND request_id='req-2'"),
            1);
}

// ---- request checks ----

TEST_F(OrganizationsRepositoryTest, ARequestThatDoesNotFitItsEventIsRefusedBeforeAnyStatement) {
  // Each case spoils exactly one field: the change, the event or the owner role. Every case must
  // give ErrMembershipNotFound, and no status or audit row may be written.
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kMember);
  const auto c = suspend(kMember, kOwnerA);
  struct Case {
    const char* name;
    std::function<void(MembershipStatusChange&, organizations::AuditEvent&, std::string&)> spoil;
  };
  const std::vector<Case> cases = {
      {"same status", [](auto& ch, auto&, auto&) { ch.ExpectedStatus = "suspended"; }},
      {"unknown status", [](auto& ch, auto&, auto&) { ch.Status = "archived"; }},
      {"empty owner role", [](auto&, auto&, auto& role) { role.clear(); }},
      {"owner role not a name", [](auto&, auto&, auto& role) { role = "Owner"; }},
      {"another actor in the event", [](auto&, auto& ev, auto&) { ev.ActorUserID = kMember; }},
      {"another action", [](auto&, auto& ev, auto&) { ev.Action = "membership.active"; }},
      {"another resource", [](auto&, auto& ev, auto&) { ev.ResourceID = kOwnerA; }},
      {"another resource type", [](auto&, auto& ev, auto&) { ev.ResourceType = "user"; }},
      {"another request ID", [](auto&, auto& ev, auto&) { ev.RequestID = "req-other"; }},
      {"another organization", [](auto&, auto& ev, auto&) { ev.OrganizationID = "org-other-01"; }},
      {"event without time", [](auto&, auto& ev, auto&) { ev.CreatedAt = {}; }},
      {"summary over 512 bytes", [](auto&, auto& ev, auto&) { ev.Summary = std::string(513, 's'); }},
      {"malformed member", [](auto& ch, auto& ev, auto&) { ch.UserID = ev.ResourceID = "bad"; }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each case starts from fresh copies, so a spoil never leaks into the next case.
    MembershipStatusChange ch = c;
    organizations::AuditEvent ev = eventFor(c);
    std::string role(kOwnerRole);
    cs.spoil(ch, ev, role);
    auto refused = repo().ChangeMembershipStatus(ctx_, ch, role, ev);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrMembershipNotFound));
  }
  // A removal event that carries the suspend action is refused in the same way.
  auto wrongAction = eventFor(removal(kMember, kOwnerA));
  wrongAction.Action = "membership.suspended";
  auto refused = repo().RemoveMembershipIfCurrent(ctx_, removal(kMember, kOwnerA), kOwnerRole, wrongAction);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrMembershipNotFound));
  EXPECT_EQ(membershipStatusOf(kMember), "active");
  EXPECT_EQ(auditCount(), 0);
}

// ---- audit in the same transaction ----

TEST_F(OrganizationsRepositoryTest, AFailedAuditInsertTakesTheMembershipChangeWithIt) {
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kOwnerB, "owner");
  addActiveMember(kMember, "author");
  addTeam("team-home-01");
  joinTeam("team-home-01", kMember);
  // From here on, audit inserts fail. The error message must name the audit refusal, and the
  // status and team rows must be unchanged, so the change is rolled back together with the failed
  // insert.
  failAuditInserts();

  auto suspended = change(suspend(kMember, kOwnerA));
  ASSERT_FALSE(suspended);
  EXPECT_NE(suspended.error().Message().find("audit refused"), std::string::npos) << suspended.error().Message();
  EXPECT_EQ(membershipStatusOf(kMember), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members"), 1);

  // A removal rolls back the same way: it revokes no binding and deletes no team row.
  ASSERT_FALSE(remove(removal(kMember, kOwnerA)));
  EXPECT_EQ(membershipStatusOf(kMember), "active");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE revoked_at IS NOT NULL"), 0);
}

// ---- real concurrency: two stores opened separately on one file ----

class OwnerRaceTest : public OrganizationsRepositoryTest {
 protected:
  // Opens a second store on the same file, so that two connections contend for real.
  void SetUp() override {
    OrganizationsRepositoryTest::SetUp();
    // If the base setup failed, stop before opening a second store.
    if (HasFatalFailure()) return;
    auto second = Store::OpenWithOptions(path_, testing::TestOptions());
    ASSERT_TRUE(second) << second.error().Message();
    second_ = std::move(*second);
  }
  std::unique_ptr<Store> second_;
};

TEST_F(OwnerRaceTest, OwnersSuspendingOrRemovingEachOtherAtOnceLeaveAnActiveOwner) {
  // Four owners form a ring: owner i acts on owner (i+1) mod 4. Even i uses the first store and
  // odd i the second.
  constexpr int kOwners = 4;
  std::vector<std::string> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.push_back("owner-race-" + std::to_string(i));
    addActiveMember(owners.back(), "owner");
  }
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Each round restores the start state: every membership active, removed rows inserted again
    // (INSERT OR IGNORE skips those still present), every binding unrevoked and the audit table
    // cleared.
    exec("UPDATE qmv_organization_memberships SET status='active'");
    for (const auto& o : owners) {
      exec(
          "INSERT OR IGNORE INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
          "VALUES(?,?,'active',1704067200)",
          kOrg, o);
    }
    exec("UPDATE qmv_access_bindings SET revoked_at=NULL,revoked_by_user_id=NULL");
    exec("DELETE FROM qmv_access_audit_events");

    // Each owner acts on the next one, through alternating stores; odd rounds remove.
    const bool removing = round % 2 == 1;
    // No thread calls the repository until all four have arrived, so the calls overlap as much as
    // they can.
    std::latch start(kOwners);
    // Every thread writes only its own slot, so the vector needs no lock.
    std::vector<base::Result<void>> results(kOwners, base::Ok());
    std::vector<std::thread> threads;
    for (int i = 0; i < kOwners; ++i) {
      threads.emplace_back([&, i] {
        OrganizationsRepository r(i % 2 == 0 ? *store_ : *second_);
        const std::string& actor = owners[static_cast<std::size_t>(i)];
        const std::string& target = owners[static_cast<std::size_t>((i + 1) % kOwners)];
        // A fixed event ID per thread keeps IDs distinct and keeps the threads away from events_.
        const std::string eventID = "audit-race-" + std::to_string(i);
        start.arrive_and_wait();
        if (removing) {
          auto rm = removal(target, actor);
          results[static_cast<std::size_t>(i)] =
              r.RemoveMembershipIfCurrent(ctx_, rm, kOwnerRole, eventFor(rm, eventID));
        } else {
          auto ch = suspend(target, actor);
          results[static_cast<std::size_t>(i)] = r.ChangeMembershipStatus(ctx_, ch, kOwnerRole, eventFor(ch, eventID));
        }
      });
    }
    for (auto& t : threads) t.join();

    // Count the successes, and check that every failure is one of the rule errors.
    int succeeded = 0;
    for (const auto& r : results) {
      if (r) {
        ++succeeded;
        continue;
      }
      // Only the rule outcomes: never a busy database or a stale read.
      EXPECT_TRUE(r.error().Is(ErrMembershipNotFound) || r.error().Is(ErrLastOwner) ||
                  r.error().Is(ErrRevisionConflict))
          << r.error().Message();
    }
    // At least one call must win, an active unrevoked owner must remain, and the number of audit
    // rows must equal the number of successes.
    EXPECT_GE(succeeded, 1);
    const std::int64_t activeOwners = count(
        "SELECT COUNT(DISTINCT b.subject_id) FROM qmv_access_bindings b JOIN qmv_organization_memberships m "
        "ON m.organization_id=b.organization_id AND m.user_id=b.subject_id AND m.status='active' "
        "WHERE b.role_name='owner' AND b.revoked_at IS NULL");
    EXPECT_GE(activeOwners, 1);
    EXPECT_EQ(auditCount(), succeeded);
  }
}

// Two owners suspend each other over separate connections, and the round repeats twenty times to
// vary the timing. Suspension does not revoke bindings, so each round only needs to reset statuses
// and the audit table.
TEST_F(OwnerRaceTest, TwoOwnersSuspendingEachOtherAtOnceLeaveOneActiveOwner) {
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kOwnerB, "owner");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    exec("UPDATE qmv_organization_memberships SET status='active'");
    exec("DELETE FROM qmv_access_audit_events");
    std::latch start(2);
    base::Result<void> byA = base::Ok(), byB = base::Ok();
    std::thread a([&] {
      OrganizationsRepository r(*store_);
      auto ch = suspend(kOwnerB, kOwnerA);
      start.arrive_and_wait();
      byA = r.ChangeMembershipStatus(ctx_, ch, kOwnerRole, eventFor(ch, "audit-by-a-1"));
    });
    std::thread b([&] {
      OrganizationsRepository r(*second_);
      auto ch = suspend(kOwnerA, kOwnerB);
      start.arrive_and_wait();
      byB = r.ChangeMembershipStatus(ctx_, ch, kOwnerRole, eventFor(ch, "audit-by-b-1"));
    });
    a.join();
    b.join();
    // Exactly one wins; the loser is no longer an active member and cannot act.
    ASSERT_NE(static_cast<bool>(byA), static_cast<bool>(byB));
    const auto& lost = byA ? byB : byA;
    // The loser's own membership is already suspended when its actor lock runs, so it fails as
    // not-found rather than as last owner.
    EXPECT_TRUE(lost.error().Is(ErrMembershipNotFound)) << lost.error().Message();
    EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_memberships WHERE status='active'"), 1);
    EXPECT_EQ(auditCount(), 1);
  }
}

// Both actors remain active owners, so the loser gets past the actor lock. It then finds the
// target no longer "active" and fails with ErrRevisionConflict.
TEST_F(OwnerRaceTest, TwoActorsSuspendingOneMemberAtOnceConflict) {
  addActiveMember(kOwnerA, "owner");
  addActiveMember(kOwnerB, "owner");
  addActiveMember(kMember);
  std::latch start(2);
  base::Result<void> first = base::Ok(), second = base::Ok();
  std::thread a([&] {
    OrganizationsRepository r(*store_);
    auto ch = suspend(kMember, kOwnerA);
    start.arrive_and_wait();
    first = r.ChangeMembershipStatus(ctx_, ch, kOwnerRole, eventFor(ch, "audit-by-a-1"));
  });
  std::thread b([&] {
    OrganizationsRepository r(*second_);
    auto ch = suspend(kMember, kOwnerB);
    start.arrive_and_wait();
    second = r.ChangeMembershipStatus(ctx_, ch, kOwnerRole, eventFor(ch, "audit-by-b-1"));
  });
  a.join();
  b.join();
  ASSERT_NE(static_cast<bool>(first), static_cast<bool>(second));
  const auto& lost = first ? second : first;
  EXPECT_TRUE(lost.error().Is(ErrRevisionConflict)) << lost.error().Message();
  EXPECT_EQ(auditCount(), 1);
}

// ---- building blocks ----

TEST(OrganizationRecordTest, ValidOrganizationChecksEveryField) {
  // A valid organization. A slug that ends in '-' passes here, while the case below shows that one
  // starting with '-' fails.
  const organizations::Organization good{.ID = "org-000001",
                                         .Slug = "home-",
                                         .Name = "Home",
                                         .Status = "active",
                                         .Personal = false,
                                         .Revision = 1,
                                         .CreatedAt = At(0),
                                         .UpdatedAt = At(0)};
  EXPECT_TRUE(validOrganization(good));
  struct Case {
    const char* name;
    std::function<void(organizations::Organization&)> spoil;
  };
  // Each case breaks exactly one field, so each failure points at that field's rule.
  const std::vector<Case> cases = {
      {"short ID", [](auto& o) { o.ID = "org"; }},
      {"slug starting with -", [](auto& o) { o.Slug = "-home"; }},
      {"upper-case slug", [](auto& o) { o.Slug = "Home"; }},
      {"one-byte slug", [](auto& o) { o.Slug = "h"; }},
      {"empty name", [](auto& o) { o.Name.clear(); }},
      {"two-line name", [](auto& o) { o.Name = "a\nb"; }},
      {"status", [](auto& o) { o.Status = "suspended"; }},
      {"revision 0", [](auto& o) { o.Revision = 0; }},
      {"no creation time", [](auto& o) { o.CreatedAt = {}; }},
      {"no update time", [](auto& o) { o.UpdatedAt = {}; }},
  };
  for (const auto& c : cases) {
    organizations::Organization o = good;
    c.spoil(o);
    EXPECT_FALSE(validOrganization(o)) << c.name;
  }
}

}  // namespace
}  // namespace tavermoss::authsqlite
