// The storage that the organizations service needs. The identity store implements both
// interfaces; tests may offer their own. Every change is one transaction of the store that
// also writes the event it is handed, and the store decides the membership, owner-authority
// and last-owner rules inside that transaction.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/organizations/organizations.h"

#include <string_view>
#include <vector>

namespace tavermoss::organizations {

class Repository {
 public:
  virtual ~Repository() = default;

  // Accepts the open invitation with this digest for the user whose normalized e-mail
  // address is the invited one, in an active organization: the membership becomes active
  // (a new one joins at now), the listed teams are joined, the direct role is granted as
  // binding "invite-<invitation ID>", the invitation is marked used at now, and the event
  // is written. Every refusal is ErrInvitationNotFound, with nothing written.
  virtual base::Result<void> AcceptInvitation(const base::Context& ctx, const Digest& digest, std::string_view userID,
                                              base::Time now, const AuditEvent& event) = 0;

  // Stores the invitation when the inviter is an active member of the active organization
  // with an active account (else ErrMembershipNotFound), is a direct owner when the
  // invitation grants the owner role (else ErrOwnerAuthorityRequired), and every listed
  // team is an active team of the organization (else ErrTeamNotFound).
  virtual base::Result<void> CreateInvitation(const base::Context& ctx, const Invitation& invitation,
                                              std::string_view ownerRole, const AuditEvent& event) = 0;

  // The open invitation (unused, unrevoked, expiring after now) with this digest, without
  // changing it; ErrInvitationNotFound otherwise.
  virtual base::Result<Invitation> InvitationByDigest(const base::Context& ctx, const Digest& digest,
                                                      base::Time now) = 0;

  // Up to limit invitations of the organization, of every state, newest first, without
  // digests.
  virtual base::Result<std::vector<Invitation>> Invitations(const base::Context& ctx, std::string_view organizationID,
                                                            int limit) = 0;

  // Every membership of the user, of any status, ordered by organization ID.
  virtual base::Result<std::vector<Membership>> MembershipsForUser(const base::Context& ctx,
                                                                   std::string_view userID) = 0;

  // The organization as stored; ErrOrganizationNotFound when there is none.
  virtual base::Result<Organization> OrganizationByID(const base::Context& ctx, std::string_view organizationID) = 0;

  // Up to limit memberships of the organization, of any status, earliest joined first,
  // ties by user ID.
  virtual base::Result<std::vector<Membership>> OrganizationMemberships(const base::Context& ctx,
                                                                        std::string_view organizationID, int limit) = 0;

  // Revokes the unused, unrevoked invitation (expired ones too) when the acting member
  // (the event's actor) is active (else ErrMembershipNotFound) and is a direct owner when
  // the invitation grants the owner role (else ErrOwnerAuthorityRequired); a missing, used
  // or revoked invitation is ErrInvitationNotFound.
  virtual base::Result<void> RevokeInvitation(const base::Context& ctx, std::string_view organizationID,
                                              std::string_view invitationID, std::string_view ownerRole, base::Time now,
                                              const AuditEvent& event) = 0;
};

// Membership changes guarded by the status the caller saw. The service looks for this
// interface on its repository at each change.
class OptimisticMembershipRepository {
 public:
  virtual ~OptimisticMembershipRepository() = default;

  // Checks, in this order: the actor is an active member (ErrMembershipNotFound); the
  // member's membership exists (ErrMembershipNotFound) with the expected status
  // (ErrRevisionConflict); a direct-owner member needs a direct-owner actor
  // (ErrOwnerAuthorityRequired); suspending a direct owner needs another active direct
  // owner (ErrLastOwner). Suspension also ends the member's team memberships in the
  // organization.
  virtual base::Result<void> ChangeMembershipStatus(const base::Context& ctx, const MembershipStatusChange& change,
                                                    std::string_view ownerRole, const AuditEvent& event) = 0;

  // The same checks (the last-owner rule whatever the member's status); then ends the
  // member's team memberships in the organization, revokes every binding of the member
  // there (by the event's actor at the event's time) and deletes the membership.
  virtual base::Result<void> RemoveMembershipIfCurrent(const base::Context& ctx, const MembershipRemoval& removal,
                                                       std::string_view ownerRole, const AuditEvent& event) = 0;
};

}  // namespace tavermoss::organizations
