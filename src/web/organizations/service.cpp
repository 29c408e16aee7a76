/*
 * Validates each request, draws random identifiers and invitation secrets, builds one audit event
 * per change and hands it to the repository with the change, where the membership and owner rules
 * are applied. Each changing method keeps the same order: shape checks, then randomness and the
 * clock, then audit(), then exactly one repository call, so a malformed request or failed random
 * draw writes nothing. Invitations are keyed by SecretDigest of the secret, which InviteWithAccess
 * returns once and AcceptInvitation hashes again. Membership changes go through optimistic(),
 * which needs both a configured owner role and a repository that also implements
 * OptimisticMembershipRepository.
 */
#include "web/organizations/service.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/text/text.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tavermoss::organizations {

namespace {

// Identifiers drawn for invitations and audit events: 18 random bytes, 24 characters.
constexpr std::size_t kIdentifierBytes = 18;
// Invitation secrets: 32 random bytes, 43 characters.
constexpr std::size_t kSecretBytes = 32;

// Caps passed to Bounded as its maximum length for the invitation address and the audit event's
// text fields.
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxAuditNameBytes = 128;
constexpr std::size_t kMaxRequestIDBytes = 128;
constexpr std::size_t kMaxSummaryBytes = 512;

// Fixed audit summaries; the membership prefix has the new status appended to it.
constexpr std::string_view kSummaryInvitationCreated = "Organization invitation created";
constexpr std::string_view kSummaryInvitationAccepted = "Organization invitation accepted";
constexpr std::string_view kSummaryInvitationRevoked = "Organization invitation revoked";
constexpr std::string_view kSummaryMembershipSetPrefix = "Organization membership set to ";
constexpr std::string_view kSummaryMembershipRemoved = "Organization membership removed";

// Only these two statuses may be named by a status change or removal; anything else is refused
// before the store is asked.
bool membershipStatus(std::string_view status) { return status == kStatusActive || status == kStatusSuspended; }

// At most 16 identifiers, none twice. An empty list passes.
bool validIDs(const std::vector<std::string>& ids, std::size_t limit) {
  // The count is checked first, so an oversized list fails without being scanned.
  if (ids.size() > limit) return false;
  // The set holds views into ids, which stays alive for the whole loop.
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    // A repeat makes insert's second false: {"team-home-01", "team-home-01"} fails on the second
    // entry.
    if (!ValidIdentifier(id) || !seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace

// An empty owner role is accepted and only disables membership changes later, in optimistic(). A
// nonempty one must be a well-formed role name.
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config) {
  if (!config.OwnerRole.empty() && !ValidRoleName(config.OwnerRole)) {
    return base::NewError("organizations: owner role is invalid");
  }
  // An unset Random or Now falls back to the process defaults. The service keeps references, so an
  // injected source or clock must outlive it.
  base::Random& source = config.Random != nullptr ? *config.Random : base::SystemRandom::Default();
  const base::Clock& wall = config.Now != nullptr ? *config.Now : base::SystemClock::Default();
  // Plain new is used because the constructor is private and only this friend function can reach
  // it.
  return std::unique_ptr<Service>(new Service(repository, source, wall, std::move(config.OwnerRole)));
}

// Copies the hash into the fixed-size Digest. The size check refuses a result of any other length
// before copying.
base::Result<Digest> SecretDigest(std::string_view secret) {
  const std::string sum = TM_TRY(base::crypto::Sha256(secret));
  Digest out{};
  if (sum.size() != out.size()) return base::NewError("organizations: digest has the wrong length");
  std::copy(sum.begin(), sum.end(), out.begin());
  return out;
}

// Unpadded Base64 gives ceil(8·n/6) characters: 18 bytes make exactly 24, and 32 bytes make 42.67,
// rounded up to 43.
base::Result<std::string> Service::randomText(std::size_t bytes) const {
  auto drawn = base::Bytes(random_, bytes);
  // A failing source is returned as an error, so no identifier or secret is produced without fresh
  // randomness.
  if (!drawn) return base::Wrap(drawn.error(), "organizations: secure randomness unavailable");
  return base::encoding::EncodeBase64RawURL(*drawn);
}

// Actor and organization must be identifiers, and every text field must be nonempty and within its
// cap; only requestID may be empty. The ID is drawn fresh on each call, so identical fields still
// give distinct events.
base::Result<AuditEvent> Service::audit(const AuditFields& f, base::Time now) const {
  if (!ValidIdentifier(f.actor) || !ValidIdentifier(f.organization) || !Bounded(f.action, kMaxAuditNameBytes, false) ||
      !Bounded(f.resourceType, kMaxAuditNameBytes, false) || !Bounded(f.resourceID, kMaxAuditNameBytes, false) ||
      !Bounded(f.requestID, kMaxRequestIDBytes, true) || !Bounded(f.summary, kMaxSummaryBytes, false)) {
    return base::NewError("organizations: invalid audit event");
  }
  // TM_TRY inside the initializer leaves audit early if the random draw fails.
  return AuditEvent{
      .ID = TM_TRY(randomText(kIdentifierBytes)),
      .OrganizationID = std::string(f.organization),
      .ActorUserID = std::string(f.actor),
      .Action = std::string(f.action),
      .ResourceType = std::string(f.resourceType),
      .ResourceID = std::string(f.resourceID),
      .RequestID = std::string(f.requestID),
      .Summary = std::string(f.summary),
      .CreatedAt = now,
  };
}

// The owner role is checked first, so a service built without one refuses membership changes even
// on a repository that supports them.
base::Result<OptimisticMembershipRepository*> Service::optimistic() const {
  if (ownerRole_.empty()) {
    return base::NewError("organizations: owner role is required for membership lifecycle changes");
  }
  // The run-time cast asks whether the same repository object also implements the optimistic
  // interface; a null result becomes ErrOptimisticMembershipUnsupported.
  auto* guarded = dynamic_cast<OptimisticMembershipRepository*>(&repository_);
  if (guarded == nullptr) return base::Error(ErrOptimisticMembershipUnsupported);
  return guarded;
}

base::Result<CreatedInvitation> Service::InviteWithAccess(const base::Context& ctx,
                                                          const InvitationRequest& request) const {
  const std::string email = base::text::ToLowerSimple(base::text::TrimSpace(request.Email));
  const std::string role(base::text::TrimSpace(request.DirectRole));
  // Both lifetime bounds are inclusive. An empty role is allowed, but a nonempty one must be a
  // role name. Team IDs must be distinct identifiers, with none at all allowed.
  if (!ValidIdentifier(request.OrganizationID) || !ValidIdentifier(request.InvitedByUserID) ||
      !Bounded(email, kMaxEmailBytes, false) || email.find('@') == std::string::npos ||
      request.Lifetime < kMinInvitationLifetime || request.Lifetime > kMaxInvitationLifetime ||
      (!role.empty() && !ValidRoleName(role)) || !validIDs(request.TeamIDs, kMaxInvitationTeams)) {
    return base::NewError("organizations: invalid invitation");
  }

  // The secret leaves only through the returned value; the stored invitation carries just its
  // digest.
  std::string id = TM_TRY(randomText(kIdentifierBytes));
  std::string secret = TM_TRY(randomText(kSecretBytes));
  // One clock reading serves CreatedAt, ExpiresAt and the event time. At time 0 with a one-hour
  // lifetime, ExpiresAt is 3600 seconds.
  const base::Time now = clock_.Now();

  Invitation invitation{
      .ID = std::move(id),
      .Digest = TM_TRY(SecretDigest(secret)),
      .OrganizationID = request.OrganizationID,
      .Email = email,
      .InvitedByUserID = request.InvitedByUserID,
      .DirectRole = role,
      .TeamIDs = request.TeamIDs,
      .CreatedAt = now,
      .ExpiresAt = now + request.Lifetime,
      .UsedAt = {},
      .RevokedAt = {},
  };
  // The event is built before the store call, so a refused audit field or failed draw stores no
  // invitation.
  const AuditEvent event = TM_TRY(audit({.actor = invitation.InvitedByUserID,
                                         .organization = invitation.OrganizationID,
                                         .action = kActionInvitationCreate,
                                         .resourceType = kResourceInvitation,
                                         .resourceID = invitation.ID,
                                         .requestID = {},
                                         .summary = kSummaryInvitationCreated},
                                        now));
  // The store's membership, owner-authority and team errors pass through unchanged. The secret is
  // returned only once the invitation is stored.
  TM_TRY(repository_.CreateInvitation(ctx, invitation, ownerRole_, event));
  return CreatedInvitation{.Secret = std::move(secret), .Invitation = std::move(invitation)};
}

base::Result<void> Service::AcceptInvitation(const base::Context& ctx, std::string_view secret,
                                             std::string_view userID) const {
  // The alphabet is not examined: a secret that was never issued simply matches nothing.
  if (secret.size() < kMinSecretChars || secret.size() > kMaxSecretChars || !ValidIdentifier(userID)) {
    // A length outside 32 to 128 or a malformed user gets the same error as an unknown secret, so
    // a caller cannot tell which check failed.
    return base::Error(ErrInvitationNotFound);
  }
  // Hashing the presented secret recovers the key the invitation was stored under.
  const Digest digest = TM_TRY(SecretDigest(secret));
  const base::Time now = clock_.Now();
  // This read only supplies the organization and invitation ID for the audit event. The store
  // checks the digest again when accepting, and refuses an invitation used or revoked in between.
  const Invitation open = TM_TRY(repository_.InvitationByDigest(ctx, digest, now));
  const AuditEvent event = TM_TRY(audit({.actor = userID,
                                         .organization = open.OrganizationID,
                                         .action = kActionInvitationAccept,
                                         .resourceType = kResourceInvitation,
                                         .resourceID = open.ID,
                                         .requestID = {},
                                         .summary = kSummaryInvitationAccepted},
                                        now));
  // The same now is passed on, so a new member's join time and the invitation's UsedAt match the
  // event time.
  return repository_.AcceptInvitation(ctx, digest, userID, now, event);
}

base::Result<std::vector<Membership>> Service::Memberships(const base::Context& ctx, std::string_view userID) const {
  if (!ValidIdentifier(userID)) return base::NewError("organizations: invalid user");
  return repository_.MembershipsForUser(ctx, userID);
}

base::Result<Organization> Service::OrganizationByID(const base::Context& ctx, std::string_view organizationID) const {
  // The store refuses an ID of the wrong shape with the same not-found error.
  return repository_.OrganizationByID(ctx, organizationID);
}

base::Result<std::vector<Membership>> Service::Members(const base::Context& ctx, std::string_view organizationID,
                                                       int limit) const {
  // limit must lie in 1 to kMaxMemberListLimit inclusive; 0 or 2001 is refused before the store.
  if (!ValidIdentifier(organizationID) || limit < 1 || limit > kMaxMemberListLimit) {
    return base::NewError("organizations: invalid member query");
  }
  return repository_.OrganizationMemberships(ctx, organizationID, limit);
}

base::Result<std::vector<Invitation>> Service::Invitations(const base::Context& ctx, std::string_view organizationID,
                                                           int limit) const {
  // Same rule with the invitation cap: 1 to 1000.
  if (!ValidIdentifier(organizationID) || limit < 1 || limit > kMaxInvitationListLimit) {
    return base::NewError("organizations: invalid invitation query");
  }
  return repository_.Invitations(ctx, organizationID, limit);
}

base::Result<void> Service::ChangeMembershipStatus(const base::Context& ctx,
                                                   const MembershipStatusChange& change) const {
  // An ExpectedStatus equal to Status is refused, so every change is a real move between active
  // and suspended. RequestID may be empty.
  if (!ValidIdentifier(change.OrganizationID) || !ValidIdentifier(change.UserID) ||
      !ValidIdentifier(change.ActorUserID) || !membershipStatus(change.ExpectedStatus) ||
      !membershipStatus(change.Status) || change.ExpectedStatus == change.Status ||
      !Bounded(change.RequestID, kMaxRequestIDBytes, true)) {
    return base::NewError("organizations: invalid membership status change");
  }
  // This runs after the shape checks, so a malformed change is reported as invalid even when no
  // owner role is configured.
  OptimisticMembershipRepository* guarded = TM_TRY(optimistic());
  // The target status completes both strings: "suspended" gives the summary "Organization
  // membership set to suspended".
  const std::string action = std::string(kActionMembershipPrefix) + change.Status;
  const std::string summary = std::string(kSummaryMembershipSetPrefix) + change.Status;
  const AuditEvent event = TM_TRY(audit({.actor = change.ActorUserID,
                                         .organization = change.OrganizationID,
                                         .action = action,
                                         .resourceType = kResourceMembership,
                                         .resourceID = change.UserID,
                                         .requestID = change.RequestID,
                                         .summary = summary},
                                        clock_.Now()));
  // The store runs its checks in the order its interface lists: actor, member and expected status,
  // owner authority, then last owner.
  return guarded->ChangeMembershipStatus(ctx, change, ownerRole_, event);
}

base::Result<void> Service::RemoveMembershipIfCurrent(const base::Context& ctx,
                                                      const MembershipRemoval& removal) const {
  // There is no target status here; ExpectedStatus alone guards against a change made since the
  // caller looked.
  if (!ValidIdentifier(removal.OrganizationID) || !ValidIdentifier(removal.UserID) ||
      !ValidIdentifier(removal.ActorUserID) || !membershipStatus(removal.ExpectedStatus) ||
      !Bounded(removal.RequestID, kMaxRequestIDBytes, true)) {
    return base::NewError("organizations: invalid membership removal");
  }
  OptimisticMembershipRepository* guarded = TM_TRY(optimistic());
  const AuditEvent event = TM_TRY(audit({.actor = removal.ActorUserID,
                                         .organization = removal.OrganizationID,
                                         .action = kActionMembershipRemove,
                                         .resourceType = kResourceMembership,
                                         .resourceID = removal.UserID,
                                         .requestID = removal.RequestID,
                                         .summary = kSummaryMembershipRemoved},
                                        clock_.Now()));
  return guarded->RemoveMembershipIfCurrent(ctx, removal, ownerRole_, event);
}

base::Result<void> Service::RevokeInvitation(const base::Context& ctx, std::string_view organizationID,
                                             std::string_view invitationID, std::string_view actorUserID,
                                             std::string_view requestID) const {
  // Only the invitation ID's shape is checked here; whether it exists is left to the store.
  if (!ValidIdentifier(organizationID) || !ValidIdentifier(invitationID) || !ValidIdentifier(actorUserID) ||
      !Bounded(requestID, kMaxRequestIDBytes, true)) {
    return base::NewError("organizations: invalid invitation revocation");
  }
  // One instant is used for both the event and the store's revocation time.
  const base::Time now = clock_.Now();
  const AuditEvent event = TM_TRY(audit({.actor = actorUserID,
                                         .organization = organizationID,
                                         .action = kActionInvitationRevoke,
                                         .resourceType = kResourceInvitation,
                                         .resourceID = invitationID,
                                         .requestID = requestID,
                                         .summary = kSummaryInvitationRevoked},
                                        now));
  // Revocation does not go through optimistic(), so it proceeds without a configured owner role.
  return repository_.RevokeInvitation(ctx, organizationID, invitationID, ownerRole_, now, event);
}

}  // namespace tavermoss::organizations
