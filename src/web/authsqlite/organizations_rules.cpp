/*
 * Holds the membership rules shared by the organizations store; each runs inside a transaction the
 * caller has opened. lockAuthorizedActor proves the actor's standing with a single UPDATE.
 * lockActiveMembershipActor maps the result to rule errors. hasDirectOwnerRole backs both the
 * owner-target rule and the last-owner rule. The audit helpers check an event against its
 * organization and insert it in the same transaction, so a failed insert can roll back the change
 * it records.
 */
#include "web/authsqlite/organizations_rules.h"

#include "web/authsqlite/checks.h"

namespace tavermoss::authsqlite {

// A no-op UPDATE (status=status) matches the actor's row only if every condition holds: active
// membership, active organization, an active account that is not pending registration, and
// authority. Authority means an unrevoked org-wide binding, held directly or through an active
// team of this organization, whose role grants the permission, or an unexpired break-glass grant
// for it. As a write, the statement also takes SQLite's write lock for the transaction.
base::Result<ActorLock> lockAuthorizedActor(base::sqlite::Tx& tx, std::string_view organizationID,
                                            std::string_view actorUserID, std::string_view permission, base::Time now) {
  TM_TRY(
      tx.Exec("UPDATE qmv_organization_memberships SET status=status WHERE organization_id=?1 AND user_id=?2 "
              "AND status='active' AND EXISTS(SELECT 1 FROM qmv_organizations WHERE id=?1 AND status='active') "
              "AND EXISTS(SELECT 1 FROM qmv_users WHERE id=?2 AND status='active' AND registration_pending=0) "
              "AND (EXISTS(SELECT 1 FROM qmv_access_bindings b JOIN qmv_access_role_permissions rp "
              "ON rp.role_name=b.role_name AND rp.permission_name=?3 "
              "WHERE b.organization_id=?1 AND b.revoked_at IS NULL AND b.project_id IS NULL "
              "AND b.environment_id IS NULL AND b.service_id IS NULL "
              "AND ((b.subject_kind='user' AND b.subject_id=?2) OR (b.subject_kind='team' AND EXISTS("
              "SELECT 1 FROM qmv_teams t JOIN qmv_team_members tm ON tm.team_id=t.id WHERE t.id=b.subject_id "
              "AND t.organization_id=?1 AND t.status='active' AND tm.user_id=?2)))) "
              "OR EXISTS(SELECT 1 FROM qmv_break_glass g WHERE g.organization_id=?1 AND g.user_id=?2 "
              "AND g.permission_name=?3 AND g.expires_at>?4))",
              organizationID, actorUserID, permission, unixSeconds(now)));
  // Exactly one changed row means the actor passed every condition.
  if (tx.Changes() == 1) return ActorLock::Held;
  // When nothing changed, a plain read separates an actor who is not an active member from one who
  // is a member but lacks authority.
  if (!TM_TRY(activeMember(tx, organizationID, actorUserID))) return ActorLock::NotActiveMember;
  return ActorLock::LacksAuthority;
}

base::Result<void> lockActiveMembershipActor(base::sqlite::Tx& tx, std::string_view organizationID,
                                             std::string_view actorUserID, std::string_view permission,
                                             base::Time now) {
  // NotActiveMember becomes ErrMembershipNotFound, and LacksAuthority falls through to
  // ErrOwnerAuthorityRequired after the switch.
  switch (TM_TRY(lockAuthorizedActor(tx, organizationID, actorUserID, permission, now))) {
    case ActorLock::Held: return base::Ok();
    case ActorLock::NotActiveMember: return base::Error(organizations::ErrMembershipNotFound);
    case ActorLock::LacksAuthority: break;
  }
  return base::Error(organizations::ErrOwnerAuthorityRequired);
}

// Uses the same status, organization and registration conditions as the lock, but without
// authority. A missing row counts 0, and only a count of exactly 1 returns true.
base::Result<bool> activeMember(base::sqlite::Tx& tx, std::string_view organizationID, std::string_view userID) {
  auto n = TM_TRY(
      tx.QueryRow<std::int64_t>("SELECT COUNT(*) FROM qmv_organization_memberships m "
                                "JOIN qmv_organizations o ON o.id=m.organization_id AND o.status='active' "
                                "JOIN qmv_users u ON u.id=m.user_id AND u.status='active' AND u.registration_pending=0 "
                                "WHERE m.organization_id=? AND m.user_id=? AND m.status='active'",
                                organizationID, userID));
  return n.value_or(0) == 1;
}

// A missing row is ErrMembershipNotFound. A stored value other than active or suspended is a plain
// error, not a rule error.
base::Result<std::string> membershipStatus(base::sqlite::Tx& tx, std::string_view organizationID,
                                           std::string_view userID) {
  auto status = TM_TRY(tx.QueryRow<std::string>(
      "SELECT status FROM qmv_organization_memberships WHERE organization_id=? AND user_id=?", organizationID, userID));
  if (!status) return base::Error(organizations::ErrMembershipNotFound);
  if (*status != organizations::kStatusActive && *status != organizations::kStatusSuspended) {
    return base::NewError("authsqlite: stored membership status is invalid");
  }
  return std::move(*status);
}

// "Direct" means a user subject with no project, environment or service scope and no revocation;
// team bindings never count. The check is greater than zero, so duplicate bindings change nothing.
base::Result<bool> hasDirectOwnerRole(base::sqlite::Tx& tx, std::string_view organizationID, std::string_view userID,
                                      std::string_view ownerRole) {
  auto n = TM_TRY(tx.QueryRow<std::int64_t>(
      "SELECT COUNT(*) FROM qmv_access_bindings WHERE organization_id=? AND subject_kind='user' AND subject_id=? "
      "AND role_name=? AND project_id IS NULL AND environment_id IS NULL AND service_id IS NULL "
      "AND revoked_at IS NULL",
      organizationID, userID, ownerRole));
  return n.value_or(0) > 0;
}

// The check applies only when the target is a direct owner; then the actor must be one too.
// Example: a site-admin acting on an owner gets ErrOwnerAuthorityRequired.
base::Result<void> requireOwnerAuthorityForOwnerTarget(base::sqlite::Tx& tx, std::string_view organizationID,
                                                       std::string_view actorUserID, std::string_view targetUserID,
                                                       std::string_view ownerRole) {
  if (!TM_TRY(hasDirectOwnerRole(tx, organizationID, targetUserID, ownerRole))) return base::Ok();
  if (!TM_TRY(hasDirectOwnerRole(tx, organizationID, actorUserID, ownerRole))) {
    return base::Error(organizations::ErrOwnerAuthorityRequired);
  }
  return base::Ok();
}

// Counts distinct other users with a direct owner binding, an active membership and an active
// account. Example: owners A and B, with B suspended. For target A the count is 0, so the result
// is ErrLastOwner; for target B, A counts, so B may be removed.
base::Result<void> protectLastOwner(base::sqlite::Tx& tx, std::string_view organizationID,
                                    std::string_view targetUserID, std::string_view ownerRole) {
  if (!TM_TRY(hasDirectOwnerRole(tx, organizationID, targetUserID, ownerRole))) return base::Ok();
  auto others = TM_TRY(tx.QueryRow<std::int64_t>(
      "SELECT COUNT(DISTINCT b.subject_id) FROM qmv_access_bindings b "
      "JOIN qmv_organization_memberships m ON m.organization_id=b.organization_id AND m.user_id=b.subject_id "
      "AND m.status='active' "
      "JOIN qmv_users u ON u.id=b.subject_id AND u.status='active' "
      "WHERE b.organization_id=? AND b.subject_kind='user' AND b.subject_id<>? AND b.role_name=? "
      "AND b.project_id IS NULL AND b.environment_id IS NULL AND b.service_id IS NULL AND b.revoked_at IS NULL",
      organizationID, targetUserID, ownerRole));
  if (others.value_or(0) == 0) return base::Error(organizations::ErrLastOwner);
  return base::Ok();
}

// Status must be active or archived, the revision must be above 0, and both timestamps must be
// set.
bool validOrganization(const organizations::Organization& org) {
  return opaqueID(org.ID) && slugValue(org.Slug) && text(org.Name, 128, false) &&
         (org.Status == organizations::kStatusActive || org.Status == organizations::kStatusArchived) &&
         org.Revision > 0 && !unset(org.CreatedAt) && !unset(org.UpdatedAt);
}

// The event's organization must equal the one given, and the summary may run to at most 512 bytes.
// RequestID is the only field checked with true; an empty request ID is accepted in practice, as
// the activation test shows.
bool validOrganizationAudit(std::string_view organizationID, const organizations::AuditEvent& event) {
  return opaqueID(event.ID) && opaqueID(organizationID) && event.OrganizationID == organizationID &&
         opaqueID(event.ActorUserID) && text(event.Action, 128, false) && text(event.ResourceType, 128, false) &&
         text(event.ResourceID, 128, false) && text(event.RequestID, 128, true) && text(event.Summary, 512, false) &&
         !unset(event.CreatedAt);
}

// NULLIF stores an empty request ID as NULL, and the time is stored in unix seconds. The insert
// uses the caller's transaction, so when it fails the caller can roll back the change it records.
base::Result<void> appendOrganizationAudit(base::sqlite::Tx& tx, const organizations::AuditEvent& event) {
  return tx.Exec(
      "INSERT INTO qmv_access_audit_events(id,organization_id,actor_user_id,action,resource_type,resource_id,"
      "request_id,summary,created_at) VALUES(?,?,?,?,?,?,NULLIF(?,''),?,?)",
      event.ID, event.OrganizationID, event.ActorUserID, event.Action, event.ResourceType, event.ResourceID,
      event.RequestID, event.Summary, unixSeconds(event.CreatedAt));
}

}  // namespace tavermoss::authsqlite
