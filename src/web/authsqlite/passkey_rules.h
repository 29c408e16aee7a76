// The record rules of the passkey side of the identity store, and its user-row reader.
// The operations that store passkeys, ceremonies and enrollment tokens (here and in the
// bootstrap, recovery and registration groups) check their records with these before any
// statement. Each rule answers true or false; the operation picks its own error text.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "web/auth/auth.h"
#include "web/authwebauthn/authwebauthn.h"

namespace tavermoss::authsqlite {

// The most bytes a stored verifier document (credential or session record) may have.
inline constexpr std::size_t kMaxPasskeyDocumentBytes = 65536;
// A user holds at most this many passkeys through the ordinary saves.
inline constexpr std::int64_t kMaxPasskeysPerUser = 16;

// An account that may receive a passkey right now: opaque ID; user name (64), e-mail (320)
// and display name (128) as required single-line text; status exactly "active"; no pending
// registration; both times set.
bool validPasskeyUser(const auth::User& user);

// A digest that is not all zero, an opaque user ID, a creation time and an expiry after it.
bool validEnrollment(const authwebauthn::EnrollmentToken& token);

// A credential ID of 16 to 1024 bytes, an opaque user ID and a document of 1 to 65536 bytes
// that parses as JSON; a new credential also needs a label of 1 to 80 bytes of single-line
// text and a creation time.
bool validCredential(const authwebauthn::Credential& credential, bool isNew);

// One of the three kinds, exactly; the user, label and binding digest its kind demands
// ("registration": a user and a label, any digest; "login": no user or an opaque one, no
// label, a zero digest; "approval": a user, no label, a non-zero digest); a non-zero token
// digest; a session record of 1 to 65536 bytes that parses as JSON; a creation time and an
// expiry after it.
bool validCeremony(const authwebauthn::Ceremony& ceremony);

// Steps the statement to its first row and reads the nine user columns from column 0:
// ErrUserNotFound when there is no row. Checks no field of the user.
base::Result<auth::User> scanPasskeyUser(base::sqlite::Stmt& stmt);

}  // namespace tavermoss::authsqlite
