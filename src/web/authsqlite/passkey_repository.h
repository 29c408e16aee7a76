// The passkey side of the identity store, behind the passkey service: accounts read for
// the verifier, each account's passkeys, the pending ceremonies between a begin and a
// finish step, the one-time enrollment tokens and the operator's passkey re-enrolment.
// Tokens never reach the store, only their SHA-256 digests; the two verifier documents
// (credential and session records) are checked only for size and JSON, and opaque here
// but for the credential record's signature counter and clone flag, which recording a use
// may not lower or clear.
#pragma once

#include "web/authsqlite/store.h"
#include "web/authwebauthn/repository.h"

namespace tavermoss::authsqlite {

class PasskeyRepository final : public authwebauthn::Repository {
 public:
  explicit PasskeyRepository(Store& store) : store_(store) {}

  // The enrollment token is deleted by the statement that finds it, then its user is read;
  // when that read or the commit fails the token stays usable. An expired token is not
  // found and stays in the table. The user's status is not checked.
  base::Result<auth::User> ConsumeEnrollmentToken(const base::Context& ctx, const auth::Digest& digest,
                                                  base::Time now) override;
  // Also deletes every ceremony that has expired by the new one's creation time: sign-in
  // ceremonies are begun by anyone, and one that nobody finishes would otherwise stay for
  // good. Both statements are one transaction.
  base::Result<void> CreateCeremony(const base::Context& ctx, const authwebauthn::Ceremony& ceremony) override;
  base::Result<std::int64_t> CredentialCount(const base::Context& ctx, std::string_view userID) override;
  // The rows are not checked here: the service refuses a document it cannot decode.
  base::Result<std::vector<authwebauthn::Credential>> CredentialsByUserID(const base::Context& ctx,
                                                                          std::string_view userID) override;
  // The user's passkeys, password credential, recovery codes and grants stay; the status is
  // not checked (the service requires an active account first).
  base::Result<auth::User> RecoverUser(const base::Context& ctx, std::string_view identifier,
                                       const authwebauthn::EnrollmentToken& token,
                                       const auth::AuditEvent& audit) override;
  // A credential ID already stored, for any user, fails on the database's constraint; an
  // unknown user on the foreign key. A given last-use time is ignored.
  base::Result<void> SaveCredential(const base::Context& ctx, const authwebauthn::Credential& credential,
                                    const auth::AuditEvent& audit) override;
  // The audit event must name the user as actor and the action "auth.passkey.migrate";
  // ErrPasswordMigrationUnavailable unless the user has exactly one password credential.
  base::Result<void> SaveCredentialAndRetirePassword(const base::Context& ctx,
                                                     const authwebauthn::Credential& credential,
                                                     const auth::AuditEvent& audit) override;
  // The row is removed by the statement that reads it, before it is judged: of two takes
  // of one digest exactly one gets the row, and an expired or malformed row is gone too.
  // The kind is not checked here.
  base::Result<authwebauthn::Ceremony> TakeCeremony(const base::Context& ctx, const auth::Digest& digest,
                                                    base::Time now) override;
  // Needs a set last-use time; no audit event is written. The stored signature counter
  // never goes down and a set clone flag is never cleared, whatever record is given: two
  // sign-ins at once each write a record verified against the one before either wrote.
  base::Result<void> UpdateCredential(const base::Context& ctx, const authwebauthn::Credential& credential) override;
  base::Result<auth::User> UserByCredentialID(const base::Context& ctx, std::string_view credentialID) override;
  base::Result<auth::User> UserByID(const base::Context& ctx, std::string_view userID) override;
  // An identifier blank after trimming, over 320 bytes or not single-line UTF-8 is
  // ErrUserNotFound without a query.
  base::Result<auth::User> UserByIdentifier(const base::Context& ctx, std::string_view identifier) override;

 private:
  Store& store_;
};

}  // namespace tavermoss::authsqlite
