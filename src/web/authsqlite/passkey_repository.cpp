/*
 * Keeps the passkey side of sign-in in the identity store: users found by ID, by identifier or by
 * credential, passkeys saved, listed, counted and updated, single-use ceremonies and enrollment
 * tokens, and account recovery. Writes whose checks depend on reads in the same transaction start
 * with a no-op update of the user row, which takes the database write lock, so counts and lookups
 * cannot change before commit. Malformed input is answered with the not-found error the caller
 * expects, without a query. Ceremonies and enrollment tokens are taken by deleting their row and
 * reading it back in one statement, so only one taker gets each. Audit rows are written inside the
 * transaction of the change they record.
 */
#include "web/authsqlite/passkey_repository.h"

#include "base/text/text.h"
#include "web/authsqlite/audit.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/passkey_rules.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Blob;
using base::sqlite::Conn;
using base::sqlite::Stmt;
using base::sqlite::Tx;

// Longest trimmed identifier that is looked up at all; longer input is reported as an unknown user
// rather than queried.
constexpr std::size_t kMaxIdentifierBytes = 320;

// Shared head of every user query, ending in a space so userQuery can append a WHERE or JOIN
// clause; its column order is the order scanPasskeyUser receives.
constexpr std::string_view kUserColumns =
    "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,u.registration_pending,"
    "u.created_at,u.updated_at FROM qmv_users u ";

// Records the use of a passkey: the given verifier record (?1) and last use (?2) for the
// credential (?3) of the user (?4). Two sign-ins with one passkey may each have verified
// against the record as it was before either wrote, so the later write could carry the
// lower signature counter or a cleared clone flag. In the same statement that reads the
// stored record, the counter therefore only rises and a set clone flag stays set; every
// other member comes from the given record, which is written as given whenever neither
// member needs correcting. Only these two members of the otherwise opaque document are
// read: the counter is "authenticator.signCount", an integer left out when zero, and the
// flag "authenticator.cloneWarning", true or left out.
constexpr std::string_view kUpdateCredential =
    "WITH given(doc,counter,clone) AS ("
    "SELECT d,iif(json_type(d,'$.authenticator.signCount')='integer',json_extract(d,'$.authenticator.signCount'),0),"
    "json_type(d,'$.authenticator.cloneWarning') IS 'true' FROM (SELECT CAST(?1 AS TEXT) AS d)),"
    "stored(counter,clone) AS ("
    "SELECT iif(json_type(d,'$.authenticator.signCount')='integer',json_extract(d,'$.authenticator.signCount'),0),"
    "json_type(d,'$.authenticator.cloneWarning') IS 'true' FROM (SELECT CAST(credential_json AS TEXT) AS d "
    "FROM qmv_passkey_credentials WHERE credential_id=?3 AND user_id=?4)) "
    "UPDATE qmv_passkey_credentials SET last_used_at=?2,credential_json=("
    "SELECT CASE "
    "WHEN s.counter<=g.counter AND (g.clone OR NOT s.clone) THEN ?1 "
    "WHEN s.counter<=g.counter THEN CAST(json_set(g.doc,'$.authenticator.cloneWarning',json('true')) AS BLOB) "
    "WHEN g.clone OR NOT s.clone THEN CAST(json_set(g.doc,'$.authenticator.signCount',s.counter) AS BLOB) "
    "ELSE CAST(json_set(g.doc,'$.authenticator.signCount',s.counter,'$.authenticator.cloneWarning',json('true')) "
    "AS BLOB) END FROM given g,stored s) "
    "WHERE credential_id=?3 AND user_id=?4";

// The rest must be a clause that can follow the FROM, such as a WHERE or a JOIN.
std::string userQuery(std::string_view rest) { return std::string(kUserColumns) + std::string(rest); }

// The write that opens a transaction on the user's behalf: it changes nothing but takes the
// write lock at once, so the reads that follow see what the transaction's writes will be
// judged against, and two such transactions run one after the other instead of failing
// when the second tries to write.
base::Result<void> lockUserRow(Tx& tx, std::string_view userID) {
  // An unknown user ID matches no row, but the statement still takes the write lock and succeeds.
  return tx.Exec("UPDATE qmv_users SET updated_at=updated_at WHERE id=?", userID);
}

base::Result<std::int64_t> passkeyCount(Tx& tx, std::string_view userID) {
  // count(*) always returns one row; value_or only covers a missing row.
  auto n = TM_TRY(tx.QueryRow<std::int64_t>("SELECT count(*) FROM qmv_passkey_credentials WHERE user_id=?", userID));
  return n.value_or(0);
}

// last_used_at starts NULL; CredentialsByUserID reads NULL back as 0 and leaves LastUsedAt unset.
// The ID and the verifier document are stored as blobs.
base::Result<void> insertCredential(Tx& tx, const authwebauthn::Credential& c) {
  return tx.Exec(
      "INSERT INTO qmv_passkey_credentials(credential_id,user_id,label,credential_json,created_at,last_used_at) "
      "VALUES(?,?,?,?,?,NULL)",
      Blob(c.ID), c.UserID, c.Label, Blob(c.Data), unixSeconds(c.CreatedAt));
}

// Ends every session, pending ceremony and enrollment token of the user.
base::Result<void> deleteUserSecrets(Tx& tx, std::string_view userID) {
  // All three deletes run in the caller's transaction, so a failure part way is undone with the
  // rest of the change.
  TM_TRY(tx.Exec("DELETE FROM qmv_auth_sessions WHERE user_id=?", userID));
  TM_TRY(tx.Exec("DELETE FROM qmv_passkey_ceremonies WHERE user_id=?", userID));
  return tx.Exec("DELETE FROM qmv_passkey_enrollment_tokens WHERE user_id=?", userID);
}

}  // namespace

base::Result<auth::User> PasskeyRepository::UserByID(const base::Context& ctx, std::string_view userID) {
  // A malformed ID is answered as not found without touching the database.
  if (!opaqueID(userID)) return base::Error(auth::ErrUserNotFound);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<auth::User> {
    Stmt stmt = TM_TRY(conn.Prepare(userQuery("WHERE u.id=?")));
    TM_TRY(stmt.BindAll(userID));
    return scanPasskeyUser(stmt);
  });
}

base::Result<auth::User> PasskeyRepository::UserByIdentifier(const base::Context& ctx, std::string_view identifier) {
  // The identifier is trimmed, checked and normalized, and the one key is matched against both the
  // username and the e-mail column.
  const std::string_view trimmed = base::text::TrimSpace(identifier);
  if (!text(trimmed, kMaxIdentifierBytes, false)) return base::Error(auth::ErrUserNotFound);
  const std::string key = normalize(trimmed);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<auth::User> {
    // If the key matches one user's username and another user's e-mail, LIMIT 1 without ORDER BY
    // returns either of them.
    Stmt stmt = TM_TRY(conn.Prepare(userQuery("WHERE u.username_normalized=? OR u.email_normalized=? LIMIT 1")));
    TM_TRY(stmt.BindAll(key, key));
    return scanPasskeyUser(stmt);
  });
}

base::Result<auth::User> PasskeyRepository::UserByCredentialID(const base::Context& ctx,
                                                               std::string_view credentialID) {
  // Credential IDs are bound as blobs, matching how insertCredential stores them.
  if (!boundedCredentialID(credentialID)) return base::Error(authwebauthn::ErrCredentialNotFound);
  auto user = store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<auth::User> {
    Stmt stmt =
        TM_TRY(conn.Prepare(userQuery("JOIN qmv_passkey_credentials c ON c.user_id=u.id WHERE c.credential_id=?")));
    TM_TRY(stmt.BindAll(Blob(credentialID)));
    return scanPasskeyUser(stmt);
  });
  // Both a missing credential and a credential without a user come out of the join as
  // auth::ErrUserNotFound and are reported as a missing credential; any other error passes through
  // unchanged.
  if (!user && user.error().Is(auth::ErrUserNotFound)) return base::Error(authwebauthn::ErrCredentialNotFound);
  return user;
}

base::Result<std::vector<authwebauthn::Credential>> PasskeyRepository::CredentialsByUserID(const base::Context& ctx,
                                                                                           std::string_view userID) {
  if (!opaqueID(userID)) return base::Error(auth::ErrUserNotFound);
  auto rows = TM_TRY(store_.Pool().WithConn(ctx, [&](Conn& conn) {
    // Sorted by creation time, with the credential ID breaking ties, so the list order is stable;
    // a NULL last use is read as 0.
    return conn.Query<std::string, std::string, std::string, std::int64_t, std::int64_t>(
        "SELECT credential_id,label,credential_json,created_at,coalesce(last_used_at,0) FROM qmv_passkey_credentials "
        "WHERE user_id=? ORDER BY created_at,credential_id",
        userID);
  }));
  std::vector<authwebauthn::Credential> out;
  out.reserve(rows.size());
  // A stored time that timeFromUnix rejects fails the whole list, not just that credential.
  for (auto& [id, label, data, created, lastUsed] : rows) {
    authwebauthn::Credential c{
        .ID = std::move(id),
        .UserID = std::string(userID),
        .Label = std::move(label),
        .Data = std::move(data),
        .CreatedAt = TM_TRY(timeFromUnix(created)),
        .LastUsedAt = {},
    };
    // 0 means the passkey has never been used, so LastUsedAt stays unset.
    if (lastUsed != 0) c.LastUsedAt = TM_TRY(timeFromUnix(lastUsed));
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::int64_t> PasskeyRepository::CredentialCount(const base::Context& ctx, std::string_view userID) {
  if (!opaqueID(userID)) return base::Error(auth::ErrUserNotFound);
  auto n = TM_TRY(store_.Pool().WithConn(ctx, [&](Conn& conn) {
    return conn.QueryRow<std::int64_t>("SELECT count(*) FROM qmv_passkey_credentials WHERE user_id=?", userID);
  }));
  return n.value_or(0);
}

base::Result<void> PasskeyRepository::SaveCredential(const base::Context& ctx,
                                                     const authwebauthn::Credential& credential,
                                                     const auth::AuditEvent& audit) {
  // Both the credential and the audit event are checked before any transaction is opened.
  if (!validCredential(credential, true) || !validAuditEvent(audit)) {
    return base::NewError("authsqlite: invalid passkey credential");
  }
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // The lock makes the limit check and the insert atomic. Example: with a limit of N and N-1
    // passkeys stored, two concurrent saves run one after the other; the first sees N-1 and
    // inserts, the second sees N and fails.
    TM_TRY(lockUserRow(tx, credential.UserID));
    if (TM_TRY(passkeyCount(tx, credential.UserID)) >= kMaxPasskeysPerUser) {
      return base::NewError("authsqlite: passkey credential limit reached");
    }
    TM_TRY(insertCredential(tx, credential));
    // The audit row joins the same transaction, so if its insert fails the new passkey goes with
    // it.
    return appendAudit(tx, audit);
  });
}

base::Result<void> PasskeyRepository::SaveCredentialAndRetirePassword(const base::Context& ctx,
                                                                      const authwebauthn::Credential& credential,
                                                                      const auth::AuditEvent& audit) {
  // A migration must be done by the credential's own user and recorded under the one action name
  // checked here.
  if (!validCredential(credential, true) || !validAuditEvent(audit) || audit.ActorUserID != credential.UserID ||
      audit.Action != "auth.passkey.migrate") {
    return base::NewError("authsqlite: invalid passkey migration");
  }
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    TM_TRY(lockUserRow(tx, credential.UserID));
    if (TM_TRY(passkeyCount(tx, credential.UserID)) >= kMaxPasskeysPerUser) {
      return base::NewError("authsqlite: passkey credential limit reached");
    }
    auto passwords = TM_TRY(
        tx.QueryRow<std::int64_t>("SELECT count(*) FROM qmv_password_credentials WHERE user_id=?", credential.UserID));
    // Exactly one password credential is required; zero or several give
    // ErrPasswordMigrationUnavailable before anything is written.
    if (passwords.value_or(0) != 1) return base::Error(authwebauthn::ErrPasswordMigrationUnavailable);
    TM_TRY(insertCredential(tx, credential));
    TM_TRY(tx.Exec("DELETE FROM qmv_password_credentials WHERE user_id=?", credential.UserID));
    // The delete must remove exactly the row counted above; otherwise the returned error discards
    // the passkey inserted before it.
    if (tx.Changes() != 1) return base::Error(authwebauthn::ErrPasswordMigrationUnavailable);
    // With no password left, the change-required flag is cleared, and updated_at takes the
    // passkey's creation time.
    TM_TRY(tx.Exec("UPDATE qmv_users SET password_change_required=0,updated_at=? WHERE id=?",
                   unixSeconds(credential.CreatedAt), credential.UserID));
    // Every session, pending ceremony and enrollment token of the user is removed along with the
    // password.
    TM_TRY(deleteUserSecrets(tx, credential.UserID));
    return appendAudit(tx, audit);
  });
}

base::Result<void> PasskeyRepository::UpdateCredential(const base::Context& ctx,
                                                       const authwebauthn::Credential& credential) {
  // LastUsedAt must be set because it is written as the new last use.
  if (!validCredential(credential, false) || unset(credential.LastUsedAt)) {
    return base::NewError("authsqlite: invalid passkey credential update");
  }
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<void> {
    // One statement reads the stored record and writes the new one, so no explicit transaction is
    // needed. Example: stored counter 7 and a given record with counter 5 and no clone flag, none
    // stored either: the third branch writes the given document with signCount set to 7.
    TM_TRY(conn.Exec(kUpdateCredential, Blob(credential.Data), unixSeconds(credential.LastUsedAt), Blob(credential.ID),
                     credential.UserID));
    // No changed row means there is no credential with this ID for this user.
    if (conn.Changes() != 1) return base::Error(authwebauthn::ErrCredentialNotFound);
    return base::Ok();
  });
}

base::Result<void> PasskeyRepository::CreateCeremony(const base::Context& ctx, const authwebauthn::Ceremony& ceremony) {
  if (!validCeremony(ceremony)) return base::NewError("authsqlite: invalid passkey ceremony");
  // The creation second also serves as "now" for purging expired ceremonies.
  const std::int64_t created = unixSeconds(ceremony.CreatedAt);
  std::optional<std::string> userID;
  // A ceremony without a user stores NULL; TakeCeremony turns it back into an empty string.
  if (!ceremony.UserID.empty()) userID = ceremony.UserID;
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // Expired as TakeCeremony judges it: the expiry second is not after now.
    TM_TRY(tx.Exec("DELETE FROM qmv_passkey_ceremonies WHERE expires_at<=?", created));
    return tx.Exec(
        "INSERT INTO qmv_passkey_ceremonies(token_hash,kind,user_id,label,session_json,binding_hash,created_at,"
        "expires_at) VALUES(?,?,?,?,?,?,?,?)",
        ceremony.Digest, ceremony.Kind, userID, ceremony.Label, Blob(ceremony.SessionData), ceremony.BindingDigest,
        created, unixSeconds(ceremony.ExpiresAt));
  });
}

base::Result<authwebauthn::Ceremony> PasskeyRepository::TakeCeremony(const base::Context& ctx,
                                                                     const auth::Digest& digest, base::Time now) {
  // A zero digest or an unset time is answered as not found without a query.
  if (zeroDigest(digest) || unset(now)) return base::Error(authwebauthn::ErrCeremonyNotFound);
  using Row = std::tuple<std::string, std::optional<std::string>, std::string, std::string, std::vector<std::uint8_t>,
                         std::int64_t, std::int64_t>;
  // Delete and read in one statement: the row is gone even when the checks below reject it, so a
  // stale or malformed ceremony cannot be taken twice.
  auto row = TM_TRY(store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<std::optional<Row>> {
    return conn.QueryRow<std::string, std::optional<std::string>, std::string, std::string, std::vector<std::uint8_t>,
                         std::int64_t, std::int64_t>(
        "DELETE FROM qmv_passkey_ceremonies WHERE token_hash=? RETURNING kind,user_id,label,session_json,"
        "binding_hash,created_at,expires_at",
        digest);
  }));
  if (!row) return base::Error(authwebauthn::ErrCeremonyNotFound);
  auto& [kind, userID, label, session, binding, created, expires] = *row;
  authwebauthn::Ceremony out;
  auto createdAt = timeFromUnix(created);
  auto expiresAt = timeFromUnix(expires);
  // The stored binding must have the fixed digest size before it is copied. Expiry matches the
  // purge in CreateCeremony: with expires 1000, a take at second 1000 is already too late.
  if (binding.size() != out.BindingDigest.size() || !createdAt || !expiresAt || unixSeconds(now) >= expires) {
    return base::Error(authwebauthn::ErrCeremonyNotFound);
  }
  out.Digest = digest;
  out.Kind = std::move(kind);
  out.UserID = userID.value_or("");
  out.Label = std::move(label);
  out.SessionData = std::move(session);
  std::copy(binding.begin(), binding.end(), out.BindingDigest.begin());
  out.CreatedAt = *createdAt;
  out.ExpiresAt = *expiresAt;
  return out;
}

base::Result<auth::User> PasskeyRepository::ConsumeEnrollmentToken(const base::Context& ctx, const auth::Digest& digest,
                                                                   base::Time now) {
  if (zeroDigest(digest) || unset(now)) return base::Error(authwebauthn::ErrEnrollmentTokenNotFound);
  const std::int64_t nowSeconds = unixSeconds(now);
  // The expiry test sits in the DELETE, so only a live token is consumed; an expired one is left
  // in place and reported as not found.
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<auth::User> {
    auto userID = TM_TRY(tx.QueryRow<std::string>(
        "DELETE FROM qmv_passkey_enrollment_tokens WHERE token_hash=? AND expires_at>? RETURNING user_id", digest,
        nowSeconds));
    if (!userID) return base::Error(authwebauthn::ErrEnrollmentTokenNotFound);
    Stmt stmt = TM_TRY(tx.Prepare(userQuery("WHERE u.id=?")));
    TM_TRY(stmt.BindAll(*userID));
    return scanPasskeyUser(stmt);
  });
}

base::Result<auth::User> PasskeyRepository::RecoverUser(const base::Context& ctx, std::string_view identifier,
                                                        const authwebauthn::EnrollmentToken& token,
                                                        const auth::AuditEvent& audit) {
  const std::string_view trimmed = base::text::TrimSpace(identifier);
  // The identifier, the new token and the audit event are all checked before the transaction
  // opens.
  if (!text(trimmed, kMaxIdentifierBytes, false) || !validEnrollment(token) || !validAuditEvent(audit)) {
    return base::NewError("authsqlite: invalid passkey recovery");
  }
  const std::string key = normalize(trimmed);
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<auth::User> {
    // Takes the write lock before the user is read (see lockUserRow).
    TM_TRY(tx.Exec("UPDATE qmv_users SET updated_at=updated_at WHERE username_normalized=? OR email_normalized=?", key,
                   key));
    auth::User user;
    {
      Stmt stmt = TM_TRY(tx.Prepare(userQuery("WHERE u.username_normalized=? OR u.email_normalized=? LIMIT 1")));
      TM_TRY(stmt.BindAll(key, key));
      user = TM_TRY(scanPasskeyUser(stmt));
    }
    // Both the token and the audit event must name the user the identifier resolves to; nothing
    // has been written when this fails.
    if (token.UserID != user.ID || audit.ResourceID != user.ID) {
      return base::NewError("authsqlite: passkey recovery identity mismatch");
    }
    // Older sessions, ceremonies and enrollment tokens go first, so the token inserted next is the
    // only one left that can be used.
    TM_TRY(deleteUserSecrets(tx, user.ID));
    TM_TRY(
        tx.Exec("INSERT INTO qmv_passkey_enrollment_tokens(token_hash,user_id,created_at,expires_at) VALUES(?,?,?,?)",
                token.Digest, user.ID, unixSeconds(token.CreatedAt), unixSeconds(token.ExpiresAt)));
    TM_TRY(appendAudit(tx, audit));
    return user;
  });
}

}  // namespace tavermoss::authsqlite
