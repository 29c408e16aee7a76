/*
 * Stores the operator's first owner in one step. validSetup first checks that the user, enrollment
 * token, organization, membership, owner binding and three audit events agree with one another.
 * CreateInitialOwner then inserts them all in one deferred transaction, where a failing step
 * returns its error and the earlier inserts are rolled back. The binding row is copied out of
 * qmv_access_roles, which is how a role that was never seeded is detected.
 */
#include "web/authsqlite/bootstrap_repository.h"

#include "web/authsqlite/access_audit.h"
#include "web/authsqlite/audit.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/organizations_rules.h"
#include "web/authsqlite/passkey_rules.h"
#include "web/authsqlite/registration_repository.h"

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Tx;

// The conditions in the order they are judged; the first that fails refuses the setup.
bool validSetup(const bootstrap::Setup& s) {
  // Every record must name this user and this organization, and each audit event must carry the
  // fixed action and resource type for its part, so the stored rows point at one another.
  const auth::User& u = s.User;
  const organizations::Organization& o = s.Organization;
  return validPasskeyUser(u) && validEnrollment(s.Enrollment) && s.Enrollment.UserID == u.ID && validOrganization(o) &&
         !o.Personal && o.Status == organizations::kStatusActive && o.Revision == 1 &&
         s.Membership.OrganizationID == o.ID && s.Membership.UserID == u.ID &&
         s.Membership.Status == organizations::kStatusActive && !unset(s.Membership.JoinedAt) &&
         validOwnerBinding(o.ID, u.ID, s.OwnerBinding) && validAuditEvent(s.AuthAudit) &&
         s.AuthAudit.ActorUserID == u.ID && s.AuthAudit.Action == bootstrap::kActionOwnerBootstrap &&
         s.AuthAudit.ResourceType == "user" && s.AuthAudit.ResourceID == u.ID &&
         validOrganizationAudit(o.ID, s.OrganizationAudit) && s.OrganizationAudit.ActorUserID == u.ID &&
         s.OrganizationAudit.Action == bootstrap::kActionOrganizationBootstrap &&
         s.OrganizationAudit.ResourceType == "organization" && s.OrganizationAudit.ResourceID == o.ID &&
         validAccessAudit(s.AccessAudit) && s.AccessAudit.OrganizationID == o.ID && s.AccessAudit.ActorUserID == u.ID &&
         s.AccessAudit.Action == bootstrap::kActionBindingGrant && s.AccessAudit.ResourceType == "binding" &&
         s.AccessAudit.ResourceID == s.OwnerBinding.ID;
}

}  // namespace

base::Result<void> BootstrapRepository::CreateInitialOwner(const base::Context& ctx, const bootstrap::Setup& s) {
  // The checks run before the pool is used, so an inconsistent setup runs no query.
  if (!validSetup(s)) return base::NewError("authsqlite: invalid initial owner bootstrap");
  const auth::User& u = s.User;
  const organizations::Organization& o = s.Organization;
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // Both flags are written as literal 0; no password credential row is written, so
    // CredentialByIdentifier cannot find this user.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_users(id,username,username_normalized,email,email_normalized,display_name,status,"
                "password_change_required,registration_pending,created_at,updated_at) "
                "VALUES(?,?,?,?,?,?,?,0,0,?,?)",
                u.ID, u.Username, normalize(u.Username), u.Email, normalize(u.Email), u.DisplayName, u.Status,
                unixSeconds(u.CreatedAt), unixSeconds(u.UpdatedAt)));
    // Stored under u.ID; validSetup has already required Enrollment.UserID to equal it.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_passkey_enrollment_tokens(token_hash,user_id,created_at,expires_at) "
                "VALUES(?,?,?,?)",
                s.Enrollment.Digest, u.ID, unixSeconds(s.Enrollment.CreatedAt), unixSeconds(s.Enrollment.ExpiresAt)));
    // personal is 0 with no personal owner, matching the !o.Personal check.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_organizations(id,slug,name,personal,personal_owner_user_id,created_at,status,"
                "revision,updated_at) VALUES(?,?,?,0,NULL,?,?,?,?)",
                o.ID, o.Slug, o.Name, unixSeconds(o.CreatedAt), o.Status, o.Revision, unixSeconds(o.UpdatedAt)));
    TM_TRY(
        tx.Exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
                "VALUES(?,?,?,?)",
                o.ID, u.ID, s.Membership.Status, unixSeconds(s.Membership.JoinedAt)));
    // INSERT ... SELECT writes one row only if the binding's role exists in qmv_access_roles, and
    // none otherwise; the granter is u.ID, and the project, environment and service are NULL.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
                "environment_id,service_id,granted_by_user_id,granted_at) "
                "SELECT ?,?,'user',?,name,NULL,NULL,NULL,?,? FROM qmv_access_roles WHERE name=?",
                s.OwnerBinding.ID, o.ID, u.ID, u.ID, unixSeconds(s.OwnerBinding.GrantedAt), s.OwnerBinding.Role));
    // No row means the role is missing; returning the error rolls back the user, token,
    // organization and membership already inserted.
    if (tx.Changes() != 1) return base::NewError("authsqlite: initial owner role has not been seeded");
    // The three audit rows go in last, so they exist only when all the records they describe were
    // stored.
    TM_TRY(appendAudit(tx, s.AuthAudit));
    TM_TRY(appendOrganizationAudit(tx, s.OrganizationAudit));
    return appendAccessAudit(tx, s.AccessAudit);
  });
}

}  // namespace tavermoss::authsqlite
