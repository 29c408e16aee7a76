// In-memory repositories for tests of the organizations service and its callers: they
// record what they were asked, answer what the test put in, and fail on demand.
// FakeRepository offers the plain interface only; FakeOptimisticRepository adds the guarded
// membership changes.
#pragma once

#include "web/organizations/repository.h"

#include <optional>
#include <string>
#include <vector>

namespace tavermoss::organizations::testing {

// Each method bumps calls and, where one exists, its own counter, stores its arguments in the
// public fields, then returns the configured error or the canned answer. Each call overwrites the
// recorded fields, so after several calls they show only the last; userID, now, event and
// organizationID are written by more than one method.
class FakeRepository : public Repository {
 public:
  // What the reads answer.
  Invitation open;  // InvitationByDigest
  // Returned whole by Invitations; the limit is recorded but not applied.
  std::vector<Invitation> invitations;
  // Answers both MembershipsForUser and OrganizationMemberships.
  std::vector<Membership> memberships;
  Organization organization;

  // Set to make the operation fail with this error.
  std::optional<base::Error> acceptErr;
  // Only accept, create, lookup by digest and revoke can be made to fail; the list and
  // organization reads always succeed.
  std::optional<base::Error> createErr;
  std::optional<base::Error> byDigestErr;
  std::optional<base::Error> revokeErr;

  // What the service asked.
  int calls = 0;
  // calls counts every method, the subclass's guarded ones included, while these count one method
  // each. Counters rise before the error check, so failed store calls still count.
  int acceptCalls = 0;
  int createCalls = 0;
  int byDigestCalls = 0;
  // Both AcceptInvitation and InvitationByDigest write digest and now, so after a lookup and an
  // accept they hold the accept call's values.
  Digest digest{};
  std::string userID;
  base::Time now{};
  AuditEvent event;
  Invitation created;
  std::string ownerRole;
  std::string organizationID;
  std::string invitationID;
  int limit = 0;

  base::Result<void> AcceptInvitation(const base::Context&, const Digest& d, std::string_view user, base::Time at,
                                      const AuditEvent& e) override {
    ++calls;
    ++acceptCalls;
    digest = d;
    userID = std::string(user);
    now = at;
    event = e;
    if (acceptErr) return *acceptErr;
    return base::Ok();
  }

  base::Result<void> CreateInvitation(const base::Context&, const Invitation& invitation, std::string_view role,
                                      const AuditEvent& e) override {
    ++calls;
    ++createCalls;
    created = invitation;
    ownerRole = std::string(role);
    event = e;
    if (createErr) return *createErr;
    return base::Ok();
  }

  base::Result<Invitation> InvitationByDigest(const base::Context&, const Digest& d, base::Time at) override {
    ++calls;
    ++byDigestCalls;
    digest = d;
    now = at;
    if (byDigestErr) return *byDigestErr;
    return open;
  }

  base::Result<std::vector<Invitation>> Invitations(const base::Context&, std::string_view org, int n) override {
    ++calls;
    organizationID = std::string(org);
    limit = n;
    return invitations;
  }

  base::Result<std::vector<Membership>> MembershipsForUser(const base::Context&, std::string_view user) override {
    ++calls;
    userID = std::string(user);
    return memberships;
  }

  base::Result<Organization> OrganizationByID(const base::Context&, std::string_view org) override {
    ++calls;
    organizationID = std::string(org);
    return organization;
  }

  base::Result<std::vector<Membership>> OrganizationMemberships(const base::Context&, std::string_view org,
                                                                int n) override {
    ++calls;
    organizationID = std::string(org);
    limit = n;
    return memberships;
  }

  base::Result<void> RevokeInvitation(const base::Context&, std::string_view org, std::string_view id,
                                      std::string_view role, base::Time at, const AuditEvent& e) override {
    ++calls;
    organizationID = std::string(org);
    invitationID = std::string(id);
    ownerRole = std::string(role);
    now = at;
    event = e;
    if (revokeErr) return *revokeErr;
    return base::Ok();
  }
};

// Adds the guarded membership changes, sharing calls, ownerRole and event with the base, so tests
// read them the same way whatever the operation.
class FakeOptimisticRepository final : public FakeRepository, public OptimisticMembershipRepository {
 public:
  std::optional<base::Error> changeErr;
  std::optional<base::Error> removeErr;
  // The last change and removal passed in; empty until the first such call.
  std::optional<MembershipStatusChange> change;
  std::optional<MembershipRemoval> removal;

  base::Result<void> ChangeMembershipStatus(const base::Context&, const MembershipStatusChange& c,
                                            std::string_view role, const AuditEvent& e) override {
    ++calls;
    change = c;
    ownerRole = std::string(role);
    event = e;
    if (changeErr) return *changeErr;
    return base::Ok();
  }

  base::Result<void> RemoveMembershipIfCurrent(const base::Context&, const MembershipRemoval& r, std::string_view role,
                                               const AuditEvent& e) override {
    ++calls;
    removal = r;
    ownerRole = std::string(role);
    event = e;
    if (removeErr) return *removeErr;
    return base::Ok();
  }
};

}  // namespace tavermoss::organizations::testing
