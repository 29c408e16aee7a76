// The operations of the identity store behind account recovery, in the three views the
// recovery service uses. Self-service recovery (this header's first group): spending a
// recovery code for a grant, reading the grant, and the completion that saves the
// replacement passkey and a new code set. Owner-assisted recovery (assisted_repository.cpp):
// the issue that wipes a member's credentials under an owner's authority, reading the
// grant, and the completion that restores password, passkey and codes.
//
// The store never sees a code or a grant token, only their digests; every identifier, time
// and audit text comes from the recovery service.
#pragma once

#include "web/authrecovery/repository.h"
#include "web/authsqlite/store.h"

#include <string_view>

namespace tavermoss::authsqlite {

class RecoveryRepository final : public authrecovery::PasskeyRepository, public authrecovery::AssistedRepository {
 public:
  explicit RecoveryRepository(Store& store) : store_(store) {}

  // ---- self-service recovery ----

  // The code is spent by a guarded update whose changed-row count must be one, so of two
  // attempts with one code exactly one makes a grant. A grant lives at most 30 minutes.
  base::Result<void> ConsumeRecoveryCodeAndCreateGrant(const base::Context& ctx, std::string_view userID,
                                                       const auth::Digest& codeDigest, const authrecovery::Grant& grant,
                                                       const auth::AuditEvent& audit) override;
  // The user's status is not checked here; the passkey service requires an active account
  // before it begins the registration.
  base::Result<auth::User> RecoveryGrant(const base::Context& ctx, const auth::Digest& grantDigest,
                                         base::Time now) override;
  // The user's other passkeys, password, enrollment tokens and assisted grants stay, and
  // the per-user passkey limit is not applied: a recovery must always be able to finish.
  base::Result<void> CompletePasskeyRecovery(const base::Context& ctx,
                                             const authrecovery::PasskeyCompletion& completion) override;

  // ---- owner-assisted recovery ----

  // The first statement proves the issuer's direct owner authority and takes the write
  // lock; a grant lives 5 to 30 minutes.
  base::Result<auth::User> IssueAssistedRecovery(const base::Context& ctx, const authrecovery::AssistedGrant& grant,
                                                 std::string_view ownerRole, const auth::AuditEvent& identityAudit,
                                                 const access::AuditEvent& accessAudit) override;
  base::Result<authrecovery::AssistedGrantUser> AssistedRecoveryGrant(const base::Context& ctx,
                                                                      const auth::Digest& grantDigest,
                                                                      base::Time now) override;
  base::Result<void> CompleteAssistedRecovery(const base::Context& ctx,
                                              const authrecovery::AssistedCompletion& completion) override;

 private:
  Store& store_;
};

}  // namespace tavermoss::authsqlite
