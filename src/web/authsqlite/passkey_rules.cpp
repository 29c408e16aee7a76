/*
 * Holds the true-or-false record checks that the passkey, ceremony and enrollment operations run
 * before any statement, and the reader that turns the first result row into a user. Each check
 * chains the shared field predicates with && and stops at the first field that fails.
 */
#include "web/authsqlite/passkey_rules.h"

#include "base/json/json.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/users.h"

namespace tavermoss::authsqlite {

namespace {

// Empty and oversized documents are refused before the parse, so Valid only runs on 1 to
// kMaxPasskeyDocumentBytes bytes.
bool validDocument(std::string_view json) {
  return !json.empty() && json.size() <= kMaxPasskeyDocumentBytes && base::json::Valid(json);
}

}  // namespace

bool validPasskeyUser(const auth::User& user) {
  return opaqueID(user.ID) && text(user.Username, 64, false) && text(user.Email, 320, false) &&
         text(user.DisplayName, 128, false) && user.Status == "active" && !user.RegistrationPending &&
         !unset(user.CreatedAt) && !unset(user.UpdatedAt);
}

bool validEnrollment(const authwebauthn::EnrollmentToken& token) {
  return !zeroDigest(token.Digest) && opaqueID(token.UserID) && !unset(token.CreatedAt) &&
         token.ExpiresAt > token.CreatedAt;
}

// isNew splits the rule: a stored credential only needs its ID, owner and document, while a new
// one must also carry a label and a creation time.
bool validCredential(const authwebauthn::Credential& credential, bool isNew) {
  if (!boundedCredentialID(credential.ID) || !opaqueID(credential.UserID) || !validDocument(credential.Data)) {
    return false;
  }
  if (!isNew) return true;
  return text(credential.Label, 80, false) && !unset(credential.CreatedAt);
}

bool validCeremony(const authwebauthn::Ceremony& c) {
  if (zeroDigest(c.Digest) || !validDocument(c.SessionData) || unset(c.CreatedAt) || c.ExpiresAt <= c.CreatedAt) {
    return false;
  }
  if (c.Kind == authwebauthn::kKindRegistration) return opaqueID(c.UserID) && text(c.Label, 80, false);
  if (c.Kind == authwebauthn::kKindLogin) {
    return (c.UserID.empty() || opaqueID(c.UserID)) && c.Label.empty() && zeroDigest(c.BindingDigest);
  }
  if (c.Kind == authwebauthn::kKindApproval) {
    return opaqueID(c.UserID) && c.Label.empty() && !zeroDigest(c.BindingDigest);
  }
  return false;
}

base::Result<auth::User> scanPasskeyUser(base::sqlite::Stmt& stmt) {
  // A Done step means the query matched no row, which is reported as ErrUserNotFound so that
  // callers can map it to their own not-found error.
  if (TM_TRY(stmt.Step()) == base::sqlite::StepResult::Done) return base::Error(auth::ErrUserNotFound);
  return scanUser(stmt, 0);
}

}  // namespace tavermoss::authsqlite
