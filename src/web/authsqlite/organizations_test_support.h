// Helpers for tests of organizations, memberships and invitations against a real identity
// store: rows put in directly (no operation of this system creates organizations, teams or
// plain bindings), events built as the organizations service builds them, and a trigger
// that makes every organization audit insert fail.
#pragma once

#include "web/authsqlite/organizations_repository.h"
#include "web/authsqlite/organizations_rules.h"
#include "web/authsqlite/test_support.h"
#include "web/organizations/organizations.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::authsqlite::testing {

inline constexpr std::string_view kOrg = "org-home-0001";
inline constexpr std::string_view kOwnerRole = "owner";

class OrganizationsStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (std::string_view role : {"owner", "site-admin", "author"}) {
      exec("INSERT INTO qmv_access_roles(name,description) VALUES(?,?)", role, "a role");
    }
    // As the catalog grants it: owners and site administrators manage access, authors not.
    exec("INSERT INTO qmv_access_permissions(name,description) VALUES(?,?)", kAccessManagePermission, "access");
    for (std::string_view role : {"owner", "site-admin"}) {
      exec("INSERT INTO qmv_access_role_permissions(role_name,permission_name) VALUES(?,?)", role,
           kAccessManagePermission);
    }
    addOrganization(kOrg);
  }

  void addOrganization(std::string_view id, std::string_view status = "active", bool personal = false) {
    exec(
        "INSERT INTO qmv_organizations(id,slug,name,personal,status,revision,created_at,updated_at) "
        "VALUES(?,?,?,?,?,1,?,?)",
        id, "slug-" + std::string(id), "Org " + std::string(id), personal, status, 1704067200, 1704067200);
  }

  // A user with an e-mail address derived from the ID ("<id>@example.test").
  void addUser(std::string_view id, std::string_view status = "active") {
    UserRow u;
    u.id = std::string(id);
    u.username = "name-" + std::string(id);
    u.email = std::string(id) + "@example.test";
    u.displayName = "User " + std::string(id);
    u.status = std::string(status);
    insertUser(u);
  }

  void addMember(std::string_view user, std::string_view status = "active", std::int64_t joined = 1704067200,
                 std::string_view org = kOrg) {
    exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,?,?)", org,
         user, status, joined);
  }

  // A user who is an active member holding the given direct role (none when empty).
  void addActiveMember(std::string_view user, std::string_view role = {}) {
    addUser(user);
    addMember(user);
    if (!role.empty()) bind("bind-" + std::string(user) + "-" + std::string(role), user, role);
  }

  // A binding of the user; organization level unless a project is named.
  void bind(std::string_view id, std::string_view user, std::string_view role, std::string_view org = kOrg,
            const std::optional<std::string>& project = std::nullopt) {
    exec(
        "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
        "granted_by_user_id,granted_at) VALUES(?,?,'user',?,?,?,?,?)",
        id, org, user, role, project, user, 1704067200);
  }

  void addTeam(std::string_view id, std::string_view status = "active", std::string_view org = kOrg) {
    exec("INSERT INTO qmv_teams(id,organization_id,slug,name,status,created_at,updated_at) VALUES(?,?,?,?,?,?,?)", id,
         org, "team-" + std::string(id), "Team", status, 1704067200, 1704067200);
  }

  void joinTeam(std::string_view team, std::string_view user) {
    exec("INSERT INTO qmv_team_members(team_id,user_id,joined_at) VALUES(?,?,?)", team, user, 1704067200);
  }

  // Every later organization audit insert fails, so the change it belongs to must vanish.
  void failAuditInserts() {
    exec(
        "CREATE TRIGGER fail_access_audit BEFORE INSERT ON qmv_access_audit_events "
        "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  }

  std::string membershipStatusOf(std::string_view user, std::string_view org = kOrg) {
    return one<std::string>("SELECT status FROM qmv_organization_memberships WHERE organization_id=? AND user_id=?",
                            org, user)
        .value_or("none");
  }

  std::int64_t auditCount() { return count("SELECT COUNT(*) FROM qmv_access_audit_events"); }

  // One row read as Ts, nullopt when there is none.
  template <class... Ts, class... A>
  std::optional<base::sqlite::Row<Ts...>> row(std::string_view sql, const A&... args) {
    auto r = store_->Pool().WithConn(ctx_, [&](base::sqlite::Conn& c) { return c.QueryRow<Ts...>(sql, args...); });
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : std::nullopt;
  }

  // Back to the state SetUp left: the seeded roles and the active home organization alone.
  void resetRows() {
    for (std::string_view table : {"qmv_access_audit_events", "qmv_team_members", "qmv_teams", "qmv_access_bindings",
                                   "qmv_organization_invitations", "qmv_organization_memberships", "qmv_users"}) {
      exec("DELETE FROM " + std::string(table));
    }
    exec("DELETE FROM qmv_organizations WHERE id<>?", kOrg);
    exec("UPDATE qmv_organizations SET status='active'");
  }

  organizations::AuditEvent event(std::string_view id, std::string_view actor, std::string_view action,
                                  std::string_view resourceType, std::string_view resourceID,
                                  std::string_view requestID = {}, std::int64_t at = 100) {
    return organizations::AuditEvent{
        .ID = std::string(id),
        .OrganizationID = std::string(kOrg),
        .ActorUserID = std::string(actor),
        .Action = std::string(action),
        .ResourceType = std::string(resourceType),
        .ResourceID = std::string(resourceID),
        .RequestID = std::string(requestID),
        .Summary = "a summary",
        .CreatedAt = At(at),
    };
  }

  // An open invitation by the inviter, without role or teams, for the hour after `created`.
  organizations::Invitation openInvitation(std::string id, std::uint8_t digestFill, std::string_view inviter,
                                           std::string email, std::int64_t created = 0) {
    return organizations::Invitation{.ID = std::move(id),
                                     .Digest = DigestOf(digestFill),
                                     .OrganizationID = std::string(kOrg),
                                     .Email = std::move(email),
                                     .InvitedByUserID = std::string(inviter),
                                     .DirectRole = {},
                                     .TeamIDs = {},
                                     .CreatedAt = At(created),
                                     .ExpiresAt = At(created + 3600),
                                     .UsedAt = {},
                                     .RevokedAt = {}};
  }

  OrganizationsRepository repo() { return OrganizationsRepository(*store_); }
};

}  // namespace tavermoss::authsqlite::testing
