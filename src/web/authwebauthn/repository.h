// The storage the passkey service needs. The identity store implements it.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/auth/auth.h"
#include "web/authwebauthn/authwebauthn.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavermoss::authwebauthn {

class Repository {
 public:
  virtual ~Repository() = default;

  // Deletes the enrollment token with this digest while it is unexpired at now and answers
  // its user, in one transaction; ErrEnrollmentTokenNotFound when there is none.
  virtual base::Result<auth::User> ConsumeEnrollmentToken(const base::Context& ctx, const auth::Digest& digest,
                                                          base::Time now) = 0;
  // Stores a new ceremony after checking it (kind, user, label, digests, session record,
  // expiry after creation).
  virtual base::Result<void> CreateCeremony(const base::Context& ctx, const Ceremony& ceremony) = 0;
  // The number of the user's passkeys; ErrUserNotFound for a malformed user ID.
  virtual base::Result<std::int64_t> CredentialCount(const base::Context& ctx, std::string_view userID) = 0;
  // The user's passkeys by creation time, then credential ID.
  virtual base::Result<std::vector<Credential>> CredentialsByUserID(const base::Context& ctx,
                                                                    std::string_view userID) = 0;
  // The operator's re-enrolment, in one transaction: finds the user by identifier again,
  // requires it to be the token's user and the audit's resource, ends all of the user's
  // sessions, pending ceremonies and enrollment tokens, stores the new token and appends
  // the audit event.
  virtual base::Result<auth::User> RecoverUser(const base::Context& ctx, std::string_view identifier,
                                               const EnrollmentToken& token, const auth::AuditEvent& audit) = 0;
  // In one transaction: refuses a 17th passkey of the user, inserts the credential with no
  // last use and appends the audit event.
  virtual base::Result<void> SaveCredential(const base::Context& ctx, const Credential& credential,
                                            const auth::AuditEvent& audit) = 0;
  // The slot a passkey that replaces the account's password would use: SaveCredential that
  // also removes the password and ends the user's sessions, ceremonies and enrollment
  // tokens. No path of this system offers that migration, so the service never calls it.
  virtual base::Result<void> SaveCredentialAndRetirePassword(const base::Context& ctx, const Credential& credential,
                                                             const auth::AuditEvent& audit) = 0;
  // Deletes the ceremony with this digest and answers it; an unknown, expired (expiry not
  // after now) or malformed one is ErrCeremonyNotFound, and is gone either way.
  virtual base::Result<Ceremony> TakeCeremony(const base::Context& ctx, const auth::Digest& digest, base::Time now) = 0;
  // Replaces the verifier record and sets the last use of the passkey with this ID and
  // user; ErrCredentialNotFound when there is no such passkey. Label and creation time stay.
  virtual base::Result<void> UpdateCredential(const base::Context& ctx, const Credential& credential) = 0;
  // The account that owns the passkey; ErrCredentialNotFound when none does.
  virtual base::Result<auth::User> UserByCredentialID(const base::Context& ctx, std::string_view credentialID) = 0;
  // The account, whatever its status; ErrUserNotFound when unknown or malformed.
  virtual base::Result<auth::User> UserByID(const base::Context& ctx, std::string_view userID) = 0;
  // The account by normalized user name or e-mail address; ErrUserNotFound when none.
  virtual base::Result<auth::User> UserByIdentifier(const base::Context& ctx, std::string_view identifier) = 0;
};

}  // namespace tavermoss::authwebauthn
