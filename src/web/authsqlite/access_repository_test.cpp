/*
 * Exercises AccessRepository against a real SQLite store from the StoreTest fixture. Each test
 * starts from a seeded four-role policy, two organizations, and four active members of the home
 * organization, each holding one direct binding granted by owner A. Helpers build replacements the
 * way the access service does, with expected IDs read from the store, and read back direct IDs and
 * roles to check outcomes. Tests cover seeding and its rollback, the filters of each query, every
 * refusal of role replacement, races between two stores opened on one file, and the access service
 * running on top of the repository.
 */
#include "web/authsqlite/access_repository.h"

#include "base/sqlite/sqlite.h"
#include "web/access/service.h"
#include "web/authsqlite/access_audit.h"
#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace tavermoss::authsqlite {
namespace {

using testing::At;
using testing::UserRow;

// Each ID passes the opaque-ID check; tests use shorter strings such as "org" and "short" as IDs
// that fail it.
const std::string kOrg = "org-home-0001";
const std::string kOtherOrg = "org-other-001";
const std::string kOwnerA = "owner-aaaaaa";
const std::string kOwnerB = "owner-bbbbbb";
const std::string kMember = "member-00001";
const std::string kAdmin = "admin-000001";

// Four roles, three permissions and eight grants in all (owner 3, site-admin 2, author 1,
// publisher 2), the exact counts the seeding test asserts.
access::Policy testPolicy() {
  access::Policy p;
  p.Roles = {{"owner", "Full stewardship."},
             {"site-admin", "Administration."},
             {"author", "Drafts."},
             {"publisher", "Publishing."}};
  p.Permissions = {
      {"content.draft.manage", "Drafts."}, {"content.publish", "Publishing."}, {"site.access.manage", "Access."}};
  p.Grants = {{"owner", {"content.draft.manage", "content.publish", "site.access.manage"}},
              {"site-admin", {"site.access.manage", "content.draft.manage"}},
              {"author", {"content.draft.manage"}},
              {"publisher", {"content.draft.manage", "content.publish"}}};
  return p;
}

class AccessRepositoryTest : public testing::StoreTest {
 protected:
  // Seeds the policy before inserting bindings, so the roles the bindings name exist from the
  // start.
  void SetUp() override {
    testing::StoreTest::SetUp();
    repo_ = std::make_unique<AccessRepository>(*store_);
    auto seeded = repo_->SeedAccessPolicy(ctx_, testPolicy());
    ASSERT_TRUE(seeded) << seeded.error().Message();
    insertOrg(kOrg);
    insertOrg(kOtherOrg);
    // All four users join only kOrg; kOtherOrg has no members, which the non-member cases rely on.
    for (const auto& id : {kOwnerA, kOwnerB, kMember, kAdmin}) {
      UserRow u;
      u.id = id;
      u.username = id;
      u.email = id + "@example.test";
      insertUser(u);
      join(kOrg, id);
    }
    // Two direct owners let one of them step down; kAdmin holds no owner binding and is the
    // non-owner grantor used throughout.
    bind("bind-owner-a", kOwnerA, "owner");
    bind("bind-owner-b", kOwnerB, "owner");
    bind("bind-member-1", kMember, "author");
    bind("bind-admin-01", kAdmin, "site-admin");
  }

  // Status defaults to active, so tests that need an archived organization update it explicitly.
  void insertOrg(const std::string& id, const std::string& status = "active") {
    exec(
        "INSERT INTO qmv_organizations(id,slug,name,personal,status,revision,created_at,updated_at) "
        "VALUES(?,?,?,0,?,1,1704067200,1704067200)",
        id, id, "Org " + id, status);
  }
  void join(const std::string& org, const std::string& user, const std::string& status = "active") {
    exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,?,?)", org,
         user, status, std::int64_t{1704067200});
  }
  // Every fixture binding is direct, granted by kOwnerA at 1704067200, in kOrg unless told
  // otherwise.
  void bind(const std::string& id, const std::string& user, const std::string& role, const std::string& org = kOrg) {
    exec(
        "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
        "granted_at) VALUES(?,?,'user',?,?,?,?)",
        id, org, user, role, kOwnerA, std::int64_t{1704067200});
  }

  // Treats a binding as direct here by project_id alone, which covers every fixture row, and
  // returns IDs in the order ReplaceOrganizationUserRole compares them; a query error records a
  // failure and yields an empty list.
  std::vector<std::string> directIDs(const std::string& user) {
    std::vector<std::string> ids;
    auto r = store_->Pool().WithConn(ctx_, [&](base::sqlite::Conn& c) {
      return c.Query<std::string>(
          "SELECT id FROM qmv_access_bindings WHERE organization_id=? AND subject_kind='user' AND subject_id=? "
          "AND project_id IS NULL AND revoked_at IS NULL ORDER BY id",
          kOrg, user);
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : ids;
  }

  // Ordered by role name, so expected vectors are written sorted.
  std::vector<std::string> directRoles(const std::string& user) {
    auto r = store_->Pool().WithConn(ctx_, [&](base::sqlite::Conn& c) {
      return c.Query<std::string>(
          "SELECT role_name FROM qmv_access_bindings WHERE organization_id=? AND subject_kind='user' "
          "AND subject_id=? AND project_id IS NULL AND revoked_at IS NULL ORDER BY role_name",
          kOrg, user);
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<std::string>{};
  }

  // A replacement as the access service builds it.
  struct Change {
    std::vector<std::string> expected;
    access::Binding binding;
    std::string owner = "owner";
    access::AuditEvent audit;
  };
  // Builds a replacement with the expected list taken from the store at call time, so it is
  // current unless a test overrides it; the audit mirrors the binding field for field, as the
  // repository demands.
  Change change(const std::string& grantor, const std::string& member, const std::string& role,
                const std::string& id = "new-binding-01") {
    Change c;
    c.expected = directIDs(member);
    c.binding = access::Binding{id, "user", member, role, access::Scope{kOrg, "", "", ""}, grantor, At(60)};
    c.audit = access::AuditEvent{"audit-" + id, kOrg,   grantor, "access.role.replace",
                                 "user",        member, "",      "Direct organization role replaced",
                                 At(60)};
    return c;
  }
  // Defaults to the fixture repository; the concurrency tests pass the second store's.
  base::Result<void> replace(const Change& c, AccessRepository* repo = nullptr) {
    return (repo ? repo : repo_.get())->ReplaceOrganizationUserRole(ctx_, c.expected, c.binding, c.owner, c.audit);
  }

  std::unique_ptr<AccessRepository> repo_;
};

// ---- seeding ----

TEST_F(AccessRepositoryTest, SeedStoresThePolicyAndIsIdempotent) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_roles"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_permissions"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions"), 8);
  // A repeat seed leaves 8 grant rows, not 16, because each named role's list is deleted before
  // its rows are reinserted.
  ASSERT_TRUE(repo_->SeedAccessPolicy(ctx_, testPolicy()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions"), 8);

  // A changed description is updated; a role the policy drops stays; a role named without a
  // grant list keeps its stored grants; a grant list that shrinks is rewritten.
  access::Policy next = testPolicy();
  next.Roles["author"] = "Drafts, renamed.";
  next.Roles.erase("site-admin");
  next.Grants.erase("site-admin");
  next.Grants.erase("publisher");
  next.Grants["owner"] = {"site.access.manage"};
  ASSERT_TRUE(repo_->SeedAccessPolicy(ctx_, next));
  EXPECT_EQ(one<std::string>("SELECT description FROM qmv_access_roles WHERE name='author'"), "Drafts, renamed.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_roles WHERE name='site-admin'"), 1);
  // site-admin left both Roles and Grants yet keeps its role row and both grants; publisher, still
  // a role, likewise keeps its two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions WHERE role_name='site-admin'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions WHERE role_name='publisher'"), 2);
  // owner's list shrank from three permissions to one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions WHERE role_name='owner'"), 1);
}

TEST_F(AccessRepositoryTest, SeedFailuresStoreNothing) {
  access::Policy invalid = testPolicy();
  // Refused by the policy's own validation before any transaction opens.
  invalid.Grants["author"].push_back("content.delete");
  auto refused = repo_->SeedAccessPolicy(ctx_, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "access: role references unknown permission");

  // A grant list naming a permission twice passes the policy check and fails on the
  // primary key: the whole seed, descriptions included, rolls back.
  access::Policy twice = testPolicy();
  twice.Roles["author"] = "Changed.";
  twice.Permissions["media.manage"] = "Media.";
  twice.Grants["author"] = {"content.draft.manage", "content.draft.manage"};
  auto duplicate = repo_->SeedAccessPolicy(ctx_, twice);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(base::sqlite::HasCode(duplicate.error(), base::sqlite::kConstraint)) << duplicate.error().Message();
  // Still the first seed's description, although the role upsert ran before the failing grant
  // insert.
  EXPECT_EQ(one<std::string>("SELECT description FROM qmv_access_roles WHERE name='author'"), "Drafts.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_permissions WHERE name='media.manage'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions"), 8);
}

// ---- effective bindings ----

TEST_F(AccessRepositoryTest, EffectiveBindingsDirectAndThroughTeams) {
  // Three teams: active in kOrg, archived in kOrg, and active but owned by kOtherOrg; kMember
  // joins all three.
  exec(
      "INSERT INTO qmv_teams(id,organization_id,slug,name,status,revision,created_at,updated_at) VALUES"
      "('team-active-1',?,'editors','Editors','active',1,0,0),"
      "('team-archived',?,'old','Old','archived',1,0,0),"
      "('team-foreign1',?,'foreign','Foreign','active',1,0,0)",
      kOrg, kOrg, kOtherOrg);
  exec(
      "INSERT INTO qmv_team_members(team_id,user_id,joined_at) VALUES('team-active-1',?,0),"
      "('team-archived',?,0),('team-foreign1',?,0)",
      kMember, kMember, kMember);
  // Of these rows only bind-team-act and bind-project1 should come back: the archived and foreign
  // teams fail the team conditions, and the last row is revoked just below.
  exec(
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
      "granted_by_user_id,granted_at) VALUES"
      "('bind-team-act',?,'team','team-active-1','publisher',NULL,?,1704067200),"
      "('bind-team-arc',?,'team','team-archived','owner',NULL,?,1704067200),"
      "('bind-team-for',?,'team','team-foreign1','owner',NULL,?,1704067200),"
      "('bind-project1',?,'user',?,'owner','project-0001',?,1704067200),"
      "('bind-revoked1',?,'user',?,'owner',NULL,?,1704067200)",
      kOrg, kOwnerA, kOrg, kOwnerA, kOrg, kOwnerA, kOrg, kMember, kOwnerA, kOrg, kMember, kOwnerA);
  exec("UPDATE qmv_access_bindings SET revoked_at=1704067300,revoked_by_user_id=? WHERE id='bind-revoked1'", kOwnerA);
  // The same user's binding in another organization is not returned for kOrg.
  bind("bind-elsewhere", kMember, "owner", kOtherOrg);

  auto got = repo_->EffectiveBindings(ctx_, kOrg, kMember);
  ASSERT_TRUE(got) << got.error().Message();
  // Three rows in ID order: the direct author binding, the project binding, then the team binding.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0],
            (access::Binding{"bind-member-1", "user", kMember, "author", {kOrg, "", "", ""}, kOwnerA, At(0)}));
  EXPECT_EQ((*got)[1].ID, "bind-project1");
  EXPECT_EQ((*got)[1].Scope, (access::Scope{kOrg, "project-0001", "", ""}));
  EXPECT_EQ((*got)[2].ID, "bind-team-act");
  EXPECT_EQ((*got)[2].SubjectKind, "team");
  EXPECT_EQ((*got)[2].SubjectID, "team-active-1");
}

TEST_F(AccessRepositoryTest, EffectiveBindingsNeedAnActiveMembershipAndOrganization) {
  // A suspended membership hides even the member's direct bindings.
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kMember);
  auto suspended = repo_->EffectiveBindings(ctx_, kOrg, kMember);
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(suspended->empty());

  // Without any membership, bindings that name the user still grant nothing.
  bind("bind-nonmember", kMember, "owner", kOtherOrg);
  // kMember has no membership row in kOtherOrg.
  auto nonMember = repo_->EffectiveBindings(ctx_, kOtherOrg, kMember);
  ASSERT_TRUE(nonMember);
  EXPECT_TRUE(nonMember->empty());

  // Archiving the organization hides even an owner's bindings.
  exec("UPDATE qmv_organizations SET status='archived' WHERE id=?", kOrg);
  auto archived = repo_->EffectiveBindings(ctx_, kOrg, kOwnerA);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->empty());

  // One malformed argument in each position, each refused with the same message.
  for (auto [org, user] : {std::pair{std::string("short"), kMember}, std::pair{kOrg, std::string("bad user!")}}) {
    auto invalid = repo_->EffectiveBindings(ctx_, org, user);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().Message(), "authsqlite: invalid access query");
  }
}

TEST_F(AccessRepositoryTest, StoredBindingThatWouldWidenIsAnError) {
  // An empty project text would read back as an open scope and grant at every project.
  exec(
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
      "granted_by_user_id,granted_at) VALUES('bind-blank-pr',?,'user',?,'owner','',?,1704067200)",
      kOrg, kMember, kOwnerA);
  // One bad row fails the whole call rather than being skipped, even though the member's valid
  // author binding is present too.
  auto got = repo_->EffectiveBindings(ctx_, kOrg, kMember);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "authsqlite: stored access binding is invalid");
}

// ---- member bindings ----

TEST_F(AccessRepositoryTest, OrganizationUserBindingsListsDirectBindingsOfMembers) {
  // A suspended membership does not hide this listing, unlike EffectiveBindings.
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kAdmin);
  bind("bind-member-0", kMember, "publisher");
  bind("bind-member-2", kMember, "author");
  // Project-scoped, team and revoked bindings are all excluded from the listing.
  exec(
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
      "granted_by_user_id,granted_at,revoked_at) VALUES"
      "('bind-scoped01',?,'user',?,'owner','project-0001',?,1704067200,NULL),"
      "('bind-teamwide',?,'team','team-00000001','owner',NULL,?,1704067200,NULL),"
      "('bind-revoked1',?,'user',?,'owner',NULL,?,1704067200,1704067300)",
      kOrg, kMember, kOwnerA, kOrg, kOwnerA, kOrg, kMember, kOwnerA);
  UserRow outsider;
  outsider.id = "outsider-001";
  outsider.username = "outsider";
  outsider.email = "outsider@example.test";
  insertUser(outsider);
  // The outsider has no membership row, so their owner binding is not listed.
  bind("bind-outsider", outsider.id, "owner");

  auto got = repo_->OrganizationUserBindings(ctx_, kOrg, 2000);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const auto& b : *got) {
    ids.push_back(b.ID);
    EXPECT_EQ(b.SubjectKind, "user");
    EXPECT_EQ(b.Scope, (access::Scope{kOrg, "", "", ""}));
    EXPECT_EQ(b.GrantedBy, kOwnerA);
    EXPECT_EQ(b.GrantedAt, At(0));
  }
  // By subject, then role, then ID; the suspended admin is listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"bind-admin-01", "bind-member-1", "bind-member-2", "bind-member-0",
                                           "bind-owner-a", "bind-owner-b"}));

  // With limit 2, only the first two rows of that order return, with no sign that more exist.
  auto limited = repo_->OrganizationUserBindings(ctx_, kOrg, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);

  // Values just outside 1..2000 at both ends.
  for (int limit : {0, 2001}) {
    auto r = repo_->OrganizationUserBindings(ctx_, kOrg, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid organization binding query");
  }
}

// ---- break-glass ----

TEST_F(AccessRepositoryTest, ActiveBreakGlass) {
  // Three grants for kMember with different expiries; the last expires in the same whole second as
  // now.
  exec(
      "INSERT INTO qmv_break_glass(id,organization_id,user_id,permission_name,reason,created_at,expires_at) VALUES"
      "('glass-later1',?,?,'content.publish','incident',1704067200,1704067500),"
      "('glass-sooner',?,?,'site.access.manage','incident',1704067200,1704067400),"
      "('glass-at-now',?,?,'content.publish','incident',1704067200,1704067300)",
      kOrg, kMember, kOrg, kMember, kOrg, kMember);
  // At 1704067300.9 the grant expiring at 1704067300 is gone: whole seconds compare.
  const base::Time now = At(100) + std::chrono::milliseconds(900);
  auto got = repo_->ActiveBreakGlass(ctx_, kOrg, kMember, now);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // Soonest expiry first.
  EXPECT_EQ((*got)[0],
            (access::BreakGlass{"glass-sooner", kOrg, kMember, "site.access.manage", "incident", At(0), At(200)}));
  EXPECT_EQ((*got)[1].ID, "glass-later1");

  // Suspended membership and archived organization each empty the result; the membership is
  // restored before archiving so each condition is tested alone.
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kMember);
  auto suspended = repo_->ActiveBreakGlass(ctx_, kOrg, kMember, now);
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(suspended->empty());
  exec("UPDATE qmv_organization_memberships SET status='active' WHERE user_id=?", kMember);
  exec("UPDATE qmv_organizations SET status='archived' WHERE id=?", kOrg);
  auto archived = repo_->ActiveBreakGlass(ctx_, kOrg, kMember, now);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->empty());

  // A default Time is unset and refused.
  auto unsetNow = repo_->ActiveBreakGlass(ctx_, kOrg, kMember, base::Time{});
  ASSERT_FALSE(unsetNow);
  EXPECT_EQ(unsetNow.error().Message(), "authsqlite: invalid break-glass query");
  // "org" fails the opaque-ID check.
  auto badOrg = repo_->ActiveBreakGlass(ctx_, "org", kMember, now);
  ASSERT_FALSE(badOrg);
  EXPECT_EQ(badOrg.error().Message(), "authsqlite: invalid break-glass query");
}

// ---- role replacement ----

TEST_F(AccessRepositoryTest, ReplacementRevokesInsertsAndAuditsTogether) {
  // kMember now holds two direct bindings, so the expected list has two IDs.
  bind("bind-member-2", kMember, "publisher");
  Change c = change(kAdmin, kMember, "author");
  ASSERT_EQ(c.expected, (std::vector<std::string>{"bind-member-1", "bind-member-2"}));
  // A member holding author and publisher may be reduced to author.
  auto r = replace(c);
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(directIDs(kMember), std::vector<std::string>{"new-binding-01"});
  // Both old bindings carry the grant time, 1704067260 in seconds, as their revocation time, and
  // the grantor as revoker.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE subject_id='member-00001' AND revoked_at=1704067260 "
                  "AND revoked_by_user_id='admin-000001'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE id='new-binding-01' AND role_name='author' "
                  "AND granted_by_user_id='admin-000001' AND granted_at=1704067260 AND project_id IS NULL"),
            1);
  // An empty RequestID is stored as NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE id='audit-new-binding-01' "
                  "AND organization_id='org-home-0001' AND actor_user_id='admin-000001' "
                  "AND action='access.role.replace' AND resource_type='user' AND resource_id='member-00001' "
                  "AND request_id IS NULL AND summary='Direct organization role replaced' AND created_at=1704067260"),
            1);
}

TEST_F(AccessRepositoryTest, ReplacementGivesAFirstRoleAgainstAnEmptyList) {
  UserRow fresh;
  fresh.id = "fresh-member";
  fresh.username = "fresh";
  fresh.email = "fresh@example.test";
  insertUser(fresh);
  join(kOrg, fresh.id);

  // fresh-member has no bindings, so any non-empty expected list is stale.
  Change stale = change(kAdmin, fresh.id, "author");
  stale.expected = {"bind-member-1"};
  auto changed = replace(stale);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Code(), &access::ErrRoleBindingChanged);

  Change first = change(kAdmin, fresh.id, "author");
  // An empty expected list is valid and matches a member with no direct roles.
  ASSERT_TRUE(first.expected.empty());
  first.audit.RequestID = "request-0001";
  ASSERT_TRUE(replace(first));
  EXPECT_EQ(directRoles(fresh.id), std::vector<std::string>{"author"});
  EXPECT_EQ(one<std::string>("SELECT request_id FROM qmv_access_audit_events"), "request-0001");
}

TEST_F(AccessRepositoryTest, ReplacementConflicts) {
  struct Case {
    const char* name;
    std::string grantor;
    std::string member;
    std::string role;
    std::vector<std::string> expected;  // empty: the current list
    const base::ErrorCode* code;
  };
  // Each conflict arises after the grantor lock and before any write; the counts after the loop
  // confirm that no revocation or audit row was left.
  const Case cases[] = {
      {"stale expected list", kAdmin, kMember, "publisher", {"bind-member-0"}, &access::ErrRoleBindingChanged},
      {"same single role", kAdmin, kMember, "author", {}, &access::ErrRoleUnchanged},
      {"non-owner promotes to owner", kAdmin, kMember, "owner", {}, &access::ErrOwnerApprovalRequired},
      {"non-owner demotes an owner", kAdmin, kOwnerB, "author", {}, &access::ErrOwnerApprovalRequired},
  };
  for (const auto& c : cases) {
    Change ch = change(c.grantor, c.member, c.role);
    if (!c.expected.empty()) ch.expected = c.expected;
    auto r = replace(ch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code(), c.code) << c.name << ": " << r.error().Message();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE revoked_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events"), 0);

  // Between two non-owner roles a non-owner grantor may act; an owner may promote.
  ASSERT_TRUE(replace(change(kAdmin, kMember, "publisher")));
  // A fresh binding ID, because new-binding-01 was inserted by the previous call.
  ASSERT_TRUE(replace(change(kOwnerA, kMember, "owner", "new-binding-02")));
  EXPECT_EQ(directRoles(kMember), std::vector<std::string>{"owner"});
}

TEST_F(AccessRepositoryTest, LastActiveDirectOwnerIsPreserved) {
  // With another active direct owner, an owner may step down...
  ASSERT_TRUE(replace(change(kOwnerA, kOwnerA, "author")));
  // ...but the last one may not, whoever asks.
  auto last = replace(change(kOwnerB, kOwnerB, "site-admin", "new-binding-02"));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Code(), &access::ErrLastDirectOwner);
  EXPECT_EQ(directRoles(kOwnerB), std::vector<std::string>{"owner"});

  // Another owner whose membership is suspended, or whose account is, does not count.
  bind("bind-owner-a2", kOwnerA, "owner");
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kOwnerA);
  auto suspendedMember = replace(change(kOwnerB, kOwnerB, "author", "new-binding-03"));
  ASSERT_FALSE(suspendedMember);
  EXPECT_EQ(suspendedMember.error().Code(), &access::ErrLastDirectOwner);

  exec("UPDATE qmv_organization_memberships SET status='active' WHERE user_id=?", kOwnerA);
  // Restoring the membership but suspending the account still leaves none.
  exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kOwnerA);
  auto suspendedAccount = replace(change(kOwnerB, kOwnerB, "author", "new-binding-04"));
  ASSERT_FALSE(suspendedAccount);
  EXPECT_EQ(suspendedAccount.error().Code(), &access::ErrLastDirectOwner);

  exec("UPDATE qmv_users SET status='active' WHERE id=?", kOwnerA);
  // With A fully active again, B may step down; A keeps both author and owner.
  ASSERT_TRUE(replace(change(kOwnerB, kOwnerB, "author", "new-binding-05")));
  EXPECT_EQ(directRoles(kOwnerA), (std::vector<std::string>{"author", "owner"}));
}

TEST_F(AccessRepositoryTest, GrantorAndMemberMustBeActive) {
  struct Case {
    const char* name;
    std::string setup;
    std::string err;
  };
  // Every grantor failure gives one message, whether the membership, account, registration or
  // organization is at fault; member failures give another.
  const Case cases[] = {
      {"grantor suspended in organization",
       "UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id='admin-000001'",
       "authsqlite: role grantor is not active in organization"},
      {"grantor account disabled", "UPDATE qmv_users SET status='disabled' WHERE id='admin-000001'",
       "authsqlite: role grantor is not active in organization"},
      {"grantor registration pending", "UPDATE qmv_users SET registration_pending=1 WHERE id='admin-000001'",
       "authsqlite: role grantor is not active in organization"},
      {"organization archived", "UPDATE qmv_organizations SET status='archived' WHERE id='org-home-0001'",
       "authsqlite: role grantor is not active in organization"},
      {"member suspended in organization",
       "UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id='member-00001'",
       "authsqlite: access subject is not active in organization"},
      {"member account suspended", "UPDATE qmv_users SET status='suspended' WHERE id='member-00001'",
       "authsqlite: access subject is not active in organization"},
  };
  for (const auto& c : cases) {
    exec(c.setup);
    auto r = replace(change(kAdmin, kMember, "publisher"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    // Resets every status, so each case starts from the fixture's state.
    exec("UPDATE qmv_users SET status='active',registration_pending=0");
    exec("UPDATE qmv_organization_memberships SET status='active'");
    exec("UPDATE qmv_organizations SET status='active'");
  }
  EXPECT_EQ(directRoles(kMember), std::vector<std::string>{"author"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events"), 0);

  // A grantor with no membership in the organization at all.
  UserRow outsider;
  outsider.id = "outsider-001";
  outsider.username = "outsider";
  outsider.email = "outsider@example.test";
  insertUser(outsider);
  // A user with no membership row is refused like a suspended one.
  auto r = replace(change(outsider.id, kMember, "publisher"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authsqlite: role grantor is not active in organization");
  // Proves the resets left a working fixture; this is the first successful replacement here.
  ASSERT_TRUE(replace(change(kAdmin, kMember, "publisher"))) << "the fixture is restored";
}

TEST_F(AccessRepositoryTest, UnseededRoleLeavesTheOldBindings) {
  // fulfillment is not seeded, so the insert adds nothing and the earlier revocation rolls back.
  Change c = change(kAdmin, kMember, "fulfillment");
  auto r = replace(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authsqlite: replacement role has not been seeded");
  EXPECT_EQ(directIDs(kMember), std::vector<std::string>{"bind-member-1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events"), 0);
}

TEST_F(AccessRepositoryTest, FailedAuditUndoesTheChange) {
  // The trigger makes the audit insert, the transaction's last statement, fail.
  exec(
      "CREATE TRIGGER refuse_access_audit BEFORE INSERT ON qmv_access_audit_events "
      "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  auto r = replace(change(kAdmin, kMember, "publisher"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("audit refused"), std::string::npos) << r.error().Message();
  // The revocation and insert that preceded the audit are both gone.
  EXPECT_EQ(directIDs(kMember), std::vector<std::string>{"bind-member-1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE revoked_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE id='new-binding-01'"), 0);
}

TEST_F(AccessRepositoryTest, InvalidReplacementIssuesNoStatement) {
  struct Case {
    const char* name;
    void (*mutate)(Change&);
  };
  const Case cases[] = {
      {"owner role", [](Change& c) { c.owner = "Owner"; }},
      {"empty owner role", [](Change& c) { c.owner = ""; }},
      {"binding ID", [](Change& c) { c.binding.ID = "short"; }},
      {"subject kind", [](Change& c) { c.binding.SubjectKind = "team"; }},
      {"subject",
       [](Change& c) {
         c.binding.SubjectID = "x";
         c.audit.ResourceID = "x";
       }},
      {"role", [](Change& c) { c.binding.Role = "Author"; }},
      {"scope",
       [](Change& c) {
         c.binding.Scope.OrganizationID = "org";
         c.audit.OrganizationID = "org";
       }},
      {"project scope", [](Change& c) { c.binding.Scope.ProjectID = "project-0001"; }},
      {"grantor",
       [](Change& c) {
         c.binding.GrantedBy = "bad grantor";
         c.audit.ActorUserID = "bad grantor";
       }},
      {"grant time",
       [](Change& c) {
         // Both times are cleared together, so the unset check fails rather than their equality.
         c.binding.GrantedAt = {};
         c.audit.CreatedAt = {};
       }},
      {"audit ID", [](Change& c) { c.audit.ID = "a"; }},
      {"audit organization", [](Change& c) { c.audit.OrganizationID = kOtherOrg; }},
      {"audit actor", [](Change& c) { c.audit.ActorUserID = kOwnerA; }},
      {"audit action", [](Change& c) { c.audit.Action = "access.binding.grant"; }},
      {"audit resource type", [](Change& c) { c.audit.ResourceType = "binding"; }},
      {"audit resource", [](Change& c) { c.audit.ResourceID = kOwnerA; }},
      {"audit time", [](Change& c) { c.audit.CreatedAt += std::chrono::seconds(1); }},
      {"audit sub-second time", [](Change& c) { c.audit.CreatedAt += std::chrono::milliseconds(1); }},
      {"audit summary", [](Change& c) { c.audit.Summary = "two\nlines"; }},
      {"audit request ID", [](Change& c) { c.audit.RequestID = std::string(129, 'r'); }},
      {"expected descending",
       [](Change& c) {
         c.expected = {"bind-member-2", "bind-member-1"};
       }},
      {"expected repeated",
       [](Change& c) {
         c.expected = {"bind-member-1", "bind-member-1"};
       }},
      {"expected malformed", [](Change& c) { c.expected = {"bind"}; }},
      {"seventeen expected",
       [](Change& c) {
         // bind-member-10 through bind-member-26: seventeen IDs, one over kMaxExpectedBindingIDs.
         c.expected.clear();
         for (int i = 10; i < 27; ++i) c.expected.push_back("bind-member-" + std::to_string(i));
       }},
  };
  // A closed store fails any statement with its own error: the invalid-input answer
  // proves none was tried.
  const Change valid = change(kAdmin, kMember, "publisher");
  ASSERT_TRUE(store_->Close());
  for (const auto& c : cases) {
    Change ch = valid;
    c.mutate(ch);
    auto r = replace(ch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid organization role replacement") << c.name;
  }
}

// ---- audit check ----

TEST(ValidAccessAudit, Rules) {
  // Empty request ID and summary pass; each case then breaks one field.
  const access::AuditEvent good{
      "audit-000001", "org-home-0001", "actor-000001", "access.role.replace", "user", "member-00001", "", "", At(0)};
  EXPECT_TRUE(validAccessAudit(good));
  struct Case {
    const char* name;
    void (*mutate)(access::AuditEvent&);
  };
  const Case cases[] = {
      {"ID", [](access::AuditEvent& e) { e.ID = ""; }},
      {"organization", [](access::AuditEvent& e) { e.OrganizationID = ""; }},
      {"actor", [](access::AuditEvent& e) { e.ActorUserID = ""; }},
      {"action", [](access::AuditEvent& e) { e.Action = "Access.Replace"; }},
      {"resource type", [](access::AuditEvent& e) { e.ResourceType = ""; }},
      {"resource ID", [](access::AuditEvent& e) { e.ResourceID = ""; }},
      {"resource ID bytes", [](access::AuditEvent& e) { e.ResourceID = std::string(257, 'r'); }},
      {"request ID", [](access::AuditEvent& e) { e.RequestID = std::string(129, 'r'); }},
      {"summary", [](access::AuditEvent& e) { e.Summary = std::string(1025, 's'); }},
      {"summary invalid UTF-8", [](access::AuditEvent& e) { e.Summary = "\xC3"; }},
      {"time", [](access::AuditEvent& e) { e.CreatedAt = {}; }},
  };
  for (const auto& c : cases) {
    access::AuditEvent e = good;
    c.mutate(e);
    EXPECT_FALSE(validAccessAudit(e)) << c.name;
  }
}

// ---- concurrency: two separately opened stores on one file ----

class AccessConcurrencyTest : public AccessRepositoryTest {
 protected:
  void SetUp() override {
    AccessRepositoryTest::SetUp();
    auto second = Store::OpenWithOptions(path_, testing::TestOptions());
    ASSERT_TRUE(second) << second.error().Message();
    secondStore_ = std::move(*second);
    secondRepo_ = std::make_unique<AccessRepository>(*secondStore_);
  }

  // Runs both changes at once, each through its own store, and returns their results.
  std::pair<base::Result<void>, base::Result<void>> race(const Change& first, const Change& second) {
    // The latch releases both threads together to make overlap likely; which side wins is not
    // fixed, so tests assert exactly one winner.
    std::latch start(2);
    base::Result<void> a = base::Ok();
    base::Result<void> b = base::Ok();
    std::thread ta([&] {
      start.arrive_and_wait();
      a = replace(first, repo_.get());
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = replace(second, secondRepo_.get());
    });
    ta.join();
    tb.join();
    return {a, b};
  }

  std::unique_ptr<Store> secondStore_;
  std::unique_ptr<AccessRepository> secondRepo_;
};

// Each owner demotes the other; whichever commits second is no longer an owner by then and is
// refused with ErrOwnerApprovalRequired.
TEST_F(AccessConcurrencyTest, OwnersDemotingEachOtherCannotBothWin) {
  auto [a, b] =
      race(change(kOwnerA, kOwnerB, "author", "new-binding-0a"), change(kOwnerB, kOwnerA, "author", "new-binding-0b"));
  ASSERT_NE(a.has_value(), b.has_value()) << "exactly one demotion succeeds";
  const base::Error& lost = a ? b.error() : a.error();
  EXPECT_EQ(lost.Code(), &access::ErrOwnerApprovalRequired) << lost.Message();
  // One owner remains, and only the winner's change was audited.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE role_name='owner' AND revoked_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events"), 1);
}

// Each owner demotes themselves; whoever commits second finds no other active direct owner.
TEST_F(AccessConcurrencyTest, OwnersSteppingDownTogetherKeepOne) {
  auto [a, b] =
      race(change(kOwnerA, kOwnerA, "author", "new-binding-0a"), change(kOwnerB, kOwnerB, "author", "new-binding-0b"));
  ASSERT_NE(a.has_value(), b.has_value()) << "exactly one owner steps down";
  const base::Error& lost = a ? b.error() : a.error();
  EXPECT_EQ(lost.Code(), &access::ErrLastDirectOwner) << lost.Message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE role_name='owner' AND revoked_at IS NULL"), 1);
}

// Both changes carry the same expected list; the second to commit finds the member's bindings
// replaced and is refused as stale instead of adding a second role.
TEST_F(AccessConcurrencyTest, ReplacementsApprovedAgainstTheSameBindingsDoNotMerge) {
  auto [a, b] = race(change(kOwnerA, kMember, "publisher", "new-binding-0a"),
                     change(kOwnerB, kMember, "site-admin", "new-binding-0b"));
  ASSERT_NE(a.has_value(), b.has_value());
  const base::Error& lost = a ? b.error() : a.error();
  EXPECT_EQ(lost.Code(), &access::ErrRoleBindingChanged) << lost.Message();
  EXPECT_EQ(directRoles(kMember).size(), 1u);
}

// ---- the access service over the store ----

TEST_F(AccessRepositoryTest, ServiceAuthorizesThroughTheStore) {
  // The service reads bindings and break-glass grants through the repository under test.
  auto service = access::New(*repo_, {.Policy = testPolicy(), .OwnerRole = "owner"});
  ASSERT_TRUE(service) << service.error().Message();
  const access::Scope home{kOrg, "", "", ""};

  auto author = (*service)->Authorize(ctx_, kMember, "content.draft.manage", home);
  ASSERT_TRUE(author) << author.error().Message();
  EXPECT_EQ(*author, (access::Decision{true, "role", "author"}));
  auto publish = (*service)->Authorize(ctx_, kMember, "content.publish", home);
  ASSERT_TRUE(publish);
  EXPECT_FALSE(publish->Allowed);

  // A revoked binding grants nothing; a break-glass grant then does, until it expires.
  exec("UPDATE qmv_access_bindings SET revoked_at=1704067300,revoked_by_user_id=? WHERE id='bind-member-1'", kOwnerA);
  auto revoked = (*service)->Authorize(ctx_, kMember, "content.draft.manage", home);
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(revoked->Allowed);
  // A break-glass grant with an expiry far beyond the fixture's other times.
  exec(
      "INSERT INTO qmv_break_glass(id,organization_id,user_id,permission_name,reason,created_at,expires_at) "
      "VALUES('glass-000001',?,?,'content.draft.manage','incident',1704067200,1893456000)",
      kOrg, kMember);
  auto glass = (*service)->Authorize(ctx_, kMember, "content.draft.manage", home);
  ASSERT_TRUE(glass) << glass.error().Message();
  EXPECT_EQ(*glass, (access::Decision{true, "break_glass", ""}));

  // A closed store is an error, never a denial.
  ASSERT_TRUE(store_->Close());
  auto closed = (*service)->Authorize(ctx_, kOwnerA, "content.publish", home);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(base::sqlite::ErrClosed)) << closed.error().Message();
}

TEST_F(AccessRepositoryTest, ServiceReplacementRoundTrip) {
  auto service = access::New(*repo_, {.Policy = testPolicy(), .OwnerRole = "owner"});
  ASSERT_TRUE(service);
  // The expected list comes from the service's own listing, as a page would build it.
  auto current = (*service)->OrganizationUserBindings(ctx_, kOrg, 2000);
  ASSERT_TRUE(current);
  std::vector<std::string> expected;
  for (const auto& b : *current) {
    if (b.SubjectID == kMember) expected.push_back(b.ID);
  }
  access::RoleReplacement request{kOrg, kMember, "publisher", kOwnerA, "request-0001", expected};
  auto replaced = (*service)->ReplaceOrganizationUserRole(ctx_, request);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(directIDs(kMember), std::vector<std::string>{replaced->ID});

  // The same approval again is stale.
  auto again = (*service)->ReplaceOrganizationUserRole(ctx_, request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), &access::ErrRoleBindingChanged);
  // The member now holds only publisher, whose grants include content.publish.
  auto publish = (*service)->Authorize(ctx_, kMember, "content.publish", access::Scope{kOrg, "", "", ""});
  ASSERT_TRUE(publish);
  EXPECT_EQ(*publish, (access::Decision{true, "role", "publisher"}));
}

}  // namespace
}  // namespace tavermoss::authsqlite
