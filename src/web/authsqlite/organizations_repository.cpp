/*
 * Implements the SQLite reads and the guarded membership changes of the organizations repository.
 * Reads borrow a pooled connection and turn rows into Organization or Membership values,
 * converting stored Unix seconds into times. Each change first checks the request against its
 * audit event without touching the database. It then runs, in one deferred transaction, the actor,
 * status, owner-authority and last-owner checks, a write that repeats the expected status in its
 * WHERE clause, and the audit append. A guarded write that matches no row is reported as
 * ErrRevisionConflict.
 */
#include "web/authsqlite/organizations_repository.h"

#include "web/authsqlite/checks.h"
#include "web/authsqlite/organizations_rules.h"

#include <tuple>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Conn;
using base::sqlite::Tx;

// Upper bound for OrganizationMemberships: a limit of 2000 is accepted, while 2001 is rejected
// before a connection is taken.
constexpr int kMaxMemberListLimit = 2000;

// Only the active and suspended status values pass; any other string fails the request's
// validation.
bool membershipStatusValue(std::string_view status) {
  return status == organizations::kStatusActive || status == organizations::kStatusSuspended;
}

// The parts of a membership change that every request shares, checked against its event.
bool validMembershipEvent(std::string_view ownerRole, std::string_view organizationID, std::string_view userID,
                          std::string_view actorUserID, std::string_view requestID, std::string_view action,
                          const organizations::AuditEvent& event) {
  // ownerRole only has to be a safe name here and is not compared with the event. Every other
  // argument must match the event field for field, and the resource type must be the membership
  // kind.
  return opaqueID(organizationID) && opaqueID(userID) && opaqueID(actorUserID) && safeName(ownerRole) &&
         validOrganizationAudit(organizationID, event) && event.ActorUserID == actorUserID && event.Action == action &&
         event.ResourceType == organizations::kResourceMembership && event.ResourceID == userID &&
         event.RequestID == requestID;
}

bool validMembershipStatusChange(std::string_view ownerRole, const organizations::MembershipStatusChange& c,
                                 const organizations::AuditEvent& event) {
  // A change must move between the two statuses, so an expected status equal to the new one is
  // rejected. The event's action must be the membership prefix followed by the new status value.
  return membershipStatusValue(c.ExpectedStatus) && membershipStatusValue(c.Status) && c.ExpectedStatus != c.Status &&
         validMembershipEvent(ownerRole, c.OrganizationID, c.UserID, c.ActorUserID, c.RequestID,
                              std::string(organizations::kActionMembershipPrefix) + c.Status, event);
}

bool validMembershipRemoval(std::string_view ownerRole, const organizations::MembershipRemoval& r,
                            const organizations::AuditEvent& event) {
  // Removal accepts either status as the expected one, and its event must carry the fixed remove
  // action.
  return membershipStatusValue(r.ExpectedStatus) &&
         validMembershipEvent(ownerRole, r.OrganizationID, r.UserID, r.ActorUserID, r.RequestID,
                              organizations::kActionMembershipRemove, event);
}

// The member's status must still be the one the caller saw.
base::Result<void> requireStatus(Tx& tx, std::string_view organizationID, std::string_view userID,
                                 std::string_view expected) {
  // An error from the lookup is passed on unchanged. A status different from the caller's means
  // the caller acted on a stale view.
  const std::string current = TM_TRY(membershipStatus(tx, organizationID, userID));
  if (current != expected) return base::Error(organizations::ErrRevisionConflict);
  return base::Ok();
}

// Ends the user's memberships of every team of the organization, whatever the team's state.
base::Result<void> leaveTeams(Tx& tx, std::string_view organizationID, std::string_view userID) {
  // Only the team-member rows go; the teams stay. Deleting zero rows is not an error.
  return tx.Exec(
      "DELETE FROM qmv_team_members WHERE user_id=? AND team_id IN (SELECT id FROM qmv_teams WHERE organization_id=?)",
      userID, organizationID);
}

// The first joined_at that timeFromUnix rejects ends the conversion with that error, so the caller
// never gets a partial list.
base::Result<std::vector<organizations::Membership>> membershipRows(
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the rows' texts are moved out below
    std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> rows) {
  std::vector<organizations::Membership> out;
  out.reserve(rows.size());
  for (auto& [org, user, status, joined] : rows) {
    out.push_back(organizations::Membership{
        .OrganizationID = std::move(org),
        .UserID = std::move(user),
        .Status = std::move(status),
        .JoinedAt = TM_TRY(timeFromUnix(joined)),
    });
  }
  return out;
}

}  // namespace

base::Result<organizations::Organization> OrganizationsRepository::OrganizationByID(const base::Context& ctx,
                                                                                    std::string_view organizationID) {
  // A malformed ID is rejected before a connection is taken and reads the same as a missing
  // organization.
  if (!opaqueID(organizationID)) return base::Error(organizations::ErrOrganizationNotFound);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<organizations::Organization> {
    auto row = TM_TRY((conn.QueryRow<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t,
                                     std::int64_t, std::int64_t>(
        "SELECT id,slug,name,status,personal,revision,created_at,updated_at FROM qmv_organizations WHERE id=?",
        organizationID)));
    if (!row) return base::Error(organizations::ErrOrganizationNotFound);
    auto& [id, slug, name, status, personal, revision, created, updated] = *row;
    // Personal is true only when the stored integer is exactly 1. If either timestamp fails to
    // convert, the whole read fails.
    return organizations::Organization{
        .ID = std::move(id),
        .Slug = std::move(slug),
        .Name = std::move(name),
        .Status = std::move(status),
        .Personal = personal == 1,
        .Revision = revision,
        .CreatedAt = TM_TRY(timeFromUnix(created)),
        .UpdatedAt = TM_TRY(timeFromUnix(updated)),
    };
  });
}

base::Result<std::vector<organizations::Membership>> OrganizationsRepository::MembershipsForUser(
    const base::Context& ctx, std::string_view userID) {
  // Unlike the organization lookup, a malformed user ID is a plain error, not a not-found one.
  if (!opaqueID(userID)) return base::NewError("authsqlite: invalid user");
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<std::vector<organizations::Membership>> {
    // There is no limit and no status filter, and the order by organization ID keeps the result
    // stable.
    auto rows = TM_TRY((conn.Query<std::string, std::string, std::string, std::int64_t>(
        "SELECT organization_id,user_id,status,joined_at FROM qmv_organization_memberships WHERE user_id=? "
        "ORDER BY organization_id",
        userID)));
    return membershipRows(std::move(rows));
  });
}

base::Result<std::vector<organizations::Membership>> OrganizationsRepository::OrganizationMemberships(
    const base::Context& ctx, std::string_view organizationID, int limit) {
  if (!opaqueID(organizationID) || limit < 1 || limit > kMaxMemberListLimit) {
    return base::NewError("authsqlite: invalid organization member query");
  }
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<std::vector<organizations::Membership>> {
    // The join drops memberships whose organization row is missing. Ordering by join time and then
    // user ID gives members who joined in the same second a fixed order.
    auto rows = TM_TRY((conn.Query<std::string, std::string, std::string, std::int64_t>(
        "SELECT m.organization_id,m.user_id,m.status,m.joined_at FROM qmv_organization_memberships m "
        "JOIN qmv_organizations o ON o.id=m.organization_id WHERE m.organization_id=? "
        "ORDER BY m.joined_at,m.user_id LIMIT ?",
        organizationID, limit)));
    return membershipRows(std::move(rows));
  });
}

base::Result<void> OrganizationsRepository::ChangeMembershipStatus(const base::Context& ctx,
                                                                   const organizations::MembershipStatusChange& change,
                                                                   std::string_view ownerRole,
                                                                   const organizations::AuditEvent& event) {
  if (!validMembershipStatusChange(ownerRole, change, event)) {
    return base::Error(organizations::ErrMembershipNotFound);
  }
  const std::string& org = change.OrganizationID;
  const std::string& member = change.UserID;
  // Suspension adds two steps that activation skips: the last-owner rule before the write, and
  // leaving teams after it.
  const bool suspending = change.Status == organizations::kStatusSuspended;
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    TM_TRY(lockActiveMembershipActor(tx, org, change.ActorUserID, store_.AccessManagePermission(), event.CreatedAt));
    TM_TRY(requireStatus(tx, org, member, change.ExpectedStatus));
    TM_TRY(requireOwnerAuthorityForOwnerTarget(tx, org, change.ActorUserID, member, ownerRole));
    if (suspending) TM_TRY(protectLastOwner(tx, org, member, ownerRole));
    TM_TRY(
        tx.Exec("UPDATE qmv_organization_memberships SET status=? WHERE organization_id=? AND user_id=? AND status=?",
                change.Status, org, member, change.ExpectedStatus));
    // The status check and the write run in the same transaction, and the write's WHERE clause
    // still carries the expected status. Any row count other than 1 returns ErrRevisionConflict
    // before the team and audit steps.
    if (tx.Changes() != 1) return base::Error(organizations::ErrRevisionConflict);
    // Team memberships end only after the status write has succeeded.
    if (suspending) TM_TRY(leaveTeams(tx, org, member));
    // The audit row is appended last, so a change that fails at any earlier step writes no audit
    // row.
    return appendOrganizationAudit(tx, event);
  });
}

base::Result<void> OrganizationsRepository::RemoveMembershipIfCurrent(const base::Context& ctx,
                                                                      const organizations::MembershipRemoval& removal,
                                                                      std::string_view ownerRole,
                                                                      const organizations::AuditEvent& event) {
  if (!validMembershipRemoval(ownerRole, removal, event)) return base::Error(organizations::ErrMembershipNotFound);
  const std::string& org = removal.OrganizationID;
  const std::string& member = removal.UserID;
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    TM_TRY(lockActiveMembershipActor(tx, org, removal.ActorUserID, store_.AccessManagePermission(), event.CreatedAt));
    TM_TRY(requireStatus(tx, org, member, removal.ExpectedStatus));
    TM_TRY(requireOwnerAuthorityForOwnerTarget(tx, org, removal.ActorUserID, member, ownerRole));
    // Whatever the member's status: removal revokes the owner binding for good.
    TM_TRY(protectLastOwner(tx, org, member, ownerRole));
    // Team rows go before the membership row, so the membership is still present while they are
    // deleted.
    TM_TRY(leaveTeams(tx, org, member));
    // Every binding of the member in the organization, at every scope level; the rows stay.
    TM_TRY(
        tx.Exec("UPDATE qmv_access_bindings SET revoked_by_user_id=?,revoked_at=? WHERE organization_id=? "
                "AND subject_kind='user' AND subject_id=? AND revoked_at IS NULL",
                event.ActorUserID, unixSeconds(event.CreatedAt), org, member));
    // The revocation above records the event's actor and its time in Unix seconds. This delete
    // repeats the expected status, so if the status changed the delete matches no row.
    TM_TRY(tx.Exec("DELETE FROM qmv_organization_memberships WHERE organization_id=? AND user_id=? AND status=?", org,
                   member, removal.ExpectedStatus));
    // When the delete matches nothing, the error is returned after the teams and bindings steps
    // but before the audit row is written.
    if (tx.Changes() != 1) return base::Error(organizations::ErrRevisionConflict);
    return appendOrganizationAudit(tx, event);
  });
}

}  // namespace tavermoss::authsqlite
