// The passkey records that cross the passkey service's repository interface and its
// callers' interfaces, and the error values callers compare by identity.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/auth/auth.h"

#include <functional>
#include <string>
#include <string_view>

namespace tavermoss::authwebauthn {

inline constexpr base::ErrorCode ErrCeremonyNotFound{"authwebauthn: ceremony not found"};
inline constexpr base::ErrorCode ErrCredentialNotFound{"authwebauthn: credential not found"};
inline constexpr base::ErrorCode ErrEnrollmentTokenNotFound{"authwebauthn: enrollment token not found"};
inline constexpr base::ErrorCode ErrOperationBindingMismatch{"authwebauthn: operation binding does not match"};
// The text names two passkeys whatever count the service requires.
inline constexpr base::ErrorCode ErrPasskeysRequired{"authwebauthn: at least two passkeys are required"};
inline constexpr base::ErrorCode ErrUnsupportedCredentialAlgorithm{"authwebauthn: credential algorithm is unsupported"};
inline constexpr base::ErrorCode ErrPasswordMigrationUnavailable{"authwebauthn: password migration is not available"};

// The three kinds of ceremony.
inline constexpr std::string_view kKindRegistration = "registration";
inline constexpr std::string_view kKindLogin = "login";
inline constexpr std::string_view kKindApproval = "approval";

// A stored passkey.
struct Credential {
  std::string ID{};      // the WebAuthn credential ID's bytes: 16 to 1024
  std::string UserID{};  // the owning account
  std::string Label{};   // 1 to 80 bytes, set when the passkey is added
  std::string Data{};    // the verifier's credential record as JSON, 1 to 65536 bytes
  base::Time CreatedAt{};
  base::Time LastUsedAt{};  // unset until the first use
};

// A pending ceremony, kept between a begin step and its finish step.
struct Ceremony {
  auth::Digest Digest{};      // SHA-256 of the ceremony token's text
  std::string Kind{};         // kKindRegistration, kKindLogin or kKindApproval
  std::string UserID{};       // empty for a sign-in
  std::string Label{};        // the passkey label of a registration; empty otherwise
  std::string SessionData{};  // the verifier's session record as JSON, 1 to 65536 bytes
  // SHA-256 of the operation binding the ceremony is bound to; all zero for none, which a
  // sign-in requires and an approval forbids.
  auth::Digest BindingDigest{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
};

// A one-time enrollment: the first owner's, or one an operator's recovery issued.
struct EnrollmentToken {
  auth::Digest Digest{};  // SHA-256 of the token's text
  std::string UserID{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
};

// The answer of every begin step, as the browser receives it.
struct BeginResult {
  std::string CeremonyToken{};
  // The options object for the browser's WebAuthn call, as JSON text; its byte members
  // (challenge, user handle, credential IDs) are unpadded Base64URL.
  std::string PublicKey{};
  base::Time ExpiresAt{};
};

// A passkey sign-in.
struct LoginResult {
  std::string SessionToken{};
  auth::Principal Principal{};
  std::string CredentialID{};
  // This assertion's signature counter did not advance past the stored one. Reported,
  // never refused.
  bool CloneWarning = false;
};

// A step-up approval of one described change.
struct Approval {
  auth::User User{};  // the approving account
  std::string CredentialID{};
  auth::Digest BindingDigest{};  // SHA-256 of the approved binding document
  bool CloneWarning = false;     // as in LoginResult
  base::Time ApprovedAt{};
};

// One passkey as its owner sees it listed.
struct CredentialSummary {
  std::string ID{};
  std::string Label{};
  base::Time CreatedAt{};
  base::Time LastUsedAt{};  // unset when never used
};

// What an operator's recovery hands back: the one-time enrollment token (shown once) and
// the account it enrolls.
struct RecoveryEnrollment {
  std::string Token{};
  auth::User User{};
};

// Stores a passkey verified by a recovery registration, with its audit event, in place of
// the plain save; the recovery flows keep it in the transaction that completes them.
using RegistrationCommit = std::function<base::Result<void>(const Credential&, const auth::AuditEvent&)>;

}  // namespace tavermoss::authwebauthn
