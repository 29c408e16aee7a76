// The records of account recovery that cross the recovery service's repository interfaces,
// and the error values callers compare by identity.
//
// Two ways lead back into an account whose passkeys are lost. Self-service recovery: the
// person proves the password and one unused recovery code, receives a short-lived recovery
// grant, enrols a replacement passkey under it and receives a new code set. Owner-assisted
// recovery: a direct owner of an organization issues a grant for a member, which wipes every
// credential of the member's account at once; with the grant the member sets a new
// password, enrols a passkey and receives a new code set in one step. Only digests of codes
// and grant tokens are ever stored.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "web/access/access.h"
#include "web/auth/auth.h"
#include "web/authwebauthn/authwebauthn.h"

#include <string>
#include <vector>

namespace tavermoss::authrecovery {

inline constexpr base::ErrorCode ErrRecoveryCodeNotFound{"authrecovery: recovery code not found"};
inline constexpr base::ErrorCode ErrRecoveryGrantNotFound{"authrecovery: recovery grant not found"};
inline constexpr base::ErrorCode ErrAssistedRecoveryGrantNotFound{"authrecovery: assisted recovery grant not found"};
inline constexpr base::ErrorCode ErrAssistedRecoveryNotAuthorized{"authrecovery: assisted recovery is not authorized"};
inline constexpr base::ErrorCode ErrPasskeyRecoveryUnavailable{"authrecovery: passkey recovery is unavailable"};

// Audit vocabulary of recovery.
inline constexpr std::string_view kActionRecoveryBegin = "auth.recovery.begin";
inline constexpr std::string_view kActionRecoveryComplete = "auth.recovery.complete";
inline constexpr std::string_view kActionRecoveryPasskey = "auth.recovery.passkey";
inline constexpr std::string_view kActionAssistedIssue = "auth.assisted-recovery.issue";
inline constexpr std::string_view kActionAssistedComplete = "auth.assisted-recovery.complete";
inline constexpr std::string_view kActionAccessRecoveryIssue = "access.account-recovery.issue";
inline constexpr std::string_view kActionAccessRecoveryComplete = "access.account-recovery.complete";

// A recovery grant made by a password and a recovery code.
struct Grant {
  auth::Digest Digest{};  // SHA-256 of the grant token's text
  std::string UserID{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
};

// What the store commits when a self-service recovery saves its replacement passkey.
struct PasskeyCompletion {
  auth::Digest GrantDigest{};
  authwebauthn::Credential Credential{};
  std::vector<auth::Digest> RecoveryDigests{};  // the new code set, in draw order
  auth::AuditEvent PasskeyAudit{};              // made by the passkey service
  auth::AuditEvent RecoveryAudit{};
  base::Time CompletedAt{};
};

// The request of an owner's assisted recovery.
struct AssistedRecoveryRequest {
  std::string OrganizationID{};
  std::string ActorUserID{};   // the issuing owner
  std::string TargetUserID{};  // the member under recovery
  std::string RequestID{};     // may be empty
  std::string Reason{};        // 8 to 240 bytes of single-line text
};

// An assisted-recovery grant.
struct AssistedGrant {
  auth::Digest Digest{};  // SHA-256 of the grant token's text
  std::string OrganizationID{};
  std::string UserID{};  // the member under recovery
  std::string IssuedByUserID{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
};

// An unexpired assisted grant and its member, as the store reads them.
struct AssistedGrantUser {
  AssistedGrant Grant{};
  auth::User User{};
};

// What the store commits at the end of an assisted recovery.
struct AssistedCompletion {
  auth::Digest GrantDigest{};
  authwebauthn::Credential Credential{};
  std::string PasswordHash{};
  std::vector<auth::Digest> RecoveryDigests{};
  auth::AuditEvent PasskeyAudit{};   // made by the passkey service
  auth::AuditEvent RecoveryAudit{};  // identity log
  access::AuditEvent AccessAudit{};  // the organization's access log
  base::Time CompletedAt{};
};

}  // namespace tavermoss::authrecovery
