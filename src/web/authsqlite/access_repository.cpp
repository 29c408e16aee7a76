/*
 * Stores and reads access data in SQLite for the access service. Each reader borrows one pooled
 * connection and checks its arguments before any statement runs. It also runs every stored binding
 * row through the same identifier and name checks used on input, so a malformed row becomes an
 * error rather than a wider grant. Each writer runs inside one deferred transaction. Policy
 * seeding upserts roles and permissions and rewrites each named role's grant list. Role
 * replacement locks the grantor first, compares the member's current direct bindings with the
 * caller's expected list, applies the owner rules, and then revokes, inserts and audits, so every
 * step commits or rolls back together.
 */
#include "web/authsqlite/access_repository.h"

#include "web/authsqlite/access_audit.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/organizations_rules.h"

#include <optional>
#include <tuple>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Conn;
using base::sqlite::Tx;
using OptionalText = std::optional<std::string>;

// Upper bound on the page size OrganizationUserBindings accepts: 2000 passes, while 2001 is
// refused before any connection is borrowed.
constexpr int kMaxBindingListLimit = 2000;
// Most IDs a caller may present as a member's current direct bindings; a list of seventeen makes
// the whole replacement invalid.
constexpr std::size_t kMaxExpectedBindingIDs = 16;

// Shared by every check on rows read back, so any bad field in any column yields this one message.
base::Error storedBindingInvalid() { return base::NewError("authsqlite: stored access binding is invalid"); }

// A stored scope level: NULL is open; a value must be an identifier, never the empty text,
// which would read back as open and widen the binding.
base::Result<std::string> storedLevel(const OptionalText& value) {
  if (!value) return std::string();
  // A non-NULL value that is not an opaque ID, the empty text included, fails the whole row
  // instead of being dropped or read as open.
  if (!opaqueID(*value)) return storedBindingInvalid();
  return *value;
}

// A binding as read back, checked again before the access service decides on it.
base::Result<access::Binding> storedBinding(std::string_view organizationID, std::string id, std::string kind,
                                            std::string subject, std::string role, const OptionalText& project,
                                            const OptionalText& environment, const OptionalText& service,
                                            std::string grantedBy, std::int64_t grantedAt) {
  // Scope levels are filled first so that Scope.Validate below judges the complete scope; the
  // organization comes from the query argument, which every caller's WHERE clause pins.
  access::Binding b;
  b.Scope.OrganizationID = std::string(organizationID);
  b.Scope.ProjectID = TM_TRY(storedLevel(project));
  b.Scope.EnvironmentID = TM_TRY(storedLevel(environment));
  b.Scope.ServiceID = TM_TRY(storedLevel(service));
  // Subject kind must be exactly user or team, the role passes the looser name check, and IDs pass
  // the opaque-ID check; any failure rejects the row, and the caller then fails the whole listing.
  if (!opaqueID(id) || (kind != access::kSubjectUser && kind != access::kSubjectTeam) || !opaqueID(subject) ||
      !safeName(role) || !opaqueID(grantedBy) || !b.Scope.Validate()) {
    return storedBindingInvalid();
  }
  b.ID = std::move(id);
  b.SubjectKind = std::move(kind);
  b.SubjectID = std::move(subject);
  b.Role = std::move(role);
  b.GrantedBy = std::move(grantedBy);
  // Converted last; a stored time that timeFromUnix rejects also fails the row.
  b.GrantedAt = TM_TRY(timeFromUnix(grantedAt));
  return b;
}

// Requires at most kMaxExpectedBindingIDs entries, each an opaque ID, in strictly increasing
// order. Strict order rules out repeats and matches the ORDER BY id of the current-bindings query,
// so the two lists can be compared position by position. An empty list passes and means the member
// is expected to hold no direct role.
bool strictlyAscendingIDs(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxExpectedBindingIDs) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!opaqueID(ids[i])) return false;
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
  }
  return true;
}

// Checks a replacement before it touches the store. The binding must be a direct user binding at
// organization level. The audit must describe exactly that binding: same organization, the grantor
// as actor, the subject as resource, the role-replace action, the user resource type, and a
// creation time equal to the grant time, so even a one-millisecond difference fails.
bool validOrganizationRoleReplacement(const std::vector<std::string>& expected, const access::Binding& binding,
                                      std::string_view ownerRole, const access::AuditEvent& audit) {
  const access::Scope& scope = binding.Scope;
  return safeName(ownerRole) && opaqueID(binding.ID) && binding.SubjectKind == access::kSubjectUser &&
         opaqueID(binding.SubjectID) && safeName(binding.Role) && scope.Validate() && scope.OrganizationLevel() &&
         opaqueID(binding.GrantedBy) && !unset(binding.GrantedAt) && validAccessAudit(audit) &&
         audit.OrganizationID == scope.OrganizationID && audit.ActorUserID == binding.GrantedBy &&
         audit.Action == access::kActionRoleReplace && audit.ResourceType == access::kResourceUser &&
         audit.ResourceID == binding.SubjectID && audit.CreatedAt == binding.GrantedAt &&
         strictlyAscendingIDs(expected);
}

}  // namespace

// Validated before a transaction opens, so an invalid policy writes nothing; a statement failing
// inside rolls the whole seed back, descriptions included.
base::Result<void> AccessRepository::SeedAccessPolicy(const base::Context& ctx, const access::Policy& policy) {
  TM_TRY(policy.Validate());
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // Upsert keyed on name only refreshes the description; roles and permissions the policy omits
    // stay stored.
    for (const auto& [name, description] : policy.Roles) {
      TM_TRY(
          tx.Exec("INSERT INTO qmv_access_roles(name,description) VALUES(?,?) "
                  "ON CONFLICT(name) DO UPDATE SET description=excluded.description",
                  name, description));
    }
    for (const auto& [name, description] : policy.Permissions) {
      TM_TRY(
          tx.Exec("INSERT INTO qmv_access_permissions(name,description) VALUES(?,?) "
                  "ON CONFLICT(name) DO UPDATE SET description=excluded.description",
                  name, description));
    }
    // Each named role's grant list is deleted and reinserted, so a shrunk list shrinks and a
    // repeat seed does not double rows; a permission listed twice fails on the table's key and
    // aborts the seed.
    for (const auto& [role, permissions] : policy.Grants) {
      TM_TRY(tx.Exec("DELETE FROM qmv_access_role_permissions WHERE role_name=?", role));
      for (const auto& permission : permissions) {
        TM_TRY(tx.Exec("INSERT INTO qmv_access_role_permissions(role_name,permission_name) VALUES(?,?)", role,
                       permission));
      }
    }
    return base::Ok();
  });
}

base::Result<std::vector<access::Binding>> AccessRepository::EffectiveBindings(const base::Context& ctx,
                                                                               std::string_view organizationID,
                                                                               std::string_view userID) {
  // Checked before borrowing a connection, so a malformed ID is an error, never an empty result.
  if (!opaqueID(organizationID) || !opaqueID(userID)) return base::NewError("authsqlite: invalid access query");
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<std::vector<access::Binding>> {
    // One query applies every condition: an active organization, an unrevoked binding, and an
    // active membership of the user. It also requires either a user binding naming them or a team
    // binding whose team is active, belongs to the same organization and lists them as a member.
    // userID is bound three times because each placeholder is positional. Rows come back in
    // binding-ID order.
    auto rows = TM_TRY((conn.Query<std::string, std::string, std::string, std::string, OptionalText, OptionalText,
                                   OptionalText, std::string, std::int64_t>(
        "SELECT b.id,b.subject_kind,b.subject_id,b.role_name,b.project_id,b.environment_id,b.service_id,"
        "b.granted_by_user_id,b.granted_at FROM qmv_access_bindings b "
        "JOIN qmv_organizations o ON o.id=b.organization_id AND o.status='active' "
        "WHERE b.organization_id=? AND b.revoked_at IS NULL "
        "AND EXISTS(SELECT 1 FROM qmv_organization_memberships m WHERE m.organization_id=b.organization_id "
        "AND m.user_id=? AND m.status='active') "
        "AND ((b.subject_kind='user' AND b.subject_id=?) OR (b.subject_kind='team' AND EXISTS("
        "SELECT 1 FROM qmv_teams t JOIN qmv_team_members tm ON tm.team_id=t.id WHERE t.id=b.subject_id "
        "AND t.organization_id=b.organization_id AND t.status='active' AND tm.user_id=?))) "
        "ORDER BY b.id",
        organizationID, userID, userID, userID)));
    std::vector<access::Binding> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
      // A row failing storedBinding ends the loop, and the call returns that error, discarding
      // rows already built.
      out.push_back(
          TM_TRY(storedBinding(organizationID, std::move(std::get<0>(row)), std::move(std::get<1>(row)),
                               std::move(std::get<2>(row)), std::move(std::get<3>(row)), std::get<4>(row),
                               std::get<5>(row), std::get<6>(row), std::move(std::get<7>(row)), std::get<8>(row))));
    }
    return out;
  });
}

base::Result<std::vector<access::Binding>> AccessRepository::OrganizationUserBindings(const base::Context& ctx,
                                                                                      std::string_view organizationID,
                                                                                      int limit) {
  // limit must lie in 1..kMaxBindingListLimit; the check runs before any connection is taken.
  if (!opaqueID(organizationID) || limit < 1 || limit > kMaxBindingListLimit) {
    return base::NewError("authsqlite: invalid organization binding query");
  }
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<std::vector<access::Binding>> {
    // Only direct user bindings of users with a membership row of any status. Ordering by subject,
    // role and then ID fixes where LIMIT cuts: with a limit of 2, the first two rows of that order
    // come back.
    auto rows = TM_TRY((conn.Query<std::string, std::string, std::string, std::string, std::int64_t>(
        "SELECT b.id,b.subject_id,b.role_name,b.granted_by_user_id,b.granted_at FROM qmv_access_bindings b "
        "WHERE b.organization_id=? AND b.subject_kind='user' AND b.project_id IS NULL "
        "AND b.environment_id IS NULL AND b.service_id IS NULL AND b.revoked_at IS NULL "
        "AND EXISTS(SELECT 1 FROM qmv_organization_memberships m WHERE m.organization_id=b.organization_id "
        "AND m.user_id=b.subject_id) "
        "ORDER BY b.subject_id,b.role_name,b.id LIMIT ?",
        organizationID, limit)));
    std::vector<access::Binding> out;
    out.reserve(rows.size());
    // Every selected row has NULL project, environment and service, so one empty optional stands
    // for all three levels.
    const OptionalText open;
    for (auto& row : rows) {
      // Subject kind is fixed to user because the query filters on it.
      out.push_back(TM_TRY(storedBinding(organizationID, std::move(std::get<0>(row)), std::string(access::kSubjectUser),
                                         std::move(std::get<1>(row)), std::move(std::get<2>(row)), open, open, open,
                                         std::move(std::get<3>(row)), std::get<4>(row))));
    }
    return out;
  });
}

base::Result<void> AccessRepository::ReplaceOrganizationUserRole(const base::Context& ctx,
                                                                 const std::vector<std::string>& expectedBindingIDs,
                                                                 const access::Binding& binding,
                                                                 std::string_view ownerRole,
                                                                 const access::AuditEvent& audit) {
  if (!validOrganizationRoleReplacement(expectedBindingIDs, binding, ownerRole, audit)) {
    return base::NewError("authsqlite: invalid organization role replacement");
  }
  const std::string& org = binding.Scope.OrganizationID;
  const std::string& member = binding.SubjectID;
  const std::string& grantor = binding.GrantedBy;
  // One seconds value serves as both revoked_at of the old rows and granted_at of the new one, so
  // revocation and grant share a timestamp.
  const std::int64_t at = unixSeconds(binding.GrantedAt);

  // With a deferred begin, SQLite takes no write lock until the first write, so the write that
  // opens the body decides when this transaction holds it.
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // The first statement writes: it takes the write lock and proves the grantor an active
    // member who may manage access right now. A grantor who lost that permission after the
    // page's check gets the answer for changed owner authority.
    switch (TM_TRY(lockAuthorizedActor(tx, org, grantor, store_.AccessManagePermission(), binding.GrantedAt))) {
      case ActorLock::Held: break;
      case ActorLock::NotActiveMember: return base::NewError("authsqlite: role grantor is not active in organization");
      case ActorLock::LacksAuthority: return base::Error(access::ErrOwnerApprovalRequired);
    }
    // Checked after the lock, so the member's standing read here holds until the commit.
    if (!TM_TRY(activeMember(tx, org, member))) {
      return base::NewError("authsqlite: access subject is not active in organization");
    }

    // Current direct bindings in ID order, the same order strictlyAscendingIDs demands of the
    // expected list.
    auto current = TM_TRY((tx.Query<std::string, std::string>(
        "SELECT id,role_name FROM qmv_access_bindings WHERE organization_id=? AND subject_kind='user' "
        "AND subject_id=? AND project_id IS NULL AND environment_id IS NULL AND service_id IS NULL "
        "AND revoked_at IS NULL ORDER BY id",
        org, member)));
    // Compared by position: with expected {bind-member-1} and current {bind-member-1,
    // bind-member-2}, the sizes differ and the change is stale. The loop still runs to the end to
    // learn whether any current binding carries the owner role.
    bool same = current.size() == expectedBindingIDs.size();
    bool holdsOwner = false;
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (same && std::get<0>(current[i]) != expectedBindingIDs[i]) same = false;
      if (std::get<1>(current[i]) == ownerRole) holdsOwner = true;
    }
    if (!same) return base::Error(access::ErrRoleBindingChanged);
    // Only a single binding already in the requested role counts as unchanged; {author, publisher}
    // reduced to author proceeds and collapses two bindings into one.
    if (current.size() == 1 && std::get<1>(current[0]) == binding.Role) return base::Error(access::ErrRoleUnchanged);

    const bool grantsOwner = binding.Role == ownerRole;
    // Owner authority is needed both to grant the owner role and to take it away; the grantor's
    // own direct owner binding is read inside the locked transaction.
    if ((grantsOwner || holdsOwner) && !TM_TRY(hasDirectOwnerRole(tx, org, grantor, ownerRole))) {
      return base::Error(access::ErrOwnerApprovalRequired);
    }
    // Demoting an owner needs another distinct direct owner whose membership and account are both
    // active. A member who holds owner and is granted owner again skips this because they remain
    // an owner.
    if (holdsOwner && !grantsOwner) {
      auto others = TM_TRY(tx.QueryRow<std::int64_t>(
          "SELECT COUNT(DISTINCT b.subject_id) FROM qmv_access_bindings b "
          "JOIN qmv_organization_memberships m ON m.organization_id=b.organization_id AND m.user_id=b.subject_id "
          "AND m.status='active' "
          "JOIN qmv_users u ON u.id=b.subject_id AND u.status='active' "
          "WHERE b.organization_id=? AND b.subject_kind='user' AND b.subject_id<>? AND b.role_name=? "
          "AND b.project_id IS NULL AND b.environment_id IS NULL AND b.service_id IS NULL AND b.revoked_at IS NULL",
          org, member, ownerRole));
      // value_or(0) treats a missing row like a count of zero.
      if (others.value_or(0) == 0) return base::Error(access::ErrLastDirectOwner);
    }

    // Revokes every current direct binding of the member; the earlier comparison already made this
    // set equal to the expected list.
    TM_TRY(
        tx.Exec("UPDATE qmv_access_bindings SET revoked_by_user_id=?,revoked_at=? WHERE organization_id=? "
                "AND subject_kind='user' AND subject_id=? AND project_id IS NULL AND environment_id IS NULL "
                "AND service_id IS NULL AND revoked_at IS NULL",
                grantor, at, org, member));
    // INSERT … SELECT from the roles table yields a row only when the role has been seeded, so an
    // unknown role inserts nothing.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
                "environment_id,service_id,granted_by_user_id,granted_at) "
                "SELECT ?,?,'user',?,?,NULL,NULL,NULL,?,? FROM qmv_access_roles WHERE name=?",
                binding.ID, org, member, binding.Role, grantor, at, binding.Role));
    // Zero changes means the role is unseeded; returning an error here rolls back the revocation
    // above.
    if (tx.Changes() != 1) return base::NewError("authsqlite: replacement role has not been seeded");
    // Written in the same transaction, so a failed audit also undoes the revocation and the new
    // binding.
    return appendAccessAudit(tx, audit);
  });
}

base::Result<std::vector<access::BreakGlass>> AccessRepository::ActiveBreakGlass(const base::Context& ctx,
                                                                                 std::string_view organizationID,
                                                                                 std::string_view userID,
                                                                                 base::Time now) {
  // An unset now is refused before any query runs.
  if (!opaqueID(organizationID) || !opaqueID(userID) || unset(now)) {
    return base::NewError("authsqlite: invalid break-glass query");
  }
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<std::vector<access::BreakGlass>> {
    // Ordered by expiry, soonest first; permission and reason are returned as stored, without the
    // checks that bindings get.
    auto rows = TM_TRY((conn.Query<std::string, std::string, std::string, std::int64_t, std::int64_t>(
        "SELECT b.id,b.permission_name,b.reason,b.created_at,b.expires_at FROM qmv_break_glass b "
        "JOIN qmv_organizations o ON o.id=b.organization_id AND o.status='active' "
        "JOIN qmv_organization_memberships m ON m.organization_id=b.organization_id AND m.user_id=b.user_id "
        "AND m.status='active' "
        "WHERE b.organization_id=? AND b.user_id=? AND b.expires_at>? ORDER BY b.expires_at",
        organizationID, userID, unixSeconds(now))));
    std::vector<access::BreakGlass> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
      access::BreakGlass g;
      g.ID = std::move(std::get<0>(row));
      // Organization and user come from the arguments, which the WHERE clause pinned.
      g.OrganizationID = std::string(organizationID);
      g.UserID = std::string(userID);
      g.Permission = std::move(std::get<1>(row));
      g.Reason = std::move(std::get<2>(row));
      // A stored time that timeFromUnix rejects fails the whole call.
      g.CreatedAt = TM_TRY(timeFromUnix(std::get<3>(row)));
      g.ExpiresAt = TM_TRY(timeFromUnix(std::get<4>(row)));
      out.push_back(std::move(g));
    }
    return out;
  });
}

}  // namespace tavermoss::authsqlite
