/*
 * Answers the password and session service's store calls with SQLite. Each call uses one pooled
 * connection, except session creation, which uses one deferred transaction. Every method checks
 * its input before touching the pool, so a malformed request returns an error without running a
 * query. Times are stored as whole Unix seconds through unixSeconds, so checks that need full
 * precision run before conversion, and expiry at lookup is compared in seconds. The session lookup
 * reads user and session in one join, deletes the row if it has expired, then gathers roles and
 * permissions with a second query on the same connection.
 */
#include "web/authsqlite/auth_repository.h"

#include "base/text/text.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/users.h"

#include <optional>
#include <set>
#include <tuple>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Conn;
using base::sqlite::StepResult;
using base::sqlite::Stmt;
using base::sqlite::Tx;

// Applies to the identifier after trimming, so surrounding spaces do not count; 321 bytes of name
// is refused before any query.
constexpr std::size_t kMaxIdentifierBytes = 320;

}  // namespace

base::Result<auth::PasswordCredential> AuthRepository::CredentialByIdentifier(const base::Context& ctx,
                                                                              std::string_view identifier) {
  const std::string_view trimmed = base::text::TrimSpace(identifier);
  if (!text(trimmed, kMaxIdentifierBytes, false)) return base::Error(auth::ErrUserNotFound);
  // One normalized key is bound to both the user name and the e-mail column, so "ALICE.EXAMPLE"
  // and "alice.example" reach the same row.
  const std::string key = normalize(trimmed);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<auth::PasswordCredential> {
    Stmt stmt = TM_TRY(conn.Prepare(
        "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,u.registration_pending,"
        "u.created_at,u.updated_at,c.password_hash FROM qmv_users u JOIN qmv_password_credentials c ON "
        "c.user_id=u.id WHERE u.username_normalized=? OR u.email_normalized=?"));
    TM_TRY(stmt.BindAll(key, key));
    // Done on the first step means no user holding a password credential matched; only the first
    // row returned is read.
    if (TM_TRY(stmt.Step()) == StepResult::Done) return base::Error(auth::ErrUserNotFound);
    auth::PasswordCredential found;
    // scanUser reads the user's columns from index 0 in the order the SELECT lists them, so the
    // password hash is the first column after them.
    found.User = TM_TRY(scanUser(stmt, 0));
    found.PasswordHash = TM_TRY(stmt.Get<std::string>(kUserColumnCount));
    return found;
  });
}

base::Result<void> AuthRepository::UpdateLastLogin(const base::Context& ctx, std::string_view userID, base::Time at) {
  // The seconds are computed once so that last_login_at and updated_at get the same value; At(90)
  // plus 400ms stores 90 seconds past the base in both.
  if (!opaqueID(userID) || unset(at)) return base::NewError("authsqlite: invalid login update");
  const std::int64_t seconds = unixSeconds(at);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) {
    return conn.Exec("UPDATE qmv_users SET last_login_at=?,updated_at=? WHERE id=?", seconds, seconds, userID);
  });
}

base::Result<void> AuthRepository::CreateSession(const base::Context& ctx, const auth::Session& session) {
  // Compared at full precision, before the times lose their fraction in storage.
  if (zeroDigest(session.Digest) || !opaqueID(session.UserID) || unset(session.CreatedAt) ||
      session.ExpiresAt <= session.CreatedAt || session.LastSeenAt < session.CreatedAt ||
      session.LastSeenAt > session.ExpiresAt) {
    return base::NewError("authsqlite: invalid session");
  }
  // The clean-up below uses this creation second, so the same user's sessions expiring at that
  // second or earlier are removed.
  const std::int64_t created = unixSeconds(session.CreatedAt);
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // Runs in the same transaction as the insert, so a failed insert (duplicate digest, unknown
    // user) rolls this delete back and the expired rows stay.
    TM_TRY(tx.Exec("DELETE FROM qmv_auth_sessions WHERE user_id=? AND expires_at<=?", session.UserID, created));
    return tx.Exec(
        "INSERT INTO qmv_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) VALUES(?,?,?,?,?)",
        session.Digest, session.UserID, created, unixSeconds(session.ExpiresAt), unixSeconds(session.LastSeenAt));
  });
}

base::Result<auth::SessionPrincipal> AuthRepository::PrincipalBySession(const base::Context& ctx,
                                                                        const auth::Digest& digest, base::Time now) {
  if (zeroDigest(digest) || unset(now)) return base::Error(auth::ErrSessionNotFound);
  const std::int64_t nowSeconds = unixSeconds(now);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<auth::SessionPrincipal> {
    auth::SessionPrincipal out;
    std::int64_t expires = 0;
    {
      // The block ends the statement's life before the same connection runs the delete and the
      // role query below.
      Stmt stmt = TM_TRY(conn.Prepare(
          "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,u.registration_pending,"
          "u.created_at,u.updated_at,s.user_id,s.created_at,s.expires_at,s.last_seen_at FROM qmv_auth_sessions s "
          "JOIN qmv_users u ON u.id=s.user_id WHERE s.token_hash=?"));
      TM_TRY(stmt.BindAll(digest));
      if (TM_TRY(stmt.Step()) == StepResult::Done) return base::Error(auth::ErrSessionNotFound);
      out.Principal.User = TM_TRY(scanUser(stmt, 0));
      out.Session.Digest = digest;
      // The session's columns follow the user's; the session's user ID is read from the row and
      // later keys the role query.
      out.Session.UserID = TM_TRY(stmt.Get<std::string>(kUserColumnCount));
      const std::int64_t created = TM_TRY(stmt.Get<std::int64_t>(kUserColumnCount + 1));
      expires = TM_TRY(stmt.Get<std::int64_t>(kUserColumnCount + 2));
      const std::int64_t seen = TM_TRY(stmt.Get<std::int64_t>(kUserColumnCount + 3));
      out.Session.CreatedAt = TM_TRY(timeFromUnix(created));
      out.Session.ExpiresAt = TM_TRY(timeFromUnix(expires));
      out.Session.LastSeenAt = TM_TRY(timeFromUnix(seen));
    }
    // Both sides are whole seconds: with expiry stored as 300, a now of 299.999 truncates to 299
    // and the session is found, while a now of 300 makes it expired.
    if (expires <= nowSeconds) {
      // An expired session can never be used again; remove it now rather than keep it
      // forever. The guard leaves alone a row that changed meanwhile, and a failure here
      // does not change the answer.
      (void)conn.Exec("DELETE FROM qmv_auth_sessions WHERE token_hash=? AND expires_at<=?", digest, nowSeconds);
      return base::Error(auth::ErrSessionNotFound);
    }

    // LEFT JOINs keep a role without permissions as one row with a NULL permission, hence the
    // optional; a user with no roles gives no rows, so Roles and Permissions stay empty.
    auto rows = TM_TRY((conn.Query<std::string, std::optional<std::string>>(
        "SELECT r.name,p.name FROM qmv_user_roles ur JOIN qmv_roles r ON r.name=ur.role_name "
        "LEFT JOIN qmv_role_permissions rp ON rp.role_name=r.name "
        "LEFT JOIN qmv_permissions p ON p.name=rp.permission_name WHERE ur.user_id=? ORDER BY r.name,p.name",
        out.Session.UserID)));
    // A role comes back once per permission it holds, so editor with read and write appears in two
    // rows; the set keeps it once.
    std::set<std::string> roles;
    for (auto& [role, permission] : rows) {
      roles.insert(std::move(role));
      if (permission) out.Principal.Permissions.insert(std::move(*permission));
    }
    // Copying out of the set leaves Roles sorted and free of repeats.
    out.Principal.Roles.assign(roles.begin(), roles.end());
    return out;
  });
}

base::Result<void> AuthRepository::TouchSession(const base::Context& ctx, const auth::Digest& digest, base::Time now) {
  // A digest that matches no row updates nothing and still succeeds.
  if (zeroDigest(digest) || unset(now)) return base::NewError("authsqlite: invalid session touch");
  const std::int64_t seconds = unixSeconds(now);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) {
    return conn.Exec("UPDATE qmv_auth_sessions SET last_seen_at=? WHERE token_hash=?", seconds, digest);
  });
}

base::Result<void> AuthRepository::DeleteSession(const base::Context& ctx, const auth::Digest& digest) {
  // Deleting a digest that matches no row changes nothing and succeeds.
  if (zeroDigest(digest)) return base::NewError("authsqlite: invalid session digest");
  return store_.Pool().WithConn(
      ctx, [&](Conn& conn) { return conn.Exec("DELETE FROM qmv_auth_sessions WHERE token_hash=?", digest); });
}

}  // namespace tavermoss::authsqlite
