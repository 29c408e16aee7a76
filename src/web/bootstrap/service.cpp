/*
 * Validates the operator's request for the first owner and turns it into a single Setup for the
 * repository. New checks the configured owner role and enrollment lifetime, fills in the system
 * random source and wall clock when they are unset, and builds the Service through its private
 * constructor. Start trims and normalizes the input, checks each field against its rule, draws
 * seven random base64url values for the identifiers and the token, and builds every record with
 * one shared timestamp. The Setup carries only the token's digest. The plaintext token goes back
 * to the caller only after the repository has accepted the Setup.
 */
#include "web/bootstrap/service.h"

#include "base/encoding/encoding.h"
#include "base/mail/mail.h"
#include "base/text/text.h"
#include "web/auth/service.h"

#include <algorithm>
#include <array>

namespace tavermoss::bootstrap {

namespace {

// Both bounds are inclusive and are checked after a zero lifetime has been replaced by the
// default, so exactly 1 and exactly 60 minutes are accepted.
constexpr auto kMinLifetime = std::chrono::minutes(1);
constexpr auto kMaxLifetime = std::chrono::minutes(60);
// Limits count bytes of the trimmed value, so a 128-byte name written in multibyte UTF-8 holds
// fewer than 128 characters.
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxNameBytes = 128;

// These ASCII-only tests do not depend on the locale, so the checks below give the same result on
// any system.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// "^[A-Za-z0-9][A-Za-z0-9_.-]{2,63}$"
bool username(std::string_view s) {
  // The front is checked for alphanumerics separately because the all_of also admits "_", "." and
  // "-". For example, ".olive" fails on its front and "ol" fails on its length of 2.
  auto alnum = [](char c) { return lower(c) || (c >= 'A' && c <= 'Z') || digit(c); };
  return s.size() >= 3 && s.size() <= 64 && alnum(s.front()) &&
         std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// "^[a-z0-9][a-z0-9-]{1,62}$"
bool slug(std::string_view s) {
  // Upper case never passes, which is why Start lower-cases the slug first. For example, "
  // Ferrolin-Home " becomes "ferrolin-home" and is accepted.
  return s.size() >= 2 && s.size() <= 63 && (lower(s.front()) || digit(s.front())) &&
         std::all_of(s.begin(), s.end(), [](char c) { return lower(c) || digit(c) || c == '-'; });
}

// "^[a-z][a-z0-9._-]{1,127}$"
bool roleName(std::string_view s) {
  // The role is not lower-cased anywhere, so "Owner" is rejected rather than folded.
  return s.size() >= 2 && s.size() <= 128 && lower(s.front()) && std::all_of(s.begin(), s.end(), [](char c) {
           return lower(c) || digit(c) || c == '.' || c == '_' || c == '-';
         });
}

bool bounded(std::string_view s, std::size_t maxBytes) {
  // An empty value fails, so a name made only of spaces fails once it has been trimmed.
  return !s.empty() && s.size() <= maxBytes && base::text::ValidUTF8(s) && base::text::IsSingleLine(s);
}

// The byte limit applies to the address after it has been trimmed and lower-cased.
bool canonicalEmail(std::string_view s) { return bounded(s, kMaxEmailBytes) && base::mail::IsBareAddress(s); }

}  // namespace

base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config) {
  if (!roleName(config.OwnerRole)) return base::NewError("bootstrap: owner role is invalid");
  // Only an exact zero means unset. A negative lifetime is not replaced by the default and fails
  // the range check below.
  if (config.EnrollmentLifetime.count() == 0) config.EnrollmentLifetime = kDefaultEnrollmentLifetime;
  if (config.EnrollmentLifetime < kMinLifetime || config.EnrollmentLifetime > kMaxLifetime) {
    return base::NewError("bootstrap: enrollment lifetime is invalid");
  }
  // These defaults must be filled in here because the Service constructor dereferences both
  // pointers.
  if (config.Random == nullptr) config.Random = &base::SystemRandom::Default();
  if (config.Now == nullptr) config.Now = &base::SystemClock::Default();
  // The constructor is private and New is its friend, so every Service has passed the checks
  // above.
  return std::unique_ptr<Service>(new Service(repository, std::move(config)));
}

base::Result<SetupResult> Service::Start(const base::Context& ctx, const Input& input) const {
  // The user name and both display names keep their case; only the e-mail address and the slug are
  // lower-cased.
  const std::string name(base::text::TrimSpace(input.Username));
  const std::string email = base::text::ToLowerSimple(base::text::TrimSpace(input.Email));
  const std::string display(base::text::TrimSpace(input.DisplayName));
  const std::string orgSlug = base::text::ToLowerSimple(base::text::TrimSpace(input.OrganizationSlug));
  const std::string orgName(base::text::TrimSpace(input.OrganizationName));
  // Every field shares one error message, so the caller is not told which field failed.
  if (!username(name) || !canonicalEmail(email) || !bounded(display, kMaxNameBytes) || !slug(orgSlug) ||
      !bounded(orgName, kMaxNameBytes)) {
    return base::NewError("bootstrap: invalid owner or organization");
  }

  // In this order: user, organization, binding, enrollment token, then the identity,
  // organization and access events.
  std::array<std::string, 7> values;
  // Each value comes from its own 24-byte draw, which the raw URL encoding turns into 32
  // characters with no padding. A failed draw returns here, before anything is stored.
  for (std::string& value : values) {
    auto bytes = base::Bytes(random_, kRandomBytes);
    if (!bytes) return base::Wrap(bytes.error(), "bootstrap: secure randomness unavailable");
    value = base::encoding::EncodeBase64RawURL(*bytes);
  }
  // The order of the names must match the order of the draws, because any value could fill any
  // role.
  const auto& [userID, orgID, bindingID, token, identityEventID, orgEventID, accessEventID] = values;
  // A single reading of the clock gives every record the same instant. For example, with the clock
  // at T and the default lifetime, ExpiresAt is T plus 900 seconds.
  const base::Time now = now_.Now();

  Setup setup;
  setup.User = auth::User{.ID = userID,
                          .Username = name,
                          .Email = email,
                          .DisplayName = display,
                          .Status = "active",
                          .CreatedAt = now,
                          .UpdatedAt = now,
                          .PasswordChangeRequired = false,
                          .RegistrationPending = false};
  // Only the digest reaches the store. If the digest fails, Start returns before the repository is
  // called.
  setup.Enrollment = authwebauthn::EnrollmentToken{
      .Digest = TM_TRY(auth::TokenDigest(token)),
      .UserID = userID,
      .CreatedAt = now,
      .ExpiresAt = now + config_.EnrollmentLifetime,
  };
  setup.Organization = organizations::Organization{.ID = orgID,
                                                   .Slug = orgSlug,
                                                   .Name = orgName,
                                                   .Status = std::string(organizations::kStatusActive),
                                                   .Personal = false,
                                                   .Revision = 1,
                                                   .CreatedAt = now,
                                                   .UpdatedAt = now};
  setup.Membership = organizations::Membership{
      .OrganizationID = orgID, .UserID = userID, .Status = std::string(organizations::kStatusActive), .JoinedAt = now};
  // Only the organization is set in the scope. The owner is recorded as its own granter.
  setup.OwnerBinding = access::Binding{
      .ID = bindingID,
      .SubjectKind = std::string(access::kSubjectUser),
      .SubjectID = userID,
      .Role = config_.OwnerRole,
      .Scope = access::Scope{.OrganizationID = orgID, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}},
      .GrantedBy = userID,
      .GrantedAt = now,
  };
  setup.AuthAudit = auth::AuditEvent{
      .ID = identityEventID,
      .ActorUserID = userID,
      .Action = std::string(kActionOwnerBootstrap),
      .ResourceType = "user",
      .ResourceID = userID,
      .RequestID = {},
      .Summary = "A local operator created the initial passkey-only owner and one-time enrollment token.",
      .CreatedAt = now,
  };
  setup.OrganizationAudit = organizations::AuditEvent{
      .ID = orgEventID,
      .OrganizationID = orgID,
      .ActorUserID = userID,
      .Action = std::string(kActionOrganizationBootstrap),
      .ResourceType = "organization",
      .ResourceID = orgID,
      .RequestID = {},
      .Summary = "A local operator created the initial organization.",
      .CreatedAt = now,
  };
  setup.AccessAudit = access::AuditEvent{
      .ID = accessEventID,
      .OrganizationID = orgID,
      .ActorUserID = userID,
      .Action = std::string(kActionBindingGrant),
      .ResourceType = "binding",
      .ResourceID = bindingID,
      .RequestID = {},
      .Summary = "The initial owner received direct organization access.",
      .CreatedAt = now,
  };
  // The repository's errors are returned unchanged, and nothing is returned to the caller unless
  // this call succeeds.
  TM_TRY(repository_.CreateInitialOwner(ctx, setup));
  // This is the only place the plaintext token leaves the service; the stored record holds just
  // its digest.
  return SetupResult{.User = setup.User,
                     .Organization = setup.Organization,
                     .EnrollmentToken = token,
                     .ExpiresAt = setup.Enrollment.ExpiresAt};
}

}  // namespace tavermoss::bootstrap
