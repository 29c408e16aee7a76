// The operations of the identity store behind the organizations service: reading
// organizations and memberships, the guarded membership changes (this file's .cpp), and
// the invitation records (invitations_repository.cpp).
//
// Every change is one transaction begun deferred whose first statement writes, so it holds
// the database's single write lock from its start and serialises with every other writer;
// the rule checks and the guarded write then see one consistent state, and the change's
// audit row is written inside it. The checks run in a fixed order, so a caller sees the
// first that fails: the actor proof (an active member who may manage access at the
// change's time, ErrOwnerAuthorityRequired when that permission is gone), the member's
// current status, owner authority, the
// last-owner rule, then the guarded write.
#pragma once

#include "web/authsqlite/store.h"
#include "web/organizations/repository.h"

namespace tavermoss::authsqlite {

class OrganizationsRepository final : public organizations::Repository,
                                      public organizations::OptimisticMembershipRepository {
 public:
  explicit OrganizationsRepository(Store& store) : store_(store) {}

  // ---- organizations and memberships ----

  // A malformed ID or no such organization is ErrOrganizationNotFound. The row is
  // returned as stored.
  base::Result<organizations::Organization> OrganizationByID(const base::Context& ctx,
                                                             std::string_view organizationID) override;
  // Memberships of archived organizations and suspended ones too. A malformed user ID is
  // "authsqlite: invalid user".
  base::Result<std::vector<organizations::Membership>> MembershipsForUser(const base::Context& ctx,
                                                                          std::string_view userID) override;
  // A malformed ID or a limit outside 1 to 2000 is
  // "authsqlite: invalid organization member query".
  base::Result<std::vector<organizations::Membership>> OrganizationMemberships(const base::Context& ctx,
                                                                               std::string_view organizationID,
                                                                               int limit) override;
  // A request that does not fit its event (actor, action, member, request ID) is
  // ErrMembershipNotFound before anything begins. Activation does not bring back the team
  // memberships a suspension ended; neither direction touches role bindings.
  base::Result<void> ChangeMembershipStatus(const base::Context& ctx,
                                            const organizations::MembershipStatusChange& change,
                                            std::string_view ownerRole,
                                            const organizations::AuditEvent& event) override;
  // The revoked bindings stay as history. The user's account, other memberships and
  // invitations are left alone.
  base::Result<void> RemoveMembershipIfCurrent(const base::Context& ctx,
                                               const organizations::MembershipRemoval& removal,
                                               std::string_view ownerRole,
                                               const organizations::AuditEvent& event) override;

  // ---- invitations ----

  // A malformed request is "authsqlite: invalid invitation", before anything begins. A
  // duplicate digest or ID is the database's constraint error.
  base::Result<void> CreateInvitation(const base::Context& ctx, const organizations::Invitation& invitation,
                                      std::string_view ownerRole, const organizations::AuditEvent& event) override;
  // Open means unused, unrevoked and expiring after now in whole seconds; the
  // organization's status is not looked at here (acceptance does).
  base::Result<organizations::Invitation> InvitationByDigest(const base::Context& ctx,
                                                             const organizations::Digest& digest,
                                                             base::Time now) override;
  // The first statement claims the invitation (marks it used) under every condition of
  // acceptance at once, so it also takes the write lock: a concurrent second acceptance
  // waits for the first and then finds the invitation used.
  base::Result<void> AcceptInvitation(const base::Context& ctx, const organizations::Digest& digest,
                                      std::string_view userID, base::Time now,
                                      const organizations::AuditEvent& event) override;
  // A malformed ID or a limit outside 1 to 1000 is "authsqlite: invalid invitation query";
  // a stored team list that does not read back is "authsqlite: stored invitation is
  // invalid". Invitations of the same second come newest insert first.
  base::Result<std::vector<organizations::Invitation>> Invitations(const base::Context& ctx,
                                                                   std::string_view organizationID, int limit) override;
  // The acting member is the event's actor.
  base::Result<void> RevokeInvitation(const base::Context& ctx, std::string_view organizationID,
                                      std::string_view invitationID, std::string_view ownerRole, base::Time now,
                                      const organizations::AuditEvent& event) override;

 private:
  Store& store_;
};

}  // namespace tavermoss::authsqlite
