// What the recovery service needs from others: the storage (the identity store implements
// all three views), the password check, and the passkey ceremonies bound to a grant.
//
// The storage comes in three views. Repository is all that self-service recovery's first
// step needs; the passkey steps and the assisted operations look for PasskeyRepository and
// AssistedRepository on the same object and answer ErrPasskeyRecoveryUnavailable when it
// does not offer them.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/access/access.h"
#include "web/auth/auth.h"
#include "web/authrecovery/authrecovery.h"
#include "web/authwebauthn/authwebauthn.h"

#include <string_view>

namespace tavermoss::authrecovery {

class Repository {
 public:
  virtual ~Repository() = default;

  // In one transaction: marks exactly one unused code of the user with this digest used
  // (else ErrRecoveryCodeNotFound), deletes all the user's sessions and earlier recovery
  // grants, stores the grant and writes the audit event.
  virtual base::Result<void> ConsumeRecoveryCodeAndCreateGrant(const base::Context& ctx, std::string_view userID,
                                                               const auth::Digest& codeDigest, const Grant& grant,
                                                               const auth::AuditEvent& audit) = 0;
};

class PasskeyRepository : public virtual Repository {
 public:
  // In one transaction: consumes the grant unexpired at the completion time, saves the
  // passkey, replaces all the user's codes by the new digests, deletes the user's sessions
  // and passkey ceremonies and writes both audit events.
  virtual base::Result<void> CompletePasskeyRecovery(const base::Context& ctx, const PasskeyCompletion& completion) = 0;
  // The user of the grant unexpired at now, without consuming it; ErrRecoveryGrantNotFound
  // when there is none.
  virtual base::Result<auth::User> RecoveryGrant(const base::Context& ctx, const auth::Digest& grantDigest,
                                                 base::Time now) = 0;
};

class AssistedRepository : public virtual Repository {
 public:
  // The grant unexpired at now and its member, without consuming it, only while the member
  // is active, not pending and an active member of the still active organization;
  // ErrAssistedRecoveryGrantNotFound otherwise.
  virtual base::Result<AssistedGrantUser> AssistedRecoveryGrant(const base::Context& ctx,
                                                                const auth::Digest& grantDigest, base::Time now) = 0;
  // In one transaction: consumes the grant unexpired at the completion time, wipes the
  // member's credentials again, stores the new password, passkey and codes and writes the
  // three events.
  virtual base::Result<void> CompleteAssistedRecovery(const base::Context& ctx,
                                                      const AssistedCompletion& completion) = 0;
  // In one transaction: checks the issuer's direct owner authority and the target's
  // membership (ErrAssistedRecoveryNotAuthorized), wipes the target's credentials, stores
  // the grant and writes both events. Answers the target as stored before the wipe.
  virtual base::Result<auth::User> IssueAssistedRecovery(const base::Context& ctx, const AssistedGrant& grant,
                                                         std::string_view ownerRole,
                                                         const auth::AuditEvent& identityAudit,
                                                         const access::AuditEvent& accessAudit) = 0;
};

// The password check of sign-in: the user the identifier names when the password is
// theirs; auth::ErrInvalidCredentials or auth::ErrAccountNotActive otherwise. One Argon2id
// derivation whether or not the account exists.
class PasswordVerifier {
 public:
  virtual ~PasswordVerifier() = default;
  virtual base::Result<auth::User> VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                                  std::string_view password) const = 0;
};

// The passkey registrations bound to a grant: the begin step keeps the binding's SHA-256
// with its ceremony; the finish step requires the same binding, verifies the response and
// hands the passkey with its audit event to commit instead of saving it.
class Passkeys {
 public:
  virtual ~Passkeys() = default;
  virtual base::Result<authwebauthn::BeginResult> BeginRecoveryRegistration(const base::Context& ctx,
                                                                            std::string_view userID,
                                                                            std::string_view label,
                                                                            std::string_view binding) const = 0;
  virtual base::Result<authwebauthn::Credential> FinishRecoveryRegistration(
      const base::Context& ctx, std::string_view ceremonyToken, std::string_view binding, std::string_view response,
      const authwebauthn::RegistrationCommit& commit) const = 0;
};

}  // namespace tavermoss::authrecovery
