/*
 * Stores and completes public self-registrations in SQLite. CreateRegistration validates a draft,
 * purges expired pending accounts and writes the user, password and draft together. Registration
 * reads an unexpired draft back by its token digest. CompleteRegistration consumes the draft and
 * writes the account's codes, optional passkey, personal organization, membership, owner binding
 * and audits in one transaction, so a failure at any step leaves the draft and pending user in
 * place. Every check runs before any transaction opens.
 */
#include "web/authsqlite/registration_repository.h"

#include "web/authsqlite/access_audit.h"
#include "web/authsqlite/audit.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/organizations_rules.h"
#include "web/authsqlite/passkey_rules.h"
#include "web/authsqlite/recovery_rules.h"
#include "web/authsqlite/users.h"

#include <chrono>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Conn;
using base::sqlite::Stmt;
using base::sqlite::Tx;

// A draft's lifetime must be above zero and at most this long. Exactly one hour passes; one hour
// and one second fails.
constexpr auto kMaxDraftLifetime = std::chrono::hours(1);
// A completion must carry between 5 and 20 recovery digests, both bounds included.
constexpr std::size_t kMinRecoveryCodes = 5;
constexpr std::size_t kMaxRecoveryCodes = 20;

// The draft's creation time must equal the user's, so both rows share one second. The password
// hash must be non-empty text of at most 1024 characters. The start audit must name the new user
// as both actor and resource.
bool validDraft(const account::Registration& r, std::string_view passwordHash, const auth::AuditEvent& audit) {
  return !zeroDigest(r.Digest) && validPendingUser(r.User) && r.CreatedAt == r.User.CreatedAt &&
         r.ExpiresAt > r.CreatedAt && r.ExpiresAt - r.CreatedAt <= kMaxDraftLifetime &&
         text(passwordHash, 1024, false) && validAuditEvent(audit) && audit.ActorUserID == r.User.ID &&
         audit.ResourceID == r.User.ID;
}

// Every ID is compared with the membership's user. A passkey is optional, but one that is given
// must validate and belong to that user. A zero token digest is refused here, so it gets the
// generic completion error, not "not found".
bool validCompletion(const auth::Digest& digest, const account::RegistrationCompletion& c) {
  const std::string& user = c.Membership.UserID;
  const std::string& org = c.Organization.ID;
  if (c.Credential && (!validCredential(*c.Credential, true) || c.Credential->UserID != user)) return false;
  return !zeroDigest(digest) && c.RecoveryDigests.size() >= kMinRecoveryCodes &&
         c.RecoveryDigests.size() <= kMaxRecoveryCodes && validOrganization(c.Organization) &&
         c.Organization.Personal && c.Membership.OrganizationID == org && opaqueID(user) &&
         c.Membership.Status == organizations::kStatusActive && !unset(c.Membership.JoinedAt) &&
         validOwnerBinding(org, user, c.OwnerBinding) && validAuditEvent(c.AuthAudit) &&
         c.AuthAudit.ActorUserID == user && validOrganizationAudit(org, c.OrganizationAudit) &&
         validAccessAudit(c.AccessAudit) && c.AccessAudit.OrganizationID == org && !unset(c.CompletedAt);
}

}  // namespace

bool validPendingUser(const auth::User& user) {
  return opaqueID(user.ID) && text(user.Username, 64, false) && text(user.Email, 320, false) &&
         text(user.DisplayName, 128, false) && user.Status == "active" && user.RegistrationPending &&
         !user.PasswordChangeRequired && !unset(user.CreatedAt) && !unset(user.UpdatedAt);
}

bool validOwnerBinding(std::string_view organizationID, std::string_view userID, const access::Binding& b) {
  return opaqueID(b.ID) && b.SubjectKind == access::kSubjectUser && b.SubjectID == userID && safeName(b.Role) &&
         b.Scope.OrganizationID == organizationID && b.Scope.OrganizationLevel() && b.GrantedBy == userID &&
         !unset(b.GrantedAt);
}

base::Result<void> RegistrationRepository::CreateRegistration(const base::Context& ctx, const account::Registration& r,
                                                              std::string_view passwordHash,
                                                              const auth::AuditEvent& audit) {
  // Validation runs before the transaction opens, so a refused draft neither writes anything nor
  // purges anything.
  if (!validDraft(r, passwordHash, audit)) return base::NewError("authsqlite: invalid account registration");
  // The draft's creation second serves as the purge cutoff, the password's change time and the
  // user's creation time.
  const std::int64_t created = unixSeconds(r.CreatedAt);
  const auth::User& u = r.User;
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // A draft created at 0 with 15 minutes expires at 900. A new draft created at 900 satisfies
    // expires_at<=900 and removes that account, while one created at 899 does not.
    TM_TRY(
        tx.Exec("DELETE FROM qmv_users WHERE registration_pending=1 AND id IN "
                "(SELECT user_id FROM qmv_account_registrations WHERE expires_at<=?)",
                created));
    // Name and address are stored both raw and normalized. A clash returns the database's UNIQUE
    // error, and the transaction undoes the purge with it.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_users(id,username,username_normalized,email,email_normalized,display_name,status,"
                "password_change_required,registration_pending,created_at,updated_at) "
                "VALUES(?,?,?,?,?,?,?,0,1,?,?)",
                u.ID, u.Username, normalize(u.Username), u.Email, normalize(u.Email), u.DisplayName, u.Status, created,
                unixSeconds(u.UpdatedAt)));
    TM_TRY(tx.Exec("INSERT INTO qmv_password_credentials(user_id,password_hash,changed_at) VALUES(?,?,?)", u.ID,
                   passwordHash, created));
    TM_TRY(tx.Exec("INSERT INTO qmv_account_registrations(token_hash,user_id,created_at,expires_at) VALUES(?,?,?,?)",
                   r.Digest, u.ID, created, unixSeconds(r.ExpiresAt)));
    // The audit shares the transaction, so a failed audit write removes the account just written.
    return appendAudit(tx, audit);
  });
}

base::Result<account::Registration> RegistrationRepository::Registration(const base::Context& ctx,
                                                                         const auth::Digest& digest, base::Time now) {
  // A zero digest or an unset time is answered as "not found" without opening a connection.
  if (zeroDigest(digest) || unset(now)) return base::Error(account::ErrRegistrationNotFound);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<account::Registration> {
    Stmt stmt = TM_TRY(conn.Prepare(
        "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,u.registration_pending,"
        "u.created_at,u.updated_at,r.created_at,r.expires_at FROM qmv_account_registrations r "
        "JOIN qmv_users u ON u.id=r.user_id WHERE r.token_hash=? AND r.expires_at>? AND u.registration_pending=1"));
    TM_TRY(stmt.BindAll(digest, unixSeconds(now)));
    if (TM_TRY(stmt.Step()) == base::sqlite::StepResult::Done) return base::Error(account::ErrRegistrationNotFound);
    account::Registration out;
    out.Digest = digest;
    // The user columns come first and are read by scanUser. The two draft times are read right
    // after the columns it consumes, so the SELECT's column order must match scanUser.
    out.User = TM_TRY(scanUser(stmt, 0));
    out.CreatedAt = TM_TRY(timeFromUnix(TM_TRY(stmt.Get<std::int64_t>(kUserColumnCount))));
    out.ExpiresAt = TM_TRY(timeFromUnix(TM_TRY(stmt.Get<std::int64_t>(kUserColumnCount + 1))));
    return out;
  });
}

base::Result<void> RegistrationRepository::CompleteRegistration(const base::Context& ctx, const auth::Digest& digest,
                                                                const account::RegistrationCompletion& c) {
  if (!validCompletion(digest, c)) return base::NewError("authsqlite: invalid account registration completion");
  // Runs only after validCompletion passes, so a set that is also too short reports the generic
  // error.
  switch (checkCodeDigests(c.RecoveryDigests)) {
    case DigestCheck::kZeroDigest: return base::NewError("authsqlite: invalid recovery code digest");
    case DigestCheck::kRepeatedDigest: return base::NewError("authsqlite: duplicate recovery code digest");
    case DigestCheck::kDigestsOK: break;
  }
  const std::string& user = c.Membership.UserID;
  const organizations::Organization& org = c.Organization;
  const std::int64_t completed = unixSeconds(c.CompletedAt);
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // Finding and deleting the draft is a single statement. Expiry is judged against the
    // completion time.
    auto owner = TM_TRY(tx.QueryRow<std::string>(
        "DELETE FROM qmv_account_registrations WHERE token_hash=? AND expires_at>? RETURNING user_id", digest,
        completed));
    // A draft owned by someone else is still deleted by the statement above, but returning the
    // error rolls that deletion back.
    if (!owner || *owner != user) return base::Error(account::ErrRegistrationNotFound);
    auto pending = TM_TRY(
        tx.QueryRow<std::int64_t>("SELECT registration_pending FROM qmv_users WHERE id=? AND status='active'", user));
    // A user who is no longer active, or who is no longer pending, is treated as having no draft.
    if (!pending || *pending != 1) return base::Error(account::ErrRegistrationNotFound);

    if (c.Credential) TM_TRY(insertPasskey(tx, *c.Credential));
    TM_TRY(insertRecoveryCodes(tx, user, c.RecoveryDigests, c.CompletedAt));
    // The row is always marked personal and owned by the user. A taken slug surfaces as a UNIQUE
    // error and undoes the consumed draft.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_organizations(id,slug,name,personal,personal_owner_user_id,created_at,status,"
                "revision,updated_at) VALUES(?,?,?,1,?,?,?,?,?)",
                org.ID, org.Slug, org.Name, user, unixSeconds(org.CreatedAt), org.Status, org.Revision,
                unixSeconds(org.UpdatedAt)));
    TM_TRY(
        tx.Exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
                "VALUES(?,?,?,?)",
                org.ID, user, c.Membership.Status, unixSeconds(c.Membership.JoinedAt)));
    // The insert selects from the roles table, so a role that was never seeded inserts no row
    // instead of failing.
    TM_TRY(
        tx.Exec("INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
                "environment_id,service_id,granted_by_user_id,granted_at) "
                "SELECT ?,?,'user',?,name,NULL,NULL,NULL,?,? FROM qmv_access_roles WHERE name=?",
                c.OwnerBinding.ID, org.ID, user, user, unixSeconds(c.OwnerBinding.GrantedAt), c.OwnerBinding.Role));
    // Zero changed rows means the named role is missing. The error rolls back every earlier write,
    // including the draft's deletion.
    if (tx.Changes() != 1) return base::NewError("authsqlite: account owner role has not been seeded");
    // Clearing the pending mark ends the purge's reach over this account.
    TM_TRY(tx.Exec("UPDATE qmv_users SET registration_pending=0,updated_at=? WHERE id=? AND registration_pending=1",
                   completed, user));
    TM_TRY(appendAudit(tx, c.AuthAudit));
    TM_TRY(appendOrganizationAudit(tx, c.OrganizationAudit));
    // All three audits are in the transaction; a refused write undoes the whole completion.
    return appendAccessAudit(tx, c.AccessAudit);
  });
}

}  // namespace tavermoss::authsqlite
