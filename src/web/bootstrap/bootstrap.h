// The first owner of a fresh installation: a passkey-only account, a one-time enrollment
// token for its first passkey, and an active, non-personal organization in which the
// account is the only member and holds a direct binding of the owner role. The records
// that cross the bootstrap service's repository interface.
#pragma once

#include "base/clock/clock.h"
#include "web/access/access.h"
#include "web/auth/auth.h"
#include "web/authwebauthn/authwebauthn.h"
#include "web/organizations/organizations.h"

#include <string>

namespace tavermoss::bootstrap {

// Audit vocabulary of the bootstrap.
inline constexpr std::string_view kActionOwnerBootstrap = "auth.passkey.bootstrap";
inline constexpr std::string_view kActionOrganizationBootstrap = "organization.bootstrap";
inline constexpr std::string_view kActionBindingGrant = "access.binding.grant";

// What the operator asks for.
struct Input {
  std::string Username{};
  std::string Email{};
  std::string DisplayName{};
  std::string OrganizationSlug{};
  std::string OrganizationName{};
};

// Everything the store commits in one transaction.
struct Setup {
  auth::User User{};  // active, not pending; no password is ever stored for it
  authwebauthn::EnrollmentToken Enrollment{};
  organizations::Organization Organization{};  // active, not personal, revision 1
  organizations::Membership Membership{};
  access::Binding OwnerBinding{};
  auth::AuditEvent AuthAudit{};
  organizations::AuditEvent OrganizationAudit{};
  access::AuditEvent AccessAudit{};
};

// What Start hands back.
struct SetupResult {
  auth::User User{};
  organizations::Organization Organization{};
  std::string EnrollmentToken{};  // the secret, 32 characters: shown to the owner only
  base::Time ExpiresAt{};
};

}  // namespace tavermoss::bootstrap
