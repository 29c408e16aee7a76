// Owner-assisted recovery in the identity store: the issue, the grant read and the
// completion of RecoveryRepository.
#include "base/encoding/encoding.h"
#include "web/authsqlite/access_audit.h"
#include "web/authsqlite/audit.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/passkey_rules.h"
#include "web/authsqlite/recovery_repository.h"
#include "web/authsqlite/recovery_rules.h"
#include "web/authsqlite/users.h"

#include <array>
#include <chrono>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Conn;
using base::sqlite::Stmt;
using base::sqlite::Tx;

// The lifetime of an assisted grant must fall within these two inclusive bounds. For example, a
// grant created at 12:00 passes with an expiry of 12:30 but fails with 12:31 or 12:04.
constexpr auto kMinAssistedLifetime = std::chrono::minutes(5);
constexpr auto kMaxAssistedLifetime = std::chrono::minutes(30);
// These inclusive bounds limit how many recovery-code digests a completion may carry. A completion
// with 4 or 21 digests is rejected before any database work.
constexpr std::size_t kMinRecoveryCodes = 5;
constexpr std::size_t kMaxRecoveryCodes = 20;

// The expiry is compared with the creation time before the subtraction, so the lifetime checks
// only ever see a positive duration.
bool validAssistedGrant(const authrecovery::AssistedGrant& g) {
  return !zeroDigest(g.Digest) && opaqueID(g.OrganizationID) && opaqueID(g.UserID) && opaqueID(g.IssuedByUserID) &&
         !unset(g.CreatedAt) && g.ExpiresAt > g.CreatedAt && g.ExpiresAt - g.CreatedAt >= kMinAssistedLifetime &&
         g.ExpiresAt - g.CreatedAt <= kMaxAssistedLifetime;
}

// An issue is accepted only if the grant is valid, the role name passes safeName, and both audit
// events describe this exact grant.
bool validIssue(const authrecovery::AssistedGrant& g, std::string_view role, const auth::AuditEvent& identity,
                const access::AuditEvent& access) {
  // Each audit must name the issuer as actor and the grant's user as a "user" resource. Each must
  // also carry the grant's CreatedAt exactly, so the records match the grant row written in the
  // same transaction. The access audit must carry the grant's organization as well.
  return validAssistedGrant(g) && safeName(role) && validAuditEvent(identity) &&
         identity.ActorUserID == g.IssuedByUserID && identity.Action == authrecovery::kActionAssistedIssue &&
         identity.ResourceType == "user" && identity.ResourceID == g.UserID && identity.CreatedAt == g.CreatedAt &&
         validAccessAudit(access) && access.OrganizationID == g.OrganizationID &&
         access.ActorUserID == g.IssuedByUserID && access.Action == authrecovery::kActionAccessRecoveryIssue &&
         access.ResourceType == "user" && access.ResourceID == g.UserID && access.CreatedAt == g.CreatedAt;
}

bool validCompletion(const authrecovery::AssistedCompletion& c) {
  // The recovered account is identified by the new credential's UserID. Every audit event must
  // name this account as actor.
  const std::string& member = c.Credential.UserID;
  const auth::AuditEvent& p = c.PasskeyAudit;
  const auth::AuditEvent& r = c.RecoveryAudit;
  const access::AuditEvent& a = c.AccessAudit;
  // The passkey audit ties to the credential through ResourceID, which must equal the raw-URL
  // Base64 encoding of the credential ID. The recovery audit and the access audit must both be
  // stamped with CompletedAt.
  return !zeroDigest(c.GrantDigest) && validCredential(c.Credential, true) && text(c.PasswordHash, 1024, false) &&
         c.RecoveryDigests.size() >= kMinRecoveryCodes && c.RecoveryDigests.size() <= kMaxRecoveryCodes &&
         !unset(c.CompletedAt) && validAuditEvent(p) && p.ActorUserID == member &&
         p.Action == authrecovery::kActionRecoveryPasskey && p.ResourceType == "passkey" &&
         p.ResourceID == base::encoding::EncodeBase64RawURL(c.Credential.ID) && validAuditEvent(r) &&
         r.ActorUserID == member && r.Action == authrecovery::kActionAssistedComplete && r.ResourceType == "user" &&
         r.ResourceID == member && r.CreatedAt == c.CompletedAt && validAccessAudit(a) && a.ActorUserID == member &&
         a.Action == authrecovery::kActionAccessRecoveryComplete && a.ResourceType == "user" &&
         a.ResourceID == member && a.CreatedAt == c.CompletedAt;
}

// Every credential and pending secret of the account, in this order: sessions, passkey
// ceremonies, enrollment tokens, recovery grants, assisted grants, the password, passkeys
// and recovery codes. Afterwards nobody can sign in to it.
base::Result<void> wipeCredentials(Tx& tx, std::string_view userID) {
  // Each of the eight statements is bound to the user ID alone. Tables with no row for the user
  // are left unchanged without an error.
  static constexpr std::array<std::string_view, 8> kWipe = {
      "DELETE FROM qmv_auth_sessions WHERE user_id=?",
      "DELETE FROM qmv_passkey_ceremonies WHERE user_id=?",
      "DELETE FROM qmv_passkey_enrollment_tokens WHERE user_id=?",
      "DELETE FROM qmv_recovery_grants WHERE user_id=?",
      "DELETE FROM qmv_assisted_recovery_grants WHERE user_id=?",
      "DELETE FROM qmv_password_credentials WHERE user_id=?",
      "DELETE FROM qmv_passkey_credentials WHERE user_id=?",
      "DELETE FROM qmv_recovery_codes WHERE user_id=?",
  };
  // TM_TRY returns the first failing statement's error at once, so the later deletes do not run
  // and the caller's transaction receives the error.
  for (std::string_view statement : kWipe) TM_TRY(tx.Exec(statement, userID));
  return base::Ok();
}

}  // namespace

// In one transaction, this proves the issuer's authority and loads the target. It then wipes the
// target's credentials, stores the grant digest, appends both audits and returns the target user.
// Invalid input is rejected before any connection is used.
base::Result<auth::User> RecoveryRepository::IssueAssistedRecovery(const base::Context& ctx,
                                                                   const authrecovery::AssistedGrant& g,
                                                                   std::string_view ownerRole,
                                                                   const auth::AuditEvent& identityAudit,
                                                                   const access::AuditEvent& accessAudit) {
  if (!validIssue(g, ownerRole, identityAudit, accessAudit)) {
    return base::NewError("authsqlite: invalid assisted recovery issue");
  }
  // A deferred begin takes no lock until the first write. The no-op UPDATE below is that write, so
  // it serialises the issue against other writers.
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<auth::User> {
    // The issuer's proof and the write lock in one statement: an active member of the
    // active organization, with an active, fully registered account and an unrevoked
    // direct binding of the owner role at the organization level.
    TM_TRY(tx.Exec(
        "UPDATE qmv_organization_memberships SET status=status WHERE organization_id=?1 AND user_id=?2 AND "
        "status='active' AND "
        "EXISTS(SELECT 1 FROM qmv_organizations o WHERE o.id=?1 AND o.status='active') AND "
        "EXISTS(SELECT 1 FROM qmv_users u WHERE u.id=?2 AND u.status='active' AND u.registration_pending=0) AND "
        "EXISTS(SELECT 1 FROM qmv_access_bindings b WHERE b.organization_id=?1 AND b.subject_kind='user' AND "
        "b.subject_id=?2 AND b.role_name=?3 AND b.project_id IS NULL AND b.environment_id IS NULL AND "
        "b.service_id IS NULL AND b.revoked_at IS NULL)",
        g.OrganizationID, g.IssuedByUserID, ownerRole));
    // Changes() counts the rows the UPDATE matched. A count of exactly one means the membership
    // row exists and all three EXISTS conditions held. Any other count returns before anything is
    // written.
    if (tx.Changes() != 1) return base::Error(authrecovery::ErrAssistedRecoveryNotAuthorized);

    // The target must be an active, fully registered user with an active membership in the grant's
    // organization.
    Stmt member = TM_TRY(tx.Prepare(
        "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,u.registration_pending,"
        "u.created_at,u.updated_at FROM qmv_users u JOIN qmv_organization_memberships m ON m.user_id=u.id "
        "WHERE u.id=? AND u.status='active' AND u.registration_pending=0 AND m.organization_id=? AND "
        "m.status='active'"));
    TM_TRY(member.BindAll(g.UserID, g.OrganizationID));
    // A Done on the first step means no matching row. A missing or ineligible target returns the
    // same error as an unauthorised issuer, so the caller cannot tell the two cases apart.
    if (TM_TRY(member.Step()) == base::sqlite::StepResult::Done) {
      return base::Error(authrecovery::ErrAssistedRecoveryNotAuthorized);
    }
    // The statement is reset after the user is scanned from column 0, so it holds no pending step
    // while the writes below run.
    auth::User target = TM_TRY(scanUser(member, 0));
    member.Reset();

    // The wipe ends the target's sessions and removes any earlier assisted grant for the user.
    // After this call, the user's only assisted grant is the one inserted next.
    TM_TRY(wipeCredentials(tx, g.UserID));
    // Only the grant digest is stored. Both times are kept as Unix seconds.
    TM_TRY(tx.Exec(
        "INSERT INTO qmv_assisted_recovery_grants(token_hash,user_id,organization_id,issued_by_user_id,"
        "created_at,expires_at) VALUES(?,?,?,?,?,?)",
        g.Digest, g.UserID, g.OrganizationID, g.IssuedByUserID, unixSeconds(g.CreatedAt), unixSeconds(g.ExpiresAt)));
    TM_TRY(appendAudit(tx, identityAudit));
    TM_TRY(appendAccessAudit(tx, accessAudit));
    return target;
  });
}

base::Result<authrecovery::AssistedGrantUser> RecoveryRepository::AssistedRecoveryGrant(const base::Context& ctx,
                                                                                        const auth::Digest& grantDigest,
                                                                                        base::Time now) {
  // A zero digest or an unset time returns not-found without touching the database.
  if (zeroDigest(grantDigest) || unset(now)) return base::Error(authrecovery::ErrAssistedRecoveryGrantNotFound);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<authrecovery::AssistedGrantUser> {
    // The grant resolves only while the user, organization and membership are all active and
    // expires_at is strictly greater than now. For example, with expires_at 1000, a lookup at
    // now=1000 returns not-found.
    Stmt stmt = TM_TRY(conn.Prepare(
        "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,u.registration_pending,"
        "u.created_at,u.updated_at,g.organization_id,g.issued_by_user_id,g.created_at,g.expires_at "
        "FROM qmv_assisted_recovery_grants g "
        "JOIN qmv_users u ON u.id=g.user_id AND u.status='active' AND u.registration_pending=0 "
        "JOIN qmv_organizations o ON o.id=g.organization_id AND o.status='active' "
        "JOIN qmv_organization_memberships m ON m.organization_id=g.organization_id AND m.user_id=g.user_id AND "
        "m.status='active' "
        "WHERE g.token_hash=? AND g.expires_at>?"));
    TM_TRY(stmt.BindAll(grantDigest, unixSeconds(now)));
    if (TM_TRY(stmt.Step()) == base::sqlite::StepResult::Done) {
      return base::Error(authrecovery::ErrAssistedRecoveryGrantNotFound);
    }
    // The digest comes from the argument. The user ID is taken from the user row, which the join
    // equates with the grant's user_id.
    authrecovery::AssistedGrantUser out;
    out.User = TM_TRY(scanUser(stmt, 0));
    out.Grant.Digest = grantDigest;
    out.Grant.UserID = out.User.ID;
    // The grant columns follow the user columns, so they are read at offsets 0 to 3 past
    // kUserColumnCount.
    out.Grant.OrganizationID = TM_TRY(stmt.Get<std::string>(kUserColumnCount));
    out.Grant.IssuedByUserID = TM_TRY(stmt.Get<std::string>(kUserColumnCount + 1));
    out.Grant.CreatedAt = TM_TRY(timeFromUnix(TM_TRY(stmt.Get<std::int64_t>(kUserColumnCount + 2))));
    out.Grant.ExpiresAt = TM_TRY(timeFromUnix(TM_TRY(stmt.Get<std::int64_t>(kUserColumnCount + 3))));
    return out;
  });
}

base::Result<void> RecoveryRepository::CompleteAssistedRecovery(const base::Context& ctx,
                                                                const authrecovery::AssistedCompletion& c) {
  // Shape validation and the zero or duplicate digest check both run before a transaction is
  // opened.
  if (!validCompletion(c)) return base::NewError("authsqlite: invalid assisted recovery completion");
  switch (checkCodeDigests(c.RecoveryDigests)) {
    case DigestCheck::kZeroDigest: return base::NewError("authsqlite: invalid assisted recovery-code digest");
    case DigestCheck::kRepeatedDigest: return base::NewError("authsqlite: duplicate assisted recovery-code digest");
    case DigestCheck::kDigestsOK: break;
  }
  const std::string& member = c.Credential.UserID;
  // The completion time is converted once, so the expiry cutoff, the password's changed_at and the
  // user's updated_at all share the same second.
  const std::int64_t completed = unixSeconds(c.CompletedAt);
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // DELETE ... RETURNING consumes the grant in one statement, so a second completion with the
    // same digest finds no row. An expired grant is not deleted here and returns not-found.
    auto grant = TM_TRY((tx.QueryRow<std::string, std::string>(
        "DELETE FROM qmv_assisted_recovery_grants WHERE token_hash=? AND expires_at>? "
        "RETURNING user_id,organization_id",
        c.GrantDigest, completed)));
    if (!grant) return base::Error(authrecovery::ErrAssistedRecoveryGrantNotFound);
    const auto& [grantUser, grantOrganization] = *grant;
    // The consumed grant must belong to the credential's user and to the organization named in the
    // access audit.
    if (grantUser != member || grantOrganization != c.AccessAudit.OrganizationID) {
      return base::NewError("authsqlite: assisted recovery identity mismatch");
    }
    // Eligibility is checked again at completion, because the user, membership or organization may
    // have been deactivated since the grant was issued. COUNT is 1 only when all of them are still
    // active and registration is complete.
    auto eligible = TM_TRY(tx.QueryRow<std::int64_t>(
        "SELECT COUNT(*) FROM qmv_users u "
        "JOIN qmv_organization_memberships m ON m.user_id=u.id AND m.organization_id=? AND m.status='active' "
        "JOIN qmv_organizations o ON o.id=m.organization_id AND o.status='active' "
        "WHERE u.id=? AND u.status='active' AND u.registration_pending=0",
        grantOrganization, member));
    // value_or(0) treats a missing row the same as a count of zero.
    if (eligible.value_or(0) != 1) return base::Error(auth::ErrAccountNotActive);

    // This second wipe clears anything the account gained after the issue, such as new sessions or
    // another assisted grant, before the new credentials are inserted.
    TM_TRY(wipeCredentials(tx, member));
    TM_TRY(tx.Exec("INSERT INTO qmv_password_credentials(user_id,password_hash,changed_at) VALUES(?,?,?)", member,
                   c.PasswordHash, completed));
    TM_TRY(insertPasskey(tx, c.Credential));
    TM_TRY(insertRecoveryCodes(tx, member, c.RecoveryDigests, c.CompletedAt));
    // The flag is cleared because the member has just chosen this password during recovery.
    TM_TRY(tx.Exec("UPDATE qmv_users SET password_change_required=0,updated_at=? WHERE id=?", completed, member));
    // The three audits are appended last, and the result of the final append is the transaction's
    // result.
    TM_TRY(appendAudit(tx, c.PasskeyAudit));
    TM_TRY(appendAudit(tx, c.RecoveryAudit));
    return appendAccessAudit(tx, c.AccessAudit);
  });
}

}  // namespace tavermoss::authsqlite
