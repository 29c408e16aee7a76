// The organization model that accounts, roles and the back office hang on: organizations
// (personal ones and the home organization), memberships of users with their status, and
// e-mail invitations that add a person to an organization, optionally with one direct
// role. Plain values and the error values that the identity store returns for the
// conditions it decides inside its transactions.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::organizations {

inline constexpr base::ErrorCode ErrInvitationNotFound{"organizations: invitation not found"};
inline constexpr base::ErrorCode ErrMembershipNotFound{"organizations: membership not found"};
inline constexpr base::ErrorCode ErrOptimisticMembershipUnsupported{
    "organizations: optimistic membership lifecycle is unsupported"};
inline constexpr base::ErrorCode ErrOrganizationNotFound{"organizations: organization not found"};
inline constexpr base::ErrorCode ErrRevisionConflict{"organizations: revision conflict"};
inline constexpr base::ErrorCode ErrTeamNotFound{"organizations: team not found"};
inline constexpr base::ErrorCode ErrLastOwner{"organizations: the last active direct owner must be preserved"};
inline constexpr base::ErrorCode ErrOwnerAuthorityRequired{
    "organizations: a current direct owner must manage owner access"};

// Organization and membership states.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kStatusSuspended = "suspended";

// Audit vocabulary of this package: every membership and invitation change writes one
// organization-scoped event with these words.
inline constexpr std::string_view kResourceMembership = "membership";
inline constexpr std::string_view kResourceInvitation = "invitation";
inline constexpr std::string_view kActionMembershipPrefix = "membership.";  // + the new status
inline constexpr std::string_view kActionMembershipRemove = "membership.remove";
inline constexpr std::string_view kActionInvitationCreate = "invitation.create";
inline constexpr std::string_view kActionInvitationAccept = "invitation.accept";
inline constexpr std::string_view kActionInvitationRevoke = "invitation.revoke";

// The prefix of the binding ID that an accepted invitation grants: "invite-" + invitation ID.
inline constexpr std::string_view kInvitationBindingPrefix = "invite-";

// The most teams an invitation may name.
inline constexpr std::size_t kMaxInvitationTeams = 16;
// The bounds of an invitation's lifetime, both inclusive.
inline constexpr std::chrono::nanoseconds kMinInvitationLifetime = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kMaxInvitationLifetime = std::chrono::hours(24 * 30);

// A SHA-256 value. An invitation secret reaches storage only as this.
using Digest = std::array<std::uint8_t, 32>;

// An identifier handed to the service: 8 to 128 ASCII letters, digits, "_" or "-".
bool ValidIdentifier(std::string_view value);
// A role name: a lower-case ASCII letter, then 1 to 127 lower-case ASCII letters, digits,
// ".", "_" or "-".
bool ValidRoleName(std::string_view value);
// An organization slug: a lower-case ASCII letter or digit, then 1 to 62 lower-case ASCII
// letters, digits or "-".
bool ValidSlug(std::string_view value);
// Free text of at most maxBytes bytes without NUL, CR or LF; empty only when optional.
bool Bounded(std::string_view value, std::size_t maxBytes, bool optional);

struct Organization {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Status;     // kStatusActive or kStatusArchived
  bool Personal = false;  // the organization belongs to one user
  std::int64_t Revision = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};

  friend bool operator==(const Organization&, const Organization&) = default;
};

struct Membership {
  std::string OrganizationID;
  std::string UserID;
  std::string Status;  // kStatusActive or kStatusSuspended
  base::Time JoinedAt{};

  friend bool operator==(const Membership&, const Membership&) = default;
};

struct Invitation {
  std::string ID;
  organizations::Digest Digest{};  // SHA-256 of the secret's text; all zero in lists
  std::string OrganizationID;
  std::string Email;  // trimmed and lower case
  std::string InvitedByUserID;
  std::string DirectRole;            // empty: membership only
  std::vector<std::string> TeamIDs;  // teams joined on acceptance
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
  base::Time UsedAt{};     // unset while unused
  base::Time RevokedAt{};  // unset while not revoked

  friend bool operator==(const Invitation&, const Invitation&) = default;
};

// One record of the organization-scoped access audit log, written by the store in the
// transaction of the change it describes.
struct AuditEvent {
  std::string ID;
  std::string OrganizationID;
  std::string ActorUserID;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string RequestID;  // may be empty
  std::string Summary;
  base::Time CreatedAt{};

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Moves a member between "active" and "suspended" when the status is still the one the
// caller saw.
struct MembershipStatusChange {
  std::string OrganizationID;
  std::string UserID;  // the member
  std::string ExpectedStatus;
  std::string Status;  // the new status
  std::string ActorUserID;
  std::string RequestID;  // may be empty
};

// Removes a member when the status is still the one the caller saw.
struct MembershipRemoval {
  std::string OrganizationID;
  std::string UserID;  // the member
  std::string ExpectedStatus;
  std::string ActorUserID;
  std::string RequestID;  // may be empty
};

// The request of InviteWithAccess.
struct InvitationRequest {
  std::string OrganizationID;
  std::string Email;
  std::string InvitedByUserID;
  std::string DirectRole;  // empty: membership only
  std::vector<std::string> TeamIDs;
  std::chrono::nanoseconds Lifetime{};
};

}  // namespace tavermoss::organizations
