// Public self-registration: a pending account with a short-lived registration draft, and
// the records its completion commits. The records that cross the registration service's
// repository interface, and the error value callers compare by identity.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "web/access/access.h"
#include "web/auth/auth.h"
#include "web/authwebauthn/authwebauthn.h"
#include "web/organizations/organizations.h"

#include <optional>
#include <string>
#include <vector>

namespace tavermoss::account {

inline constexpr base::ErrorCode ErrRegistrationNotFound{"account: registration not found"};

// Audit vocabulary of registration.
inline constexpr std::string_view kActionRegistrationStart = "auth.account.registration.start";
inline constexpr std::string_view kActionRegistrationComplete = "auth.account.registration.complete";
inline constexpr std::string_view kActionPersonalOrganizationCreate = "organization.personal.create";
inline constexpr std::string_view kActionOwnerGrant = "access.owner.grant";

// The personal organization's name is the display name and this suffix (13 bytes).
inline constexpr std::string_view kPersonalSuffix = " \u2014 Personal";
// Its slug is this prefix and 12 lower-case hexadecimal digits.
inline constexpr std::string_view kPersonalSlugPrefix = "personal-";

// The registration form.
struct RegistrationRequest {
  std::string Email{};
  std::string Username{};
  std::string DisplayName{};
  std::string Password{};
};

// A pending registration as stored.
struct Registration {
  auth::Digest Digest{};  // SHA-256 of the registration token's text
  auth::User User{};      // pending
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
};

// What Start hands back.
struct PendingRegistration {
  std::string Token{};  // 43 characters
  auth::User User{};    // the pending account as stored
  base::Time ExpiresAt{};
};

// What the store commits when a registration completes.
struct RegistrationCompletion {
  std::optional<authwebauthn::Credential> Credential{};  // a first passkey; none on the password path
  std::vector<auth::Digest> RecoveryDigests{};
  organizations::Organization Organization{};  // the personal organization
  organizations::Membership Membership{};
  access::Binding OwnerBinding{};
  auth::AuditEvent AuthAudit{};
  organizations::AuditEvent OrganizationAudit{};
  access::AuditEvent AccessAudit{};
  base::Time CompletedAt{};
};

// What FinishPassword hands back.
struct CompletedRegistration {
  auth::User User{};  // no longer pending; updated at the completion time
  organizations::Organization Organization{};
  std::vector<std::string> RecoveryCodes{};              // in draw order, shown once
  std::string SessionToken{};                            // empty when issuing the session failed
  auth::Principal Principal{};                           // empty in that case
  std::optional<authwebauthn::Credential> Credential{};  // none on the password path
};

}  // namespace tavermoss::account
