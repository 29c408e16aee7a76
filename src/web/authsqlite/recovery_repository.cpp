/*
 * Implements self-service account recovery on SQLite: spending a recovery code for a short-lived
 * grant, resolving a grant to its user, and finishing with a replacement passkey and a new code
 * set. Each write first passes a local shape check and then runs in one deferred transaction, and
 * the tests show that an error at any statement leaves the earlier writes undone. The grant ties
 * the calls together: the first method stores it, RecoveryGrant reads it until it expires, and
 * CompletePasskeyRecovery deletes it as its first write.
 */
#include "web/authsqlite/recovery_repository.h"

#include "base/encoding/encoding.h"
#include "web/authsqlite/audit.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/passkey_rules.h"
#include "web/authsqlite/recovery_rules.h"

#include <chrono>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Conn;
using base::sqlite::Stmt;
using base::sqlite::Tx;

// Bounds ExpiresAt - CreatedAt: exactly 30 minutes passes, and one second more fails.
constexpr auto kMaxGrantLifetime = std::chrono::minutes(30);
constexpr std::size_t kMinRecoveryCodes = 5;
constexpr std::size_t kMaxRecoveryCodes = 20;

// The grant and the audit event must both name userID, so a code can only produce a grant and an
// audit row for the user it was spent under.
bool validAttempt(std::string_view userID, const auth::Digest& codeDigest, const authrecovery::Grant& grant,
                  const auth::AuditEvent& audit) {
  return opaqueID(userID) && !zeroDigest(codeDigest) && grant.UserID == userID && !zeroDigest(grant.Digest) &&
         !unset(grant.CreatedAt) && grant.ExpiresAt > grant.CreatedAt &&
         grant.ExpiresAt - grant.CreatedAt <= kMaxGrantLifetime && validAuditEvent(audit) && audit.ResourceID == userID;
}

// Both audit events must name the credential's owner as actor. The passkey event names the key by
// its unpadded base64url ID and the recovery event names the user, so the audit rows match the
// rows inserted.
bool validCompletion(const authrecovery::PasskeyCompletion& c) {
  const std::string& user = c.Credential.UserID;
  const auth::AuditEvent& p = c.PasskeyAudit;
  const auth::AuditEvent& r = c.RecoveryAudit;
  return !zeroDigest(c.GrantDigest) && validCredential(c.Credential, true) &&
         c.RecoveryDigests.size() >= kMinRecoveryCodes && c.RecoveryDigests.size() <= kMaxRecoveryCodes &&
         !unset(c.CompletedAt) && validAuditEvent(p) && p.ActorUserID == user &&
         p.Action == authrecovery::kActionRecoveryPasskey && p.ResourceType == "passkey" &&
         p.ResourceID == base::encoding::EncodeBase64RawURL(c.Credential.ID) && validAuditEvent(r) &&
         r.ActorUserID == user && r.Action == authrecovery::kActionRecoveryComplete && r.ResourceType == "user" &&
         r.ResourceID == user;
}

}  // namespace

base::Result<void> RecoveryRepository::ConsumeRecoveryCodeAndCreateGrant(const base::Context& ctx,
                                                                         std::string_view userID,
                                                                         const auth::Digest& codeDigest,
                                                                         const authrecovery::Grant& grant,
                                                                         const auth::AuditEvent& audit) {
  if (!validAttempt(userID, codeDigest, grant, audit)) return base::NewError("authsqlite: invalid recovery attempt");
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // The used_at IS NULL guard turns the update into a compare-and-set: a code that is spent,
    // unknown or another user's changes zero rows.
    TM_TRY(tx.Exec("UPDATE qmv_recovery_codes SET used_at=? WHERE user_id=? AND code_hash=? AND used_at IS NULL",
                   unixSeconds(grant.CreatedAt), userID, codeDigest));
    // The early return comes before the session and grant statements, so a refused code leaves
    // both tables as they were.
    if (tx.Changes() != 1) return base::Error(authrecovery::ErrRecoveryCodeNotFound);
    // Spending a code signs the user out everywhere and drops any earlier grant, so only the
    // newest grant resolves.
    TM_TRY(tx.Exec("DELETE FROM qmv_auth_sessions WHERE user_id=?", userID));
    TM_TRY(tx.Exec("DELETE FROM qmv_recovery_grants WHERE user_id=?", userID));
    TM_TRY(tx.Exec("INSERT INTO qmv_recovery_grants(token_hash,user_id,created_at,expires_at) VALUES(?,?,?,?)",
                   grant.Digest, userID, unixSeconds(grant.CreatedAt), unixSeconds(grant.ExpiresAt)));
    return appendAudit(tx, audit);
  });
}

base::Result<auth::User> RecoveryRepository::RecoveryGrant(const base::Context& ctx, const auth::Digest& grantDigest,
                                                           base::Time now) {
  // A zero digest or an unset clock answers not-found without running a query.
  if (zeroDigest(grantDigest) || unset(now)) return base::Error(authrecovery::ErrRecoveryGrantNotFound);
  auto user = store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<auth::User> {
    Stmt stmt = TM_TRY(conn.Prepare(
        "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,u.registration_pending,"
        "u.created_at,u.updated_at FROM qmv_recovery_grants g JOIN qmv_users u ON u.id=g.user_id "
        "WHERE g.token_hash=? AND g.expires_at>?"));
    TM_TRY(stmt.BindAll(grantDigest, unixSeconds(now)));
    return scanPasskeyUser(stmt);
  });
  // The row reader's not-found becomes the recovery error; any other failure passes through
  // unchanged.
  if (!user && user.error().Is(auth::ErrUserNotFound)) return base::Error(authrecovery::ErrRecoveryGrantNotFound);
  return user;
}

base::Result<void> RecoveryRepository::CompletePasskeyRecovery(const base::Context& ctx,
                                                               const authrecovery::PasskeyCompletion& c) {
  if (!validCompletion(c)) return base::NewError("authsqlite: invalid passkey recovery completion");
  // This runs after validCompletion, so the 5 to 20 count limit already holds; each fault in the
  // digest set gets its own message.
  switch (checkCodeDigests(c.RecoveryDigests)) {
    case DigestCheck::kZeroDigest: return base::NewError("authsqlite: invalid recovery-code digest");
    case DigestCheck::kRepeatedDigest: return base::NewError("authsqlite: duplicate recovery-code digest");
    case DigestCheck::kDigestsOK: break;
  }
  const std::string& user = c.Credential.UserID;
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // DELETE … RETURNING consumes the grant and reads its owner in one statement; an unknown or
    // expired grant yields no row.
    auto owner = TM_TRY(tx.QueryRow<std::string>(
        "DELETE FROM qmv_recovery_grants WHERE token_hash=? AND expires_at>? RETURNING user_id", c.GrantDigest,
        unixSeconds(c.CompletedAt)));
    if (!owner) return base::Error(authrecovery::ErrRecoveryGrantNotFound);
    // The error undoes the delete above, so the other user's grant survives.
    if (*owner != user) return base::NewError("authsqlite: passkey recovery identity mismatch");
    auto active = TM_TRY(tx.QueryRow<std::int64_t>(
        "SELECT COUNT(*) FROM qmv_users WHERE id=? AND status='active' AND registration_pending=0", user));
    // The account is checked again inside the transaction, since it may have been suspended or
    // marked pending after the grant was issued.
    if (active.value_or(0) != 1) return base::Error(auth::ErrAccountNotActive);

    // Only the user's own IDs are compared here; an ID held by another user is caught by the
    // table's UNIQUE constraint on insert.
    auto ids = TM_TRY(tx.Query<std::string>("SELECT credential_id FROM qmv_passkey_credentials WHERE user_id=?", user));
    for (const std::string& id : ids) {
      if (id == c.Credential.ID) return base::NewError("authsqlite: passkey credential already exists");
    }
    TM_TRY(insertPasskey(tx, c.Credential));
    // Old codes, used or not, are replaced by the new set stamped with CompletedAt.
    TM_TRY(tx.Exec("DELETE FROM qmv_recovery_codes WHERE user_id=?", user));
    TM_TRY(insertRecoveryCodes(tx, user, c.RecoveryDigests, c.CompletedAt));
    TM_TRY(tx.Exec("DELETE FROM qmv_auth_sessions WHERE user_id=?", user));
    TM_TRY(tx.Exec("DELETE FROM qmv_passkey_ceremonies WHERE user_id=?", user));
    TM_TRY(appendAudit(tx, c.PasskeyAudit));
    return appendAudit(tx, c.RecoveryAudit);
  });
}

}  // namespace tavermoss::authsqlite
