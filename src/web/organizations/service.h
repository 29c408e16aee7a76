// The organizations service: checks every request, builds the organization audit event and
// hands the change to the identity store, which applies the membership, owner-authority and
// last-owner rules inside one transaction. It holds no mutable state: any number of
// requests may use it at once.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "web/organizations/organizations.h"
#include "web/organizations/repository.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::organizations {

// Limits of the list reads, both inclusive from 1.
inline constexpr int kMaxMemberListLimit = 2000;
inline constexpr int kMaxInvitationListLimit = 1000;
// Invitation secrets are accepted with this many characters.
inline constexpr std::size_t kMinSecretChars = 32;
inline constexpr std::size_t kMaxSecretChars = 128;

// What InviteWithAccess hands back: the secret (shown to the inviter once, for the
// invitation link) and the stored invitation.
struct CreatedInvitation {
  std::string Secret;
  organizations::Invitation Invitation;
};

// Settings; a zero value means the default.
struct Config {
  base::Random* Random = nullptr;    // the system's secure source when unset
  const base::Clock* Now = nullptr;  // the wall clock when unset
  // The role of an organization's owners: a well-formed role name. Without one,
  // invitations work but membership changes are refused.
  std::string OwnerRole{};
};

class Service {
 public:
  // Creates an invitation for the trimmed, lower-cased address, valid for the requested
  // lifetime (5 minutes to 30 days). The secret is 32 random bytes in unpadded URL-safe
  // Base64; only its SHA-256 is stored. Malformed requests are
  // "organizations: invalid invitation"; the store's errors come back unchanged.
  base::Result<CreatedInvitation> InviteWithAccess(const base::Context& ctx, const InvitationRequest& request) const;

  // Accepts the open invitation named by the secret for the signed-in user. Every refusal,
  // a malformed secret or user ID included, is ErrInvitationNotFound.
  base::Result<void> AcceptInvitation(const base::Context& ctx, std::string_view secret, std::string_view userID) const;

  // Every membership of the user.
  base::Result<std::vector<Membership>> Memberships(const base::Context& ctx, std::string_view userID) const;

  // The organization with this ID; ErrOrganizationNotFound for an ID of the wrong shape or
  // one that names none.
  base::Result<Organization> OrganizationByID(const base::Context& ctx, std::string_view organizationID) const;

  // Up to limit (1 to 2000) memberships of the organization, of every status.
  base::Result<std::vector<Membership>> Members(const base::Context& ctx, std::string_view organizationID,
                                                int limit) const;

  // Moves a membership between "active" and "suspended" under the owner rules. The store's
  // ErrRevisionConflict, ErrMembershipNotFound, ErrLastOwner and ErrOwnerAuthorityRequired
  // come back unchanged.
  base::Result<void> ChangeMembershipStatus(const base::Context& ctx, const MembershipStatusChange& change) const;

  // Removes a membership under the owner rules, revoking the member's bindings in the
  // organization; the same errors.
  base::Result<void> RemoveMembershipIfCurrent(const base::Context& ctx, const MembershipRemoval& removal) const;

  // Up to limit (1 to 1000) invitations of the organization, newest first.
  base::Result<std::vector<Invitation>> Invitations(const base::Context& ctx, std::string_view organizationID,
                                                    int limit) const;

  // Revokes an unused, unrevoked invitation; the store answers ErrMembershipNotFound,
  // ErrOwnerAuthorityRequired or ErrInvitationNotFound.
  base::Result<void> RevokeInvitation(const base::Context& ctx, std::string_view organizationID,
                                      std::string_view invitationID, std::string_view actorUserID,
                                      std::string_view requestID) const;

  const std::string& OwnerRole() const { return ownerRole_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);
  Service(Repository& repository, base::Random& random, const base::Clock& clock, std::string ownerRole)
      : repository_(repository), random_(random), clock_(clock), ownerRole_(std::move(ownerRole)) {}

  struct AuditFields {
    std::string_view actor;
    std::string_view organization;
    std::string_view action;
    std::string_view resourceType;
    std::string_view resourceID;
    std::string_view requestID;
    std::string_view summary;
  };
  base::Result<AuditEvent> audit(const AuditFields& fields, base::Time now) const;
  base::Result<std::string> randomText(std::size_t bytes) const;
  base::Result<OptimisticMembershipRepository*> optimistic() const;

  Repository& repository_;
  base::Random& random_;
  const base::Clock& clock_;
  std::string ownerRole_;
};

// Builds the service. The repository must outlive it. A malformed owner role is
// "organizations: owner role is invalid".
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);

// The SHA-256 of an invitation secret's text: what the store keys invitations by.
base::Result<Digest> SecretDigest(std::string_view secret);

}  // namespace tavermoss::organizations
